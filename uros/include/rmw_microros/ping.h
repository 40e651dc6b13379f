/*
 * Declares two C-linkage calls that take a millisecond timeout and an attempt count and return an
 * rmw_ret_t; one also takes init options.
 */
#ifndef RMW_MICROROS__PING_H_
#define RMW_MICROROS__PING_H_
#include <stdint.h>
#include <rmw/rmw.h>
#include <rmw/ret_types.h>
#include <rmw/init_options.h>
#include <rmw_microxrcedds_c/config.h>
#ifdef __cplusplus
extern "C" {
#endif
rmw_ret_t rmw_uros_ping_agent(const int timeout_ms, const uint8_t attempts);
rmw_ret_t rmw_uros_ping_agent_options(const int timeout_ms, const uint8_t attempts, rmw_init_options_t* rmw_options);
#ifdef __cplusplus
}
#endif
#endif
