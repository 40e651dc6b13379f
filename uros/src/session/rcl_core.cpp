// rcl init options, context, node and clocks.
#include <cstring>
#include <ctime>
#include <new>

#include <rcutils/format_string.h>
#include <rcutils/strdup.h>

#include "../arguments_internal.hpp"
#include "context.hpp"
#include "rcl/error_handling.h"
#include "rcl/init.h"
#include "rcl/node.h"
#include "rcl/time.h"
#include "rcl_internal.hpp"
#include "rmw/qos_profiles.h"
#include "rmw/validate_namespace.h"
#include "rmw/validate_node_name.h"

// Implements the C entry points of rcl on top of uros::Context, keeping each object's private
// state behind an opaque impl pointer whose null value means "not initialised". Control runs in a
// fixed order: init options are filled first, rcl_init copies them and opens the middleware
// through rmw_init, and rcl_node_init then creates a participant on that middleware context.
// Shutting down and finalising a context are separate steps, so nodes test whether the middleware
// is still there before using it. Memory is returned through the allocator stored with the object.
// Clocks stand apart and need neither a context nor a node.
struct rcl_init_options_impl_s
{
    rcl_allocator_t allocator;
    rmw_init_options_t rmw_init_options;
};

struct rcl_context_impl_s
{
    rcl_allocator_t allocator;
    // The context's own copy, made by rcl_init, so the caller may change or finalise the original
    // afterwards without affecting this context.
    rcl_init_options_t init_options;
    rmw_context_t rmw_context;
};

namespace
{

// Zeroes the memory and then value-initialises T in it, so pointers start as null and half-built
// objects can be torn down by testing them. Callers give the memory back with plain deallocate and
// run no destructor, so T must not depend on one. Returns null when the allocator fails.
template <typename T> T* allocateZeroed(rcl_allocator_t a)
{
    void* memory = a.zero_allocate(1, sizeof(T), a.state);
    return memory ? new (memory) T() : nullptr;
}

} // namespace

// The middleware object sits in the rmw context's opaque impl pointer, hence the cast. The result
// is null for a null or uninitialised context and whenever that pointer is null, so callers must
// check it or have called rcl_context_is_valid first.
uros::Context* uros::contextOf(const rcl_context_t* context)
{
    if (!context || !context->impl)
    {
        return nullptr;
    }
    return reinterpret_cast<uros::Context*>(context->impl->rmw_context.impl);
}

// Undoes the cast with which rcl_node_init stored the NodeImpl. An uninitialised or finalised node
// gives null, because its impl is null.
uros::NodeImpl* uros::nodeImplOf(const rcl_node_t* node)
{
    return node ? reinterpret_cast<uros::NodeImpl*>(node->impl) : nullptr;
}

