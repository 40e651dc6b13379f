// Fuzz target for the client's receive path: arbitrary datagrams go into a session, which must
// neither crash nor end up unable to talk to a well-behaved agent afterwards.
//
// Input: a sequence of datagrams, each a 2-byte little-endian length and that many bytes.
#include "uxr/client.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace
{

// Keeps the one answer the next receive returns; sending goes nowhere.
class CannedTransport : public uxr::Transport
{
public:
    bool send(const uint8_t*, size_t) override { return true; }
    int receive(uint8_t* buffer, size_t capacity, int) override
    {
        if (pending_.empty())
            return 0;
        size_t n = pending_.size() < capacity ? pending_.size() : capacity;
        std::memcpy(buffer, pending_.data(), n);
        pending_.clear();
        return static_cast<int>(n);
    }
    void answer(std::vector<uint8_t> datagram) { pending_ = std::move(datagram); }

private:
    std::vector<uint8_t> pending_;
};

int g_delivered = 0;
std::vector<uint8_t> g_last;

void on_topic(void*, uxr::ObjectId reader, uint16_t, const uint8_t* data, size_t length)
{
    if (reader.raw() == 0x0016)
    {
        ++g_delivered;
        g_last.assign(data, data + length);
    }
}
void on_request(void*, uxr::ObjectId, uint16_t, const uxr::SampleIdentity&, const uint8_t* data,
                size_t length)
{
    volatile uint8_t sink = 0;
    for (size_t i = 0; i < length; ++i) // touch every byte the client claims is there
        sink = static_cast<uint8_t>(sink ^ data[i]);
}
void on_reply(void*, uxr::ObjectId, uint16_t, uint16_t, const uint8_t* data, size_t length)
{
    on_request(nullptr, {}, 0, uxr::SampleIdentity{}, data, length);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    CannedTransport transport;
    uxr::SessionConfig config;
    config.client_key = 0xAABBCCDD;
    config.reliable_input_history = 16;
    config.reliable_output_history = 16;
    config.reassembly_capacity = 4096;
    uxr::Session* session = uxr::Session::create(transport, config);
    if (session == nullptr)
        std::abort();
    session->set_topic_callback(on_topic, nullptr);
    session->set_request_callback(on_request, nullptr);
    session->set_reply_callback(on_reply, nullptr);
    uint8_t payload[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    session->write_data(uxr::kReliableStream, {1, uxr::ObjectKind::DataWriter}, payload, sizeof payload);
    session->flush();

    size_t pos = 0;
    while (pos + 2 <= size)
    {
        size_t n = data[pos] | (data[pos + 1] << 8);
        pos += 2;
        if (n > size - pos)
            n = size - pos;
        session->process_datagram(data + pos, n);
        pos += n;
    }

    // A well-behaved agent: session accepted, then one reliable DATA at seq 0.
    transport.answer(
        {0x81, 0x00, 0x00, 0x00, 0x04, 0x01, 0x0B, 0x00, 0x00, 0x00, 'X', 'R', 'C', 'E', 1, 0, 1, 0x0F, 0});
    if (!session->open(1, 50))
        std::abort();
    g_delivered = 0;
    const std::vector<uint8_t> good = {0x81, 0x80, 0x00, 0x00, 0x09, 0x01, 0x08, 0x00,
                                       0x00, 0x0A, 0x00, 0x16, 0xDE, 0xAD, 0xBE, 0xEF};
    session->process_datagram(good.data(), good.size());
    if (g_delivered != 1 || g_last != std::vector<uint8_t>{0xDE, 0xAD, 0xBE, 0xEF})
    {
        std::fprintf(stderr, "session corrupted: delivered %d\n", g_delivered);
        std::abort();
    }
    uxr::Session::destroy(session);
    return 0;
}
