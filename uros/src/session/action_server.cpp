// Action servers: the three services (send_goal, cancel_goal, get_result) and two topics
// (feedback, status) under "<action>/_action/", and the goal handles the executor drives through
// their life: a goal request taken into the handle's application memory, the goal callback, the
// SendGoal answer, the get_result request that the result waits for, cancel requests and answers.
// The status topic exists so that the action can be discovered; no status array is published.
#include <cstring>
#include <new>

#include <action_msgs/msg/goal_status.h>
#include <action_msgs/srv/cancel_goal.h>
#include <rcutils/format_string.h>
#include <rcutils/strdup.h>
#include <uros_cdr/cdr.h>

#include "action_internal.hpp"
#include "rcl/error_handling.h"
#include "rcl_action/default_qos.h"
#include "rcl_internal.hpp"
#include "rmw/qos_profiles.h"

// Everything one action server owns behind the public handle. rcl_action_server_init() allocates
// it zeroed, fills it and attaches it, and rcl_action_server_fini() finalises the five entities
// before freeing it. A null impl pointer in the public struct is the mark of a server that is not
// initialised.
struct rcl_action_server_impl_s
{
    rcl_service_t goal_service;
    rcl_service_t cancel_service;
    rcl_service_t result_service;
    rcl_publisher_t feedback_publisher;
    rcl_publisher_t status_publisher;
    // Own copy made with options.allocator, so the caller's string may go away after init.
    char* action_name;
    // Kept whole because its allocator must also free action_name and this struct in
    // rcl_action_server_fini().
    rcl_action_server_options_t options;
    // Borrowed, not copied: answers, results and feedback look their record layouts up through it
    // for as long as the server lives.
    const rosidl_action_type_support_t* type_support;
    rcl_node_t* node;
};

