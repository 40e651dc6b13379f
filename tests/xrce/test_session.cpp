// The session end to end on an in-process transport: entity payloads, request/reply, large
// samples both ways with loss and reordering, malformed input, and several tasks at once.
#include "fake_transport.hpp"
#include "mini_agent.hpp"
#include "entities.hpp"
#include "session_fixture.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <iostream>
#include <thread>

using namespace xrce_test;
using uxr::ObjectId;
using uxr::ObjectKind;

namespace
{

// The agent's answer that lets a test open a session without a MiniAgent. It fits the session id
// 0x81, whose header carries no client key; the test with an id below 0x80 spells out its own
// answer.
const Bytes kStatusAgent = hex("81 00 00 00 04 01 0B 00 00 00 58 52 43 45 01 00 01 0F 00");

// Test data in which a misplaced piece shows. The product repeats every 256 bytes, and the added i
// >> 8 shifts each such block by one: byte 0 is 0, byte 256 is 1. Fragments that were swapped,
// repeated or glued at a wrong offset therefore compare unequal.
Bytes pattern(size_t n)
{
    Bytes b(n);
    for (size_t i = 0; i < n; ++i)
        b[i] = uint8_t(i * 31 + (i >> 8));
    return b;
}

// Everything the callbacks below were given, in order of delivery. They append copies and never
// replace, so a test can check how many samples came, in which order and with what content.
struct Received
{
    std::vector<Bytes> topics;
    // Each request with the 24-byte identity it came with, which a reply has to repeat.
    std::vector<std::pair<uxr::SampleIdentity, Bytes>> requests;
    // Each reply with the id of the request it answers.
    std::vector<std::pair<uint16_t, Bytes>> replies;
};

void on_topic(void* arg, ObjectId, uint16_t, const uint8_t* d, size_t n)
{
    static_cast<Received*>(arg)->topics.emplace_back(d, d + n);
}
void on_request(void* arg, ObjectId, uint16_t, const uxr::SampleIdentity& id, const uint8_t* d, size_t n)
{
    static_cast<Received*>(arg)->requests.emplace_back(id, Bytes(d, d + n));
}
void on_reply(void* arg, ObjectId, uint16_t, uint16_t reply_to, const uint8_t* d, size_t n)
{
    static_cast<Received*>(arg)->replies.emplace_back(reply_to, Bytes(d, d + n));
}

// An agent-side reliable message carrying one submessage, or one FRAGMENT of a longer one.
Bytes reliable_message(uint16_t seq, const Bytes& body)
{
    // The session id, the reliable stream, then the sequence number with its low byte first. The
    // body has to bring its own submessage header.
    Bytes m = {0x81, 0x80, uint8_t(seq), uint8_t(seq >> 8)};
    m.insert(m.end(), body.begin(), body.end());
    return m;
}

// Plays an agent that sends one DATA submessage too large for a message. The submessage is built
// whole, its 4-byte header and 4 bytes of ids included, and then cut, so data.size() + 8 bytes are
// spread over the fragments. With 3000 bytes and a chunk of 500 that makes seven, the last with 8
// bytes. Sequence numbers run on from first_seq.
std::vector<Bytes> fragmented_data(uint16_t first_seq, uint16_t object_raw, const Bytes& data, size_t chunk)
{
    // Request and object ids have their high byte first, unlike the lengths and sequence numbers.
    // The two zeros are the length, filled in below.
    Bytes sub = {0x09, 0x01, 0, 0, 0x00, 0x0A, uint8_t(object_raw >> 8), uint8_t(object_raw)};
    size_t len = 4 + data.size();
    // Only the low 16 bits of the length fit here. For 70000 bytes of data the field says 4468,
    // and a receiver that trusted it would cut the sample short.
    sub[2] = uint8_t(len);
    sub[3] = uint8_t(len >> 8);
    sub.insert(sub.end(), data.begin(), data.end());
    std::vector<Bytes> out;
    for (size_t off = 0; off < sub.size(); off += chunk)
    {
        size_t n = std::min(chunk, sub.size() - off);
        // The second flag bit marks the last fragment, the one whose end meets the end of the
        // submessage. It is what tells the receiver that the sample is complete.
        Bytes body = {0x0D, uint8_t(off + n == sub.size() ? 0x03 : 0x01), uint8_t(n), uint8_t(n >> 8)};
        body.insert(body.end(), sub.begin() + off, sub.begin() + off + n);
        // The number of fragments made so far is the offset from first_seq. The cast makes the
        // sequence wrap after 65535.
        out.push_back(reliable_message(uint16_t(first_seq + out.size()), body));
    }
    return out;
}

} // namespace

// --- entity payloads against the worked examples ------------------------------------------

