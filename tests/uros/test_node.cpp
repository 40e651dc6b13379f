// Node, publishers, services, timers and executors against the test agent.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <rcutils/logging.h>
#include <rmw_microxrcedds_c/config.h>
#include <rosidl_runtime_c/primitives_sequence_functions.h>
#include <rosidl_runtime_c/string_functions.h>
#include <sensor_msgs/msg/joint_state.h>
#include <std_msgs/msg/header.h>
#include <std_srvs/srv/trigger.h>

#include "node_fixture.hpp"

namespace
{

using uros_test::Json;
using Clock = std::chrono::steady_clock;

// Linear search for the first object in a JSON array whose field key has exactly the given text;
// nullptr when none has it, which the tests use to prove that an entity is absent or present. The
// pointer refers into the caller's list, so the parsed reply has to stay alive, as the local
// entities does in the tests, for as long as the result is read.
const Json* findBy(const Json& list, const char* key, const std::string& value)
{
    for (const Json& item : list.items)
    {
        if (item[key].text == value)
        {
            return &item;
        }
    }
    return nullptr;
}

// Adds nothing to the fixture; it only gives the suite its name. googletest builds a new instance
// for each test, so members such as node_ and support_ start afresh, while the globals further
// down keep their values from one test to the next and are reset by the tests that read them.
class Node : public uros_test::NodeFixture
{
};

TEST_F(Node, EntitiesCarryDdsNamesTypesAndQosAfterNamespaceAndRemapping)
{
    initNode("driver", "robot",
             {"joint_states:=arm/joint_states", "rosservice://reset:=/global_reset", "driver:status:=state"});
    EXPECT_STREQ("/robot", rcl_node_get_namespace(&node_));
    EXPECT_STREQ("/robot/driver", rcl_node_get_fully_qualified_name(&node_));

    rcl_publisher_t joints, status, tf;
    // The sensor-data profile is best effort with depth 5, which the table of expected
    // publications below repeats.
    ASSERT_EQ(RCL_RET_OK,
              rclc_publisher_init(&joints, &node_, ROSIDL_GET_MSG_TYPE_SUPPORT(sensor_msgs, msg, JointState),
                                  "joint_states", &rmw_qos_profile_sensor_data));
    ASSERT_EQ(RCL_RET_OK, rclc_publisher_init_default(
                              &status, &node_, ROSIDL_GET_MSG_TYPE_SUPPORT(std_msgs, msg, Header), "status"));
    // The leading slash makes the name absolute, so neither the namespace nor a rule changes it.
    // The system-default profile names no depth, hence the -1 in its table row.
    ASSERT_EQ(RCL_RET_OK, rclc_publisher_init(&tf, &node_, ROSIDL_GET_MSG_TYPE_SUPPORT(std_msgs, msg, Header),
                                              "/tf", &rmw_qos_profile_system_default));
    rcl_service_t reset, trigger;
    ASSERT_EQ(RCL_RET_OK, rclc_service_init_default(
                              &reset, &node_, ROSIDL_GET_SRV_TYPE_SUPPORT(std_srvs, srv, Trigger), "reset"));
    // The tilde stands for the node's fully qualified name, so this service becomes
    // /robot/driver/trigger; it is looked up under that name at the end.
    ASSERT_EQ(RCL_RET_OK,
              rclc_service_init_default(&trigger, &node_, ROSIDL_GET_SRV_TYPE_SUPPORT(std_srvs, srv, Trigger),
                                        "~/trigger"));
    EXPECT_STREQ("/robot/arm/joint_states", rcl_publisher_get_topic_name(&joints));
    EXPECT_STREQ("/global_reset", rcl_service_get_service_name(&reset));

    // Up to here only the client's own idea of the names was tested. The agent's entity list shows
    // what was really sent when the entities were created.
    Json entities = agent(R"({"cmd": "entities"})");
    const Json* participant = findBy(entities["participants"], "participant_name", "/robot/driver");
    ASSERT_NE(nullptr, participant) << entities["participants"].str();
    EXPECT_EQ(0, (*participant)["domain"].number);

    // One row for each publication, in DDS terms: the topic has the rt prefix in front of the ROS
    // name, and the type has the dds_ namespace and a trailing underscore.
    struct Expected
    {
        const char* dds_topic;
        const char* type;
        const char* reliability;
        const char* durability;
        double depth; // -1: left to the agent
    };
    const Expected publications[] = {
        {"rt/robot/arm/joint_states", "sensor_msgs::msg::dds_::JointState_", "best_effort", "volatile", 5},
        {"rt/robot/state", "std_msgs::msg::dds_::Header_", "reliable", "volatile", 10},
        {"rt/tf", "std_msgs::msg::dds_::Header_", "reliable", "transient_local", -1},
    };
    for (const Expected& e : publications)
    {
        // The lookup goes by the DDS topic after remapping, so a rule that was not applied shows
        // as a missing entry, and the message then prints the entire list.
        const Json* p = findBy(entities["publications"], "dds_topic", e.dds_topic);
        ASSERT_NE(nullptr, p) << e.dds_topic << " in " << entities["publications"].str();
        EXPECT_EQ(e.type, (*p)["type"].text) << e.dds_topic;
        EXPECT_EQ(e.reliability, (*p)["qos"]["reliability"].text) << e.dds_topic;
        EXPECT_EQ(e.durability, (*p)["qos"]["durability"].text) << e.dds_topic;
        EXPECT_EQ("keep_last", (*p)["qos"]["history"].text) << e.dds_topic;
        // Depth is the one field that may be absent: where the client names none the agent must
        // report null, not zero. The other rows compare the number itself.
        if (e.depth < 0)
        {
            EXPECT_EQ(Json::Kind::Null, (*p)["qos"]["depth"].kind) << e.dds_topic;
        }
        else
        {
            EXPECT_EQ(e.depth, (*p)["qos"]["depth"].number) << e.dds_topic;
        }
    }
    // Unlike publications, services are listed under their ROS name. The two DDS topics wrap that
    // name: rq + /global_reset + Request, and rr + /global_reset + Reply.
    const Json* service = findBy(entities["services"], "service", "/global_reset");
    ASSERT_NE(nullptr, service) << entities["services"].str();
    EXPECT_EQ("std_srvs::srv::dds_::Trigger_Request_", (*service)["request_type"].text);
    EXPECT_EQ("std_srvs::srv::dds_::Trigger_Response_", (*service)["reply_type"].text);
    EXPECT_EQ("rq/global_resetRequest", (*service)["request_topic"].text);
    EXPECT_EQ("rr/global_resetReply", (*service)["reply_topic"].text);
    // The agent must already be reading requests for the service although no executor exists yet:
    // creating the service is enough to start the reading.
    EXPECT_TRUE((*service)["reading"].boolean);
    EXPECT_NE(nullptr, findBy(entities["services"], "service", "/robot/driver/trigger"));

    // Publishers and services go before the node, since both fini calls take node_ and need it
    // still valid.
    for (rcl_publisher_t* p : {&joints, &status, &tf})
    {
        EXPECT_EQ(RCL_RET_OK, rcl_publisher_fini(p, &node_));
    }
    for (rcl_service_t* s : {&reset, &trigger})
    {
        EXPECT_EQ(RCL_RET_OK, rcl_service_fini(s, &node_));
    }
}

TEST_F(Node, InvalidNamesAreRefusedWithRclCodes)
{
    // An empty namespace is accepted and stands for the root, so it reads back as a single slash.
    initNode("driver", "");
    EXPECT_STREQ("/", rcl_node_get_namespace(&node_));
    rcl_publisher_t publisher;
    // rcl keeps an error message for each thread until it is reset. Clearing it between the
    // attempts lets each refusal set its own message on an empty state instead of overwriting the
    // one before.
    rcl_reset_error();
    // A space is not allowed in a topic name. The code has to be the topic-specific one, not a
    // general error.
    EXPECT_EQ(RCL_RET_TOPIC_NAME_INVALID,
              rclc_publisher_init_default(&publisher, &node_,
                                          ROSIDL_GET_MSG_TYPE_SUPPORT(std_msgs, msg, Header), "bad name"));
    rcl_reset_error();
    rcl_service_t service;
    // A name token must not begin with a digit, and for a service the refusal has its own code.
    EXPECT_EQ(RCL_RET_SERVICE_NAME_INVALID,
              rclc_service_init_default(&service, &node_, ROSIDL_GET_SRV_TYPE_SUPPORT(std_srvs, srv, Trigger),
                                        "1x"));
    rcl_reset_error();
    rcl_node_t other = rcl_get_zero_initialized_node();
    rcl_node_options_t options = rcl_node_get_default_options();
    // Node names take only letters, digits and underscores, so the dash is refused. The namespace
    // is valid here, which leaves the name as the sole reason.
    EXPECT_EQ(RCL_RET_NODE_INVALID_NAME,
              rclc_node_init_with_options(&other, "no-dash", "", &support_, &options));
    rcl_reset_error();
    // The reverse case: a valid name with a repeated slash in the namespace.
    EXPECT_EQ(RCL_RET_NODE_INVALID_NAMESPACE,
              rclc_node_init_with_options(&other, "ok", "/a//b", &support_, &options));
    rcl_reset_error();
    rcl_reset_error();
}

TEST_F(Node, PublishedDataArrivesDecoded)
{
    initNode("driver", "robot");
    rcl_publisher_t publisher;
    ASSERT_EQ(RCL_RET_OK, rclc_publisher_init_default(
                              &publisher, &node_, ROSIDL_GET_MSG_TYPE_SUPPORT(sensor_msgs, msg, JointState),
                              "joint_states"));
    // The create function returns a message whose strings and sequences are initialised and empty.
    // The matching destroy call at the end frees them together with the message itself.
    sensor_msgs__msg__JointState* message = sensor_msgs__msg__JointState__create();
    ASSERT_NE(nullptr, message);
    message->header.stamp.sec = 42;
    message->header.stamp.nanosec = 7;
    ASSERT_TRUE(rosidl_runtime_c__String__assign(&message->header.frame_id, "world"));
    // Initialising the sequence allocates its elements and sets its size, so it has to come before
    // data[0] and data[1] are touched.
    ASSERT_TRUE(rosidl_runtime_c__String__Sequence__init(&message->name, 2));
    ASSERT_TRUE(rosidl_runtime_c__String__assign(&message->name.data[0], "joint_1"));
    ASSERT_TRUE(rosidl_runtime_c__String__assign(&message->name.data[1], "joint_2"));
    ASSERT_TRUE(rosidl_runtime_c__double__Sequence__init(&message->position, 2));
    // Both values are exact in binary, so the comparison after the trip through CDR and JSON can
    // be for equality without a tolerance.
    message->position.data[0] = 1.5;
    message->position.data[1] = -0.25;
    EXPECT_EQ(RCL_RET_OK, rcl_publish(&publisher, message, nullptr));

    // The agent decodes the sample by its type, so a wrong field order or alignment in the encoder
    // would show up here as wrong values.
    Json taken = agent(R"({"cmd": "take", "topic": "/robot/joint_states", "timeout": 5})");
    const Json& m = taken["message"];
    EXPECT_EQ(42, m["header"]["stamp"]["sec"].number);
    EXPECT_EQ(7, m["header"]["stamp"]["nanosec"].number);
    EXPECT_EQ("world", m["header"]["frame_id"].text);
    // The sizes are asserted, not just expected, because the lines after them index into the
    // arrays.
    ASSERT_EQ(2u, m["name"].size());
    EXPECT_EQ("joint_2", m["name"][1].text);
    ASSERT_EQ(2u, m["position"].size());
    EXPECT_EQ(-0.25, m["position"][1].number);
    // The velocity sequence was never filled. It must arrive as an empty array, with its zero
    // length encoded, or the fields behind it would be read from the wrong place.
    EXPECT_EQ(0u, m["velocity"].size());

    sensor_msgs__msg__JointState__destroy(message);
    EXPECT_EQ(RCL_RET_OK, rcl_publisher_fini(&publisher, &node_));
}

// The encode buffer kept by a publisher grows for a longer message and is reused for shorter
// ones: each message arrives whole, none carries bytes of the one before.
TEST_F(Node, MessagesOfChangingLengthArriveWhole)
{
    initNode("driver", "robot");
    rcl_publisher_t publisher;
    ASSERT_EQ(RCL_RET_OK, rclc_publisher_init_default(
                              &publisher, &node_, ROSIDL_GET_MSG_TYPE_SUPPORT(sensor_msgs, msg, JointState),
                              "joint_states"));
    // The order matters: 40 follows 2 so that the buffer has to grow, then 1 comes straight after
    // the longest message, where leftover bytes would be most visible, and 3 goes up again within
    // the room already there.
    for (size_t joints : {2u, 40u, 1u, 3u})
    {
        // A new message for each round: anything left over from an earlier round could then come
        // only from the publisher, not from the message structure.
        sensor_msgs__msg__JointState* message = sensor_msgs__msg__JointState__create();
        ASSERT_NE(nullptr, message);
        ASSERT_TRUE(rosidl_runtime_c__String__Sequence__init(&message->name, joints));
        ASSERT_TRUE(rosidl_runtime_c__double__Sequence__init(&message->position, joints));
        for (size_t j = 0; j < joints; ++j)
        {
            std::string name = "joint_" + std::to_string(j + 1);
            ASSERT_TRUE(rosidl_runtime_c__String__assign(&message->name.data[j], name.c_str()));
            message->position.data[j] = 0.5 * static_cast<double>(j);
        }
        EXPECT_EQ(RCL_RET_OK, rcl_publish(&publisher, message, nullptr)) << joints << " joints";
        sensor_msgs__msg__JointState__destroy(message);

        // Each message is taken before the next is published, so the checks below belong to the
        // length just sent.
        Json taken = agent(R"({"cmd": "take", "topic": "/robot/joint_states", "timeout": 5})");
        const Json& m = taken["message"];
        ASSERT_EQ(joints, m["name"].size());
        // The last element is the one that a cut or shifted message would lose. For 40 joints it
        // is joint_40 with position 0.5 * 39 = 19.5; for 1 joint it is joint_1 with position 0.
        EXPECT_EQ("joint_" + std::to_string(joints), m["name"][joints - 1].text);
        ASSERT_EQ(joints, m["position"].size());
        EXPECT_EQ(0.5 * static_cast<double>(joints - 1), m["position"][joints - 1].number);
    }
    EXPECT_EQ(RCL_RET_OK, rcl_publisher_fini(&publisher, &node_));
}

// A best-effort sample has the whole transport MTU for its message: 512 bytes leave 500 bytes of
// CDR after the message header, the submessage header and the WRITE_DATA ids.
TEST_F(Node, BestEffortSampleFillsTheWholeMtu)
{
    initNode("driver", "robot");
    rcl_publisher_t publisher;
    ASSERT_EQ(RCL_RET_OK,
              rclc_publisher_init_best_effort(&publisher, &node_,
                                              ROSIDL_GET_MSG_TYPE_SUPPORT(std_msgs, msg, Header), "state"));
    // The size is that of the encoded header message alone, without the protocol headers in front
    // of it.
    struct Case
    {
        size_t cdr_bytes;
        bool sent;
    };
    // 500 bytes give a frame_id of 500 - 8 - 4 - 1 = 487 characters, the longest that fits; 501
    // bytes give 488 and must be refused. The 496-byte message comes last to show that the
    // publisher still works after a refusal.
    for (Case c : {Case{500, true}, Case{501, false}, Case{496, true}})
    {
        SCOPED_TRACE(c.cdr_bytes);
        // Value initialisation leaves frame_id as an empty string without storage. The assign call
        // allocates it, and the fini call in the same round frees it.
        std_msgs__msg__Header header{};
        // stamp (8) + frame_id length (4) + characters + terminating zero
        std::string frame(c.cdr_bytes - 8 - 4 - 1, 'f');
        ASSERT_TRUE(rosidl_runtime_c__String__assign(&header.frame_id, frame.c_str()));
        // A best-effort message that does not fit is refused in the publish call itself, so the
        // caller learns of it at once.
        EXPECT_EQ(c.sent ? RCL_RET_OK : RCL_RET_ERROR, rcl_publish(&publisher, &header, nullptr));
        rcl_reset_error();
        rosidl_runtime_c__String__fini(&header.frame_id);
        // Only a sent message is waited for; for a refused one the take could do no more than run
        // into its timeout.
        if (c.sent)
        {
            Json taken = agent(R"({"cmd": "take", "topic": "/robot/state", "timeout": 5})");
            // The full string is compared, not its length alone, so a sample that lost its last
            // characters at the MTU limit would fail.
            EXPECT_EQ(frame, taken["message"]["frame_id"].text);
        }
    }
    EXPECT_EQ(RCL_RET_OK, rcl_publisher_fini(&publisher, &node_));
}

// Storage for one service's messages. The executor keeps pointers to both members and uses them
// again for each request, so a pair must outlive the executor it was added to and must not be
// shared by services served on different threads. The response needs its init call first, because
// the callbacks assign a string in it.
struct TriggerPair
{
    std_srvs__srv__Trigger_Request request;
    std_srvs__srv__Trigger_Response response;
};

// The callback has no parameter for test data, so the count is a global. It is atomic because the
// callback may run on a Spinner's thread while the test thread reads it, and tests that check the
// count set it to 0 first.
std::atomic<int> g_trigger_calls{0};
// Read once at the start of each slow callback: a new value affects the next request, not a sleep
// already in progress.
std::atomic<int> g_slow_ms{0};

// Fills the response in place; the executor sends it after the callback returns. The assign call
// replaces the text of an earlier answer, so the same response structure can serve any number of
// requests, provided it was initialised once.
void answerTrigger(const void*, void* response)
{
    // Counted before the answer can leave, so a test that has received the answer is sure to see
    // the call in the count.
    ++g_trigger_calls;
    auto* r = static_cast<std_srvs__srv__Trigger_Response*>(response);
    r->success = true;
    rosidl_runtime_c__String__assign(&r->message, "done");
}

// The same answer after g_slow_ms milliseconds in the callback.
void answerSlowly(const void* request, void* response)
{
    // The sleep holds up the thread that spins this executor, and with it all other handles of the
    // same executor.
    std::this_thread::sleep_for(std::chrono::milliseconds(g_slow_ms.load()));
    answerTrigger(request, response);
}

// Spins an executor on its own thread for as long as the object lives. The tests put it in an
// inner block, so that the thread has ended before the code after the block finalises the
// executor, the messages and the services it uses.
class Spinner
{
public:
    // The thread starts inside the initialiser list and reads stop_ at once. That works because
    // stop_ is declared before thread_ and members are initialised in the order of their
    // declaration.
    explicit Spinner(rclc_executor_t* executor)
        : thread_(
              [this, executor]
              {
                  while (!stop_)
                  {
                      // A spin waits up to 10 ms for data, which bounds how long an idle thread
                      // takes to notice stop_. A callback that is already running is still
                      // finished first.
                      rclc_executor_spin_some(executor, 10 * 1000 * 1000);
                  }
              })
    {
    }
    // The flag ends the loop and the join waits for the last spin. Without the join, destroying a
    // running std::thread would terminate the program.
    ~Spinner()
    {
        stop_ = true;
        thread_.join();
    }

private:
    // Has to stay in front of thread_: with the two swapped, the new thread could read the flag
    // before it is initialised.
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

TEST_F(Node, ServiceRequestIsAnsweredWhenTheCallbackReturns)
{
    initNode("driver", "robot");
    rcl_service_t service;
    ASSERT_EQ(RCL_RET_OK,
              rclc_service_init_default(&service, &node_, ROSIDL_GET_SRV_TYPE_SUPPORT(std_srvs, srv, Trigger),
                                        "reset_error"));
    TriggerPair messages{};
    ASSERT_TRUE(std_srvs__srv__Trigger_Response__init(&messages.response));
    rclc_executor_t executor = rclc_executor_get_zero_initialized_executor();
    // Room for exactly one handle, so that the second service below is one too many.
    ASSERT_EQ(RCL_RET_OK, rclc_executor_init(&executor, &support_.context, 1, &heap_->allocator()));
    ASSERT_EQ(RCL_RET_OK, rclc_executor_add_service(&executor, &service, &messages.request,
                                                    &messages.response, answerTrigger));
    rcl_service_t extra;
    ASSERT_EQ(RCL_RET_OK, rclc_service_init_default(
                              &extra, &node_, ROSIDL_GET_SRV_TYPE_SUPPORT(std_srvs, srv, Trigger), "extra"));
    EXPECT_NE(RCL_RET_OK, rclc_executor_add_service(&executor, &extra, &messages.request, &messages.response,
                                                    answerTrigger))
        << "a handle beyond the executor's room is refused";
    rcl_reset_error();
    // The Spinner ignores the results of its spins. Preparing the executor here lets a failure in
    // the set-up stop the test on its own thread.
    ASSERT_EQ(RCL_RET_OK, rclc_executor_prepare(&executor));
    g_trigger_calls = 0;
    g_slow_ms = 0;
    {
        Spinner spinner(&executor);
        // Three calls in a row go through the same request and response storage, so an answer that
        // left it in a bad state would spoil the next one.
        for (int i = 0; i < 3; ++i)
        {
            Json answer =
                agent(R"({"cmd": "call", "service": "/robot/reset_error", "request": {}, "timeout": 5})");
            EXPECT_TRUE(answer["response"]["success"].boolean);
            EXPECT_EQ("done", answer["response"]["message"].text);
        }
    }
    // Equality proves that each request ran the callback once: none was lost and none was served
    // again from a buffer.
    EXPECT_EQ(3, g_trigger_calls.load());
    // The executor goes first because it still points to the service and the response, which are
    // finalised after it.
    EXPECT_EQ(RCL_RET_OK, rclc_executor_fini(&executor));
    std_srvs__srv__Trigger_Response__fini(&messages.response);
    EXPECT_EQ(RCL_RET_OK, rcl_service_fini(&extra, &node_));
    EXPECT_EQ(RCL_RET_OK, rcl_service_fini(&service, &node_));
}

// A request waits in the client for its service's lifespan (30 s unless the QoS names one) by
// the controller's own clock; a time sync that moves the agent-corrected epoch either way between
// its arrival and its take changes nothing. The driver's timer pings and syncs, then the same spin
// serves the services: the request comes in during the ping, the sync moves the epoch.
TEST_F(Node, BufferedRequestsExpireByTheLocalClockWhateverTheSyncDoes)
{
    initNode("driver", "robot");
    rcl_service_t lasting, short_lived;
    ASSERT_EQ(RCL_RET_OK,
              rclc_service_init_default(&lasting, &node_, ROSIDL_GET_SRV_TYPE_SUPPORT(std_srvs, srv, Trigger),
                                        "reset_error"));
    // A copy of the default service profile with just the lifespan changed to 1 s and 0 ns, so
    // that the two services differ in nothing else that matters here.
    rmw_qos_profile_t one_second = rmw_qos_profile_services_default;
    one_second.lifespan = {1, 0};
    ASSERT_EQ(RCL_RET_OK,
              rclc_service_init(&short_lived, &node_, ROSIDL_GET_SRV_TYPE_SUPPORT(std_srvs, srv, Trigger),
                                "short_lived", &one_second));
    TriggerPair lasting_messages{}, short_messages{};
    ASSERT_TRUE(std_srvs__srv__Trigger_Response__init(&lasting_messages.response));
    ASSERT_TRUE(std_srvs__srv__Trigger_Response__init(&short_messages.response));
    rclc_executor_t executor = rclc_executor_get_zero_initialized_executor();
    ASSERT_EQ(RCL_RET_OK, rclc_executor_init(&executor, &support_.context, 2, &heap_->allocator()));
    ASSERT_EQ(RCL_RET_OK, rclc_executor_add_service(&executor, &lasting, &lasting_messages.request,
                                                    &lasting_messages.response, answerTrigger));
    ASSERT_EQ(RCL_RET_OK, rclc_executor_add_service(&executor, &short_lived, &short_messages.request,
                                                    &short_messages.response, answerTrigger));
    // The clock offset is text because it is pasted into the JSON command as it stands.
    struct Case
    {
        const char* name;
        const char* agent_clock_s; // the agent's clock against the controller's, from before the call
        const char* service;
        int wait_ms; // between the sync and the spin
        bool served;
    };
    // The offsets of 29 s and 31 s lie on either side of the default 30 s lifespan. A request aged
    // by the agent-corrected epoch would look more than 31 s old in the second case and be
    // dropped, though it waited only a little over 100 ms. In the last two rows the 1500 ms wait
    // really does exceed the 1 s lifespan, and a clock set 2 s back must not make the request look
    // young again.
    const Case cases[] = {
        {"agent clock 50 ms behind", "-0.05", "/robot/reset_error", 0, true},
        {"agent clock 2 s behind", "-2", "/robot/reset_error", 0, true},
        {"agent clock stepped 10 s back", "-10", "/robot/reset_error", 0, true},
        {"agent clock stepped 29 s ahead", "29", "/robot/reset_error", 0, true},
        {"agent clock stepped 31 s ahead", "31", "/robot/reset_error", 0, true},
        {"same clocks", "0", "/robot/reset_error", 0, true},
        {"within a 1 s lifespan", "0", "/robot/short_lived", 0, true},
        {"older than a 1 s lifespan", "0", "/robot/short_lived", 1500, false},
        {"older than a 1 s lifespan, agent clock 2 s behind", "-2", "/robot/short_lived", 1500, false},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        // Each case starts from equal clocks and a fresh sync. The offset set after that is not
        // known to the controller until the second sync, so the jump of the epoch falls between
        // arrival and take.
        agent(R"({"cmd": "clock", "offset": 0})");
        ASSERT_EQ(RMW_RET_OK, rmw_uros_sync_session(1000));
        agent(std::string(R"({"cmd": "clock", "offset": )") + c.agent_clock_s + "}");
        g_trigger_calls = 0;
        // The call must not wait for its answer: the executor is spun by this same thread further
        // down, so a waiting call could never be served.
        Json call = agent(std::string(R"({"cmd": "call", "service": ")") + c.service +
                          R"(", "request": {}, "wait": false, "timeout": 5})");
        // Gives the request time to reach the transport, so that the ping below finds it there.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        ASSERT_EQ(RMW_RET_OK, rmw_uros_ping_agent(1000, 1)); // takes the request in
        // This is where the epoch jumps, by the offset of the case, while the request already sits
        // in the client's buffer.
        ASSERT_EQ(RMW_RET_OK, rmw_uros_sync_session(1000));
        std::this_thread::sleep_for(std::chrono::milliseconds(c.wait_ms));
        // Three spins instead of one: together with the expected count of 1 they show that the
        // request is served and not served twice, and for an expired request that no later spin
        // brings it back. Dropping an expired request is no error, so each spin must return
        // RCL_RET_OK.
        for (int i = 0; i < 3; ++i)
        {
            ASSERT_EQ(RCL_RET_OK, rclc_executor_spin_some(&executor, 50 * 1000 * 1000));
        }
        EXPECT_EQ(c.served ? 1 : 0, g_trigger_calls.load());
        // For the expired cases a failed reply is the expected result, so it is taken as it comes
        // and its ok() is compared with the row instead of being required.
        Json answer = agent_->command(R"({"cmd": "call_result", "timeout": 0.5, "call_id": )" +
                                      call["call_id"].str() + "}");
        EXPECT_EQ(c.served, answer.ok()) << answer.str();
    }
    // The offset is kept by the agent, not by this test, so it is put back at the end.
    agent(R"({"cmd": "clock", "offset": 0})");
    EXPECT_EQ(RCL_RET_OK, rclc_executor_fini(&executor));
    std_srvs__srv__Trigger_Response__fini(&lasting_messages.response);
    std_srvs__srv__Trigger_Response__fini(&short_messages.response);
    EXPECT_EQ(RCL_RET_OK, rcl_service_fini(&short_lived, &node_));
    EXPECT_EQ(RCL_RET_OK, rcl_service_fini(&lasting, &node_));
}

// Start times of the periodic callback. There is no lock, because the timer test spins on its own
// thread and so callback and checks never overlap.
struct TimerLog
{
    std::vector<Clock::time_point> calls;
};
TimerLog g_periodic;
std::atomic<int> g_cancelled_calls{0};

void onPeriodic(rcl_timer_t*, int64_t)
{
    g_periodic.calls.push_back(Clock::now());
}
void onCancelled(rcl_timer_t*, int64_t)
{
    ++g_cancelled_calls;
}

// Both timers share one executor that the test thread spins in a loop; the times recorded by the
// callback then give the mean period.
TEST_F(Node, TimersFireAtTheirPeriodAndACancelledTimerNever)
{
    initNode("driver", "robot");
    rcl_timer_t periodic = rcl_get_zero_initialized_timer();
    rcl_timer_t cancelled = rcl_get_zero_initialized_timer();
    const int64_t period_ns = 50 * 1000 * 1000;
    ASSERT_EQ(RCL_RET_OK, rclc_timer_init_default(&periodic, &support_, period_ns, onPeriodic));
    // At 10 ms this timer would be due about 110 times in the 1.1 s of the test, so a cancel
    // without effect could not go unnoticed.
    ASSERT_EQ(RCL_RET_OK, rclc_timer_init_default(&cancelled, &support_, 10 * 1000 * 1000, onCancelled));
    rclc_executor_t executor = rclc_executor_get_zero_initialized_executor();
    ASSERT_EQ(RCL_RET_OK, rclc_executor_init(&executor, &support_.context, 2, &heap_->allocator()));
    ASSERT_EQ(RCL_RET_OK, rclc_executor_add_timer(&executor, &cancelled));
    ASSERT_EQ(RCL_RET_OK, rclc_executor_add_timer(&executor, &periodic));
    // Cancelled after it was added: the executor still holds the handle and has to pass over it on
    // every spin without disturbing the timer behind it.
    ASSERT_EQ(RCL_RET_OK, rcl_timer_cancel(&cancelled));
    g_periodic.calls.clear();
    g_cancelled_calls = 0;

    Clock::time_point start = Clock::now();
    // 1100 ms hold 22 periods of 50 ms; the check below asks for 20, which leaves room for a late
    // start or end.
    while (Clock::now() - start < std::chrono::milliseconds(1100))
    {
        // As the driver spins: a short sleep, then a 1 ms spin.
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ASSERT_EQ(RCL_RET_OK, rclc_executor_spin_some(&executor, 1000 * 1000));
    }
    // Also guards the lines below: front() and back() need at least one entry and the division
    // needs two.
    ASSERT_GE(g_periodic.calls.size(), 20u);
    // n calls span n - 1 periods: 22 calls lie 21 * 50 = 1050 ms apart from first to last.
    // Lateness of the calls in between cancels out, so only a drift of the timer itself moves the
    // mean.
    double measured =
        std::chrono::duration<double, std::nano>(g_periodic.calls.back() - g_periodic.calls.front()).count() /
        static_cast<double>(g_periodic.calls.size() - 1);
    // A tolerance of 3 percent is 1.5 ms for the 50 ms period. A timer that counted each period
    // from its late call instead of from its due time would add up the delays of the loop.
    EXPECT_NEAR(1.0, measured / static_cast<double>(period_ns), 0.03) << "mean period " << measured << " ns";
    EXPECT_EQ(0, g_cancelled_calls.load());
    bool canceled = false;
    EXPECT_EQ(RCL_RET_OK, rcl_timer_is_canceled(&cancelled, &canceled));
    EXPECT_TRUE(canceled);

    EXPECT_EQ(RCL_RET_OK, rclc_executor_fini(&executor));
    EXPECT_EQ(RCL_RET_OK, rcl_timer_fini(&periodic));
    EXPECT_EQ(RCL_RET_OK, rcl_timer_fini(&cancelled));
}

// A clock the test moves by hand.
rcl_ret_t manualNow(void* data, rcl_time_point_value_t* now)
{
    *now = *static_cast<int64_t*>(data);
    return RCL_RET_OK;
}

// After a call the next expiry moves by one period, and when that is already past, on by as many
// whole periods as it takes to reach now: a call exactly k periods late is next due at once.
TEST(Timer, ACallMovesTheNextExpiryOnByWholePeriodsUpToNow)
{
    struct Case
    {
        int64_t call_at;
        int64_t next_due;
    };
    // With a period of 100 and a start at 0 the first call is due at 100. Called at 350, the
    // expiry first moves to 200, which is past; two more periods bring it to 400. Called at 300,
    // one more period brings it to 300, which is not before now, so it stays there and the timer
    // is due at once.
    const Case cases[] = {
        {100, 200},             // on time
        {150, 200},             // late by less than a period
        {300, 300},             // one whole period late
        {350, 400}, {500, 500}, // three whole periods late
        {501, 600},
    };
    rcl_allocator_t allocator = rcl_get_default_allocator();
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.call_at);
        int64_t now = 0;
        rcl_clock_t clock;
        ASSERT_EQ(RCL_RET_OK, rcl_clock_init(RCL_STEADY_TIME, &clock, &allocator));
        // The replacement has to follow rcl_clock_init, which sets its own time source, and
        // precede rcl_timer_init, which reads the clock to fix the first expiry. The clock then
        // holds a pointer to the local now, so that variable must outlive the timer.
        clock.get_now = manualNow;
        clock.data = &now;
        // The arithmetic needs no session, so a zero-initialised context and a null callback are
        // enough.
        rcl_context_t context = rcl_get_zero_initialized_context();
        rcl_timer_t timer = rcl_get_zero_initialized_timer();
        ASSERT_EQ(RCL_RET_OK, rcl_timer_init(&timer, &clock, &context, 100, nullptr, allocator));
        now = c.call_at;
        // The timer is called directly, without asking whether it is ready and without an
        // executor, so the time of the call is exactly the one in the row.
        ASSERT_EQ(RCL_RET_OK, rcl_timer_call(&timer));
        int64_t until = 0;
        ASSERT_EQ(RCL_RET_OK, rcl_timer_get_time_until_next_call(&timer, &until));
        // The result is relative to now, so adding now gives the absolute expiry: 350 + 50 = 400,
        // and for a call at 300 the remainder is 0.
        EXPECT_EQ(c.next_due, now + until);
        EXPECT_EQ(RCL_RET_OK, rcl_timer_fini(&timer));
    }
}

