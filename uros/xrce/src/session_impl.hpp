// The session's state: streams, reassembly, request bookkeeping, and what waiting callers watch.
#pragma once

#include "input_best_effort_stream.hpp"
#include "input_reliable_stream.hpp"
#include "output_best_effort_stream.hpp"
#include "output_reliable_stream.hpp"
#include "port.hpp"
#include "uxr/client.hpp"
#include "wire.hpp"

#include <atomic>

namespace uxr
{

// Largest datagram the client takes in or sends.
constexpr size_t kMaxDatagram = 1024;
// Longest single wait on the socket: a task whose condition another task satisfied notices it
// within this time.
constexpr int kReceiveSliceMs = 2;
// Datagrams still taken in, without waiting, once a run's time is up.
constexpr int kMaxLateDatagrams = 64;

class Session::Impl
{
public:
    Impl(Transport& transport, const SessionConfig& config);
    bool init();

    // --- buffering (lock held by the caller) ---
    uint16_t next_request_id();
    bool buffer_submessage(StreamId stream, uint8_t id, uint8_t extra_flags, const Span* parts, size_t count,
                           SeqNum* last_seq);
    // Builds a control payload where it goes out; returns its request id or 0.
    template <typename Build>
    uint16_t buffer_built(StreamId stream, uint8_t id, uint8_t extra_flags, Build&& build);
    void flush_locked();
    void send_raw(const uint8_t* data, size_t length);
    void send_control(uint8_t id, uint8_t flags, const uint8_t* payload, size_t length, uint8_t session_id);
    void send_acknack();
    void send_heartbeat_if_due();
    void send_timestamp();
    void reset_streams();

    // --- receiving (lock held by the caller) ---
    void process(const uint8_t* data, size_t length);
    void process_body(const uint8_t* body, size_t length, size_t origin, StreamId stream, bool reassembled);
    void process_reliable(const uint8_t* message, size_t length);
    void process_reliable_in_order();
    void process_submessage(const Subheader& sub, const uint8_t* payload, StreamId stream, bool reassembled);
    void on_fragment(const Subheader& sub, const uint8_t* payload);
    void process_reassembled(const uint8_t* data, size_t length);
    void on_status(const uint8_t* payload, size_t length, bool little);
    void on_info(const uint8_t* payload, size_t length, bool little);
    void on_data(const uint8_t* payload, size_t length);
    void on_acknack(const uint8_t* payload, size_t length, bool little);
    void on_heartbeat(const uint8_t* payload, size_t length, bool little);
    void on_timestamp_reply(const uint8_t* payload, size_t length, bool little);
    void record_status(uint16_t request_id, uint8_t code);
    bool find_status(uint16_t request_id, uint8_t& code) const;
    void forget_statuses(uint16_t first, uint16_t last);

    // --- waiting (lock NOT held by the caller) ---
    // Runs the session until done() (evaluated with the lock held) or the time-out. flush = send
    // buffered output first and on every round.
    template <typename Done> bool run(int timeout_ms, bool flush, Done&& done);

    Mutex mutex;
    Transport& transport;
    SessionConfig config;
    size_t header_size;
    size_t message_capacity; // largest message we build (= MTU announced to the agent)

    OutputBestEffortStream out_best_effort;
    OutputReliableStream out_reliable;
    InputBestEffortStream in_best_effort;
    InputReliableStream in_reliable;

    uint16_t last_request_id = kFirstRequestId - 1;
    uint16_t object_counters[16] = {};

    struct StatusEntry
    {
        uint16_t request_id;
        uint8_t code;
    };
    static constexpr size_t kStatusSlots = 64;
    static constexpr uint16_t kForgetBlock = 64; // a power of two
    StatusEntry statuses[kStatusSlots] = {};
    size_t status_next = 0;

    std::atomic<bool> is_open{false};
    uint32_t agent_status_count = 0;
    uint8_t agent_status = status::kNoStatus;
    uint32_t logout_count = 0;
    uint32_t pong_count = 0;
    bool pong_knows_session = false;
    uint32_t timestamp_count = 0;
    std::atomic<int64_t> clock_offset_ns{0};
    std::atomic<bool> synchronized{false};
    int processing_depth = 0;

    TopicCallback topic_callback = nullptr;
    void* topic_arg = nullptr;
    RequestCallback request_callback = nullptr;
    void* request_arg = nullptr;
    ReplyCallback reply_callback = nullptr;
    void* reply_arg = nullptr;
    StatusCallback status_callback = nullptr;
    void* status_arg = nullptr;

    Counters counters = {};
};

// Parses an INFO payload: true when it is well-formed; pong = the agent reports itself available.
bool parse_info(const uint8_t* payload, size_t length, bool little, uint16_t& request_id,
                uint8_t& implementation_status, bool& pong);
// The 16-byte GET_INFO message with the given session id (ids >= 0x80 only).
size_t build_get_info(uint8_t* out, uint8_t session_id, uint32_t key);

} // namespace uxr
