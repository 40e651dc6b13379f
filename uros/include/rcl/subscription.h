#ifndef RCL__SUBSCRIPTION_H_
#define RCL__SUBSCRIPTION_H_
#include "rcl/node.h"
#ifdef __cplusplus
extern "C" {
#endif
/* Declared so that records which refer to it compile; the driver creates none. */
typedef struct rcl_subscription_impl_s rcl_subscription_impl_t;
typedef struct rcl_subscription_s
{
    rcl_subscription_impl_t* impl;
} rcl_subscription_t;
#ifdef __cplusplus
}
#endif
#endif