// Never meant to run: its timer has a period of 1 s and the test ends long before that.
void onIdle(rcl_timer_t*, int64_t) {}

// An executor that holds only timers has no data to wait for: spin_some runs the session once and
// returns, whatever its time-out.
TEST_F(Node, SpinSomeWithOnlyTimersReturnsAtOnce)
{
    initNode("driver", "robot");
    rcl_timer_t timer = rcl_get_zero_initialized_timer();
    ASSERT_EQ(RCL_RET_OK, rclc_timer_init_default(&timer, &support_, 1000LL * 1000 * 1000, onIdle));
    rclc_executor_t executor = rclc_executor_get_zero_initialized_executor();
    ASSERT_EQ(RCL_RET_OK, rclc_executor_init(&executor, &support_.context, 1, &heap_->allocator()));
    ASSERT_EQ(RCL_RET_OK, rclc_executor_add_timer(&executor, &timer));
    Clock::time_point start = Clock::now();
    EXPECT_EQ(RCL_RET_OK, rclc_executor_spin_some(&executor, 500LL * 1000 * 1000));
    // The limit of 20 ms is far below the 500 ms time-out, so a spin that waited for data could
    // not pass, while ordinary scheduling delays can.
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(20));
    EXPECT_EQ(RCL_RET_OK, rclc_executor_fini(&executor));
    EXPECT_EQ(RCL_RET_OK, rcl_timer_fini(&timer));
}

