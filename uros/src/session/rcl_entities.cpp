// rcl publishers and services over the context's XRCE entities.
#include <cstring>
#include <new>

#include "rcl/error_handling.h"
#include "rcl/publisher.h"
#include "rcl/service.h"
#include "rcl_internal.hpp"
#include "rmw/qos_profiles.h"

namespace
{

// Builds a T in storage from the caller's rcl allocator, so rcl's allocation hooks are respected.
// The placement new is needed because the allocator returns raw zeroed bytes, not a constructed
// object. When allocation fails the constructor never runs and the result is nullptr, which the
// init functions turn into RCL_RET_BAD_ALLOC.
template <typename T> T* construct(rcl_allocator_t a)
{
    void* memory = a.zero_allocate(1, sizeof(T), a.state);
    return memory ? new (memory) T() : nullptr;
}

// Counterpart of construct: it must get a non-null object and the same allocator that supplied its
// memory. The allocator is passed by value because the callers' copy may come from the object's
// own options, which are gone once the destructor has run.
template <typename T> void destruct(T* object, rcl_allocator_t a)
{
    object->~T();
    a.deallocate(object, a.state);
}

// The node's context, when the node and its session are still alive.
uros::Context* liveContext(const rcl_node_t* node)
{
    // This test has to come first, since node->context is read right after it. It also fails once
    // the node's context is shut down, so a null result covers both a bad node and an ended
    // session.
    if (!rcl_node_is_valid(node))
    {
        return nullptr;
    }
    return uros::contextOf(node->context);
}

} // namespace

