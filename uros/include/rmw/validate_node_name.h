/*
 * Checks node names with the same split between return value and verdict as the topic check. A
 * node name is a single token, so there are no codes for slashes.
 */
#ifndef RMW__VALIDATE_NODE_NAME_H_
#define RMW__VALIDATE_NODE_NAME_H_
#include <stddef.h>
#include "rmw/ret_types.h"
#ifdef __cplusplus
extern "C" {
#endif
#define RMW_NODE_NAME_VALID 0
#define RMW_NODE_NAME_INVALID_IS_EMPTY_STRING 1
#define RMW_NODE_NAME_INVALID_CONTAINS_UNALLOWED_CHARACTERS 2
#define RMW_NODE_NAME_INVALID_STARTS_WITH_NUMBER 3
#define RMW_NODE_NAME_INVALID_TOO_LONG 4
/* Longer than the 247 allowed for topics, because no prefix room is deducted. */
#define RMW_NODE_NAME_MAX_NAME_LENGTH 255U
rmw_ret_t rmw_validate_node_name(const char* node_name, int* validation_result, size_t* invalid_index);
rmw_ret_t rmw_validate_node_name_with_size(const char* node_name, size_t node_name_length, int* validation_result,
                                           size_t* invalid_index);
const char* rmw_node_name_validation_result_string(int validation_result);
#ifdef __cplusplus
}
#endif
#endif