TEST_F(SessionTest, EntityPayloadsUseTheBinaryRepresentation)
{
    ASSERT_NE(make(0xAABBCCDD), nullptr);
    ASSERT_TRUE(open_with(kStatusAgent));
    // The cases depend on their order. The expected datagrams contain sequence numbers 0 to 7 and
    // request ids 10 to 17, counted through one session, so a case added or moved in the middle
    // changes the bytes of those after it.
    struct Case
    {
        const char* name;
        // Stored as a function so that the request is made inside the loop below, one per
        // datagram, and not while the table is being built.
        std::function<uint16_t()> create;
        const char* expected; // whole datagram
    };
    // These ids are made up by hand. No agent looks at them, so the parents need not have been
    // created.
    const ObjectId participant{0, ObjectKind::Participant}, topic{0, ObjectKind::Topic},
        publisher{0, ObjectKind::Publisher}, subscriber{0, ObjectKind::Subscriber};
    // The two modes show up in the flags byte of each create as 07; a create with mode 0 has 01
    // there, as the next test expects.
    const uint8_t both = uxr::kCreationReuse | uxr::kCreationReplace;
    std::vector<Case> cases = {
        {"participant talker",
         [&] { return session->create_participant(uxr::kReliableStream, participant, 0, "talker", both); },
         "81 80 00 00 01 07 1E 00 00 0A 00 01 01 03 00 00 0F 00 00 00 00 01 00 00 07 00 00 00 74 61 6C 6B 65 "
         "72 00 00 "
         "00 00"},
        {"topic chatter",
         [&]
         {
             return session->create_topic(uxr::kReliableStream, topic, participant, "rt/chatter",
                                          "std_msgs::msg::dds_::String_", both);
         },
         "81 80 01 00 01 07 43 00 00 0B 00 02 02 03 00 00 35 00 00 00 0B 00 00 00 72 74 2F 63 68 61 74 74 65 "
         "72 00 00 "
         "01 00 00 00 1D 00 00 00 73 74 64 5F 6D 73 67 73 3A 3A 6D 73 67 3A 3A 64 64 73 5F 3A 3A 53 74 72 69 "
         "6E 67 5F "
         "00 00 01"},
        {"publisher",
         [&] { return session->create_publisher(uxr::kReliableStream, publisher, participant, both); },
         "81 80 02 00 01 07 10 00 00 0C 00 03 03 03 00 00 02 00 00 00 00 00 00 01"},
        {"datawriter keep last 10",
         [&]
         {
             return session->create_datawriter(uxr::kReliableStream, {0, ObjectKind::DataWriter}, publisher,
                                               topic, uxr::EndpointQos{}, both);
         },
         "81 80 03 00 01 07 1C 00 00 0D 00 05 05 03 00 00 0E 00 00 00 00 02 01 00 03 00 01 00 0A 00 00 00 00 "
         "00 00 03"},
        {"datareader sensor data",
         [&]
         {
             uxr::EndpointQos qos{uxr::Reliability::BestEffort, uxr::Durability::Volatile,
                                  uxr::HistoryKind::KeepLast, 5};
             return session->create_datareader(uxr::kReliableStream, {0, ObjectKind::DataReader}, subscriber,
                                               topic, qos, both);
         },
         "81 80 04 00 01 07 1D 00 00 0E 00 06 06 03 00 00 0F 00 00 00 00 02 01 00 02 00 01 00 05 00 00 00 00 "
         "00 00 00 "
         "04"},
        {"replier",
         [&]
         {
             return session->create_replier(uxr::kReliableStream, {0, ObjectKind::Replier}, participant, "/a",
                                            "p::srv::dds_::S_Request_", "p::srv::dds_::S_Response_",
                                            "rq/aRequest", "rr/aReply", both);
         },
         "81 80 05 00 01 07 78 00 00 0F 00 08 08 03 00 00 6A 00 00 00 03 00 00 00 2F 61 00 00 19 00 00 00 70 "
         "3A 3A 73 72 76 "
         "3A 3A 64 64 73 5F 3A 3A 53 5F 52 65 71 75 65 73 74 5F 00 00 00 00 1A 00 00 00 70 3A 3A 73 72 76 3A "
         "3A 64 64 73 "
         "5F 3A 3A 53 5F 52 65 73 70 6F 6E 73 65 5F 00 01 00 0C 00 00 00 72 71 2F 61 52 65 71 75 65 73 74 00 "
         "01 00 00 "
         "00 0A 00 00 00 72 72 2F 61 52 65 70 6C 79 00 00 01"},
        {"delete", [&] { return session->delete_object(uxr::kReliableStream, publisher); },
         "81 80 06 00 03 01 04 00 00 10 00 03"},
        {"cancel delivery",
         [&] {
             return session->cancel_data(uxr::kReliableStream, {0, ObjectKind::Replier});
         },
         "81 80 07 00 08 01 10 00 00 11 00 08 00 00 00 01 00 00 00 00 00 00 00 00"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        EXPECT_NE(c.create(), 0);
        // A create waits in the output stream until the flush. Flushing and emptying the sent list
        // for each case is what makes exactly one datagram belong to it.
        session->flush();
        std::vector<Bytes> sent = transport.take_sent();
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(to_hex(sent[0]), to_hex(hex(c.expected)));
    }
}

TEST_F(SessionTest, AControlPayloadLargerThanAMessageIsBuiltStraightIntoItsFragments)
{
    uxr::SessionConfig config;
    config.reliable_output_history = 8; // the fragments start at every slot once, some wrap the ring
    ASSERT_NE(make(0xAABBCCDD, config), nullptr);
    ASSERT_TRUE(open_with(kStatusAgent));
    // The name of 301 characters and the type passed twice with 200 characters exceed a message of
    // 512 bytes but fit in two.
    const std::string service = "/" + std::string(300, 's');
    const std::string type = std::string(200, 't');
    const ObjectId participant{0, ObjectKind::Participant};
    uint16_t seq = 0;
    for (int round = 0; round < 8; ++round)
    {
        SCOPED_TRACE("round " + std::to_string(round));
        const ObjectId replier{uint16_t(round), ObjectKind::Replier};
        uint16_t request =
            session->create_replier(uxr::kReliableStream, replier, participant, service.c_str(), type.c_str(),
                                    type.c_str(), "rq/x", "rr/x", 0);
        ASSERT_NE(request, 0);
        session->flush();
        std::vector<Bytes> sent = transport.take_sent();
        ASSERT_EQ(sent.size(), 2u);
        Bytes whole;
        for (const Bytes& d : sent)
        {
            ASSERT_EQ(d[4], 0x0D);
            // The count runs on over the rounds. After this loop seq is the next number the
            // session will use, which is the value the acknowledgement below needs to free both
            // slots.
            EXPECT_EQ(d[2] | (d[3] << 8), seq++);
            // Skips the 4-byte message header and the 4-byte fragment header. What is left of the
            // two datagrams, joined, has to be the original submessage.
            whole.insert(whole.end(), d.begin() + 8, d.end());
        }
        // The expected payload comes from the library's own builder writing into one flat buffer.
        // This test therefore checks that cutting into fragments changes nothing; the encoding
        // itself is checked against fixed bytes in the test above.
        Bytes expected(2048);
        uxr::Writer w(expected.data(), expected.size());
        uxr::build_create_service(w, request, replier, participant,
                                  {service.c_str(), type.c_str(), type.c_str(), "rq/x", "rr/x"});
        ASSERT_TRUE(w.ok());
        expected.resize(w.size());
        // The builder writes the payload without its submessage header, but the fragments carry
        // that header too, so it is put in front before comparing.
        Bytes subheader = {0x01, 0x01, uint8_t(w.size()), uint8_t(w.size() >> 8)};
        expected.insert(expected.begin(), subheader.begin(), subheader.end());
        EXPECT_EQ(to_hex(whole), to_hex(expected));
        // The agent takes them, so that the history has room for the next round.
        feed({0x81, 0x00, 0x00, 0x00, 0x0A, 0x01, 0x05, 0x00, uint8_t(seq), uint8_t(seq >> 8), 0x00, 0x00,
              0x80});
    }
}

TEST_F(SessionTest, CreationRefusesWrongKindsAndOverlongNames)
{
    ASSERT_NE(make(0x01020304), nullptr);
    const ObjectId participant{0, ObjectKind::Participant};
    // The id to be created has to be of the kind the call creates: a publisher id is refused for a
    // topic.
    EXPECT_EQ(
        session->create_topic(uxr::kReliableStream, {0, ObjectKind::Publisher}, participant, "t", "T", 0), 0);
    // The parent is checked as well: a publisher belongs to a participant, not to a topic.
    EXPECT_EQ(session->create_publisher(uxr::kReliableStream, {0, ObjectKind::Publisher},
                                        {0, ObjectKind::Topic}, 0),
              0);
    std::string long_name(600, 'x');
    EXPECT_EQ(session->create_participant(uxr::kReliableStream, participant, 0, long_name.c_str(), 0), 0);
    EXPECT_EQ(session->create_participant(uxr::StreamId{0x05}, participant, 0, "n", 0), 0)
        << "unknown stream";
    // The flush shows that the refused calls left nothing behind in the stream, not even part of a
    // message.
    session->flush();
    EXPECT_TRUE(transport.sent().empty());
}

TEST_F(SessionTest, ObjectIdsCountPerKindAndRequestIdsWrapPastTheReservedOnes)
{
    ASSERT_NE(make(0x01020304), nullptr);
    EXPECT_EQ(session->new_object_id(ObjectKind::DataWriter).raw(), 0x0005);
    // The raw id has the index above the lowest four bits and the kind in them, so the second
    // writer, index 1 of kind 5, is 0x0015. The topic after it starts at index 0 again because
    // each kind has its own count.
    EXPECT_EQ(session->new_object_id(ObjectKind::DataWriter).raw(), 0x0015);
    EXPECT_EQ(session->new_object_id(ObjectKind::Topic).raw(), 0x0002);
    uint16_t last = 0;
    // Ids 10 to 65535 are 65526 numbers, so the last write of the loop takes the highest one. The
    // next has to be 10, not 0, which is how a refused request is reported.
    for (int i = 0; i < 65526; ++i)
        last =
            session->write_data(uxr::kBestEffortStream, {0, ObjectKind::DataWriter}, nullptr, 0).request_id;
    EXPECT_EQ(last, 65535);
    EXPECT_EQ(session->write_data(uxr::kBestEffortStream, {0, ObjectKind::DataWriter}, nullptr, 0).request_id,
              10);
}

TEST_F(SessionTest, SessionIdBelow0x80PutsTheKeyInEveryHeader)
{
    uxr::SessionConfig config;
    config.session_id = 0x01;
    ASSERT_NE(make(0xAABBCCDD, config), nullptr);
    // With such a session id the agent's messages carry the key as well, so this answer has four
    // more header bytes than kStatusAgent.
    ASSERT_TRUE(open_with(hex("01 00 00 00 AA BB CC DD 04 01 0B 00 00 00 58 52 43 45 01 00 01 0F 00")));
    session->write_data(uxr::kBestEffortStream, {1, ObjectKind::DataWriter}, "\x07\0\0\0", 4);
    session->flush();
    EXPECT_EQ(to_hex(transport.take_sent().at(0)),
              to_hex(hex("01 01 00 00 AA BB CC DD 07 01 08 00 00 0A 00 15 07 00 00 00")));
    // A reply for another key is not ours: dropped, and its sequence number is still free for ours.
    Received got;
    session->set_topic_callback(on_topic, &got);
    // The counter covers the whole life of the session, so the test looks at its increase.
    uint32_t dropped = session->counters().datagrams_dropped;
    // The same datagram as the one below but for the last byte of the key and with the same
    // sequence number. Had it been counted as received, the second one would be dropped as a
    // duplicate.
    feed(hex("01 01 00 00 AA BB CC DE 09 01 08 00 00 0A 00 16 01 02 03 04"));
    EXPECT_EQ(got.topics.size(), 0u);
    EXPECT_EQ(session->counters().datagrams_dropped - dropped, 1u);
    feed(hex("01 01 00 00 AA BB CC DD 09 01 08 00 00 0A 00 16 01 02 03 04"));
    EXPECT_EQ(got.topics.size(), 1u);
}

// --- best effort ----------------------------------------------------------------------------

TEST_F(SessionTest, BestEffortWritesGoOutOneMessagePerFlushAndMustFit)
{
    ASSERT_NE(make(0xAABBCCDD), nullptr);
    ObjectId writer{5, ObjectKind::DataWriter};
    Bytes seven = hex("07 00 00 00");
    // Flushing after each write closes the message, so the five small samples leave in five
    // datagrams though one could have held them together.
    for (int i = 0; i < 5; ++i)
    {
        session->write_data(uxr::kBestEffortStream, writer, seven.data(), seven.size());
        session->flush();
    }
    std::vector<Bytes> sent = transport.take_sent();
    ASSERT_EQ(sent.size(), 5u);
    EXPECT_EQ(sent[4][2], 4) << "seq counts per message";
    // From the 512 bytes go 4 for the message header, 4 for the submessage header and 4 for the
    // request and object ids. That leaves 500 bytes for data; 501 are refused, because a
    // best-effort sample is not fragmented.
    Bytes fits(512 - 4 - 4 - 4, 1), too_big(512 - 4 - 4 - 3, 1); // the whole MTU
    EXPECT_TRUE(session->write_data(uxr::kBestEffortStream, writer, fits.data(), fits.size()).ok());
    EXPECT_FALSE(session->write_data(uxr::kBestEffortStream, writer, too_big.data(), too_big.size()).ok());
    // A second sample that does not fit beside the first sends the first on its own.
    EXPECT_TRUE(session->write_data(uxr::kBestEffortStream, writer, fits.data(), fits.size()).ok());
    // The message that left is the first sample. The second one still waits in the stream for the
    // flush below, and the refused one in between has sent nothing.
    EXPECT_EQ(transport.take_sent().size(), 1u);
    session->flush();
    EXPECT_EQ(transport.take_sent().size(), 1u);
}

TEST_F(SessionTest, BestEffortInputDropsLateAndDuplicateMessages)
{
    ASSERT_NE(make(0xAABBCCDD), nullptr);
    Received got;
    session->set_topic_callback(on_topic, &got);
    // Delivered are 0, 1, 3 and 4. The second 1 and 0 are old, and 2 comes after 3 has already
    // been passed on, so it is dropped and not held back for ordering. The sample byte equals the
    // sequence number; the text built here allows a single digit.
    for (int seq : {0, 1, 1, 0, 3, 2, 4})
        feed(hex(("81 01 0" + std::to_string(seq) + " 00 09 01 05 00 00 0A 00 16 0" + std::to_string(seq))
                     .c_str()));
    ASSERT_EQ(got.topics.size(), 4u);
    EXPECT_EQ(got.topics[2], hex("03"));
    EXPECT_EQ(got.topics[3], hex("04"));
}

TEST_F(SessionTest, RunWithoutTimeStillTakesInWhatHasArrived)
{
    ASSERT_NE(make(0xAABBCCDD), nullptr);
    Received got;
    session->set_topic_callback(on_topic, &got);
    // The datagrams are left in the transport, so nothing is processed until the session runs. The
    // call below then has to take in the three of them although it has no time to wait.
    for (int seq = 0; seq < 3; ++seq)
        transport.push(
            hex(("81 01 0" + std::to_string(seq) + " 00 09 01 05 00 00 0A 00 16 0" + std::to_string(seq))
                    .c_str()));
    auto start = std::chrono::steady_clock::now();
    session->run_until_timeout(0);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));
    EXPECT_EQ(got.topics.size(), 3u);
}

