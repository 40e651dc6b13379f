/*
 * Defines the record kept for one goal, used by both action servers and action clients. Handles
 * are chained through next, and the pool macro gives its owner the backing memory plus a list of
 * free and a list of used handles. The unions save space by overlapping server-side and
 * client-side data, so the owner's role decides which member is valid.
 */
#ifndef RCLC__ACTION_GOAL_HANDLE_H_
#define RCLC__ACTION_GOAL_HANDLE_H_
#include <stdbool.h>
#include <stdint.h>
#include <rcl_action/rcl_action.h>
#include <unique_identifier_msgs/msg/uuid.h>
#ifdef __cplusplus
extern "C" {
#endif
struct rclc_action_server_t;
struct rclc_action_client_t;
/* Every SendGoal request starts with its goal id; the goal fields follow. */
struct Generic_SendGoal_Request;

typedef struct rclc_action_goal_handle_t
{
    struct rclc_action_goal_handle_t* next;
    union
    {
        struct rclc_action_server_t* action_server;
        struct rclc_action_client_t* action_client;
    };
    rcl_action_goal_state_t status;
    unique_identifier_msgs__msg__UUID goal_id;
    struct Generic_SendGoal_Request* ros_goal_request;
    bool available_goal_response;
    bool goal_accepted;
    bool available_feedback;
    bool available_result_response;
    bool available_cancel_response;
    bool goal_cancelled;
    /* A server keeps the full request header to address its reply, a client just the sequence
       number. The number overlaps the first 8 of the header's 24 bytes, so writing one destroys
       the other. */
    union
    {
        rmw_request_id_t goal_request_header;
        int64_t goal_request_sequence_number;
    };
    union
    {
        rmw_request_id_t result_request_header;
        int64_t result_request_sequence_number;
    };
    union
    {
        rmw_request_id_t cancel_request_header;
        int64_t cancel_request_sequence_number;
    };
} rclc_action_goal_handle_t;

/* Expands to four members and ends with its own semicolon, so it is used without one. */
#define DECLARE_GOAL_HANDLE_POOL                                                                                 \
    rclc_action_goal_handle_t* goal_handles_memory;                                                             \
    size_t goal_handles_memory_size;                                                                            \
    rclc_action_goal_handle_t* free_goal_handles;                                                               \
    rclc_action_goal_handle_t* used_goal_handles;
#ifdef __cplusplus
}
#endif
#endif
