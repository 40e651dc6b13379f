/*
 * Bundles a node's settings: allocator, arguments of its own, and the rosout log topic.
 */
#ifndef RCL__NODE_OPTIONS_H_
#define RCL__NODE_OPTIONS_H_
#include <stdbool.h>
#include "rcl/allocator.h"
#include "rcl/arguments.h"
#include "rcl/macros.h"
#include "rcl/types.h"
#include "rcl/visibility_control.h"
#include "rmw/types.h"
#ifdef __cplusplus
extern "C" {
#endif
typedef struct rcl_node_options_s
{
    rcl_allocator_t allocator;
    bool use_global_arguments;
    rcl_arguments_t arguments;
    bool enable_rosout;
    rmw_qos_profile_t rosout_qos;
} rcl_node_options_t;

rcl_node_options_t rcl_node_get_default_options(void);
/* Needed in place of assignment, because the embedded arguments hold a pointer that both structs
   would otherwise share. */
rcl_ret_t rcl_node_options_copy(const rcl_node_options_t* options, rcl_node_options_t* options_out);
rcl_ret_t rcl_node_options_fini(rcl_node_options_t* options);
#ifdef __cplusplus
}
#endif
#endif