// --- services -------------------------------------------------------------------------------

TEST_F(SessionTest, RequestsCarryTheirIdentityAndRepliesEchoIt)
{
    ASSERT_NE(make(0xAABBCCDD), nullptr);
    Received got;
    session->set_request_callback(on_request, &got);
    session->set_reply_callback(on_reply, &got);
    // Index 2 of kind 8 gives the raw id 0x0028, the 00 28 in the datagrams of this test.
    ObjectId replier{2, ObjectKind::Replier};
    const char* identity = "01 0F 45 67 89 AB CD EF 01 23 45 67 00 00 01 03 00 00 00 00 2A 00 00 00";
    // The length 0x22 is 34: 4 bytes of ids, the 24 of the identity and 6 of request data. The
    // callback has to get the last two parts separately.
    feed(
        hex((std::string("81 01 00 00 09 01 22 00 00 0B 00 28 ") + identity + " 05 00 00 00 06 00").c_str()));
    ASSERT_EQ(got.requests.size(), 1u);
    EXPECT_EQ(got.requests[0].second, hex("05 00 00 00 06 00"));
    EXPECT_EQ(to_hex(Bytes(got.requests[0].first.bytes, got.requests[0].first.bytes + 24)),
              to_hex(hex(identity)));

    uint8_t sum[8] = {11, 0, 0, 0, 0, 0, 0, 0};
    // The identity is taken from what the callback received, so the datagram compared below shows
    // the whole way: in with the request, through the application, out in front of the reply data.
    uxr::WriteTicket t =
        session->write_reply(uxr::kBestEffortStream, replier, got.requests[0].first, sum, sizeof sum);
    ASSERT_TRUE(t.ok());
    session->flush();
    EXPECT_EQ(to_hex(transport.take_sent().at(0)),
              to_hex(hex((std::string("81 01 00 00 07 01 24 00 00 0A 00 28 ") + identity +
                          " 0B 00 00 00 00 00 00 00")
                             .c_str())));

    // A reply to our own request 0x1234 through a requester.
    feed(hex("81 01 01 00 09 01 0C 00 00 0C 00 37 12 34 00 37 09 00 00 00"));
    ASSERT_EQ(got.replies.size(), 1u);
    // The reply data starts with the request id, high byte first, and an object id. The session
    // takes these four bytes off, so the application sees the id as reply_to and gets the
    // remaining four bytes as data.
    EXPECT_EQ(got.replies[0].first, 0x1234);
    EXPECT_EQ(got.replies[0].second, hex("09 00 00 00"));

    // A request too short for its identity is dropped whole.
    size_t before = session->counters().datagrams_dropped;
    // The length leaves 12 bytes after the ids, half an identity. Passing it on would mean reading
    // the other half from beyond the message.
    feed(hex("81 01 02 00 09 01 10 00 00 0B 00 28 01 02 03 04 05 06 07 08 09 0A 0B 0C"));
    EXPECT_EQ(got.requests.size(), 1u);
    EXPECT_GT(session->counters().datagrams_dropped, before);
}

