/*
 * Lays out the wait set as six pairs of a pointer array and its length, one pair per kind of
 * entity, plus an opaque impl. The arrays hold pointers to const, so the set refers to entities
 * that live elsewhere.
 */
#ifndef RCL__WAIT_H_
#define RCL__WAIT_H_
#include <stddef.h>
#include "rcl/client.h"
#include "rcl/guard_condition.h"
#include "rcl/service.h"
#include "rcl/subscription.h"
#include "rcl/timer.h"
#include "rcl/types.h"
#ifdef __cplusplus
extern "C" {
#endif
typedef struct rcl_event_s rcl_event_t;
typedef struct rcl_wait_set_impl_s rcl_wait_set_impl_t;
typedef struct rcl_wait_set_s
{
    const rcl_subscription_t** subscriptions;
    size_t size_of_subscriptions;
    const rcl_guard_condition_t** guard_conditions;
    size_t size_of_guard_conditions;
    const rcl_timer_t** timers;
    size_t size_of_timers;
    const rcl_client_t** clients;
    size_t size_of_clients;
    const rcl_service_t** services;
    size_t size_of_services;
    const rcl_event_t** events;
    size_t size_of_events;
    rcl_wait_set_impl_t* impl;
} rcl_wait_set_t;

/* Start from this value before rcl initialises the set, so its pointers and sizes don't hold
   garbage. */
rcl_wait_set_t rcl_get_zero_initialized_wait_set(void);
#ifdef __cplusplus
}
#endif
#endif
