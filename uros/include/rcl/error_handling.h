/*
 * Maps the rcl error names onto those of rcutils, so both share one error state: an error set
 * through either name is seen, and reset, through the other.
 */
#ifndef RCL__ERROR_HANDLING_H_
#define RCL__ERROR_HANDLING_H_
#include <rcutils/error_handling.h>
typedef rcutils_error_state_t rcl_error_state_t;
typedef rcutils_error_string_t rcl_error_string_t;
#define rcl_initialize_error_handling rcutils_initialize_error_handling
#define RCL_CHECK_ARGUMENT_FOR_NULL(argument, error_return_type) \
    RCUTILS_CHECK_ARGUMENT_FOR_NULL(argument, error_return_type)
#define RCL_CHECK_FOR_NULL_WITH_MSG(value, msg, error_statement) \
    RCUTILS_CHECK_FOR_NULL_WITH_MSG(value, msg, error_statement)
#define RCL_SET_ERROR_MSG(msg) RCUTILS_SET_ERROR_MSG(msg)
/* At least one argument should follow the format, since otherwise a comma is left before an empty
   __VA_ARGS__. */
#define RCL_SET_ERROR_MSG_WITH_FORMAT_STRING(format_string, ...) \
    RCUTILS_SET_ERROR_MSG_WITH_FORMAT_STRING(format_string, __VA_ARGS__)
#define rcl_error_is_set rcutils_error_is_set
#define rcl_get_error_state rcutils_get_error_state
#define rcl_get_error_string rcutils_get_error_string
#define rcl_reset_error rcutils_reset_error
#endif
