// The rclc executor: a fixed array of handles, served in the order they were added. A spin waits
// (at most its time-out, and no longer than the next timer expiry) for data, takes a snapshot of
// what is ready, then for each ready handle in order takes its data and runs its callback: a due
// timer runs, a service gets its decoded request and its response is sent when the callback
// returns, an action server takes and answers its requests.
#include <cstring>

#include "action_internal.hpp"
#include "rcl/error_handling.h"
#include "rcl_internal.hpp"
#include "rclc/executor.h"

namespace
{

constexpr uint64_t kDefaultTimeoutNs = 1000000000ULL; // 1 s, as rclc
// Bounds the array on the stack of rclc_executor_spin_some, not the number of handles an executor
// may hold.
constexpr size_t kMaxSnapshot = 64;

// The three service kinds differ only in the signature of their callback; waiting, taking and
// answering are the same for all of them, so they are tested together.
bool isServiceHandle(const rclc_executor_handle_t& h)
{
    return h.type == RCLC_SERVICE || h.type == RCLC_SERVICE_WITH_REQUEST_ID ||
           h.type == RCLC_SERVICE_WITH_CONTEXT;
}

// A service without impl, such as one not yet initialised, counts as not ready instead of being
// dereferenced.
bool serviceReady(const rcl_service_t* service)
{
    uros::ServiceImpl* impl = uros::implOf(service);
    return impl && impl->context->hasRequest(impl->endpoint);
}

// Decides whether execute is called for this handle in the current round. A timer whose clock
// cannot be read counts as not due, and so does a cancelled one.
bool handleReady(rclc_executor_handle_t& h)
{
    if (!h.initialized)
    {
        return false;
    }
    if (h.type == RCLC_TIMER)
    {
        bool ready = false;
        return rcl_timer_is_ready(h.timer, &ready) == RCL_RET_OK && ready;
    }
    if (isServiceHandle(h))
    {
        return serviceReady(h.service);
    }
    // Here the answer is yes even without data, whereas anyDataReady asks actionServerReady. The
    // server is thus processed every round, but does not by itself cut the wait short.
    if (h.type == RCLC_ACTION_SERVER)
    {
        // Its goal handles may also have callbacks due (a cancel taken in the previous round).
        return true;
    }
    return false;
}

// Time until the earliest timer that is not cancelled; INT64_MAX when none.
int64_t untilNextTimer(const rclc_executor_t* executor)
{
    // The start value means no limit, so wait can take the smaller of the two times without a
    // special case. Overdue timers give a negative result, which wait raises to 0.
    int64_t earliest = INT64_MAX;
    for (size_t i = 0; i < executor->index; ++i)
    {
        const rclc_executor_handle_t& h = executor->handles[i];
        int64_t until = 0;
        // A cancelled timer returns RCL_RET_TIMER_CANCELED here and drops out, so it cannot
        // shorten the wait.
        if (h.initialized && h.type == RCLC_TIMER &&
            rcl_timer_get_time_until_next_call(h.timer, &until) == RCL_RET_OK)
        {
            earliest = until < earliest ? until : earliest;
        }
    }
    return earliest;
}

// Looks only for data already there, leaving timers to untilNextTimer. The slots below index are
// the ones in use.
bool anyDataReady(rclc_executor_t* executor)
{
    for (size_t i = 0; i < executor->index; ++i)
    {
        rclc_executor_handle_t& h = executor->handles[i];
        if (!h.initialized)
        {
            continue;
        }
        if ((isServiceHandle(h) && serviceReady(h.service)) ||
            (h.type == RCLC_ACTION_SERVER && uros::actionServerReady(h.action_server)))
        {
            return true;
        }
    }
    return false;
}

// Picks the shorter of the time-out and the time to the next timer, then lets the session run for
// that long. It reports nothing back: rclc_executor_spin_some looks at every handle itself
// afterwards.
void wait(rclc_executor_t* executor, uint64_t timeout_ns)
{
    uros::Context* context = uros::contextOf(executor->context);
    int64_t until_timer = untilNextTimer(executor);
    int64_t wait_ns = static_cast<int64_t>(timeout_ns > INT64_MAX ? INT64_MAX : timeout_ns);
    wait_ns = until_timer < wait_ns ? until_timer : wait_ns;
    if (wait_ns < 0)
    {
        wait_ns = 0;
    }
    // Rounded down, so the time asked for does not reach past the timer's expiry. With a time-out
    // of 1 s and a timer due in 2.7 ms this gives 2; the timer is then not yet due, and a later
    // spin serves it.
    int wait_ms = static_cast<int>(wait_ns / 1000000);
    // With data already waiting there is no reason to block, but the session still gets its turn
    // through the call below.
    if (anyDataReady(executor))
    {
        wait_ms = 0;
    }
    // Asks whether there are handles that could receive data at all, not whether data has come.
    bool waits_on_data = false;
    for (size_t i = 0; i < executor->index; ++i)
    {
        const rclc_executor_handle_t& h = executor->handles[i];
        waits_on_data =
            waits_on_data || (h.initialized && (isServiceHandle(h) || h.type == RCLC_ACTION_SERVER));
    }
    // Only timers: nothing to wait for; the session runs once (acknowledgements) and the timers
    // due are served at once, as the real RMW's wait does.
    context->waitForData(waits_on_data ? wait_ms : 0);
}

// Serves one request per round; further ones wait for the next spin. The request and response
// messages belong to the application and are reused for each request, and nothing here clears the
// response, so the callback has to fill it completely.
rcl_ret_t serveRequest(rclc_executor_handle_t& h)
{
    // Filled by the take and handed back to the send below, which is how the response finds the
    // request it answers.
    rmw_request_id_t id{};
    if (rcl_take_request(h.service, &id, h.data) != RCL_RET_OK)
    {
        rcl_reset_error(); // a request that does not decode is dropped; the next one is served
        return RCL_RET_OK;
    }
    switch (h.type)
    {
    case RCLC_SERVICE:
        h.service_callback(h.data, h.data_response_msg);
        break;
    case RCLC_SERVICE_WITH_REQUEST_ID:
        h.service_callback_with_reqid(h.data, &id, h.data_response_msg);
        break;
    // Stands for RCLC_SERVICE_WITH_CONTEXT, the one service kind left.
    default:
        h.service_callback_with_context(h.data, h.data_response_msg, h.callback_context);
        break;
    }
    // Sent as soon as the callback returns, so a callback cannot put its answer off until later. A
    // failure to send is passed up and becomes the result of the round.
    return rcl_send_response(h.service, &id, h.data_response_msg);
}

// Expects a handle that handleReady has accepted; that is why default can take everything else for
// a service.
rcl_ret_t execute(rclc_executor_handle_t& h)
{
    switch (h.type)
    {
    case RCLC_TIMER:
    {
        rcl_ret_t ret = rcl_timer_call(h.timer);
        // A callback earlier in the same round may have cancelled this timer after the snapshot
        // found it due. That is no failure, and returning it would end rclc_executor_spin.
        return ret == RCL_RET_TIMER_CANCELED ? RCL_RET_OK : ret;
    }
    case RCLC_ACTION_SERVER:
        return uros::actionServerProcess(h.action_server, h.callback_context);
    default:
        return serveRequest(h);
    }
}

// Gives the next free slot without claiming it: the caller fills it and then advances index, so a
// failure in between leaves the slot free. With max_handles 2 and index 2 the array is full and
// the result is null, with the error message set.
rclc_executor_handle_t* nextHandle(rclc_executor_t* executor)
{
    if (!executor || !executor->handles)
    {
        RCL_SET_ERROR_MSG("executor not initialised");
        return nullptr;
    }
    if (executor->index >= executor->max_handles)
    {
        RCL_SET_ERROR_MSG("Buffer overflow of 'executor->handles'. Increase 'number_of_handles'");
        return nullptr;
    }
    return &executor->handles[executor->index];
}

// Common part of the three service variants. The callback is not stored here; each variant writes
// its own into the slot at index - 1 right after. Service and messages are kept by pointer and
// must outlive their use by the executor. Nothing is locked, so handles must not be added while
// another thread spins.
rcl_ret_t addService(rclc_executor_t* executor, rcl_service_t* service, void* request, void* response,
                     rclc_executor_handle_type_t type, void* context)
{
    RCL_CHECK_ARGUMENT_FOR_NULL(service, RCL_RET_INVALID_ARGUMENT);
    RCL_CHECK_ARGUMENT_FOR_NULL(request, RCL_RET_INVALID_ARGUMENT);
    RCL_CHECK_ARGUMENT_FOR_NULL(response, RCL_RET_INVALID_ARGUMENT);
    rclc_executor_handle_t* h = nextHandle(executor);
    if (!h)
    {
        return RCL_RET_ERROR;
    }
    h->type = type;
    h->invocation = ON_NEW_DATA;
    h->service = service;
    h->data = request;
    h->data_response_msg = response;
    h->callback_context = context;
    h->initialized = true;
    ++executor->index;
    ++executor->info.number_of_services;
    return RCL_RET_OK;
}

} // namespace

