// Minimal stand-in until the module lands.
#include "ActionServer_FJT.h"

rclc_action_server_t g_actionServerFollowJointTrajectory;
control_msgs__action__FollowJointTrajectory_SendGoal_Request* g_actionServer_FJT_SendGoal_Request = NULL;
size_t g_actionServer_FJT_SendGoal_Request__sizeof = 0;

void Ros_ActionServer_FJT_Initialize() {}

void Ros_ActionServer_FJT_Cleanup() {}

rcl_ret_t Ros_ActionServer_FJT_Goal_Received(rclc_action_goal_handle_t* goal_handle, void* context)
{
    return RCL_RET_ERROR;
}

bool Ros_ActionServer_FJT_Goal_Cancel(rclc_action_goal_handle_t* goal_handle, void* context)
{
    return false;
}

void Ros_ActionServer_FJT_ProcessFeedback() {}

void Ros_ActionServer_FJT_ProcessResult() {}
