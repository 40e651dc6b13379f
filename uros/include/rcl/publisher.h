/*
 * Declares the publisher, which sends messages of one type on one topic. It is zero-initialized,
 * set up on a node with options, used by rcl_publish, and released with the same node before that
 * node is finished.
 */
#ifndef RCL__PUBLISHER_H_
#define RCL__PUBLISHER_H_
#include <rosidl_runtime_c/message_type_support_struct.h>
#include "rcl/macros.h"
#include "rcl/node.h"
#include "rcl/visibility_control.h"
#include "rmw/types.h"
#ifdef __cplusplus
extern "C" {
#endif
typedef struct rcl_publisher_impl_s rcl_publisher_impl_t;
typedef struct rcl_publisher_s
{
    rcl_publisher_impl_t* impl;
} rcl_publisher_t;

typedef struct rcl_publisher_options_s
{
    /* Held by value, so start from the default options and change single fields; a struct left
       unfilled would hand over undefined settings. */
    rmw_qos_profile_t qos;
    rcl_allocator_t allocator;
    rmw_publisher_options_t rmw_publisher_options;
} rcl_publisher_options_t;

rcl_publisher_t rcl_get_zero_initialized_publisher(void);
rcl_ret_t rcl_publisher_init(rcl_publisher_t* publisher, const rcl_node_t* node,
                             const rosidl_message_type_support_t* type_support, const char* topic_name,
                             const rcl_publisher_options_t* options);
rcl_ret_t rcl_publisher_fini(rcl_publisher_t* publisher, rcl_node_t* node);
rcl_publisher_options_t rcl_publisher_get_default_options(void);
/* The message is an untyped pointer, so the compiler cannot check it: it must be the C struct that
   matches the type support given at init. */
rcl_ret_t rcl_publish(const rcl_publisher_t* publisher, const void* ros_message,
                      rmw_publisher_allocation_t* allocation);
const char* rcl_publisher_get_topic_name(const rcl_publisher_t* publisher);
const rcl_publisher_options_t* rcl_publisher_get_options(const rcl_publisher_t* publisher);
bool rcl_publisher_is_valid(const rcl_publisher_t* publisher);
const rmw_qos_profile_t* rcl_publisher_get_actual_qos(const rcl_publisher_t* publisher);
#ifdef __cplusplus
}
#endif
#endif
