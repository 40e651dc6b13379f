// The client against the independent test agent over loopback UDP.
#include "uxr/client.hpp"
#include "velarix2_test_agent.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using uxr::ObjectId;
using uxr::ObjectKind;
using velarix2::testagent::AgentProcess;
using velarix2::testagent::Json;

namespace
{

// Little CDR writer for the few messages the scenario sends.
class Cdr
{
public:
    // Alignment is counted from the first byte of b, so a writer must hold one message only, with
    // nothing put in front of it. With 17 bytes written, align(4) adds three zeros and the next
    // value starts at 20. n must not be 0.
    void align(size_t n)
    {
        while (b.size() % n != 0)
            b.push_back(0);
    }
    void u32(uint32_t v)
    {
        // Each number aligns itself before it is written, so callers never pad by hand. The shifts
        // put the low byte first whatever the host's byte order: 12 becomes 0C 00 00 00.
        align(4);
        for (int i = 0; i < 4; ++i)
            b.push_back(uint8_t(v >> (8 * i)));
    }
    void f64(double v)
    {
        // Doubles sit on multiples of 8. A count that ends at byte 28 is followed by four zeros,
        // and the first double starts at 32.
        align(8);
        uint64_t bits;
        // Copying the bit pattern into an integer lets the shifts below fix the byte order without
        // reading the double through a pointer of another type.
        std::memcpy(&bits, &v, 8);
        for (int i = 0; i < 8; ++i)
            b.push_back(uint8_t(bits >> (8 * i)));
    }
    void str(const std::string& s)
    {
        // The length counts the closing zero, so an empty string is length 1 plus one zero byte.
        // Nothing is padded after the text; the next number aligns itself.
        u32(uint32_t(s.size() + 1));
        b.insert(b.end(), s.begin(), s.end());
        b.push_back(0);
    }
    // One byte without alignment. A string after it starts with three padding bytes: true and
    // "done" give 01 00 00 00, 05 00 00 00, the four letters and a zero, 13 bytes in all.
    void boolean(bool v) { b.push_back(v ? 1 : 0); }
    std::vector<uint8_t> b;
};

// sensor_msgs/JointState with only positions.
std::vector<uint8_t> joint_state(const std::vector<double>& positions)
{
    // The fields must be written in the message's declared order, because CDR carries no names or
    // tags. An empty sequence is just its count of 0. With "base" as frame_id the positions start
    // at byte 32, so n positions (n > 0) take 32 + 8n + 8 bytes.
    Cdr c;
    c.u32(12); // stamp.sec
    c.u32(34); // stamp.nanosec
    c.str("base");
    c.u32(0); // name[]
    c.u32(uint32_t(positions.size()));
    for (double p : positions)
        c.f64(p);
    c.u32(0); // velocity[]
    c.u32(0); // effort[]
    return c.b;
}

// What the session callbacks have received, in order of arrival. The callbacks lock the mutex
// themselves, so a test must not hold it while it runs the session to receive data: std::mutex
// cannot be locked twice by one thread.
struct Inbox
{
    std::mutex mutex;
    std::vector<std::vector<uint8_t>> topics;
    // The identity is kept beside the payload because write_reply needs it to address the answer
    // to the right caller.
    std::vector<std::pair<uxr::SampleIdentity, std::vector<uint8_t>>> requests;
    // The first element is the id of the request being answered, to be compared with the ticket of
    // the write that sent it.
    std::vector<std::pair<uint16_t, std::vector<uint8_t>>> replies;
};

// Every test gets its own agent, transport, session and inbox, because gtest builds a new fixture
// object per test. SetUp connects them, and the tests then drive the session from their own thread
// through the helpers below.
class AgentLoopback : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The port comes from the running agent instead of being fixed here, and the tests reuse
        // it for pings outside the session.
        port = static_cast<uint16_t>(agent.udpPort());
        ASSERT_TRUE(transport.open("127.0.0.1", port));
        uxr::SessionConfig config;
        // Four different bytes, so that a swapped byte order would show when the agent reports the
        // key as text.
        config.client_key = 0x0A0B0C0D;
        session = uxr::Session::create(transport, config);
        ASSERT_NE(session, nullptr);
        // The lambdas capture nothing; the inbox reaches them through the void pointer registered
        // with each callback. They copy the payload under the lock, so the inbox does not depend
        // on how long the session's buffer lives.
        session->set_topic_callback(
            [](void* arg, ObjectId, uint16_t, const uint8_t* d, size_t n)
            {
                auto* in = static_cast<Inbox*>(arg);
                std::lock_guard<std::mutex> lock(in->mutex);
                in->topics.emplace_back(d, d + n);
            },
            &inbox);
        session->set_request_callback(
            [](void* arg, ObjectId, uint16_t, const uxr::SampleIdentity& id, const uint8_t* d, size_t n)
            {
                auto* in = static_cast<Inbox*>(arg);
                std::lock_guard<std::mutex> lock(in->mutex);
                in->requests.emplace_back(id, std::vector<uint8_t>(d, d + n));
            },
            &inbox);
        session->set_reply_callback(
            [](void* arg, ObjectId, uint16_t, uint16_t reply_to, const uint8_t* d, size_t n)
            {
                auto* in = static_cast<Inbox*>(arg);
                std::lock_guard<std::mutex> lock(in->mutex);
                in->replies.emplace_back(reply_to, std::vector<uint8_t>(d, d + n));
            },
            &inbox);
    }
    // gtest calls this before the fixture's members are destroyed, so the transport and the inbox
    // still exist while the session is taken down.
    void TearDown() override { uxr::Session::destroy(session); }

    // Sends one control command to the agent and records a test failure if it is refused. It
    // returns the response either way, so the caller goes on. Tests that want to stop on a
    // refusal, or that call from another thread, use agent.command directly.
    Json command(const std::string& cmd, Json args = Json::object())
    {
        Json rsp = agent.command(cmd, std::move(args));
        EXPECT_TRUE(rsp["ok"].asBool()) << cmd << ": " << rsp["error"].asString();
        return rsp;
    }

    // Creates and waits for the STATUS of one entity.
    void created(const char* what, uint16_t request_id)
    {
        // An id of 0 means there is no request to wait for. The ASSERT leaves only this helper;
        // the test itself continues.
        ASSERT_NE(request_id, 0) << what;
        uint8_t status = 0;
        // The call takes arrays, so the single id and status are passed with a count of 1. Waiting
        // for each entity in turn means that a parent has been confirmed before a child refers to
        // it.
        EXPECT_TRUE(session->run_until_all_status(2000, &request_id, &status, 1))
            << what << ": " << uxr::status_name(status);
    }

    // Runs the session until the predicate holds or the time is up. The predicate is called with
    // the inbox locked, so it can read the vectors directly but must neither lock the mutex nor
    // run the session.
    template <typename Pred> bool spin_until(Pred pred, int timeout_ms)
    {
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        while (std::chrono::steady_clock::now() < end)
        {
            {
                std::lock_guard<std::mutex> lock(inbox.mutex);
                if (pred())
                    return true;
            }
            // The lock is released by now, since the callbacks need it to store what arrives. The
            // short slice bounds how far the loop can overrun its deadline.
            session->run_until_data(20);
        }
        // One last look after the deadline, so data that arrived in the final slice still counts.
        // It also means the predicate is evaluated at least once with a time-out of 0.
        std::lock_guard<std::mutex> lock(inbox.mutex);
        return pred();
    }

    // Members are destroyed in reverse order, so the agent, declared first, outlives the transport
    // that talks to it.
    AgentProcess agent;
    uint16_t port = 0;
    uxr::UdpTransport transport;
    uxr::Session* session = nullptr;
    Inbox inbox;
    const uint8_t mode = uxr::kCreationReuse | uxr::kCreationReplace;
};

} // namespace