extern "C"
{

    // The null impl is what rcl_publisher_init takes as "not initialized yet", so a handle must
    // start from this value before init.
    rcl_publisher_t rcl_get_zero_initialized_publisher(void)
    {
        return rcl_publisher_t{nullptr};
    }

    rcl_publisher_options_t rcl_publisher_get_default_options(void)
    {
        rcl_publisher_options_t options;
        // Clearing comes before the assignments, so any option field not set by name below still
        // has a defined zero value.
        memset(&options, 0, sizeof options);
        options.qos = rmw_qos_profile_default;
        options.allocator = rcl_get_default_allocator();
        options.rmw_publisher_options.rmw_specific_publisher_payload = nullptr;
        options.rmw_publisher_options.require_unique_network_flow_endpoints =
            RMW_UNIQUE_NETWORK_FLOW_ENDPOINTS_NOT_REQUIRED;
        return options;
    }

    // Checks the arguments, resolves the name, allocates the record, then creates the XRCE entity.
    // The publisher handle is written only at the very end, so a failed call leaves it
    // zero-initialized and init can be tried again.
    rcl_ret_t rcl_publisher_init(rcl_publisher_t* publisher, const rcl_node_t* node,
                                 const rosidl_message_type_support_t* type_support, const char* topic_name,
                                 const rcl_publisher_options_t* options)
    {
        RCL_CHECK_ARGUMENT_FOR_NULL(publisher, RCL_RET_INVALID_ARGUMENT);
        // A handle left with stack garbage is also caught here in most cases, because any non-null
        // impl counts as initialized.
        if (publisher->impl)
        {
            RCL_SET_ERROR_MSG("publisher already initialized, or memory was unintialized");
            return RCL_RET_ALREADY_INIT;
        }
        uros::Context* context = liveContext(node);
        if (!context)
        {
            RCL_SET_ERROR_MSG("invalid node");
            return RCL_RET_NODE_INVALID;
        }
        RCL_CHECK_ARGUMENT_FOR_NULL(type_support, RCL_RET_INVALID_ARGUMENT);
        RCL_CHECK_ARGUMENT_FOR_NULL(topic_name, RCL_RET_INVALID_ARGUMENT);
        RCL_CHECK_ARGUMENT_FOR_NULL(options, RCL_RET_INVALID_ARGUMENT);
        RCL_CHECK_ALLOCATOR_WITH_MSG(&options->allocator, "invalid allocator",
                                     return RCL_RET_INVALID_ARGUMENT);
        rcl_allocator_t a = options->allocator;
        char* resolved = nullptr;
        // The two flags mean "not a service" and "do not stop at expansion". A relative name such
        // as chatter in namespace /robot becomes /robot/chatter. On success the string in resolved
        // comes from allocator a and must be freed with it.
        rcl_ret_t ret = rcl_node_resolve_name(node, topic_name, a, false, false, &resolved);
        if (ret != RCL_RET_OK)
        {
            // An unknown substitution, as in {foo}/chatter, is reported as an invalid topic name;
            // other failures keep their own code.
            return (ret == RCL_RET_TOPIC_NAME_INVALID || ret == RCL_RET_UNKNOWN_SUBSTITUTION)
                       ? RCL_RET_TOPIC_NAME_INVALID
                       : ret;
        }
        auto* impl = construct<uros::PublisherImpl>(a);
        if (!impl)
        {
            a.deallocate(resolved, a.state);
            return RCL_RET_BAD_ALLOC;
        }
        // The options are copied, allocator included, so rcl_publisher_fini can free the record
        // with the allocator that made it even if the caller's options are gone by then.
        impl->options = *options;
        impl->topic_name = resolved;
        impl->context = context;
        // Remembers which context the publisher was made in. The instance id matters because an
        // rcl_context_t can be shut down and initialized again at the same address, where the
        // pointer alone would still match.
        impl->origin = {node->context, rcl_context_get_instance_id(node->context), context};
        impl->endpoint = context->createPublisher(uros::nodeImplOf(node)->participant, resolved, type_support,
                                                  options->qos);
        if (!impl->endpoint)
        {
            // The name is freed separately from the record, here as in rcl_publisher_fini, because
            // destruct returns only the record's own memory.
            a.deallocate(resolved, a.state);
            destruct(impl, a);
            return RCL_RET_ERROR;
        }
        // The rmw handle owns nothing: its name and data point to the record's string and
        // endpoint, so it can be used only until rcl_publisher_fini.
        impl->rmw_handle.implementation_identifier = "rmw_microxrcedds";
        impl->rmw_handle.topic_name = impl->topic_name;
        impl->rmw_handle.data = impl->endpoint;
        publisher->impl = reinterpret_cast<rcl_publisher_impl_t*>(impl);
        return RCL_RET_OK;
    }

    // Releases in reverse order of init: the entity, then the name, then the record. Finalizing an
    // empty or already finalized handle returns RCL_RET_OK, because impl is reset to null at the
    // end.
    rcl_ret_t rcl_publisher_fini(rcl_publisher_t* publisher, rcl_node_t* node)
    {
        RCL_CHECK_ARGUMENT_FOR_NULL(publisher, RCL_RET_PUBLISHER_INVALID);
        uros::PublisherImpl* impl = uros::implOf(publisher);
        if (!impl)
        {
            return RCL_RET_OK;
        }
        // The context is left out of this check on purpose of cleanup: after a shutdown the memory
        // still has to be freed. If the node itself is invalid, nothing is released and the handle
        // stays as it was.
        if (!rcl_node_is_valid_except_context(node))
        {
            return RCL_RET_NODE_INVALID;
        }
        // After the session ended its entities are gone with it; only the record remains to free.
        if (liveContext(node) == impl->context)
        {
            impl->context->destroyPublisher(impl->endpoint);
        }
        // Copied out first, since impl->options is destroyed together with the record that this
        // allocator then frees.
        rcl_allocator_t a = impl->options.allocator;
        a.deallocate(impl->topic_name, a.state);
        destruct(impl, a);
        publisher->impl = nullptr;
        return RCL_RET_OK;
    }

    rcl_ret_t rcl_publish(const rcl_publisher_t* publisher, const void* ros_message,
                          rmw_publisher_allocation_t*)
    {
        uros::PublisherImpl* impl = uros::implOf(publisher);
        if (!impl)
        {
            RCL_SET_ERROR_MSG("publisher is invalid");
            return RCL_RET_PUBLISHER_INVALID;
        }
        // Must precede the use of impl->context below, which is a plain pointer kept from init and
        // does not follow the session's lifetime.
        if (!impl->origin.alive())
        {
            RCL_SET_ERROR_MSG("publisher's context is shut down");
            return RCL_RET_PUBLISHER_INVALID;
        }
        RCL_CHECK_ARGUMENT_FOR_NULL(ros_message, RCL_RET_INVALID_ARGUMENT);
        return impl->context->publish(impl->endpoint, ros_message);
    }

    // The string belongs to the publisher, so callers must not free it or keep it past
    // rcl_publisher_fini. It stays readable after a context shutdown, as only the record is
    // consulted.
    const char* rcl_publisher_get_topic_name(const rcl_publisher_t* publisher)
    {
        uros::PublisherImpl* impl = uros::implOf(publisher);
        return impl ? impl->topic_name : nullptr;
    }

    const rcl_publisher_options_t* rcl_publisher_get_options(const rcl_publisher_t* publisher)
    {
        uros::PublisherImpl* impl = uros::implOf(publisher);
        return impl ? &impl->options : nullptr;
    }

    bool rcl_publisher_is_valid(const rcl_publisher_t* publisher)
    {
        uros::PublisherImpl* impl = uros::implOf(publisher);
        return impl && impl->origin.alive();
    }

    // Returns the profile stored at init from the caller's options, not one read back from the
    // endpoint.
    const rmw_qos_profile_t* rcl_publisher_get_actual_qos(const rcl_publisher_t* publisher)
    {
        uros::PublisherImpl* impl = uros::implOf(publisher);
        return impl ? &impl->options.qos : nullptr;
    }

    rcl_service_t rcl_get_zero_initialized_service(void)
    {
        return rcl_service_t{nullptr};
    }

    rcl_service_options_t rcl_service_get_default_options(void)
    {
        rcl_service_options_t options;
        memset(&options, 0, sizeof options);
        options.qos = rmw_qos_profile_services_default;
        options.allocator = rcl_get_default_allocator();
        return options;
    }

    // Follows the same steps and cleanup rules as rcl_publisher_init, with the handle again filled
    // in last.
    rcl_ret_t rcl_service_init(rcl_service_t* service, const rcl_node_t* node,
                               const rosidl_service_type_support_t* type_support, const char* service_name,
                               const rcl_service_options_t* options)
    {
        RCL_CHECK_ARGUMENT_FOR_NULL(service, RCL_RET_INVALID_ARGUMENT);
        if (service->impl)
        {
            RCL_SET_ERROR_MSG("service already initialized, or memory was uninitialized");
            return RCL_RET_ALREADY_INIT;
        }
        uros::Context* context = liveContext(node);
        if (!context)
        {
            RCL_SET_ERROR_MSG("invalid node");
            return RCL_RET_NODE_INVALID;
        }
        RCL_CHECK_ARGUMENT_FOR_NULL(type_support, RCL_RET_INVALID_ARGUMENT);
        RCL_CHECK_ARGUMENT_FOR_NULL(service_name, RCL_RET_INVALID_ARGUMENT);
        RCL_CHECK_ARGUMENT_FOR_NULL(options, RCL_RET_INVALID_ARGUMENT);
        RCL_CHECK_ALLOCATOR_WITH_MSG(&options->allocator, "invalid allocator",
                                     return RCL_RET_INVALID_ARGUMENT);
        rcl_allocator_t a = options->allocator;
        char* resolved = nullptr;
        // Here the first flag is true, so the name is resolved under service rules; the failure
        // codes below are folded into RCL_RET_SERVICE_NAME_INVALID in the same way.
        rcl_ret_t ret = rcl_node_resolve_name(node, service_name, a, true, false, &resolved);
        if (ret != RCL_RET_OK)
        {
            return (ret == RCL_RET_SERVICE_NAME_INVALID || ret == RCL_RET_UNKNOWN_SUBSTITUTION)
                       ? RCL_RET_SERVICE_NAME_INVALID
                       : ret;
        }
        auto* impl = construct<uros::ServiceImpl>(a);
        if (!impl)
        {
            a.deallocate(resolved, a.state);
            return RCL_RET_BAD_ALLOC;
        }
        impl->options = *options;
        impl->service_name = resolved;
        impl->context = context;
        impl->origin = {node->context, rcl_context_get_instance_id(node->context), context};
        impl->endpoint =
            context->createService(uros::nodeImplOf(node)->participant, resolved, type_support, options->qos);
        if (!impl->endpoint)
        {
            a.deallocate(resolved, a.state);
            destruct(impl, a);
            return RCL_RET_ERROR;
        }
        impl->rmw_handle.implementation_identifier = "rmw_microxrcedds";
        impl->rmw_handle.service_name = impl->service_name;
        impl->rmw_handle.data = impl->endpoint;
        service->impl = reinterpret_cast<rcl_service_impl_t*>(impl);
        return RCL_RET_OK;
    }

    rcl_ret_t rcl_service_fini(rcl_service_t* service, rcl_node_t* node)
    {
        RCL_CHECK_ARGUMENT_FOR_NULL(service, RCL_RET_SERVICE_INVALID);
        uros::ServiceImpl* impl = uros::implOf(service);
        if (!impl)
        {
            return RCL_RET_OK;
        }
        if (!rcl_node_is_valid_except_context(node))
        {
            return RCL_RET_NODE_INVALID;
        }
        // With the context shut down, liveContext gives nullptr, while impl->context cannot be
        // null because init refused that. The comparison then fails and the stored pointer is not
        // dereferenced.
        if (liveContext(node) == impl->context)
        {
            impl->context->destroyService(impl->endpoint);
        }
        rcl_allocator_t a = impl->options.allocator;
        a.deallocate(impl->service_name, a.state);
        destruct(impl, a);
        service->impl = nullptr;
        return RCL_RET_OK;
    }

    // Does not wait for a request itself. It translates the context's rmw result so that callers
    // can tell an empty queue, RCL_RET_SERVICE_TAKE_FAILED, from a real failure, RCL_RET_ERROR.
    rcl_ret_t rcl_take_request(const rcl_service_t* service, rmw_request_id_t* request_header,
                               void* ros_request)
    {
        uros::ServiceImpl* impl = uros::implOf(service);
        if (!impl || !impl->origin.alive())
        {
            RCL_SET_ERROR_MSG("service is invalid or its context is shut down");
            return RCL_RET_SERVICE_INVALID;
        }
        RCL_CHECK_ARGUMENT_FOR_NULL(request_header, RCL_RET_INVALID_ARGUMENT);
        RCL_CHECK_ARGUMENT_FOR_NULL(ros_request, RCL_RET_INVALID_ARGUMENT);
        switch (impl->context->takeRequest(impl->endpoint, request_header, ros_request))
        {
        case RMW_RET_OK:
            return RCL_RET_OK;
        case RMW_RET_TIMEOUT:
            return RCL_RET_SERVICE_TAKE_FAILED; // none waiting (any that expired are dropped)
        default:
            return RCL_RET_ERROR;
        }
    }

    rcl_ret_t rcl_take_request_with_info(const rcl_service_t* service, rmw_service_info_t* request_header,
                                         void* ros_request)
    {
        // Needed before the timestamps are written and the inner request_id address is formed. As
        // a result, a null header is reported ahead of an invalid service, the reverse of
        // rcl_take_request.
        RCL_CHECK_ARGUMENT_FOR_NULL(request_header, RCL_RET_INVALID_ARGUMENT);
        // No times are passed up from the take, so both fields are set to zero rather than left
        // with stale values, even when the take then fails.
        request_header->source_timestamp = 0;
        request_header->received_timestamp = 0;
        return rcl_take_request(service, &request_header->request_id, ros_request);
    }

    // The header should be the one filled in by rcl_take_request, as it identifies the request
    // being answered.
    rcl_ret_t rcl_send_response(const rcl_service_t* service, rmw_request_id_t* response_header,
                                void* ros_response)
    {
        uros::ServiceImpl* impl = uros::implOf(service);
        if (!impl || !impl->origin.alive())
        {
            RCL_SET_ERROR_MSG("service is invalid or its context is shut down");
            return RCL_RET_SERVICE_INVALID;
        }
        RCL_CHECK_ARGUMENT_FOR_NULL(response_header, RCL_RET_INVALID_ARGUMENT);
        RCL_CHECK_ARGUMENT_FOR_NULL(ros_response, RCL_RET_INVALID_ARGUMENT);
        return impl->context->sendResponse(impl->endpoint, *response_header, ros_response);
    }

    const char* rcl_service_get_service_name(const rcl_service_t* service)
    {
        uros::ServiceImpl* impl = uros::implOf(service);
        return impl ? impl->service_name : nullptr;
    }

    const rcl_service_options_t* rcl_service_get_options(const rcl_service_t* service)
    {
        uros::ServiceImpl* impl = uros::implOf(service);
        return impl ? &impl->options : nullptr;
    }

    bool rcl_service_is_valid(const rcl_service_t* service)
    {
        return uros::implOf(service) != nullptr;
    }

} // extern "C"
