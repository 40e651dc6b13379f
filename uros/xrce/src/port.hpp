// The client's view of the platform: heap, locks and clocks.
#pragma once

#include "XrcePortShims.h"

#include <cstddef>
#include <cstdint>
#include <new>
#include <type_traits>
#include <utility>

namespace uxr
{

// Constructs a T on the controller heap; nullptr when the heap is short.
template <typename T, typename... Args> T* heap_new(Args&&... args)
{
    void* block = uxr_port_malloc(sizeof(T));
    if (block == nullptr)
    {
        return nullptr;
    }
    return new (block) T(std::forward<Args>(args)...);
}

template <typename T> void heap_delete(T* object)
{
    if (object != nullptr)
    {
        object->~T();
        uxr_port_free(object);
    }
}

// A fixed array on the controller heap, zero-filled.
template <typename T> class HeapArray
{
public:
    HeapArray() = default;
    ~HeapArray() { reset(); }
    HeapArray(const HeapArray&) = delete;
    HeapArray& operator=(const HeapArray&) = delete;

    bool allocate(size_t count)
    {
        if (!allocate_unfilled(count))
        {
            return false;
        }
        for (size_t i = 0; i < count; ++i)
        {
            new (&data_[i]) T();
        }
        return true;
    }
    // Without filling: for buffers that are always written before they are read, so that a
    // creation does not touch every page of them.
    bool allocate_unfilled(size_t count)
    {
        static_assert(std::is_trivially_destructible<T>::value, "only plain buffers stay unfilled");
        reset();
        data_ = static_cast<T*>(uxr_port_malloc(count * sizeof(T)));
        if (data_ == nullptr)
        {
            return false;
        }
        count_ = count;
        return true;
    }
    void reset()
    {
        if (data_ != nullptr)
        {
            for (size_t i = 0; i < count_; ++i)
            {
                data_[i].~T();
            }
            uxr_port_free(data_);
        }
        data_ = nullptr;
        count_ = 0;
    }
    T* data() { return data_; }
    const T* data() const { return data_; }
    size_t size() const { return count_; }
    T& operator[](size_t i) { return data_[i]; }
    const T& operator[](size_t i) const { return data_[i]; }

private:
    T* data_ = nullptr;
    size_t count_ = 0;
};

// A recursive lock over the porting hooks.
class Mutex
{
public:
    Mutex() { uxr_init_lock(&lock_); }
    ~Mutex() { uxr_deinit_lock(&lock_); }
    Mutex(const Mutex&) = delete;
    Mutex& operator=(const Mutex&) = delete;

    bool valid() const { return lock_.impl != nullptr; }
    void lock() { uxr_lock(&lock_); }
    void unlock() { uxr_unlock(&lock_); }

private:
    uxrMutex lock_{nullptr};
};

class LockGuard
{
public:
    explicit LockGuard(Mutex& mutex) : mutex_(mutex) { mutex_.lock(); }
    ~LockGuard() { mutex_.unlock(); }
    LockGuard(const LockGuard&) = delete;
    LockGuard& operator=(const LockGuard&) = delete;

private:
    Mutex& mutex_;
};

// Monotonic milliseconds, for time-outs.
int64_t monotonic_millis();
// Monotonic microseconds modulo 2^32, for round trips (differences are valid for 71 minutes).
uint32_t monotonic_micros();
// Realtime clock in nanoseconds since the Unix epoch, for time synchronisation.
int64_t realtime_nanos();

} // namespace uxr