// Builds a writer chain and a reader chain, compares the agent's view of them with what was asked
// for, then sends a large sample one way and a small one the other.
TEST_F(AgentLoopback, SessionEntitiesLargePublicationAndSubscription)
{
    EXPECT_TRUE(uxr::ping_agent("127.0.0.1", port, 500, 3));
    ASSERT_TRUE(session->open(3, 1000));
    // The agent reports what it took from the session's opening, which checks the key, session id
    // and MTU from the receiving side.
    Json client = command("wait_client", {{"timeout", 5}});
    EXPECT_EQ(client["client_key"].asString(), "0a0b0c0d");
    EXPECT_EQ(client["session_id"].asInt(), 0x81);
    EXPECT_EQ(client["mtu"].asInt(), 508);

    const auto s = uxr::kReliableStream;
    // An object id is a number plus a kind, so number 0 can be used once per kind. Only the two
    // topics need different numbers.
    ObjectId participant{0, ObjectKind::Participant}, topic_js{0, ObjectKind::Topic},
        topic_t{1, ObjectKind::Topic}, publisher{0, ObjectKind::Publisher},
        subscriber{0, ObjectKind::Subscriber}, writer{0, ObjectKind::DataWriter},
        reader{0, ObjectKind::DataReader};
    created("participant", session->create_participant(s, participant, 0, "/robot/driver", mode));
    created("topic", session->create_topic(s, topic_js, participant, "rt/robot/joint_states",
                                           "sensor_msgs::msg::dds_::JointState_", mode));
    created("publisher", session->create_publisher(s, publisher, participant, mode));
    created("datawriter",
            session->create_datawriter(s, writer, publisher, topic_js, uxr::EndpointQos{}, mode));
    created("topic 2", session->create_topic(s, topic_t, participant, "rt/robot/clock",
                                             "builtin_interfaces::msg::dds_::Time_", mode));
    created("subscriber", session->create_subscriber(s, subscriber, participant, mode));
    // Chosen to differ from the default profile used for the writer. The checks below can then
    // tell that each endpoint's own settings reached the agent.
    uxr::EndpointQos sensor{uxr::Reliability::BestEffort, uxr::Durability::Volatile,
                            uxr::HistoryKind::KeepLast, 5};
    created("datareader", session->create_datareader(s, reader, subscriber, topic_t, sensor, mode));
    uxr::DeliveryControl unlimited;
    ASSERT_NE(session->request_data(s, reader, uxr::kBestEffortStream, &unlimited), 0);
    // No STATUS is awaited for the data request, so the session runs briefly to let the agent
    // handle it before the entity list is read.
    session->run_until_timeout(100);

    Json entities = command("entities");
    ASSERT_EQ(entities["participants"].size(), 1u);
    EXPECT_EQ(entities["participants"][0]["namespace"].asString(), "/robot");
    EXPECT_EQ(entities["participants"][0]["name"].asString(), "driver");
    ASSERT_EQ(entities["publications"].size(), 1u);
    const Json& pub = entities["publications"][0];
    EXPECT_EQ(pub["dds_topic"].asString(), "rt/robot/joint_states");
    EXPECT_EQ(pub["type"].asString(), "sensor_msgs::msg::dds_::JointState_");
    EXPECT_EQ(pub["qos"]["reliability"].asString(), "reliable");
    EXPECT_EQ(pub["qos"]["history"].asString(), "keep_last");
    EXPECT_EQ(pub["qos"]["depth"].asInt(), 10);
    EXPECT_EQ(pub["qos"]["durability"].asString(), "volatile");
    ASSERT_EQ(entities["subscriptions"].size(), 1u);
    const Json& sub = entities["subscriptions"][0];
    EXPECT_EQ(sub["qos"]["reliability"].asString(), "best_effort");
    EXPECT_EQ(sub["qos"]["depth"].asInt(), 5);
    EXPECT_TRUE(sub["reading"].asBool());
    EXPECT_EQ(sub["stream"].asString(), "best_effort");

    // 30 kB: about 60 fragments, more than the agent's 16-message window.
    std::vector<double> positions(3750);
    // Multiples of 0.25 are exact in binary, so the values survive the round trip unchanged. The
    // last one is 0.25 * 3749 = 937.25.
    for (size_t i = 0; i < positions.size(); ++i)
        positions[i] = 0.25 * double(i);
    std::vector<uint8_t> big = joint_state(positions);
    // 32 bytes up to the first position, 30000 for the positions and 8 for the two empty sequences
    // make 30040.
    ASSERT_GT(big.size(), 30000u);
    uxr::WriteTicket ticket = session->write_data(s, writer, big.data(), big.size());
    ASSERT_TRUE(ticket.ok());
    // Waiting also keeps the session running: later fragments can go out only as the agent's
    // acknowledgements free places in the window.
    EXPECT_TRUE(session->wait_delivery(ticket, 5000));
    Json taken = command("take", {{"topic", "rt/robot/joint_states"}, {"timeout", 5}});
    const Json& position = taken["message"]["position"];
    ASSERT_EQ(position.size(), positions.size());
    EXPECT_DOUBLE_EQ(position[3749].asDouble(), positions[3749]);
    EXPECT_EQ(taken["message"]["header"]["frame_id"].asString(), "base");

    // The agent publishes to our best-effort reader.
    command("publish", {{"topic", "rt/robot/clock"}, {"message", Json{{"sec", 7}, {"nanosec", 9}}}});
    ASSERT_TRUE(spin_until([&] { return !inbox.topics.empty(); }, 3000));
    // Two 32-bit numbers, low byte first: sec 7, then nanosec 9. The inbox is read without the
    // lock because only this thread runs the session, and it is not doing so here.
    EXPECT_EQ(inbox.topics[0], (std::vector<uint8_t>{7, 0, 0, 0, 9, 0, 0, 0}));

    EXPECT_TRUE(session->close(1000, 1));
}

