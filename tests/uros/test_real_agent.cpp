// The same road against the real micro-ROS agent. Skipped unless VELARIX2_REAL_AGENT names the
// agent's binary; the program then re-runs itself inside private network and mount namespaces with
// nothing but loopback and a /dev/shm of their own, and each test starts the agent there
// (real_agent.hpp). The other end of the services and the action is a second XRCE client of the
// same agent (a peer session), so every request and reply crosses the agent's DDS side.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include <control_msgs/action/follow_joint_trajectory.h>
#include <rosidl_runtime_c/primitives_sequence_functions.h>
#include <rosidl_runtime_c/string_functions.h>
#include <sensor_msgs/msg/joint_state.h>
#include <std_srvs/srv/trigger.h>
#include <uros_cdr/cdr.h>
#include <uxr/client.hpp>

#include "heap.hpp"
#include "micro_ros_utilities/type_utilities.h"
#include "real_agent.hpp"
#include <rclc/executor.h>
#include <rclc/rclc.h>
#include <rmw_microros/rmw_microros.h>

namespace
{

// A second client of the agent that plays the ROS 2 side: requesters for services, readers for topics.
class Peer
{
public:
    // Each failing step returns early and leaves ok_ false, possibly with session_ still null.
    // Test ok() before calling requester() or reader(), since both dereference session_ unchecked.
    explicit Peer(uint16_t port)
    {
        if (!transport_.open("127.0.0.1", port))
        {
            return;
        }
        uxr::SessionConfig config;
        // Has to differ from the key SetUp gives the node's session, because the agent tells its
        // clients apart by this key.
        config.client_key = 0x0badcafe;
        session_ = uxr::Session::create(transport_, config);
        if (!session_ || !session_->open(10, 1000))
        {
            return;
        }
        // Both callbacks are in place before any entity exists, so no reply or sample can arrive
        // without a queue to land in.
        session_->set_reply_callback(&Peer::onReply, this);
        session_->set_topic_callback(&Peer::onTopic, this);
        participant_ = session_->new_object_id(uxr::ObjectKind::Participant);
        ok_ = await(session_->create_participant(uxr::kReliableStream, participant_, 0, "peer", kMode));
    }

    ~Peer()
    {
        // session_ is null if the transport did not open. If only the session's open failed, the
        // object exists and is still destroyed here. The destructor body runs before the members
        // are destroyed, so transport_ outlives the session that uses it.
        if (session_)
        {
            session_->close(0, 1);
            uxr::Session::destroy(session_);
        }
    }

    bool ok() const { return ok_; }

    // Builds the DDS topic pair that ROS 2 derives from a service name: "/robot/reset_error"
    // becomes "rq/robot/reset_errorRequest" and "rr/robot/reset_errorReply". A failed creation is
    // recorded by EXPECT_TRUE, but the id is returned anyway, so a later call() with it simply
    // fails or times out.
    uxr::ObjectId requester(const char* service, const char* request_type, const char* reply_type)
    {
        std::string request_topic = std::string("rq") + service + "Request";
        std::string reply_topic = std::string("rr") + service + "Reply";
        uxr::ObjectId id = session_->new_object_id(uxr::ObjectKind::Requester);
        EXPECT_TRUE(
            await(session_->create_requester(uxr::kReliableStream, id, participant_, service, request_type,
                                             reply_type, request_topic.c_str(), reply_topic.c_str(), kMode)))
            << service;
        uxr::DeliveryControl control;
        // An XRCE agent forwards data only after the client has asked for it. Without this request
        // the replies would stay at the agent and call() would run into its deadline.
        session_->request_data(uxr::kReliableStream, id, uxr::kReliableStream, &control);
        session_->flush();
        return id;
    }

    // Creates topic, subscriber and data reader in that order, since the reader refers to the
    // other two by id. Unlike requester(), it uses dds_topic as given, so the caller must include
    // the "rt" prefix of ROS 2 topics.
    uxr::ObjectId reader(const char* dds_topic, const char* type)
    {
        uxr::ObjectId topic = session_->new_object_id(uxr::ObjectKind::Topic);
        uxr::ObjectId subscriber = session_->new_object_id(uxr::ObjectKind::Subscriber);
        uxr::ObjectId reader = session_->new_object_id(uxr::ObjectKind::DataReader);
        EXPECT_TRUE(
            await(session_->create_topic(uxr::kReliableStream, topic, participant_, dds_topic, type, kMode)));
        EXPECT_TRUE(
            await(session_->create_subscriber(uxr::kReliableStream, subscriber, participant_, kMode)));
        EXPECT_TRUE(await(session_->create_datareader(uxr::kReliableStream, reader, subscriber, topic,
                                                      uxr::EndpointQos{}, kMode)));
        uxr::DeliveryControl control;
        session_->request_data(uxr::kReliableStream, reader, uxr::kReliableStream, &control);
        session_->flush();
        return reader;
    }

