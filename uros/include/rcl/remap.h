/*
 * Applies remap rules to topic, service and node names and to namespaces. The rules come from
 * parsed arguments, both those of the node and those of the whole context, and a result is handed
 * back through an output pointer together with the allocator used for it.
 */
#ifndef RCL__REMAP_H_
#define RCL__REMAP_H_
#include "rcl/allocator.h"
#include "rcl/arguments.h"
#include "rcl/macros.h"
#include "rcl/types.h"
#include "rcl/visibility_control.h"
#ifdef __cplusplus
extern "C" {
#endif
typedef struct rcl_remap_impl_s rcl_remap_impl_t;
typedef struct rcl_remap_s
{
    rcl_remap_impl_t* impl;
} rcl_remap_t;

rcl_remap_t rcl_get_zero_initialized_remap(void);
/* Local arguments come first and global ones second; both have the same type, so a swap would go
   unnoticed by the compiler. */
rcl_ret_t rcl_remap_topic_name(const rcl_arguments_t* local_arguments, const rcl_arguments_t* global_arguments,
                               const char* topic_name, const char* node_name, const char* node_namespace,
                               rcl_allocator_t allocator, char** output_name);
rcl_ret_t rcl_remap_service_name(const rcl_arguments_t* local_arguments, const rcl_arguments_t* global_arguments,
                                 const char* service_name, const char* node_name, const char* node_namespace,
                                 rcl_allocator_t allocator, char** output_name);
/* Takes no namespace, unlike the topic and service variants, which need the full node identity to
   resolve a name. */
rcl_ret_t rcl_remap_node_name(const rcl_arguments_t* local_arguments, const rcl_arguments_t* global_arguments,
                              const char* node_name, rcl_allocator_t allocator, char** output_name);
rcl_ret_t rcl_remap_node_namespace(const rcl_arguments_t* local_arguments, const rcl_arguments_t* global_arguments,
                                   const char* node_name, rcl_allocator_t allocator, char** output_namespace);
rcl_ret_t rcl_remap_copy(const rcl_remap_t* rule, rcl_remap_t* rule_out);
rcl_ret_t rcl_remap_fini(rcl_remap_t* remap);
#ifdef __cplusplus
}
#endif
#endif