// Covers both service roles: first the client answers a call made by the agent, then it makes a
// call that the agent answers.
TEST_F(AgentLoopback, RequestsAndRepliesKeepTheirSampleIdentity)
{
    ASSERT_TRUE(session->open(3, 1000));
    const auto s = uxr::kReliableStream;
    ObjectId participant{0, ObjectKind::Participant}, replier{0, ObjectKind::Replier},
        requester{0, ObjectKind::Requester};
    created("participant", session->create_participant(s, participant, 0, "driver", mode));
    created("replier", session->create_replier(s, replier, participant, "/trigger",
                                               "std_srvs::srv::dds_::Trigger_Request_",
                                               "std_srvs::srv::dds_::Trigger_Response_", "rq/triggerRequest",
                                               "rr/triggerReply", mode));
    created("requester", session->create_requester(s, requester, participant, "/remote",
                                                   "std_srvs::srv::dds_::Trigger_Request_",
                                                   "std_srvs::srv::dds_::Trigger_Response_",
                                                   "rq/remoteRequest", "rr/remoteReply", mode));
    uxr::DeliveryControl unlimited;
    ASSERT_NE(session->request_data(s, replier, s, &unlimited), 0);
    ASSERT_NE(session->request_data(s, requester, s, &unlimited), 0);
    session->run_until_timeout(100);

    // The agent calls our service while we spin and answer with the request's identity.
    Json response;
    // The call waits for its reply, so it needs a thread of its own while this one runs the
    // session that produces the reply. The result is only stored there and is checked after the
    // join.
    std::thread caller(
        [&]
        {
            response =
                agent.command("call", {{"service", "/trigger"}, {"request", Json::object()}, {"timeout", 5}});
        });
    bool served = false;
    // 250 turns of 20 ms give about 5 s, the same as the call's own time-out. A reply that could
    // not be written leaves served false, and the next turn tries again with the same request.
    for (int i = 0; i < 250 && !served; ++i)
    {
        session->run_until_data(20);
        std::lock_guard<std::mutex> lock(inbox.mutex);
        if (!inbox.requests.empty())
        {
            Cdr reply;
            reply.boolean(true);
            reply.str("done");
            served = session->write_reply(s, replier, inbox.requests[0].first, reply.b.data(), reply.b.size())
                         .ok();
        }
    }
    // The reply has to leave before the join; otherwise the caller would sit out its time-out
    // while nobody runs the session.
    session->run_until_confirm_delivery(1000);
    // The join comes before the ASSERTs because a failed ASSERT returns from the test, and
    // destroying a thread that is still joinable ends the program. It also makes response readable
    // here without a lock.
    caller.join();
    ASSERT_TRUE(served);
    ASSERT_TRUE(response["ok"].asBool()) << response["error"].asString();
    EXPECT_TRUE(response["response"]["success"].asBool());
    EXPECT_EQ(response["response"]["message"].asString(), "done");
    EXPECT_EQ(inbox.requests[0].second.size(), 1u) << "an empty request is its placeholder byte";

    // Our requester's call, answered by the agent, comes back tagged with its request id.
    command("serve",
            {{"service", "/remote"}, {"response", Json{{"success", true}, {"message", "remote ok"}}}});
    // The same single placeholder byte stands for an empty request in this direction.
    uint8_t empty = 0;
    uxr::WriteTicket call = session->write_data(s, requester, &empty, 1);
    ASSERT_TRUE(call.ok());
    ASSERT_TRUE(spin_until([&] { return !inbox.replies.empty(); }, 3000));
    EXPECT_EQ(inbox.replies[0].first, call.request_id);
    Cdr expected;
    expected.boolean(true);
    expected.str("remote ok");
    EXPECT_EQ(inbox.replies[0].second, expected.b);
    command("take_request", {{"service", "/remote"}, {"timeout", 2}});
}

