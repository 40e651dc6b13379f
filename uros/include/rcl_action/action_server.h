/*
 * Declares the rcl-level action server: a handle around an opaque impl, the options that shape it,
 * and the calls that build and tear it down. A caller zero-initialises the handle, passes it to
 * init with a node, a clock and options, and later to fini with the same node.
 */
#ifndef RCL_ACTION__ACTION_SERVER_H_
#define RCL_ACTION__ACTION_SERVER_H_
#include "rcl_action/types.h"
#include "rcl/node.h"
#include "rcl/time.h"
#include "rmw/types.h"
#ifdef __cplusplus
extern "C" {
#endif
typedef struct rcl_action_server_impl_s rcl_action_server_impl_t;
typedef struct rcl_action_server_s
{
    rcl_action_server_impl_t* impl;
} rcl_action_server_t;

/* An action is carried by three services and two topics, and each of the five has its own QoS
   profile here. */
typedef struct rcl_action_server_options_s
{
    rmw_qos_profile_t goal_service_qos;
    rmw_qos_profile_t cancel_service_qos;
    rmw_qos_profile_t result_service_qos;
    rmw_qos_profile_t feedback_topic_qos;
    rmw_qos_profile_t status_topic_qos;
    rcl_allocator_t allocator;
    rcl_duration_t result_timeout;
} rcl_action_server_options_t;

rcl_action_server_t rcl_action_get_zero_initialized_server(void);
rcl_action_server_options_t rcl_action_server_get_default_options(void);
rcl_ret_t rcl_action_server_init(rcl_action_server_t* action_server, rcl_node_t* node, rcl_clock_t* clock,
                                 const rosidl_action_type_support_t* type_support, const char* action_name,
                                 const rcl_action_server_options_t* options);
/* Needs the node again, so finalise the server before its node. */
rcl_ret_t rcl_action_server_fini(rcl_action_server_t* action_server, rcl_node_t* node);
const char* rcl_action_server_get_action_name(const rcl_action_server_t* action_server);
bool rcl_action_server_is_valid(const rcl_action_server_t* action_server);
#ifdef __cplusplus
}
#endif
#endif