    // Sends a request and decodes its reply into `response` (prepared memory).
    bool call(uxr::ObjectId requester, const rosidl_service_type_support_t* ts, const void* request,
              void* response, int timeout_ms)
    {
        const uros_cdr_service_members_t* members = uros_cdr_service_members_of(ts);
        // Sized from this very message, so strings and sequences of any length fit; `written` then
        // holds the number of bytes actually sent.
        std::vector<uint8_t> body(uros_cdr_serialized_size(members->request_members_, request));
        size_t written = 0;
        if (!uros_cdr_serialize(members->request_members_, request, body.data(), body.size(), &written))
        {
            return false;
        }
        // The ticket's request_id is the key that ties the answer to this request: onReply stores
        // it next to the reply body, and the loop below looks for it.
        uxr::WriteTicket ticket = session_->write_data(uxr::kReliableStream, requester, body.data(), written);
        if (!ticket.ok())
        {
            return false;
        }
        std::vector<uint8_t> reply;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        // Waits in slices of 20 ms, so the deadline can be overrun by about one slice. The queue
        // is scanned after each slice, whether or not something arrived.
        while (std::chrono::steady_clock::now() < deadline)
        {
            session_->run_until_data(20);
            // Taken only after run_until_data has returned, and released at the end of each pass.
            // The callbacks lock the same non-recursive mutex, so holding it while the session
            // runs would block them.
            std::lock_guard<std::mutex> guard(lock_);
            for (auto it = replies_.begin(); it != replies_.end(); ++it)
            {
                if (it->first == ticket.request_id)
                {
                    // Copied out before the erase, which destroys the stored entry and invalidates
                    // the iterator. Replies to other requests stay queued.
                    reply = it->second;
                    replies_.erase(it);
                    return uros_cdr_deserialize(members->response_members_, reply.data(), reply.size(),
                                                response);
                }
            }
        }
        return false;
    }

    // Waits like call(), but matches on the reader id. Samples are appended at the back and
    // searched from the front, so the oldest one for this reader is returned. It is removed from
    // the queue even if decoding then fails. `message` needs prepared memory, as in call().
    bool take(uxr::ObjectId reader, const rosidl_message_type_support_t* ts, void* message, int timeout_ms)
    {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        while (std::chrono::steady_clock::now() < deadline)
        {
            session_->run_until_data(20);
            std::lock_guard<std::mutex> guard(lock_);
            for (auto it = samples_.begin(); it != samples_.end(); ++it)
            {
                if (it->first == reader)
                {
                    std::vector<uint8_t> data = it->second;
                    samples_.erase(it);
                    return uros_cdr_deserialize(uros_cdr_members_of(ts), data.data(), data.size(), message);
                }
            }
        }
        return false;
    }

private:
    // Lets a creation request succeed when the agent already has an entity with that id: a
    // matching one is reused, a different one is replaced.
    static constexpr uint8_t kMode = uxr::kCreationReuse | uxr::kCreationReplace;

    // Runs the session for up to 2 s until the agent has answered this creation request. Request
    // id 0 counts as a creation that was never sent and fails at once. The status byte itself is
    // not read; the return value decides.
    bool await(uint16_t request)
    {
        uint8_t status = 0;
        return request && session_->run_until_all_status(2000, &request, &status, 1);
    }

    // Invoked by the session, not by the tests. reply_to is the id of the request being answered,
    // and the bytes are copied so that the queue does not depend on the session's buffer after the
    // return.
    static void onReply(void* arg, uxr::ObjectId, uint16_t, uint16_t reply_to, const uint8_t* data,
                        size_t length)
    {
        auto* self = static_cast<Peer*>(arg);
        std::lock_guard<std::mutex> guard(self->lock_);
        self->replies_.emplace_back(reply_to, std::vector<uint8_t>(data, data + length));
    }

