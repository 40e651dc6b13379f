/*
 * Starts the simulated runtime and routes rcutils default allocations to its heap through four
 * callbacks, so freeBytes() reflects what they take, headers included. The runtime has to be
 * running before the first allocation and until the last block is freed, which is why the
 * constructor starts it first and the destructor stops it last.
 */
#include "heap.hpp"

#include <cstring>

#include <quelvo_runtime.h>
#include <sim/control.hpp>

namespace uros_test
{

namespace
{

// Each block carries its size in front, so that a reallocation can copy the old contents.
constexpr size_t kHeader = 16;

void* allocate(size_t size, void*)
{
    auto* block = static_cast<uint8_t*>(qvMalloc(size + kHeader));
    if (!block)
    {
        return nullptr;
    }
    memcpy(block, &size, sizeof size);
    return block + kHeader;
}

void deallocate(void* pointer, void*)
{
    if (pointer)
    {
        qvFree(static_cast<uint8_t*>(pointer) - kHeader);
    }
}

void* reallocate(void* pointer, size_t size, void* state)
{
    // The old block is given up only after the new one exists, so a failed reallocation leaves it
    // intact; a null pointer acts as a plain allocation.
    void* fresh = allocate(size, state);
    if (!fresh || !pointer)
    {
        return fresh;
    }
    size_t old_size = 0;
    memcpy(&old_size, static_cast<uint8_t*>(pointer) - kHeader, sizeof old_size);
    memcpy(fresh, pointer, old_size < size ? old_size : size);
    deallocate(pointer, state);
    return fresh;
}

void* zeroAllocate(size_t count, size_t size, void* state)
{
    if (count == 0 || size == 0)
    {
        return nullptr;
    }
    void* block = allocate(count * size, state);
    if (block)
    {
        memset(block, 0, count * size);
    }
    return block;
}

} // namespace

ControllerHeap::ControllerHeap(uint32_t heap_bytes)
{
    sim::RuntimeSettings settings;
    settings.heapBytes = heap_bytes;
    settings.captureConsole = false;
    sim::start(settings);
    allocator_ = rcutils_allocator_t{allocate, deallocate, reallocate, zeroAllocate, nullptr};
    previous_ = rcutils_get_default_allocator();
    rcutils_set_default_allocator(&allocator_);
}

ControllerHeap::~ControllerHeap()
{
    rcutils_set_default_allocator(&previous_);
    sim::shutdown();
}

uint32_t ControllerHeap::freeBytes() const
{
    return qvNumBytesFree();
}

} // namespace uros_test
