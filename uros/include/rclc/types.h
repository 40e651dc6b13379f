/*
 * Bundles the context, allocator and clock that the other rclc calls share.
 */
#ifndef RCLC__TYPES_H_
#define RCLC__TYPES_H_
#include <rcl/allocator.h>
#include <rcl/context.h>
#include <rcl/time.h>
#ifdef __cplusplus
extern "C" {
#endif
typedef struct
{
    rcl_context_t context;
    /* Held by pointer, so the allocator must outlive this object. */
    rcl_allocator_t* allocator;
    rcl_clock_t clock;
} rclc_support_t;
#define RCLC_UNUSED(x) (void)x
#ifdef __cplusplus
}
#endif
#endif
