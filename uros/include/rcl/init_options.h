/*
 * Carries the settings for rcl_init, among them the domain id and the middleware's own options.
 * The usual order is the zero-initialized value, init with an allocator, any changes, rcl_init,
 * then fini.
 */
#ifndef RCL__INIT_OPTIONS_H_
#define RCL__INIT_OPTIONS_H_
#include <stddef.h>
#include "rmw/init.h"
#include "rcl/allocator.h"
#include "rcl/macros.h"
#include "rcl/types.h"
#include "rcl/visibility_control.h"
#ifdef __cplusplus
extern "C" {
#endif
typedef struct rcl_init_options_impl_s rcl_init_options_impl_t;
typedef struct rcl_init_options_s
{
    rcl_init_options_impl_t* impl;
} rcl_init_options_t;

rcl_init_options_t rcl_get_zero_initialized_init_options(void);
rcl_ret_t rcl_init_options_init(rcl_init_options_t* init_options, rcl_allocator_t allocator);
/* Plain assignment would duplicate only the impl pointer, leaving two structs with one set of
   options. */
rcl_ret_t rcl_init_options_copy(const rcl_init_options_t* src, rcl_init_options_t* dst);
rcl_ret_t rcl_init_options_fini(rcl_init_options_t* init_options);
rcl_ret_t rcl_init_options_get_domain_id(const rcl_init_options_t* init_options, size_t* domain_id);
rcl_ret_t rcl_init_options_set_domain_id(rcl_init_options_t* init_options, size_t domain_id);
/* Takes non-const options and returns a non-const pointer, so the middleware options can be edited
   through it. */
rmw_init_options_t* rcl_init_options_get_rmw_init_options(rcl_init_options_t* init_options);
const rcl_allocator_t* rcl_init_options_get_allocator(const rcl_init_options_t* init_options);
#ifdef __cplusplus
}
#endif
#endif
