// The process-wide default allocator of rcutils, replaceable at run time so that everything the ROS
// libraries and the generated message code allocate comes from the controller heap. This definition
// of rcutils_get_default_allocator takes the place of the shared library's one for the program and
// for the libraries it loads.
#include <cstdlib>
#include <mutex>

#include <rcutils/allocator.h>

namespace
{

void* heapAllocate(size_t size, void*)
{
    return malloc(size);
}
void heapDeallocate(void* pointer, void*)
{
    free(pointer);
}
void* heapReallocate(void* pointer, size_t size, void*)
{
    return realloc(pointer, size);
}
void* heapZeroAllocate(size_t count, size_t size, void*)
{
    return calloc(count, size);
}

struct Installed
{
    std::mutex lock;
    rcutils_allocator_t allocator{heapAllocate, heapDeallocate, heapReallocate, heapZeroAllocate, nullptr};
};

Installed& installed()
{
    static Installed instance;
    return instance;
}

} // namespace

extern "C"
{

    bool rcutils_set_default_allocator(rcutils_allocator_t* allocator)
    {
        if (!allocator || !allocator->allocate || !allocator->deallocate || !allocator->reallocate ||
            !allocator->zero_allocate)
        {
            return false;
        }
        Installed& slot = installed();
        std::lock_guard<std::mutex> guard(slot.lock);
        slot.allocator = *allocator;
        return true;
    }

    rcutils_allocator_t rcutils_get_default_allocator(void)
    {
        Installed& slot = installed();
        std::lock_guard<std::mutex> guard(slot.lock);
        return slot.allocator;
    }

} // extern "C"