extern "C"
{

    // --- init options --------------------------------------------------------------------------

    rcl_init_options_t rcl_get_zero_initialized_init_options(void)
    {
        return rcl_init_options_t{nullptr};
    }

    rcl_ret_t rcl_init_options_init(rcl_init_options_t* init_options, rcl_allocator_t allocator)
    {
        RCL_CHECK_ARGUMENT_FOR_NULL(init_options, RCL_RET_INVALID_ARGUMENT);
        RCL_CHECK_ALLOCATOR_WITH_MSG(&allocator, "invalid allocator", return RCL_RET_INVALID_ARGUMENT);
        // A non-null impl is taken as live options, so the struct must come from
        // rcl_get_zero_initialized_init_options; stack garbage here would be refused as already
        // initialised.
        if (init_options->impl)
        {
            RCL_SET_ERROR_MSG("expected zero-initialized init_options");
            return RCL_RET_ALREADY_INIT;
        }
        auto* impl = allocateZeroed<rcl_init_options_impl_s>(allocator);
        if (!impl)
        {
            return RCL_RET_BAD_ALLOC;
        }
        impl->allocator = allocator;
        impl->rmw_init_options = rmw_get_zero_initialized_init_options();
        rmw_ret_t ret = rmw_init_options_init(&impl->rmw_init_options, allocator);
        if (ret != RMW_RET_OK)
        {
            allocator.deallocate(impl, allocator.state);
            return ret;
        }
        // Published only after every step succeeded, so a failed call leaves init_options
        // zero-initialised and ready for another try.
        init_options->impl = impl;
        return RCL_RET_OK;
    }

    // Deep copy made with the source's allocator, which the copy also keeps for its own release.
    // dst must be zero-initialised and is written only on success, so both structs need their own
    // rcl_init_options_fini.
    rcl_ret_t rcl_init_options_copy(const rcl_init_options_t* src, rcl_init_options_t* dst)
    {
        if (!src || !src->impl || !dst)
        {
            return RCL_RET_INVALID_ARGUMENT;
        }
        if (dst->impl)
        {
            RCL_SET_ERROR_MSG("expected zero-initialized dst");
            return RCL_RET_ALREADY_INIT;
        }
        rcl_allocator_t allocator = src->impl->allocator;
        auto* impl = allocateZeroed<rcl_init_options_impl_s>(allocator);
        if (!impl)
        {
            return RCL_RET_BAD_ALLOC;
        }
        impl->allocator = allocator;
        rmw_ret_t ret = rmw_init_options_copy(&src->impl->rmw_init_options, &impl->rmw_init_options);
        if (ret != RMW_RET_OK)
        {
            allocator.deallocate(impl, allocator.state);
            return ret;
        }
        dst->impl = impl;
        return RCL_RET_OK;
    }

    rcl_ret_t rcl_init_options_fini(rcl_init_options_t* init_options)
    {
        RCL_CHECK_ARGUMENT_FOR_NULL(init_options, RCL_RET_INVALID_ARGUMENT);
        if (!init_options->impl)
        {
            RCL_SET_ERROR_MSG("init_options is not initialized");
            return RCL_RET_INVALID_ARGUMENT;
        }
        // Taken out by value first, because the struct that holds it is about to be freed with it.
        rcl_allocator_t allocator = init_options->impl->allocator;
        rmw_ret_t ret = rmw_init_options_fini(&init_options->impl->rmw_init_options);
        allocator.deallocate(init_options->impl, allocator.state);
        // The memory is released and the pointer cleared even when the rmw part reports an error,
        // so the caller gets that code but must not call fini again: a second call is answered
        // with RCL_RET_INVALID_ARGUMENT.
        init_options->impl = nullptr;
        return ret;
    }

    rcl_ret_t rcl_init_options_get_domain_id(const rcl_init_options_t* init_options, size_t* domain_id)
    {
        if (!init_options || !init_options->impl || !domain_id)
        {
            return RCL_RET_INVALID_ARGUMENT;
        }
        *domain_id = init_options->impl->rmw_init_options.domain_id;
        return RCL_RET_OK;
    }

    // Changes these options only. rcl_init works on a copy, so the call has to come before
    // rcl_init to have an effect on the context.
    rcl_ret_t rcl_init_options_set_domain_id(rcl_init_options_t* init_options, size_t domain_id)
    {
        if (!init_options || !init_options->impl)
        {
            return RCL_RET_INVALID_ARGUMENT;
        }
        init_options->impl->rmw_init_options.domain_id = domain_id;
        return RCL_RET_OK;
    }

    // The pointer reaches into the impl, so writes through it change the options directly, and it
    // dangles once rcl_init_options_fini has run.
    rmw_init_options_t* rcl_init_options_get_rmw_init_options(rcl_init_options_t* init_options)
    {
        return (init_options && init_options->impl) ? &init_options->impl->rmw_init_options : nullptr;
    }

    const rcl_allocator_t* rcl_init_options_get_allocator(const rcl_init_options_t* init_options)
    {
        return (init_options && init_options->impl) ? &init_options->impl->allocator : nullptr;
    }

    // --- context -------------------------------------------------------------------------------

    rcl_context_t rcl_get_zero_initialized_context(void)
    {
        rcl_context_t context;
        memset(&context, 0, sizeof context);
        return context;
    }

    // False before rcl_init, after rcl_context_fini, and when the middleware pointer is null
    // although the rcl part still exists. Functions that go on to use the middleware rely on this
    // last case.
    bool rcl_context_is_valid(const rcl_context_t* context)
    {
        return context && context->impl && context->impl->rmw_context.impl;
    }

    const rcl_init_options_t* rcl_context_get_init_options(const rcl_context_t* context)
    {
        return (context && context->impl) ? &context->impl->init_options : nullptr;
    }

    // Yields 0 for a null or zero-initialised context. rcl_init hands out ids from 1 upwards, so 0
    // does not belong to an initialised context until the 64-bit counter wraps.
    rcl_context_instance_id_t rcl_context_get_instance_id(const rcl_context_t* context)
    {
        rcl_context_instance_id_t id = 0;
        if (context)
        {
            memcpy(&id, context->instance_id_storage, sizeof id);
        }
        return id;
    }

    // Reads the domain recorded in the rmw context, not the one in the init options. rcl_node_init
    // creates its participant in this same domain.
    rcl_ret_t rcl_context_get_domain_id(rcl_context_t* context, size_t* domain_id)
    {
        if (!context || !context->impl || !domain_id)
        {
            return RCL_RET_INVALID_ARGUMENT;
        }
        *domain_id = context->impl->rmw_context.actual_domain_id;
        return RCL_RET_OK;
    }

    rmw_context_t* rcl_context_get_rmw_context(rcl_context_t* context)
    {
        return (context && context->impl) ? &context->impl->rmw_context : nullptr;
    }

    rcl_ret_t rcl_init(int argc, char const* const* argv, const rcl_init_options_t* options,
                       rcl_context_t* context)
    {
        // A null argv is accepted as long as argc is 0, which is how a program without a command
        // line calls this.
        if (argc < 0 || (argc > 0 && !argv) || !options || !options->impl || !context)
        {
            return RCL_RET_INVALID_ARGUMENT;
        }
        if (context->impl)
        {
            RCL_SET_ERROR_MSG("rcl_init called on an already initialized context");
            return RCL_RET_ALREADY_INIT;
        }
        // Shared by all contexts of the process and increased atomically below, so parallel
        // rcl_init calls get distinct ids. Relaxed order is enough because only uniqueness
        // matters. The first context gets 1, the next 2, and an id taken by an attempt that fails
        // in rmw_init is not reused.
        static uint64_t next_instance_id = 1;
        rcl_allocator_t allocator = options->impl->allocator;
        auto* impl = allocateZeroed<rcl_context_impl_s>(allocator);
        if (!impl)
        {
            return RCL_RET_BAD_ALLOC;
        }
        impl->allocator = allocator;
        // Attached before the steps that can fail, so that the single failure path below can hand
        // the half-built context to rcl_context_fini. The arguments are zeroed next for the same
        // reason: fini looks at their impl pointer.
        context->impl = impl;
        context->global_arguments = rcl_get_zero_initialized_arguments();
        rcl_ret_t ret = rcl_init_options_copy(options, &impl->init_options);
        if (ret == RCL_RET_OK)
        {
            ret = rcl_parse_arguments(argc, argv, allocator, &context->global_arguments);
        }
        if (ret == RCL_RET_OK)
        {
            uint64_t id = __atomic_fetch_add(&next_instance_id, 1, __ATOMIC_RELAXED);
            memcpy(context->instance_id_storage, &id, sizeof id);
            // Points into the context's own copy of the options, so the instance id is written
            // there and the caller's options stay as they were.
            rmw_init_options_t* rmw_options = &impl->init_options.impl->rmw_init_options;
            rmw_options->instance_id = id;
            impl->rmw_context = rmw_get_zero_initialized_context();
            ret = rmw_init(rmw_options, &impl->rmw_context);
        }
        if (ret != RCL_RET_OK)
        {
            // The message is saved by value before the clean-up, which may set errors of its own.
            // Afterwards the error state is reset and the first message set again, so the caller
            // sees why initialisation failed and not what happened during the clean-up.
            rcl_error_string_t error = rcl_get_error_string();
            rcl_context_fini(context);
            rcl_reset_error();
            RCL_SET_ERROR_MSG(error.str);
        }
        return ret;
    }

    rcl_ret_t rcl_shutdown(rcl_context_t* context)
    {
        if (!context || !context->impl)
        {
            return RCL_RET_INVALID_ARGUMENT;
        }
        // A null middleware pointer on an initialised context is read as "already shut down", so a
        // repeated call gets its own return code instead of reaching rmw_shutdown again.
        if (!context->impl->rmw_context.impl)
        {
            RCL_SET_ERROR_MSG("rcl_shutdown already called on the given context");
            return RCL_RET_ALREADY_SHUTDOWN;
        }
        // Leaves the rcl part allocated: options, arguments and instance id stay readable until
        // rcl_context_fini.
        return rmw_shutdown(&context->impl->rmw_context);
    }

    // Also serves as the clean-up for a failed rcl_init, so it must cope with any stage of
    // construction. It takes a context without impl as done and returns RCL_RET_OK, which makes a
    // second call harmless.
    rcl_ret_t rcl_context_fini(rcl_context_t* context)
    {
        RCL_CHECK_ARGUMENT_FOR_NULL(context, RCL_RET_INVALID_ARGUMENT);
        if (!context->impl)
        {
            return RCL_RET_OK;
        }
        rcl_allocator_t allocator = context->impl->allocator;
        rmw_context_fini(&context->impl->rmw_context);
        // Null when rcl_init failed while copying the options. rcl_init_options_fini would treat
        // that as an error and set a message.
        if (context->impl->init_options.impl)
        {
            rcl_init_options_fini(&context->impl->init_options);
        }
        if (context->global_arguments.impl)
        {
            rcl_arguments_fini(&context->global_arguments);
        }
        allocator.deallocate(context->impl, allocator.state);
        *context = rcl_get_zero_initialized_context();
        return RCL_RET_OK;
    }

    // --- node options --------------------------------------------------------------------------

    rcl_node_options_t rcl_node_get_default_options(void)
    {
        rcl_node_options_t options;
        memset(&options, 0, sizeof options);
        options.allocator = rcl_get_default_allocator();
        options.use_global_arguments = true;
        options.arguments = rcl_get_zero_initialized_arguments();
        options.enable_rosout = true;
        options.rosout_qos = rmw_qos_profile_default;
        // The rosout profile starts from the default one and differs in two points: up to 1000
        // samples are kept, and transient-local durability lets a subscriber that joins late still
        // receive them.
        options.rosout_qos.depth = 1000;
        options.rosout_qos.durability = RMW_QOS_POLICY_DURABILITY_TRANSIENT_LOCAL;
        return options;
    }

    rcl_ret_t rcl_node_options_copy(const rcl_node_options_t* options, rcl_node_options_t* options_out)
    {
        if (!options || !options_out || options == options_out)
        {
            return RCL_RET_INVALID_ARGUMENT;
        }
        // Existing arguments would be overwritten and their memory lost, so the target must be
        // zero-initialised or come from rcl_node_get_default_options.
        if (options_out->arguments.impl)
        {
            RCL_SET_ERROR_MSG("expected options_out to have zero-initialized arguments");
            return RCL_RET_INVALID_ARGUMENT;
        }
        // The plain fields are set before the arguments are copied. If that copy fails,
        // options_out already holds the right allocator, and freeNodeImpl depends on it to release
        // what rcl_node_init allocated with the same one.
        options_out->allocator = options->allocator;
        options_out->use_global_arguments = options->use_global_arguments;
        options_out->enable_rosout = options->enable_rosout;
        options_out->rosout_qos = options->rosout_qos;
        if (options->arguments.impl)
        {
            return rcl_arguments_copy(&options->arguments, &options_out->arguments);
        }
        return RCL_RET_OK;
    }

    rcl_ret_t rcl_node_options_fini(rcl_node_options_t* options)
    {
        RCL_CHECK_ARGUMENT_FOR_NULL(options, RCL_RET_INVALID_ARGUMENT);
        if (options->arguments.impl)
        {
            return rcl_arguments_fini(&options->arguments);
        }
        return RCL_RET_OK;
    }

    // --- node ----------------------------------------------------------------------------------

    rcl_node_t rcl_get_zero_initialized_node(void)
    {
        return rcl_node_t{nullptr, nullptr};
    }

} // extern "C"

