// Payloads of CREATE, DELETE and READ_DATA in the binary representation the micro-ROS RMW uses.
#pragma once

#include "uxr/client.hpp"
#include "wire.hpp"

namespace uxr
{

// Longest name or type text accepted in a representation.
constexpr size_t kMaxNameLength = 512;

struct RequesterNames
{
    const char* service_name;
    const char* request_type;
    const char* reply_type;
    const char* request_topic;
    const char* reply_topic;
};

// Each writes the whole payload (request id, object id, representation, tail); check w.ok().
void build_create_participant(Writer& w, uint16_t request_id, ObjectId id, int16_t domain_id,
                              const char* name);
void build_create_topic(Writer& w, uint16_t request_id, ObjectId id, ObjectId participant,
                        const char* topic_name, const char* type_name);
void build_create_group(Writer& w, uint16_t request_id, ObjectId id,
                        ObjectId participant); // publisher, subscriber
void build_create_endpoint(Writer& w, uint16_t request_id, ObjectId id, ObjectId parent, ObjectId topic,
                           const EndpointQos& qos); // datawriter, datareader
void build_create_service(Writer& w, uint16_t request_id, ObjectId id, ObjectId participant,
                          const RequesterNames& names); // requester, replier
void build_delete(Writer& w, uint16_t request_id, ObjectId id);
void build_read_data(Writer& w, uint16_t request_id, ObjectId reader, StreamId delivery_stream,
                     const DeliveryControl* control);
void build_cancel_data(Writer& w, uint16_t request_id, ObjectId reader);

uint16_t qos_flags(const EndpointQos& qos);

} // namespace uxr