// --- large samples with loss ----------------------------------------------------------------

TEST_F(SessionTest, FragmentedDataIsReassembledThroughReorderingDuplicatesAndLoss)
{
    ASSERT_NE(make(0xAABBCCDD), nullptr);
    Received got;
    session->set_topic_callback(on_topic, &got);
    Bytes sample = pattern(3000);
    std::vector<Bytes> parts = fragmented_data(0, 0x0016, sample, 500); // 7 fragments, seq 0..6
    ASSERT_EQ(parts.size(), 7u);
    // 3 is lost, the rest come shuffled with duplicates.
    for (int i : {1, 0, 0, 2, 5, 4, 6, 5})
        feed(parts[i]);
    EXPECT_TRUE(got.topics.empty());
    std::vector<Bytes> acks = transport.take_sent();
    // Guards the call of back() below, which must not be made on an empty list.
    ASSERT_FALSE(acks.empty());
    // The acknowledgement names 3 as the first message still missing, although 4, 5 and 6 are
    // already held. An agent that follows it sends one message again and not four.
    EXPECT_EQ(to_hex(acks.back()), to_hex(hex("81 00 00 00 0A 01 05 00 03 00 00 01 80")))
        << "3 reported missing";
    // The missing fragment releases the ones that waited behind it, so this single call delivers
    // the sample and moves the acknowledgement on to 7.
    feed(parts[3]);
    ASSERT_EQ(got.topics.size(), 1u);
    EXPECT_EQ(got.topics[0], sample);
    EXPECT_EQ(to_hex(transport.take_sent().back()), to_hex(hex("81 00 00 00 0A 01 05 00 07 00 00 00 80")));
}

TEST_F(SessionTest, DataOf64KiBOrMoreIsDeliveredWhole)
{
    ASSERT_NE(make(0xAABBCCDD), nullptr);
    Received got;
    session->set_topic_callback(on_topic, &got);
    // The agent's 16-bit length field says 70004 mod 65536; the fragments carry all of it.
    Bytes sample = pattern(70000);
    // With the 8 bytes in front the sample makes 141 fragments. The session has to find its end by
    // the mark on the last one, since the length field is far too small.
    for (const Bytes& m : fragmented_data(0, 0x0016, sample, 500))
        feed(m);
    ASSERT_EQ(got.topics.size(), 1u);
    EXPECT_EQ(got.topics[0], sample);
}

TEST_F(SessionTest, ASampleLargerThanTheReassemblyBufferIsDroppedWithoutHarm)
{
    uxr::SessionConfig config;
    // The sample of 2000 bytes cannot fit, while the one of 900 sent after it can, with its 8
    // bytes in front.
    config.reassembly_capacity = 1000;
    ASSERT_NE(make(0xAABBCCDD, config), nullptr);
    Received got;
    session->set_topic_callback(on_topic, &got);
    std::vector<Bytes> big = fragmented_data(0, 0x0016, pattern(2000), 500);
    for (const Bytes& m : big)
        feed(m);
    EXPECT_TRUE(got.topics.empty());
    // The dropped sample used sequence numbers 0 to 4, and this one goes on at 5. It can be
    // delivered only if the session consumed those numbers even though it threw their content
    // away; otherwise it would wait for them for good.
    std::vector<Bytes> small = fragmented_data(uint16_t(big.size()), 0x0016, pattern(900), 500);
    for (const Bytes& m : small)
        feed(m);
    ASSERT_EQ(got.topics.size(), 1u);
    EXPECT_EQ(got.topics[0], pattern(900));
}

TEST_F(SessionTest, FragmentsAreGluedInTheInputSlotsWhereverTheRingStands)
{
    uxr::SessionConfig config;
    config.reliable_input_history = 8; // 8 slots of 508 bytes: a 6-fragment sample often wraps
    ASSERT_NE(make(0xAABBCCDD, config), nullptr);
    Received got;
    session->set_topic_callback(on_topic, &got);
    uint16_t seq = 0;
    // A round uses seven sequence numbers, six fragments and one whole message. In a ring of 8
    // slots the start therefore moves back by one slot each round, and after eight rounds the
    // sample has started at each slot once.
    for (int round = 0; round < 8; ++round)
    {
        SCOPED_TRACE("round " + std::to_string(round));
        got.topics.clear();
        Bytes big = pattern(2900 + size_t(round));
        std::vector<Bytes> fragments = fragmented_data(seq, 0x0016, big, 500);
        ASSERT_EQ(fragments.size(), 6u);
        Bytes small = {1, 2, 3, uint8_t(round)};
        // An unfragmented DATA submessage: the length 8 covers 4 bytes of ids and the 4 sample
        // bytes. It sits in the slot right behind the last fragment, where gluing that wrote too
        // far would damage it.
        Bytes body = {0x09, 0x01, 8, 0, 0x00, 0x0B, 0x00, 0x16};
        body.insert(body.end(), small.begin(), small.end());
        // The message after the sample and all fragments but the first wait, newest first.
        feed(reliable_message(uint16_t(seq + fragments.size()), body));
        // The loop stops at 1, so the unsigned index never goes below zero, and fragment 0 is held
        // back. While it is missing nothing can be delivered, however much has arrived.
        for (size_t i = fragments.size() - 1; i >= 1; --i)
            feed(fragments[i]);
        EXPECT_TRUE(got.topics.empty());
        feed(fragments[0]);
        ASSERT_EQ(got.topics.size(), 2u);
        EXPECT_EQ(got.topics[0], big);
        EXPECT_EQ(got.topics[1], small) << "the message behind the glued fragments is intact";
        // Steps over the fragments and the message behind them. A gap or an overlap here would
        // leave the session waiting or dropping in the next round.
        seq = uint16_t(seq + fragments.size() + 1);
    }
}