// The defaults the rclc initialisers give, as the real ones give them.
TEST_F(Node, RclcInitialisersGiveTheDefaultTimeoutAndQos)
{
    initNode("driver", "robot");
    rclc_executor_t executor = rclc_executor_get_zero_initialized_executor();
    ASSERT_EQ(RCL_RET_OK, rclc_executor_init(&executor, &support_.context, 1, &heap_->allocator()));
    EXPECT_EQ(1000ULL * 1000 * 1000, executor.timeout_ns) << "1 s";
    EXPECT_EQ(RCL_RET_OK, rclc_executor_fini(&executor));

    // Starts from the default service profile and changes the reliability alone, so the comparison
    // also shows that the best-effort initialiser leaves history, depth and durability as they
    // are.
    rmw_qos_profile_t best_effort_service = rmw_qos_profile_services_default;
    best_effort_service.reliability = RMW_QOS_POLICY_RELIABILITY_BEST_EFFORT;
    struct Case
    {
        const char* name;
        // Both initialisers have the same signature, so one loop can run either through a pointer.
        rcl_ret_t (*init)(rcl_service_t*, const rcl_node_t*, const rosidl_service_type_support_t*,
                          const char*);
        rmw_qos_profile_t qos;
    };
    const Case cases[] = {
        {"default", rclc_service_init_default, rmw_qos_profile_services_default},
        {"best_effort", rclc_service_init_best_effort, best_effort_service},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        rcl_service_t service = rcl_get_zero_initialized_service();
        // The name of the case serves as the service name too, so it has to be a valid ROS name.
        ASSERT_EQ(RCL_RET_OK,
                  c.init(&service, &node_, ROSIDL_GET_SRV_TYPE_SUPPORT(std_srvs, srv, Trigger), c.name));
        // The options belong to the service, so they are compared before it is finalised.
        const rmw_qos_profile_t& qos = rcl_service_get_options(&service)->qos;
        EXPECT_EQ(c.qos.reliability, qos.reliability);
        EXPECT_EQ(c.qos.history, qos.history);
        EXPECT_EQ(c.qos.depth, qos.depth);
        EXPECT_EQ(c.qos.durability, qos.durability);
        EXPECT_EQ(RCL_RET_OK, rcl_service_fini(&service, &node_));
    }
}