namespace
{

using Members = rosidl_typesupport_introspection_c__MessageMembers;

// Cancel answers (action_msgs CancelGoal_Response return codes).
constexpr int8_t kCancelNone = 0;
constexpr int8_t kCancelRejected = 1;
constexpr int8_t kCancelUnknownGoal = 2;
constexpr int8_t kCancelGoalTerminated = 3;

// Requests and answers other than the goal are small records; they are built on the stack.
constexpr size_t kSmallRecord = 128;
// Raw storage for a record whose C type is known just through introspection. The alignment lets
// the type support read and write it as the real struct; a user must first check that size_of_ is
// at most kSmallRecord.
struct alignas(16) SmallRecord
{
    uint8_t bytes[kSmallRecord];
};

// Null when the type support has no introspection data; callers test for that before they use the
// size.
const Members* requestMembers(const rosidl_service_type_support_t* ts)
{
    const uros_cdr_service_members_t* service = uros_cdr_service_members_of(ts);
    return service ? service->request_members_ : nullptr;
}

const Members* responseMembers(const rosidl_service_type_support_t* ts)
{
    const uros_cdr_service_members_t* service = uros_cdr_service_members_of(ts);
    return service ? service->response_members_ : nullptr;
}

// Offset of a named field of a record; -1 when the type has no such field.
long fieldOffset(const Members* members, const char* name)
{
    // The null test sits in the loop condition, so a missing description gives -1 just like a
    // missing field, and callers need one check for both.
    for (uint32_t i = 0; members && i < members->member_count_; ++i)
    {
        if (strcmp(members->members_[i].name_, name) == 0)
        {
            return static_cast<long>(members->members_[i].offset_);
        }
    }
    return -1;
}

// The three states that end a goal. rclc_action_send_result() accepts no other status, and
// releaseFinishedHandles() frees by the same test, so both must keep using this one function.
bool isTerminal(rcl_action_goal_state_t state)
{
    return state == GOAL_STATE_SUCCEEDED || state == GOAL_STATE_CANCELED || state == GOAL_STATE_ABORTED;
}

// Asking is not free of effects: Context::hasRequest() first drops the requests whose lifespan has
// run out. A service without an implementation counts as having none waiting.
bool serviceHasRequest(const rcl_service_t* service)
{
    uros::ServiceImpl* impl = uros::implOf(service);
    return impl && impl->context->hasRequest(impl->endpoint);
}

rcl_action_server_impl_s* serverImpl(const rclc_action_server_t* server)
{
    return server ? server->rcl_handle.impl : nullptr;
}

// Searches the goals in use, not the free handles, whose ids are zeroed. New goals go to the front
// of the list, so of two goals with the same id the one taken later is found.
rclc_action_goal_handle_t* findByUuid(rclc_action_server_t* server, const uint8_t* uuid)
{
    for (rclc_action_goal_handle_t* h = server->used_goal_handles; h; h = h->next)
    {
        if (memcmp(h->goal_id.uuid, uuid, UUID_SIZE) == 0)
        {
            return h;
        }
    }
    return nullptr;
}

// Moves the first free handle to the front of the used list; nothing is allocated. The handle
// comes zeroed except for its server and request memory, so the flags of an earlier goal cannot
// leak into the new one. Null when every handle is in use.
rclc_action_goal_handle_t* takeFreeHandle(rclc_action_server_t* server)
{
    rclc_action_goal_handle_t* handle = server->free_goal_handles;
    if (!handle)
    {
        return nullptr;
    }
    server->free_goal_handles = handle->next;
    handle->next = server->used_goal_handles;
    server->used_goal_handles = handle;
    return handle;
}

// Returns a handle from the used list to the free list. The handle must be in the used list: the
// search below does not fail for a stranger, which would still be pushed onto the free list.
void releaseHandle(rclc_action_server_t* server, rclc_action_goal_handle_t* handle)
{
    // Walking the links instead of the handles lets the first element be removed in the same way
    // as one in the middle.
    for (rclc_action_goal_handle_t** link = &server->used_goal_handles; *link; link = &(*link)->next)
    {
        if (*link == handle)
        {
            *link = handle->next;
            break;
        }
    }
    // The binding to the application's request memory is made once, in actionServerAddHandles(),
    // so it has to survive the clearing. Everything else, including the stored request headers, is
    // gone after this, so answers must be sent before the release.
    struct Generic_SendGoal_Request* request = handle->ros_goal_request;
    memset(handle, 0, sizeof *handle);
    handle->ros_goal_request = request;
    handle->action_server = server;
    handle->next = server->free_goal_handles;
    server->free_goal_handles = handle;
}

// Answers the SendGoal request whose header the handle holds. The response type differs per
// action, so the flag is placed by its introspected offset in a zeroed record instead of through a
// C struct.
rcl_ret_t sendGoalAnswer(rcl_action_server_impl_s* impl, rclc_action_goal_handle_t* handle, bool accepted)
{
    const Members* members = responseMembers(impl->type_support->goal_service_type_support);
    long accepted_at = fieldOffset(members, "accepted");
    // The size test protects the stack record: a response type above 128 bytes is refused before
    // anything is written.
    if (!members || members->size_of_ > kSmallRecord || accepted_at < 0)
    {
        RCL_SET_ERROR_MSG("SendGoal response type without an 'accepted' field");
        return RCL_RET_ERROR;
    }
    SmallRecord response{};
    response.bytes[accepted_at] = accepted ? 1 : 0; // the stamp stays zero, as rclc leaves it
    return rcl_send_response(&impl->goal_service, &handle->goal_request_header, response.bytes);
}

// Sends a CancelGoal answer. With a handle the answer lists that one goal as being cancelled; with
// null the list stays empty, which is the form for refusals.
rcl_ret_t sendCancelAnswer(rcl_action_server_impl_s* impl, rmw_request_id_t* header, int8_t code,
                           const rclc_action_goal_handle_t* handle)
{
    action_msgs__srv__CancelGoal_Response response{};
    action_msgs__msg__GoalInfo info{};
    response.return_code = code;
    if (handle)
    {
        memcpy(info.goal_id.uuid, handle->goal_id.uuid, UUID_SIZE);
        // The sequence points at a local variable, so it must not be finalised, and info has to
        // stay in scope until the send has returned.
        response.goals_canceling.data = &info;
        response.goals_canceling.size = 1;
        response.goals_canceling.capacity = 1;
    }
    return rcl_send_response(&impl->cancel_service, header, &response);
}

// Takes at most one goal request per round. The handle is acquired before the take because the
// request is decoded straight into that handle's memory; each failure path therefore has to give
// the handle back.
void takeGoalRequest(rclc_action_server_t* server, rcl_action_server_impl_s* impl)
{
    if (!server->free_goal_handles || !serviceHasRequest(&impl->goal_service))
    {
        return; // no free handle: the request waits in the service's queue
    }
    rclc_action_goal_handle_t* handle = takeFreeHandle(server);
    rcl_ret_t taken =
        rcl_take_request(&impl->goal_service, &handle->goal_request_header, handle->ros_goal_request);
    if (taken == RCL_RET_SERVICE_TAKE_FAILED)
    {
        releaseHandle(server, handle); // it expired since it was seen: nobody to answer
        return;
    }
    if (taken != RCL_RET_OK)
    {
        // A goal that does not fit the goal memory is refused, so that its client is not left waiting.
        rcl_reset_error();
        // The refusal goes out before the release, which would wipe the request header that
        // addresses the client.
        sendGoalAnswer(impl, handle, false);
        releaseHandle(server, handle);
        return;
    }
    // Every SendGoal request starts with its goal id.
    memcpy(handle->goal_id.uuid, handle->ros_goal_request, UUID_SIZE);
    // The goal has no verdict yet. The flag set next makes executeHandles() ask the goal callback
    // later in the same round.
    handle->status = GOAL_STATE_UNKNOWN;
    handle->available_goal_response = true;
}

// Takes at most one get_result request and parks its header in the goal's handle. No answer is
// sent here: rclc_action_send_result() sends it once the application has a result.
void takeResultRequest(rclc_action_server_t* server, rcl_action_server_impl_s* impl)
{
    if (!serviceHasRequest(&impl->result_service))
    {
        return;
    }
    const Members* members = requestMembers(impl->type_support->result_service_type_support);
    SmallRecord request{};
    rmw_request_id_t header{};
    // The type is checked before the take, so a request record that would overflow the stack
    // storage is not decoded at all.
    if (!members || members->size_of_ > kSmallRecord ||
        rcl_take_request(&impl->result_service, &header, request.bytes) != RCL_RET_OK)
    {
        return;
    }
    // The bytes are read as an id directly, which relies on the goal id being the first field of
    // the GetResult request.
    rclc_action_goal_handle_t* handle = findByUuid(server, request.bytes);
    if (!handle || !handle->goal_accepted)
    {
        return; // unknown goal: consumed and never answered, as rclc does
    }
    // The header is the return address of the result. Until it is stored,
    // rclc_action_send_result() tells the application to wait.
    handle->result_request_header = header;
    handle->available_result_response = true;
    // The client's result request is what moves an accepted goal to executing. A goal that is
    // already CANCELING keeps its state, so the pending cancellation is not lost.
    if (handle->status == GOAL_STATE_ACCEPTED)
    {
        handle->status = GOAL_STATE_EXECUTING;
    }
}

// Takes at most one cancel request. Requests that cannot lead to a cancellation are answered at
// once; the others are left to executeHandles(), which asks the cancel callback first.
void takeCancelRequest(rclc_action_server_t* server, rcl_action_server_impl_s* impl)
{
    if (!serviceHasRequest(&impl->cancel_service))
    {
        return;
    }
    action_msgs__srv__CancelGoal_Request request{};
    rmw_request_id_t header{};
    if (rcl_take_request(&impl->cancel_service, &header, &request) != RCL_RET_OK)
    {
        return;
    }
    rclc_action_goal_handle_t* handle = findByUuid(server, request.goal_info.goal_id.uuid);
    if (!handle || !handle->goal_accepted)
    {
        sendCancelAnswer(impl, &header, kCancelUnknownGoal, nullptr);
        return;
    }
    // Just ACCEPTED and EXECUTING lead to CANCELING. For instance, a second cancel request for a
    // goal that is already CANCELING finds no transition, gets UNKNOWN back and is answered with
    // code 3.
    if (rcl_action_transition_goal_state(handle->status, GOAL_EVENT_CANCEL_GOAL) != GOAL_STATE_CANCELING)
    {
        sendCancelAnswer(impl, &header, kCancelGoalTerminated, nullptr);
        return;
    }
    // Stored in the handle because the answer is sent after the callback has decided, when this
    // local header no longer exists.
    handle->cancel_request_header = header;
    handle->status = GOAL_STATE_CANCELING;
    handle->available_cancel_response = true;
}

// Runs the callbacks for what the take functions flagged in this round. Each flag is cleared
// before its callback, so a request is handled once. A failed goal answer is remembered in the
// return value, but the remaining handles are still served.
rcl_ret_t executeHandles(rclc_action_server_t* server, rcl_action_server_impl_s* impl, void* context)
{
    rcl_ret_t result = RCL_RET_OK;
    rclc_action_goal_handle_t* next = nullptr;
    for (rclc_action_goal_handle_t* handle = server->used_goal_handles; handle; handle = next)
    {
        // Read before anything else, because releaseHandle() relinks the handle into the free list
        // and its next pointer would then lead there.
        next = handle->next;
        if (handle->available_goal_response)
        {
            handle->available_goal_response = false;
            // Without a goal callback each goal is rejected. Any verdict other than ACCEPTED,
            // error codes included, also counts as a rejection.
            rcl_ret_t verdict =
                server->goal_callback ? server->goal_callback(handle, context) : RCL_RET_ACTION_GOAL_REJECTED;
            bool accepted = verdict == RCL_RET_ACTION_GOAL_ACCEPTED;
            if (accepted)
            {
                // The state is set before the answer goes out. From here on result and cancel
                // requests can find the goal, since both test goal_accepted.
                handle->status = GOAL_STATE_ACCEPTED;
                handle->goal_accepted = true;
            }
            if (sendGoalAnswer(impl, handle, accepted) != RCL_RET_OK)
            {
                result = RCL_RET_ERROR;
            }
            if (!accepted)
            {
                // A rejected goal frees its handle at once; the continue keeps the code below from
                // touching the cleared handle.
                releaseHandle(server, handle);
                continue;
            }
        }
        if (handle->available_cancel_response)
        {
            handle->available_cancel_response = false;
            // A server without a cancel callback refuses each cancellation.
            bool cancel = server->cancel_callback && server->cancel_callback(handle, context);
            if (cancel)
            {
                // This tells the application to stop. The state remains CANCELING until the
                // application ends the goal with rclc_action_send_result().
                handle->goal_cancelled = true;
            }
            else
            {
                // The goal goes on after a refusal. takeCancelRequest() had already set CANCELING,
                // so the state has to be moved off it here, and later cancel requests are again
                // possible.
                handle->status = GOAL_STATE_EXECUTING;
            }
            sendCancelAnswer(impl, &handle->cancel_request_header, cancel ? kCancelNone : kCancelRejected,
                             cancel ? handle : nullptr);
        }
    }
    return result;
}

// Frees the goals whose result has been sent. It runs at the start of the next round and not
// inside rclc_action_send_result(), so the application's handle pointer stays usable until then;
// after that it may belong to another goal.
void releaseFinishedHandles(rclc_action_server_t* server)
{
    rclc_action_goal_handle_t* next = nullptr;
    for (rclc_action_goal_handle_t* handle = server->used_goal_handles; handle; handle = next)
    {
        next = handle->next;
        if (isTerminal(handle->status) && !handle->available_result_response)
        {
            releaseHandle(server, handle);
        }
    }
}

// For "/fibonacci" and "send_goal" this gives "/fibonacci/_action/send_goal". The caller frees the
// string with the same allocator; null means that there was no memory.
char* childName(const char* action_name, const char* suffix, rcl_allocator_t a)
{
    return rcutils_format_string(a, "%s/_action/%s", action_name, suffix);
}

} // namespace

