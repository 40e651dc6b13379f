/*
 * Turns node, publisher and service calls into requests on one XRCE session, and holds incoming
 * service requests until they are taken. create() has to succeed first; publishers and services
 * then need the id that createParticipant() hands out. Outgoing messages are encoded into a buffer
 * kept with their endpoint and written to the session from there. Incoming requests run the other
 * way: session callback, queueRequest(), a linked list per service, then hasRequest() or
 * takeRequest(). table_lock_ guards these lists, both endpoint tables and the sample count that
 * the services share.
 */
#include "context.hpp"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <new>
#include <thread>

#include <rcutils/logging_macros.h>

#include "rcl/error_handling.h"

namespace uros
{

namespace
{

// Both flags go with each creation request here, so an object the agent still holds under the same
// id need not make the creation fail.
constexpr uint8_t kCreationMode = uxr::kCreationReuse | uxr::kCreationReplace;
constexpr int kSessionOpenAttempts = 10;
constexpr int kSessionOpenIntervalMs = 1000;

// Only an explicit best-effort setting selects the best-effort stream; system default and unknown
// values go reliable. toXrceQos() makes the same test, so an endpoint's stream and its declared
// reliability agree.
uxr::StreamId streamFor(const rmw_qos_profile_t& qos)
{
    return qos.reliability == RMW_QOS_POLICY_RELIABILITY_BEST_EFFORT ? uxr::kBestEffortStream
                                                                     : uxr::kReliableStream;
}

// The monotonic clock (CLOCK_MONOTONIC) that the session's time-outs and rcl's steady clock read.
int64_t steadyNanos()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

} // namespace

// Copies the namespace with each "__" turned into "::", then adds the DDS decoration:
// "std_msgs__msg" and "String" give "std_msgs::msg::dds_::String_". The single underscore in
// "std_msgs" stays. A null or empty namespace gives just "dds_::String_", without a leading "::".
bool ddsTypeName(const uros_cdr_members_t* members, char* out, size_t size)
{
    // The introspection namespace is "pkg__msg"; DDS wants "pkg::msg".
    char name_space[RMW_UXRCE_TYPE_NAME_MAX_LENGTH];
    size_t n = 0;
    for (const char* p = members->message_namespace_; p && *p; ++p)
    {
        // Checked before either branch: the longer one writes two characters, and the terminator
        // after the loop needs one more.
        if (n + 2 >= sizeof name_space)
        {
            return false;
        }
        if (p[0] == '_' && p[1] == '_')
        {
            name_space[n++] = ':';
            name_space[n++] = ':';
            // Steps over the second underscore; the loop's own increment steps over the first.
            ++p;
        }
        else
        {
            name_space[n++] = *p;
        }
    }
    name_space[n] = '\0';
    int written = snprintf(out, size, "%s%sdds_::%s_", name_space, n ? "::" : "", members->message_name_);
    // snprintf returns the length it wanted to write, without the terminator. A result equal to
    // size is therefore already cut: 10 characters do not fit in 10 bytes.
    return written > 0 && static_cast<size_t>(written) < size;
}

// Plain joining, with no slash added: "rt" and "/chatter" give "rt/chatter", while "rq", "/add"
// and "Request" give "rq/addRequest". The slash has to come with ros_name.
bool ddsTopicName(const char* prefix, const char* ros_name, const char* suffix, char* out, size_t size)
{
    int written = snprintf(out, size, "%s%s%s", prefix, ros_name, suffix);
    return written > 0 && static_cast<size_t>(written) < size;
}

uxr::EndpointQos toXrceQos(const rmw_qos_profile_t& qos)
{
    uxr::EndpointQos out;
    out.reliability = qos.reliability == RMW_QOS_POLICY_RELIABILITY_BEST_EFFORT ? uxr::Reliability::BestEffort
                                                                                : uxr::Reliability::Reliable;
    // As with reliability, one value is singled out and the rest share the other result: system
    // default durability becomes transient local here, and system default history becomes keep
    // last below.
    out.durability = qos.durability == RMW_QOS_POLICY_DURABILITY_VOLATILE ? uxr::Durability::Volatile
                                                                          : uxr::Durability::TransientLocal;
    out.history = qos.history == RMW_QOS_POLICY_HISTORY_KEEP_ALL ? uxr::HistoryKind::KeepAll
                                                                 : uxr::HistoryKind::KeepLast;
    // Clamped because the wire field has 16 bits: a depth of 70000 becomes 65535, where a bare
    // cast would wrap it to 4464.
    out.depth = qos.depth > 0xFFFF ? 0xFFFF : static_cast<uint16_t>(qos.depth);
    return out;
}

// The parentheses in T() matter: they zero the endpoint structs before construction, so buffers
// and list heads start null and capacities and counts at 0. encode() and queueRequest() rely on
// that. Returns nullptr, with no error message set, when the allocator has no memory.
template <typename T> T* Context::make()
{
    void* memory = allocator_.allocate(sizeof(T), allocator_.state);
    return memory ? new (memory) T() : nullptr;
}

// Frees the object alone. The endpoint structs hold raw pointers, so their encode buffer and
// queued samples must be freed before this call.
template <typename T> void Context::release(T* object)
{
    if (object)
    {
        object->~T();
        allocator_.deallocate(object, allocator_.state);
    }
}

Context* Context::create(const rmw_init_options_t& options, rcl_allocator_t allocator, rmw_ret_t* ret)
{
    *ret = RMW_RET_ERROR;
    if (!options.impl)
    {
        RCL_SET_ERROR_MSG("init options carry no agent address");
        *ret = RMW_RET_INVALID_ARGUMENT;
        return nullptr;
    }
    void* memory = allocator.allocate(sizeof(Context), allocator.state);
    if (!memory)
    {
        *ret = RMW_RET_BAD_ALLOC;
        return nullptr;
    }
    Context* context = new (memory) Context();
    // open() undoes its own partial work when it fails, so only the object and its memory are left
    // to release. *ret still holds the RMW_RET_ERROR set at the top.
    if (!context->open(*options.impl, allocator))
    {
        context->~Context();
        allocator.deallocate(memory, allocator.state);
        return nullptr;
    }
    Context* none = nullptr;
    // Succeeds only when the slot is empty, so a second context does not displace the first one
    // from the process-wide calls. It works normally otherwise, but it is not moved into the slot
    // when the first is destroyed.
    currentSlot().compare_exchange_strong(none, context);
    *ret = RMW_RET_OK;
    return context;
}

bool Context::open(const rmw_init_options_impl_s& transport, rcl_allocator_t allocator)
{
    // Stored before anything can fail or allocate: make(), release() and encode() all go through
    // this copy.
    allocator_ = allocator;
    if (!transport_.open(transport.agent_address, transport.agent_port))
    {
        RCL_SET_ERROR_MSG_WITH_FORMAT_STRING("cannot open UDP transport to %s:%s", transport.agent_address,
                                             transport.agent_port);
        return false;
    }
    uxr::SessionConfig config;
    config.client_key = transport.client_key;
    config.reliable_input_history = RMW_UXRCE_STREAM_HISTORY_INPUT;
    config.reliable_output_history = RMW_UXRCE_STREAM_HISTORY_OUTPUT;
    config.mtu = RMW_UXRCE_TRANSPORT_MTU;
    session_ = uxr::Session::create(transport_, config);
    if (!session_)
    {
        RCL_SET_ERROR_MSG("cannot create the XRCE session (heap exhausted?)");
        transport_.close();
        return false;
    }
    // Registered before the session opens, so the handler is in place from the first message the
    // session processes.
    session_->set_request_callback(&Context::onRequest, this);
    uint8_t agent_status = uxr::status::kNoStatus;
    if (!session_->open(kSessionOpenAttempts, kSessionOpenIntervalMs, &agent_status))
    {
        RCL_SET_ERROR_MSG_WITH_FORMAT_STRING("agent at %s:%s refused or did not answer the session (%s)",
                                             transport.agent_address, transport.agent_port,
                                             uxr::status_name(agent_status));
        // The session was created on top of transport_, so it goes first and the transport is
        // closed after it; destroy() keeps the same order.
        uxr::Session::destroy(session_);
        session_ = nullptr;
        transport_.close();
        return false;
    }
    return true;
}

// Ends the process-wide uses first, then the session, then the memory. It must not be called from
// inside a withCurrent() use of the same context: it would wait for a use that cannot end until it
// returns. Other tasks must have stopped using the context and its endpoints directly, since only
// withCurrent() uses are waited for.
void Context::destroy(Context* context)
{
    if (!context)
    {
        return;
    }
    Context* expected = context;
    // The slot is cleared before the count is read, while CurrentUse raises the count before it
    // reads the slot. Whichever way the two interleave, either the count seen here includes the
    // use or the use finds the slot empty. Swapping the order on either side would let a use keep
    // a context that is being freed. A context that is not in the slot skips the wait.
    if (currentSlot().compare_exchange_strong(expected, nullptr))
    {
        // A use that began before the slot was cleared may still hold the context (at most one
        // ping or sync time-out); one that begins now finds the slot empty.
        while (currentUses().load() != 0)
        {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    context->session_->close(0, 1);
    // Entities still registered belong to callers that never finalised them; their memory goes too.
    for (ServiceEndpoint*& service : context->services_)
    {
        if (service)
        {
            // freeSamples() locks table_lock_ itself, and the mutex is not recursive, so this loop
            // must not hold it. No deletion is sent for these entities; the session they belong to
            // has just been closed.
            context->freeSamples(service);
            context->allocator_.deallocate(service->buffer, context->allocator_.state);
            context->release(service);
            service = nullptr;
        }
    }
    for (PublisherEndpoint*& publisher : context->publishers_)
    {
        if (publisher)
        {
            context->allocator_.deallocate(publisher->buffer, context->allocator_.state);
            context->release(publisher);
            publisher = nullptr;
        }
    }
    uxr::Session::destroy(context->session_);
    context->transport_.close();
    // Copied out because the destructor ends the life of allocator_, which is still needed to free
    // the memory under the object.
    rcl_allocator_t allocator = context->allocator_;
    context->~Context();
    allocator.deallocate(context, allocator.state);
}

// A function-local static is initialised once, on first use and thread-safely, so the slot works
// whichever static object calls it first.
std::atomic<Context*>& Context::currentSlot()
{
    static std::atomic<Context*> current{nullptr};
    return current;
}

std::atomic<int>& Context::currentUses()
{
    static std::atomic<int> uses{0};
    return uses;
}

// The flag is cleared before the attempt and set again only on success. A failed resynchronisation
// therefore also cancels an earlier success, and readers see false while one is under way.
bool Context::syncTime(int timeout_ms)
{
    epoch_synchronized_.store(false);
    bool synchronized = session_->sync_time(timeout_ms);
    if (synchronized)
    {
        epoch_synchronized_.store(true);
    }
    return synchronized;
}

// Blocks for up to kCreationTimeoutMs on one creation request. It takes the session call's return
// value directly, where 0 means that nothing was queued, so creation steps can be chained with &&
// and stop at the first failure.
bool Context::awaitStatus(uint16_t request_id)
{
    if (request_id == 0)
    {
        RCL_SET_ERROR_MSG("XRCE output buffer full: entity request not sent");
        return false;
    }
    uint8_t status = uxr::status::kNoStatus;
    if (!session_->run_until_all_status(kCreationTimeoutMs, &request_id, &status, 1))
    {
        RCL_SET_ERROR_MSG_WITH_FORMAT_STRING("agent answered entity creation with %s",
                                             uxr::status_name(status));
        return false;
    }
    return true;
}

rmw_ret_t Context::createParticipant(size_t domain_id, const char* name_space, const char* name,
                                     uxr::ObjectId* id)
{
    // Name and namespace each must fit the RMW's node-name room; the participant name made of both
    // is cut to that room, as the RMW cuts it.
    char participant_name[RMW_UXRCE_NODE_NAME_MAX_LENGTH];
    // The comparison is >= because the terminator needs a byte too. A name that is too long by
    // itself is refused; only the joined name below may be cut.
    if (strlen(name) >= sizeof participant_name || strlen(name_space) >= sizeof participant_name)
    {
        RCL_SET_ERROR_MSG_WITH_FORMAT_STRING("node name or namespace exceeds %d characters",
                                             RMW_UXRCE_NODE_NAME_MAX_LENGTH - 1);
        return RMW_RET_INVALID_ARGUMENT;
    }
    // The root namespace is left out to avoid a double slash: "/" and "talker" give "talker",
    // while "/robot" and "talker" give "/robot/talker".
    int written = strcmp(name_space, "/") == 0
                      ? snprintf(participant_name, sizeof participant_name, "%s", name)
                      : snprintf(participant_name, sizeof participant_name, "%s/%s", name_space, name);
    if (written < 0)
    {
        return RMW_RET_ERROR;
    }
    if (static_cast<size_t>(written) >= sizeof participant_name)
    {
        RCUTILS_LOG_WARN_NAMED("rmw_microxrcedds",
                               "namespace and node name exceed %d characters: participant name cut to \"%s\"",
                               RMW_UXRCE_NODE_NAME_MAX_LENGTH - 1, participant_name);
    }
    *id = session_->new_object_id(uxr::ObjectKind::Participant);
    // *id is already assigned at this point, so the caller finds an id in it even when the
    // creation fails; only RMW_RET_OK says that the agent has the participant.
    uint16_t request = session_->create_participant(
        uxr::kReliableStream, *id, static_cast<int16_t>(domain_id), participant_name, kCreationMode);
    return awaitStatus(request) ? RMW_RET_OK : RMW_RET_ERROR;
}

void Context::deleteObject(uxr::ObjectId id)
{
    // Deletion is not waited for: it goes out best effort, so that finalising never blocks on an
    // agent that is gone.
    uxr::StreamId stream = kDestroyTimeoutMs > 0 ? uxr::kReliableStream : uxr::kBestEffortStream;
    uint16_t request = session_->delete_object(stream, id);
    // With kDestroyTimeoutMs above 0 this blocks for up to that long per object. The status is
    // read but not reported, as the local side is torn down either way. Otherwise the flush pushes
    // the request out at once.
    if (kDestroyTimeoutMs > 0 && request)
    {
        uint8_t status = 0;
        session_->run_until_all_status(kDestroyTimeoutMs, &request, &status, 1);
    }
    else
    {
        session_->flush();
    }
}

// Works from the cheapest failure to the dearest: names, memory, a table slot, and only then the
// agent. Up to the slot check nothing exists remotely, so release() is enough to back out; after
// it, destroyPublisher() has to undo everything.
PublisherEndpoint* Context::createPublisher(uxr::ObjectId participant, const char* topic_name,
                                            const rosidl_message_type_support_t* ts,
                                            const rmw_qos_profile_t& qos)
{
    const uros_cdr_members_t* members = uros_cdr_members_of(ts);
    char type_name[RMW_UXRCE_TYPE_NAME_MAX_LENGTH];
    char dds_topic[RMW_UXRCE_TOPIC_NAME_MAX_LENGTH];
    if (!members || !ddsTypeName(members, type_name, sizeof type_name) ||
        !ddsTopicName("rt", topic_name, "", dds_topic, sizeof dds_topic))
    {
        RCL_SET_ERROR_MSG("type support without introspection, or topic or type name too long");
        return nullptr;
    }
    PublisherEndpoint* publisher = make<PublisherEndpoint>();
    if (!publisher)
    {
        return nullptr;
    }
    size_t slot = 0;
    {
        // Search and reservation share one lock hold, so two tasks cannot pick the same slot. The
        // result stays in the local slot, which equals RMW_UXRCE_MAX_PUBLISHERS when the table is
        // full and can be tested after unlocking.
        std::lock_guard<std::mutex> guard(table_lock_);
        while (slot < RMW_UXRCE_MAX_PUBLISHERS && publishers_[slot])
        {
            ++slot;
        }
        if (slot < RMW_UXRCE_MAX_PUBLISHERS)
        {
            publishers_[slot] = publisher;
        }
    }
    if (slot == RMW_UXRCE_MAX_PUBLISHERS)
    {
        RCL_SET_ERROR_MSG("all publisher slots of the RMW are in use");
        release(publisher);
        return nullptr;
    }
    // Filling the fields after the endpoint has entered the table is fine for publishers: the
    // table limits their number and lets destroy() find leftovers, but no callback looks one up.
    // Services differ, see createService().
    publisher->members = members;
    publisher->stream = streamFor(qos);
    publisher->topic = session_->new_object_id(uxr::ObjectKind::Topic);
    publisher->publisher = session_->new_object_id(uxr::ObjectKind::Publisher);
    publisher->writer = session_->new_object_id(uxr::ObjectKind::DataWriter);
    // The order is fixed by the references: the writer names both the publisher and the topic, so
    // these must be confirmed first.
    bool ok =
        awaitStatus(session_->create_topic(uxr::kReliableStream, publisher->topic, participant, dds_topic,
                                           type_name, kCreationMode)) &&
        awaitStatus(session_->create_publisher(uxr::kReliableStream, publisher->publisher, participant,
                                               kCreationMode)) &&
        awaitStatus(session_->create_datawriter(uxr::kReliableStream, publisher->writer, publisher->publisher,
                                                publisher->topic, toXrceQos(qos), kCreationMode));
    if (!ok)
    {
        // Requests deletion of all three ids, including those whose creation was never reached;
        // deleteObject() ignores the outcome.
        destroyPublisher(publisher);
        return nullptr;
    }
    return publisher;
}

// Deletes on the agent in reverse order of creation, the writer before what it refers to.
// publisher->lock is not taken, so no publish() on this endpoint may be running or start later.
void Context::destroyPublisher(PublisherEndpoint* publisher)
{
    if (!publisher)
    {
        return;
    }
    deleteObject(publisher->writer);
    deleteObject(publisher->publisher);
    deleteObject(publisher->topic);
    {
        std::lock_guard<std::mutex> guard(table_lock_);
        for (PublisherEndpoint*& slot : publishers_)
        {
            if (slot == publisher)
            {
                slot = nullptr;
            }
        }
    }
    allocator_.deallocate(publisher->buffer, allocator_.state);
    release(publisher);
}

// Encodes into a buffer that grows and never shrinks; the caller must hold the lock that guards
// it. With a capacity of 64, a message of 100 bytes fails the first attempt, is measured, and gets
// a buffer of 100; a following one of 80 bytes then passes at the first attempt. A capacity of 0
// skips that attempt, as there is no buffer yet.
bool Context::encode(const uros_cdr_members_t* members, const void* message, uint8_t** buffer,
                     size_t* capacity, size_t* length)
{
    // The buffer kept from the last message usually fits: the size is only counted when it does not.
    if (*capacity != 0 && uros_cdr_serialize(members, message, *buffer, *capacity, length) && *length != 0)
    {
        return true;
    }
    size_t needed = uros_cdr_serialized_size(members, message);
    if (needed == 0)
    {
        RCL_SET_ERROR_MSG("message cannot be encoded");
        return false;
    }
    if (needed > *capacity)
    {
        // Kept in a separate pointer: when reallocation fails the old block is still valid, and
        // *buffer and *capacity must go on describing it for the next message.
        void* grown = allocator_.reallocate(*buffer, needed, allocator_.state);
        if (!grown)
        {
            RCL_SET_ERROR_MSG("no memory to encode the message");
            return false;
        }
        *buffer = static_cast<uint8_t*>(grown);
        *capacity = needed;
    }
    // The buffer now holds at least the measured size, so lack of room is ruled out as the cause
    // of a failure here.
    if (!uros_cdr_serialize(members, message, *buffer, *capacity, length))
    {
        RCL_SET_ERROR_MSG("message violates a bound of its type");
        return false;
    }
    return true;
}

rmw_ret_t Context::publish(PublisherEndpoint* publisher, const void* message)
{
    uxr::WriteTicket ticket;
    {
        // Held from encoding until write_data() returns, because a second publish() on this
        // endpoint would overwrite the same buffer. The wait for delivery comes after the lock is
        // gone, so a slow acknowledgement does not keep other tasks from encoding.
        std::lock_guard<std::mutex> guard(publisher->lock);
        size_t length = 0;
        if (!encode(publisher->members, message, &publisher->buffer, &publisher->capacity, &length))
        {
            return RMW_RET_ERROR;
        }
        ticket = session_->write_data(publisher->stream, publisher->writer, publisher->buffer, length);
    }
    if (!ticket.ok())
    {
        RCL_SET_ERROR_MSG("XRCE output buffer full or message too large for a best-effort stream");
        return RMW_RET_ERROR;
    }
    // On a best-effort stream RMW_RET_OK means handed to the session and flushed, not received. On
    // the reliable one it means acknowledged within kPublishTimeoutMs; an error there does not
    // prove that the message was lost.
    if (!publisher->stream.reliable())
    {
        session_->flush();
        return RMW_RET_OK;
    }
    if (!session_->wait_delivery(ticket, kPublishTimeoutMs))
    {
        RCL_SET_ERROR_MSG("agent did not acknowledge the message in time");
        return RMW_RET_ERROR;
    }
    return RMW_RET_OK;
}

ServiceEndpoint* Context::createService(uxr::ObjectId participant, const char* service_name,
                                        const rosidl_service_type_support_t* ts, const rmw_qos_profile_t& qos)
{
    const uros_cdr_service_members_t* members = uros_cdr_service_members_of(ts);
    char request_type[RMW_UXRCE_TYPE_NAME_MAX_LENGTH];
    char reply_type[RMW_UXRCE_TYPE_NAME_MAX_LENGTH];
    char request_topic[RMW_UXRCE_TOPIC_NAME_MAX_LENGTH];
    char reply_topic[RMW_UXRCE_TOPIC_NAME_MAX_LENGTH];
    if (!members || strlen(service_name) >= RMW_UXRCE_TOPIC_NAME_MAX_LENGTH ||
        !ddsTypeName(members->request_members_, request_type, sizeof request_type) ||
        !ddsTypeName(members->response_members_, reply_type, sizeof reply_type) ||
        !ddsTopicName("rq", service_name, "Request", request_topic, sizeof request_topic) ||
        !ddsTopicName("rr", service_name, "Reply", reply_topic, sizeof reply_topic))
    {
        RCL_SET_ERROR_MSG("service type support without introspection, or name too long");
        return nullptr;
    }
    ServiceEndpoint* service = make<ServiceEndpoint>();
    if (!service)
    {
        return nullptr;
    }
    service->request = members->request_members_;
    service->response = members->response_members_;
    service->stream = streamFor(qos);
    // 0 is reserved for keep all, so keep last with depth 0 is raised to 1. Even keep all is
    // limited by kMaxBufferedSamples, which the services share.
    service->depth = qos.history == RMW_QOS_POLICY_HISTORY_KEEP_ALL ? 0 : (qos.depth ? qos.depth : 1);
    bool lifespan_given = qos.lifespan.sec != 0 || qos.lifespan.nsec != 0;
    // Seconds and nanoseconds join into one count: 2 s and 500000000 ns give 2500000000. Larger
    // values than int64_t holds are clamped, since dropExpired() compares signed ages.
    uint64_t lifespan = qos.lifespan.sec * 1000000000ULL + qos.lifespan.nsec;
    service->lifespan_ns = !lifespan_given
                               ? kDefaultLifespanNs
                               : (lifespan > INT64_MAX ? INT64_MAX : static_cast<int64_t>(lifespan));
    // Must be set before the service enters the table: from then on queueRequest() may compare
    // this id from a session callback.
    service->replier = session_->new_object_id(uxr::ObjectKind::Replier);
    size_t slot = 0;
    {
        std::lock_guard<std::mutex> guard(table_lock_);
        while (slot < RMW_UXRCE_MAX_SERVICES && services_[slot])
        {
            ++slot;
        }
        if (slot < RMW_UXRCE_MAX_SERVICES)
        {
            services_[slot] = service;
        }
    }
    if (slot == RMW_UXRCE_MAX_SERVICES)
    {
        RCL_SET_ERROR_MSG("all service slots of the RMW are in use");
        release(service);
        return nullptr;
    }
    uxr::DeliveryControl control;
    // The service is already in the table when request_data() asks for deliveries, because
    // queueRequest() drops requests for a replier it cannot find. Only the creation is waited for;
    // the data request just has to be queued, and the flush below sends it.
    bool ok = awaitStatus(session_->create_replier(uxr::kReliableStream, service->replier, participant,
                                                   service_name, request_type, reply_type, request_topic,
                                                   reply_topic, kCreationMode)) &&
              session_->request_data(uxr::kReliableStream, service->replier, service->stream, &control) != 0;
    if (!ok)
    {
        destroyService(service);
        return nullptr;
    }
    session_->flush();
    return service;
}

void Context::destroyService(ServiceEndpoint* service)
{
    if (!service)
    {
        return;
    }
    // Order matters here: the replier is deleted, then the slot is cleared so that queueRequest()
    // can no longer find the service, and only then are its samples freed. Freed earlier, the
    // queue could receive a new sample that nobody releases.
    deleteObject(service->replier);
    {
        std::lock_guard<std::mutex> guard(table_lock_);
        for (ServiceEndpoint*& slot : services_)
        {
            if (slot == service)
            {
                slot = nullptr;
            }
        }
    }
    freeSamples(service);
    allocator_.deallocate(service->buffer, allocator_.state);
    release(service);
}

// Takes table_lock_ itself, so callers must not hold it. Each sample also comes off the shared
// count; otherwise a destroyed service would go on using up room in the pool.
void Context::freeSamples(ServiceEndpoint* service)
{
    std::lock_guard<std::mutex> guard(table_lock_);
    while (service->head)
    {
        Sample* sample = service->head;
        service->head = sample->next;
        allocator_.deallocate(sample, allocator_.state);
        --buffered_samples_;
    }
    service->tail = nullptr;
    service->count = 0;
}

void Context::onRequest(void* arg, uxr::ObjectId replier, uint16_t, const uxr::SampleIdentity& identity,
                        const uint8_t* data, size_t length)
{
    // arg is the Context that open() registered with the callback.
    static_cast<Context*>(arg)->queueRequest(replier, identity, data, length);
}

// Runs inside a session callback and copies the payload, since decoding waits until takeRequest().
// Requests that find no service, no room or no memory are dropped without any report to the
// client.
void Context::queueRequest(uxr::ObjectId replier, const uxr::SampleIdentity& identity, const uint8_t* data,
                           size_t length)
{
    std::lock_guard<std::mutex> guard(table_lock_);
    ServiceEndpoint* service = nullptr;
    for (ServiceEndpoint* candidate : services_)
    {
        if (candidate && candidate->replier == replier)
        {
            service = candidate;
        }
    }
    if (!service)
    {
        return;
    }
    // Trimmed before the pool check, so a service at its depth frees the place its new request
    // needs even when the pool is full. With depth 2 and two queued, the oldest goes and the count
    // ends at 2 again. A nonzero depth also guarantees that popOldest() finds a sample.
    if (service->depth && service->count >= service->depth)
    {
        // Keep last: the oldest request gives way.
        allocator_.deallocate(popOldest(service), allocator_.state);
    }
    if (buffered_samples_ >= kMaxBufferedSamples)
    {
        return; // the pool of received samples is full: dropped, as the RMW does
    }
    // Header and payload share one block, with data() pointing just behind the header, so a single
    // deallocate frees both.
    auto* sample = static_cast<Sample*>(allocator_.allocate(sizeof(Sample) + length, allocator_.state));
    if (!sample)
    {
        return;
    }
    sample->next = nullptr;
    sample->identity = identity;
    sample->arrived_ns = steadyNanos();
    sample->length = length;
    memcpy(sample->data(), data, length);
    // tail is null exactly when the list is empty; popOldest(), dropExpired() and freeSamples()
    // all preserve that.
    if (service->tail)
    {
        service->tail->next = sample;
    }
    else
    {
        service->head = sample;
    }
    service->tail = sample;
    ++service->count;
    ++buffered_samples_;
}

// The caller must hold table_lock_ and have made sure that the queue is not empty. The returned
// sample is off the list and the caller's to deallocate.
Sample* Context::popOldest(ServiceEndpoint* service)
{
    Sample* sample = service->head;
    service->head = sample->next;
    if (!service->head)
    {
        service->tail = nullptr;
    }
    --service->count;
    --buffered_samples_;
    return sample;
}

void Context::dropExpired(ServiceEndpoint* service)
{
    // A request older than its lifespan is dropped unanswered: its client has given up or will.
    // Its age is read on the steady clock, not on the agent-corrected epoch: every time sync moves
    // that epoch, and one that lowers it by more than a request's age would make the request look
    // stamped in the future.
    int64_t now = steadyNanos();
    // link points at the pointer that leads to the current sample, either head or the previous
    // sample's next, so unlinking needs no special case for the first. The caller must hold
    // table_lock_.
    Sample** link = &service->head;
    Sample* previous = nullptr;
    while (*link)
    {
        Sample* sample = *link;
        // An age equal to the lifespan still counts as live. With the default of 30 s, a request
        // that arrived at 5 s is kept at 35 s and dropped at 36 s.
        bool expired = now - sample->arrived_ns > service->lifespan_ns;
        if (!expired)
        {
            previous = sample;
            link = &sample->next;
            continue;
        }
        *link = sample->next;
        // When the last sample goes, the tail falls back to the last one kept, or to null if none
        // was. link does not advance after a removal, since it already leads to the next sample.
        if (service->tail == sample)
        {
            service->tail = previous;
        }
        --service->count;
        --buffered_samples_;
        allocator_.deallocate(sample, allocator_.state);
    }
}

// Expired requests are removed first, so true means a live one was waiting. It promises nothing
// for later: another task may take it, or it may expire before takeRequest() runs.
bool Context::hasRequest(ServiceEndpoint* service)
{
    std::lock_guard<std::mutex> guard(table_lock_);
    dropExpired(service);
    return service->head != nullptr;
}

namespace
{

// The request identity travels as the 24 bytes of the DDS sample identity: writer GUID prefix (12),
// entity key (3), entity kind (1), sequence number high (int32) and low (uint32), little endian.
void identityToRequestId(const uxr::SampleIdentity& identity, rmw_request_id_t* id)
{
    // The GUID is stored in another order than it travels: entity kind from byte 15, then the key
    // from bytes 12 to 14, then the prefix from bytes 0 to 11. requestIdToIdentity() must mirror
    // any change made here, or replies would carry a wrong identity.
    const uint8_t* b = identity.bytes;
    id->writer_guid[0] = static_cast<int8_t>(b[15]);
    for (int i = 0; i < 3; ++i)
    {
        id->writer_guid[1 + i] = static_cast<int8_t>(b[12 + i]);
    }
    for (int i = 0; i < 12; ++i)
    {
        id->writer_guid[4 + i] = static_cast<int8_t>(b[i]);
    }
    // Each half is little endian, but the high half comes first: bytes 1,0,0,0 and 2,0,0,0 give
    // 4294967298. The casts keep the shifts unsigned; a byte of 0x80 or more shifted by 24 as an
    // int would reach the sign bit.
    uint32_t high = uint32_t(b[16]) | uint32_t(b[17]) << 8 | uint32_t(b[18]) << 16 | uint32_t(b[19]) << 24;
    uint32_t low = uint32_t(b[20]) | uint32_t(b[21]) << 8 | uint32_t(b[22]) << 16 | uint32_t(b[23]) << 24;
    id->sequence_number = static_cast<int64_t>((uint64_t(high) << 32) | low);
}

// Exact inverse of identityToRequestId(). It writes all 24 bytes, so the caller may pass an
// identity it has not initialised.
void requestIdToIdentity(const rmw_request_id_t& id, uxr::SampleIdentity* identity)
{
    uint8_t* b = identity->bytes;
    b[15] = static_cast<uint8_t>(id.writer_guid[0]);
    for (int i = 0; i < 3; ++i)
    {
        b[12 + i] = static_cast<uint8_t>(id.writer_guid[1 + i]);
    }
    for (int i = 0; i < 12; ++i)
    {
        b[i] = static_cast<uint8_t>(id.writer_guid[4 + i]);
    }
    uint64_t seq = static_cast<uint64_t>(id.sequence_number);
    for (int i = 0; i < 4; ++i)
    {
        // Sequence number 4294967298 gives 1 in byte 16 and 2 in byte 20, with the other six bytes
        // 0.
        b[16 + i] = static_cast<uint8_t>(seq >> (32 + 8 * i));
        b[20 + i] = static_cast<uint8_t>(seq >> (8 * i));
    }
}

} // namespace

rmw_ret_t Context::takeRequest(ServiceEndpoint* service, rmw_request_id_t* id, void* message)
{
    Sample* sample = nullptr;
    {
        std::lock_guard<std::mutex> guard(table_lock_);
        dropExpired(service);
        if (!service->head)
        {
            return RMW_RET_TIMEOUT;
        }
        // Once off the list the sample belongs to this call alone, so decoding can run without the
        // lock and does not hold up incoming requests.
        sample = popOldest(service);
    }
    identityToRequestId(sample->identity, id);
    bool decoded = uros_cdr_deserialize(service->request, sample->data(), sample->length, message);
    allocator_.deallocate(sample, allocator_.state);
    if (!decoded)
    {
        RCL_SET_ERROR_MSG("request does not decode into the prepared message");
    }
    return decoded ? RMW_RET_OK : RMW_RET_ERROR;
}

// id must be the one takeRequest() delivered, as it is turned back into the identity that ties the
// reply to its request. Apart from that it follows publish(): encode and write under the
// endpoint's lock, wait after releasing it.
rmw_ret_t Context::sendResponse(ServiceEndpoint* service, const rmw_request_id_t& id, const void* message)
{
    uxr::SampleIdentity identity;
    requestIdToIdentity(id, &identity);
    uxr::WriteTicket ticket;
    {
        std::lock_guard<std::mutex> guard(service->reply_lock);
        size_t length = 0;
        if (!encode(service->response, message, &service->buffer, &service->capacity, &length))
        {
            return RMW_RET_ERROR;
        }
        ticket = session_->write_reply(service->stream, service->replier, identity, service->buffer, length);
    }
    if (!ticket.ok())
    {
        RCL_SET_ERROR_MSG("XRCE output buffer full: reply not sent");
        return RMW_RET_ERROR;
    }
    if (service->stream.reliable())
    {
        // As the micro-ROS RMW: a reply that is not acknowledged in time is not reported.
        session_->wait_delivery(ticket, kPublishTimeoutMs);
    }
    else
    {
        session_->flush();
    }
    return RMW_RET_OK;
}

void Context::waitForData(int timeout_ms)
{
    if (timeout_ms <= 0)
    {
        session_->run_until_timeout(0);
        return;
    }
    // Incoming requests are queued by onRequest() while the session runs. The result of the run is
    // not passed on, so callers learn from hasRequest() or takeRequest() whether one has arrived.
    session_->run_until_data(timeout_ms);
}

} // namespace uros