// DDS names have the RMW's room: "rt" + topic, and "rq" + service + "Request" (the longer of the two
// service topics), each with its terminating zero.
TEST_F(Node, TopicAndServiceNamesMustFitTheRmwNameRoom)
{
    // In the root namespace an absolute name is already the fully qualified one, so the lengths
    // below count exactly what is passed in.
    initNode("driver", "");
    // One character of the room is kept for the terminating zero.
    const size_t room = RMW_UXRCE_TOPIC_NAME_MAX_LENGTH - 1;
    struct Case
    {
        bool service;
        size_t length; // of the fully qualified ROS name
        bool fits;
    };
    // Each pair is the longest name that fits and the same plus one. A topic gains 2 characters
    // from rt; a service gains 2 from rq and 7 from Request, 9 in all. The reply topic gains only
    // 2 + 5 = 7, so the request topic sets the limit.
    const Case cases[] = {
        {false, room - 2, true},
        {false, room - 1, false},
        {true, room - 9, true},
        {true, room - 8, false},
    };
    for (const Case& c : cases)
    {
        // The slash counts as part of the length, hence one character fewer of filling.
        std::string name = "/" + std::string(c.length - 1, 'n');
        SCOPED_TRACE((c.service ? "service of " : "topic of ") + std::to_string(c.length));
        rcl_ret_t ret;
        if (c.service)
        {
            rcl_service_t service = rcl_get_zero_initialized_service();
            ret = rclc_service_init_default(
                &service, &node_, ROSIDL_GET_SRV_TYPE_SUPPORT(std_srvs, srv, Trigger), name.c_str());
            // Only a service that was created is finalised, and at once, so the next case finds
            // its place free.
            if (ret == RCL_RET_OK)
            {
                EXPECT_EQ(RCL_RET_OK, rcl_service_fini(&service, &node_));
            }
        }
        else
        {
            rcl_publisher_t publisher = rcl_get_zero_initialized_publisher();
            ret = rclc_publisher_init_default(
                &publisher, &node_, ROSIDL_GET_MSG_TYPE_SUPPORT(std_msgs, msg, Header), name.c_str());
            if (ret == RCL_RET_OK)
            {
                EXPECT_EQ(RCL_RET_OK, rcl_publisher_fini(&publisher, &node_));
            }
        }
        // Just success or refusal is compared; which error code a name that is too long gets is
        // left open.
        EXPECT_EQ(c.fits, ret == RCL_RET_OK);
        rcl_reset_error();
    }
}

