/*
 * Defines the rclc action server, which wraps the rcl handle with a goal pool, two user callbacks
 * and flags for pending work. The executor registers the callbacks and the goal memory, while
 * results and feedback are sent through a goal handle, which points back to its server.
 */
#ifndef RCLC__ACTION_SERVER_H_
#define RCLC__ACTION_SERVER_H_
#include <rclc/visibility_control.h>
#include <rcl_action/rcl_action.h>
#include <rcl/allocator.h>
#include <rclc/types.h>
#include <rclc/action_goal_handle.h>
#ifdef __cplusplus
extern "C" {
#endif
/* Continues the 2100 to 2103 run in rcl_action/types.h, so that header must not reuse 2104. */
#define RCLC_RET_ACTION_WAIT_RESULT_REQUEST 2104

/* Answers with RCL_RET_ACTION_GOAL_ACCEPTED or RCL_RET_ACTION_GOAL_REJECTED rather than
   RCL_RET_OK. */
typedef rcl_ret_t (*rclc_action_server_handle_goal_callback_t)(rclc_action_goal_handle_t* goal_handle, void* args);
/* Despite its name, the first parameter is the goal handle; returning true accepts the
   cancellation. */
typedef bool (*rclc_action_server_handle_cancel_callback_t)(rclc_action_goal_handle_t* ros_cancel_request,
                                                             void* args);

typedef struct rclc_action_server_t
{
    DECLARE_GOAL_HANDLE_POOL
    rcl_action_server_t rcl_handle;
    const rcl_allocator_t* allocator;
    rclc_action_server_handle_goal_callback_t goal_callback;
    rclc_action_server_handle_cancel_callback_t cancel_callback;
    bool goal_request_available;
    bool cancel_request_available;
    bool result_request_available;
    bool goal_expired_available;
    bool goal_ended;
} rclc_action_server_t;

rcl_ret_t rclc_action_server_init_default(rclc_action_server_t* action_server, rcl_node_t* node,
                                          rclc_support_t* support, const rosidl_action_type_support_t* type_support,
                                          const char* action_name);
rcl_ret_t rclc_action_send_result(rclc_action_goal_handle_t* goal_handle, rcl_action_goal_state_t status,
                                  void* ros_response);
rcl_ret_t rclc_action_publish_feedback(rclc_action_goal_handle_t* goal_handle, void* ros_feedback);
rcl_ret_t rclc_action_server_fini(rclc_action_server_t* action_server, rcl_node_t* node);
#ifdef __cplusplus
}
#endif
#endif
