// The RMW layer of one ROS context: one XRCE-DDS session with the agent, the entities created on
// it, and the requests received for this client's services, mapped onto XRCE as the micro-ROS
// RMW does it (participant per node, "rt/" topics, "rq/...Request" and "rr/...Reply" services,
// DDS type names from the introspection tables, QoS flags, creation and publish time-outs).
//
// Thread safety: every member may be called from several tasks at once. The XRCE session
// serialises its own work; the tables here have their own short lock, never held while calling
// into the session (the session's callbacks take it).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>

#include <uros_cdr/cdr.h>
#include <uxr/client.hpp>

#include "rcl/allocator.h"
#include "rmw/init_options.h"
#include "rmw/types.h"
#include "rmw_microxrcedds_c/config.h"

// Address, port and client key the options carry to rmw_init.
struct rmw_init_options_impl_s
{
    char agent_address[16];
    char agent_port[6];
    uint32_t client_key;
};

namespace uros
{

constexpr int kCreationTimeoutMs = RMW_UXRCE_ENTITY_CREATION_TIMEOUT;
constexpr int kDestroyTimeoutMs = RMW_UXRCE_ENTITY_DESTROY_TIMEOUT;
constexpr int kPublishTimeoutMs = RMW_UXRCE_PUBLISH_RELIABLE_TIMEOUT;
constexpr size_t kMaxBufferedSamples = RMW_UXRCE_MAX_HISTORY;
// How long a received request is kept when its service's QoS names no lifespan.
constexpr int64_t kDefaultLifespanNs = 30LL * 1000 * 1000 * 1000;

// A request received for one of this client's services, waiting to be taken.
struct Sample
{
    Sample* next;
    uxr::SampleIdentity identity;
    int64_t arrived_ns; // steady clock when it arrived: no time sync moves it
    size_t length;
    uint8_t* data() { return reinterpret_cast<uint8_t*>(this + 1); }
};

struct PublisherEndpoint
{
    uxr::ObjectId topic;
    uxr::ObjectId publisher;
    uxr::ObjectId writer;
    uxr::StreamId stream;
    const uros_cdr_members_t* members;
    std::mutex lock; // guards the encode buffer
    uint8_t* buffer;
    size_t capacity;
};

struct ServiceEndpoint
{
    uxr::ObjectId replier;
    uxr::StreamId stream;
    const uros_cdr_members_t* request;
    const uros_cdr_members_t* response;
    size_t depth; // 0 = keep all
    int64_t lifespan_ns;
    Sample* head; // guarded by the context's table lock
    Sample* tail;
    size_t count;
    std::mutex reply_lock; // guards the encode buffer
    uint8_t* buffer;
    size_t capacity;
};

class Context
{
public:
    // Opens the session with the agent named in the options; nullptr (and *ret) when it cannot.
    static Context* create(const rmw_init_options_t& options, rcl_allocator_t allocator, rmw_ret_t* ret);
    // Tells the agent the session ends (without waiting) and frees everything.
    static void destroy(Context* context);

    // Runs use(Context&) on the context whose session serves the process-wide calls (ping, time
    // sync, epoch); false when there is none. No lock is held meanwhile: one task's ping or sync
    // waiting for an answer never holds up another task's epoch read. The context cannot be
    // destroyed while a use runs (destroy waits for the uses that began before it).
    template <typename Use> static bool withCurrent(Use&& use)
    {
        CurrentUse guard;
        if (!guard.context)
        {
            return false;
        }
        use(*guard.context);
        return true;
    }

    uxr::Session& session() { return *session_; }
    // One time synchronisation; the epoch counts as synchronised only from a successful one on.
    bool syncTime(int timeout_ms);
    bool epochSynchronized() const { return epoch_synchronized_.load(); }
    rcl_allocator_t allocator() const { return allocator_; }

    rmw_ret_t createParticipant(size_t domain_id, const char* name_space, const char* name,
                                uxr::ObjectId* id);
    void deleteObject(uxr::ObjectId id);

    PublisherEndpoint* createPublisher(uxr::ObjectId participant, const char* topic_name,
                                       const rosidl_message_type_support_t* ts, const rmw_qos_profile_t& qos);
    void destroyPublisher(PublisherEndpoint* publisher);
    rmw_ret_t publish(PublisherEndpoint* publisher, const void* message);

    ServiceEndpoint* createService(uxr::ObjectId participant, const char* service_name,
                                   const rosidl_service_type_support_t* ts, const rmw_qos_profile_t& qos);
    void destroyService(ServiceEndpoint* service);
    bool hasRequest(ServiceEndpoint* service);
    // Decodes the oldest request into `message`: RMW_RET_OK; RMW_RET_ERROR when it does not decode
    // (it is gone all the same); RMW_RET_TIMEOUT when none is waiting.
    rmw_ret_t takeRequest(ServiceEndpoint* service, rmw_request_id_t* id, void* message);
    rmw_ret_t sendResponse(ServiceEndpoint* service, const rmw_request_id_t& id, const void* message);

    // Runs the session: up to timeout_ms until data arrives, or once without waiting (<= 0).
    void waitForData(int timeout_ms);

private:
    Context() = default;
    // The process-wide context and the count of uses of it under way.
    static std::atomic<Context*>& currentSlot();
    static std::atomic<int>& currentUses();
    struct CurrentUse
    {
        CurrentUse() : context((currentUses().fetch_add(1), currentSlot().load())) {}
        ~CurrentUse() { currentUses().fetch_sub(1); }
        CurrentUse(const CurrentUse&) = delete;
        CurrentUse& operator=(const CurrentUse&) = delete;
        Context* const context;
    };
    bool open(const rmw_init_options_impl_s& transport, rcl_allocator_t allocator);
    bool awaitStatus(uint16_t request_id);
    bool encode(const uros_cdr_members_t* members, const void* message, uint8_t** buffer, size_t* capacity,
                size_t* length);
    static void onRequest(void* arg, uxr::ObjectId replier, uint16_t, const uxr::SampleIdentity& identity,
                          const uint8_t* data, size_t length);
    void queueRequest(uxr::ObjectId replier, const uxr::SampleIdentity& identity, const uint8_t* data,
                      size_t length);
    void freeSamples(ServiceEndpoint* service);
    void dropExpired(ServiceEndpoint* service);
    Sample* popOldest(ServiceEndpoint* service);
    template <typename T> T* make();
    template <typename T> void release(T* object);

    rcl_allocator_t allocator_{};
    uxr::UdpTransport transport_;
    uxr::Session* session_ = nullptr;
    std::atomic<bool> epoch_synchronized_{false};

    std::mutex table_lock_;
    ServiceEndpoint* services_[RMW_UXRCE_MAX_SERVICES] = {};
    PublisherEndpoint* publishers_[RMW_UXRCE_MAX_PUBLISHERS] = {};
    size_t buffered_samples_ = 0;
};

// DDS names and types as the micro-ROS RMW forms them; false when the result does not fit.
bool ddsTypeName(const uros_cdr_members_t* members, char* out, size_t size);
bool ddsTopicName(const char* prefix, const char* ros_name, const char* suffix, char* out, size_t size);
uxr::EndpointQos toXrceQos(const rmw_qos_profile_t& qos);

} // namespace uros
