/*
 * Maps the rmw error names onto rcutils, so both layers share one error state. A message set
 * through either name is visible through the other, and resetting one clears both.
 */
#ifndef RMW__ERROR_HANDLING_H_
#define RMW__ERROR_HANDLING_H_
#include <rcutils/error_handling.h>
typedef rcutils_error_string_t rmw_error_string_t;
typedef rcutils_error_state_t rmw_error_state_t;
#define rmw_initialize_error_handling rcutils_initialize_error_handling
/* Sets an error and returns error_return_type from the calling function, so release resources
   before using it. */
#define RMW_CHECK_ARGUMENT_FOR_NULL(argument, error_return_type) \
    RCUTILS_CHECK_ARGUMENT_FOR_NULL(argument, error_return_type)
#define RMW_CHECK_FOR_NULL_WITH_MSG(value, msg, error_statement) \
    RCUTILS_CHECK_FOR_NULL_WITH_MSG(value, msg, error_statement)
#define RMW_SET_ERROR_MSG(msg) RCUTILS_SET_ERROR_MSG(msg)
#define RMW_SET_ERROR_MSG_WITH_FORMAT_STRING(format_string, ...) \
    RCUTILS_SET_ERROR_MSG_WITH_FORMAT_STRING(format_string, __VA_ARGS__)
#define rmw_error_is_set rcutils_error_is_set
#define rmw_get_error_state rcutils_get_error_state
#define rmw_get_error_string rcutils_get_error_string
#define rmw_reset_error rcutils_reset_error
#endif