TEST_F(SessionTest, AFragmentLostOnTheWayOutIsResent)
{
    ASSERT_NE(make(0xAABBCCDD), nullptr);
    MiniAgent agent(transport);
    ASSERT_TRUE(session->open(1, 500));
    size_t lost = 0;
    // The rule sees each datagram on its way to the agent; returning true loses it.
    agent.set_drop_rule(
        [&](const Bytes& d, size_t)
        {
            // the fifth fragment, the first time only
            if (d.size() > 8 && d[1] == 0x80 && d[2] == 4 && d[4] == 0x0D && lost == 0)
            {
                ++lost;
                return true;
            }
            return false;
        });
    Bytes sample = pattern(30000);
    uxr::WriteTicket t =
        session->write_data(uxr::kReliableStream, {1, ObjectKind::DataWriter}, sample.data(), sample.size());
    ASSERT_TRUE(t.ok());
    // The sample and the 8 bytes before it are cut into pieces of 500, and adding 499 rounds the
    // division up: 30507 / 500 is 61 fragments. The stream starts at 0, so the last one is number
    // 60.
    EXPECT_EQ(t.last_seq, (30000 + 8 + 499) / 500 - 1);
    ASSERT_TRUE(session->wait_delivery(t, 3000));
    EXPECT_EQ(lost, 1u);
    std::vector<MiniAgent::Write> writes = agent.writes();
    // One write and not two: the fragment sent again must not make the agent see the sample twice.
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_EQ(writes[0].object_raw, 0x0015);
    EXPECT_EQ(writes[0].data, sample);
    EXPECT_GE(session->counters().retransmissions, 1u);
}

// --- loss recovery paced by the link --------------------------------------------------------

namespace
{

// An acknowledgement has the same 13 bytes and the same stream byte, so the submessage id 0x0B is
// what tells a heartbeat from it.
bool is_heartbeat(const Bytes& d)
{
    return d.size() == 13 && d[1] == 0x00 && d[4] == 0x0B;
}

// Reliable 400-byte writes, each waited for: the agent's round trips become known.
void confirm_writes(uxr::Session& session, int count)
{
    Bytes sample = pattern(400);
    for (int i = 0; i < count; ++i)
    {
        // Waiting for each write before the next keeps one message under way at a time, so each
        // acknowledgement gives a clear round trip for the session to learn from.
        uxr::WriteTicket t = session.write_data(uxr::kReliableStream, {1, ObjectKind::DataWriter},
                                                sample.data(), sample.size());
        ASSERT_TRUE(session.wait_delivery(t, 1000)) << "write " << i;
    }
}

} // namespace

TEST_F(SessionTest, ALostMessageIsRecoveredWithinMillisecondsOnceRoundTripsAreKnown)
{
    ASSERT_NE(make(0xAABBCCDD), nullptr);
    MiniAgent agent(transport);
    ASSERT_TRUE(session->open(1, 500));
    // Without these the session would still use its full heartbeat period, as the test with no
    // agent below shows, and the limit of 40 ms could not be kept.
    confirm_writes(*session, 20);
    // The session counts from its creation, so the recoveries below are measured against this
    // value.
    uint32_t resent_before = session->counters().retransmissions;
    for (int round = 0; round < 5; ++round)
    {
        // The newest message is lost: nothing behind it shows the gap, only a heartbeat can.
        int lost = 0;
        agent.set_drop_rule(
            [&](const Bytes& d, size_t)
            {
                // Only messages of the reliable stream are candidates. Heartbeats travel on stream
                // 0 and pass, which matters because here they are the one way for the agent to
                // notice the loss.
                if (d.size() > 8 && d[1] == 0x80 && lost == 0)
                {
                    ++lost;
                    return true;
                }
                return false;
            });
        Bytes sample = pattern(400);
        auto start = std::chrono::steady_clock::now();
        uxr::WriteTicket t = session->write_data(uxr::kReliableStream, {1, ObjectKind::DataWriter},
                                                 sample.data(), sample.size());
        ASSERT_TRUE(session->wait_delivery(t, 1000));
        auto took = std::chrono::steady_clock::now() - start;
        EXPECT_EQ(lost, 1);
        EXPECT_LT(took, std::chrono::milliseconds(40))
            << "round " << round << ": a heartbeat period is 100 ms";
        // The rule refers to lost, which ends with this turn of the loop, so it has to be removed
        // before then.
        agent.set_drop_rule(nullptr);
    }
    EXPECT_EQ(session->counters().retransmissions - resent_before, 5u) << "only the lost ones went again";
    // The 20 writes from the start and one from each of the five rounds, none twice.
    EXPECT_EQ(agent.writes().size(), 25u);
}

TEST_F(SessionTest, AcknowledgementsThatKeepAdvancingBringNoHeartbeatAndNoResend)
{
    ASSERT_NE(make(0xAABBCCDD), nullptr);
    ASSERT_TRUE(open_with(kStatusAgent));
    Bytes sample = pattern(400);
    // Two samples of 400 bytes do not fit in one message of 512, so each write takes a message of
    // its own and the sequence numbers run from 0 to 39.
    for (int i = 0; i < 40; ++i)
        ASSERT_TRUE(
            session
                ->write_data(uxr::kReliableStream, {1, ObjectKind::DataWriter}, sample.data(), sample.size())
                .ok());
    // A slow agent: one message acknowledged every 8 ms, 320 ms in all.
    std::thread agent(
        [&]
        {
            // The number in an acknowledgement is the first one still missing: 1 confirms message
            // 0, and 40 confirms the last. It stays below 256, so the high byte can be a fixed
            // zero.
            for (uint16_t next = 1; next <= 40; ++next)
            {
                std::this_thread::sleep_for(std::chrono::milliseconds(8));
                feed({0x81, 0x00, 0x00, 0x00, 0x0A, 0x01, 0x05, 0x00, uint8_t(next), 0x00, 0x00, 0x00, 0x80});
            }
        });
    // The 320 ms are longer than three heartbeat periods of 100 ms. The session may stay quiet
    // that long only because each acknowledgement moves forward and starts the waiting anew.
    EXPECT_TRUE(session->run_until_confirm_delivery(3000));
    agent.join();
    int heartbeats = 0;
    // The list was not emptied since the writes, so it covers the whole time, and it is read after
    // the agent's thread has ended.
    for (const Bytes& d : transport.sent())
        heartbeats += is_heartbeat(d) ? 1 : 0;
    EXPECT_EQ(heartbeats, 0);
    EXPECT_EQ(session->counters().retransmissions, 0u);
}

