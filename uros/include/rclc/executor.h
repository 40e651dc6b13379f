/*
 * Declares the executor, which waits on a fixed array of handles and runs their callbacks. A
 * caller zero-initialises it, calls init with the number of handles, adds timers, services and
 * action servers, and then spins. The wait set, the handle array and the per-kind counters have to
 * agree, which is why handles go in through the add calls. A trigger function decides whether a
 * round of ready handles is processed.
 */
#ifndef RCLC__EXECUTOR_H_
#define RCLC__EXECUTOR_H_
#include <stdbool.h>
#include <stdint.h>
#include <rcl/error_handling.h>
#include <rcutils/logging_macros.h>
#include "rclc/executor_handle.h"
#include "rclc/types.h"
#include "rclc/sleep.h"
#include "rclc/visibility_control.h"
#include "rclc/action_server.h"
#ifdef __cplusplus
extern "C" {
#endif
/* RCLCPP_EXECUTOR takes each handle's data just before its callback; LET takes the data of all
   ready handles first, so callbacks in one round work on the same snapshot of input. */
typedef enum
{
    RCLCPP_EXECUTOR,
    LET
} rclc_executor_semantics_t;

/* Receives the handle array, its size and the executor's trigger_object; returning false holds the
   callbacks back for that round. */
typedef bool (*rclc_executor_trigger_t)(rclc_executor_handle_t*, unsigned int, void*);

typedef struct
{
    rcl_context_t* context;
    rclc_executor_handle_t* handles;
    size_t max_handles;
    /* Next free slot in handles; it must stay below max_handles for another add to succeed. */
    size_t index;
    const rcl_allocator_t* allocator;
    rcl_wait_set_t wait_set;
    rclc_executor_handle_counters_t info;
    /* Longest wait for new data, in nanoseconds; 1000000 is one millisecond. */
    uint64_t timeout_ns;
    rcutils_time_point_value_t invocation_time;
    rclc_executor_trigger_t trigger_function;
    void* trigger_object;
    rclc_executor_semantics_t data_comm_semantics;
} rclc_executor_t;

rclc_executor_t rclc_executor_get_zero_initialized_executor(void);
/* number_of_handles fixes the capacity, so count every timer, service and action server that will
   be added. */
rcl_ret_t rclc_executor_init(rclc_executor_t* executor, rcl_context_t* context, const size_t number_of_handles,
                             const rcl_allocator_t* allocator);
rcl_ret_t rclc_executor_set_timeout(rclc_executor_t* executor, const uint64_t timeout_ns);
rcl_ret_t rclc_executor_fini(rclc_executor_t* executor);
rcl_ret_t rclc_executor_add_timer(rclc_executor_t* executor, rcl_timer_t* timer);
/* The executor keeps the message pointers and reuses both buffers for each request, so they must
   outlive it. */
rcl_ret_t rclc_executor_add_service(rclc_executor_t* executor, rcl_service_t* service, void* request_msg,
                                    void* response_msg, rclc_service_callback_t callback);
rcl_ret_t rclc_executor_add_service_with_request_id(rclc_executor_t* executor, rcl_service_t* service,
                                                    void* request_msg, void* response_msg,
                                                    rclc_service_callback_with_request_id_t callback);
rcl_ret_t rclc_executor_add_service_with_context(rclc_executor_t* executor, rcl_service_t* service,
                                                 void* request_msg, void* response_msg,
                                                 rclc_service_callback_with_context_t callback, void* context);
/* ros_goal_request is an array with one request per goal handle, and the size is that of one
   element: 3 handles of 40 bytes need 120 bytes. */
rcl_ret_t rclc_executor_add_action_server(rclc_executor_t* executor, rclc_action_server_t* action_server,
                                          size_t handles_number, void* ros_goal_request,
                                          size_t ros_goal_request_size,
                                          rclc_action_server_handle_goal_callback_t goal_callback,
                                          rclc_action_server_handle_cancel_callback_t cancel_callback,
                                          void* context);
rcl_ret_t rclc_executor_prepare(rclc_executor_t* executor);
rcl_ret_t rclc_executor_spin_some(rclc_executor_t* executor, const uint64_t timeout_ns);
rcl_ret_t rclc_executor_spin(rclc_executor_t* executor);
#ifdef __cplusplus
}
#endif
#endif
