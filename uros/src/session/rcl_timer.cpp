// rcl timers: the first expiry one period after initialisation; after a call the next expiry moves
// by whole periods, skipping the ones missed; a cancelled timer is never ready until it is reset.
#include <new>

#include "rcl/error_handling.h"
#include "rcl/timer.h"
#include "rcl_internal.hpp"

namespace
{

// Reads the clock given at initialisation, the same one that stamped the stored times, so the
// differences taken from them make sense. The callers read it before they store anything, so a
// failing clock leaves the timer unchanged.
bool now(uros::TimerImpl* impl, int64_t* value)
{
    return rcl_clock_get_now(impl->clock, value) == RCL_RET_OK;
}

} // namespace

extern "C"
{

    rcl_timer_t rcl_get_zero_initialized_timer(void)
    {
        return rcl_timer_t{nullptr};
    }

    // All checks and the first clock reading come before the allocation, so those failures have
    // nothing to release and leave timer->impl null. The context is only checked for null and not
    // kept, while the clock is kept by pointer and must outlive the timer. A null callback is
    // accepted; rcl_timer_call tests for it.
    rcl_ret_t rcl_timer_init(rcl_timer_t* timer, rcl_clock_t* clock, rcl_context_t* context, int64_t period,
                             const rcl_timer_callback_t callback, rcl_allocator_t allocator)
    {
        RCL_CHECK_ALLOCATOR_WITH_MSG(&allocator, "invalid allocator", return RCL_RET_INVALID_ARGUMENT);
        RCL_CHECK_ARGUMENT_FOR_NULL(timer, RCL_RET_INVALID_ARGUMENT);
        RCL_CHECK_ARGUMENT_FOR_NULL(clock, RCL_RET_INVALID_ARGUMENT);
        RCL_CHECK_ARGUMENT_FOR_NULL(context, RCL_RET_INVALID_ARGUMENT);
        if (period < 0)
        {
            RCL_SET_ERROR_MSG("timer period must be non-negative");
            return RCL_RET_INVALID_ARGUMENT;
        }
        if (timer->impl)
        {
            RCL_SET_ERROR_MSG("timer already initialized, or memory was uninitialized");
            return RCL_RET_ALREADY_INIT;
        }
        int64_t start = 0;
        if (rcl_clock_get_now(clock, &start) != RCL_RET_OK)
        {
            return RCL_RET_ERROR;
        }
        void* memory = allocator.allocate(sizeof(uros::TimerImpl), allocator.state);
        if (!memory)
        {
            return RCL_RET_BAD_ALLOC;
        }
        // The allocator hands out raw memory, so the atomics are constructed in place;
        // rcl_timer_fini has to run the destructor by hand to match.
        auto* impl = new (memory) uros::TimerImpl();
        impl->clock = clock;
        impl->allocator = allocator;
        impl->callback = callback;
        impl->period = period;
        impl->last_call_time = start;
        impl->next_call_time = start + period;
        impl->canceled = false;
        timer->impl = reinterpret_cast<rcl_timer_impl_t*>(impl);
        return RCL_RET_OK;
    }

    rcl_ret_t rcl_timer_fini(rcl_timer_t* timer)
    {
        if (!timer || !timer->impl)
        {
            return RCL_RET_OK;
        }
        uros::TimerImpl* impl = uros::implOf(timer);
        // The allocator lives inside the record about to be destroyed, so a copy is taken to free
        // it with.
        rcl_allocator_t a = impl->allocator;
        impl->~TimerImpl();
        a.deallocate(impl, a.state);
        // Cleared so that a second call finds no impl and returns RCL_RET_OK, and so that the
        // timer can be initialised again.
        timer->impl = nullptr;
        return RCL_RET_OK;
    }

    // Does not test whether the timer is due: that is left to the caller, which asks
    // rcl_timer_is_ready first. Calling early still runs the callback and moves the expiry on by
    // one period.
    rcl_ret_t rcl_timer_call(rcl_timer_t* timer)
    {
        uros::TimerImpl* impl = uros::implOf(timer);
        if (!impl)
        {
            return RCL_RET_TIMER_INVALID;
        }
        if (impl->canceled)
        {
            RCL_SET_ERROR_MSG("timer is canceled");
            return RCL_RET_TIMER_CANCELED;
        }
        int64_t current = 0;
        if (!now(impl, &current))
        {
            return RCL_RET_ERROR;
        }
        int64_t previous = impl->last_call_time.exchange(current);
        int64_t period = impl->period;
        int64_t next = impl->next_call_time + period;
        // With a period of 100, an expiry at 100 and a call at 350, next starts at 200, (350 - 200
        // - 1) / 100 is 1, and two more periods give 400. A call at 400 also gives 400. Period 0
        // is split off because it would divide by zero; such a timer is due again at once.
        if (next < current)
        {
            // On by whole periods up to now: a call exactly k periods late is due again at once.
            next = (period == 0) ? current : next + (1 + (current - next - 1) / period) * period;
        }
        // Stored before the callback runs, so a callback that resets or cancels its own timer has
        // the last word. The record is not touched after the callback returns.
        impl->next_call_time = next;
        rcl_timer_callback_t callback = impl->callback;
        if (callback)
        {
            callback(timer, current - previous);
        }
        return RCL_RET_OK;
    }

    rcl_ret_t rcl_timer_clock(rcl_timer_t* timer, rcl_clock_t** clock)
    {
        uros::TimerImpl* impl = uros::implOf(timer);
        if (!impl || !clock)
        {
            return RCL_RET_INVALID_ARGUMENT;
        }
        *clock = impl->clock;
        return RCL_RET_OK;
    }

    // The result is negative for an overdue timer: expiry 300 read at 350 gives -50. A cancelled
    // timer gets its own return code and no error message, because rcl_timer_is_ready and the
    // executor's scan take it as a normal state.
    rcl_ret_t rcl_timer_get_time_until_next_call(const rcl_timer_t* timer, int64_t* time_until_next_call)
    {
        uros::TimerImpl* impl = uros::implOf(timer);
        if (!impl || !time_until_next_call)
        {
            return RCL_RET_INVALID_ARGUMENT;
        }
        if (impl->canceled)
        {
            return RCL_RET_TIMER_CANCELED;
        }
        int64_t current = 0;
        if (!now(impl, &current))
        {
            return RCL_RET_ERROR;
        }
        *time_until_next_call = impl->next_call_time - current;
        return RCL_RET_OK;
    }

    rcl_ret_t rcl_timer_is_ready(const rcl_timer_t* timer, bool* is_ready)
    {
        RCL_CHECK_ARGUMENT_FOR_NULL(is_ready, RCL_RET_INVALID_ARGUMENT);
        int64_t until = 0;
        rcl_ret_t ret = rcl_timer_get_time_until_next_call(timer, &until);
        if (ret == RCL_RET_TIMER_CANCELED)
        {
            *is_ready = false;
            return RCL_RET_OK;
        }
        // On these failures is_ready is left unwritten, so callers should set it beforehand.
        if (ret != RCL_RET_OK)
        {
            return ret;
        }
        *is_ready = until <= 0;
        return RCL_RET_OK;
    }

    // Works on a cancelled timer too. Before the first call it counts from initialisation, and
    // rcl_timer_reset does not restart it.
    rcl_ret_t rcl_timer_get_time_since_last_call(const rcl_timer_t* timer, int64_t* time_since_last_call)
    {
        uros::TimerImpl* impl = uros::implOf(timer);
        if (!impl || !time_since_last_call)
        {
            return RCL_RET_INVALID_ARGUMENT;
        }
        int64_t current = 0;
        if (!now(impl, &current))
        {
            return RCL_RET_ERROR;
        }
        *time_since_last_call = current - impl->last_call_time;
        return RCL_RET_OK;
    }

    rcl_ret_t rcl_timer_get_period(const rcl_timer_t* timer, int64_t* period)
    {
        uros::TimerImpl* impl = uros::implOf(timer);
        if (!impl || !period)
        {
            return RCL_RET_INVALID_ARGUMENT;
        }
        *period = impl->period;
        return RCL_RET_OK;
    }

    rcl_timer_callback_t rcl_timer_get_callback(const rcl_timer_t* timer)
    {
        uros::TimerImpl* impl = uros::implOf(timer);
        return impl ? impl->callback.load() : nullptr;
    }

    // Sets only the flag and keeps the stored times; cancelling twice is harmless.
    rcl_ret_t rcl_timer_cancel(rcl_timer_t* timer)
    {
        uros::TimerImpl* impl = uros::implOf(timer);
        if (!impl)
        {
            return RCL_RET_TIMER_INVALID;
        }
        impl->canceled = true;
        return RCL_RET_OK;
    }

    rcl_ret_t rcl_timer_is_canceled(const rcl_timer_t* timer, bool* is_canceled)
    {
        uros::TimerImpl* impl = uros::implOf(timer);
        if (!impl || !is_canceled)
        {
            return RCL_RET_INVALID_ARGUMENT;
        }
        *is_canceled = impl->canceled;
        return RCL_RET_OK;
    }

    rcl_ret_t rcl_timer_reset(rcl_timer_t* timer)
    {
        uros::TimerImpl* impl = uros::implOf(timer);
        if (!impl)
        {
            return RCL_RET_TIMER_INVALID;
        }
        int64_t current = 0;
        if (!now(impl, &current))
        {
            return RCL_RET_ERROR;
        }
        // The new expiry is stored before the flag is cleared, so another thread cannot see the
        // timer active again with its old expiry.
        impl->next_call_time = current + impl->period;
        impl->canceled = false;
        return RCL_RET_OK;
    }

    // The pointer leads into the timer's own record and is dangling after rcl_timer_fini.
    const rcl_allocator_t* rcl_timer_get_allocator(const rcl_timer_t* timer)
    {
        uros::TimerImpl* impl = uros::implOf(timer);
        return impl ? &impl->allocator : nullptr;
    }

} // extern "C"
