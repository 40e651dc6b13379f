/*
 * Turns a topic name as written into a full one, using the node's name, its namespace and a map of
 * substitutions.
 */
#ifndef RCL__EXPAND_TOPIC_NAME_H_
#define RCL__EXPAND_TOPIC_NAME_H_
#include <rcutils/types/string_map.h>
#include "rcl/allocator.h"
#include "rcl/macros.h"
#include "rcl/types.h"
#include "rcl/visibility_control.h"
#ifdef __cplusplus
extern "C" {
#endif
rcl_ret_t rcl_expand_topic_name(const char* input_topic_name, const char* node_name, const char* node_namespace,
                                const rcutils_string_map_t* substitutions, rcl_allocator_t allocator,
                                char** output_topic_name);
/* Fills a map that can then be passed as the substitutions above. */
rcl_ret_t rcl_get_default_topic_name_substitutions(rcutils_string_map_t* string_map);
#ifdef __cplusplus
}
#endif
#endif
