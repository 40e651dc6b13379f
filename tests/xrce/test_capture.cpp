// The client's bytes against real exchanges between the reference client and the real agent.
#include "fake_transport.hpp"
#include "session_fixture.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

using namespace xrce_test;
using uxr::ObjectId;
using uxr::ObjectKind;

namespace
{

// Finds an entry by its recorded frame number, which is not its index in the vector. The reference
// points into the capture, so the vector must stay alive and unchanged while it is used. An
// unknown number throws rather than yielding empty bytes.
const Bytes& frame(const std::vector<CaptureEntry>& capture, int number)
{
    for (const CaptureEntry& e : capture)
        if (e.frame == number)
            return e.bytes;
    throw std::runtime_error("no frame " + std::to_string(number));
}

// The reference client pads its datagrams to a multiple of 4; the agent ignores such a tail.
void expect_same_datagram(const Bytes& ours, const Bytes& reference)
{
    // This must hold before the next two lines: a longer datagram of ours would wrap the unsigned
    // subtraction and build a range past the reference's end. Up to three extra reference bytes
    // are accepted and not compared; for example, 13 bytes match a reference of 16.
    ASSERT_LE(ours.size(), reference.size());
    EXPECT_LT(reference.size() - ours.size(), 4u);
    EXPECT_EQ(to_hex(ours), to_hex(Bytes(reference.begin(), reference.begin() + ours.size())));
}

// One call of the topic callback, with its payload copied so that it can be checked after the
// datagram is gone.
struct Delivery
{
    ObjectId reader;
    uint16_t request_id;
    Bytes data;
};

// arg must be the vector of Delivery that was registered with the callback; each call appends one
// entry to it.
void on_topic(void* arg, ObjectId reader, uint16_t request_id, const uint8_t* data, size_t length)
{
    static_cast<std::vector<Delivery>*>(arg)->push_back({reader, request_id, Bytes(data, data + length)});
}

} // namespace

// Loads the recorded exchange afresh for each test, so tests refer to datagrams by frame number.
class BinaryEntityCapture : public SessionTest
{
protected:
    std::vector<CaptureEntry> capture = load_capture("xrce-capture-binary-entities.txt");
};

