// Stand-ins for C-library functions that the controller does not offer or that must reach the
// controller instead (heap, environment, sleeping). A library object maps its own calls onto these
// (libyaml through build-time symbol renaming to the Ros_Yaml_ names); no global C-library symbol is
// replaced.
#pragma once

#include <stddef.h>

#ifdef __cplusplus
extern "C"
{
#endif

    // Controller-heap blocks that remember their size, so that a reallocation can copy the old contents.
    // A block from these functions must go back through Ros_Allocation_HeapFree (or the allocator's
    // deallocate), never straight to qvFree.
    void* Ros_Allocation_HeapAlloc(size_t size);
    void Ros_Allocation_HeapFree(void* block);
    size_t Ros_Allocation_HeapBlockSize(const void* block);
    // Keeps the old block (still the caller's) when the new one cannot be had.
    void* Ros_Allocation_HeapRealloc(void* block, size_t size);
    // Null when either is 0, when the product overflows, or when the heap is exhausted.
    void* Ros_Allocation_HeapZeroAlloc(size_t count, size_t size);

    void* Ros_Shim_malloc(size_t size);
    void Ros_Shim_free(void* block);
    void* Ros_Shim_realloc(void* block, size_t size);
    void* Ros_Shim_calloc(size_t count, size_t size);
    size_t Ros_Shim_strnlen(const char* s, size_t maxlen);
    int Ros_Shim_setenv(const char* name, const char* value, int overwrite);
    int Ros_Shim_unsetenv(const char* name);
    long long Ros_Shim_llabs(long long value);
    int Ros_Shim_usleep(unsigned int microseconds);

    // libyaml's private copy calls these in place of malloc, free, realloc and strdup.
    void* Ros_Yaml_malloc(size_t size);
    void Ros_Yaml_free(void* block);
    void* Ros_Yaml_realloc(void* block, size_t size);
    char* Ros_Yaml_strdup(const char* s);

#ifdef __cplusplus
}
#endif
