// XRCE-DDS client: one session with an agent over a datagram transport.
//
// Threading: every Session member may be called from several tasks at once. The session lock
// (recursive, through the uxr_lock hooks) is held while a datagram is processed and while
// output is buffered, never while waiting for the network, so one task's blocking wait does
// not stall another task's write. Callbacks run on whichever task received the datagram, with
// the session lock held: they may buffer writes (the lock is recursive) but must not block, and
// a run_* call made from a callback returns false at once. A callback that takes a lock of its
// own must never be waiting for that lock while its holder calls into the session.
//
// Memory: Session::create takes every buffer it will ever need from the controller heap
// (through the porting shims); nothing is allocated afterwards, and Session::destroy returns
// all of it. The two reliable streams' rings take 2 x history x mtu bytes together, the rest
// about 1.4 kB.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace uxr
{

constexpr uint16_t kUdpTransportMtu = 512;
constexpr uint16_t kDefaultStreamHistory = 256;
constexpr uint8_t kDefaultSessionId = 0x81;

// --- identifiers -----------------------------------------------------------------------------

enum class ObjectKind : uint8_t
{
    Invalid = 0x0,
    Participant = 0x1,
    Topic = 0x2,
    Publisher = 0x3,
    Subscriber = 0x4,
    DataWriter = 0x5,
    DataReader = 0x6,
    Requester = 0x7,
    Replier = 0x8,
    Agent = 0xD,
    Client = 0xE,
    Other = 0xF,
};

// A 12-bit index and a 4-bit kind; on the wire: byte0 = index >> 4, byte1 = (index << 4) | kind.
struct ObjectId
{
    uint16_t index = 0;
    ObjectKind kind = ObjectKind::Invalid;

    uint16_t raw() const { return static_cast<uint16_t>((index << 4) | (static_cast<uint8_t>(kind) & 0x0F)); }
    static ObjectId from_raw(uint16_t raw)
    {
        return ObjectId{static_cast<uint16_t>(raw >> 4), static_cast<ObjectKind>(raw & 0x0F)};
    }
    bool operator==(const ObjectId& other) const { return index == other.index && kind == other.kind; }
    bool operator!=(const ObjectId& other) const { return !(*this == other); }
};

// The session has the two built-in streams the agent answers on: best effort 0x01 and
// reliable 0x80 (both directions). 0x00 is the unsequenced control stream.
struct StreamId
{
    uint8_t raw = 0;

    bool reliable() const { return raw >= 0x80; }
    bool none() const { return raw == 0; }
    bool operator==(const StreamId& other) const { return raw == other.raw; }
    bool operator!=(const StreamId& other) const { return raw != other.raw; }
};
constexpr StreamId kNoneStream{0x00};
constexpr StreamId kBestEffortStream{0x01};
constexpr StreamId kReliableStream{0x80};

// --- results ---------------------------------------------------------------------------------

// Status codes the agent sends in STATUS / STATUS_AGENT, plus two client-side markers.
namespace status
{
constexpr uint8_t kOk = 0x00;
constexpr uint8_t kOkMatched = 0x01; // re-creation of an equal object with REUSE: success
constexpr uint8_t kErrDdsError = 0x80;
constexpr uint8_t kErrMismatch = 0x81;
constexpr uint8_t kErrAlreadyExists = 0x82;
constexpr uint8_t kErrDenied = 0x83;
constexpr uint8_t kErrUnknownReference = 0x84;
constexpr uint8_t kErrInvalidData = 0x85;
constexpr uint8_t kErrIncompatible = 0x86;
constexpr uint8_t kErrResources = 0x87;
constexpr uint8_t kTimeout = 0xFE;  // client-side: no answer within the time-out
constexpr uint8_t kNoStatus = 0xFF; // client-side: nothing received yet
} // namespace status

inline bool status_is_success(uint8_t code)
{
    return code == status::kOk || code == status::kOkMatched;
}

// Human-readable name of a status code ("OK", "ERR_UNKNOWN_REFERENCE", "TIMEOUT", ...).
const char* status_name(uint8_t code);

// --- entity creation -------------------------------------------------------------------------

// Creation-mode flags of CREATE; the micro-ROS RMW always uses kReuse | kReplace.
constexpr uint8_t kCreationReuse = 0x02;
constexpr uint8_t kCreationReplace = 0x04;

enum class Reliability : uint8_t
{
    BestEffort,
    Reliable,
};
enum class Durability : uint8_t
{
    Volatile,
    TransientLocal,
    Transient,
    Persistent,
};
enum class HistoryKind : uint8_t
{
    KeepLast,
    KeepAll,
};

// QoS of a data writer / data reader. depth 0 leaves the depth out (the agent's default).
struct EndpointQos
{
    Reliability reliability = Reliability::Reliable;
    Durability durability = Durability::Volatile;
    HistoryKind history = HistoryKind::KeepLast;
    uint16_t depth = 10;
};

// Delivery control of READ_DATA; the defaults ask for continuous, unlimited delivery.
struct DeliveryControl
{
    uint16_t max_samples = 0xFFFF;     // 0xFFFF = unlimited
    uint16_t max_elapsed_time = 0;     // seconds, 0 = unlimited
    uint16_t max_bytes_per_second = 0; // 0 = unlimited
    uint16_t min_pace_period = 0;      // ms
};

// The requesting DDS writer's sample identity, carried verbatim from a request to its reply.
struct SampleIdentity
{
    uint8_t bytes[24];
};
constexpr size_t kSampleIdentitySize = 24;

// What a write returns: the request id it used and the last stream sequence number its bytes
// went out in (for waiting on its acknowledgement). request_id 0 = the write failed.
struct WriteTicket
{
    StreamId stream;
    uint16_t request_id = 0;
    uint16_t last_seq = 0;

    bool ok() const { return request_id != 0; }
};

// --- delivery callbacks ----------------------------------------------------------------------

// DATA for a data reader: the CDR body without encapsulation header.
using TopicCallback = void (*)(void* arg, ObjectId reader, uint16_t read_request_id, const uint8_t* data,
                               size_t length);
// DATA for a replier: a request with the identity to echo in the reply; data = request CDR body.
using RequestCallback = void (*)(void* arg, ObjectId replier, uint16_t read_request_id,
                                 const SampleIdentity& identity, const uint8_t* data, size_t length);
// DATA for a requester: the reply to the request written with request id `reply_to`.
using ReplyCallback = void (*)(void* arg, ObjectId requester, uint16_t read_request_id, uint16_t reply_to,
                               const uint8_t* data, size_t length);
// STATUS for a CREATE / DELETE / READ_DATA.
using StatusCallback = void (*)(void* arg, ObjectId object, uint16_t request_id, uint8_t status);

// --- transport -------------------------------------------------------------------------------

// One datagram per XRCE message.
class Transport
{
public:
    virtual ~Transport() = default;
    // Sends one datagram; false when it could not be sent.
    virtual bool send(const uint8_t* data, size_t length) = 0;
    // Waits up to timeout_ms (0 = just look) for one datagram. Returns its length, 0 when none
    // came, -1 on a transport error.
    virtual int receive(uint8_t* buffer, size_t capacity, int timeout_ms) = 0;
};

// UDP/IPv4 over the controller's sockets (porting shims), connected to the agent so that all
// traffic leaves from one local port.
class UdpTransport final : public Transport
{
public:
    UdpTransport() = default;
    ~UdpTransport() override;
    UdpTransport(const UdpTransport&) = delete;
    UdpTransport& operator=(const UdpTransport&) = delete;

    // ip: dotted IPv4 text; port: decimal text or number. False (and closed) on any failure.
    bool open(const char* ip, uint16_t port);
    bool open(const char* ip, const char* port);
    void close();
    bool is_open() const { return fd_ >= 0; }

    bool send(const uint8_t* data, size_t length) override;
    int receive(uint8_t* buffer, size_t capacity, int timeout_ms) override;

private:
    int fd_ = -1;
    std::atomic<int> timeout_ms_{-1}; // receive time-out currently set on the socket
};

// --- ping without a session ------------------------------------------------------------------

// GET_INFO on a fresh socket (session 0x80); true when an agent answers within timeout_ms in one
// of `attempts` tries. Works while a session is open on another socket.
bool ping_agent(const char* ip, uint16_t port, int timeout_ms, int attempts);
// The same on a transport the caller owns.
bool ping_agent(Transport& transport, int timeout_ms, int attempts);

// --- session ---------------------------------------------------------------------------------

struct SessionConfig
{
    uint32_t client_key = 0;                // must not be 0
    uint8_t session_id = kDefaultSessionId; // >= 0x80: 4-byte headers without key
    uint16_t mtu = kUdpTransportMtu;        // transport MTU; announced to the agent as mtu - 4
    uint16_t reliable_input_history = kDefaultStreamHistory;  // slots, power of two
    uint16_t reliable_output_history = kDefaultStreamHistory; // slots, power of two
    uint16_t max_in_flight = 16;                              // unacknowledged reliable messages on the wire
    uint32_t reassembly_capacity = 0;   // largest fragmented DATA taken; 0 = what the input ring holds
    uint16_t heartbeat_period_ms = 100; // longest wait for an acknowledgement before a heartbeat
};

class Session
{
public:
    // Takes all buffers from the controller heap. nullptr when the configuration is invalid
    // or the heap is short. The transport must outlive the session.
    static Session* create(Transport& transport, const SessionConfig& config);
    // Frees everything create took; does not talk to the agent (see close()).
    static void destroy(Session* session);

    // CREATE_CLIENT, up to `attempts` times, waiting interval_ms for STATUS_AGENT each time.
    // On success all streams restart. The agent's status code goes to *agent_status if given
    // (status::kTimeout when it never answered).
    bool open(int attempts, int interval_ms, uint8_t* agent_status = nullptr);
    // DELETE of the session. timeout_ms <= 0: sent once, not waited for (true).
    bool close(int timeout_ms, int attempts);
    bool is_open() const;

    uint32_t client_key() const;

    // Next free object id of a kind (one counter per kind, starting at 0).
    ObjectId new_object_id(ObjectKind kind);

    // Entity creation in the binary representation. Each returns the CREATE's request id, or 0
    // when it could not be buffered (output history full, text too long, bad ids). Nothing is
    // sent before a run_* call or flush(). `mode` is a combination of kCreationReuse / Replace.
    uint16_t create_participant(StreamId stream, ObjectId id, int16_t domain_id, const char* name,
                                uint8_t mode);
    uint16_t create_topic(StreamId stream, ObjectId id, ObjectId participant, const char* topic_name,
                          const char* type_name, uint8_t mode);
    uint16_t create_publisher(StreamId stream, ObjectId id, ObjectId participant, uint8_t mode);
    uint16_t create_subscriber(StreamId stream, ObjectId id, ObjectId participant, uint8_t mode);
    uint16_t create_datawriter(StreamId stream, ObjectId id, ObjectId publisher, ObjectId topic,
                               const EndpointQos& qos, uint8_t mode);
    uint16_t create_datareader(StreamId stream, ObjectId id, ObjectId subscriber, ObjectId topic,
                               const EndpointQos& qos, uint8_t mode);
    uint16_t create_requester(StreamId stream, ObjectId id, ObjectId participant, const char* service_name,
                              const char* request_type, const char* reply_type, const char* request_topic,
                              const char* reply_topic, uint8_t mode);
    uint16_t create_replier(StreamId stream, ObjectId id, ObjectId participant, const char* service_name,
                            const char* request_type, const char* reply_type, const char* request_topic,
                            const char* reply_topic, uint8_t mode);
    uint16_t delete_object(StreamId stream, ObjectId id);

    // READ_DATA for a data reader, replier or requester: DATA will arrive on `delivery_stream`.
    // control nullptr = a single sample.
    uint16_t request_data(StreamId stream, ObjectId reader, StreamId delivery_stream,
                          const DeliveryControl* control);
    // Stops a delivery started by request_data.
    uint16_t cancel_data(StreamId stream, ObjectId reader);

    // WRITE_DATA to a data writer or requester (request CDR body). On a reliable stream data
    // longer than one message is fragmented; on best effort it must fit one message.
    WriteTicket write_data(StreamId stream, ObjectId writer, const void* data, size_t length);
    // WRITE_DATA to a replier: the request's identity, then the reply CDR body.
    WriteTicket write_reply(StreamId stream, ObjectId replier, const SampleIdentity& identity,
                            const void* data, size_t length);

    // Sends everything buffered (best effort now; reliable as far as the in-flight window allows).
    void flush();

    // Running: each flushes first, then receives and processes datagrams (acknowledging,
    // resending, heartbeating) until its condition holds or timeout_ms passes (-1 = forever).
    // Flush, then receive for timeout_ms in total; true when all reliable output is acknowledged.
    bool run_until_timeout(int timeout_ms);
    // Until any DATA was delivered (by any task) since the call began.
    bool run_until_data(int timeout_ms);
    // Until all reliable output written so far is acknowledged.
    bool run_until_confirm_delivery(int timeout_ms);
    // Until the message(s) of one write are acknowledged (best effort tickets: true at once).
    bool wait_delivery(const WriteTicket& ticket, int timeout_ms);
    // Until a STATUS for every listed request id arrived; statuses[i] gets its code
    // (status::kTimeout for those that did not come). True when all are success codes.
    bool run_until_all_status(int timeout_ms, const uint16_t* request_ids, uint8_t* statuses, size_t count);

    // In-session GET_INFO: true only when the agent answers that it knows this session.
    bool ping(int timeout_ms, int attempts);

    // TIMESTAMP / TIMESTAMP_REPLY: true when a reply came within timeout_ms. The request is
    // repeated each retransmission time-out of the link while no reply comes.
    bool sync_time(int timeout_ms);
    bool time_synchronized() const;
    // Agent-clock time: local realtime clock corrected by the last synchronisation.
    int64_t epoch_nanos() const;
    int64_t epoch_millis() const { return epoch_nanos() / 1000000; }

    void set_topic_callback(TopicCallback callback, void* arg);
    void set_request_callback(RequestCallback callback, void* arg);
    void set_reply_callback(ReplyCallback callback, void* arg);
    void set_status_callback(StatusCallback callback, void* arg);

    // Processes one received datagram as if it came from the transport (tests, fuzzing).
    void process_datagram(const uint8_t* data, size_t length);

    struct Counters
    {
        uint32_t datagrams_sent;
        uint32_t datagrams_received;
        uint32_t datagrams_dropped; // malformed, foreign session, out of window
        uint32_t retransmissions;
        uint32_t data_delivered;
    };
    Counters counters() const;

    class Impl;

private:
    explicit Session(Impl* impl) : impl_(impl) {}
    ~Session() = default;
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    Impl* impl_;
};

} // namespace uxr
