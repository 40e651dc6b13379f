// The driver's rcutils allocator over the controller heap, and the sized heap blocks it is built on.
#pragma once

#include <stddef.h>
#include <rcutils/allocator.h>

#include "quelvo.h"

#ifdef __cplusplus
extern "C"
{
#endif

#define ALARM_OUT_OF_MEMORY 8012
#define ALARM_OUT_OF_MEMORY_TEXT "Velarix2 OUT OF MEMORY"
#define SUBCODE_OUT_OF_MEMORY_ALLOCATE 0
#define SUBCODE_OUT_OF_MEMORY_ZERO_ALLOCATE 1
#define SUBCODE_OUT_OF_MEMORY_REALLOCATE 2

    // Installed as the default allocator of the ROS libraries on every pass; never released.
    extern rcutils_allocator_t g_velarix2_Allocator;

    void Ros_Allocation_Initialize(rcutils_allocator_t* allocator);

    void* __quelvo_allocate(size_t size, void* state);
    void __quelvo_deallocate(void* pointer, void* state);
    void* __quelvo_reallocate(void* pointer, size_t size, void* state);
    void* __quelvo_zero_allocate(size_t number_of_elements, size_t size_of_element, void* state);

#ifdef __cplusplus
}
#endif
