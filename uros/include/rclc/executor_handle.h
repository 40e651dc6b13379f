/*
 * Describes one executor entry as a tagged record: what is waited on, where its message goes and
 * which callback to run. The type field selects the valid member in both unions, so it must be set
 * together with them and checked before either is read. The executor holds an array of these
 * records and a matching set of counters, one per kind of entity.
 */
#ifndef RCLC__EXECUTOR_HANDLE_H_
#define RCLC__EXECUTOR_HANDLE_H_
#include <stdbool.h>
#include <stddef.h>
#include <rcl/rcl.h>
#include <rclc/visibility_control.h>
#include <rclc/action_server.h>
#ifdef __cplusplus
extern "C" {
#endif
typedef enum
{
    RCLC_SUBSCRIPTION,
    RCLC_SUBSCRIPTION_WITH_CONTEXT,
    RCLC_TIMER,
    RCLC_CLIENT,
    RCLC_CLIENT_WITH_REQUEST_ID,
    RCLC_SERVICE,
    RCLC_SERVICE_WITH_REQUEST_ID,
    RCLC_SERVICE_WITH_CONTEXT,
    RCLC_ACTION_CLIENT,
    RCLC_ACTION_SERVER,
    RCLC_GUARD_CONDITION,
    /* Marks a slot that holds no entity. */
    RCLC_NONE
} rclc_executor_handle_type_t;

/* ON_NEW_DATA runs the callback when something has arrived; ALWAYS runs it in every processed
   round, so a subscription callback may then be given null. */
typedef enum
{
    ON_NEW_DATA,
    ALWAYS
} rclc_executor_handle_invocation_t;

typedef void (*rclc_subscription_callback_t)(const void*);
typedef rclc_subscription_callback_t rclc_callback_t;
typedef void (*rclc_subscription_callback_with_context_t)(const void*, void*);
typedef void (*rclc_service_callback_t)(const void*, void*);
typedef void (*rclc_service_callback_with_request_id_t)(const void*, rmw_request_id_t*, void*);
typedef void (*rclc_service_callback_with_context_t)(const void*, void*, void*);
typedef void (*rclc_client_callback_t)(const void*);
typedef void (*rclc_client_callback_with_request_id_t)(const void*, rmw_request_id_t*);
/* In C the empty parentheses leave the parameters unspecified; in C++ they mean none. */
typedef void (*rclc_gc_callback_t)();

struct rclc_action_client_t;

typedef struct
{
    rclc_executor_handle_type_t type;
    rclc_executor_handle_invocation_t invocation;
    union
    {
        rcl_subscription_t* subscription;
        rcl_timer_t* timer;
        rcl_client_t* client;
        rcl_service_t* service;
        rcl_guard_condition_t* gc;
        struct rclc_action_client_t* action_client;
        rclc_action_server_t* action_server;
    };
    /* Caller-provided buffer that the incoming message or request is taken into. */
    void* data;
    /* Identifies the request being answered, so that the response reaches the client that sent it. */
    rmw_request_id_t req_id;
    void* data_response_msg;
    /* Passed as the last argument to the callback variants that take a context. */
    void* callback_context;
    /* Timers have no member here, because rcl_timer_t carries its own callback. */
    union
    {
        rclc_subscription_callback_t subscription_callback;
        rclc_subscription_callback_with_context_t subscription_callback_with_context;
        rclc_service_callback_t service_callback;
        rclc_service_callback_with_request_id_t service_callback_with_reqid;
        rclc_service_callback_with_context_t service_callback_with_context;
        rclc_client_callback_t client_callback;
        rclc_client_callback_with_request_id_t client_callback_with_reqid;
        rclc_gc_callback_t gc_callback;
    };
    /* Position in the wait set array for this kind of entity, not in the executor's handle array. */
    size_t index;
    bool initialized;
    bool data_available;
} rclc_executor_handle_t;

/* Used to size the wait set, so a count that is too low leaves a handle without a slot. */
typedef struct
{
    size_t number_of_subscriptions;
    size_t number_of_timers;
    size_t number_of_clients;
    size_t number_of_services;
    size_t number_of_action_clients;
    size_t number_of_action_servers;
    size_t number_of_guard_conditions;
    size_t number_of_events;
} rclc_executor_handle_counters_t;

rcl_ret_t rclc_executor_handle_counters_zero_init(rclc_executor_handle_counters_t* handle_counters);
rcl_ret_t rclc_executor_handle_init(rclc_executor_handle_t* handle, size_t max_handles);
rcl_ret_t rclc_executor_handle_clear(rclc_executor_handle_t* handle, size_t max_handles);
#ifdef __cplusplus
}
#endif
#endif
