// Minimal stand-in until the module lands.
#ifndef VELARIX2_ACTIONSERVER_FJT_H
#define VELARIX2_ACTIONSERVER_FJT_H

#include <stddef.h>

#include <rclc/action_server.h>
#include <control_msgs/action/follow_joint_trajectory.h>

extern rclc_action_server_t g_actionServerFollowJointTrajectory;
extern control_msgs__action__FollowJointTrajectory_SendGoal_Request* g_actionServer_FJT_SendGoal_Request;
extern size_t g_actionServer_FJT_SendGoal_Request__sizeof;

extern void Ros_ActionServer_FJT_Initialize();
extern void Ros_ActionServer_FJT_Cleanup();
extern rcl_ret_t Ros_ActionServer_FJT_Goal_Received(rclc_action_goal_handle_t* goal_handle, void* context);
extern bool Ros_ActionServer_FJT_Goal_Cancel(rclc_action_goal_handle_t* goal_handle, void* context);
extern void Ros_ActionServer_FJT_ProcessFeedback();
extern void Ros_ActionServer_FJT_ProcessResult();

#endif