extern "C"
{

    // Looks the pair of state and event up in a table of permitted moves; anything else gives
    // UNKNOWN. EXECUTING with SUCCEED gives SUCCEEDED, whereas ACCEPTED with SUCCEED gives UNKNOWN
    // because a goal has to execute first. The function changes no goal: storing the new state is
    // up to the caller.
    rcl_action_goal_state_t rcl_action_transition_goal_state(const rcl_action_goal_state_t state,
                                                             const rcl_action_goal_event_t event)
    {
        struct Transition
        {
            int from;
            rcl_action_goal_event_t event;
            int to;
        };
        static const Transition kTransitions[] = {
            {GOAL_STATE_ACCEPTED, GOAL_EVENT_EXECUTE, GOAL_STATE_EXECUTING},
            {GOAL_STATE_ACCEPTED, GOAL_EVENT_CANCEL_GOAL, GOAL_STATE_CANCELING},
            {GOAL_STATE_EXECUTING, GOAL_EVENT_CANCEL_GOAL, GOAL_STATE_CANCELING},
            {GOAL_STATE_EXECUTING, GOAL_EVENT_SUCCEED, GOAL_STATE_SUCCEEDED},
            {GOAL_STATE_EXECUTING, GOAL_EVENT_ABORT, GOAL_STATE_ABORTED},
            {GOAL_STATE_CANCELING, GOAL_EVENT_CANCELED, GOAL_STATE_CANCELED},
            {GOAL_STATE_CANCELING, GOAL_EVENT_SUCCEED, GOAL_STATE_SUCCEEDED},
            {GOAL_STATE_CANCELING, GOAL_EVENT_ABORT, GOAL_STATE_ABORTED},
        };
        for (const Transition& t : kTransitions)
        {
            if (t.from == state && t.event == event)
            {
                return static_cast<rcl_action_goal_state_t>(t.to);
            }
        }
        return static_cast<rcl_action_goal_state_t>(GOAL_STATE_UNKNOWN);
    }

    rcl_action_goal_info_t rcl_action_get_zero_initialized_goal_info(void)
    {
        rcl_action_goal_info_t info;
        memset(&info, 0, sizeof info);
        return info;
    }

    // The null pointer matters: rcl_action_server_init() takes any other value as a server already
    // initialised and refuses it.
    rcl_action_server_t rcl_action_get_zero_initialized_server(void)
    {
        return rcl_action_server_t{nullptr};
    }

    rcl_action_server_options_t rcl_action_server_get_default_options(void)
    {
        rcl_action_server_options_t options;
        memset(&options, 0, sizeof options);
        options.goal_service_qos = rmw_qos_profile_services_default;
        options.cancel_service_qos = rmw_qos_profile_services_default;
        options.result_service_qos = rmw_qos_profile_services_default;
        options.feedback_topic_qos = rmw_qos_profile_default;
        options.status_topic_qos = rcl_action_qos_profile_status_default;
        options.allocator = rcl_get_default_allocator();
        // Fifteen minutes, 900000000000 ns. The LL suffix makes the product 64 bits wide, as it
        // does not fit into 32.
        options.result_timeout.nanoseconds = 15LL * 60 * 1000000000LL;
        return options;
    }

    // Builds the three services and two publishers of an action. The steps share one return code,
    // so the first failure skips the rest, and one block at the end undoes whatever exists. On
    // failure the server is left with a null impl and can be initialised again.
    rcl_ret_t rcl_action_server_init(rcl_action_server_t* action_server, rcl_node_t* node, rcl_clock_t* clock,
                                     const rosidl_action_type_support_t* type_support,
                                     const char* action_name, const rcl_action_server_options_t* options)
    {
        RCL_CHECK_ARGUMENT_FOR_NULL(action_server, RCL_RET_INVALID_ARGUMENT);
        if (!rcl_node_is_valid(node))
        {
            return RCL_RET_NODE_INVALID;
        }
        if (!clock || !type_support || !action_name || !options)
        {
            return RCL_RET_INVALID_ARGUMENT;
        }
        if (action_server->impl)
        {
            RCL_SET_ERROR_MSG("action server already initialized, or memory was uninitialized");
            return RCL_RET_ALREADY_INIT;
        }
        if (action_name[0] == '\0')
        {
            return RCL_RET_ACTION_NAME_INVALID;
        }
        rcl_allocator_t a = options->allocator;
        // Zeroed memory is needed: rcl expects services and publishers to be zero-initialised
        // before init, and the clean-up after a failure also meets the ones that were not reached.
        auto* impl = static_cast<rcl_action_server_impl_s*>(
            a.zero_allocate(1, sizeof(rcl_action_server_impl_s), a.state));
        if (!impl)
        {
            return RCL_RET_BAD_ALLOC;
        }
        impl->options = *options;
        impl->type_support = type_support;
        impl->node = node;
        impl->action_name = rcutils_strdup(action_name, a);
        char* goal = childName(action_name, "send_goal", a);
        char* cancel = childName(action_name, "cancel_goal", a);
        char* result = childName(action_name, "get_result", a);
        char* feedback = childName(action_name, "feedback", a);
        char* status = childName(action_name, "status", a);
        // One check covers all six allocations, so there is a single failure path for them.
        rcl_ret_t ret = (impl->action_name && goal && cancel && result && feedback && status)
                            ? RCL_RET_OK
                            : RCL_RET_BAD_ALLOC;
        auto serviceOptions = [&](const rmw_qos_profile_t& qos)
        {
            rcl_service_options_t o = rcl_service_get_default_options();
            o.qos = qos;
            o.allocator = a;
            return o;
        };
        auto publisherOptions = [&](const rmw_qos_profile_t& qos)
        {
            rcl_publisher_options_t o = rcl_publisher_get_default_options();
            o.qos = qos;
            o.allocator = a;
            return o;
        };
        rcl_service_options_t goal_options = serviceOptions(options->goal_service_qos);
        rcl_service_options_t cancel_options = serviceOptions(options->cancel_service_qos);
        rcl_service_options_t result_options = serviceOptions(options->result_service_qos);
        rcl_publisher_options_t feedback_options = publisherOptions(options->feedback_topic_qos);
        rcl_publisher_options_t status_options = publisherOptions(options->status_topic_qos);
        if (ret == RCL_RET_OK)
        {
            ret = rcl_service_init(&impl->goal_service, node, type_support->goal_service_type_support, goal,
                                   &goal_options);
        }
        if (ret == RCL_RET_OK)
        {
            ret = rcl_service_init(&impl->cancel_service, node, type_support->cancel_service_type_support,
                                   cancel, &cancel_options);
        }
        if (ret == RCL_RET_OK)
        {
            ret = rcl_service_init(&impl->result_service, node, type_support->result_service_type_support,
                                   result, &result_options);
        }
        if (ret == RCL_RET_OK)
        {
            ret =
                rcl_publisher_init(&impl->feedback_publisher, node,
                                   type_support->feedback_message_type_support, feedback, &feedback_options);
        }
        if (ret == RCL_RET_OK)
        {
            ret = rcl_publisher_init(&impl->status_publisher, node, type_support->status_message_type_support,
                                     status, &status_options);
        }
        // The names served just for the init calls above and are freed on success and failure
        // alike.
        for (char* name : {goal, cancel, result, feedback, status})
        {
            a.deallocate(name, a.state);
        }
        // Attached even after a failure, because rcl_action_server_fini() reaches the partly built
        // server through this pointer.
        action_server->impl = impl;
        if (ret != RCL_RET_OK)
        {
            // The message is copied first, since finalising may set or replace the error state; it
            // is put back afterwards so that the caller sees the original cause.
            rcl_error_string_t error = rcl_get_error_string();
            rcl_action_server_fini(action_server, node);
            rcl_reset_error();
            RCL_SET_ERROR_MSG(error.str);
            // The caller passed just an action name, so a complaint about a derived service or
            // topic name is reported as a bad action name.
            return ret == RCL_RET_SERVICE_NAME_INVALID || ret == RCL_RET_TOPIC_NAME_INVALID
                       ? RCL_RET_ACTION_NAME_INVALID
                       : ret;
        }
        return RCL_RET_OK;
    }

    // Finalises the entities and then frees the server's memory. A failure is noted but does not
    // stop the rest, so the memory is released in any case. Calling it again is harmless, as a
    // null impl returns OK.
    rcl_ret_t rcl_action_server_fini(rcl_action_server_t* action_server, rcl_node_t* node)
    {
        RCL_CHECK_ARGUMENT_FOR_NULL(action_server, RCL_RET_ACTION_SERVER_INVALID);
        rcl_action_server_impl_s* impl = action_server->impl;
        if (!impl)
        {
            return RCL_RET_OK;
        }
        rcl_ret_t ret = RCL_RET_OK;
        for (rcl_service_t* service : {&impl->goal_service, &impl->cancel_service, &impl->result_service})
        {
            if (rcl_service_fini(service, node) != RCL_RET_OK)
            {
                ret = RCL_RET_ERROR;
            }
        }
        for (rcl_publisher_t* publisher : {&impl->feedback_publisher, &impl->status_publisher})
        {
            if (rcl_publisher_fini(publisher, node) != RCL_RET_OK)
            {
                ret = RCL_RET_ERROR;
            }
        }
        // Copied out because the allocator lives inside the memory that is about to be freed.
        rcl_allocator_t a = impl->options.allocator;
        a.deallocate(impl->action_name, a.state);
        a.deallocate(impl, a.state);
        action_server->impl = nullptr;
        return ret;
    }

    const char* rcl_action_server_get_action_name(const rcl_action_server_t* action_server)
    {
        return (action_server && action_server->impl) ? action_server->impl->action_name : nullptr;
    }

    bool rcl_action_server_is_valid(const rcl_action_server_t* action_server)
    {
        return action_server && action_server->impl;
    }

    // Clears the whole struct, so it must not be called on a live server. Goal handles and
    // callbacks are still missing afterwards and come from uros::actionServerAddHandles(); until
    // then no goal request is taken.
    rcl_ret_t rclc_action_server_init_default(rclc_action_server_t* action_server, rcl_node_t* node,
                                              rclc_support_t* support,
                                              const rosidl_action_type_support_t* type_support,
                                              const char* action_name)
    {
        RCL_CHECK_ARGUMENT_FOR_NULL(action_server, RCL_RET_INVALID_ARGUMENT);
        RCL_CHECK_ARGUMENT_FOR_NULL(support, RCL_RET_INVALID_ARGUMENT);
        memset(action_server, 0, sizeof *action_server);
        action_server->rcl_handle = rcl_action_get_zero_initialized_server();
        // The pointer is kept, so the support object's allocator must outlive the server:
        // rclc_action_server_fini() frees the handles through it.
        action_server->allocator = support->allocator;
        rcl_action_server_options_t options = rcl_action_server_get_default_options();
        options.allocator = *support->allocator;
        return rcl_action_server_init(&action_server->rcl_handle, node, &support->clock, type_support,
                                      action_name, &options);
    }

    // Besides the rcl server this frees the array of goal handles, so handle pointers still held
    // by the application become invalid. The goal request records belong to the caller and are
    // left alone.
    rcl_ret_t rclc_action_server_fini(rclc_action_server_t* action_server, rcl_node_t* node)
    {
        RCL_CHECK_ARGUMENT_FOR_NULL(action_server, RCL_RET_INVALID_ARGUMENT);
        rcl_ret_t ret = rcl_action_server_fini(&action_server->rcl_handle, node);
        if (action_server->goal_handles_memory && action_server->allocator)
        {
            action_server->allocator->deallocate(action_server->goal_handles_memory,
                                                 action_server->allocator->state);
        }
        action_server->goal_handles_memory = nullptr;
        action_server->goal_handles_memory_size = 0;
        action_server->free_goal_handles = nullptr;
        action_server->used_goal_handles = nullptr;
        return ret;
    }

    // Ends a goal by answering the client's get_result request. Handle and response stay with the
    // caller, and the terminal status is stored after a successful send, so a call that had to
    // wait or failed can be repeated.
    rcl_ret_t rclc_action_send_result(rclc_action_goal_handle_t* goal_handle, rcl_action_goal_state_t status,
                                      void* ros_response)
    {
        RCL_CHECK_ARGUMENT_FOR_NULL(goal_handle, RCL_RET_INVALID_ARGUMENT);
        RCL_CHECK_ARGUMENT_FOR_NULL(ros_response, RCL_RET_INVALID_ARGUMENT);
        if (!isTerminal(status))
        {
            RCL_SET_ERROR_MSG("a result carries SUCCEEDED, CANCELED or ABORTED");
            return RCL_RET_INVALID_ARGUMENT;
        }
        rcl_action_server_impl_s* impl = serverImpl(goal_handle->action_server);
        if (!impl)
        {
            return RCL_RET_ACTION_SERVER_INVALID;
        }
        if (!goal_handle->goal_accepted || !goal_handle->available_result_response)
        {
            // The answer goes to the client's get_result request: until it arrives, try again later.
            return RCLC_RET_ACTION_WAIT_RESULT_REQUEST;
        }
        const Members* members = responseMembers(impl->type_support->result_service_type_support);
        long status_at = fieldOffset(members, "status");
        if (status_at < 0)
        {
            RCL_SET_ERROR_MSG("GetResult response type without a 'status' field");
            return RCL_RET_ERROR;
        }
        // The status travels inside the caller's response and is overwritten here, so the caller
        // need not fill it in.
        static_cast<int8_t*>(ros_response)[status_at] = status;
        rcl_ret_t ret =
            rcl_send_response(&impl->result_service, &goal_handle->result_request_header, ros_response);
        if (ret == RCL_RET_OK)
        {
            // Both values together let releaseFinishedHandles() recycle the handle in the next
            // round.
            goal_handle->status = status;
            goal_handle->available_result_response = false;
        }
        return ret;
    }

    // Stamps the goal's id into the caller's message and publishes it, so that clients can tell
    // whose feedback it is. The id field is found by name, as the message type differs per action.
    rcl_ret_t rclc_action_publish_feedback(rclc_action_goal_handle_t* goal_handle, void* ros_feedback)
    {
        RCL_CHECK_ARGUMENT_FOR_NULL(goal_handle, RCL_RET_INVALID_ARGUMENT);
        RCL_CHECK_ARGUMENT_FOR_NULL(ros_feedback, RCL_RET_INVALID_ARGUMENT);
        rcl_action_server_impl_s* impl = serverImpl(goal_handle->action_server);
        if (!impl)
        {
            return RCL_RET_ACTION_SERVER_INVALID;
        }
        const Members* members = uros_cdr_members_of(impl->type_support->feedback_message_type_support);
        long goal_id_at = fieldOffset(members, "goal_id");
        if (goal_id_at < 0)
        {
            RCL_SET_ERROR_MSG("feedback message type without a 'goal_id' field");
            return RCL_RET_ERROR;
        }
        memcpy(static_cast<uint8_t*>(ros_feedback) + goal_id_at, goal_handle->goal_id.uuid, UUID_SIZE);
        return rcl_publish(&impl->feedback_publisher, ros_feedback, nullptr);
    }

} // extern "C"

