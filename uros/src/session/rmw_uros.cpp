// rmw init options, context, and the micro-ROS specific calls: agent address and client key,
// ping without a session, time synchronisation and the agent-corrected epoch clock.
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include "context.hpp"
#include "rcl/error_handling.h"
#include "rmw/init.h"
#include "rmw_microros/rmw_microros.h"

namespace
{

// Stored by pointer in options and contexts. A non-null identifier marks options as in use, so
// rmw_init_options_init and rmw_init_options_copy refuse such a target.
const char* const kImplementation = "rmw_microxrcedds";

// Accepts 1 to sizeof agent_address - 1 characters, which leaves room for the terminator when
// rmw_uros_options_set_udp_address copies the text.
bool isDottedIpv4(const char* ip)
{
    size_t length = strlen(ip);
    return length > 0 && length < sizeof(rmw_init_options_impl_s::agent_address);
}

// Ports are 1..65535 in decimal; five digits must fit (the agent is often on an ephemeral port).
bool isPort(const char* port)
{
    size_t length = strlen(port);
    // The upper bound keeps the later strcpy into agent_port within its buffer, terminator
    // included.
    if (length == 0 || length >= sizeof(rmw_init_options_impl_s::agent_port))
    {
        return false;
    }
    char* end = nullptr;
    long value = strtol(port, &end, 10);
    // strtol stops at the first character it can't use, so "88x" fails because end points at the
    // x; "0" and "65536" fail the range test.
    return *end == '\0' && value > 0 && value <= 65535;
}

// Scrambles the steady clock's tick count into a 32-bit key. Zero is drawn again, because a
// session's client key must not be 0.
uint32_t randomClientKey()
{
    uint64_t seed = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    uint32_t key = 0;
    while (key == 0)
    {
        // The multiplication wraps modulo 2^64, which is well defined for unsigned types. The
        // upper half becomes the key because the low bits of such a generator repeat after short
        // periods.
        seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
        key = static_cast<uint32_t>(seed >> 32);
    }
    return key;
}

} // namespace

