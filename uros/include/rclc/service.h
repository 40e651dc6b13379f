/*
 * Creates services on an existing node, with a preset QoS or the caller's own profile. A created
 * service does nothing until it is added to an executor or polled.
 */
#ifndef RCLC__SERVICE_H_
#define RCLC__SERVICE_H_
#include <rcl/service.h>
#include <rcl/allocator.h>
#include <rclc/types.h>
#include "rclc/visibility_control.h"
#ifdef __cplusplus
extern "C" {
#endif
rcl_ret_t rclc_service_init_default(rcl_service_t* service, const rcl_node_t* node,
                                    const rosidl_service_type_support_t* type_support, const char* service_name);
/* Requests and replies can be lost without notice here, so clients need their own timeout. */
rcl_ret_t rclc_service_init_best_effort(rcl_service_t* service, const rcl_node_t* node,
                                        const rosidl_service_type_support_t* type_support,
                                        const char* service_name);
rcl_ret_t rclc_service_init(rcl_service_t* service, const rcl_node_t* node,
                            const rosidl_service_type_support_t* type_support, const char* service_name,
                            const rmw_qos_profile_t* qos_profile);
#ifdef __cplusplus
}
#endif
#endif
