/*
 * Declares the check for fully expanded topic names. The return value says whether the check could
 * run, and validation_result holds the verdict, so a caller must look at both.
 */
#ifndef RMW__VALIDATE_FULL_TOPIC_NAME_H_
#define RMW__VALIDATE_FULL_TOPIC_NAME_H_
#include <stddef.h>
#include "rmw/ret_types.h"
#ifdef __cplusplus
extern "C" {
#endif
#define RMW_TOPIC_VALID 0
#define RMW_TOPIC_INVALID_IS_EMPTY_STRING 1
#define RMW_TOPIC_INVALID_NOT_ABSOLUTE 2
#define RMW_TOPIC_INVALID_ENDS_WITH_FORWARD_SLASH 3
#define RMW_TOPIC_INVALID_CONTAINS_UNALLOWED_CHARACTERS 4
#define RMW_TOPIC_INVALID_CONTAINS_REPEATED_FORWARD_SLASH 5
#define RMW_TOPIC_INVALID_NAME_TOKEN_STARTS_WITH_NUMBER 6
#define RMW_TOPIC_INVALID_TOO_LONG 7
/* 255 less the room a DDS mapping needs for its prefix */
#define RMW_TOPIC_MAX_NAME_LENGTH (255U - 8U)
/* For a bad name, invalid_index gives the position of the problem; it may be null if that isn't
   wanted. */
rmw_ret_t rmw_validate_full_topic_name(const char* topic_name, int* validation_result, size_t* invalid_index);
rmw_ret_t rmw_validate_full_topic_name_with_size(const char* topic_name, size_t topic_name_length,
                                                 int* validation_result, size_t* invalid_index);
/* Turns a verdict into readable text. */
const char* rmw_full_topic_name_validation_result_string(int validation_result);
#ifdef __cplusplus
}
#endif
#endif