// Gives the server its pool of goal handles, which bounds the number of goals held at one time.
// The request memory must cover count times request_size bytes and outlive the server's use of it.
// A second call is refused, since handles in use could point into the first array.
rcl_ret_t uros::actionServerAddHandles(rclc_action_server_t* server, size_t count, void* requests,
                                       size_t request_size,
                                       rclc_action_server_handle_goal_callback_t goal_callback,
                                       rclc_action_server_handle_cancel_callback_t cancel_callback)
{
    // A record must hold at least a goal id, because takeGoalRequest() copies UUID_SIZE bytes from
    // its start.
    if (!server || !serverImpl(server) || !server->allocator || count == 0 || !requests ||
        request_size < UUID_SIZE)
    {
        return RCL_RET_INVALID_ARGUMENT;
    }
    if (server->goal_handles_memory)
    {
        RCL_SET_ERROR_MSG("action server already has goal handles");
        return RCL_RET_ALREADY_INIT;
    }
    const rcl_allocator_t* a = server->allocator;
    auto* handles = static_cast<rclc_action_goal_handle_t*>(
        a->zero_allocate(count, sizeof(rclc_action_goal_handle_t), a->state));
    if (!handles)
    {
        return RCL_RET_BAD_ALLOC;
    }
    server->goal_handles_memory = handles;
    server->goal_handles_memory_size = count;
    server->free_goal_handles = nullptr;
    server->used_goal_handles = nullptr;
    // Built from the back so that the free list starts with handles[0]. With three records of 64
    // bytes the handles get the offsets 128, 64 and 0 in this order. The test comes before the
    // decrement takes effect, so the unsigned index does not wrap inside the loop.
    for (size_t i = count; i-- > 0;)
    {
        handles[i].action_server = server;
        handles[i].ros_goal_request = reinterpret_cast<struct Generic_SendGoal_Request*>(
            static_cast<uint8_t*>(requests) + i * request_size);
        handles[i].next = server->free_goal_handles;
        server->free_goal_handles = &handles[i];
    }
    server->goal_callback = goal_callback;
    server->cancel_callback = cancel_callback;
    return RCL_RET_OK;
}

