// Interoperability with the real XRCE-DDS agent. Skipped unless VELARIX2_REAL_AGENT names the
// agent's binary. The agent's DDS side multicasts on every interface and leaves shared memory
// behind, so the test re-runs itself inside private network and mount namespaces that have
// nothing but loopback and a /dev/shm of their own, and starts the agent there.
#include "real_agent.hpp"
#include "uxr/client.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

using uxr::ObjectId;
using uxr::ObjectKind;

namespace
{

// The agent listens here, createSession() connects to it, and the last ping of the first inner
// test expects silence on it once the agent has stopped.
constexpr uint16_t kAgentPort = real_agent::kPort;

// What the session callbacks leave behind for the test body. Each payload field holds the latest
// sample, because assign() replaces the bytes, while the counter beside it tells how many came.
// The tests wait on the counters and then compare the bytes.
struct Inbox
{
    std::vector<uint8_t> topic;
    int topics = 0;
    uxr::SampleIdentity identity{};
    std::vector<uint8_t> request;
    int requests = 0;
    // The id of the request that the reply belongs to. The test compares it with the request_id of
    // the ticket its own call returned.
    uint16_t reply_to = 0;
    std::vector<uint8_t> reply;
    int replies = 0;
};

// Encodes a CDR string: a 32-bit little-endian length that includes the terminating zero, then the
// characters, then the zero. "wrap" becomes 05 00 00 00 77 72 61 70 00, nine bytes. No padding
// follows, so a caller that appends another field has to align it itself.
std::vector<uint8_t> cdr_string(const std::string& text)
{
    uint32_t n = uint32_t(text.size() + 1);
    std::vector<uint8_t> b = {uint8_t(n), uint8_t(n >> 8), uint8_t(n >> 16), uint8_t(n >> 24)};
    for (char c : text)
        b.push_back(uint8_t(c));
    b.push_back(0);
    return b;
}

// Once the agent answers: a session of ours on it, not yet open.
void createSession(real_agent::Process& process, uxr::UdpTransport& transport, uint32_t key,
                   uxr::Session*& session)
{
    // A failed ASSERT returns from this helper alone, not from the test. That is why the session
    // comes back through a parameter and the callers wrap the call in ASSERT_NO_FATAL_FAILURE;
    // otherwise they would go on with a null session.
    ASSERT_TRUE(process.waitUntilUp());
    ASSERT_TRUE(transport.open("127.0.0.1", kAgentPort));
    uxr::SessionConfig config;
    // The agent recognises a client by this key. The first inner test relies on it when it opens
    // the session a second time and finds its objects still there.
    config.client_key = key;
    session = uxr::Session::create(transport, config);
    ASSERT_NE(session, nullptr);
}

} // namespace

TEST(RealAgent, RunsInsideAPrivateNetworkNamespace)
{
    // The pattern selects tests by suite name, so a new test that needs the agent has to belong to
    // RealAgentInner to be run in there.
    real_agent::runInnerTests("RealAgentInner.*", std::chrono::seconds(90));
}