    // Counterpart of onReply for topic samples, keyed by the data reader that received them, so
    // that several readers can share one queue.
    static void onTopic(void* arg, uxr::ObjectId reader, uint16_t, const uint8_t* data, size_t length)
    {
        auto* self = static_cast<Peer*>(arg);
        std::lock_guard<std::mutex> guard(self->lock_);
        self->samples_.emplace_back(reader, std::vector<uint8_t>(data, data + length));
    }

    uxr::UdpTransport transport_;
    // Owned by this object and released in the destructor.
    uxr::Session* session_ = nullptr;
    uxr::ObjectId participant_;
    bool ok_ = false;
    std::mutex lock_;
    // Undecoded CDR bodies, each paired with its request id here and with its reader id in
    // samples_. Both vectors are guarded by lock_.
    std::vector<std::pair<uint16_t, std::vector<uint8_t>>> replies_;
    std::vector<std::pair<uxr::ObjectId, std::vector<uint8_t>>> samples_;
};

// Runs an executor on its own thread for as long as the object lives, so the test body is free to
// block in Peer::call() while the node answers. The executor must be completely set up before
// construction and may be finalised only after destruction.
class Spinner
{
public:
    explicit Spinner(rclc_executor_t* executor)
        : thread_(
              [this, executor]
              {
                  while (!stop_)
                  {
                      std::this_thread::sleep_for(std::chrono::milliseconds(1));
                      // The timeout is in nanoseconds, so a pass waits at most about 1 ms for work
                      // and stop_ is looked at often.
                      rclc_executor_spin_some(executor, 1000 * 1000);
                  }
              })
    {
    }
    ~Spinner()
    {
        // The flag is read between passes, so join() waits for the current pass, including any
        // callback in it, to finish.
        stop_ = true;
        thread_.join();
    }

private:
    // Declared before thread_ because members are initialised in declaration order: the thread
    // reads this flag as soon as it starts.
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// The filter matches the RealAgentInner tests but not this one, so the re-run program does not
// start itself again. In the outer process those same tests skip themselves in SetUp.
TEST(RealAgent, RunsInsideAPrivateNetworkNamespace)
{
    real_agent::runInnerTests("RealAgentInner.*", std::chrono::seconds(200));
}

// Gives each test a fresh agent process, a fresh controller heap and init options that point at
// the agent. Node and support are not created here: a test calls up() and down() itself, and may
// do so repeatedly on the same heap.
class RealAgentInner : public ::testing::Test
{
protected:
    // After a skip googletest leaves out the test body but still runs TearDown, which is why
    // TearDown checks heap_ first.
    void SetUp() override
    {
        if (real_agent::binary() == nullptr)
        {
            GTEST_SKIP() << real_agent::kNotNamed;
        }
        if (!real_agent::inside())
        {
            GTEST_SKIP() << "runs only inside the namespace";
        }
        agent_ = std::make_unique<real_agent::Process>();
        ASSERT_TRUE(agent_->waitUntilUp());
        heap_ = std::make_unique<uros_test::ControllerHeap>();
        options_ = rcl_get_zero_initialized_init_options();
        ASSERT_EQ(RCL_RET_OK, rcl_init_options_init(&options_, heap_->allocator()));
        // Points into options_, so the key and address set below travel with the options into each
        // up() and into the pings that take these options directly.
        rmw_init_options_t* rmw = rcl_init_options_get_rmw_init_options(&options_);
        ASSERT_EQ(RMW_RET_OK, rmw_uros_options_set_client_key(0x1a2b3c4d, rmw));
        ASSERT_EQ(RMW_RET_OK, rmw_uros_options_set_udp_address(
                                  "127.0.0.1", std::to_string(real_agent::kPort).c_str(), rmw));
    }

    void TearDown() override
    {
        if (heap_)
        {
            // The options were allocated from heap_, so they have to be returned before the heap
            // is destroyed.
            EXPECT_EQ(RCL_RET_OK, rcl_init_options_fini(&options_));
            heap_.reset();
        }
    }

