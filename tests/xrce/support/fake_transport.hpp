// An in-process datagram transport for driving the client by hand: tests push what "the agent"
// sends and inspect what the client sent. An optional responder answers each sent datagram.
#pragma once

#include "uxr/client.hpp"

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <vector>

namespace xrce_test
{

using Bytes = std::vector<uint8_t>;

class FakeTransport : public uxr::Transport
{
public:
    // Called for every datagram the client sends; returns true to let it count as sent. It may
    // push answers.
    using Responder = std::function<void(const Bytes& sent)>;

    bool send(const uint8_t* data, size_t length) override;
    int receive(uint8_t* buffer, size_t capacity, int timeout_ms) override;

    void push(const Bytes& datagram);
    std::vector<Bytes> sent();      // everything sent so far
    std::vector<Bytes> take_sent(); // and forget it
    void set_responder(Responder responder);

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<Bytes> inbox_;
    std::vector<Bytes> sent_;
    Responder responder_;
};

// Hex text ("81 00 0A ...", spaces optional) to bytes.
Bytes hex(const char* text);
std::string to_hex(const Bytes& bytes);

// One datagram of a capture file.
struct CaptureEntry
{
    int frame;
    bool from_client;
    int client_port;
    Bytes bytes;
};
std::vector<CaptureEntry> load_capture(const std::string& file_name); // from the fixture folder

// Submessage ids of a datagram in order (4-byte header for session ids >= 0x80).
std::vector<uint8_t> submessage_ids(const Bytes& datagram);

} // namespace xrce_test