// Follows one session through an agent that is present, gone and back again, and shows which calls
// depend on the agent remembering the session.
TEST_F(AgentLoopback, TimeSyncAndPingsWhileTheAgentComesAndGoes)
{
    ASSERT_TRUE(session->open(3, 1000));
    EXPECT_TRUE(uxr::ping_agent("127.0.0.1", port, 500, 1)) << "a ping on its own socket beside the session";
    ASSERT_TRUE(session->sync_time(1000));
    EXPECT_TRUE(session->time_synchronized());
    int64_t wall = std::chrono::duration_cast<std::chrono::nanoseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
    // The offset may have either sign, hence the absolute value; the limit is 50 ms.
    EXPECT_LT(std::llabs(session->epoch_nanos() - wall), 50000000LL);
    EXPECT_TRUE(session->ping(500, 1));

    command("disappear");
    auto start = std::chrono::steady_clock::now();
    // Two attempts of 200 ms take about 400 ms, so the 1000 ms limit below leaves room for a slow
    // machine.
    EXPECT_FALSE(uxr::ping_agent("127.0.0.1", port, 200, 2));
    auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_LT(elapsed, std::chrono::milliseconds(1000)) << "fails within its time-out";
    EXPECT_FALSE(session->ping(200, 1));
    EXPECT_FALSE(session->sync_time(200));

    // Back as a fresh agent: it answers pings but no longer knows the session.
    command("reappear");
    EXPECT_TRUE(uxr::ping_agent("127.0.0.1", port, 500, 2));
    EXPECT_FALSE(session->ping(500, 1));
    // The same session object is opened again without a close, which makes it known to the new
    // agent.
    ASSERT_TRUE(session->open(3, 1000));
    EXPECT_TRUE(session->ping(500, 1));
}

