/*
 * Gathers the init option, time sync, ping and timing headers behind one include and adds a plain
 * C record of transport parameters: two fixed-size text buffers and a 32-bit client key.
 */
#ifndef RMW_MICROROS__RMW_MICROROS_H_
#define RMW_MICROROS__RMW_MICROROS_H_
#include <stdint.h>
#include <rmw_microxrcedds_c/config.h>
#include <rmw/rmw.h>
#include <rmw/ret_types.h>
#include <rmw/init_options.h>
#include <rmw_microros/init_options.h>
#include <rmw_microros/time_sync.h>
#include <rmw_microros/ping.h>
#include <rmw_microros/timing.h>
#ifdef __cplusplus
extern "C" {
#endif
#define MAX_IP_LEN 16
#define MAX_PORT_LEN 5
typedef struct rmw_uxrce_transport_params_t
{
    char agent_address[MAX_IP_LEN];
    char agent_port[MAX_PORT_LEN];
    uint32_t client_key;
} rmw_uxrce_transport_params_t;
#ifdef __cplusplus
}
#endif
#endif