namespace
{

// Releases a node's impl at any stage after its options were set; strings not yet made are still
// null from allocateZeroed. The allocator is copied first, since it lives inside the impl being
// freed. The participant is not touched here: rcl_node_fini deletes it beforehand.
void freeNodeImpl(uros::NodeImpl* impl)
{
    rcl_allocator_t a = impl->options.allocator;
    a.deallocate(impl->name, a.state);
    a.deallocate(impl->name_space, a.state);
    a.deallocate(impl->fq_name, a.state);
    rcl_node_options_fini(&impl->options);
    a.deallocate(impl, a.state);
}

// The namespace as given, made absolute ("" is "/").
char* absoluteNamespace(const char* name_space, rcl_allocator_t allocator)
{
    // For example, "" becomes "/", "arm" becomes "/arm" and "/arm" is duplicated as it is. The
    // result is thus a new string in each case, which the caller must free with the same
    // allocator, and null means out of memory.
    if (name_space[0] == '\0')
    {
        return rcutils_strdup("/", allocator);
    }
    if (name_space[0] != '/')
    {
        return rcutils_format_string(allocator, "/%s", name_space);
    }
    return rcutils_strdup(name_space, allocator);
}

// Settles the final name, namespace and full name, in that order because each uses the one before.
// Expects impl->options and impl->name_space to be filled. On failure it frees nothing itself:
// whatever it stored in impl is left to freeNodeImpl.
rcl_ret_t applyNodeRemaps(uros::NodeImpl* impl, const char* name, rcl_context_t* context)
{
    rcl_allocator_t a = impl->options.allocator;
    // Null when the node opted out of the process-wide arguments, so only its own rules count.
    const rcl_arguments_t* global = impl->options.use_global_arguments ? &context->global_arguments : nullptr;
    char* remapped_name = nullptr;
    rcl_ret_t ret = RCL_RET_OK;
    if (impl->options.arguments.impl || (global && global->impl))
    {
        ret = rcl_remap_node_name(&impl->options.arguments, global, name, a, &remapped_name);
    }
    // impl takes over the remapped string, or gets a copy of the caller's name when no rule
    // matched, so it owns its name either way and the caller's buffer may go.
    impl->name = remapped_name ? remapped_name : rcutils_strdup(name, a);
    if (ret != RCL_RET_OK || !impl->name)
    {
        return ret != RCL_RET_OK ? ret : RCL_RET_BAD_ALLOC;
    }
    char* remapped_namespace = nullptr;
    if (impl->options.arguments.impl || (global && global->impl))
    {
        // The namespace rules are looked up under the node's new name, as rcl does.
        ret = rcl_remap_node_namespace(&impl->options.arguments, global, impl->name, a, &remapped_namespace);
        if (ret != RCL_RET_OK)
        {
            return ret;
        }
    }
    if (remapped_namespace)
    {
        // The old namespace is owned by impl, so it has to be freed before the pointer is
        // replaced.
        a.deallocate(impl->name_space, a.state);
        impl->name_space = remapped_namespace;
    }
    // Avoids a double slash for the root namespace: "/" with "cam" gives "/cam", while "/arm" with
    // "cam" gives "/arm/cam". The namespace must not be empty, since its last character is
    // inspected.
    size_t ns_length = strlen(impl->name_space);
    impl->fq_name = rcutils_format_string(a, impl->name_space[ns_length - 1] == '/' ? "%s%s" : "%s/%s",
                                          impl->name_space, impl->name);
    return impl->fq_name ? RCL_RET_OK : RCL_RET_BAD_ALLOC;
}

} // namespace

