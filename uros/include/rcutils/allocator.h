/* The Debian rcutils has no way to replace its default allocator; this header adds the setter that
 * the controller build needs and then defers to the installed header for everything else. */
#include_next <rcutils/allocator.h>
#ifndef UROS_RCUTILS_ALLOCATOR_SETTER_H_
#define UROS_RCUTILS_ALLOCATOR_SETTER_H_
#include <stdbool.h>
#ifdef __cplusplus
extern "C" {
#endif
/* Installs a copy of `allocator` as the allocator that rcutils_get_default_allocator() returns from
 * now on; refuses (false) an allocator whose operations are missing. */
bool rcutils_set_default_allocator(rcutils_allocator_t* allocator);
#ifdef __cplusplus
}
#endif
#endif
