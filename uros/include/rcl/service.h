/*
 * Declares the server side of a service. After init on a node, the loop is to take a request, fill
 * in a response and send it, with the request header linking the two. The service is released with
 * its node before the node itself.
 */
#ifndef RCL__SERVICE_H_
#define RCL__SERVICE_H_
#include <rosidl_runtime_c/service_type_support_struct.h>
#include "rcl/macros.h"
#include "rcl/node.h"
#include "rcl/visibility_control.h"
#include "rmw/types.h"
#ifdef __cplusplus
extern "C" {
#endif
typedef struct rcl_service_impl_s rcl_service_impl_t;
typedef struct rcl_service_s
{
    rcl_service_impl_t* impl;
} rcl_service_t;

typedef struct rcl_service_options_s
{
    rmw_qos_profile_t qos;
    rcl_allocator_t allocator;
} rcl_service_options_t;

rcl_service_t rcl_get_zero_initialized_service(void);
rcl_ret_t rcl_service_init(rcl_service_t* service, const rcl_node_t* node,
                           const rosidl_service_type_support_t* type_support, const char* service_name,
                           const rcl_service_options_t* options);
rcl_ret_t rcl_service_fini(rcl_service_t* service, rcl_node_t* node);
rcl_service_options_t rcl_service_get_default_options(void);
/* Yields a fuller header than rcl_take_request; the request id that a response needs is a part of
   it. */
rcl_ret_t rcl_take_request_with_info(const rcl_service_t* service, rmw_service_info_t* request_header,
                                     void* ros_request);
rcl_ret_t rcl_take_request(const rcl_service_t* service, rmw_request_id_t* request_header, void* ros_request);
/* Pass the header received with the request, since it tells which client and which call the
   response belongs to. The response is untyped and must match the service's type support. */
rcl_ret_t rcl_send_response(const rcl_service_t* service, rmw_request_id_t* response_header, void* ros_response);
const char* rcl_service_get_service_name(const rcl_service_t* service);
const rcl_service_options_t* rcl_service_get_options(const rcl_service_t* service);
bool rcl_service_is_valid(const rcl_service_t* service);
#ifdef __cplusplus
}
#endif
#endif