    // Each rule becomes a "-r" argument: {"joint_states:=arm/joint_states"} is parsed as
    // "--ros-args -r joint_states:=arm/joint_states". With no rules the parser is not called and
    // the node options keep their defaults.
    void up(std::vector<const char*> rules = {})
    {
        ASSERT_EQ(RCL_RET_OK,
                  rclc_support_init_with_options(&support_, 0, nullptr, &options_, &heap_->allocator()));
        rcl_node_options_t node_options = rcl_node_get_default_options();
        if (!rules.empty())
        {
            std::vector<const char*> argv{"--ros-args"};
            for (const char* r : rules)
            {
                argv.push_back("-r");
                argv.push_back(r);
            }
            ASSERT_EQ(RCL_RET_OK, rcl_parse_arguments(static_cast<int>(argv.size()), argv.data(),
                                                      heap_->allocator(), &node_options.arguments));
        }
        node_ = rcl_get_zero_initialized_node();
        // The namespace "robot" is what turns a relative name such as "reset_error" into
        // "/robot/reset_error". The names the tests hand to Peer spell out this prefix and must
        // change with it.
        ASSERT_EQ(RCL_RET_OK,
                  rclc_node_init_with_options(&node_, "driver", "robot", &support_, &node_options));
        // Releases the parsed arguments, which came from heap_; left allocated, they would show up
        // in the free-byte comparison.
        EXPECT_EQ(RCL_RET_OK, rcl_node_options_fini(&node_options));
    }

    // The node goes before the support whose context it was created in. Publishers, services,
    // timers and executors must already be finalised by the caller.
    void down()
    {
        EXPECT_EQ(RCL_RET_OK, rcl_node_fini(&node_));
        EXPECT_EQ(RCL_RET_OK, rclc_support_fini(&support_));
    }

