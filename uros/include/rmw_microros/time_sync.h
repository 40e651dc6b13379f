/*
 * Declares a session sync call with a millisecond timeout, a synchronized query and signed 64-bit
 * epoch readings in milliseconds and nanoseconds.
 */
#ifndef RMW_MICROROS__TIME_SYNC_H_
#define RMW_MICROROS__TIME_SYNC_H_
#include <stdbool.h>
#include <stdint.h>
#include <rmw/rmw.h>
#include <rmw/ret_types.h>
#ifdef __cplusplus
extern "C" {
#endif
bool rmw_uros_epoch_synchronized(void);
int64_t rmw_uros_epoch_millis(void);
int64_t rmw_uros_epoch_nanos(void);
rmw_ret_t rmw_uros_sync_session(const int timeout_ms);
#ifdef __cplusplus
}
#endif
#endif
