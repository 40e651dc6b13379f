/*
 * Declares the parsed form of a command line and the flags that steer ROS through it. A caller
 * starts from the zero-initialized value, has it filled by parsing or copying, and ends with fini.
 * What was parsed sits behind an opaque pointer and is reached through the functions.
 */
#ifndef RCL__ARGUMENTS_H_
#define RCL__ARGUMENTS_H_
#include "rcl/allocator.h"
#include "rcl/macros.h"
#include "rcl/types.h"
#include "rcl/visibility_control.h"
#ifdef __cplusplus
extern "C" {
#endif
typedef struct rcl_arguments_impl_s rcl_arguments_impl_t;
typedef struct rcl_arguments_s
{
    /* Assigning the struct copies only this pointer, so two structs would then share one result;
       rcl_arguments_copy exists for a separate one. */
    rcl_arguments_impl_t* impl;
} rcl_arguments_t;

/* ROS options stand between this flag and the end token, or the end of the command line. */
#define RCL_ROS_ARGS_FLAG "--ros-args"
#define RCL_ROS_ARGS_EXPLICIT_END_TOKEN "--"
#define RCL_PARAM_FLAG "--param"
#define RCL_SHORT_PARAM_FLAG "-p"
#define RCL_PARAM_FILE_FLAG "--params-file"
#define RCL_REMAP_FLAG "--remap"
#define RCL_SHORT_REMAP_FLAG "-r"
#define RCL_ENCLAVE_FLAG "--enclave"
#define RCL_SHORT_ENCLAVE_FLAG "-e"
#define RCL_LOG_LEVEL_FLAG "--log-level"
#define RCL_EXTERNAL_LOG_CONFIG_FLAG "--log-config-file"
#define RCL_LOG_STDOUT_FLAG_SUFFIX "stdout-logs"
#define RCL_LOG_ROSOUT_FLAG_SUFFIX "rosout-logs"
#define RCL_LOG_EXT_LIB_FLAG_SUFFIX "external-lib-logs"
/* Joined with one of the log suffixes: "--enable-" and "stdout-logs" give "--enable-stdout-logs". */
#define RCL_ENABLE_FLAG_PREFIX "--enable-"
#define RCL_DISABLE_FLAG_PREFIX "--disable-"

rcl_arguments_t rcl_get_zero_initialized_arguments(void);
rcl_ret_t rcl_parse_arguments(int argc, const char* const* argv, rcl_allocator_t allocator,
                              rcl_arguments_t* args_output);
int rcl_arguments_get_count_unparsed(const rcl_arguments_t* args);
int rcl_arguments_get_count_unparsed_ros(const rcl_arguments_t* args);
int rcl_arguments_get_count_remap_rules(const rcl_arguments_t* args);
rcl_ret_t rcl_arguments_copy(const rcl_arguments_t* args, rcl_arguments_t* args_out);
rcl_ret_t rcl_arguments_fini(rcl_arguments_t* args);
#ifdef __cplusplus
}
#endif
#endif
