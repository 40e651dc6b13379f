/*
 * Adds micro-ROS transport and session settings to rmw options, which must already be initialised
 * and are read when the context is initialised.
 */
#ifndef RMW_MICROROS__INIT_OPTIONS_H_
#define RMW_MICROROS__INIT_OPTIONS_H_
#include <stdint.h>
#include <rmw/rmw.h>
#include <rmw/ret_types.h>
#include <rmw/init_options.h>
#include <rmw_microxrcedds_c/config.h>
#ifdef __cplusplus
extern "C" {
#endif
rmw_ret_t rmw_uros_init_options(int argc, const char* const argv[], rmw_init_options_t* rmw_options);
rmw_ret_t rmw_uros_options_set_udp_address(const char* ip, const char* port, rmw_init_options_t* rmw_options);
/* Each client of one agent needs a different key. */
rmw_ret_t rmw_uros_options_set_client_key(uint32_t client_key, rmw_init_options_t* rmw_options);
#ifdef __cplusplus
}
#endif
#endif