// Once the context is finalised, its session and every endpoint of it are gone: the calls on the
// publishers and services made in it return the invalid codes and touch nothing.
TEST_F(Node, CallsOnAFinalisedContextReturnTheInvalidCodes)
{
    initNode("driver", "robot");
    rcl_publisher_t publisher = rcl_get_zero_initialized_publisher();
    ASSERT_EQ(RCL_RET_OK,
              rclc_publisher_init_default(&publisher, &node_,
                                          ROSIDL_GET_MSG_TYPE_SUPPORT(std_msgs, msg, Header), "state"));
    rcl_service_t service = rcl_get_zero_initialized_service();
    ASSERT_EQ(RCL_RET_OK,
              rclc_service_init_default(&service, &node_, ROSIDL_GET_SRV_TYPE_SUPPORT(std_srvs, srv, Trigger),
                                        "reset"));
    // The context goes while node, publisher and service still exist, the reverse of the usual
    // order, and this must succeed.
    ASSERT_EQ(RCL_RET_OK, rclc_support_fini(&support_));
    // Tells the fixture that support_ is already finalised.
    support_ready_ = false;

    std_msgs__msg__Header header{};
    EXPECT_EQ(RCL_RET_PUBLISHER_INVALID, rcl_publish(&publisher, &header, nullptr));
    rcl_reset_error();
    // The id and the messages are blank on purpose: the calls have to refuse because of the
    // endpoint, before the contents could matter.
    rmw_request_id_t id{};
    TriggerPair messages{};
    EXPECT_EQ(RCL_RET_SERVICE_INVALID, rcl_take_request(&service, &id, &messages.request));
    rcl_reset_error();
    EXPECT_EQ(RCL_RET_SERVICE_INVALID, rcl_send_response(&service, &id, &messages.response));
    rcl_reset_error();
    // The handles can still be finalised after the context, so code that tears down in this order
    // gets no error from its clean-up.
    EXPECT_EQ(RCL_RET_OK, rcl_publisher_fini(&publisher, &node_));
    EXPECT_EQ(RCL_RET_OK, rcl_service_fini(&service, &node_));
}

