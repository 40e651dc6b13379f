/*
 * Gives the rcutils allocator type, default getter and checks rcl names, so allocators pass
 * between both libraries without conversion.
 */
#ifndef RCL__ALLOCATOR_H_
#define RCL__ALLOCATOR_H_
#include <rcutils/allocator.h>
typedef rcutils_allocator_t rcl_allocator_t;
#define rcl_get_default_allocator rcutils_get_default_allocator
#define RCL_CHECK_ALLOCATOR(allocator, fail_statement) RCUTILS_CHECK_ALLOCATOR(allocator, fail_statement)
#define RCL_CHECK_ALLOCATOR_WITH_MSG(allocator, msg, fail_statement) \
    RCUTILS_CHECK_ALLOCATOR_WITH_MSG(allocator, msg, fail_statement)
#endif
