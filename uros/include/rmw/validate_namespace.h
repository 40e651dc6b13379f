/*
 * Checks namespaces, reporting the verdict through validation_result and not the return value. The
 * codes parallel those for topic names.
 */
#ifndef RMW__VALIDATE_NAMESPACE_H_
#define RMW__VALIDATE_NAMESPACE_H_
#include <stddef.h>
#include "rmw/ret_types.h"
#include "rmw/validate_full_topic_name.h"
#ifdef __cplusplus
extern "C" {
#endif
#define RMW_NAMESPACE_VALID 0
#define RMW_NAMESPACE_INVALID_IS_EMPTY_STRING 1
#define RMW_NAMESPACE_INVALID_NOT_ABSOLUTE 2
/* The root namespace, a single slash, is the exception and counts as valid. */
#define RMW_NAMESPACE_INVALID_ENDS_WITH_FORWARD_SLASH 3
#define RMW_NAMESPACE_INVALID_CONTAINS_UNALLOWED_CHARACTERS 4
#define RMW_NAMESPACE_INVALID_CONTAINS_REPEATED_FORWARD_SLASH 5
#define RMW_NAMESPACE_INVALID_NAME_TOKEN_STARTS_WITH_NUMBER 6
#define RMW_NAMESPACE_INVALID_TOO_LONG 7
/* 247 - 2 = 245, leaving room for a slash and a topic name of at least one character. */
#define RMW_NAMESPACE_MAX_LENGTH (RMW_TOPIC_MAX_NAME_LENGTH - 2U)
rmw_ret_t rmw_validate_namespace(const char* namespace_, int* validation_result, size_t* invalid_index);
rmw_ret_t rmw_validate_namespace_with_size(const char* namespace_, size_t namespace_length, int* validation_result,
                                           size_t* invalid_index);
const char* rmw_namespace_validation_result_string(int validation_result);
#ifdef __cplusplus
}
#endif
#endif