// One letter for each callback in the order they ran. No lock is needed, since the test spins the
// executor on its own thread.
std::vector<char> g_order;
// Notes its letter before it sleeps, so the order is that of the starts.
void onA(rcl_timer_t*, int64_t)
{
    g_order.push_back('A');
    std::this_thread::sleep_for(std::chrono::milliseconds(40)); // C falls due meanwhile
}
void onB(rcl_timer_t*, int64_t)
{
    g_order.push_back('B');
}
void onC(rcl_timer_t*, int64_t)
{
    g_order.push_back('C');
}

// Timeline: A and B are due at 20 ms, C at 45 ms. The spin at about 25 ms finds A and B ready; A
// then sleeps until about 65 ms, when C is overdue too, but what is ready was settled before the
// first callback.
TEST_F(Node, ExecutorServesReadyHandlesInTheOrderAddedAndLateOnesOnTheNextSpin)
{
    initNode("driver", "robot");
    rcl_timer_t a = rcl_get_zero_initialized_timer();
    rcl_timer_t b = rcl_get_zero_initialized_timer();
    rcl_timer_t c = rcl_get_zero_initialized_timer();
    // Created B, A, C; added A, B, C.
    ASSERT_EQ(RCL_RET_OK, rclc_timer_init_default(&b, &support_, 20 * 1000 * 1000, onB));
    // Creating A after B sets the order of creation against the order of adding, so the sequence
    // A, B can only come from the latter.
    ASSERT_EQ(RCL_RET_OK, rclc_timer_init_default(&a, &support_, 20 * 1000 * 1000, onA));
    ASSERT_EQ(RCL_RET_OK, rclc_timer_init_default(&c, &support_, 45 * 1000 * 1000, onC));
    rclc_executor_t executor = rclc_executor_get_zero_initialized_executor();
    ASSERT_EQ(RCL_RET_OK, rclc_executor_init(&executor, &support_.context, 3, &heap_->allocator()));
    ASSERT_EQ(RCL_RET_OK, rclc_executor_add_timer(&executor, &a));
    ASSERT_EQ(RCL_RET_OK, rclc_executor_add_timer(&executor, &b));
    ASSERT_EQ(RCL_RET_OK, rclc_executor_add_timer(&executor, &c));
    g_order.clear();
    ASSERT_EQ(RCL_RET_OK, rclc_executor_spin_some(&executor, 0));
    EXPECT_TRUE(g_order.empty()) << "nothing is due yet";
    // Past the 20 ms of A and B and well short of the 45 ms of C; a longer sleep would make all
    // three ready and the check below pointless.
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
    ASSERT_EQ(RCL_RET_OK, rclc_executor_spin_some(&executor, 0));
    EXPECT_EQ((std::vector<char>{'A', 'B'}), g_order) << "C fell due during A's callback: not in this spin";
    g_order.clear();
    ASSERT_EQ(RCL_RET_OK, rclc_executor_spin_some(&executor, 0));
    // Searched for, not compared as a list: A and B had their next expiry at 40 ms, so by now they
    // are due again and run in this spin too.
    EXPECT_NE(g_order.end(), std::find(g_order.begin(), g_order.end(), 'C')) << "it runs on the next spin";

    // With only timers, and none of them due, a spin has nothing to wait for.
    rcl_timer_cancel(&a);
    rcl_timer_cancel(&b);
    rcl_timer_cancel(&c);
    Clock::time_point start = Clock::now();
    ASSERT_EQ(RCL_RET_OK, rclc_executor_spin_some(&executor, 100 * 1000 * 1000));
    EXPECT_LT(std::chrono::duration<double>(Clock::now() - start).count(), 0.02);
    EXPECT_EQ(RCL_RET_OK, rclc_executor_fini(&executor));
    for (rcl_timer_t* t : {&a, &b, &c})
    {
        EXPECT_EQ(RCL_RET_OK, rcl_timer_fini(t));
    }
}

