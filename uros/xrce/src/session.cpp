/*
 * Turns API calls into submessages for the agent and the agent's datagrams into callbacks and
 * counter changes. Outgoing payloads are built under the mutex straight into one of two output
 * streams and leave when a flush hands the finished messages to the transport. Incoming datagrams
 * pass a header check, then the ordering rules of their stream, then a walk over their
 * submessages, which may start again on a sample glued from fragments. The blocking calls share
 * one loop that flushes, tests a condition under the mutex and receives with the mutex released.
 * They notice an answer by comparing a counter with the value it had before the request went out.
 * Callbacks run with the mutex held and may buffer new messages, but the loop refuses to run from
 * inside them.
 */
#include "entities.hpp"
#include "session_impl.hpp"

#include <cstring>

namespace uxr
{

namespace
{

constexpr size_t kReliableSlotExtra = 4; // announced MTU = transport MTU - 4
// Shortest wait before a heartbeat: a few scheduler ticks, so that a busy agent is not
// heartbeated for what it is about to acknowledge.
constexpr uint32_t kMinRetransmitUs = 3000;

// Rejects settings the streams cannot work with. The output ring finds a slot with seq & (history
// - 1), which needs a power of two, and a history of at most 0x4000 keeps distances inside the
// ring well below the 0x8000 where serial comparison flips. A max_in_flight of 0 would never let a
// reliable message out.
bool valid_config(const SessionConfig& c)
{
    // Zero needs its own test because 0 & 0xFFFF is also 0. Otherwise 16 & 15 = 0 passes and 12 &
    // 11 = 8 does not.
    auto power_of_two = [](uint16_t v) { return v != 0 && (v & (v - 1)) == 0; };
    return c.client_key != 0 && c.mtu >= 64 && c.mtu <= kMaxDatagram &&
           power_of_two(c.reliable_input_history) && power_of_two(c.reliable_output_history) &&
           c.reliable_output_history <= 0x4000 && c.reliable_input_history <= 0x4000 &&
           c.max_in_flight != 0 && c.session_id != 0x00 && c.session_id != 0x80;
}

int64_t time_to_ns(int32_t seconds, uint32_t nanoseconds)
{
    // The sum has room in 64 bits: the largest 32-bit second count gives about 2.1e18 ns, against
    // a limit of about 9.2e18.
    return int64_t(seconds) * 1000000000LL + nanoseconds;
}

} // namespace

// ============================================================================ construction

Session::Impl::Impl(Transport& t, const SessionConfig& c)
    : transport(t), config(c), header_size(uxr::header_size(c.session_id)),
      message_capacity(c.mtu - kReliableSlotExtra)
{
}

// Second half of construction, for the steps that can fail. It expects a configuration that has
// passed valid_config; after a false the object is fit only for deletion, which create does.
bool Session::Impl::init()
{
    // The Mutex constructor cannot report a failure, so a lock that was not created shows up here
    // as a null impl.
    if (!mutex.valid())
    {
        return false;
    }
    // The configured heartbeat period is not a fixed interval but the upper bound of the
    // retransmission time-out, converted to microseconds: 200 ms becomes 200000.
    out_reliable.timer().configure(kMinRetransmitUs, uint32_t(config.heartbeat_period_ms) * 1000);
    // A best-effort message has the whole MTU; only reliable slots keep 4 bytes of it back.
    return out_best_effort.init(config.mtu, config.session_id, config.client_key, kBestEffortStream.raw) &&
           out_reliable.init(config.reliable_output_history, message_capacity, config.session_id,
                             config.client_key, kReliableStream.raw) &&
           in_reliable.init(config.reliable_input_history, message_capacity);
}

// Two heap blocks make up a session, the Impl and the small Session that points to it. Each
// failing step frees what the earlier ones took, so the caller gets either a complete session or
// nullptr and nothing to clean up.
Session* Session::create(Transport& transport, const SessionConfig& config)
{
    if (!valid_config(config))
    {
        return nullptr;
    }
    Impl* impl = heap_new<Impl>(transport, config);
    if (impl == nullptr)
    {
        return nullptr;
    }
    if (!impl->init())
    {
        heap_delete(impl);
        return nullptr;
    }
    void* block = uxr_port_malloc(sizeof(Session));
    if (block == nullptr)
    {
        heap_delete(impl);
        return nullptr;
    }
    return new (block) Session(impl);
}

// Releases both blocks, the Impl first because its pointer is read from the Session. Nothing is
// sent, so the agent hears of the end through close, which has to come before. No other thread may
// still be inside the session, as its mutex goes too.
void Session::destroy(Session* session)
{
    if (session == nullptr)
    {
        return;
    }
    heap_delete(session->impl_);
    session->~Session();
    uxr_port_free(session);
}

// ============================================================================ sending

uint16_t Session::Impl::next_request_id()
{
    // Ids run from kFirstRequestId to 0xFFFF and then start over. The ids below stay out of
    // circulation, and callers use 0 for a request that could not be buffered.
    last_request_id = (last_request_id == 0xFFFF || last_request_id < kFirstRequestId - 1)
                          ? kFirstRequestId
                          : static_cast<uint16_t>(last_request_id + 1);
    // The mask finds the first id of a block, so kForgetBlock has to be a power of two. With a
    // block of 64, id 128 would clear 128 to 191. The first id after the wrap is tested separately
    // because it need not lie on a block boundary.
    if ((last_request_id & (kForgetBlock - 1)) == 0 || last_request_id == kFirstRequestId)
    {
        forget_statuses(last_request_id, static_cast<uint16_t>(last_request_id | (kForgetBlock - 1)));
    }
    return last_request_id;
}

// Buffers a submessage whose bytes already exist, given in pieces. The caller holds the mutex. On
// failure, or for a stream that is neither the reliable nor the best-effort one, it returns false
// and leaves *last_seq as it was.
bool Session::Impl::buffer_submessage(StreamId stream, uint8_t id, uint8_t extra_flags, const Span* parts,
                                      size_t count, SeqNum* last_seq)
{
    uint8_t flags = static_cast<uint8_t>(kFlagLittleEndian | extra_flags);
    SeqNum seq = 0;
    bool ok = false;
    if (stream == kReliableStream)
    {
        ok = out_reliable.append(id, flags, parts, count, seq);
    }
    else if (stream == kBestEffortStream)
    {
        // A payload too large even for an empty message is refused before the flush below, which
        // would otherwise send the current message early and gain nothing.
        if (!out_best_effort.fits_alone(total_length(parts, count)))
        {
            return false;
        }
        if (!out_best_effort.append(id, flags, parts, count))
        {
            // The open message is full. Sending it makes room for a fresh one, and the second
            // attempt goes there. The flush also sends reliable slots that are waiting.
            flush_locked();
            ok = out_best_effort.append(id, flags, parts, count);
        }
        else
        {
            ok = true;
        }
        // The message is still open and has no number yet, so this is the one it will get: the
        // last sent plus one, which after the initial 0xFFFF wraps to 0.
        seq = seq_add(out_best_effort.last_sent(), 1);
    }
    if (ok && last_seq != nullptr)
    {
        *last_seq = seq;
    }
    return ok;
}

// The payload is built twice: once to count it, once where it goes out (a slot, the fragments'
// slots or the best-effort message), so that no buffer is needed in between.
template <typename Build>
uint16_t Session::Impl::buffer_built(StreamId stream, uint8_t id, uint8_t extra_flags, Build&& build)
{
    // The same id goes into both passes, and build must produce the same bytes each time, since
    // the space is reserved from the first pass and filled by the second. The id is used up even
    // when the request is not buffered.
    uint16_t request_id = next_request_id();
    Writer counter = Writer::counter();
    build(counter, request_id);
    // A payload that cannot be built is given up here, while no stream has been touched yet.
    if (!counter.ok())
    {
        return 0;
    }
    uint8_t flags = static_cast<uint8_t>(kFlagLittleEndian | extra_flags);
    Writer w(nullptr, 0);
    SeqNum seq;
    bool reserved = false;
    if (stream == kReliableStream)
    {
        reserved = out_reliable.reserve(id, flags, counter.size(), w, seq);
    }
    else if (stream == kBestEffortStream && out_best_effort.fits_alone(counter.size()))
    {
        reserved = out_best_effort.reserve(id, flags, counter.size(), w);
        if (!reserved)
        {
            flush_locked();
            reserved = out_best_effort.reserve(id, flags, counter.size(), w);
        }
    }
    if (!reserved)
    {
        return 0;
    }
    // Reserved space already counts as written, so it has to be filled before the mutex is
    // released or anything flushes; otherwise the message would go out with whatever bytes were
    // there.
    build(w, request_id);
    return request_id;
}

// A failed send is not reported to the streams; to them it looks like a datagram lost on the way.
// Loss recovery makes up for a reliable message, while a best-effort one is gone. The counter
// covers successful sends.
void Session::Impl::send_raw(const uint8_t* data, size_t length)
{
    if (transport.send(data, length))
    {
        ++counters.datagrams_sent;
    }
}

// Sends the open best-effort message, then reliable slots until none is waiting or max_in_flight
// are unacknowledged. The rest stay until an ACKNACK opens the window, which is why on_acknack
// calls this again. The caller holds the mutex.
void Session::Impl::flush_locked()
{
    const uint8_t* data;
    size_t length;
    if (out_best_effort.take(data, length))
    {
        send_raw(data, length);
    }
    // One clock reading serves the whole burst and becomes the start of the round trip for the
    // slots sent in it.
    uint32_t now = monotonic_micros();
    while (out_reliable.next_to_send(config.max_in_flight, data, length, now))
    {
        send_raw(data, length);
    }
}

// Sends one submessage at once in a message of its own, outside the streams: it is neither
// numbered nor repeated, so a caller that needs an answer has to ask again. The session id is a
// parameter because open sends a masked one.
void Session::Impl::send_control(uint8_t id, uint8_t flags, const uint8_t* payload, size_t length,
                                 uint8_t session_id)
{
    uint8_t message[kMaxHeaderSize + kSubheaderSize + 64];
    // The stack buffer holds 64 payload bytes, and a longer payload is dropped without a report.
    // The largest one built here has 16.
    if (length > 64)
    {
        return;
    }
    size_t h = write_message_header(message, session_id, kNoneStream.raw, 0, config.client_key);
    write_subheader(message + h, id, flags, static_cast<uint16_t>(length));
    std::memcpy(message + h + kSubheaderSize, payload, length);
    send_raw(message, h + kSubheaderSize + length);
}

void Session::Impl::send_acknack()
{
    SeqNum first;
    uint16_t bitmap;
    in_reliable.acknack(first, bitmap);
    // The two fields differ in byte order: the sequence number goes low byte first, the bitmap
    // high byte first. First 0x0102 with bitmap 0x0003 gives 02 01 00 03. on_acknack reads the
    // same mix.
    uint8_t payload[5] = {uint8_t(first & 0xFF), uint8_t(first >> 8), uint8_t(bitmap >> 8),
                          uint8_t(bitmap & 0xFF), kReliableStream.raw};
    send_control(kSubAcknack, kFlagLittleEndian, payload, sizeof payload, config.session_id);
}

void Session::Impl::send_heartbeat_if_due()
{
    SeqNum first, last;
    if (!out_reliable.heartbeat_due(monotonic_micros(), first, last))
    {
        return;
    }
    // Both ends of the range go low byte first, so 5 to 9 is sent as 05 00 09 00, followed by the
    // stream.
    uint8_t payload[5] = {uint8_t(first & 0xFF), uint8_t(first >> 8), uint8_t(last & 0xFF),
                          uint8_t(last >> 8), kReliableStream.raw};
    send_control(kSubHeartbeat, kFlagLittleEndian, payload, sizeof payload, config.session_id);
}

void Session::Impl::send_timestamp()
{
    // The time travels as whole seconds and the remaining nanoseconds, four bytes each, low byte
    // first: 1500000000123 ns becomes 1500 and 123. The reply brings it back as the originate
    // time, so nothing about the request has to be remembered here.
    int64_t now = realtime_nanos();
    int32_t seconds = static_cast<int32_t>(now / 1000000000LL);
    uint32_t nanos = static_cast<uint32_t>(now % 1000000000LL);
    uint8_t payload[8];
    for (int i = 0; i < 4; ++i)
    {
        payload[i] = uint8_t(uint32_t(seconds) >> (8 * i));
        payload[4 + i] = uint8_t(nanos >> (8 * i));
    }
    send_control(kSubTimestamp, kFlagLittleEndian, payload, sizeof payload, config.session_id);
}

void Session::Impl::reset_streams()
{
    out_best_effort.reset();
    out_reliable.reset();
    in_best_effort.reset();
    in_reliable.reset();
}

// ============================================================================ receiving

void Session::Impl::process(const uint8_t* data, size_t length)
{
    ++counters.datagrams_received;
    MessageHeader h;
    // The tests run left to right because h has meaning only once the header was read. An 8-byte
    // header carries the client key, which must match as well; with a shorter one the session id
    // alone decides. A message without room for a single subheader is dropped too.
    if (!read_message_header(data, length, h) || length < h.size + kSubheaderSize ||
        h.session_id != config.session_id || (h.size == 8 && h.key != config.client_key))
    {
        ++counters.datagrams_dropped;
        return;
    }
    // The mutex is recursive, so a callback on this thread could get back into run or
    // process_datagram. Both look at this depth and refuse, which keeps the buffers being read
    // here from changing.
    ++processing_depth;
    StreamId stream{h.stream_id};
    if (stream == kNoneStream)
    {
        process_body(data + h.size, length - h.size, h.size, stream, false);
    }
    else if (stream == kBestEffortStream)
    {
        if (in_best_effort.accept(h.seq))
        {
            process_body(data + h.size, length - h.size, h.size, stream, false);
        }
        else
        {
            ++counters.datagrams_dropped;
        }
    }
    else if (stream == kReliableStream)
    {
        // A message that is next in order is handled straight from the datagram, one that is early
        // waits in the ring, and anything else is dropped. If 5 is missing while 6 and 7 are
        // stored, the arrival of 5 handles 5 here and then 6 and 7 from the ring.
        InputReliableStream::Arrival arrival = in_reliable.receive(h.seq, data, length);
        if (arrival == InputReliableStream::Arrival::InOrder)
        {
            process_reliable(data, length);
        }
        else if (arrival != InputReliableStream::Arrival::Stored)
        {
            ++counters.datagrams_dropped;
        }
        process_reliable_in_order();
        // Sent after the stored messages were handled, so one ACKNACK covers them too. It goes out
        // even for a dropped message: a duplicate can mean that the previous ACKNACK was lost, and
        // silence would keep the agent resending.
        send_acknack();
    }
    else
    {
        ++counters.datagrams_dropped;
    }
    --processing_depth;
}

// Every stored reliable message that is now next in order.
void Session::Impl::process_reliable_in_order()
{
    const uint8_t* message;
    size_t length;
    for (;;)
    {
        InputReliableStream::Next next = in_reliable.next(message, length);
        if (next == InputReliableStream::Next::None)
        {
            return;
        }
        if (next == InputReliableStream::Next::Message)
        {
            process_reliable(message, length);
        }
        else // a message skipped for good: a fragmented sample across it cannot be completed
        {
            in_reliable.end_assembly();
        }
    }
}

void Session::Impl::process_reliable(const uint8_t* message, size_t length)
{
    // The header need not be parsed again for a stored message: process accepted it for this very
    // session id, which fixes the header size.
    process_body(message + header_size, length - header_size, header_size, kReliableStream, false);
}

// Walks the submessages of one body. origin is the distance from the start of the message to the
// body, and reassembled marks a body glued from fragments, in which further fragments and
// heartbeats are ignored.
void Session::Impl::process_body(const uint8_t* body, size_t length, size_t origin, StreamId stream,
                                 bool reassembled)
{
    SubmessageWalker walker(body, length, origin);
    Subheader sub;
    const uint8_t* payload;
    while (walker.next(sub, payload))
    {
        process_submessage(sub, payload, stream, reassembled);
        if (sub.id == kSubFragment && stream == kReliableStream && !reassembled)
        {
            // A fragment ends its message: the bytes behind it may already be glued over.
            return;
        }
    }
    // A malformed submessage ends the walk, but those before it have already been acted on, so a
    // message can be counted as dropped and still have delivered data.
    if (walker.failed())
    {
        ++counters.datagrams_dropped;
    }
}

void Session::Impl::process_submessage(const Subheader& sub, const uint8_t* payload, StreamId stream,
                                       bool reassembled)
{
    // The byte order is chosen per submessage by a flag bit and passed to the handlers with
    // flag-dependent numbers. DATA and FRAGMENT do without it: the ids in DATA are read high byte
    // first, and the sample is handed on as raw bytes.
    bool little = (sub.flags & kFlagLittleEndian) != 0;
    switch (sub.id)
    {
    case kSubStatusAgent:
        // Accepted only outside the streams. The counter is what open waits on, so an answer equal
        // to the previous one is still noticed.
        if (stream == kNoneStream && sub.length >= 2)
        {
            agent_status = payload[0];
            ++agent_status_count;
        }
        break;
    case kSubStatus:
        on_status(payload, sub.length, little);
        break;
    case kSubInfo:
        on_info(payload, sub.length, little);
        break;
    case kSubData:
        on_data(payload, sub.length);
        break;
    case kSubAcknack:
        on_acknack(payload, sub.length, little);
        break;
    case kSubHeartbeat:
        // Not from inside a glued sample: the heartbeat would hand on more fragments while
        // the glued bytes are read.
        if (!reassembled)
        {
            on_heartbeat(payload, sub.length, little);
        }
        break;
    case kSubFragment:
        // Fragments only make sense in order on the reliable stream; one inside a reassembled
        // message would write into the buffer being read.
        if (stream == kReliableStream && !reassembled)
        {
            on_fragment(sub, payload);
        }
        break;
    case kSubTimestampReply:
        on_timestamp_reply(payload, sub.length, little);
        break;
    default:
        break;
    }
}

void Session::Impl::on_fragment(const Subheader& sub, const uint8_t* payload)
{
    bool last = (sub.flags & kFlagLastFragment) != 0;
    // A reassembly capacity of 0 does not mean unlimited: the size of the input ring then bounds a
    // fragmented sample.
    size_t limit = config.reassembly_capacity != 0 ? config.reassembly_capacity : in_reliable.ring_bytes();
    const uint8_t* whole = nullptr;
    size_t length = 0;
    switch (in_reliable.add_fragment(payload, sub.length, last, limit, whole, length))
    {
    case InputReliableStream::Assembly::Complete:
        // Callbacks cannot feed datagrams back in (processing_depth), and heartbeats inside are
        // not followed, so the glued bytes stay untouched while they are read.
        process_reassembled(whole, length);
        // Gives up the glued bytes, so it has to come after the callbacks that read them.
        in_reliable.end_assembly();
        break;
    case InputReliableStream::Assembly::Dropped: // too large for this client: the whole sample
        ++counters.datagrams_dropped;
        break;
    case InputReliableStream::Assembly::Pending:
        break;
    }
}

// The agent cuts exactly one submessage into fragments, and writes its 16-bit length field
// modulo 65536: a DATA of 64 KiB or more says less than it carries. Its true length is what was
// reassembled.
void Session::Impl::process_reassembled(const uint8_t* data, size_t length)
{
    // A sample of 70000 bytes declares 70000 - 65536 = 4464. The length left after reassembly,
    // taken modulo 65536, matches that, so the whole 70000 bytes are delivered. Without this the
    // walk would stop at 4464.
    if (length > kSubheaderSize + 0xFFFF && data[0] == kSubData)
    {
        size_t payload = length - kSubheaderSize;
        uint16_t declared = static_cast<uint16_t>(data[2] | (data[3] << 8));
        if ((payload & 0xFFFF) == declared)
        {
            on_data(data + kSubheaderSize, payload);
            return;
        }
    }
    // The glued bytes have no message header in front, hence the origin of 0.
    process_body(data, length, 0, kReliableStream, true);
}

// Keeps the latest kStatusSlots answers in a ring, each new one replacing the oldest. A status
// must be looked up before that many others arrive, and a wait for several statuses at once should
// not list more ids than there are slots.
void Session::Impl::record_status(uint16_t request_id, uint8_t code)
{
    statuses[status_next] = StatusEntry{request_id, code};
    status_next = (status_next + 1) % kStatusSlots;
}

// The ids wrap within minutes of publishing while the last statuses are kept: a STATUS kept from
// an id's earlier use would answer its new request before the agent has. When the first id of a
// block is issued, none of the block has been issued since the wrap, so every status kept for one
// of them is stale: forgetting the block then costs one look at the kept statuses every
// kForgetBlock writes rather than one on every write.
void Session::Impl::forget_statuses(uint16_t first, uint16_t last)
{
    for (StatusEntry& e : statuses)
    {
        if (e.request_id >= first && e.request_id <= last)
        {
            // Id 0 marks an empty entry, which find_status never matches.
            e.request_id = 0;
        }
    }
}

bool Session::Impl::find_status(uint16_t request_id, uint8_t& code) const
{
    // Newest first: of two answers to one request, the later is the agent's last word.
    for (size_t i = 0; i < kStatusSlots; ++i)
    {
        // status_next is the slot to be written next, so the newest entry lies just before it.
        // Adding kStatusSlots keeps the unsigned sum from going below zero: with 8 slots and
        // status_next 3, i = 0 gives slot 2 and i = 3 gives slot 7.
        const StatusEntry& e = statuses[(status_next + kStatusSlots - 1 - i) % kStatusSlots];
        if (e.request_id == request_id && request_id != 0)
        {
            code = e.code;
            return true;
        }
    }
    return false;
}

void Session::Impl::on_status(const uint8_t* payload, size_t length, bool little)
{
    Reader r(payload, length, little);
    uint16_t request_id = r.u16_be();
    uint16_t object_raw = r.u16_be();
    uint8_t code = r.u8();
    r.u8(); // implementation status
    if (!r.ok())
    {
        ++counters.datagrams_dropped;
        return;
    }
    // The answer to the DELETE sent by close. It is counted for close to see, and neither recorded
    // nor passed to the status callback.
    if (request_id == kRequestLogout && object_raw == kClientObjectRaw)
    {
        ++logout_count;
        return;
    }
    record_status(request_id, code);
    if (status_callback != nullptr)
    {
        status_callback(status_arg, ObjectId::from_raw(object_raw), request_id, code);
    }
}

void Session::Impl::on_info(const uint8_t* payload, size_t length, bool little)
{
    uint16_t request_id;
    uint8_t implementation_status;
    bool pong;
    if (!parse_info(payload, length, little, request_id, implementation_status, pong))
    {
        ++counters.datagrams_dropped;
        return;
    }
    // Other INFO replies are ignored. The count tells ping that an answer came, the flag whether
    // the agent also knows this session.
    if (request_id == kPingRequestId)
    {
        pong_knows_session = pong && implementation_status == 1;
        ++pong_count;
    }
}

// Delivers one sample; the kind of the addressed object decides what stands in front of the data.
// The pointer given to a callback leads into a receive buffer, the ring or the glued bytes, so a
// callback has to copy what it wants to keep. Samples are counted even when no callback is set,
// because run_until_data waits on that counter.
void Session::Impl::on_data(const uint8_t* payload, size_t length)
{
    Reader r(payload, length);
    uint16_t request_id = r.u16_be();
    ObjectId object = ObjectId::from_raw(r.u16_be());
    if (!r.ok())
    {
        ++counters.datagrams_dropped;
        return;
    }
    switch (object.kind)
    {
    case ObjectKind::DataReader:
        ++counters.data_delivered;
        if (topic_callback != nullptr)
        {
            topic_callback(topic_arg, object, request_id, r.cursor(), r.remaining());
        }
        break;
    case ObjectKind::Replier:
    {
        // The identity names the request and has to be given back through write_reply, which puts
        // it in front of the answer's data.
        SampleIdentity identity;
        if (!r.bytes(identity.bytes, kSampleIdentitySize))
        {
            ++counters.datagrams_dropped;
            return;
        }
        ++counters.data_delivered;
        if (request_callback != nullptr)
        {
            request_callback(request_arg, object, request_id, identity, r.cursor(), r.remaining());
        }
        break;
    }
    case ObjectKind::Requester:
    {
        // The reply starts with the same four bytes that write_parts put in front of the request,
        // id first, so the caller can match reply_to with the ticket of its request.
        uint16_t reply_to = r.u16_be();
        r.u16_be(); // the requester's id again
        if (!r.ok())
        {
            ++counters.datagrams_dropped;
            return;
        }
        ++counters.data_delivered;
        if (reply_callback != nullptr)
        {
            reply_callback(reply_arg, object, request_id, reply_to, r.cursor(), r.remaining());
        }
        break;
    }
    default:
        ++counters.datagrams_dropped;
        break;
    }
}

void Session::Impl::on_acknack(const uint8_t* payload, size_t length, bool little)
{
    Reader r(payload, length, little);
    SeqNum first = r.u16();
    uint16_t bitmap = r.u16_be();
    uint8_t stream = r.u8();
    if (!r.ok() || stream != kReliableStream.raw)
    {
        return;
    }
    // The first number acknowledges everything before it, and bit i of the bitmap reports first +
    // i as missing: first 10 with bitmap 0x0005 asks for 10 and 12. Resending happens inside this
    // call, under the mutex.
    int resent = out_reliable.on_acknack(
        first, bitmap, [this](const uint8_t* data, size_t n) { send_raw(data, n); }, monotonic_micros());
    counters.retransmissions += static_cast<uint32_t>(resent);
    flush_locked(); // acknowledged slots may have opened the window for waiting ones
}

void Session::Impl::on_heartbeat(const uint8_t* payload, size_t length, bool little)
{
    Reader r(payload, length, little);
    SeqNum first = r.u16();
    SeqNum last = r.u16();
    uint8_t stream = r.u8();
    if (!r.ok() || stream != kReliableStream.raw)
    {
        return;
    }
    // The announced range can settle the fate of messages that were being waited for, so stored
    // ones may become deliverable without a new arrival. The ACKNACK follows in any case, since it
    // is the answer the agent is asking for.
    in_reliable.on_heartbeat(first, last);
    process_reliable_in_order();
    send_acknack();
}

void Session::Impl::on_timestamp_reply(const uint8_t* payload, size_t length, bool little)
{
    Reader r(payload, length, little);
    int32_t transmit_s = r.i32();
    uint32_t transmit_ns = r.u32();
    int32_t receive_s = r.i32();
    uint32_t receive_ns = r.u32();
    int32_t originate_s = r.i32();
    uint32_t originate_ns = r.u32();
    if (!r.ok())
    {
        ++counters.datagrams_dropped;
        return;
    }
    int64_t t3 = realtime_nanos();
    int64_t t0 = time_to_ns(originate_s, originate_ns);
    int64_t t1 = time_to_ns(receive_s, receive_ns);
    int64_t t2 = time_to_ns(transmit_s, transmit_ns);
    // The offset is this clock minus the agent's, and the travel time cancels when both directions
    // take equally long. With this clock 100 ahead and 5 each way, t0 = 1000, t1 = 905, t2 = 907
    // and t3 = 1012 give (2012 - 1812) / 2 = 100. Unequal directions shift it by half their
    // difference.
    clock_offset_ns.store(((t0 + t3) - (t1 + t2)) / 2);
    // Set after the offset is stored, so a thread that sees true without taking the mutex also
    // finds a valid offset.
    synchronized.store(true);
    ++timestamp_count;
}

// ============================================================================ running

template <typename Done> bool Session::Impl::run(int timeout_ms, bool flush, Done&& done)
{
    int64_t start = monotonic_millis();
    int drained_late = 0;
    for (;;)
    {
        int slice = kReceiveSliceMs;
        {
            LockGuard guard(mutex);
            if (processing_depth != 0)
            {
                return false; // called from a delivery callback: the session cannot be run from there
            }
            if (flush)
            {
                // Flushing comes before the test, so buffered messages go out even when the
                // condition already holds or the time-out is 0.
                flush_locked();
                send_heartbeat_if_due();
            }
            if (done())
            {
                return true;
            }
            if (flush)
            {
                // Wake up for the next heartbeat rather than a slice later.
                int64_t until = out_reliable.until_heartbeat(monotonic_micros());
                if (until >= 0 && until < int64_t(slice) * 1000)
                {
                    // Rounded up so as not to wake before the heartbeat is due: 2500 us gives 3
                    // ms. One that is already due still gives 1 ms rather than 0, which would make
                    // the loop spin.
                    slice = until < 1000 ? 1 : static_cast<int>((until + 999) / 1000);
                }
            }
        }
        // Once the time is up, whatever has already arrived is still taken in (a time-out of 0
        // processes what is pending), but without waiting and not forever.
        bool late = false;
        if (timeout_ms >= 0)
        {
            int64_t left = timeout_ms - (monotonic_millis() - start);
            late = left <= 0;
            // A steady stream of datagrams could otherwise hold the caller far beyond its
            // time-out.
            if (late && ++drained_late > kMaxLateDatagrams)
            {
                return false;
            }
            slice = late ? 0 : (left < slice ? static_cast<int>(left) : slice);
        }
        // Lives on the caller's stack, and callbacks run on top of it, so a task that runs the
        // session needs stack for a whole kMaxDatagram besides their own use.
        uint8_t buffer[kMaxDatagram];
        int n = transport.receive(buffer, sizeof buffer, slice);
        if (n > 0)
        {
            LockGuard guard(mutex);
            // The loop then returns to done(), so a condition met by a datagram taken in after the
            // deadline still counts as success.
            process(buffer, static_cast<size_t>(n));
        }
        else if (late)
        {
            return false;
        }
        else if (n < 0)
        {
            // An error comes back at once (e.g. the agent's port refused a datagram): do not spin.
            uxr_port_sleep_ms(slice);
        }
    }
}

// ============================================================================ public API

bool Session::open(int attempts, int interval_ms, uint8_t* agent_status)
{
    Impl& s = *impl_;
    uint8_t result = status::kTimeout;
    for (int attempt = 0; attempt < attempts; ++attempt)
    {
        uint32_t baseline;
        {
            LockGuard guard(s.mutex);
            // Read under the same lock as the send below, so an answer cannot slip in between and
            // be missed.
            baseline = s.agent_status_count;
            uint8_t payload[16] = {'X', 'R', 'C', 'E', 0x01, 0x00, 0x01, 0x0F};
            uint32_t key = s.config.client_key;
            // The key goes high byte first, the capacity further down low byte first: 508 is sent
            // as FC 01. What is announced is the capacity of a reliable slot, not the full MTU.
            payload[8] = uint8_t(key >> 24);
            payload[9] = uint8_t(key >> 16);
            payload[10] = uint8_t(key >> 8);
            payload[11] = uint8_t(key);
            payload[12] = s.config.session_id;
            payload[13] = 0; // no properties
            uint16_t mtu = static_cast<uint16_t>(s.message_capacity);
            payload[14] = uint8_t(mtu & 0xFF);
            payload[15] = uint8_t(mtu >> 8);
            s.send_control(kSubCreateClient, kFlagLittleEndian, payload, sizeof payload,
                           static_cast<uint8_t>(s.config.session_id & kSessionWithoutKey));
        }
        // Any answer ends the attempts, a refusal included; only silence for interval_ms leads to
        // another one.
        if (s.run(interval_ms, false, [&] { return s.agent_status_count != baseline; }))
        {
            LockGuard guard(s.mutex);
            result = s.agent_status;
            if (status_is_success(result))
            {
                // Numbering starts over for the new session, and it does so before is_open turns
                // true, so a thread that polls is_open does not meet the old counters.
                s.reset_streams();
                s.is_open.store(true);
            }
            break;
        }
    }
    if (agent_status != nullptr)
    {
        *agent_status = result;
    }
    return status_is_success(result);
}

// Asks the agent to delete the client and marks the session closed whatever the outcome. The
// memory stays until destroy.
bool Session::close(int timeout_ms, int attempts)
{
    Impl& s = *impl_;
    bool confirmed = false;
    if (attempts < 1)
    {
        attempts = 1;
    }
    for (int attempt = 0; attempt < attempts && !confirmed; ++attempt)
    {
        uint32_t baseline;
        {
            LockGuard guard(s.mutex);
            baseline = s.logout_count;
            uint8_t payload[4] = {0x00, kRequestLogout, 0xFF, 0xFE};
            s.send_control(kSubDelete, kFlagLittleEndian, payload, sizeof payload, s.config.session_id);
        }
        // Without a wait the request is sent once and true means no more than that. A negative
        // value falls under this too, unlike in run, where it waits without limit.
        if (timeout_ms <= 0)
        {
            confirmed = true;
            break;
        }
        confirmed = s.run(timeout_ms, false, [&] { return s.logout_count != baseline; });
    }
    s.is_open.store(false);
    return confirmed;
}

bool Session::is_open() const
{
    return impl_->is_open.load();
}
uint32_t Session::client_key() const
{
    return impl_->config.client_key;
}

// Each kind has its own counter, of which the low 12 bits become the id. After 4096 objects of a
// kind the ids start again at 0, so by then the earlier holders must be gone.
ObjectId Session::new_object_id(ObjectKind kind)
{
    LockGuard guard(impl_->mutex);
    uint16_t& counter = impl_->object_counters[static_cast<uint8_t>(kind) & 0x0F];
    ObjectId id{static_cast<uint16_t>(counter & 0x0FFF), kind};
    counter = static_cast<uint16_t>(counter + 1);
    return id;
}

namespace
{

// Drops the other bits of mode, which would otherwise end up among the submessage's flags.
uint8_t creation_flags(uint8_t mode)
{
    return static_cast<uint8_t>(mode & (kCreationReuse | kCreationReplace));
}

bool kind_is(ObjectId id, ObjectKind kind)
{
    return id.kind == kind;
}

} // namespace

// Like the other create calls, this only buffers the request. The returned id is for matching the
// agent's verdict, a STATUS that run_until_all_status can wait for; 0 means nothing was buffered.
// A wrong object kind is refused here, before an id is used up. The strings are read during the
// call and not needed afterwards.
uint16_t Session::create_participant(StreamId stream, ObjectId id, int16_t domain_id, const char* name,
                                     uint8_t mode)
{
    if (!kind_is(id, ObjectKind::Participant))
    {
        return 0;
    }
    LockGuard guard(impl_->mutex);
    return impl_->buffer_built(stream, kSubCreate, creation_flags(mode),
                               [&](Writer& w, uint16_t request)
                               { build_create_participant(w, request, id, domain_id, name); });
}

uint16_t Session::create_topic(StreamId stream, ObjectId id, ObjectId participant, const char* topic_name,
                               const char* type_name, uint8_t mode)
{
    if (!kind_is(id, ObjectKind::Topic) || !kind_is(participant, ObjectKind::Participant))
    {
        return 0;
    }
    LockGuard guard(impl_->mutex);
    return impl_->buffer_built(stream, kSubCreate, creation_flags(mode),
                               [&](Writer& w, uint16_t request)
                               { build_create_topic(w, request, id, participant, topic_name, type_name); });
}

// Publisher and subscriber share one payload builder; the kind inside id tells them apart.
uint16_t Session::create_publisher(StreamId stream, ObjectId id, ObjectId participant, uint8_t mode)
{
    if (!kind_is(id, ObjectKind::Publisher) || !kind_is(participant, ObjectKind::Participant))
    {
        return 0;
    }
    LockGuard guard(impl_->mutex);
    return impl_->buffer_built(stream, kSubCreate, creation_flags(mode),
                               [&](Writer& w, uint16_t request)
                               { build_create_group(w, request, id, participant); });
}

uint16_t Session::create_subscriber(StreamId stream, ObjectId id, ObjectId participant, uint8_t mode)
{
    if (!kind_is(id, ObjectKind::Subscriber) || !kind_is(participant, ObjectKind::Participant))
    {
        return 0;
    }
    LockGuard guard(impl_->mutex);
    return impl_->buffer_built(stream, kSubCreate, creation_flags(mode),
                               [&](Writer& w, uint16_t request)
                               { build_create_group(w, request, id, participant); });
}

// The writer hangs on a publisher and the reader below on a subscriber. Both parents are checked
// here because the shared builder takes either.
uint16_t Session::create_datawriter(StreamId stream, ObjectId id, ObjectId publisher, ObjectId topic,
                                    const EndpointQos& qos, uint8_t mode)
{
    if (!kind_is(id, ObjectKind::DataWriter) || !kind_is(publisher, ObjectKind::Publisher) ||
        !kind_is(topic, ObjectKind::Topic))
    {
        return 0;
    }
    LockGuard guard(impl_->mutex);
    return impl_->buffer_built(stream, kSubCreate, creation_flags(mode),
                               [&](Writer& w, uint16_t request)
                               { build_create_endpoint(w, request, id, publisher, topic, qos); });
}

uint16_t Session::create_datareader(StreamId stream, ObjectId id, ObjectId subscriber, ObjectId topic,
                                    const EndpointQos& qos, uint8_t mode)
{
    if (!kind_is(id, ObjectKind::DataReader) || !kind_is(subscriber, ObjectKind::Subscriber) ||
        !kind_is(topic, ObjectKind::Topic))
    {
        return 0;
    }
    LockGuard guard(impl_->mutex);
    return impl_->buffer_built(stream, kSubCreate, creation_flags(mode),
                               [&](Writer& w, uint16_t request)
                               { build_create_endpoint(w, request, id, subscriber, topic, qos); });
}

uint16_t Session::create_requester(StreamId stream, ObjectId id, ObjectId participant,
                                   const char* service_name, const char* request_type, const char* reply_type,
                                   const char* request_topic, const char* reply_topic, uint8_t mode)
{
    if (!kind_is(id, ObjectKind::Requester) || !kind_is(participant, ObjectKind::Participant))
    {
        return 0;
    }
    RequesterNames names{service_name, request_type, reply_type, request_topic, reply_topic};
    LockGuard guard(impl_->mutex);
    return impl_->buffer_built(stream, kSubCreate, creation_flags(mode),
                               [&](Writer& w, uint16_t request)
                               { build_create_service(w, request, id, participant, names); });
}

uint16_t Session::create_replier(StreamId stream, ObjectId id, ObjectId participant, const char* service_name,
                                 const char* request_type, const char* reply_type, const char* request_topic,
                                 const char* reply_topic, uint8_t mode)
{
    if (!kind_is(id, ObjectKind::Replier) || !kind_is(participant, ObjectKind::Participant))
    {
        return 0;
    }
    RequesterNames names{service_name, request_type, reply_type, request_topic, reply_topic};
    LockGuard guard(impl_->mutex);
    return impl_->buffer_built(stream, kSubCreate, creation_flags(mode),
                               [&](Writer& w, uint16_t request)
                               { build_create_service(w, request, id, participant, names); });
}

// Takes an object of any kind, without a check here. The outcome arrives as a STATUS, as for
// creation.
uint16_t Session::delete_object(StreamId stream, ObjectId id)
{
    LockGuard guard(impl_->mutex);
    return impl_->buffer_built(stream, kSubDelete, 0,
                               [&](Writer& w, uint16_t request) { build_delete(w, request, id); });
}

// Two streams are involved: stream carries this request, delivery_stream is written into it as the
// one for the samples.
uint16_t Session::request_data(StreamId stream, ObjectId reader, StreamId delivery_stream,
                               const DeliveryControl* control)
{
    LockGuard guard(impl_->mutex);
    return impl_->buffer_built(stream, kSubReadData, 0,
                               [&](Writer& w, uint16_t request)
                               { build_read_data(w, request, reader, delivery_stream, control); });
}

// Uses the same submessage id as request_data; the payload alone makes it a cancellation.
uint16_t Session::cancel_data(StreamId stream, ObjectId reader)
{
    LockGuard guard(impl_->mutex);
    return impl_->buffer_built(stream, kSubReadData, 0,
                               [&](Writer& w, uint16_t request) { build_cancel_data(w, request, reader); });
}

namespace
{

// Common path of samples and replies. The data already exists as bytes, so it is buffered from its
// pieces rather than built twice. The ticket gets its request id only on success. Normally nothing
// is sent before the next flush or run.
WriteTicket write_parts(Session::Impl& s, StreamId stream, ObjectId target, const Span* extra,
                        size_t extra_count, const void* data, size_t length)
{
    WriteTicket ticket;
    ticket.stream = stream;
    // An empty sample may come with a null pointer; a null pointer with a length is refused.
    if (data == nullptr && length != 0)
    {
        return ticket;
    }
    LockGuard guard(s.mutex);
    uint16_t request_id = s.next_request_id();
    uint8_t prefix[4] = {uint8_t(request_id >> 8), uint8_t(request_id), uint8_t(target.raw() >> 8),
                         uint8_t(target.raw())};
    // Room for the prefix, one extra piece and the data, so extra_count must not exceed 1.
    Span parts[3];
    size_t count = 0;
    parts[count++] = Span{prefix, sizeof prefix};
    for (size_t i = 0; i < extra_count; ++i)
    {
        parts[count++] = extra[i];
    }
    parts[count++] = Span{static_cast<const uint8_t*>(data), length};
    SeqNum last_seq = 0;
    if (s.buffer_submessage(stream, kSubWriteData, 0, parts, count, &last_seq))
    {
        ticket.request_id = request_id;
        ticket.last_seq = last_seq;
    }
    return ticket;
}

} // namespace

WriteTicket Session::write_data(StreamId stream, ObjectId writer, const void* data, size_t length)
{
    return write_parts(*impl_, stream, writer, nullptr, 0, data, length);
}

WriteTicket Session::write_reply(StreamId stream, ObjectId replier, const SampleIdentity& identity,
                                 const void* data, size_t length)
{
    Span identity_part{identity.bytes, kSampleIdentitySize};
    return write_parts(*impl_, stream, replier, &identity_part, 1, data, length);
}

// Sends without receiving. Once max_in_flight reliable messages are unacknowledged, further calls
// send no more of them until run or process_datagram has taken in an ACKNACK.
void Session::flush()
{
    LockGuard guard(impl_->mutex);
    impl_->flush_locked();
}

// Runs for the full time, as the condition never holds. The result tells whether everything
// written on the reliable stream was acknowledged, slots not yet sent included.
bool Session::run_until_timeout(int timeout_ms)
{
    Impl& s = *impl_;
    s.run(timeout_ms, true, [] { return false; });
    LockGuard guard(s.mutex);
    return s.out_reliable.all_acknowledged();
}

bool Session::run_until_data(int timeout_ms)
{
    Impl& s = *impl_;
    uint32_t baseline;
    {
        LockGuard guard(s.mutex);
        baseline = s.counters.data_delivered;
    }
    return s.run(timeout_ms, true, [&] { return s.counters.data_delivered != baseline; });
}

// The condition follows the newest written message, so writes from other threads during the wait
// extend it. wait_delivery looks at one ticket instead.
bool Session::run_until_confirm_delivery(int timeout_ms)
{
    Impl& s = *impl_;
    return s.run(timeout_ms, true, [&] { return s.out_reliable.all_acknowledged(); });
}

bool Session::wait_delivery(const WriteTicket& ticket, int timeout_ms)
{
    Impl& s = *impl_;
    if (!ticket.ok())
    {
        return false;
    }
    // For a best-effort write, true means the message was handed to the transport, not that it
    // arrived.
    if (!ticket.stream.reliable())
    {
        flush();
        return true;
    }
    // Later messages do not matter here, and the comparison survives the wrap: a ticket of 0xFFFE
    // counts as acknowledged at 1, three steps on.
    return s.run(timeout_ms, true, [&] { return s.out_reliable.is_acknowledged(ticket.last_seq); });
}

bool Session::run_until_all_status(int timeout_ms, const uint16_t* request_ids, uint8_t* statuses,
                                   size_t count)
{
    Impl& s = *impl_;
    auto all_arrived = [&]
    {
        for (size_t i = 0; i < count; ++i)
        {
            uint8_t code;
            // An id of 0 is never found, so a list holding one waits out the whole time-out.
            if (!s.find_status(request_ids[i], code))
            {
                return false;
            }
        }
        return true;
    };
    // The result is not needed, because the loop below looks up each id again and reports kTimeout
    // for those without an answer.
    s.run(timeout_ms, true, all_arrived);
    LockGuard guard(s.mutex);
    bool all_ok = true;
    for (size_t i = 0; i < count; ++i)
    {
        uint8_t code = status::kTimeout;
        if (request_ids[i] == 0 || !s.find_status(request_ids[i], code))
        {
            code = status::kTimeout;
        }
        if (statuses != nullptr)
        {
            statuses[i] = code;
        }
        // Goes on after a failure so that every entry of statuses is filled.
        all_ok = all_ok && status_is_success(code);
    }
    return all_ok;
}

bool Session::ping(int timeout_ms, int attempts)
{
    Impl& s = *impl_;
    for (int attempt = 0; attempt < attempts; ++attempt)
    {
        uint32_t baseline;
        {
            LockGuard guard(s.mutex);
            baseline = s.pong_count;
            uint8_t payload[8] = {0x00, kPingRequestId, 0xFF, 0xFD, 0x02, 0x00, 0x00, 0x00};
            s.send_control(kSubGetInfo, kFlagLittleEndian, payload, sizeof payload, s.config.session_id);
        }
        if (s.run(timeout_ms, true, [&] { return s.pong_count != baseline; }))
        {
            LockGuard guard(s.mutex);
            // The first answer decides: an agent that replies but does not know the session gives
            // false without another attempt.
            return s.pong_knows_session;
        }
    }
    return false;
}

// A TIMESTAMP has no acknowledgement: when its reply does not come within the link's
// retransmission time-out, one of the two was lost and the request goes again (each reply
// carries its own request's time, so a late one still gives the right offset).
bool Session::sync_time(int timeout_ms)
{
    Impl& s = *impl_;
    int64_t start = monotonic_millis();
    uint32_t baseline;
    {
        LockGuard guard(s.mutex);
        // Taken once, before the first request, so that a late reply to any of the attempts ends
        // the wait.
        baseline = s.timestamp_count;
    }
    for (;;)
    {
        int wait_ms;
        {
            LockGuard guard(s.mutex);
            s.send_timestamp();
            // Rounded up to whole milliseconds: 3000 us waits 3 ms, 3001 us waits 4. The last wait
            // is then cut to the time left.
            wait_ms = static_cast<int>((s.out_reliable.timer().rto_us() + 999) / 1000);
        }
        if (timeout_ms >= 0)
        {
            int64_t left = timeout_ms - (monotonic_millis() - start);
            wait_ms = left < wait_ms ? static_cast<int>(left < 0 ? 0 : left) : wait_ms;
        }
        if (s.run(wait_ms, true, [&] { return s.timestamp_count != baseline; }))
        {
            return true;
        }
        if (timeout_ms >= 0 && monotonic_millis() - start >= timeout_ms)
        {
            return false;
        }
    }
}

bool Session::time_synchronized() const
{
    return impl_->synchronized.load();
}

int64_t Session::epoch_nanos() const
{
    // Gives the agent's time by taking this clock's lead away: a reading of 1100 with an offset of
    // 100 is 1000. The offset is atomic, so no lock is needed.
    return realtime_nanos() - impl_->clock_offset_ns.load();
}

// The function and its argument change together under the mutex, so a delivery on another thread
// never pairs a new one with an old one. A null callback turns delivery off, while samples are
// still counted.
void Session::set_topic_callback(TopicCallback callback, void* arg)
{
    LockGuard guard(impl_->mutex);
    impl_->topic_callback = callback;
    impl_->topic_arg = arg;
}

void Session::set_request_callback(RequestCallback callback, void* arg)
{
    LockGuard guard(impl_->mutex);
    impl_->request_callback = callback;
    impl_->request_arg = arg;
}

void Session::set_reply_callback(ReplyCallback callback, void* arg)
{
    LockGuard guard(impl_->mutex);
    impl_->reply_callback = callback;
    impl_->reply_arg = arg;
}

void Session::set_status_callback(StatusCallback callback, void* arg)
{
    LockGuard guard(impl_->mutex);
    impl_->status_callback = callback;
    impl_->status_arg = arg;
}

// Feeds in a datagram received by other means than run. A call from inside a callback is ignored
// without being counted.
void Session::process_datagram(const uint8_t* data, size_t length)
{
    LockGuard guard(impl_->mutex);
    if (impl_->processing_depth == 0)
    {
        impl_->process(data, length);
    }
}

Session::Counters Session::counters() const
{
    // The copy is taken under the mutex, so its figures belong to the same moment.
    LockGuard guard(impl_->mutex);
    return impl_->counters;
}

} // namespace uxr
