/*
 * Declares a portable sleep whose argument is in milliseconds, not nanoseconds.
 */
#ifndef RCLC__SLEEP_H_
#define RCLC__SLEEP_H_
#include "rclc/visibility_control.h"
#ifdef __cplusplus
extern "C" {
#endif
void rclc_sleep_ms(unsigned int ms);
#ifdef __cplusplus
}
#endif
#endif
