/*
 * Declares C-linkage setters that each take one rmw entity and an int session timeout; a context
 * has separate setters for entity creation and entity destruction.
 */
#ifndef RMW_MICROROS__TIMING_H_
#define RMW_MICROROS__TIMING_H_
#include <rmw/rmw.h>
#include <rmw/ret_types.h>
#ifdef __cplusplus
extern "C" {
#endif
rmw_ret_t rmw_uros_set_publisher_session_timeout(rmw_publisher_t* publisher, int session_timeout);
rmw_ret_t rmw_uros_set_service_session_timeout(rmw_service_t* service, int session_timeout);
rmw_ret_t rmw_uros_set_context_entity_creation_session_timeout(rmw_context_t* context, int session_timeout);
rmw_ret_t rmw_uros_set_context_entity_destroy_session_timeout(rmw_context_t* context, int session_timeout);
#ifdef __cplusplus
}
#endif
#endif