// Sends a large sample each way while datagrams are dropped in both directions, so lost data and
// lost acknowledgements must both be made good by resending.
TEST_F(AgentLoopback, LossyLinkStillDeliversLargeSamplesBothWays)
{
    ASSERT_TRUE(session->open(3, 1000));
    const auto s = uxr::kReliableStream;
    ObjectId participant{0, ObjectKind::Participant}, topic_w{0, ObjectKind::Topic},
        topic_r{1, ObjectKind::Topic}, publisher{0, ObjectKind::Publisher},
        subscriber{0, ObjectKind::Subscriber}, writer{0, ObjectKind::DataWriter},
        reader{0, ObjectKind::DataReader};
    created("participant", session->create_participant(s, participant, 0, "lossy", mode));
    created("topic", session->create_topic(s, topic_w, participant, "rt/out",
                                           "sensor_msgs::msg::dds_::JointState_", mode));
    created("topic", session->create_topic(s, topic_r, participant, "rt/in",
                                           "sensor_msgs::msg::dds_::JointState_", mode));
    created("publisher", session->create_publisher(s, publisher, participant, mode));
    created("subscriber", session->create_subscriber(s, subscriber, participant, mode));
    created("datawriter",
            session->create_datawriter(s, writer, publisher, topic_w, uxr::EndpointQos{}, mode));
    created("datareader",
            session->create_datareader(s, reader, subscriber, topic_r, uxr::EndpointQos{}, mode));
    uxr::DeliveryControl unlimited;
    ASSERT_NE(session->request_data(s, reader, s, &unlimited), 0);
    // The data request must be acknowledged before the loss begins, so that the set-up with its
    // shorter time-outs runs on a clean link.
    ASSERT_TRUE(session->run_until_confirm_delivery(1000));

    command("drop", {{"on", true}, {"probability", 0.3}, {"direction", "both"}});
    std::vector<double> positions(4000, 1.5);
    std::vector<uint8_t> sample = joint_state(positions);
    uxr::WriteTicket ticket = session->write_data(s, writer, sample.data(), sample.size());
    ASSERT_TRUE(ticket.ok());
    EXPECT_TRUE(session->wait_delivery(ticket, 15000));

    Json::Array values;
    for (int i = 0; i < 1000; ++i)
        values.push_back(Json(double(i)));
    Json message = Json{{"position", Json(values)}};
    // Called directly so that a refusal stops the test here, instead of letting the wait below run
    // out its 15 s.
    Json published = agent.command("publish", {{"topic", "rt/in"}, {"message", message}});
    ASSERT_TRUE(published["ok"].asBool()) << published["error"].asString();
    EXPECT_TRUE(spin_until([&] { return !inbox.topics.empty(); }, 15000));
    command("drop", {{"on", false}});
    Json taken = command("take", {{"topic", "rt/out"}, {"timeout", 5}});
    EXPECT_EQ(taken["message"]["position"].size(), 4000u);
    // Exactly one: fragments that were sent again must not deliver the sample twice.
    ASSERT_EQ(inbox.topics.size(), 1u);
    std::vector<double> expected(1000);
    for (int i = 0; i < 1000; ++i)
        expected[size_t(i)] = double(i);
    // The publish command gave only positions, so the stamp is expected as zeros and frame_id as
    // an empty string. The result is 24 + 8000 + 8 = 8032 bytes, compared whole.
    Cdr c;
    c.u32(0);
    c.u32(0);
    c.str("");
    c.u32(0);
    c.u32(1000);
    for (double v : expected)
        c.f64(v);
    c.u32(0);
    c.u32(0);
    EXPECT_EQ(inbox.topics[0], c.b);
    Json status = command("status");
    // Shows that datagrams really were lost; without this the test could pass on a perfect link
    // and prove nothing about recovery.
    EXPECT_GT(status["dropped_in"].asInt() + status["dropped_out"].asInt(), 0);
    EXPECT_GT(session->counters().retransmissions, 0u)
        << "dropped_in " << status["dropped_in"].asInt() << " dropped_out " << status["dropped_out"].asInt();
}
