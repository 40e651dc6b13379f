#ifndef RCL__CLIENT_H_
#define RCL__CLIENT_H_
#include "rcl/node.h"
#ifdef __cplusplus
extern "C" {
#endif
/* Declared so that records which refer to it compile; the driver creates none. */
typedef struct rcl_client_impl_s rcl_client_impl_t;
typedef struct rcl_client_s
{
    rcl_client_impl_t* impl;
} rcl_client_t;
#ifdef __cplusplus
}
#endif
#endif
