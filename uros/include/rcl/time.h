/*
 * Declares clocks, durations and time points, all counted in nanoseconds. A clock bundles its type
 * with a function that reads it, so one rcl_clock_get_now serves every kind.
 */
#ifndef RCL__TIME_H_
#define RCL__TIME_H_
#include <stdbool.h>
#include <stdint.h>
#include <rcutils/time.h>
#include "rcl/allocator.h"
#include "rcl/macros.h"
#include "rcl/types.h"
#include "rcl/visibility_control.h"
#ifdef __cplusplus
extern "C" {
#endif
#define RCL_S_TO_NS RCUTILS_S_TO_NS
#define RCL_MS_TO_NS RCUTILS_MS_TO_NS
#define RCL_US_TO_NS RCUTILS_US_TO_NS
#define RCL_NS_TO_S RCUTILS_NS_TO_S
#define RCL_NS_TO_MS RCUTILS_NS_TO_MS
#define RCL_NS_TO_US RCUTILS_NS_TO_US
typedef rcutils_time_point_value_t rcl_time_point_value_t;
typedef rcutils_duration_value_t rcl_duration_value_t;

/* Uninitialized is 0, so a zero-filled clock does not pass for a usable one. */
typedef enum rcl_clock_type_e
{
    RCL_CLOCK_UNINITIALIZED = 0,
    RCL_ROS_TIME,
    RCL_SYSTEM_TIME,
    RCL_STEADY_TIME
} rcl_clock_type_t;

typedef struct rcl_jump_callback_info_s rcl_jump_callback_info_t;

typedef struct rcl_clock_s
{
    rcl_clock_type_t type;
    /* An array whose length is num_jump_callbacks; the two must change together. */
    rcl_jump_callback_info_t* jump_callbacks;
    size_t num_jump_callbacks;
    /* Receives the data field below as its first argument, writes the time through now and reports
       failure by its return value. */
    rcl_ret_t (*get_now)(void* data, rcl_time_point_value_t* now);
    void* data;
    rcl_allocator_t allocator;
} rcl_clock_t;

typedef struct rcl_duration_s
{
    rcl_duration_value_t nanoseconds;
} rcl_duration_t;

typedef struct rcl_time_point_s
{
    rcl_time_point_value_t nanoseconds;
    /* Readings of different clocks have different origins, so compare or subtract only points
       whose type is the same. */
    rcl_clock_type_t clock_type;
} rcl_time_point_t;

rcl_ret_t rcl_clock_init(rcl_clock_type_t clock_type, rcl_clock_t* clock, rcl_allocator_t* allocator);
rcl_ret_t rcl_clock_fini(rcl_clock_t* clock);
rcl_ret_t rcl_steady_clock_init(rcl_clock_t* clock, rcl_allocator_t* allocator);
rcl_ret_t rcl_steady_clock_fini(rcl_clock_t* clock);
rcl_ret_t rcl_system_clock_init(rcl_clock_t* clock, rcl_allocator_t* allocator);
rcl_ret_t rcl_system_clock_fini(rcl_clock_t* clock);
bool rcl_clock_valid(rcl_clock_t* clock);
rcl_ret_t rcl_clock_get_now(rcl_clock_t* clock, rcl_time_point_value_t* time_point_value);
#ifdef __cplusplus
}
#endif
#endif