extern "C"
{

    rcl_ret_t rcl_node_init(rcl_node_t* node, const char* name, const char* namespace_,
                            rcl_context_t* context, const rcl_node_options_t* options)
    {
        RCL_CHECK_ARGUMENT_FOR_NULL(options, RCL_RET_INVALID_ARGUMENT);
        RCL_CHECK_ALLOCATOR_WITH_MSG(&options->allocator, "invalid allocator",
                                     return RCL_RET_INVALID_ARGUMENT);
        RCL_CHECK_ARGUMENT_FOR_NULL(name, RCL_RET_INVALID_ARGUMENT);
        RCL_CHECK_ARGUMENT_FOR_NULL(namespace_, RCL_RET_INVALID_ARGUMENT);
        RCL_CHECK_ARGUMENT_FOR_NULL(node, RCL_RET_INVALID_ARGUMENT);
        if (node->impl)
        {
            RCL_SET_ERROR_MSG("node already initialized, or struct memory was unintialized");
            return RCL_RET_ALREADY_INIT;
        }
        // Ensures that contextOf below returns a usable middleware object and that context->impl
        // can be read without another check.
        if (!rcl_context_is_valid(context))
        {
            RCL_SET_ERROR_MSG("the given context is not valid, either rcl_init() was not called or "
                              "rcl_shutdown() was called.");
            return RCL_RET_NOT_INIT;
        }
        int result = 0;
        rmw_validate_node_name(name, &result, nullptr);
        if (result != RMW_NODE_NAME_VALID)
        {
            RCL_SET_ERROR_MSG(rmw_node_name_validation_result_string(result));
            return RCL_RET_NODE_INVALID_NAME;
        }
        rcl_allocator_t a = options->allocator;
        char* name_space = absoluteNamespace(namespace_, a);
        if (!name_space)
        {
            return RCL_RET_BAD_ALLOC;
        }
        rmw_validate_namespace(name_space, &result, nullptr);
        if (result != RMW_NAMESPACE_VALID)
        {
            RCL_SET_ERROR_MSG_WITH_FORMAT_STRING("%s, result: %d",
                                                 rmw_namespace_validation_result_string(result), result);
            a.deallocate(name_space, a.state);
            return RCL_RET_NODE_INVALID_NAMESPACE;
        }
        auto* impl = allocateZeroed<uros::NodeImpl>(a);
        if (!impl)
        {
            a.deallocate(name_space, a.state);
            return RCL_RET_BAD_ALLOC;
        }
        // From here impl owns the namespace string and freeNodeImpl releases it; the two error
        // exits above had to free it by hand.
        impl->name_space = name_space;
        // Gives the options zero-initialised arguments, which rcl_node_options_copy insists on.
        impl->options = rcl_node_get_default_options();
        rcl_ret_t ret = rcl_node_options_copy(options, &impl->options);
        if (ret == RCL_RET_OK)
        {
            ret = applyNodeRemaps(impl, name, context);
        }
        uros::Context* middleware = uros::contextOf(context);
        if (ret == RCL_RET_OK)
        {
            // Comes after the remapping so that the participant is created under the final name
            // and namespace. It is the last step that can fail, so the failure path never has a
            // created participant to delete.
            ret = middleware->createParticipant(context->impl->rmw_context.actual_domain_id, impl->name_space,
                                                impl->name, &impl->participant);
        }
        if (ret != RCL_RET_OK)
        {
            // node has not been written yet, so after a failure it is still zero-initialised and
            // can be passed to rcl_node_init again.
            freeNodeImpl(impl);
            return ret;
        }
        impl->context = middleware;
        impl->rmw_handle.implementation_identifier = "rmw_microxrcedds";
        // The handle borrows these strings and the rmw context rather than copying them, so it is
        // valid only until the node is finalised, and the context must not be finalised while the
        // handle is in use.
        impl->rmw_handle.name = impl->name;
        impl->rmw_handle.namespace_ = impl->name_space;
        impl->rmw_handle.context = &context->impl->rmw_context;
        node->context = context;
        node->impl = reinterpret_cast<rcl_node_impl_t*>(impl);
        return RCL_RET_OK;
    }

    rcl_ret_t rcl_node_fini(rcl_node_t* node)
    {
        RCL_CHECK_ARGUMENT_FOR_NULL(node, RCL_RET_NODE_INVALID);
        uros::NodeImpl* impl = uros::nodeImplOf(node);
        if (!impl)
        {
            return RCL_RET_OK;
        }
        // The participant is deleted only if the context still has the very middleware object the
        // node was created on. After a shutdown that cleared the pointer the comparison fails, and
        // impl->context is not dereferenced. The rcl_context_t struct itself must still exist,
        // because it is read here.
        if (impl->context && uros::contextOf(node->context) == impl->context)
        {
            impl->context->deleteObject(impl->participant);
        }
        freeNodeImpl(impl);
        node->impl = nullptr;
        return RCL_RET_OK;
    }

    // Checks the node's own state only. The getters for name, namespace, options and rmw handle
    // use it, so they keep working after the context was shut down, until rcl_node_fini.
    bool rcl_node_is_valid_except_context(const rcl_node_t* node)
    {
        return node && node->impl;
    }

    bool rcl_node_is_valid(const rcl_node_t* node)
    {
        return rcl_node_is_valid_except_context(node) && rcl_context_is_valid(node->context);
    }

    const char* rcl_node_get_name(const rcl_node_t* node)
    {
        return rcl_node_is_valid_except_context(node) ? uros::nodeImplOf(node)->name : nullptr;
    }

    const char* rcl_node_get_namespace(const rcl_node_t* node)
    {
        return rcl_node_is_valid_except_context(node) ? uros::nodeImplOf(node)->name_space : nullptr;
    }

    const char* rcl_node_get_fully_qualified_name(const rcl_node_t* node)
    {
        return rcl_node_is_valid_except_context(node) ? uros::nodeImplOf(node)->fq_name : nullptr;
    }

    const rcl_node_options_t* rcl_node_get_options(const rcl_node_t* node)
    {
        return rcl_node_is_valid_except_context(node) ? &uros::nodeImplOf(node)->options : nullptr;
    }

    rcl_ret_t rcl_node_get_domain_id(const rcl_node_t* node, size_t* domain_id)
    {
        // Needs the full check because the value is read through the context. A null domain_id is
        // reported with the same code as an invalid node.
        if (!rcl_node_is_valid(node) || !domain_id)
        {
            return RCL_RET_NODE_INVALID;
        }
        *domain_id = node->context->impl->rmw_context.actual_domain_id;
        return RCL_RET_OK;
    }

    rmw_node_t* rcl_node_get_rmw_handle(const rcl_node_t* node)
    {
        return rcl_node_is_valid_except_context(node) ? &uros::nodeImplOf(node)->rmw_handle : nullptr;
    }

    rcl_ret_t rcl_node_resolve_name(const rcl_node_t* node, const char* input_name, rcl_allocator_t allocator,
                                    bool is_service, bool only_expand, char** output_name)
    {
        if (!rcl_node_is_valid_except_context(node) || !input_name || !output_name)
        {
            return RCL_RET_INVALID_ARGUMENT;
        }
        uros::NodeImpl* impl = uros::nodeImplOf(node);
        // Same choice as in applyNodeRemaps: the context's arguments take part only if the node's
        // options allow it. The name is resolved against the node's remapped name and namespace.
        const rcl_arguments_t* global = (impl->options.use_global_arguments && node->context)
                                            ? &node->context->global_arguments
                                            : nullptr;
        return uros::resolveName(&impl->options.arguments, global, input_name, impl->name, impl->name_space,
                                 allocator, is_service, only_expand, output_name);
    }

    // --- clocks --------------------------------------------------------------------------------

} // extern "C"