bool uros::actionServerReady(rclc_action_server_t* server)
{
    rcl_action_server_impl_s* impl = serverImpl(server);
    if (!impl)
    {
        return false;
    }
    // A goal request counts just while a handle is free. Otherwise the executor would be woken
    // again and again for a request that takeGoalRequest() leaves in the queue.
    bool goal_waiting = server->free_goal_handles && serviceHasRequest(&impl->goal_service);
    return goal_waiting || serviceHasRequest(&impl->cancel_service) ||
           serviceHasRequest(&impl->result_service);
}

bool uros::actionServerHasData(rclc_action_server_t* server)
{
    return serverImpl(server) != nullptr;
}

// The order matters: finished handles are freed first so that a goal request can use one in the
// same round, and the callbacks run last so that they see what was just taken. Each service yields
// at most one request per round, so further ones wait for the next.
rcl_ret_t uros::actionServerProcess(rclc_action_server_t* server, void* context)
{
    rcl_action_server_impl_s* impl = serverImpl(server);
    if (!impl)
    {
        return RCL_RET_ACTION_SERVER_INVALID;
    }
    releaseFinishedHandles(server);
    takeGoalRequest(server, impl);
    takeResultRequest(server, impl);
    takeCancelRequest(server, impl);
    return executeHandles(server, impl, context);
}
