// What the rcl records of this build hold behind their impl pointers.
#pragma once

#include <atomic>

#include <uxr/client.hpp>

#include "context.hpp"
#include "rcl/context.h"
#include "rcl/node.h"
#include "rcl/publisher.h"
#include "rcl/service.h"
#include "rcl/timer.h"

namespace uros
{

struct NodeImpl
{
    char* name;
    char* name_space;
    char* fq_name;
    rcl_node_options_t options;
    uxr::ObjectId participant;
    Context* context;
    rmw_node_t rmw_handle;
};

Context* contextOf(const rcl_context_t* context);
NodeImpl* nodeImplOf(const rcl_node_t* node);

// The rcl context an entity was made in, as it was then: the entity's endpoint lives only as long
// as that context stays initialised.
struct Origin
{
    const rcl_context_t* context = nullptr;
    rcl_context_instance_id_t instance_id = 0;
    Context* session = nullptr;

    bool alive() const
    {
        return rcl_context_is_valid(context) && rcl_context_get_instance_id(context) == instance_id &&
               contextOf(context) == session;
    }
};

struct PublisherImpl
{
    rcl_publisher_options_t options;
    char* topic_name;
    PublisherEndpoint* endpoint;
    Context* context;
    Origin origin;
    rmw_publisher_t rmw_handle;
};

struct ServiceImpl
{
    rcl_service_options_t options;
    char* service_name;
    ServiceEndpoint* endpoint;
    Context* context;
    Origin origin;
    rmw_service_t rmw_handle;
};

struct TimerImpl
{
    rcl_clock_t* clock;
    rcl_allocator_t allocator;
    std::atomic<rcl_timer_callback_t> callback;
    std::atomic<int64_t> period;
    std::atomic<int64_t> last_call_time;
    std::atomic<int64_t> next_call_time;
    std::atomic<bool> canceled;
};

inline PublisherImpl* implOf(const rcl_publisher_t* p)
{
    return p ? reinterpret_cast<PublisherImpl*>(p->impl) : nullptr;
}
inline ServiceImpl* implOf(const rcl_service_t* s)
{
    return s ? reinterpret_cast<ServiceImpl*>(s->impl) : nullptr;
}
inline TimerImpl* implOf(const rcl_timer_t* t)
{
    return t ? reinterpret_cast<TimerImpl*>(t->impl) : nullptr;
}

} // namespace uros