TEST_F(SessionTest, UnansweredHeartbeatsBackOffToTheLongestWait)
{
    ASSERT_NE(make(0xAABBCCDD), nullptr);
    MiniAgent agent(transport);
    ASSERT_TRUE(session->open(1, 500));
    confirm_writes(*session, 20);
    std::mutex mutex;
    std::vector<std::chrono::steady_clock::time_point> heartbeats;
    // Each heartbeat is noted with its time before it is dropped like the rest. The mutex protects
    // the list, which the test body reads later.
    agent.set_drop_rule(
        [&](const Bytes& d, size_t)
        {
            if (is_heartbeat(d))
            {
                std::lock_guard<std::mutex> lock(mutex);
                heartbeats.push_back(std::chrono::steady_clock::now());
            }
            return true; // the agent is gone
        });
    Bytes sample = pattern(400);
    session->write_data(uxr::kReliableStream, {1, ObjectKind::DataWriter}, sample.data(), sample.size());
    EXPECT_FALSE(session->run_until_confirm_delivery(450));
    std::lock_guard<std::mutex> lock(mutex);
    ASSERT_GE(heartbeats.size(), 6u) << "the first ones follow the round trip, not 100 ms";
    EXPECT_LE(heartbeats.size(), 14u) << "then they back off";
    // Each wait is at least the one before, give or take the scheduling of a loaded host, until
    // they reach the longest wait, around which they jitter.
    const auto slack = std::chrono::milliseconds(5);
    // Converted to the clock's own duration because std::min needs both arguments to be of one
    // type.
    const auto longest = std::chrono::steady_clock::duration(std::chrono::milliseconds(90));
    // Starts at 2 because comparing two waits takes three heartbeats. Once the longest wait is
    // reached a wait may be shorter than the one before: after 110 ms a wait of 95 passes, since
    // 95 + 5 is not below min(110, 90).
    for (size_t i = 2; i < heartbeats.size(); ++i)
        EXPECT_GE(heartbeats[i] - heartbeats[i - 1] + slack,
                  std::min(heartbeats[i - 1] - heartbeats[i - 2], longest))
            << "heartbeat " << i;
    // By now the waits have grown to their limit, so the last one has to lie around the full
    // period of 100 ms, with room for jitter and scheduling.
    auto last = heartbeats.back() - heartbeats[heartbeats.size() - 2];
    EXPECT_GE(last, std::chrono::milliseconds(90));
    EXPECT_LE(last, std::chrono::milliseconds(130));
}

TEST_F(SessionTest, ALostTimestampIsAskedAgainAfterTheTimeOut)
{
    ASSERT_NE(make(0xAABBCCDD), nullptr);
    MiniAgent agent(transport);
    ASSERT_TRUE(session->open(1, 500));
    // The quick repetition expected below uses the round trips learnt here. The whole 100 ms given
    // to sync_time() would be over the limit of 40.
    confirm_writes(*session, 20);
    int timestamps = 0;
    agent.set_drop_rule(
        [&](const Bytes& d, size_t)
        {
            bool timestamp = d.size() == 16 && d[4] == 0x0E;
            timestamps += timestamp ? 1 : 0;
            // The counter has already been raised for this datagram, so the value 1 means the
            // first request. The second passes and is answered.
            return timestamp && timestamps == 1; // the first request is lost
        });
    auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(session->sync_time(100));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(40));
    // Exactly two: the lost one and one repetition. A session that asked again too eagerly would
    // send more.
    EXPECT_EQ(timestamps, 2);
    EXPECT_TRUE(session->time_synchronized());
}

TEST_F(SessionTest, ReliableWriteWithoutAgentTimesOutAndFillsTheHistory)
{
    uxr::SessionConfig config;
    // Each sample of 400 bytes needs a message of its own, so four of them fill the history.
    // Nobody acknowledges them, no slot becomes free, and writes five and six are refused instead
    // of overwriting what is still unconfirmed.
    config.reliable_output_history = 4;
    ASSERT_NE(make(0xAABBCCDD, config), nullptr);
    Bytes sample = pattern(400);
    uxr::WriteTicket t;
    int accepted = 0;
    for (int i = 0; i < 6; ++i)
    {
        t = session->write_data(uxr::kReliableStream, {1, ObjectKind::DataWriter}, sample.data(),
                                sample.size());
        accepted += t.ok() ? 1 : 0;
    }
    EXPECT_EQ(accepted, 4);
    // Counts over everything sent since the start, as the list is read and not emptied. The
    // numbers below are therefore totals and not counts per wait.
    auto count_heartbeats = [&]
    {
        int n = 0;
        for (const Bytes& d : transport.sent())
            n += (d.size() == 13 && d[4] == 0x0B) ? 1 : 0;
        return n;
    };
    EXPECT_FALSE(session->run_until_confirm_delivery(50));
    EXPECT_EQ(count_heartbeats(), 0) << "the first heartbeat is due a period after sending";
    auto start = std::chrono::steady_clock::now();
    // With the 50 ms before it this wait ends about 350 ms after the writes. Heartbeats at 100,
    // 200 and 300 ms make three, and the bounds of 2 and 4 allow one either way. No round trip is
    // known here, so the period stays at its full length.
    EXPECT_FALSE(session->run_until_confirm_delivery(300));
    auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_GE(elapsed, std::chrono::milliseconds(290));
    EXPECT_LT(elapsed, std::chrono::milliseconds(1000));
    // Heartbeats went out while waiting, every 100 ms.
    EXPECT_GE(count_heartbeats(), 2);
    EXPECT_LE(count_heartbeats(), 4);
}

// --- the session over the mini agent --------------------------------------------------------

TEST_F(SessionTest, EntitiesStatusesPingTimeAndLogoutOverTheMiniAgent)
{
    ASSERT_NE(make(0x0A0B0C0D), nullptr);
    MiniAgent agent(transport);
    ASSERT_TRUE(session->open(1, 500));
    ObjectId participant = session->new_object_id(ObjectKind::Participant);
    uint16_t ids[2] = {
        session->create_participant(uxr::kReliableStream, participant, 0, "/ns/node", uxr::kCreationReuse),
        session->create_publisher(uxr::kReliableStream, session->new_object_id(ObjectKind::Publisher),
                                  participant, uxr::kCreationReuse),
    };
    uint8_t statuses[2];
    EXPECT_TRUE(session->run_until_all_status(1000, ids, statuses, 2));
    EXPECT_EQ(agent.created().size(), 2u);
    EXPECT_EQ(agent.created().at(0x0001), 0x03);
    // An id this session has not handed out, so no answer can come. The wait has to end by itself
    // and report kTimeout as the status, not leave the variable unset.
    uint16_t never = 60000;
    uint8_t st;
    EXPECT_FALSE(session->run_until_all_status(50, &never, &st, 1));
    EXPECT_EQ(st, uxr::status::kTimeout);

    EXPECT_TRUE(session->ping(500, 1));
    EXPECT_TRUE(session->sync_time(500));
    EXPECT_TRUE(session->close(500, 1));
    EXPECT_FALSE(session->is_open());

    // From here on the agent answers nothing, so the ping has to fail after its two tries of 100
    // ms.
    agent.set_silent(true);
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(session->ping(100, 2));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(800));
    EXPECT_FALSE(session->close(50, 2));
}

