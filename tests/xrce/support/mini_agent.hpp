// A minimal in-process agent for session tests: answers CREATE_CLIENT, CREATE, DELETE,
// GET_INFO and TIMESTAMP, acknowledges the client's reliable stream (16-message window, like
// the real agent), reassembles fragments and records every WRITE_DATA. It sends on its own
// reliable stream without loss. A drop rule can discard chosen client datagrams.
#pragma once

#include "fake_transport.hpp"

#include <functional>
#include <map>
#include <mutex>

namespace xrce_test
{

class MiniAgent
{
public:
    struct Write
    {
        uint16_t request_id;
        uint16_t object_raw;
        Bytes data;
    };
    // Return true to drop a datagram the client sent (n = how many datagrams came before it).
    using DropRule = std::function<bool(const Bytes& datagram, size_t n)>;

    explicit MiniAgent(FakeTransport& transport);
    ~MiniAgent();

    void set_drop_rule(DropRule rule);
    void set_silent(bool silent); // receives but never answers
    std::vector<Write> writes();
    std::map<uint16_t, uint8_t> created(); // object raw id -> CREATE flags
    size_t datagrams_seen();
    // Sends the client a reliable DATA (fragmented above its MTU).
    void send_data(uint16_t request_id, uint16_t object_raw, const Bytes& data);

private:
    void on_datagram(const Bytes& d);
    void process_body(const uint8_t* body, size_t length, bool reliable);
    void send_control(uint8_t id, const Bytes& payload);
    void send_reliable(const Bytes& body);
    void send_acknack();
    void announce(uint16_t seq);

    FakeTransport& transport_;
    std::mutex mutex_;
    DropRule drop_;
    bool silent_ = false;
    size_t seen_ = 0;
    uint8_t session_id_ = 0x81;
    uint16_t mtu_ = 508;
    uint16_t last_delivered_ = 0xFFFF;
    uint16_t announced_ = 0xFFFF;     // newest sequence number the client is known to have sent
    std::map<uint16_t, Bytes> early_; // reliable messages waiting for a gap
    Bytes reassembly_;
    uint16_t out_seq_ = 0xFFFF;
    std::vector<Write> writes_;
    std::map<uint16_t, uint8_t> created_;
};

} // namespace xrce_test
