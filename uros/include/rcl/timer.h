/*
 * Declares timers that run a callback at a fixed period measured on a given clock. The caller
 * checks whether a timer is ready and then calls it; nothing in the interface runs it by itself.
 * Clock and context are passed by pointer and must outlive the timer.
 */
#ifndef RCL__TIMER_H_
#define RCL__TIMER_H_
#include <stdbool.h>
#include <stdint.h>
#include "rcl/allocator.h"
#include "rcl/context.h"
#include "rcl/macros.h"
#include "rcl/time.h"
#include "rcl/types.h"
#include "rcl/visibility_control.h"
#ifdef __cplusplus
extern "C" {
#endif
typedef struct rcl_timer_impl_s rcl_timer_impl_t;
typedef struct rcl_timer_s
{
    rcl_timer_impl_t* impl;
} rcl_timer_t;

/* The second argument is the time since the previous call, in nanoseconds. */
typedef void (*rcl_timer_callback_t)(rcl_timer_t*, int64_t);

rcl_timer_t rcl_get_zero_initialized_timer(void);
/* The period is in nanoseconds: 10 ms is 10000000, or RCL_MS_TO_NS(10). */
rcl_ret_t rcl_timer_init(rcl_timer_t* timer, rcl_clock_t* clock, rcl_context_t* context, int64_t period,
                         const rcl_timer_callback_t callback, rcl_allocator_t allocator);
rcl_ret_t rcl_timer_fini(rcl_timer_t* timer);
rcl_ret_t rcl_timer_call(rcl_timer_t* timer);
rcl_ret_t rcl_timer_clock(rcl_timer_t* timer, rcl_clock_t** clock);
rcl_ret_t rcl_timer_is_ready(const rcl_timer_t* timer, bool* is_ready);
/* Signed, because the next call may already be overdue, which shows as a negative time. */
rcl_ret_t rcl_timer_get_time_until_next_call(const rcl_timer_t* timer, int64_t* time_until_next_call);
rcl_ret_t rcl_timer_get_time_since_last_call(const rcl_timer_t* timer, int64_t* time_since_last_call);
rcl_ret_t rcl_timer_get_period(const rcl_timer_t* timer, int64_t* period);
rcl_timer_callback_t rcl_timer_get_callback(const rcl_timer_t* timer);
rcl_ret_t rcl_timer_cancel(rcl_timer_t* timer);
rcl_ret_t rcl_timer_is_canceled(const rcl_timer_t* timer, bool* is_canceled);
rcl_ret_t rcl_timer_reset(rcl_timer_t* timer);
const rcl_allocator_t* rcl_timer_get_allocator(const rcl_timer_t* timer);
#ifdef __cplusplus
}
#endif
#endif