// A wait for a request's STATUS sees only answers to that request: not the answer to an earlier
// use of its id (the 16-bit ids wrap within minutes of publishing, while the last statuses are
// kept), and of two answers to it the newer.
struct StatusCase
{
    const char* name;
    bool reuse_after_wrap;        // the request reuses the id of a create answered OK before the wrap
    // More than one answer tests which of them wins.
    std::vector<uint8_t> answers; // STATUS codes for the request that arrive before the wait
    // Used to show that the wait really waits: a kept answer to an older request would end it at
    // once.
    int late_answer;              // one that arrives 50 ms into the wait (-1: none)
    uint8_t expected;
};

TEST_F(SessionTest, AWaitForStatusSeesOnlyTheAnswersToItsOwnRequest)
{
    using namespace uxr::status;
    const std::vector<StatusCase> cases = {
        {"an id reused after the wrap, its answer late", true, {}, kErrDdsError, kErrDdsError},
        {"an id reused after the wrap, its answer in", true, {kErrDdsError}, -1, kErrDdsError},
        {"two answers to one request, the newer an error", false, {kOk, kErrDdsError}, -1, kErrDdsError},
        {"two answers to one request, the newer OK", false, {kErrAlreadyExists, kOkMatched}, -1, kOkMatched},
    };
    for (const StatusCase& c : cases)
    {
        SCOPED_TRACE(c.name);
        uxr::Session::destroy(session);
        // A new session for each case makes the request ids start at 10 and the agent's sequence
        // at 0 again, which the fixed numbers below rely on.
        ASSERT_NE(make(0x0A0B0C0D), nullptr);
        ASSERT_TRUE(open_with(kStatusAgent));
        uint16_t agent_seq = 0;
        // Builds the agent's answer to a request, with the id high byte first. Each call takes the
        // next sequence number of the reliable stream, so the messages have to reach the session
        // in the order they were built; one left out would block those after it.
        auto status = [&](uint16_t request_id, uint8_t code)
        {
            return reliable_message(agent_seq++, {0x05, 0x01, 0x06, 0x00, uint8_t(request_id >> 8),
                                                  uint8_t(request_id), 0x00, 0x01, code, 0x00});
        };
        ObjectId participant = session->new_object_id(ObjectKind::Participant);
        uint16_t request = session->create_participant(uxr::kReliableStream, participant, 0, "/ns/node",
                                                       uxr::kCreationReuse);
        ASSERT_EQ(request, 10);
        if (c.reuse_after_wrap)
        {
            // Two creates answered OK; after the wrap the second one's id, inside its block of ids, is
            // reused.
            ObjectId publisher = session->new_object_id(ObjectKind::Publisher);
            uint16_t old[2] = {request, session->create_publisher(uxr::kReliableStream, publisher,
                                                                  participant, uxr::kCreationReuse)};
            ASSERT_EQ(old[1], 11);
            feed(status(old[0], kOk));
            feed(status(old[1], kOk));
            uint8_t codes[2] = {};
            // No time is needed because both answers are already in. This also proves that the old
            // OK for id 11 was recorded before the id is used again.
            ASSERT_TRUE(session->run_until_all_status(0, old, codes, 2));
            // Ids 12 to 65535 are 65524 numbers. Empty best-effort writes use them up without
            // needing an agent.
            for (int i = 0; i < 65524; ++i) // ids 12 to 65535
                session->write_data(uxr::kBestEffortStream, {0, ObjectKind::DataWriter}, nullptr, 0);
            // Takes id 10 so that the create under test gets 11.
            ASSERT_EQ(session->create_participant(uxr::kReliableStream,
                                                  session->new_object_id(ObjectKind::Participant), 0,
                                                  "/ns/other", uxr::kCreationReuse),
                      10);
            request =
                session->create_publisher(uxr::kReliableStream, session->new_object_id(ObjectKind::Publisher),
                                          participant, uxr::kCreationReuse);
            ASSERT_EQ(request, 11);
            transport.take_sent();
        }
        for (uint8_t code : c.answers)
            feed(status(request, code));
        std::thread agent;
        if (c.late_answer >= 0)
        {
            // Built here and not in the thread, so that agent_seq is touched by one thread alone.
            // The thread gets its own copy of the bytes.
            Bytes late = status(request, uint8_t(c.late_answer));
            agent = std::thread(
                [this, late]
                {
                    std::this_thread::sleep_for(std::chrono::milliseconds(50));
                    transport.push(late);
                });
        }
        auto start = std::chrono::steady_clock::now();
        uint8_t code = kNoStatus;
        bool ok = session->run_until_all_status(2000, &request, &code, 1);
        auto waited_ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
                .count();
        // In the cases without a late answer no thread was started, and joining one that does not
        // exist would throw.
        if (agent.joinable())
        {
            agent.join();
        }
        // Compared as int so that a failure prints numbers and not characters.
        EXPECT_EQ(int(code), int(c.expected));
        EXPECT_EQ(ok, uxr::status_is_success(c.expected));
        if (c.late_answer >= 0)
        {
            // The answer arrives 50 ms after its thread begins, slightly before the clock is
            // started here, so 40 leaves a margin for that.
            EXPECT_GE(waited_ms, 40) << "taken as answered before the agent answered";
        }
    }
}