TEST_F(Node, NodeNameAndNamespaceRulesReachTheParticipant)
{
    // The first rule renames the node, and the node prefix of the other rules is matched against
    // the new name: velarix:__ns applies, and driver:__ns no longer finds its node.
    initNode("driver", "robot", {"__node:=velarix", "velarix:__ns:=/cell", "driver:__ns:=/never"});
    EXPECT_STREQ("velarix", rcl_node_get_name(&node_));
    EXPECT_STREQ("/cell", rcl_node_get_namespace(&node_));
    rcl_publisher_t publisher;
    // The private name takes in both the new name and the new namespace, giving
    // /cell/velarix/status, so one publication tests that both reached the topic names.
    ASSERT_EQ(RCL_RET_OK,
              rclc_publisher_init_default(&publisher, &node_,
                                          ROSIDL_GET_MSG_TYPE_SUPPORT(std_msgs, msg, Header), "~/status"));
    Json entities = agent(R"({"cmd": "entities"})");
    EXPECT_NE(nullptr, findBy(entities["participants"], "participant_name", "/cell/velarix"))
        << entities["participants"].str();
    EXPECT_NE(nullptr, findBy(entities["publications"], "dds_topic", "rt/cell/velarix/status"))
        << entities["publications"].str();
    EXPECT_EQ(RCL_RET_OK, rcl_publisher_fini(&publisher, &node_));
}

// Holds what captureLog receives; cleared before each case.
std::vector<std::string> g_log_lines;

// Stands in for the logging output handler and stores each line as name, colon and text. A missing
// logger name becomes an empty one, and vsnprintf cuts the text at 511 characters, so a long line
// cannot overrun the buffer.
void captureLog(const rcutils_log_location_t*, int, const char* name, rcutils_time_point_value_t,
                const char* format, va_list* args)
{
    char text[512];
    vsnprintf(text, sizeof text, format, *args);
    g_log_lines.push_back(std::string(name ? name : "") + ": " + text);
}

// The participant is named "<namespace>/<name>" within the RMW's node-name room; what does not
// fit is cut off, and a log line says so.
TEST_F(Node, ParticipantNameBeyondItsRoomIsCutWithALogLine)
{
    const size_t room = RMW_UXRCE_NODE_NAME_MAX_LENGTH - 1;
    // 40 characters with the slash, so a namespace with its separator takes 41 of the room.
    const std::string ns = "/" + std::string(39, 's');
    struct Case
    {
        std::string name_space;
        std::string name;
        bool cut;
    };
    // The second row fills the room exactly: 40 + 1 + (room - 41). The third makes 40 + 1 + 30 =
    // 71 characters, more than the room holds. The first shows that in the root namespace nothing
    // is put in front of the name.
    const Case cases[] = {
        {"/", std::string(room, 'a'), false},
        {ns, std::string(room - ns.size() - 1, 'b'), false},
        {ns, std::string(30, 'c'), true},
    };
    // Kept so that the handler can be put back after the loop.
    rcutils_logging_output_handler_t previous = rcutils_logging_get_output_handler();
    rcutils_logging_set_output_handler(captureLog);
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        // Cleared before initNode, because the line in question is written while the node is
        // created.
        g_log_lines.clear();
        initNode(c.name.c_str(), c.name_space.c_str());
        std::string full = c.name_space == "/" ? c.name : c.name_space + "/" + c.name;
        // For a name that fits, substr returns it unchanged, so one expression covers the cut and
        // the uncut cases.
        std::string participant = full.substr(0, room);
        Json entities = agent(R"({"cmd": "entities"})");
        EXPECT_NE(nullptr, findBy(entities["participants"], "participant_name", participant))
            << entities["participants"].str();
        if (c.cut)
        {
            // Exactly one line, and it must quote the name as cut, which is the name to look for
            // on the agent's side.
            ASSERT_EQ(1u, g_log_lines.size());
            EXPECT_NE(std::string::npos, g_log_lines[0].find("\"" + participant + "\""));
        }
        else
        {
            EXPECT_TRUE(g_log_lines.empty());
        }
        // The cases share one fixture object, so each has to release its node before the next one
        // is initialised.
        finiNode();
    }
    rcutils_logging_set_output_handler(previous);
}

// Each executor has its own thread and its own service but both use the context of support_. A
// slow callback on one must not delay a request to the other, which would happen if the session
// stayed locked while a callback runs.
TEST_F(Node, TwoExecutorsInTwoTasksServeInParallel)
{
    initNode("driver", "robot");
    rcl_service_t slow, quick;
    ASSERT_EQ(RCL_RET_OK, rclc_service_init_default(
                              &slow, &node_, ROSIDL_GET_SRV_TYPE_SUPPORT(std_srvs, srv, Trigger), "slow"));
    ASSERT_EQ(RCL_RET_OK, rclc_service_init_default(
                              &quick, &node_, ROSIDL_GET_SRV_TYPE_SUPPORT(std_srvs, srv, Trigger), "quick"));
    TriggerPair slow_messages{}, quick_messages{};
    ASSERT_TRUE(std_srvs__srv__Trigger_Response__init(&slow_messages.response));
    ASSERT_TRUE(std_srvs__srv__Trigger_Response__init(&quick_messages.response));
    rclc_executor_t motion = rclc_executor_get_zero_initialized_executor();
    rclc_executor_t io = rclc_executor_get_zero_initialized_executor();
    ASSERT_EQ(RCL_RET_OK, rclc_executor_init(&motion, &support_.context, 1, &heap_->allocator()));
    ASSERT_EQ(RCL_RET_OK, rclc_executor_init(&io, &support_.context, 1, &heap_->allocator()));
    ASSERT_EQ(RCL_RET_OK, rclc_executor_add_service(&motion, &slow, &slow_messages.request,
                                                    &slow_messages.response, answerSlowly));
    ASSERT_EQ(RCL_RET_OK, rclc_executor_add_service(&io, &quick, &quick_messages.request,
                                                    &quick_messages.response, answerTrigger));
    // No delay for the first call of each service; the long one is switched on only when both are
    // known to answer.
    g_slow_ms = 0;
    {
        Spinner motion_spinner(&motion);
        Spinner io_spinner(&io);
        // Both services are up and answering before the parallel part.
        agent(R"({"cmd": "call", "service": "/robot/quick", "request": {}, "timeout": 5})");
        agent(R"({"cmd": "call", "service": "/robot/slow", "request": {}, "timeout": 5})");

        g_slow_ms = 800;
        // Returns with a call id at once, so the quick call can be made while the slow one is
        // still in progress.
        Json started =
            agent(R"({"cmd": "call", "service": "/robot/slow", "request": {}, "wait": false, "timeout": 5})");
        // Lets the slow request reach its callback, so the sleep of 800 ms has begun before the
        // quick call is made.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        Json quick_started = agent(
            R"({"cmd": "call", "service": "/robot/quick", "request": {}, "wait": false, "timeout": 5})");
        // The id is turned into an int first, since std::to_string on a double would write it with
        // six decimals.
        Json quick_answer =
            agent(R"({"cmd": "call_result", "call_id": )" +
                  std::to_string(static_cast<int>(quick_started["call_id"].number)) + R"(, "timeout": 5})");
        // Had the quick request waited for the slow callback, it would have taken about 800 - 100
        // = 700 ms, clearly above this limit.
        EXPECT_LT(quick_answer["time"].number, 0.5) << "the I/O executor waited for the motion executor";
        Json slow_answer =
            agent(R"({"cmd": "call_result", "call_id": )" +
                  std::to_string(static_cast<int>(started["call_id"].number)) + R"(, "timeout": 5})");
        // Confirms that the slow callback really was busy during the quick call; without this the
        // check above could pass with nothing running beside it.
        EXPECT_GE(slow_answer["time"].number, 0.7);
        g_slow_ms = 0;
    }
    EXPECT_EQ(RCL_RET_OK, rclc_executor_fini(&motion));
    EXPECT_EQ(RCL_RET_OK, rclc_executor_fini(&io));
    std_srvs__srv__Trigger_Response__fini(&slow_messages.response);
    std_srvs__srv__Trigger_Response__fini(&quick_messages.response);
    EXPECT_EQ(RCL_RET_OK, rcl_service_fini(&slow, &node_));
    EXPECT_EQ(RCL_RET_OK, rcl_service_fini(&quick, &node_));
}

