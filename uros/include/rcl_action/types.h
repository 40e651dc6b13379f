/*
 * Supplies the vocabulary shared by action servers and clients: return codes, goal states, goal
 * events and aliases for the generated action messages. A goal holds one state, and
 * rcl_action_transition_goal_state combines that state with an event to give the next one. The
 * state constants are taken from the GoalStatus message, so a state can be put into a status
 * message without conversion.
 */
#ifndef RCL_ACTION__TYPES_H_
#define RCL_ACTION__TYPES_H_
#include <string.h>
#include "action_msgs/msg/goal_info.h"
#include "action_msgs/msg/goal_status.h"
#include "action_msgs/msg/goal_status_array.h"
#include "action_msgs/srv/cancel_goal.h"
#include "rcl/allocator.h"
#include "rcl/macros.h"
#include "rcl/types.h"
#include "rcl_action/visibility_control.h"
#include "rosidl_runtime_c/action_type_support_struct.h"
#ifdef __cplusplus
extern "C" {
#endif
/* Codes are grouped by hundreds: 2000 for the name, 21xx for goal replies and the client, 22xx for
   the server, 23xx for goal handles and events. */
#define RCL_RET_ACTION_NAME_INVALID 2000
#define RCL_RET_ACTION_GOAL_ACCEPTED 2100
#define RCL_RET_ACTION_GOAL_REJECTED 2101
#define RCL_RET_ACTION_CLIENT_INVALID 2102
#define RCL_RET_ACTION_CLIENT_TAKE_FAILED 2103
#define RCL_RET_ACTION_SERVER_INVALID 2200
#define RCL_RET_ACTION_SERVER_TAKE_FAILED 2201
#define RCL_RET_ACTION_GOAL_HANDLE_INVALID 2300
#define RCL_RET_ACTION_GOAL_EVENT_INVALID 2301

#define UUID_SIZE 16
/* True when the ids are equal, the reverse of memcmp's zero. Both arguments must point to at least
   16 readable bytes. */
#define uuidcmp(uuid0, uuid1) (0 == memcmp(uuid0, uuid1, UUID_SIZE))

typedef action_msgs__msg__GoalInfo rcl_action_goal_info_t;
typedef action_msgs__msg__GoalStatus rcl_action_goal_status_t;
typedef action_msgs__srv__CancelGoal_Request rcl_action_cancel_request_t;

typedef int8_t rcl_action_goal_state_t;
#define GOAL_STATE_UNKNOWN action_msgs__msg__GoalStatus__STATUS_UNKNOWN
#define GOAL_STATE_ACCEPTED action_msgs__msg__GoalStatus__STATUS_ACCEPTED
#define GOAL_STATE_EXECUTING action_msgs__msg__GoalStatus__STATUS_EXECUTING
#define GOAL_STATE_CANCELING action_msgs__msg__GoalStatus__STATUS_CANCELING
#define GOAL_STATE_SUCCEEDED action_msgs__msg__GoalStatus__STATUS_SUCCEEDED
#define GOAL_STATE_CANCELED action_msgs__msg__GoalStatus__STATUS_CANCELED
#define GOAL_STATE_ABORTED action_msgs__msg__GoalStatus__STATUS_ABORTED
/* Counts the seven states above, so it must change with them. */
#define GOAL_STATE_NUM_STATES 7

typedef enum rcl_action_goal_event_e
{
    GOAL_EVENT_EXECUTE = 0,
    GOAL_EVENT_CANCEL_GOAL,
    GOAL_EVENT_SUCCEED,
    GOAL_EVENT_ABORT,
    GOAL_EVENT_CANCELED,
    /* Evaluates to 5, the number of real events; add new events before it. */
    GOAL_EVENT_NUM_EVENTS
} rcl_action_goal_event_t;

rcl_action_goal_info_t rcl_action_get_zero_initialized_goal_info(void);
/* The state a goal moves to on an event, or GOAL_STATE_UNKNOWN when the event is not allowed. */
rcl_action_goal_state_t rcl_action_transition_goal_state(const rcl_action_goal_state_t state,
                                                         const rcl_action_goal_event_t event);
#ifdef __cplusplus
}
#endif
#endif
