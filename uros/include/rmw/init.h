/*
 * Declares the rmw context and its life cycle: zero-initialise, init from options, shut down, then
 * finalise.
 */
#ifndef RMW__INIT_H_
#define RMW__INIT_H_
#include <stdint.h>
#include <stddef.h>
#include "rmw/init_options.h"
#include "rmw/ret_types.h"
#ifdef __cplusplus
extern "C" {
#endif
typedef struct rmw_context_impl_s rmw_context_impl_t;
typedef struct rmw_context_s
{
    uint64_t instance_id;
    const char* implementation_identifier;
    rmw_init_options_t options;
    /* The domain in use, kept apart from options.domain_id, which may still hold the default
       sentinel. */
    size_t actual_domain_id;
    rmw_context_impl_t* impl;
} rmw_context_t;

rmw_context_t rmw_get_zero_initialized_context(void);
rmw_ret_t rmw_init(const rmw_init_options_t* options, rmw_context_t* context);
rmw_ret_t rmw_shutdown(rmw_context_t* context);
rmw_ret_t rmw_context_fini(rmw_context_t* context);
#ifdef __cplusplus
}
#endif
#endif