TEST_F(SessionTest, SeveralTasksWriteWhileTwoSpin)
{
    ASSERT_NE(make(0x0A0B0C0D), nullptr);
    MiniAgent agent(transport);
    ASSERT_TRUE(session->open(1, 500));
    Received got;
    // Atomic because the callback may run in either of the two spinning threads while this one
    // reads the value.
    std::atomic<int> delivered{0};
    session->set_topic_callback([](void* arg, ObjectId, uint16_t, const uint8_t*, size_t)
                                { ++*static_cast<std::atomic<int>*>(arg); },
                                &delivered);
    (void)got;
    std::atomic<bool> stop{false};
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    // These two threads take in the agent's data and acknowledgements while the others write. They
    // have to outlive the writers, whose waits depend on them.
    for (int s = 0; s < 2; ++s)
        threads.emplace_back(
            [&]
            {
                while (!stop)
                    session->run_until_data(5);
            });
    const int kPerWriter = 40;
    for (int w = 0; w < 4; ++w)
        threads.emplace_back(
            [&, w]
            {
                // The sizes are 100, 800, 1500 and 2200 bytes. Writers 1 and 3 are reliable and
                // send theirs whole, in fragments. Writers 0 and 2 are best effort, which cannot
                // fragment, so the 1500 bytes are cut to 400 below.
                Bytes sample = pattern(100 + 700 * w); // the last two writers fragment
                for (int i = 0; i < kPerWriter; ++i)
                {
                    uxr::WriteTicket t =
                        session->write_data(w % 2 ? uxr::kReliableStream : uxr::kBestEffortStream,
                                            {uint16_t(w), ObjectKind::DataWriter}, sample.data(),
                                            w % 2 || sample.size() < 400 ? sample.size() : 400);
                    // The wait is called for best-effort tickets too and has to succeed for them,
                    // or the 80 writes of writers 0 and 2 would count as failures.
                    if (!t.ok() || !session->wait_delivery(t, 2000))
                        ++failures;
                }
            });
    std::thread feeder(
        [&]
        {
            for (int i = 0; i < 50; ++i)
                agent.send_data(0x0A, 0x0016, pattern(1200));
        });
    feeder.join();
    // Entries 0 and 1 are the spinning threads, so joining starts at 2. Waiting for those two here
    // would never end, because stop is not set yet.
    for (size_t i = 2; i < threads.size(); ++i)
        threads[i].join();
    // The agent's last samples may still be on their way when the writers are done. The spinning
    // threads get up to two seconds more to deliver them before they are stopped.
    for (int i = 0; i < 200 && delivered < 50; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    stop = true;
    threads[0].join();
    threads[1].join();
    EXPECT_EQ(failures, 0);
    EXPECT_EQ(delivered, 50);
    size_t reliable_writes = 0;
    // The raw ids of writers 1 and 3, the reliable ones. Their 40 samples each have to be there
    // once; the best-effort ones are not counted because they carry no such promise.
    for (const MiniAgent::Write& w : agent.writes())
        reliable_writes += (w.object_raw == 0x0015 || w.object_raw == 0x0035) ? 1 : 0;
    EXPECT_EQ(reliable_writes, 2u * kPerWriter) << "every reliable sample arrived exactly once";
}

TEST(SessionLifecycle, InvalidConfigurationsAreRefused)
{
    FakeTransport transport;
    // Starts from a configuration that is accepted and applies one change, so a refusal can have
    // no other cause than that change.
    auto with = [](auto change)
    {
        uxr::SessionConfig c;
        c.client_key = 1;
        change(c);
        return c;
    };
    EXPECT_EQ(uxr::Session::create(transport, with([](uxr::SessionConfig& c) { c.client_key = 0; })),
              nullptr);
    EXPECT_EQ(
        uxr::Session::create(transport, with([](uxr::SessionConfig& c) { c.reliable_output_history = 100; })),
        nullptr);
    EXPECT_EQ(uxr::Session::create(transport, with([](uxr::SessionConfig& c) { c.session_id = 0x80; })),
              nullptr);
    EXPECT_EQ(uxr::Session::create(transport, with([](uxr::SessionConfig& c) { c.mtu = 4000; })), nullptr);
    // The same configuration without a change has to be accepted. Without this check the refusals
    // above would prove nothing, as create() might be refusing everything.
    uxr::Session* ok = uxr::Session::create(transport, with([](uxr::SessionConfig&) {}));
    EXPECT_NE(ok, nullptr);
    uxr::Session::destroy(ok);
    // Destroying no session has to be harmless, so that cleanup code needs no check of its own.
    uxr::Session::destroy(nullptr);
}

#ifdef XRCE_TEST_ON_SIM
#include "quelvo.h"
#include "sim/control.hpp"

TEST(SessionHeap, EverythingComesFromTheControllerHeapAndGoesBack)
{
    FakeTransport transport;
    // Measured once, before the first round, so that a small leak in any round makes the
    // comparison at the end of that round fail.
    uint32_t before = sim::heapFreeBytes();
    for (int round = 0; round < 3; ++round)
    {
        uxr::SessionConfig config;
        config.client_key = 0x0A0B0C0D;
        uxr::Session* session = uxr::Session::create(transport, config);
        ASSERT_NE(session, nullptr);
        uint32_t with_session = sim::heapFreeBytes();
        // Two streams with 256 slots of 512 bytes each are 262144 bytes, and the session takes
        // somewhat more for itself.
        EXPECT_GT(before - with_session, 2u * 256 * 512) << "stream buffers are taken up front";
        {
            // The inner block ends the agent's life before the heap is measured again.
            MiniAgent agent(transport);
            ASSERT_TRUE(session->open(1, 500));
            // A large sample in each direction, so that fragmenting and reassembly both run.
            // Neither may take heap memory beyond what the creation took.
            Bytes sample = pattern(30000);
            uxr::WriteTicket t = session->write_data(uxr::kReliableStream, {1, ObjectKind::DataWriter},
                                                     sample.data(), sample.size());
            ASSERT_TRUE(session->wait_delivery(t, 2000));
            agent.send_data(0x0A, 0x0016, pattern(20000));
            session->run_until_data(500);
            EXPECT_TRUE(session->close(500, 1));
        }
        EXPECT_EQ(sim::heapFreeBytes(), with_session) << "nothing is allocated while the session runs";
        uxr::Session::destroy(session);
        EXPECT_EQ(sim::heapFreeBytes(), before) << "round " << round;
    }
}

TEST(SessionHeap, AShortHeapFailsTheCreationAndLeaksNothing)
{
    FakeTransport transport;
    uxr::SessionConfig config;
    config.client_key = 0x0A0B0C0D;
    uint32_t before = sim::heapFreeBytes();
    // Covers the case in which the very first allocation fails. The later ones are reached below
    // by filling the heap.
    sim::failNextAllocations(1);
    EXPECT_EQ(uxr::Session::create(transport, config), nullptr);
    EXPECT_EQ(sim::heapFreeBytes(), before);

    // Created and destroyed just to learn what a session costs here; the amounts of free memory
    // tried below are derived from it.
    uxr::Session* probe = uxr::Session::create(transport, config);
    ASSERT_NE(probe, nullptr);
    uint32_t cost = before - sim::heapFreeBytes();
    uxr::Session::destroy(probe);
    // The two streams' rings and a small fixed part, heap bookkeeping included.
    for (uint16_t history : {uint16_t(8), uint16_t(256)})
    {
        uxr::SessionConfig c = config;
        c.reliable_input_history = history;
        c.reliable_output_history = history;
        uint32_t free_before = sim::heapFreeBytes();
        uxr::Session* s = uxr::Session::create(transport, c);
        ASSERT_NE(s, nullptr);
        // For a history of 8 the limit is 8192 + 2048 = 10240 bytes, for 256 it is 264192. The
        // fixed 2048 must not grow with the history, so memory taken per slot beyond its 512 bytes
        // would break the larger case.
        EXPECT_LE(free_before - sim::heapFreeBytes(), 2u * history * 512 + 2048) << "histories " << history;
        uxr::Session::destroy(s);
    }
    RecordProperty("session_heap_bytes", static_cast<int>(cost));
    std::cout << "a session with the default configuration takes " << cost << " heap bytes\n";

    // Room for some of the buffers but not all: each way of running out gives back what it took.
    for (uint32_t room : {1000u, cost / 3, 2 * cost / 3, cost - 2000})
    {
        std::vector<void*> ballast;
        // Large blocks first, to be quick. The margin of 70000 is more than one block, so the last
        // of them cannot take the free space below the room wanted.
        while (sim::heapFreeBytes() > room + 70000)
            ballast.push_back(qvMalloc(65536));
        // Small blocks do the rest and leave at most 600 bytes more than room. Even for cost -
        // 2000 the heap is then at least 1400 bytes short, so the creation has to fail.
        while (sim::heapFreeBytes() > room + 600)
            ballast.push_back(qvMalloc(512));
        // Taken after the ballast is in place, so the comparison below sees only what the failed
        // creation did.
        uint32_t free_now = sim::heapFreeBytes();
        EXPECT_EQ(uxr::Session::create(transport, config), nullptr) << "room " << room;
        EXPECT_EQ(sim::heapFreeBytes(), free_now) << "room " << room;
        for (void* block : ballast)
            qvFree(block);
    }
    EXPECT_EQ(sim::heapFreeBytes(), before);
}
#endif
