/*
 * Carries the settings that rmw_init reads, with their own life cycle of zero-initialise, init or
 * copy, and fini. Strings and impl are tied to the allocator stored beside them.
 */
#ifndef RMW__INIT_OPTIONS_H_
#define RMW__INIT_OPTIONS_H_
#include <stdint.h>
#include <stddef.h>
#include <rcutils/allocator.h>
#include "rmw/domain_id.h"
#include "rmw/localhost.h"
#include "rmw/macros.h"
#include "rmw/ret_types.h"
#include "rmw/security_options.h"
#include "rmw/visibility_control.h"
#ifdef __cplusplus
extern "C" {
#endif
typedef struct rmw_init_options_impl_s rmw_init_options_impl_t;
typedef struct rmw_init_options_s
{
    uint64_t instance_id;
    /* Compared with the running implementation's identifier, so options from another rmw are
       refused. */
    const char* implementation_identifier;
    size_t domain_id;
    rmw_security_options_t security_options;
    rmw_localhost_only_t localhost_only;
    char* enclave;
    rcutils_allocator_t allocator;
    rmw_init_options_impl_t* impl;
} rmw_init_options_t;

rmw_init_options_t rmw_get_zero_initialized_init_options(void);
rmw_ret_t rmw_init_options_init(rmw_init_options_t* init_options, rcutils_allocator_t allocator);
/* dst must be zero-initialised, since an already initialised target is rejected; finalise each
   copy separately. */
rmw_ret_t rmw_init_options_copy(const rmw_init_options_t* src, rmw_init_options_t* dst);
rmw_ret_t rmw_init_options_fini(rmw_init_options_t* init_options);
#ifdef __cplusplus
}
#endif
#endif