// Replays a whole recorded session step by step: what the client sends is compared with the
// reference client's frames, and the agent's frames are fed in as answers. Each step relies on the
// request ids and sequence numbers left by the one before.
TEST_F(BinaryEntityCapture, SessionEntitiesDataAndLogoutMatchTheReferenceBytes)
{
    // The key travels in the opening request, so it has to be the one used in the recording for
    // the bytes to match.
    ASSERT_NE(make(0xAAAABBBB), nullptr);
    transport.set_responder(
        [&](const Bytes& sent)
        {
            // Byte 4 is the first submessage id, after the four header bytes; 0x00 is
            // CREATE_CLIENT. The size check keeps the index inside short datagrams.
            if (sent.size() > 4 && sent[4] == 0x00)
                transport.push(frame(capture, 2));
        });
    ASSERT_TRUE(session->open(1, 1000));
    ASSERT_FALSE(transport.sent().empty());
    // take_sent also empties the record, so each later check sees only what was sent since.
    expect_same_datagram(transport.take_sent().front(), frame(capture, 1));
    transport.set_responder(nullptr);

    const ObjectId participant{1, ObjectKind::Participant}, topic{1, ObjectKind::Topic},
        publisher{1, ObjectKind::Publisher}, writer{1, ObjectKind::DataWriter},
        subscriber{1, ObjectKind::Subscriber}, reader{1, ObjectKind::DataReader};
    uxr::EndpointQos qos{uxr::Reliability::Reliable, uxr::Durability::TransientLocal,
                         uxr::HistoryKind::KeepLast, 0};
    // Elements of a braced list are evaluated from left to right, so the creates are queued in
    // this order and the ids rise with the index, from 10 to 15.
    uint16_t requests[6] = {
        session->create_participant(uxr::kReliableStream, participant, 0, nullptr, uxr::kCreationReplace),
        session->create_topic(uxr::kReliableStream, topic, participant, "ExampleTopic", "ExampleType",
                              uxr::kCreationReplace),
        session->create_publisher(uxr::kReliableStream, publisher, participant, uxr::kCreationReplace),
        session->create_datawriter(uxr::kReliableStream, writer, publisher, topic, qos,
                                   uxr::kCreationReplace),
        session->create_subscriber(uxr::kReliableStream, subscriber, participant, uxr::kCreationReplace),
        session->create_datareader(uxr::kReliableStream, reader, subscriber, topic, qos,
                                   uxr::kCreationReplace),
    };
    for (int i = 0; i < 6; ++i)
        EXPECT_EQ(requests[i], 10 + i);
    session->flush();
    std::vector<Bytes> sent = transport.take_sent();
    ASSERT_EQ(sent.size(), 1u) << "six CREATEs share one reliable message";
    expect_same_datagram(sent[0], frame(capture, 3));

    // The agent's six STATUS messages and its ACKNACK; the client acknowledges each message.
    for (int f : {4, 5, 7, 10, 12, 14, 15})
        feed(frame(capture, f));
    uint8_t statuses[6];
    // A time-out of 0 is enough, because the STATUS messages were already processed by feed and
    // only their results are collected.
    EXPECT_TRUE(session->run_until_all_status(0, requests, statuses, 6));
    for (uint8_t s : statuses)
        EXPECT_EQ(s, uxr::status::kOk);
    sent = transport.take_sent();
    // Seven frames went in but six acknowledgements come out: the agent's own ACKNACK is not
    // acknowledged.
    ASSERT_EQ(sent.size(), 6u);
    // The number after the 8 leading bytes is the first sequence number not yet received. After
    // message 0 it is 1, after message 5 it is 6. The two zero bytes that follow its high byte
    // report no gaps, and 80 names the reliable stream.
    for (size_t i = 0; i < sent.size(); ++i)
        EXPECT_EQ(to_hex(sent[i]),
                  to_hex(hex("81 00 00 00 0A 01 05 00")) + " 0" + std::to_string(i + 1) + " 00 00 00 80");
    expect_same_datagram(sent.back(), frame(capture, 16));

    uxr::DeliveryControl unlimited;
    EXPECT_EQ(session->request_data(uxr::kReliableStream, reader, uxr::kReliableStream, &unlimited), 16);
    const uint8_t sample[4] = {0, 0, 0, 0};
    uxr::WriteTicket ticket = session->write_data(uxr::kReliableStream, writer, sample, sizeof sample);
    EXPECT_EQ(ticket.request_id, 17);
    // Sequence number 0 carried the six CREATEs. The data request and this write share the next
    // message, which is why one datagram is expected below.
    EXPECT_EQ(ticket.last_seq, 1);
    session->flush();
    sent = transport.take_sent();
    ASSERT_EQ(sent.size(), 1u);
    expect_same_datagram(sent[0], frame(capture, 17));

    std::vector<Delivery> deliveries;
    session->set_topic_callback(on_topic, &deliveries);
    feed(frame(capture, 18)); // ACKNACK of seq 1
    // The ACKNACK was handled inside feed, so the ticket is already confirmed and no waiting is
    // needed.
    EXPECT_TRUE(session->wait_delivery(ticket, 0));
    feed(frame(capture, 19)); // DATA
    ASSERT_EQ(deliveries.size(), 1u);
    EXPECT_EQ(deliveries[0].reader, reader);
    // The data carries the id of the request_data call that asked for it, not that of the write.
    EXPECT_EQ(deliveries[0].request_id, 16);
    EXPECT_EQ(deliveries[0].data, hex("00 00 00 00"));
    sent = transport.take_sent();
    ASSERT_EQ(sent.size(), 1u);
    expect_same_datagram(sent[0], frame(capture, 20));

    transport.set_responder(
        [&](const Bytes& s)
        {
            // 0x03 is DELETE, which close sends to end the session; the recorded STATUS answers
            // it.
            if (s.size() > 4 && s[4] == 0x03)
                transport.push(frame(capture, 30));
        });
    EXPECT_TRUE(session->close(1000, 1));
    expect_same_datagram(transport.take_sent().back(), frame(capture, 29));
}

TEST_F(BinaryEntityCapture, RefusedAgentStatusFailsTheOpen)
{
    ASSERT_NE(make(0xAAAABBBB), nullptr);
    // A copy is changed, so the recorded frame stays as it was. Byte 8 is the first payload byte
    // after the two 4-byte headers and holds the result status.
    Bytes refusal = frame(capture, 2);
    refusal[8] = uxr::status::kErrInvalidData;
    transport.set_responder(
        [&](const Bytes& sent)
        {
            if (sent[4] == 0x00)
                transport.push(refusal);
        });
    uint8_t status = 0;
    // Three attempts are allowed, so a single sent datagram shows that the refusal ended the open
    // early.
    EXPECT_FALSE(session->open(3, 200, &status));
    EXPECT_EQ(status, uxr::status::kErrInvalidData);
    EXPECT_EQ(transport.sent().size(), 1u) << "a refusal is an answer: no further attempts";
    EXPECT_FALSE(session->is_open());
}

