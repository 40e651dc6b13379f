/*
 * Creates nodes from an initialised support object, which must outlive them. The default variant
 * differs in taking no node options.
 */
#ifndef RCLC__NODE_H_
#define RCLC__NODE_H_
#include <rcl/node.h>
#include <rclc/types.h>
#include <rclc/init.h>
#include "rclc/visibility_control.h"
#ifdef __cplusplus
extern "C" {
#endif
/* An empty namespace_ string puts the node in the root namespace. */
rcl_ret_t rclc_node_init_default(rcl_node_t* node, const char* name, const char* namespace_,
                                 rclc_support_t* support);
rcl_ret_t rclc_node_init_with_options(rcl_node_t* node, const char* name, const char* namespace_,
                                      rclc_support_t* support, rcl_node_options_t* node_ops);
#ifdef __cplusplus
}
#endif
#endif