extern "C"
{

    // The wait set exists for the rclc interface only: waiting here goes through the session, and
    // the executor's wait_set stays zeroed.
    rcl_wait_set_t rcl_get_zero_initialized_wait_set(void)
    {
        rcl_wait_set_t wait_set;
        memset(&wait_set, 0, sizeof wait_set);
        return wait_set;
    }

    rcl_ret_t rclc_executor_handle_counters_zero_init(rclc_executor_handle_counters_t* handle_counters)
    {
        RCL_CHECK_ARGUMENT_FOR_NULL(handle_counters, RCL_RET_INVALID_ARGUMENT);
        memset(handle_counters, 0, sizeof *handle_counters);
        return RCL_RET_OK;
    }

    // Zeroing leaves initialized false, so the scans pass over the slot until something is added.
    // The index is set to the size of the array, which matches no slot: with 4 handles the slots
    // are 0 to 3.
    rcl_ret_t rclc_executor_handle_init(rclc_executor_handle_t* handle, size_t max_handles)
    {
        RCL_CHECK_ARGUMENT_FOR_NULL(handle, RCL_RET_INVALID_ARGUMENT);
        memset(handle, 0, sizeof *handle);
        handle->type = RCLC_NONE;
        handle->invocation = ON_NEW_DATA;
        handle->index = max_handles;
        return RCL_RET_OK;
    }

    // Only wipes the slot. It releases nothing the handle points to and does not lower the
    // executor's own index.
    rcl_ret_t rclc_executor_handle_clear(rclc_executor_handle_t* handle, size_t max_handles)
    {
        return rclc_executor_handle_init(handle, max_handles);
    }

    // The null handles pointer is what marks an executor as not initialised; nextHandle,
    // rclc_executor_prepare, rclc_executor_spin_some and rclc_executor_fini all test it.
    rclc_executor_t rclc_executor_get_zero_initialized_executor(void)
    {
        rclc_executor_t executor;
        memset(&executor, 0, sizeof executor);
        return executor;
    }

    // The array is allocated once and does not grow, so number_of_handles must cover every timer,
    // service and action server to be added. Context and allocator are kept by pointer and must
    // outlive the executor. An executor in use has to be finalised first, or its array is lost.
    rcl_ret_t rclc_executor_init(rclc_executor_t* executor, rcl_context_t* context,
                                 const size_t number_of_handles, const rcl_allocator_t* allocator)
    {
        RCL_CHECK_ARGUMENT_FOR_NULL(executor, RCL_RET_INVALID_ARGUMENT);
        RCL_CHECK_ARGUMENT_FOR_NULL(context, RCL_RET_INVALID_ARGUMENT);
        RCL_CHECK_ARGUMENT_FOR_NULL(allocator, RCL_RET_INVALID_ARGUMENT);
        RCL_CHECK_ALLOCATOR_WITH_MSG(allocator, "allocator is invalid", return RCL_RET_INVALID_ARGUMENT);
        if (number_of_handles == 0)
        {
            RCL_SET_ERROR_MSG("number_of_handles is 0. Must be larger or equal to 1");
            return RCL_RET_INVALID_ARGUMENT;
        }
        *executor = rclc_executor_get_zero_initialized_executor();
        auto* handles = static_cast<rclc_executor_handle_t*>(
            allocator->allocate(number_of_handles * sizeof(rclc_executor_handle_t), allocator->state));
        // The executor was zeroed above, so after this failure it counts as not initialised and
        // can still be passed to rclc_executor_fini.
        if (!handles)
        {
            RCL_SET_ERROR_MSG("Could not allocate memory for 'handles'.");
            return RCL_RET_BAD_ALLOC;
        }
        for (size_t i = 0; i < number_of_handles; ++i)
        {
            rclc_executor_handle_init(&handles[i], number_of_handles);
        }
        executor->context = context;
        executor->handles = handles;
        executor->max_handles = number_of_handles;
        executor->index = 0;
        executor->allocator = allocator;
        executor->wait_set = rcl_get_zero_initialized_wait_set();
        executor->timeout_ns = kDefaultTimeoutNs;
        executor->data_comm_semantics = RCLCPP_EXECUTOR;
        return RCL_RET_OK;
    }

    // Applies to rclc_executor_spin; rclc_executor_spin_some takes its time-out as an argument.
    // Call it after rclc_executor_init, which puts the default back.
    rcl_ret_t rclc_executor_set_timeout(rclc_executor_t* executor, const uint64_t timeout_ns)
    {
        RCL_CHECK_ARGUMENT_FOR_NULL(executor, RCL_RET_INVALID_ARGUMENT);
        executor->timeout_ns = timeout_ns;
        return RCL_RET_OK;
    }

    rcl_ret_t rclc_executor_fini(rclc_executor_t* executor)
    {
        if (!executor || !executor->handles)
        {
            return RCL_RET_OK; // finalising twice is harmless
        }
        // Frees only the array; the timers, services and action servers in it remain the
        // application's to finalise. The allocator pointer is needed here, so the zeroing comes
        // after.
        executor->allocator->deallocate(executor->handles, executor->allocator->state);
        *executor = rclc_executor_get_zero_initialized_executor();
        return RCL_RET_OK;
    }

    // The callback is the one stored in the timer itself, so the handle carries none. Duplicates
    // are not looked for: a timer added twice fills two slots, and both run it when it is due.
    rcl_ret_t rclc_executor_add_timer(rclc_executor_t* executor, rcl_timer_t* timer)
    {
        RCL_CHECK_ARGUMENT_FOR_NULL(timer, RCL_RET_INVALID_ARGUMENT);
        rclc_executor_handle_t* h = nextHandle(executor);
        if (!h)
        {
            return RCL_RET_ERROR;
        }
        h->type = RCLC_TIMER;
        h->invocation = ON_NEW_DATA;
        h->timer = timer;
        h->initialized = true;
        ++executor->index;
        ++executor->info.number_of_timers;
        return RCL_RET_OK;
    }

    rcl_ret_t rclc_executor_add_service(rclc_executor_t* executor, rcl_service_t* service, void* request_msg,
                                        void* response_msg, rclc_service_callback_t callback)
    {
        RCL_CHECK_ARGUMENT_FOR_NULL(callback, RCL_RET_INVALID_ARGUMENT);
        rcl_ret_t ret = addService(executor, service, request_msg, response_msg, RCLC_SERVICE, nullptr);
        if (ret == RCL_RET_OK)
        {
            // addService has already advanced index, so the slot just filled is the one before it.
            executor->handles[executor->index - 1].service_callback = callback;
        }
        return ret;
    }

    rcl_ret_t rclc_executor_add_service_with_request_id(rclc_executor_t* executor, rcl_service_t* service,
                                                        void* request_msg, void* response_msg,
                                                        rclc_service_callback_with_request_id_t callback)
    {
        RCL_CHECK_ARGUMENT_FOR_NULL(callback, RCL_RET_INVALID_ARGUMENT);
        rcl_ret_t ret =
            addService(executor, service, request_msg, response_msg, RCLC_SERVICE_WITH_REQUEST_ID, nullptr);
        if (ret == RCL_RET_OK)
        {
            executor->handles[executor->index - 1].service_callback_with_reqid = callback;
        }
        return ret;
    }

    // The context pointer is handed to the callback as it is on each request; the executor neither
    // reads nor frees it.
    rcl_ret_t rclc_executor_add_service_with_context(rclc_executor_t* executor, rcl_service_t* service,
                                                     void* request_msg, void* response_msg,
                                                     rclc_service_callback_with_context_t callback,
                                                     void* context)
    {
        RCL_CHECK_ARGUMENT_FOR_NULL(callback, RCL_RET_INVALID_ARGUMENT);
        rcl_ret_t ret =
            addService(executor, service, request_msg, response_msg, RCLC_SERVICE_WITH_CONTEXT, context);
        if (ret == RCL_RET_OK)
        {
            executor->handles[executor->index - 1].service_callback_with_context = callback;
        }
        return ret;
    }

    rcl_ret_t rclc_executor_add_action_server(rclc_executor_t* executor, rclc_action_server_t* action_server,
                                              size_t handles_number, void* ros_goal_request,
                                              size_t ros_goal_request_size,
                                              rclc_action_server_handle_goal_callback_t goal_callback,
                                              rclc_action_server_handle_cancel_callback_t cancel_callback,
                                              void* context)
    {
        RCL_CHECK_ARGUMENT_FOR_NULL(action_server, RCL_RET_INVALID_ARGUMENT);
        RCL_CHECK_ARGUMENT_FOR_NULL(goal_callback, RCL_RET_INVALID_ARGUMENT);
        RCL_CHECK_ARGUMENT_FOR_NULL(cancel_callback, RCL_RET_INVALID_ARGUMENT);
        // The slot is looked up before the action server is touched, so a full executor leaves the
        // server as it was. If preparing the server fails, index has not moved and the slot stays
        // free.
        rclc_executor_handle_t* h = nextHandle(executor);
        if (!h)
        {
            return RCL_RET_ERROR;
        }
        rcl_ret_t ret = uros::actionServerAddHandles(action_server, handles_number, ros_goal_request,
                                                     ros_goal_request_size, goal_callback, cancel_callback);
        if (ret != RCL_RET_OK)
        {
            return ret;
        }
        h->type = RCLC_ACTION_SERVER;
        h->invocation = ON_NEW_DATA;
        h->action_server = action_server;
        // Handed to actionServerProcess on each round. The goal and cancel callbacks are given to
        // the action server above, not stored in the handle.
        h->callback_context = context;
        h->initialized = true;
        ++executor->index;
        ++executor->info.number_of_action_servers;
        return RCL_RET_OK;
    }

    // Only confirms that the array exists. Nothing is set up here, so spinning does not depend on
    // this call.
    rcl_ret_t rclc_executor_prepare(rclc_executor_t* executor)
    {
        RCL_CHECK_ARGUMENT_FOR_NULL(executor, RCL_RET_INVALID_ARGUMENT);
        return executor->handles ? RCL_RET_OK : RCL_RET_ERROR;
    }

    // Runs one round: wait, snapshot, then execute in the order of adding. A round in which
    // nothing became ready returns RCL_RET_OK, not RCL_RET_TIMEOUT.
    rcl_ret_t rclc_executor_spin_some(rclc_executor_t* executor, const uint64_t timeout_ns)
    {
        RCL_CHECK_ARGUMENT_FOR_NULL(executor, RCL_RET_INVALID_ARGUMENT);
        if (!executor->handles || !rcl_context_is_valid(executor->context))
        {
            RCL_SET_ERROR_MSG("rcl context not valid");
            return RCL_RET_ERROR;
        }
        wait(executor, timeout_ns);
        // Readiness is taken for all handles before any callback runs (beyond the snapshot's room it is
        // taken when the handle's turn comes).
        bool ready[kMaxSnapshot];
        // Fixing readiness first keeps a slow callback from changing the round: a timer that
        // expires while an earlier service callback runs is left for the next spin.
        for (size_t i = 0; i < executor->index && i < kMaxSnapshot; ++i)
        {
            ready[i] = handleReady(executor->handles[i]);
        }
        rcl_ret_t result = RCL_RET_OK;
        for (size_t i = 0; i < executor->index; ++i)
        {
            if (i < kMaxSnapshot ? ready[i] : handleReady(executor->handles[i]))
            {
                rcl_ret_t ret = execute(executor->handles[i]);
                // A failing handle does not stop the ones after it, and the first error is the one
                // kept: OK, ERROR, BAD_ALLOC gives ERROR.
                result = (result == RCL_RET_OK) ? ret : result;
            }
        }
        return result;
    }

    // Blocks until the context is shut down, for instance by a callback, or until a round fails.
    // The validity test comes between rounds, so the handles of a round already begun are still
    // served. With a context that is invalid from the start it returns RCL_RET_OK without a round.
    rcl_ret_t rclc_executor_spin(rclc_executor_t* executor)
    {
        RCL_CHECK_ARGUMENT_FOR_NULL(executor, RCL_RET_INVALID_ARGUMENT);
        rcl_ret_t ret = RCL_RET_OK;
        while (rcl_context_is_valid(executor->context))
        {
            ret = rclc_executor_spin_some(executor, executor->timeout_ns);
            if (ret != RCL_RET_OK && ret != RCL_RET_TIMEOUT)
            {
                break;
            }
        }
        return ret;
    }

} // extern "C"