TEST_F(BinaryEntityCapture, OpenWithoutAgentGivesUpAfterItsAttempts)
{
    ASSERT_NE(make(0xAAAABBBB), nullptr);
    uint8_t status = 0;
    // With no responder set, all three attempts run out. The time-out status tells this case apart
    // from a refusal by the agent.
    EXPECT_FALSE(session->open(3, 50, &status));
    EXPECT_EQ(status, uxr::status::kTimeout);
    EXPECT_EQ(transport.sent().size(), 3u);
}

class PingCapture : public SessionTest
{
protected:
    std::vector<CaptureEntry> capture = load_capture("xrce-capture-reference-client.txt");
};

// Uses the transport without creating a session. The responder answers whatever is sent, and the
// request itself is compared afterwards, byte for byte.
TEST_F(PingCapture, PingWithoutSessionSendsTheReferenceRequestAndAcceptsTheAgentsInfo)
{
    transport.set_responder([&](const Bytes&) { transport.push(frame(capture, 2)); });
    EXPECT_TRUE(uxr::ping_agent(transport, 100, 1));
    ASSERT_EQ(transport.sent().size(), 1u);
    EXPECT_EQ(to_hex(transport.sent()[0]), to_hex(frame(capture, 1)));
}

TEST_F(PingCapture, PingWithoutSessionFailsWithinItsTimeOutPerAttempt)
{
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(uxr::ping_agent(transport, 100, 2));
    auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(transport.sent().size(), 2u);
    // Two attempts of 100 ms should take 200 ms. The lower limit allows for timers that fire
    // slightly early, the upper one for a slow machine.
    EXPECT_GE(elapsed, std::chrono::milliseconds(190));
    EXPECT_LT(elapsed, std::chrono::milliseconds(800));
}

TEST_F(PingCapture, InSessionPingNeedsTheAgentToKnowTheSession)
{
    ASSERT_NE(make(0xAAAABBBB), nullptr);
    ASSERT_TRUE(open_with(frame(capture, 4)));

    Bytes knows = frame(capture, 6);
    Bytes forgot = knows;
    forgot[13] = 0; // implementation status: "no session" (an agent that restarted)
    // Both replies arrive in time and differ in one byte, so the second round shows that ping
    // judges the content of the reply, not merely its arrival.
    for (auto [reply, expected] : {std::pair<Bytes, bool>{knows, true}, {forgot, false}})
    {
        // reply is a structured binding, which a lambda cannot capture directly in C++17, so it is
        // copied into a capture of its own.
        transport.set_responder(
            [&, reply = reply](const Bytes& sent)
            {
                if (sent.size() > 4 && sent[4] == 0x02)
                    transport.push(reply);
            });
        EXPECT_EQ(session->ping(200, 1), expected);
        std::vector<Bytes> sent = transport.take_sent();
        ASSERT_FALSE(sent.empty());
        EXPECT_EQ(to_hex(sent[0]), to_hex(frame(capture, 5)));
    }
}

// Answers the request with times built from the client's own clock, so the expected offset is
// exactly known although the recording is old.
TEST(TimeSyncCapture, ReplyGivesTheAgentClockOffset)
{
    FakeTransport transport;
    uxr::SessionConfig config;
    config.client_key = 0xCCCCDDDD;
    uxr::Session* session = uxr::Session::create(transport, config);
    ASSERT_NE(session, nullptr);
    std::vector<CaptureEntry> capture = load_capture("xrce-capture-timesync.txt");
    Bytes reply = frame(capture, 4);
    EXPECT_FALSE(session->time_synchronized());

    // Agent times 5 s ahead of ours: answer with originate = what we sent, receive/transmit + 5 s.
    transport.set_responder(
        [&](const Bytes& sent)
        {
            // Only a lone TIMESTAMP is answered: 4 header bytes, 4 submessage header bytes and 8
            // bytes of time make 16.
            if (sent.size() != 16 || sent[4] != 0x0E)
                return;
            Bytes r = reply;
            int32_t sec;
            uint32_t nsec;
            std::memcpy(&sec, &sent[8], 4);
            std::memcpy(&nsec, &sent[12], 4);
            // Only the seconds move. A request sent at 100.2 s gets 105.2 for both agent times, at
            // bytes 8 and 16, and its own 100.2 back as originate at byte 24.
            int32_t ahead = sec + 5;
            std::memcpy(&r[8], &ahead, 4);
            std::memcpy(&r[12], &nsec, 4);
            std::memcpy(&r[16], &ahead, 4);
            std::memcpy(&r[20], &nsec, 4);
            std::memcpy(&r[24], &sec, 4);
            std::memcpy(&r[28], &nsec, 4);
            transport.push(r);
        });
    ASSERT_TRUE(session->sync_time(500));
    EXPECT_TRUE(session->time_synchronized());
    Bytes sent = transport.sent()[0];
    // Only the two headers are compared, since the time after them differs on every run. Eight
    // bytes print as 8 * 2 digits plus 7 spaces, hence 23 characters.
    EXPECT_EQ(to_hex(Bytes(sent.begin(), sent.begin() + 8)), to_hex(frame(capture, 3)).substr(0, 23));

    auto wall = std::chrono::system_clock::now().time_since_epoch();
    int64_t wall_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(wall).count();
    int64_t ahead = session->epoch_nanos() - wall_ns;
    // 5 s in nanoseconds, give or take 50 ms.
    EXPECT_NEAR(static_cast<double>(ahead), 5e9, 5e7);
    EXPECT_EQ(session->epoch_millis(), session->epoch_nanos() / 1000000);
    uxr::Session::destroy(session);
}

