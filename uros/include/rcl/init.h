/*
 * Starts and shuts down a context; the options must be initialized before rcl_init, and the
 * context starts out zero-initialized.
 */
#ifndef RCL__INIT_H_
#define RCL__INIT_H_
#include "rcl/allocator.h"
#include "rcl/context.h"
#include "rcl/init_options.h"
#include "rcl/macros.h"
#include "rcl/types.h"
#include "rcl/visibility_control.h"
#ifdef __cplusplus
extern "C" {
#endif
rcl_ret_t rcl_init(int argc, char const* const* argv, const rcl_init_options_t* options, rcl_context_t* context);
rcl_ret_t rcl_shutdown(rcl_context_t* context);
#ifdef __cplusplus
}
#endif
#endif
