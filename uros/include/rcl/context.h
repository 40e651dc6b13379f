/*
 * Holds the state shared by one run of rcl: the global arguments, the opaque implementation and an
 * instance id. Nodes and timers are initialized with a pointer to such a context.
 */
#ifndef RCL__CONTEXT_H_
#define RCL__CONTEXT_H_
#include <stdint.h>
#include <stdbool.h>
#include "rmw/init.h"
#include "rcl/allocator.h"
#include "rcl/arguments.h"
#include "rcl/init_options.h"
#include "rcl/macros.h"
#include "rcl/types.h"
#include "rcl/visibility_control.h"
#ifdef __cplusplus
extern "C" {
#endif
typedef uint64_t rcl_context_instance_id_t;
typedef struct rcl_context_impl_s rcl_context_impl_t;
#define RCL_CONTEXT_ATOMIC_INSTANCE_ID_STORAGE_SIZE 8
#ifdef __cplusplus
/* C++ spells the alignment specifier alignas, C11 spells it _Alignas; both must yield the same
   struct layout. */
#define RCL_ALIGNAS(N) alignas(N)
#else
#define RCL_ALIGNAS(N) _Alignas(N)
#endif
typedef struct rcl_context_s
{
    rcl_arguments_t global_arguments;
    rcl_context_impl_t* impl;
    /* Eight raw bytes aligned to 8, enough to hold one 64-bit instance id; smaller storage or
       weaker alignment would break 64-bit access to it. */
    RCL_ALIGNAS(8) uint8_t instance_id_storage[RCL_CONTEXT_ATOMIC_INSTANCE_ID_STORAGE_SIZE];
} rcl_context_t;

rcl_context_t rcl_get_zero_initialized_context(void);
rcl_ret_t rcl_context_fini(rcl_context_t* context);
const rcl_init_options_t* rcl_context_get_init_options(const rcl_context_t* context);
rcl_context_instance_id_t rcl_context_get_instance_id(const rcl_context_t* context);
rcl_ret_t rcl_context_get_domain_id(rcl_context_t* context, size_t* domain_id);
bool rcl_context_is_valid(const rcl_context_t* context);
rmw_context_t* rcl_context_get_rmw_context(rcl_context_t* context);
#ifdef __cplusplus
}
#endif
#endif