namespace
{

// Nanoseconds from the monotonic clock, which setting the wall clock does not move. Its origin is
// arbitrary, so values compare only with others from this clock. 2 s and 5 ns give 2000000005; the
// sum is formed in 64 bits, as 32 bits would overflow after about two seconds.
rcl_ret_t steadyNow(void*, rcl_time_point_value_t* now)
{
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    *now = static_cast<int64_t>(t.tv_sec) * 1000000000LL + t.tv_nsec;
    return RCL_RET_OK;
}

// Nanoseconds since the Unix epoch, as the device's own clock has it. It can jump in either
// direction when that clock is set, so it is unsuited to measuring intervals.
rcl_ret_t systemNow(void*, rcl_time_point_value_t* now)
{
    timespec t{};
    clock_gettime(CLOCK_REALTIME, &t);
    *now = static_cast<int64_t>(t.tv_sec) * 1000000000LL + t.tv_nsec;
    return RCL_RET_OK;
}

// Fills the clock without allocating anything. The time source ignores its first argument, which
// is why data can stay null. On a null clock or allocator nothing is written.
rcl_ret_t initClock(rcl_clock_t* clock, rcl_allocator_t* allocator, rcl_clock_type_t type,
                    rcl_ret_t (*now)(void*, rcl_time_point_value_t*))
{
    if (!clock || !allocator)
    {
        return RCL_RET_INVALID_ARGUMENT;
    }
    clock->type = type;
    clock->jump_callbacks = nullptr;
    clock->num_jump_callbacks = 0;
    clock->get_now = now;
    clock->data = nullptr;
    clock->allocator = *allocator;
    return RCL_RET_OK;
}

} // namespace

