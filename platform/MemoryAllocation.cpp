#include "MemoryAllocation.h"
#include "PortingShims.h"

#include <stdint.h>
#include <string.h>

// The fatal check lives in the driver core; platform-only programs (the platform tests) get this
// stand-in, which marks the failure the same way but cannot log.
extern void velarixAssert(BOOL mustBeTrue, int subCodeIfFalse);

extern "C" bool rcutils_set_default_allocator(rcutils_allocator_t* allocator);

rcutils_allocator_t g_velarix2_Allocator = {NULL, NULL, NULL, NULL, NULL};

static void Ros_Allocation_RaiseOutOfMemory(int subcode)
{
    qvSetAlarm(ALARM_OUT_OF_MEMORY, ALARM_OUT_OF_MEMORY_TEXT, (UCHAR)subcode);
}

void* __quelvo_allocate(size_t size, void* state)
{
    void* block = Ros_Allocation_HeapAlloc(size);
    if (block == NULL)
        Ros_Allocation_RaiseOutOfMemory(SUBCODE_OUT_OF_MEMORY_ALLOCATE);
    return block;
}

void __quelvo_deallocate(void* pointer, void* state)
{
    Ros_Allocation_HeapFree(pointer);
}

void* __quelvo_reallocate(void* pointer, size_t size, void* state)
{
    void* block = Ros_Allocation_HeapRealloc(pointer, size);
    if (block == NULL)
        Ros_Allocation_RaiseOutOfMemory(SUBCODE_OUT_OF_MEMORY_REALLOCATE);
    return block;
}

void* __quelvo_zero_allocate(size_t number_of_elements, size_t size_of_element, void* state)
{
    if (number_of_elements == 0 || size_of_element == 0)
        return NULL;
    // An overflowing product must fail like an exhausted heap, never hand out a short block.
    void* block = Ros_Allocation_HeapZeroAlloc(number_of_elements, size_of_element);
    if (block == NULL)
        Ros_Allocation_RaiseOutOfMemory(SUBCODE_OUT_OF_MEMORY_ZERO_ALLOCATE);
    return block;
}

void Ros_Allocation_Initialize(rcutils_allocator_t* allocator)
{
    allocator->allocate = __quelvo_allocate;
    allocator->deallocate = __quelvo_deallocate;
    allocator->reallocate = __quelvo_reallocate;
    allocator->zero_allocate = __quelvo_zero_allocate;
    allocator->state = NULL;

    velarixAssert(rcutils_set_default_allocator(allocator) ? TRUE : FALSE, 6);
}

// Used only when the driver core (and with it the real fatal check) is not linked.
__attribute__((weak)) void velarixAssert(BOOL mustBeTrue, int subCodeIfFalse)
{
    if (mustBeTrue)
        return;
    qvSetAlarm(8011, "Velarix2: Fatal Error", (UCHAR)subCodeIfFalse);
    for (;;)
        qvTaskDelay(5000);
}
