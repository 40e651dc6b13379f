/*
 * Declares the node, through which publishers and services are created. It ties a name and
 * namespace to a context and keeps the rest behind an opaque pointer. A node starts
 * zero-initialized, is set up by init and is released by fini, after the publishers and services
 * made on it.
 */
#ifndef RCL__NODE_H_
#define RCL__NODE_H_
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include "rcl/allocator.h"
#include "rcl/arguments.h"
#include "rcl/context.h"
#include "rcl/macros.h"
#include "rcl/node_options.h"
#include "rcl/types.h"
#include "rcl/visibility_control.h"
#ifdef __cplusplus
extern "C" {
#endif
typedef struct rcl_node_impl_s rcl_node_impl_t;
typedef struct rcl_node_s
{
    /* Points to the caller's context instead of holding a copy, so the context must stay in place
       while the node is in use. */
    rcl_context_t* context;
    rcl_node_impl_t* impl;
} rcl_node_t;

rcl_node_t rcl_get_zero_initialized_node(void);
rcl_ret_t rcl_node_init(rcl_node_t* node, const char* name, const char* namespace_, rcl_context_t* context,
                        const rcl_node_options_t* options);
rcl_ret_t rcl_node_fini(rcl_node_t* node);
bool rcl_node_is_valid(const rcl_node_t* node);
bool rcl_node_is_valid_except_context(const rcl_node_t* node);
const char* rcl_node_get_name(const rcl_node_t* node);
const char* rcl_node_get_namespace(const rcl_node_t* node);
const char* rcl_node_get_fully_qualified_name(const rcl_node_t* node);
const rcl_node_options_t* rcl_node_get_options(const rcl_node_t* node);
rcl_ret_t rcl_node_get_domain_id(const rcl_node_t* node, size_t* domain_id);
rmw_node_t* rcl_node_get_rmw_handle(const rcl_node_t* node);
/* The two flags are adjacent bools, so swapping them compiles without complaint. */
rcl_ret_t rcl_node_resolve_name(const rcl_node_t* node, const char* input_name, rcl_allocator_t allocator,
                                bool is_service, bool only_expand, char** output_name);
#ifdef __cplusplus
}
#endif
#endif
