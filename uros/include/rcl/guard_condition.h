#ifndef RCL__GUARD_CONDITION_H_
#define RCL__GUARD_CONDITION_H_
#include "rcl/node.h"
#ifdef __cplusplus
extern "C" {
#endif
/* Declared so that records which refer to it compile; the driver creates none. */
typedef struct rcl_guard_condition_impl_s rcl_guard_condition_impl_t;
typedef struct rcl_guard_condition_s
{
    rcl_guard_condition_impl_t* impl;
} rcl_guard_condition_t;
#ifdef __cplusplus
}
#endif
#endif