extern "C"
{

    rmw_init_options_t rmw_get_zero_initialized_init_options(void)
    {
        rmw_init_options_t options;
        memset(&options, 0, sizeof options);
        return options;
    }

    rmw_ret_t rmw_init_options_init(rmw_init_options_t* init_options, rcutils_allocator_t allocator)
    {
        if (!init_options || !rcutils_allocator_is_valid(&allocator))
        {
            return RMW_RET_INVALID_ARGUMENT;
        }
        // Filling options that are already initialised would overwrite impl and leak the block it
        // points to.
        if (init_options->implementation_identifier)
        {
            RCL_SET_ERROR_MSG("expected zero-initialized init_options");
            return RMW_RET_INVALID_ARGUMENT;
        }
        // The block is obtained before init_options is touched, so after RMW_RET_BAD_ALLOC the
        // options are still zero and the call can be repeated.
        auto* impl = static_cast<rmw_init_options_impl_s*>(
            allocator.allocate(sizeof(rmw_init_options_impl_s), allocator.state));
        if (!impl)
        {
            return RMW_RET_BAD_ALLOC;
        }
        memset(impl, 0, sizeof *impl);
        strcpy(impl->agent_address, RMW_UXRCE_DEFAULT_UDP_IP);
        strcpy(impl->agent_port, RMW_UXRCE_DEFAULT_UDP_PORT);
        impl->client_key = randomClientKey();
        init_options->instance_id = 0;
        init_options->implementation_identifier = kImplementation;
        init_options->domain_id = RMW_DEFAULT_DOMAIN_ID;
        init_options->localhost_only = RMW_LOCALHOST_ONLY_DEFAULT;
        init_options->enclave = nullptr;
        // Kept with the options because rmw_init_options_fini must release impl through the same
        // allocator, and rmw_init_options_copy allocates from it too.
        init_options->allocator = allocator;
        init_options->impl = impl;
        return RMW_RET_OK;
    }

    // Makes a deep copy of impl, so address, port and client key carry over but later changes to
    // one side don't reach the other. dst is written only once the allocation has succeeded.
    rmw_ret_t rmw_init_options_copy(const rmw_init_options_t* src, rmw_init_options_t* dst)
    {
        if (!src || !dst || !src->impl)
        {
            return RMW_RET_INVALID_ARGUMENT;
        }
        if (dst->implementation_identifier)
        {
            RCL_SET_ERROR_MSG("expected zero-initialized dst");
            return RMW_RET_INVALID_ARGUMENT;
        }
        rcutils_allocator_t allocator = src->allocator;
        auto* impl = static_cast<rmw_init_options_impl_s*>(
            allocator.allocate(sizeof(rmw_init_options_impl_s), allocator.state));
        if (!impl)
        {
            return RMW_RET_BAD_ALLOC;
        }
        *impl = *src->impl;
        *dst = *src;
        // The struct assignment has just copied src's pointers. enclave is cleared so that the two
        // don't share one string, and impl is replaced so that each fini frees its own block.
        dst->enclave = nullptr;
        dst->impl = impl;
        return RMW_RET_OK;
    }

    rmw_ret_t rmw_init_options_fini(rmw_init_options_t* init_options)
    {
        if (!init_options || !init_options->impl)
        {
            return RMW_RET_INVALID_ARGUMENT;
        }
        // The allocator lives inside the struct that is about to be reset, so it is copied out
        // first. After the reset impl is null, and a second fini returns RMW_RET_INVALID_ARGUMENT.
        rcutils_allocator_t allocator = init_options->allocator;
        allocator.deallocate(init_options->impl, allocator.state);
        *init_options = rmw_get_zero_initialized_init_options();
        return RMW_RET_OK;
    }

    // The argument count and vector are ignored; the call only confirms that the options have been
    // initialised and leaves address, port and key as they are.
    rmw_ret_t rmw_uros_init_options(int, const char* const[], rmw_init_options_t* rmw_options)
    {
        return rmw_options && rmw_options->impl ? RMW_RET_OK : RMW_RET_INVALID_ARGUMENT;
    }

    rmw_ret_t rmw_uros_options_set_udp_address(const char* ip, const char* port,
                                               rmw_init_options_t* rmw_options)
    {
        if (!rmw_options || !rmw_options->impl)
        {
            RCL_SET_ERROR_MSG("Uninitialised rmw_init_options.");
            return RMW_RET_INVALID_ARGUMENT;
        }
        if (!ip || !isDottedIpv4(ip))
        {
            RCL_SET_ERROR_MSG("agent IP address missing or too long");
            return RMW_RET_INVALID_ARGUMENT;
        }
        if (!port || !isPort(port))
        {
            RCL_SET_ERROR_MSG("agent port is not a number from 1 to 65535");
            return RMW_RET_INVALID_ARGUMENT;
        }
        // Both texts are checked before either is copied, so a rejected call leaves the previous
        // address and port in place as a pair.
        strcpy(rmw_options->impl->agent_address, ip);
        strcpy(rmw_options->impl->agent_port, port);
        return RMW_RET_OK;
    }

    // Replaces the key drawn by rmw_init_options_init. Call it before rmw_init, which takes its
    // own copy of the options.
    rmw_ret_t rmw_uros_options_set_client_key(uint32_t client_key, rmw_init_options_t* rmw_options)
    {
        if (!rmw_options || !rmw_options->impl)
        {
            RCL_SET_ERROR_MSG("Uninitialised rmw_init_options.");
            return RMW_RET_INVALID_ARGUMENT;
        }
        rmw_options->impl->client_key = client_key;
        return RMW_RET_OK;
    }

    rmw_ret_t rmw_uros_ping_agent_options(const int timeout_ms, const uint8_t attempts,
                                          rmw_init_options_t* rmw_options)
    {
        if (!rmw_options || !rmw_options->impl)
        {
            RCL_SET_ERROR_MSG("Uninitialised rmw_init_options.");
            return RMW_RET_INVALID_ARGUMENT;
        }
        // No end check is needed for a port set through rmw_uros_options_set_udp_address: isPort
        // has already limited it to 1..65535, so the cast to uint16_t loses nothing.
        long port = strtol(rmw_options->impl->agent_port, nullptr, 10);
        bool answered = uxr::ping_agent(rmw_options->impl->agent_address, static_cast<uint16_t>(port),
                                        timeout_ms, attempts);
        return answered ? RMW_RET_OK : RMW_RET_ERROR;
    }

    rmw_ret_t rmw_uros_ping_agent(const int timeout_ms, const uint8_t attempts)
    {
        bool answered = false;
        // The return value of withCurrent tells whether there was a session, and answered tells
        // how the ping went. A failed ping on an existing session is therefore reported as an
        // error and doesn't fall through to the default address.
        if (!uros::Context::withCurrent([&](uros::Context& context)
                                        { answered = context.session().ping(timeout_ms, attempts); }))
        {
            // Without a session the agent is looked for at the default address.
            answered = uxr::ping_agent(RMW_UXRCE_DEFAULT_UDP_IP,
                                       static_cast<uint16_t>(atoi(RMW_UXRCE_DEFAULT_UDP_PORT)), timeout_ms,
                                       attempts);
        }
        return answered ? RMW_RET_OK : RMW_RET_ERROR;
    }

    // Both failures return RMW_RET_ERROR, but only a missing session sets an error message; a
    // synchronisation that got no reply in time leaves none.
    rmw_ret_t rmw_uros_sync_session(const int timeout_ms)
    {
        bool synchronised = false;
        if (!uros::Context::withCurrent([&](uros::Context& context)
                                        { synchronised = context.syncTime(timeout_ms); }))
        {
            RCL_SET_ERROR_MSG("no session to synchronise");
            return RMW_RET_ERROR;
        }
        return synchronised ? RMW_RET_OK : RMW_RET_ERROR;
    }

    bool rmw_uros_epoch_synchronized(void)
    {
        bool synchronised = false;
        // The result of withCurrent can be dropped here, since the initial false is also the
        // answer when there is no session.
        uros::Context::withCurrent([&](uros::Context& context)
                                   { synchronised = context.epochSynchronized(); });
        return synchronised;
    }

    int64_t rmw_uros_epoch_nanos(void)
    {
        int64_t nanos = 0; // without a session, as the real call
        uros::Context::withCurrent([&](uros::Context& context) { nanos = context.session().epoch_nanos(); });
        return nanos;
    }

    int64_t rmw_uros_epoch_millis(void)
    {
        // Integer division drops the fraction: 1999999 ns gives 1 ms. The 0 returned without a
        // session stays 0.
        return rmw_uros_epoch_nanos() / 1000000;
    }

    // The four time-out setters from here on ignore their arguments and change nothing, so callers
    // must be ready for RMW_RET_UNSUPPORTED.
    rmw_ret_t rmw_uros_set_publisher_session_timeout(rmw_publisher_t*, int)
    {
        return RMW_RET_UNSUPPORTED;
    }
    rmw_ret_t rmw_uros_set_service_session_timeout(rmw_service_t*, int)
    {
        return RMW_RET_UNSUPPORTED;
    }
    rmw_ret_t rmw_uros_set_context_entity_creation_session_timeout(rmw_context_t*, int)
    {
        return RMW_RET_UNSUPPORTED;
    }
    rmw_ret_t rmw_uros_set_context_entity_destroy_session_timeout(rmw_context_t*, int)
    {
        return RMW_RET_UNSUPPORTED;
    }

    rmw_context_t rmw_get_zero_initialized_context(void)
    {
        rmw_context_t context;
        memset(&context, 0, sizeof context);
        return context;
    }

    // Copies the options, then creates the session, and sets context->impl last, so a non-null
    // impl means that both steps succeeded.
    rmw_ret_t rmw_init(const rmw_init_options_t* options, rmw_context_t* context)
    {
        if (!options || !context || !options->impl)
        {
            return RMW_RET_INVALID_ARGUMENT;
        }
        if (context->impl)
        {
            RCL_SET_ERROR_MSG("expected a zero-initialized context");
            return RMW_RET_INVALID_ARGUMENT;
        }
        // The copy also requires context->options to be zero, so a context whose options are still
        // held is refused here even when its impl is null.
        rmw_ret_t ret = rmw_init_options_copy(options, &context->options);
        if (ret != RMW_RET_OK)
        {
            return ret;
        }
        context->instance_id = options->instance_id;
        context->implementation_identifier = kImplementation;
        // The default marker is resolved to domain 0, while an explicit domain such as 5 is kept.
        // context->options still holds the value as given.
        context->actual_domain_id = options->domain_id == RMW_DEFAULT_DOMAIN_ID ? 0 : options->domain_id;
        uros::Context* session = uros::Context::create(*options, options->allocator, &ret);
        if (!session)
        {
            // Undoes the copy. With impl null and the options zeroed again, the same context can
            // be passed to rmw_init once more; ret still holds the code from create.
            rmw_init_options_fini(&context->options);
            return ret;
        }
        // The opaque impl pointer is really a uros::Context, and rmw_shutdown casts it back to
        // that type.
        context->impl = reinterpret_cast<rmw_context_impl_t*>(session);
        return RMW_RET_OK;
    }

    // Ends the session but keeps context->options, which rmw_context_fini releases.
    rmw_ret_t rmw_shutdown(rmw_context_t* context)
    {
        if (!context)
        {
            return RMW_RET_INVALID_ARGUMENT;
        }
        uros::Context::destroy(reinterpret_cast<uros::Context*>(context->impl));
        // Cleared so that rmw_context_fini doesn't destroy the same session again.
        context->impl = nullptr;
        return RMW_RET_OK;
    }

    rmw_ret_t rmw_context_fini(rmw_context_t* context)
    {
        if (!context)
        {
            return RMW_RET_INVALID_ARGUMENT;
        }
        // Shutdown is optional for the caller: a live session is ended here. Both guards let a
        // zero-initialised context through, which then returns RMW_RET_OK.
        if (context->impl)
        {
            rmw_shutdown(context);
        }
        if (context->options.impl)
        {
            rmw_init_options_fini(&context->options);
        }
        *context = rmw_get_zero_initialized_context();
        return RMW_RET_OK;
    }

} // extern "C"
