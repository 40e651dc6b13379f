/*
 * Checks the syntax of a topic name before expansion. Two results must be told apart: the return
 * code says whether the check could run, and validation_result says whether the name is valid. A
 * caller has to look at both.
 */
#ifndef RCL__VALIDATE_TOPIC_NAME_H_
#define RCL__VALIDATE_TOPIC_NAME_H_
#include <stddef.h>
#include "rcl/macros.h"
#include "rcl/types.h"
#include "rcl/visibility_control.h"
#ifdef __cplusplus
extern "C" {
#endif
/* Zero means valid, and the values 1 to 9 each name one reason for rejection. */
#define RCL_TOPIC_NAME_VALID 0
#define RCL_TOPIC_NAME_INVALID_IS_EMPTY_STRING 1
#define RCL_TOPIC_NAME_INVALID_ENDS_WITH_FORWARD_SLASH 2
#define RCL_TOPIC_NAME_INVALID_CONTAINS_UNALLOWED_CHARACTERS 3
#define RCL_TOPIC_NAME_INVALID_NAME_TOKEN_STARTS_WITH_NUMBER 4
#define RCL_TOPIC_NAME_INVALID_UNMATCHED_CURLY_BRACE 5
#define RCL_TOPIC_NAME_INVALID_MISPLACED_TILDE 6
#define RCL_TOPIC_NAME_INVALID_TILDE_NOT_FOLLOWED_BY_FORWARD_SLASH 7
#define RCL_TOPIC_NAME_INVALID_SUBSTITUTION_CONTAINS_UNALLOWED_CHARACTERS 8
#define RCL_TOPIC_NAME_INVALID_SUBSTITUTION_STARTS_WITH_NUMBER 9
rcl_ret_t rcl_validate_topic_name(const char* topic_name, int* validation_result, size_t* invalid_index);
/* Takes the length explicitly, for names that are not null-terminated. */
rcl_ret_t rcl_validate_topic_name_with_size(const char* topic_name, size_t topic_name_length, int* validation_result,
                                            size_t* invalid_index);
const char* rcl_topic_name_validation_result_string(int validation_result);
#ifdef __cplusplus
}
#endif
#endif
