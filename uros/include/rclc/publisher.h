/*
 * Creates publishers on an existing node, either with a preset QoS or with a profile given by the
 * caller. The type support must match the message type later published.
 */
#ifndef RCLC__PUBLISHER_H_
#define RCLC__PUBLISHER_H_
#include <rcl/publisher.h>
#include <rcl/allocator.h>
#include <rclc/types.h>
#include "rclc/visibility_control.h"
#ifdef __cplusplus
extern "C" {
#endif
rcl_ret_t rclc_publisher_init_default(rcl_publisher_t* publisher, const rcl_node_t* node,
                                      const rosidl_message_type_support_t* type_support, const char* topic_name);
/* Best effort doesn't resend lost samples, and a subscription that asks for reliable delivery
   won't match it. */
rcl_ret_t rclc_publisher_init_best_effort(rcl_publisher_t* publisher, const rcl_node_t* node,
                                          const rosidl_message_type_support_t* type_support,
                                          const char* topic_name);
rcl_ret_t rclc_publisher_init(rcl_publisher_t* publisher, const rcl_node_t* node,
                              const rosidl_message_type_support_t* type_support, const char* topic_name,
                              const rmw_qos_profile_t* qos_profile);
#ifdef __cplusplus
}
#endif
#endif
