// The "follow_joint_trajectory" action server: goals are checked, loaded into the groups' trajectory
// buffers, executed with feedback, and finished with a result.
#ifndef VELARIX2_ACTION_SERVER_FJT_H
#define VELARIX2_ACTION_SERVER_FJT_H

#include "MotionControl.h"

#include <atomic>
#include <stddef.h>

#include <builtin_interfaces/msg/duration.h>
#include <control_msgs/action/follow_joint_trajectory.h>
#include <rclc/action_server.h>

#define FJT_GOAL_BUFFER_SIZE 2000000
#define FJT_RESULT_TEXT_SIZE 500
#define FJT_RESULT_FRAGMENT_SIZE 64
#define FJT_DEFAULT_POSITION_TOLERANCE 0.01
#define FJT_DEFAULT_GOAL_TIME_TOLERANCE_NS 500000000LL

// Kinds of Ros_ActionServer_FJT_Goal_Complete.
#define FJT_COMPLETE_FINISHED 0
#define FJT_COMPLETE_CANCELLED 1
#define FJT_COMPLETE_FAULT 2

extern rclc_action_server_t g_actionServerFollowJointTrajectory;
extern control_msgs__action__FollowJointTrajectory_SendGoal_Request g_actionServer_FJT_SendGoal_Request;
extern size_t g_actionServer_FJT_SendGoal_Request__sizeof;

// The goal being executed, a goal accepted only to be aborted, the one result record for either, and
// the feedback of the active goal (tests read them too).
extern control_msgs__action__FollowJointTrajectory_FeedbackMessage feedback_FollowJointTrajectory;
// Read by the increment task's progress tracker, written by the executor task.
extern std::atomic<rclc_action_goal_handle_t*> fjt_active_goal_handle;
extern rclc_action_goal_handle_t* fjt_rejected_goal_handle;
extern control_msgs__action__FollowJointTrajectory_GetResult_Response fjt_result_response;
extern BOOL fjt_result_message_ready;
extern char fjt_goal_state;
// When the active goal was accepted, in steady-clock nanoseconds (Ros_Main_SteadyClockNanos): its
// execution time must not change when a time sync steps the agent-synchronised clock.
extern INT64 fjt_trajectory_start_time_ns;

extern void Ros_ActionServer_FJT_Initialize();
extern void Ros_ActionServer_FJT_Cleanup();
extern rcl_ret_t Ros_ActionServer_FJT_Goal_Received(rclc_action_goal_handle_t* goal_handle, void* context);
extern bool Ros_ActionServer_FJT_Goal_Cancel(rclc_action_goal_handle_t* goal_handle, void* context);
extern void Ros_ActionServer_FJT_ProcessFeedback();
extern void Ros_ActionServer_FJT_ProcessResult();
extern void Ros_ActionServer_FJT_UpdateProgressTracker(const IncMoveRequest* request);
extern void Ros_ActionServer_FJT_ResetProgressTracker();
extern void Ros_ActionServer_FJT_Goal_Complete(int kind);
extern void Ros_ActionServer_FJT_DeleteFeedbackMessage();

extern INT64 Ros_Duration_Msg_To_Nanos(const builtin_interfaces__msg__Duration* duration);
extern void Ros_Nanos_To_Duration_Msg(INT64 nanos, builtin_interfaces__msg__Duration* duration);

// The text of an accept-then-abort code (201, 208, 200 to 214).
extern const char* Ros_ActionServer_FJT_InitResultToString(int code);

#endif
