// The simulated controller brought up for a test, with an rcutils allocator on its heap installed as
// the default allocator, so that every byte the ROS client subset takes can be counted.
#pragma once

#include <cstdint>

#include <rcutils/allocator.h>

namespace uros_test
{

class ControllerHeap
{
public:
    explicit ControllerHeap(uint32_t heap_bytes = 16u * 1024 * 1024);
    ~ControllerHeap();
    ControllerHeap(const ControllerHeap&) = delete;
    ControllerHeap& operator=(const ControllerHeap&) = delete;

    rcutils_allocator_t& allocator() { return allocator_; }
    uint32_t freeBytes() const;

private:
    rcutils_allocator_t allocator_;
    rcutils_allocator_t previous_;
};

} // namespace uros_test