TEST(RealAgentInner, PingSessionEntitiesDataAndServices)
{
    // A plain run of the test program reaches this test too, outside the namespaces. The skip
    // returns before a Process exists, so no agent is started on the host's own network.
    if (real_agent::binary() == nullptr || !real_agent::inside())
        GTEST_SKIP() << "runs only inside the namespace";
    real_agent::Process process;
    uxr::UdpTransport transport;
    uxr::Session* session = nullptr;
    ASSERT_NO_FATAL_FAILURE(createSession(process, transport, 0x5A17C0DE, session));
    Inbox inbox;
    // The lambdas capture nothing, so that they can be passed as plain callbacks; the inbox
    // reaches them through the argument pointer instead. It has to stay alive for as long as the
    // session runs.
    session->set_topic_callback(
        [](void* arg, ObjectId, uint16_t, const uint8_t* d, size_t n)
        {
            auto* in = static_cast<Inbox*>(arg);
            in->topic.assign(d, d + n);
            ++in->topics;
        },
        &inbox);
    session->set_request_callback(
        [](void* arg, ObjectId, uint16_t, const uxr::SampleIdentity& id, const uint8_t* d, size_t n)
        {
            auto* in = static_cast<Inbox*>(arg);
            in->identity = id;
            in->request.assign(d, d + n);
            ++in->requests;
        },
        &inbox);
    session->set_reply_callback(
        [](void* arg, ObjectId, uint16_t, uint16_t reply_to, const uint8_t* d, size_t n)
        {
            auto* in = static_cast<Inbox*>(arg);
            in->reply_to = reply_to;
            in->reply.assign(d, d + n);
            ++in->replies;
        },
        &inbox);

    uint8_t agent_status = 0;
    ASSERT_TRUE(session->open(3, 1000, &agent_status)) << uxr::status_name(agent_status);
    EXPECT_TRUE(session->ping(1000, 1));

    // With REUSE | REPLACE an agent that already holds a matching object accepts the create
    // instead of refusing it as a duplicate. The second round of creates further down depends on
    // this.
    const uint8_t mode = uxr::kCreationReuse | uxr::kCreationReplace;
    const auto s = uxr::kReliableStream;
    ObjectId participant = session->new_object_id(ObjectKind::Participant);
    // Two topic objects with the same name and type, one for the writer and one for the reader.
    // What the writer publishes therefore comes back to this same session through the agent's DDS
    // side.
    ObjectId topic_w = session->new_object_id(ObjectKind::Topic),
             topic_r = session->new_object_id(ObjectKind::Topic);
    ObjectId publisher = session->new_object_id(ObjectKind::Publisher);
    ObjectId subscriber = session->new_object_id(ObjectKind::Subscriber);
    ObjectId writer = session->new_object_id(ObjectKind::DataWriter);
    ObjectId reader = session->new_object_id(ObjectKind::DataReader);
    ObjectId replier = session->new_object_id(ObjectKind::Replier);
    ObjectId requester = session->new_object_id(ObjectKind::Requester);
    uxr::EndpointQos qos; // reliable, volatile, keep last 10
    const char* type = "std_msgs::msg::dds_::String_";
    // A braced list is evaluated from left to right, so the creates enter the reliable stream in
    // the order written. Parents have to stay ahead of the objects that name them: participant,
    // topics, publisher and subscriber, then the endpoints.
    std::vector<std::pair<const char*, uint16_t>> creations = {
        {"participant", session->create_participant(s, participant, 0, "/velarix2/interop", mode)},
        {"topic (writer)", session->create_topic(s, topic_w, participant, "rt/velarix2/chatter", type, mode)},
        {"topic (reader)", session->create_topic(s, topic_r, participant, "rt/velarix2/chatter", type, mode)},
        {"publisher", session->create_publisher(s, publisher, participant, mode)},
        {"subscriber", session->create_subscriber(s, subscriber, participant, mode)},
        {"datawriter", session->create_datawriter(s, writer, publisher, topic_w, qos, mode)},
        {"datareader", session->create_datareader(s, reader, subscriber, topic_r, qos, mode)},
        {"replier", session->create_replier(s, replier, participant, "/velarix2/trigger",
                                            "std_srvs::srv::dds_::Trigger_Request_",
                                            "std_srvs::srv::dds_::Trigger_Response_",
                                            "rq/velarix2/triggerRequest", "rr/velarix2/triggerReply", mode)},
        {"requester", session->create_requester(
                          s, requester, participant, "/velarix2/trigger",
                          "std_srvs::srv::dds_::Trigger_Request_", "std_srvs::srv::dds_::Trigger_Response_",
                          "rq/velarix2/triggerRequest", "rr/velarix2/triggerReply", mode)},
    };
    // By now every create has been queued, so the answer to a later one may arrive while an
    // earlier one is awaited. The loop works because the session keeps the latest statuses until
    // they are asked for.
    for (auto& [what, request_id] : creations)
    {
        // Zero means that the session refused to build the request, which leaves no answer to wait
        // for.
        ASSERT_NE(request_id, 0) << what;
        uint8_t status = 0;
        EXPECT_TRUE(session->run_until_all_status(2000, &request_id, &status, 1))
            << what << ": " << uxr::status_name(status);
        std::cout << "[real agent] create " << what << ": " << uxr::status_name(status) << "\n";
    }
    // An XRCE agent sends data for an entity after it has been asked to, so the reader, the
    // replier and the requester each need a request of their own. Without it the loops below would
    // run out with empty counters.
    uxr::DeliveryControl unlimited;
    for (ObjectId id : {reader, replier, requester})
        ASSERT_NE(session->request_data(s, id, uxr::kReliableStream, &unlimited), 0);
    session->run_until_timeout(500); // let the DDS reader and writer match

    // Publications of more than 2 kB come back through the agent, fragmented both ways; the
    // larger one needs many more messages than the agent's 16-message window.
    for (size_t size : {size_t(3000), size_t(30000)})
    {
        // The text is nine characters longer than size and the encoding adds five bytes, so the
        // samples have 3014 and 30014 bytes.
        std::vector<uint8_t> text = cdr_string(std::string(size, 'v') + " velarix2");
        int before = inbox.topics;
        uxr::WriteTicket ticket = session->write_data(s, writer, text.data(), text.size());
        ASSERT_TRUE(ticket.ok());
        // This confirms that the agent has received the sample, not that the sample has come back.
        // The return trip through DDS is awaited separately below.
        EXPECT_TRUE(session->wait_delivery(ticket, 3000));
        // Leaves as soon as the callback has counted a new sample and gives up after 40 turns of
        // 100 ms, about four seconds. The callback runs inside run_until_data(), so inbox.topics
        // can change between two checks.
        for (int i = 0; i < 40 && inbox.topics == before; ++i)
            session->run_until_data(100);
        ASSERT_EQ(inbox.topics, before + 1);
        EXPECT_EQ(inbox.topic, text);
        std::cout << "[real agent] publication of " << text.size() << " bytes came back intact\n";
    }

    // Request through our requester, served by our replier, reply matched by its identity.
    std::vector<uint8_t> empty_request = {0};
    // A ROS 2 message without fields still carries one dummy byte, which is why the empty request
    // is a single zero and not an empty payload.
    uxr::WriteTicket call = session->write_data(s, requester, empty_request.data(), empty_request.size());
    ASSERT_TRUE(call.ok());
    for (int i = 0; i < 40 && inbox.requests == 0; ++i)
        session->run_until_data(100);
    ASSERT_EQ(inbox.requests, 1);
    // The success flag, then three bytes of padding so that the length of the string after it
    // starts at a multiple of four. With "triggered" the response has 4 + 4 + 10 = 18 bytes.
    std::vector<uint8_t> response = {1, 0, 0, 0};
    std::vector<uint8_t> message = cdr_string("triggered");
    response.insert(response.end(), message.begin(), message.end());
    // The identity that came with the request goes back unchanged. It is what leads the reply to
    // the requester that asked and lets the check on reply_to below hold.
    uxr::WriteTicket reply =
        session->write_reply(s, replier, inbox.identity, response.data(), response.size());
    ASSERT_TRUE(reply.ok());
    for (int i = 0; i < 40 && inbox.replies == 0; ++i)
        session->run_until_data(100);
    ASSERT_EQ(inbox.replies, 1);
    EXPECT_EQ(inbox.reply_to, call.request_id);
    EXPECT_EQ(inbox.reply, response);
    std::cout << "[real agent] request " << call.request_id << " answered, reply matched to it\n";

    // A new CREATE_CLIENT with the same key keeps the agent's objects: re-creating them with
    // REUSE | REPLACE is answered OK_MATCHED, which counts as success.
    ASSERT_TRUE(session->open(3, 1000, &agent_status));
    // The object ids from before the new session are used again on purpose: new ones would create
    // new objects and say nothing about the old ones.
    uint16_t again[2] = {session->create_participant(s, participant, 0, "/velarix2/interop", mode),
                         session->create_datawriter(s, writer, publisher, topic_w, qos, mode)};
    uint8_t again_status[2] = {0, 0};
    EXPECT_TRUE(session->run_until_all_status(2000, again, again_status, 2));
    // run_until_all_status() also returns true for a plain OK, which is what an agent that had
    // lost the objects would answer. Comparing with kOkMatched tells the two apart.
    EXPECT_EQ(again_status[0], uxr::status::kOkMatched);
    EXPECT_EQ(again_status[1], uxr::status::kOkMatched);
    std::cout << "[real agent] after a new session: participant " << uxr::status_name(again_status[0])
              << ", datawriter " << uxr::status_name(again_status[1]) << "\n";

    EXPECT_TRUE(session->sync_time(1000));
    int64_t wall = std::chrono::duration_cast<std::chrono::nanoseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
    // The limit is 100 ms in nanoseconds. The wall clock is read just before epoch_nanos(), so the
    // time between the two readings hardly counts.
    EXPECT_LT(std::llabs(session->epoch_nanos() - wall), 100000000LL) << "same host: the clocks agree";

    // The order matters: closing needs an agent that still answers, and the session is destroyed
    // before the transport it was created on is closed.
    EXPECT_TRUE(session->close(1000, 3));
    uxr::Session::destroy(session);
    transport.close();

    process.stop();
    auto start = std::chrono::steady_clock::now();
    // Two tries of 300 ms make about 600 ms, so the limit of 900 ms below shows that the ping
    // gives up on time when nobody answers.
    EXPECT_FALSE(uxr::ping_agent("127.0.0.1", kAgentPort, 300, 2));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(900));
}