    std::unique_ptr<real_agent::Process> agent_;
    std::unique_ptr<uros_test::ControllerHeap> heap_;
    rcl_init_options_t options_;
    rclc_support_t support_;
    rcl_node_t node_;
};

// The timers that use this are created and finalised without an executor, so they exist for their
// memory and lifecycle alone.
void noTimer(rcl_timer_t*, int64_t) {}

TEST_F(RealAgentInner, EntitiesDataPingSyncAndHeapNeutrality)
{
    // Pings from the init options alone, before any session exists. The same call is made again
    // inside the loop while the session is open.
    EXPECT_EQ(RMW_RET_OK,
              rmw_uros_ping_agent_options(1000, 1, rcl_init_options_get_rmw_init_options(&options_)));
    // Measured with options_ already allocated but no support or node yet, which is the state
    // down() has to bring the heap back to in each round.
    const uint32_t baseline = heap_->freeBytes();
    for (int round = 0; round < 5; ++round)
    {
        up({"joint_states:=arm/joint_states"});
        rcl_publisher_t publishers[10];
        rcl_service_t services[13];
        rcl_timer_t timers[3];
        for (int i = 0; i < 10; ++i)
        {
            std::string topic = i == 0 ? "joint_states" : "topic_" + std::to_string(i);
            // Odd topics use the best-effort sensor profile, even ones the reliable default.
            // Publisher 0 is therefore reliable, which the large sample below needs, since
            // best-effort streams cannot fragment.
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
        // A small sample and one that must be fragmented (reliable stream, MTU 512).
        sensor_msgs__msg__JointState* message = sensor_msgs__msg__JointState__create();
        EXPECT_EQ(RCL_RET_OK, rcl_publish(&publishers[0], message, nullptr));
        // 3000 doubles take 24000 bytes, far more than one 512-byte packet. The sample before this
        // one was sent with empty sequences and fits in a single packet.
        ASSERT_TRUE(rosidl_runtime_c__double__Sequence__init(&message->position, 3000));
        EXPECT_EQ(RCL_RET_OK, rcl_publish(&publishers[0], message, nullptr));
        sensor_msgs__msg__JointState__destroy(message);
        EXPECT_EQ(RMW_RET_OK, rmw_uros_sync_session(1000));
        EXPECT_EQ(RMW_RET_OK,
                  rmw_uros_ping_agent_options(1000, 1, rcl_init_options_get_rmw_init_options(&options_)));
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
        down();
        // Exact equality, so even a few bytes lost in one round are caught. ASSERT ends the test
        // at the first such round, before later ones add to the difference.
        ASSERT_EQ(baseline, heap_->freeBytes()) << "round " << round;
    }
}

// Runs on the Spinner thread. The executor sends the response once this returns, and the
// assignment needs a string that has been initialised, which the test does before adding the
// service.
void answer(const void*, void* response)
{
    auto* r = static_cast<std_srvs__srv__Trigger_Response*>(response);
    r->success = true;
    rosidl_runtime_c__String__assign(&r->message, "done over DDS");
}

TEST_F(RealAgentInner, ServiceRoundTripThroughDds)
{
    up();
    rcl_service_t service;
    ASSERT_EQ(RCL_RET_OK,
              rclc_service_init_default(&service, &node_, ROSIDL_GET_SRV_TYPE_SUPPORT(std_srvs, srv, Trigger),
                                        "reset_error"));
    std_srvs__srv__Trigger_Request request{};
    std_srvs__srv__Trigger_Response response{};
    ASSERT_TRUE(std_srvs__srv__Trigger_Response__init(&response));
    rclc_executor_t executor = rclc_executor_get_zero_initialized_executor();
    // One handle, for the service. A further entity needs a larger count here.
    ASSERT_EQ(RCL_RET_OK, rclc_executor_init(&executor, &support_.context, 1, &heap_->allocator()));
    ASSERT_EQ(RCL_RET_OK, rclc_executor_add_service(&executor, &service, &request, &response, answer));
    {
        // Declared before the peer, so the block's end destroys the peer first and then joins the
        // thread. This also holds when an ASSERT leaves the block early. After it, nothing else
        // touches the executor and it can be finalised.
        Spinner spinner(&executor);
        Peer peer(real_agent::kPort);
        ASSERT_TRUE(peer.ok());
        uxr::ObjectId requester =
            peer.requester("/robot/reset_error", "std_srvs::srv::dds_::Trigger_Request_",
                           "std_srvs::srv::dds_::Trigger_Response_");
        std::this_thread::sleep_for(std::chrono::milliseconds(500)); // DDS discovery between the two
        std_srvs__srv__Trigger_Request peer_request{};
        std_srvs__srv__Trigger_Response peer_response{};
        // Decoding fills memory that is already there, so the message string needs its capacity
        // before the call. The matching destroy below has to be given the same configuration.
        micro_ros_utilities_create_message_memory(
            ROSIDL_GET_MSG_TYPE_SUPPORT(std_srvs, srv, Trigger_Response), &peer_response,
            micro_ros_utilities_memory_conf_default);
        ASSERT_TRUE(peer.call(requester, ROSIDL_GET_SRV_TYPE_SUPPORT(std_srvs, srv, Trigger), &peer_request,
                              &peer_response, 5000));
        EXPECT_TRUE(peer_response.success);
        EXPECT_STREQ("done over DDS", peer_response.message.data);
        micro_ros_utilities_destroy_message_memory(
            ROSIDL_GET_MSG_TYPE_SUPPORT(std_srvs, srv, Trigger_Response), &peer_response,
            micro_ros_utilities_memory_conf_default);
    }
    EXPECT_EQ(RCL_RET_OK, rclc_executor_fini(&executor));
    std_srvs__srv__Trigger_Response__fini(&response);
    EXPECT_EQ(RCL_RET_OK, rcl_service_fini(&service, &node_));
    down();
}

using Goal = control_msgs__action__FollowJointTrajectory_SendGoal_Request;

// Capacities per member, overriding the general limits of the configuration that uses the table.
// The general limit for message sequences there is 64, so without its own rule `points` could not
// hold the 200 points of the goal. The zeros keep the multi-DOF part from taking memory. The
// table's length, 15, is passed by hand and has to follow any row added or removed.
const micro_ros_utilities_memory_rule_t kGoalRules[] = {
    {"goal.trajectory.joint_names", 64},
    {"goal.trajectory.joint_names.data", 32},
    {"goal.trajectory.points", 200},
    {"goal.trajectory.points.positions", 64},
    {"goal.trajectory.points.velocities", 64},
    {"goal.trajectory.points.accelerations", 64},
    {"goal.trajectory.points.effort", 64},
    {"goal.multi_dof_trajectory.joint_names", 0},
    {"goal.multi_dof_trajectory.joint_names.data", 0},
    {"goal.multi_dof_trajectory.points", 0},
    {"goal.multi_dof_trajectory.points.transforms", 0},
    {"goal.multi_dof_trajectory.points.velocities", 0},
    {"goal.multi_dof_trajectory.points.accelerations", 0},
    {"goal.path_tolerance", 200},
    {"goal.goal_tolerance", 64},
};

// Shared between the executor thread, which runs the callbacks, and the test body. `lock` guards
// it while a Spinner is alive; `result` is set before the thread starts and destroyed after it has
// ended.
struct ActionLog
{
    std::mutex lock;
    rclc_action_goal_handle_t* handle = nullptr;
    size_t points = 0;
    int cancels = 0;
    control_msgs__action__FollowJointTrajectory_GetResult_Response* result = nullptr;
    rcl_action_goal_state_t state = GOAL_STATE_SUCCEEDED;
    // Set by the test to ask for the result to be sent; cleared by onResultTick once a send
    // succeeds.
    bool send = false;
    // One entry per attempt to send the result, in order, so the test can see refusals followed by
    // the success.
    std::vector<rcl_ret_t> returns;
};
// Global because an rcl timer callback receives no context pointer through which onResultTick
// could find it.
ActionLog g_action;

// Keeps the handle for the feedback and the result, and records the decoded number of points as
// evidence that the fragmented goal arrived whole. The return value is what accepts the goal.
rcl_ret_t onGoal(rclc_action_goal_handle_t* handle, void*)
{
    std::lock_guard<std::mutex> guard(g_action.lock);
    g_action.handle = handle;
    g_action.points = reinterpret_cast<Goal*>(handle->ros_goal_request)->goal.trajectory.points.size;
    return RCL_RET_ACTION_GOAL_ACCEPTED;
}

bool onCancel(rclc_action_goal_handle_t*, void*)
{
    std::lock_guard<std::mutex> guard(g_action.lock);
    ++g_action.cancels;
    return true;
}

// Tries again on each 10 ms tick until the send succeeds. A refusal leaves `send` true, so the
// next tick repeats it; RCL_RET_OK clears it, so nothing is appended to `returns` afterwards.
void onResultTick(rcl_timer_t*, int64_t)
{
    std::lock_guard<std::mutex> guard(g_action.lock);
    if (g_action.send && g_action.handle)
    {
        rcl_ret_t ret = rclc_action_send_result(g_action.handle, g_action.state, g_action.result);
        g_action.returns.push_back(ret);
        g_action.send = ret != RCL_RET_OK;
    }
}

TEST_F(RealAgentInner, FollowJointTrajectoryRoundTripThroughDds)
{
    up();
    const rosidl_message_type_support_t* goal_type =
        ROSIDL_GET_MSG_TYPE_SUPPORT(control_msgs, action, FollowJointTrajectory_SendGoal_Request);
    micro_ros_utilities_memory_conf_t conf{32, 64, 64, kGoalRules, 15, &heap_->allocator()};
    // Backs all sequences of `goal`, so it must outlive the executor's use of it and there is no
    // separate destroy. The four double arrays of the points alone need 200 * 64 * 4 * 8 = 409600
    // bytes.
    std::vector<uint8_t> buffer(2000000, 0);
    Goal goal;
    ASSERT_TRUE(micro_ros_utilities_create_static_message_memory(goal_type, &goal, conf, buffer.data(),
                                                                 buffer.size()));
    rclc_action_server_t server;
    ASSERT_EQ(RCL_RET_OK, rclc_action_server_init_default(
                              &server, &node_, &support_,
                              ROSIDL_GET_ACTION_TYPE_SUPPORT(control_msgs, FollowJointTrajectory),
                              "follow_joint_trajectory"));
    rcl_timer_t timer = rcl_get_zero_initialized_timer();
    ASSERT_EQ(RCL_RET_OK, rclc_timer_init_default(&timer, &support_, 10 * 1000 * 1000, onResultTick));
    rclc_executor_t executor = rclc_executor_get_zero_initialized_executor();
    // Two handles: the action server and the result timer.
    ASSERT_EQ(RCL_RET_OK, rclc_executor_init(&executor, &support_.context, 2, &heap_->allocator()));
    // One goal slot, backed by `goal`. The size given covers the struct together with the sequence
    // memory it points to.
    ASSERT_EQ(RCL_RET_OK, rclc_executor_add_action_server(
                              &executor, &server, 1, &goal,
                              micro_ros_utilities_get_static_size(goal_type, conf) + sizeof(Goal), onGoal,
                              onCancel, &server));
    ASSERT_EQ(RCL_RET_OK, rclc_executor_add_timer(&executor, &timer));
    g_action.result = control_msgs__action__FollowJointTrajectory_GetResult_Response__create();
    ASSERT_TRUE(rosidl_runtime_c__String__assign(&g_action.result->result.error_string,
                                                 "Trajectory completed successfully!"));

    // The client's goal: 200 points of 6 joints (tens of kilobytes, fragmented both ways).
    micro_ros_utilities_memory_conf_t client_conf{32, 200, 64, nullptr, 0, &heap_->allocator()};
    Goal* request = static_cast<Goal*>(calloc(1, sizeof(Goal)));
    ASSERT_TRUE(micro_ros_utilities_create_message_memory(goal_type, request, client_conf));
    for (int i = 0; i < 16; ++i)
    {
        // Distinct bytes 0xA0 to 0xAF, so a shifted or truncated id would show; byte 3 is compared
        // in the feedback below.
        request->goal_id.uuid[i] = static_cast<uint8_t>(0xA0 + i);
    }
    request->goal.trajectory.joint_names.size = 6;
    for (int j = 0; j < 6; ++j)
    {
        snprintf(request->goal.trajectory.joint_names.data[j].data, 32, "joint_%d", j + 1);
        // Writing the characters does not update the string's length, and serialisation goes by
        // `size`. The 32 given to snprintf is the string capacity in client_conf.
        request->goal.trajectory.joint_names.data[j].size =
            strlen(request->goal.trajectory.joint_names.data[j].data);
    }
    request->goal.trajectory.points.size = 200;
    for (int p = 0; p < 200; ++p)
    {
        trajectory_msgs__msg__JointTrajectoryPoint& point = request->goal.trajectory.points.data[p];
        // Accelerations and effort keep size 0, so each point carries 12 doubles.
        point.positions.size = point.velocities.size = 6;
        for (int j = 0; j < 6; ++j)
        {
            point.positions.data[j] = p * 0.001 + j;
            point.velocities.data[j] = 0.5;
        }
        point.time_from_start.sec = p;
    }

    const rosidl_service_type_support_t* send_goal_type =
        ROSIDL_GET_SRV_TYPE_SUPPORT(control_msgs, action, FollowJointTrajectory_SendGoal);
    const rosidl_service_type_support_t* result_type =
        ROSIDL_GET_SRV_TYPE_SUPPORT(control_msgs, action, FollowJointTrajectory_GetResult);
    {
        Spinner spinner(&executor);
        Peer peer(real_agent::kPort);
        ASSERT_TRUE(peer.ok());
        uxr::ObjectId send_goal =
            peer.requester("/robot/follow_joint_trajectory/_action/send_goal",
                           "control_msgs::action::dds_::FollowJointTrajectory_SendGoal_Request_",
                           "control_msgs::action::dds_::FollowJointTrajectory_SendGoal_Response_");
        uxr::ObjectId get_result =
            peer.requester("/robot/follow_joint_trajectory/_action/get_result",
                           "control_msgs::action::dds_::FollowJointTrajectory_GetResult_Request_",
                           "control_msgs::action::dds_::FollowJointTrajectory_GetResult_Response_");
        // Feedback is a plain topic rather than a service, hence a reader and the full DDS name
        // with "rt".
        uxr::ObjectId feedback =
            peer.reader("rt/robot/follow_joint_trajectory/_action/feedback",
                        "control_msgs::action::dds_::FollowJointTrajectory_FeedbackMessage_");
        std::this_thread::sleep_for(std::chrono::milliseconds(500)); // DDS discovery

        control_msgs__action__FollowJointTrajectory_SendGoal_Response accepted{};
        ASSERT_TRUE(peer.call(send_goal, send_goal_type, request, &accepted, 5000));
        EXPECT_TRUE(accepted.accepted);
        rclc_action_goal_handle_t* handle = nullptr;
        {
            std::lock_guard<std::mutex> guard(g_action.lock);
            EXPECT_EQ(200u, g_action.points);
            // Already set by now: onGoal runs before the acceptance that call() has just received
            // is sent.
            handle = g_action.handle;
        }
        ASSERT_NE(nullptr, handle);

        auto* fb = control_msgs__action__FollowJointTrajectory_FeedbackMessage__create();
        ASSERT_TRUE(rosidl_runtime_c__double__Sequence__init(&fb->feedback.actual.positions, 6));
        // The last of six elements, so the check on the other side also covers the end of the
        // sequence.
        fb->feedback.actual.positions.data[5] = 5.25;
        EXPECT_EQ(RCL_RET_OK, rclc_action_publish_feedback(handle, fb));
        control_msgs__action__FollowJointTrajectory_FeedbackMessage__destroy(fb);
        auto* received = static_cast<control_msgs__action__FollowJointTrajectory_FeedbackMessage*>(
            calloc(1, sizeof(control_msgs__action__FollowJointTrajectory_FeedbackMessage)));
        ASSERT_TRUE(micro_ros_utilities_create_message_memory(
            ROSIDL_GET_MSG_TYPE_SUPPORT(control_msgs, action, FollowJointTrajectory_FeedbackMessage),
            received, client_conf));
        ASSERT_TRUE(peer.take(
            feedback,
            ROSIDL_GET_MSG_TYPE_SUPPORT(control_msgs, action, FollowJointTrajectory_FeedbackMessage),
            received, 5000));
        EXPECT_EQ(0xA3, received->goal_id.uuid[3]) << "rclc stamps the feedback with the goal id";
        ASSERT_EQ(6u, received->feedback.actual.positions.size);
        EXPECT_EQ(5.25, received->feedback.actual.positions.data[5]);
        micro_ros_utilities_destroy_message_memory(
            ROSIDL_GET_MSG_TYPE_SUPPORT(control_msgs, action, FollowJointTrajectory_FeedbackMessage),
            received, client_conf);
        free(received);

        {
            std::lock_guard<std::mutex> guard(g_action.lock);
            g_action.send = true; // before the client asks: refused until its request arrives
        }
        // Leaves time for roughly ten timer ticks while no result request exists. Without the
        // pause the first attempt could already succeed, and the check for a refusal at the front
        // of `returns` would fail.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        control_msgs__action__FollowJointTrajectory_GetResult_Request result_request{};
        // The server finds the goal by this id, so it has to be the one sent with the goal.
        memcpy(result_request.goal_id.uuid, request->goal_id.uuid, 16);
        control_msgs__action__FollowJointTrajectory_GetResult_Response result{};
        // Strings get 64 here because the expected text needs 35 bytes with its terminator, more
        // than the 32 of client_conf.
        micro_ros_utilities_memory_conf_t result_conf{64, 5, 5, nullptr, 0, &heap_->allocator()};
        ASSERT_TRUE(micro_ros_utilities_create_message_memory(
            ROSIDL_GET_MSG_TYPE_SUPPORT(control_msgs, action, FollowJointTrajectory_GetResult_Response),
            &result, result_conf));
        ASSERT_TRUE(peer.call(get_result, result_type, &result_request, &result, 5000));
        EXPECT_EQ(GOAL_STATE_SUCCEEDED, result.status);
        EXPECT_STREQ("Trajectory completed successfully!", result.result.error_string.data);
        micro_ros_utilities_destroy_message_memory(
            ROSIDL_GET_MSG_TYPE_SUPPORT(control_msgs, action, FollowJointTrajectory_GetResult_Response),
            &result, result_conf);
        // onResultTick holds this lock from the send until the code is stored, so the success is
        // in `returns` by the time the lock is obtained. Declared last in the block, the guard is
        // released before the Spinner joins its thread; otherwise a tick waiting for the lock
        // would never end.
        std::lock_guard<std::mutex> guard(g_action.lock);
        ASSERT_GE(g_action.returns.size(), 2u);
        EXPECT_EQ(RCLC_RET_ACTION_WAIT_RESULT_REQUEST, g_action.returns.front());
        EXPECT_EQ(RCL_RET_OK, g_action.returns.back());
    }
    micro_ros_utilities_destroy_message_memory(goal_type, request, client_conf);
    free(request);
    control_msgs__action__FollowJointTrajectory_GetResult_Response__destroy(g_action.result);
    // The executor goes first, as it refers to the timer and the action server; those follow, and
    // down() then removes the node and support they were created with.
    EXPECT_EQ(RCL_RET_OK, rclc_executor_fini(&executor));
    EXPECT_EQ(RCL_RET_OK, rcl_timer_fini(&timer));
    EXPECT_EQ(RCL_RET_OK, rclc_action_server_fini(&server, &node_));
    down();
}

} // namespace
