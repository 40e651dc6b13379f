/*
 * Serialises the payloads of CREATE, DELETE and READ_DATA requests into a caller's Writer. Each
 * payload opens with the request id and object id. A create payload continues with a blob whose
 * length is known only at the end, so begin_blob leaves a gap and end_blob fills it. What the new
 * object belongs to, its parent's id or the participant's domain number, follows after the blob
 * and isn't counted in its length.
 */
#include "entities.hpp"

namespace uxr
{

namespace
{

constexpr uint8_t kRepresentationBinary = 0x03;

void object_request(Writer& w, uint16_t request_id, ObjectId id)
{
    w.u16_be(request_id);
    // Object ids go out big-endian to match their byte layout: index 0x123 with kind 0x5 has raw
    // value 0x1235 and is sent as 12 35.
    w.u16_be(id.raw());
}

// Request, object id, variant kind, format, then the blob's u32 length (patched by end_blob).
size_t begin_blob(Writer& w, uint16_t request_id, ObjectId id)
{
    object_request(w, request_id, id);
    w.u8(static_cast<uint8_t>(id.kind));
    w.u8(kRepresentationBinary);
    // Six bytes precede this field, so alignment moves it to offset 8 and the blob starts at 12.
    w.u32(0);
    return w.size();
}

// The blob is CDR with its own origin at its first byte; it starts at payload offset 12, a
// multiple of 4, so aligning it inline gives the same bytes.
void end_blob(Writer& w, size_t blob_start)
{
    // blob_start lies just past the u32, hence the minus 4. A blob from offset 12 to 20 writes the
    // length 8 at offset 8.
    w.patch_u32(blob_start - 4, static_cast<uint32_t>(w.size() - blob_start));
}

} // namespace

// Best effort, keep-all and volatile are expressed by absent bits. The default EndpointQos gives
// 0x01 | 0x02 = 0x03, and with TransientLocal it becomes 0x0B.
uint16_t qos_flags(const EndpointQos& qos)
{
    uint16_t flags = 0;
    if (qos.reliability == Reliability::Reliable)
    {
        flags |= 0x01;
    }
    if (qos.history == HistoryKind::KeepLast)
    {
        flags |= 0x02;
    }
    switch (qos.durability)
    {
    case Durability::Volatile:
        break;
    case Durability::TransientLocal:
        flags |= 0x08;
        break;
    case Durability::Transient:
        flags |= 0x10;
        break;
    case Durability::Persistent:
        flags |= 0x20;
        break;
    }
    return flags;
}

void build_create_participant(Writer& w, uint16_t request_id, ObjectId id, int16_t domain_id,
                              const char* name)
{
    size_t blob = begin_blob(w, request_id, id);
    // An empty name is treated like a null one: the flag is false and no string follows.
    bool named = name != nullptr && name[0] != '\0';
    w.boolean(false); // no domain reference
    w.boolean(named); // the "QoS profile reference" carries the participant's name
    if (named)
    {
        w.string(name, kMaxNameLength);
    }
    end_blob(w, blob);
    w.i16(domain_id);
}

void build_create_topic(Writer& w, uint16_t request_id, ObjectId id, ObjectId participant,
                        const char* topic_name, const char* type_name)
{
    size_t blob = begin_blob(w, request_id, id);
    w.string(topic_name, kMaxNameLength);
    w.boolean(false); // no type reference
    w.boolean(true);  // type name
    w.string(type_name, kMaxNameLength);
    end_blob(w, blob);
    w.u16_be(participant.raw());
}

// Serves publishers and subscribers alike; the kind written by begin_blob tells them apart.
void build_create_group(Writer& w, uint16_t request_id, ObjectId id, ObjectId participant)
{
    size_t blob = begin_blob(w, request_id, id);
    w.boolean(false); // no name
    w.boolean(false); // no QoS
    end_blob(w, blob);
    w.u16_be(participant.raw());
}

void build_create_endpoint(Writer& w, uint16_t request_id, ObjectId id, ObjectId parent, ObjectId topic,
                           const EndpointQos& qos)
{
    size_t blob = begin_blob(w, request_id, id);
    w.u16_be(topic.raw());
    w.boolean(true); // has QoS
    w.u16(qos_flags(qos));
    // The flag must agree with what follows: a depth of 0 writes false and no number.
    w.boolean(qos.depth != 0);
    if (qos.depth != 0)
    {
        w.u16(qos.depth);
    }
    w.boolean(false); // deadline
    w.boolean(false); // lifespan
    w.boolean(false); // user data
    // The tail depends on the kind: a data writer has one optional field here, any other kind two.
    // A wrong count would make the blob decode wrongly.
    if (id.kind == ObjectKind::DataWriter)
    {
        w.boolean(false); // ownership strength
    }
    else
    {
        w.boolean(false); // time-based filter
        w.boolean(false); // content-based filter
    }
    end_blob(w, blob);
    w.u16_be(parent.raw());
}

// Requester and replier share this layout, again told apart by the kind in id. Each topic name is
// preceded by a flag saying that it is present.
void build_create_service(Writer& w, uint16_t request_id, ObjectId id, ObjectId participant,
                          const RequesterNames& names)
{
    size_t blob = begin_blob(w, request_id, id);
    w.string(names.service_name, kMaxNameLength);
    w.string(names.request_type, kMaxNameLength);
    w.string(names.reply_type, kMaxNameLength);
    w.boolean(true);
    w.string(names.request_topic, kMaxNameLength);
    w.boolean(true);
    w.string(names.reply_topic, kMaxNameLength);
    end_blob(w, blob);
    w.u16_be(participant.raw());
}

void build_delete(Writer& w, uint16_t request_id, ObjectId id)
{
    object_request(w, request_id, id);
}

void build_read_data(Writer& w, uint16_t request_id, ObjectId reader, StreamId delivery_stream,
                     const DeliveryControl* control)
{
    object_request(w, request_id, reader);
    w.u8(delivery_stream.raw);
    w.u8(0);          // FORMAT_DATA
    w.boolean(false); // no content filter
    // A null control sends only false, which asks for a single sample.
    w.boolean(control != nullptr);
    if (control != nullptr)
    {
        w.u16(control->max_samples);
        w.u16(control->max_elapsed_time);
        w.u16(control->max_bytes_per_second);
        w.u16(control->min_pace_period);
    }
}

void build_cancel_data(Writer& w, uint16_t request_id, ObjectId reader)
{
    // Cancelling is a READ_DATA with zero samples and no delivery stream. The zeros must be sent
    // explicitly, since a null control would request one sample instead.
    DeliveryControl none{0, 0, 0, 0};
    build_read_data(w, request_id, reader, kNoneStream, &none);
}

} // namespace uxr