TEST(TimeSyncCapture, WithoutAReplySyncFailsAndTheClockStaysLocal)
{
    FakeTransport transport;
    uxr::SessionConfig config;
    config.client_key = 0xCCCCDDDD;
    uxr::Session* session = uxr::Session::create(transport, config);
    ASSERT_NE(session, nullptr);
    EXPECT_FALSE(session->sync_time(50));
    EXPECT_FALSE(session->time_synchronized());
    auto wall = std::chrono::system_clock::now().time_since_epoch();
    int64_t wall_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(wall).count();
    // Without an offset the session's time must follow the local system clock, again within 50 ms.
    EXPECT_NEAR(static_cast<double>(session->epoch_nanos() - wall_ns), 0.0, 5e7);
    uxr::Session::destroy(session);
}

// Cuts one 20000-byte write into fragments and compares the first of them with the recorded ones.
// No agent takes part: the session is not opened and nothing is acknowledged.
TEST(FragmentCapture, LargeWriteIsCutLikeTheReferenceClient)
{
    // The capture's client used 96-byte messages: an MTU of 100 gives the same cut.
    std::vector<CaptureEntry> capture = load_capture("xrce-capture-fragments.txt");
    FakeTransport transport;
    uxr::SessionConfig config;
    config.client_key = 0xAAAABBBB;
    config.mtu = 100;
    // The write needs 228 fragments and no acknowledgement ever arrives, so the window must be
    // large enough to send them all at once.
    config.max_in_flight = 256;
    uxr::Session* session = uxr::Session::create(transport, config);
    ASSERT_NE(session, nullptr);

    std::vector<uint8_t> sample(20000, 0x41);
    uxr::WriteTicket ticket = session->write_data(uxr::kReliableStream, ObjectId{1, ObjectKind::DataWriter},
                                                  sample.data(), sample.size());
    ASSERT_TRUE(ticket.ok());
    session->flush();
    std::vector<Bytes> ours = transport.take_sent();
    // Each 96-byte message holds 88 bytes after its two 4-byte headers. The write adds 8 bytes in
    // front of the sample, so 20008 bytes round up to 228 fragments, the last one holding 32.
    ASSERT_EQ(ours.size(), (20000u + 8 + 87) / 88);
    // Numbering starts at 0, so 228 fragments end at 227.
    EXPECT_EQ(ticket.last_seq, ours.size() - 1);

    std::vector<Bytes> reference;
    for (const CaptureEntry& e : capture)
        if (e.from_client && e.frame >= 25 && e.bytes.size() == 96 &&
            e.bytes[4] == 0x0D) // the file's last frame is cut short
            reference.push_back(e.bytes);
    // Guards against a filter that matches nothing, which would let the loop below pass without
    // comparing a single fragment.
    ASSERT_GE(reference.size(), 20u);
    // Request id differs (the capture's client had made four requests before).
    reference[0][12] = static_cast<uint8_t>(ticket.request_id >> 8);
    reference[0][13] = static_cast<uint8_t>(ticket.request_id);
    for (size_t i = 0; i < reference.size(); ++i)
    {
        SCOPED_TRACE("fragment " + std::to_string(i));
        ASSERT_EQ(ours[i].size(), reference[i].size());
        // The first four bytes are left out: they include the sequence number, which depends on
        // what the client sent earlier.
        EXPECT_EQ(to_hex(Bytes(ours[i].begin() + 4, ours[i].end())),
                  to_hex(Bytes(reference[i].begin() + 4, reference[i].end())));
    }
    Bytes& last = ours.back();
    // Bit 0x02 marks the last fragment and 0x01 little-endian content. The agent needs the mark to
    // know that the sample is complete.
    EXPECT_EQ(last[5], 0x03) << "the last fragment carries LAST_FRAGMENT";
    uxr::Session::destroy(session);
}