// Request ids wrap within minutes of publishing (the agent sends no STATUS for a write). A create
// that reuses the id of one the agent answered OK before the wrap waits for the agent's answer to
// it, not the kept one.
TEST(RealAgentInner, ARequestIdReusedAfterTheWrapGetsItsOwnAnswer)
{
    if (real_agent::binary() == nullptr || !real_agent::inside())
        GTEST_SKIP() << "runs only inside the namespace";
    real_agent::Process process;
    uxr::UdpTransport transport;
    uxr::Session* session = nullptr;
    ASSERT_NO_FATAL_FAILURE(createSession(process, transport, 0x5A17C0DF, session));
    ASSERT_TRUE(session->open(3, 1000));

    const uint8_t mode = uxr::kCreationReuse | uxr::kCreationReplace;
    const auto s = uxr::kReliableStream;
    ObjectId participant = session->new_object_id(ObjectKind::Participant);
    ObjectId topic = session->new_object_id(ObjectKind::Topic);
    // Only the id is taken here; no create is ever sent for it. The agent therefore cannot know
    // this topic and has to refuse the writer made on it at the end.
    ObjectId never_created = session->new_object_id(ObjectKind::Topic);
    ObjectId publisher = session->new_object_id(ObjectKind::Publisher);
    ObjectId writer = session->new_object_id(ObjectKind::DataWriter);
    uxr::EndpointQos qos;
    uint16_t ids[4] = {
        session->create_participant(s, participant, 0, "/velarix2/wrap", mode),
        session->create_topic(s, topic, participant, "rt/velarix2/wrap", "std_msgs::msg::dds_::String_",
                              mode),
        session->create_publisher(s, publisher, participant, mode),
        session->create_datawriter(s, writer, publisher, topic, qos, mode),
    };
    // The test rests on this number: 10 is the first id the session hands out, so it is also the
    // first one to come round again after 65535.
    ASSERT_EQ(ids[0], 10);
    uint8_t statuses[4] = {};
    // The OK for id 10 has to be in before the wrap. It is the old answer that the final wait must
    // not mistake for the new one.
    ASSERT_TRUE(session->run_until_all_status(2000, ids, statuses, 4));

    std::vector<uint8_t> text = cdr_string("wrap");
    uint16_t last = 0;
    // The creates took ids 10 to 13, so the loop writes 65522 samples, ids 14 to 65535. They are
    // best effort, so none has to wait for an acknowledgement.
    while (last != 0xFFFF)
    {
        last = session->write_data(uxr::kBestEffortStream, writer, text.data(), text.size()).request_id;
        // A refused write has id 0 and would never bring the loop to its end.
        ASSERT_NE(last, 0);
        session->flush();
    }
    uint16_t reused = session->create_datawriter(s, session->new_object_id(ObjectKind::DataWriter), publisher,
                                                 never_created, qos, mode);
    ASSERT_EQ(reused, 10);
    uint8_t status = uxr::status::kNoStatus;
    EXPECT_FALSE(session->run_until_all_status(2000, &reused, &status, 1));
    // A wait that runs out also returns false, so this check is needed to show that the agent
    // really answered.
    EXPECT_NE(status, uxr::status::kTimeout) << "the agent answers a writer on a topic it does not know";
    EXPECT_FALSE(uxr::status_is_success(status)) << uxr::status_name(status);
    std::cout << "[real agent] a writer on an unknown topic with a reused request id: "
              << uxr::status_name(status) << "\n";

    EXPECT_TRUE(session->close(1000, 3));
    uxr::Session::destroy(session);
    transport.close();
}