extern "C"
{

    rcl_ret_t rcl_steady_clock_init(rcl_clock_t* clock, rcl_allocator_t* allocator)
    {
        return initClock(clock, allocator, RCL_STEADY_TIME, steadyNow);
    }

    rcl_ret_t rcl_system_clock_init(rcl_clock_t* clock, rcl_allocator_t* allocator)
    {
        return initClock(clock, allocator, RCL_SYSTEM_TIME, systemNow);
    }

    rcl_ret_t rcl_clock_init(rcl_clock_type_t clock_type, rcl_clock_t* clock, rcl_allocator_t* allocator)
    {
        switch (clock_type)
        {
        case RCL_STEADY_TIME:
            return rcl_steady_clock_init(clock, allocator);
        case RCL_SYSTEM_TIME:
        case RCL_ROS_TIME: // no simulated time here: ROS time is system time
            // Passes clock_type on rather than RCL_SYSTEM_TIME, so a ROS clock still reports its
            // own type although it reads the same source.
            return initClock(clock, allocator, clock_type, systemNow);
        default:
            return RCL_RET_INVALID_ARGUMENT;
        }
    }

    rcl_ret_t rcl_clock_fini(rcl_clock_t* clock)
    {
        RCL_CHECK_ARGUMENT_FOR_NULL(clock, RCL_RET_INVALID_ARGUMENT);
        // With the source and type cleared, rcl_clock_valid turns false and rcl_clock_get_now
        // refuses the clock instead of calling through a null pointer.
        clock->get_now = nullptr;
        clock->type = RCL_CLOCK_UNINITIALIZED;
        return RCL_RET_OK;
    }

    rcl_ret_t rcl_steady_clock_fini(rcl_clock_t* clock)
    {
        return rcl_clock_fini(clock);
    }
    rcl_ret_t rcl_system_clock_fini(rcl_clock_t* clock)
    {
        return rcl_clock_fini(clock);
    }

    bool rcl_clock_valid(rcl_clock_t* clock)
    {
        return clock && clock->type != RCL_CLOCK_UNINITIALIZED && clock->get_now;
    }

    rcl_ret_t rcl_clock_get_now(rcl_clock_t* clock, rcl_time_point_value_t* time_point_value)
    {
        if (!rcl_clock_valid(clock) || !time_point_value)
        {
            return RCL_RET_INVALID_ARGUMENT;
        }
        return clock->get_now(clock->data, time_point_value);
    }

} // extern "C"