// Six threads work on one session: four publish, two spin. What is tested is that no publish
// fails, no sample is lost and a service call is still answered in between.
TEST_F(Node, FourTasksPublishWhileTwoExecutorsSpinOnOneSession)
{
    initNode("driver", "robot");
    rcl_service_t service;
    ASSERT_EQ(RCL_RET_OK, rclc_service_init_default(
                              &service, &node_, ROSIDL_GET_SRV_TYPE_SUPPORT(std_srvs, srv, Trigger), "io"));
    TriggerPair messages{};
    ASSERT_TRUE(std_srvs__srv__Trigger_Response__init(&messages.response));
    rclc_executor_t first = rclc_executor_get_zero_initialized_executor();
    rclc_executor_t second = rclc_executor_get_zero_initialized_executor();
    ASSERT_EQ(RCL_RET_OK, rclc_executor_init(&first, &support_.context, 1, &heap_->allocator()));
    // No handle is ever added to this executor; its thread takes part by spinning alone.
    ASSERT_EQ(RCL_RET_OK, rclc_executor_init(&second, &support_.context, 1, &heap_->allocator()));
    ASSERT_EQ(RCL_RET_OK, rclc_executor_add_service(&first, &service, &messages.request, &messages.response,
                                                    answerTrigger));
    constexpr int kTasks = 4;
    constexpr int kMessages = 40;
    rcl_publisher_t publishers[kTasks];
    for (int t = 0; t < kTasks; ++t)
    {
        std::string topic = "task_" + std::to_string(t);
        // Even tasks publish with the default reliable profile, odd ones with best-effort sensor
        // data, so both kinds of stream are in use at the same time. Each publisher belongs to one
        // thread; the session below them is what they share.
        ASSERT_EQ(RCL_RET_OK,
                  rclc_publisher_init(
                      &publishers[t], &node_, ROSIDL_GET_MSG_TYPE_SUPPORT(sensor_msgs, msg, JointState),
                      topic.c_str(), t % 2 ? &rmw_qos_profile_sensor_data : &rmw_qos_profile_default));
    }
    // The tasks only count their failures, and the test thread checks the sum after they have been
    // joined.
    std::atomic<int> failures{0};
    {
        Spinner first_spinner(&first);
        Spinner second_spinner(&second);
        std::vector<std::thread> tasks;
        for (int t = 0; t < kTasks; ++t)
        {
            // The index is captured by value, because the loop goes on changing it while the
            // thread runs. The rest is captured by reference, which holds since the threads are
            // joined before those variables go out of scope.
            tasks.emplace_back(
                [&, t]
                {
                    sensor_msgs__msg__JointState* message = sensor_msgs__msg__JointState__create();
                    rosidl_runtime_c__double__Sequence__init(&message->position, 6);
                    for (int i = 0; i < kMessages; ++i)
                    {
                        message->header.stamp.sec = i;
                        if (rcl_publish(&publishers[t], message, nullptr) != RCL_RET_OK)
                        {
                            ++failures;
                        }
                        // Spreads the 40 messages of each task over at least 80 ms, so the tasks
                        // overlap with each other and with the service call below.
                        std::this_thread::sleep_for(std::chrono::milliseconds(2));
                    }
                    sensor_msgs__msg__JointState__destroy(message);
                });
        }
        Json answer = agent(R"({"cmd": "call", "service": "/robot/io", "request": {}, "timeout": 5})");
        EXPECT_TRUE(answer["response"]["success"].boolean);
        // The joins come inside the block, so both executors keep spinning until the last message
        // is published.
        for (std::thread& t : tasks)
        {
            t.join();
        }
    }
    EXPECT_EQ(0, failures.load());
    // Time for the last samples to arrive at the agent before they are counted.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    for (int t = 0; t < kTasks; ++t)
    {
        Json times = agent(R"({"cmd": "sample_times", "topic": "/robot/task_)" + std::to_string(t) + R"("})");
        // All 40 are expected on the best-effort topics as well, so a sample overwritten by
        // another task would show even where nothing is sent again.
        EXPECT_EQ(kMessages, times["count"].number) << "task " << t;
        EXPECT_EQ(RCL_RET_OK, rcl_publisher_fini(&publishers[t], &node_));
    }
    EXPECT_EQ(RCL_RET_OK, rclc_executor_fini(&first));
    EXPECT_EQ(RCL_RET_OK, rclc_executor_fini(&second));
    std_srvs__srv__Trigger_Response__fini(&messages.response);
    EXPECT_EQ(RCL_RET_OK, rcl_service_fini(&service, &node_));
}

// Never called, as this test creates timers but spins no executor.
void noTimer(rcl_timer_t*, int64_t) {}

TEST_F(Node, CreatingAndFinalisingANodeIsHeapNeutral)
{
    // The options are made once and kept for all rounds, so they have to exist before the baseline
    // is taken.
    initOptions();
    const uint32_t baseline = heap_->freeBytes();
    // Many rounds against one fixed baseline: memory that a round fails to return shows in that
    // round, with its number.
    for (int round = 0; round < 50; ++round)
    {
        // The steps are written out here instead of using initNode, so the test controls each
        // creation and each release between two readings of the heap. The allocator passed in is
        // the one whose free bytes are read.
        ASSERT_EQ(RCL_RET_OK,
                  rclc_support_init_with_options(&support_, 0, nullptr, &init_options_, &heap_->allocator()));
        rcl_node_options_t options = rcl_node_get_default_options();
        node_ = rcl_get_zero_initialized_node();
        ASSERT_EQ(RCL_RET_OK, rclc_node_init_with_options(&node_, "driver", "robot", &support_, &options));
        // A node with 10 publishers, 13 services and 3 timers, so a leak in any kind of entity
        // would count several times in each round.
        rcl_publisher_t publishers[10];
        rcl_service_t services[13];
        rcl_timer_t timers[3];
        for (int i = 0; i < 10; ++i)
        {
            std::string topic = "topic_" + std::to_string(i);
            ASSERT_EQ(RCL_RET_OK,
                      rclc_publisher_init(
                          &publishers[i], &node_, ROSIDL_GET_MSG_TYPE_SUPPORT(sensor_msgs, msg, JointState),
                          topic.c_str(), i % 2 ? &rmw_qos_profile_sensor_data : &rmw_qos_profile_default));
        }
        for (int i = 0; i < 13; ++i)
        {
            std::string name = "service_" + std::to_string(i);
            ASSERT_EQ(RCL_RET_OK, rclc_service_init_default(
                                      &services[i], &node_,
                                      ROSIDL_GET_SRV_TYPE_SUPPORT(std_srvs, srv, Trigger), name.c_str()));
        }
        for (rcl_timer_t& t : timers)
        {
            ASSERT_EQ(RCL_RET_OK, rclc_timer_init_default(&t, &support_, 1000000000, noTimer));
        }
        // Released from the leaves to the root: timers, services and publishers first, as the
        // latter two need node_, then the node with its options, and last the support they were
        // all made from.
        for (rcl_timer_t& t : timers)
        {
            EXPECT_EQ(RCL_RET_OK, rcl_timer_fini(&t));
        }
        for (rcl_service_t& s : services)
        {
            EXPECT_EQ(RCL_RET_OK, rcl_service_fini(&s, &node_));
        }
        for (rcl_publisher_t& p : publishers)
        {
            EXPECT_EQ(RCL_RET_OK, rcl_publisher_fini(&p, &node_));
        }
        EXPECT_EQ(RCL_RET_OK, rcl_node_fini(&node_));
        EXPECT_EQ(RCL_RET_OK, rcl_node_options_fini(&options));
        EXPECT_EQ(RCL_RET_OK, rclc_support_fini(&support_));
        // An assertion, so the first round that does not balance ends the test instead of failing
        // again in each round after it.
        ASSERT_EQ(baseline, heap_->freeBytes()) << "round " << round;
    }
}

} // namespace
