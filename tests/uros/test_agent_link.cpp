// Ping without a session, time synchronisation, and what every call does once the agent is gone.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <functional>
#include <thread>

#include <sensor_msgs/msg/joint_state.h>
#include <std_srvs/srv/trigger.h>

#include "node_fixture.hpp"

namespace
{

using Clock = std::chrono::steady_clock;

// Runs the client library against an agent steered by JSON commands, and checks return codes,
// elapsed times and heap use while that agent answers, stays silent or is gone. The tests share
// the fixture's options, support, node and heap. A typical test switches a fault on through
// agent(), times the calls with the steady clock, then switches the fault off before it needs
// answers again. Epoch values are compared with the system's real-time clock instead.
double secondsSince(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Uses the real-time clock because a synchronised epoch counts from 1970, while the steady clock
// has an arbitrary origin. Seconds are widened to 64 bits before the multiplication, so 2 s and 5
// ns give 2000000005 without overflow.
int64_t wallNanos()
{
    timespec t{};
    clock_gettime(CLOCK_REALTIME, &t);
    return static_cast<int64_t>(t.tv_sec) * 1000000000LL + t.tv_nsec;
}

class AgentLink : public uros_test::NodeFixture
{
};

TEST_F(AgentLink, PingNeedsNoSessionAndFailsWithinItsTimeout)
{
    initOptions();
    // This points into init_options_ itself, so an address set through it below also changes where
    // the last ping goes.
    rmw_init_options_t* rmw = rcl_init_options_get_rmw_init_options(&init_options_);
    EXPECT_EQ(RMW_RET_OK, rmw_uros_ping_agent_options(1000, 1, rmw));
    // The reply has to be a failure: had the ping opened a session, the agent would have a client
    // to report.
    EXPECT_FALSE(agent_->command(R"({"cmd": "wait_client", "timeout": 0.2})").ok())
        << "a ping opens no session";

    agent(R"({"cmd": "pings", "on": false})");
    Clock::time_point start = Clock::now();
    EXPECT_EQ(RMW_RET_ERROR, rmw_uros_ping_agent_options(200, 2, rmw));
    // The tolerance tells attempt counts apart: one attempt would take about 0.2 s and three about
    // 0.6 s, both outside 0.25 to 0.55 s.
    EXPECT_NEAR(0.4, secondsSince(start), 0.15) << "two attempts of 200 ms";
    agent(R"({"cmd": "pings", "on": true})");

    // A port of five digits is a valid agent address.
    EXPECT_EQ(RMW_RET_OK, rmw_uros_options_set_udp_address("127.0.0.1", "65535", rmw));
    // 65536 is one more than a 16-bit port can hold.
    EXPECT_EQ(RMW_RET_INVALID_ARGUMENT, rmw_uros_options_set_udp_address("127.0.0.1", "65536", rmw));
    EXPECT_EQ(RMW_RET_INVALID_ARGUMENT, rmw_uros_options_set_udp_address("127.0.0.1", "88x", rmw));
    // Sixteen characters, one more than the longest dotted IPv4 address.
    EXPECT_EQ(RMW_RET_INVALID_ARGUMENT, rmw_uros_options_set_udp_address("1234567890123456", "8888", rmw));
    // The key is an ordinary number here; the null options are what gets refused.
    EXPECT_EQ(RMW_RET_INVALID_ARGUMENT, rmw_uros_options_set_client_key(1, nullptr));
    rcl_reset_error();
    EXPECT_EQ(RMW_RET_ERROR, rmw_uros_ping_agent_options(100, 1, rmw)) << "nobody listens on that port";
}

TEST_F(AgentLink, EpochIsZeroWithoutASessionAndSynchronisedOnlyAfterASuccessfulSync)
{
    EXPECT_EQ(0, rmw_uros_epoch_nanos());
    EXPECT_EQ(0, rmw_uros_epoch_millis());
    EXPECT_FALSE(rmw_uros_epoch_synchronized());
    EXPECT_EQ(RMW_RET_ERROR, rmw_uros_sync_session(100)) << "no session to synchronise";
    rcl_reset_error();

    initNode("driver", "");
    // Opening a session does not synchronise the clock by itself; that takes an explicit sync.
    EXPECT_FALSE(rmw_uros_epoch_synchronized());
    EXPECT_EQ(RMW_RET_OK, rmw_uros_sync_session(1000));
    EXPECT_TRUE(rmw_uros_epoch_synchronized());
    // The agent runs on this machine: its clock is ours.
    EXPECT_NEAR(static_cast<double>(wallNanos()), static_cast<double>(rmw_uros_epoch_nanos()), 50e6);
    EXPECT_EQ(rmw_uros_epoch_nanos() / 1000000, rmw_uros_epoch_millis());

    // A sync whose answer is lost leaves the epoch unsynchronised (the offset of the last good one
    // is still applied), until the next one succeeds.
    agent(R"({"cmd": "drop", "on": true, "direction": "out"})");
    EXPECT_EQ(RMW_RET_ERROR, rmw_uros_sync_session(100));
    EXPECT_FALSE(rmw_uros_epoch_synchronized());
    EXPECT_NEAR(static_cast<double>(wallNanos()), static_cast<double>(rmw_uros_epoch_nanos()), 50e6);
    // Answers must get through again before the next sync, or it would time out like the last one.
    agent(R"({"cmd": "drop", "on": false})");
    EXPECT_EQ(RMW_RET_OK, rmw_uros_sync_session(1000));
    EXPECT_TRUE(rmw_uros_epoch_synchronized());
}

// While one task waits for an answer the agent never sends, the calls other tasks make for every
// log line, stamp and best-effort sample come back at once.
TEST_F(AgentLink, LogStampAndBestEffortPublishDoNotWaitBehindAnotherTasksLostAnswer)
{
    initNode("driver", "robot");
    rcl_publisher_t best_effort;
    ASSERT_EQ(RCL_RET_OK, rclc_publisher_init_best_effort(
                              &best_effort, &node_, ROSIDL_GET_MSG_TYPE_SUPPORT(sensor_msgs, msg, JointState),
                              "joint_states"));
    sensor_msgs__msg__JointState* message = sensor_msgs__msg__JointState__create();
    // This has to succeed before answers are dropped, because the stamps checked in the loop rely
    // on its offset.
    ASSERT_EQ(RMW_RET_OK, rmw_uros_sync_session(1000));

    struct Wait
    {
        const char* name;
        std::function<rmw_ret_t()> call;
    };
    // Each wait lasts 600 ms so that it outlives the probing: 100 ms of head start plus 20 rounds
    // of 10 ms is about 300 ms, which leaves as much again to spare.
    const Wait waits[] = {
        {"sync", [] { return rmw_uros_sync_session(600); }},
        {"in-session ping", [] { return rmw_uros_ping_agent(600, 1); }},
    };
    agent(R"({"cmd": "drop", "on": true, "direction": "out"})");
    agent(R"({"cmd": "pings", "on": false})");
    for (const Wait& wait : waits)
    {
        SCOPED_TRACE(wait.name);
        Clock::time_point wait_start = Clock::now();
        // Starts as OK, so the check for an error passes only if the waiter really stored one. The
        // waiter writes it and this thread reads it after join(), so it needs no lock.
        rmw_ret_t waited = RMW_RET_OK;
        std::thread waiter([&] { waited = wait.call(); });
        std::this_thread::sleep_for(std::chrono::milliseconds(100)); // the waiter is in its wait now
        // Keeps the worst round. The clock covers the calls but not the 10 ms pause, so one
        // blocked call is enough to break the 5 ms limit.
        double slowest = 0;
        int64_t stamp = 0;
        int64_t wall = 0;
        rcl_ret_t published = RCL_RET_OK;
        for (int i = 0; i < 20; ++i)
        {
            Clock::time_point start = Clock::now();
            stamp = rmw_uros_epoch_nanos(); // what every log line and stamp reads
            wall = wallNanos();
            (void)rmw_uros_epoch_synchronized(); // what a status report reads
            published = rcl_publish(&best_effort, message, nullptr);
            slowest = std::max(slowest, secondsSince(start));
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        // Taken before join(), which would add the rest of the wait. The waiter started after
        // wait_start and waits 0.6 s, so a smaller value proves that the calls overlapped it.
        double in_wait = secondsSince(wait_start);
        waiter.join();
        EXPECT_LT(in_wait, 0.6) << "all calls were made while the other task waited";
        EXPECT_EQ(RMW_RET_ERROR, waited) << "the answer was lost";
        EXPECT_LT(slowest, 0.005);
        EXPECT_NEAR(static_cast<double>(wall), static_cast<double>(stamp), 50e6);
        EXPECT_EQ(RCL_RET_OK, published);
    }
    agent(R"({"cmd": "drop", "on": false})");
    agent(R"({"cmd": "pings", "on": true})");
    sensor_msgs__msg__JointState__destroy(message);
    EXPECT_EQ(RCL_RET_OK, rcl_publisher_fini(&best_effort, &node_));
}

TEST_F(AgentLink, WhenTheAgentIsGoneEveryCallFailsInTimeAndFinalisingLeaksNothing)
{
    // Read before initNode(), so that the session, the node and the entities all count in the
    // final comparison.
    const uint32_t baseline = heap_->freeBytes();
    initNode("driver", "robot");
    rcl_publisher_t reliable, best_effort;
    ASSERT_EQ(RCL_RET_OK, rclc_publisher_init_default(
                              &reliable, &node_, ROSIDL_GET_MSG_TYPE_SUPPORT(sensor_msgs, msg, JointState),
                              "joint_states"));
    ASSERT_EQ(RCL_RET_OK, rclc_publisher_init(&best_effort, &node_,
                                              ROSIDL_GET_MSG_TYPE_SUPPORT(sensor_msgs, msg, JointState),
                                              "fast", &rmw_qos_profile_sensor_data));
    rcl_service_t service;
    ASSERT_EQ(RCL_RET_OK,
              rclc_service_init_default(&service, &node_, ROSIDL_GET_SRV_TYPE_SUPPORT(std_srvs, srv, Trigger),
                                        "reset_error"));
    rclc_executor_t executor = rclc_executor_get_zero_initialized_executor();
    ASSERT_EQ(RCL_RET_OK, rclc_executor_init(&executor, &support_.context, 1, &heap_->allocator()));
    // The executor keeps pointers to these two messages, so they must live until it is finalised.
    std_srvs__srv__Trigger_Request request{};
    std_srvs__srv__Trigger_Response response{};
    ASSERT_EQ(RCL_RET_OK,
              rclc_executor_add_service(&executor, &service, &request, &response, [](const void*, void*) {}));
    sensor_msgs__msg__JointState* message = sensor_msgs__msg__JointState__create();
    // Succeeds while the agent is there, which ties the failure of the same call below to the
    // agent's absence.
    EXPECT_EQ(RCL_RET_OK, rcl_publish(&reliable, message, nullptr));

    agent(R"({"cmd": "disappear"})");

    Clock::time_point start = Clock::now();
    EXPECT_NE(RCL_RET_OK, rcl_publish(&reliable, message, nullptr));
    EXPECT_LT(secondsSince(start), 1.5) << "reliable publish waits at most its 1000 ms";
    EXPECT_EQ(RCL_RET_OK, rcl_publish(&best_effort, message, nullptr)) << "best effort just goes out";

    // Its creation is expected to fail, so it is not finalised with the others.
    rcl_publisher_t late;
    start = Clock::now();
    EXPECT_NE(RCL_RET_OK,
              rclc_publisher_init_default(&late, &node_,
                                          ROSIDL_GET_MSG_TYPE_SUPPORT(sensor_msgs, msg, JointState), "late"));
    EXPECT_LT(secondsSince(start), 1.5) << "entity creation waits at most its 1000 ms";
    rcl_reset_error();

    // One limit covers three calls: 100 ms of ping, 100 ms of sync and a spin of 1000 * 1000 ns,
    // which is 1 ms. That is about 0.2 s against 0.5 s allowed.
    start = Clock::now();
    EXPECT_NE(RMW_RET_OK,
              rmw_uros_ping_agent_options(100, 1, rcl_init_options_get_rmw_init_options(&init_options_)));
    EXPECT_NE(RMW_RET_OK, rmw_uros_sync_session(100));
    EXPECT_EQ(RCL_RET_OK, rclc_executor_spin_some(&executor, 1000 * 1000));
    EXPECT_LT(secondsSince(start), 0.5);
    rcl_reset_error();

    start = Clock::now();
    sensor_msgs__msg__JointState__destroy(message);
    // The executor goes first because it refers to the service, and the entities go before the
    // node they were created on.
    EXPECT_EQ(RCL_RET_OK, rclc_executor_fini(&executor));
    EXPECT_EQ(RCL_RET_OK, rcl_service_fini(&service, &node_));
    EXPECT_EQ(RCL_RET_OK, rcl_publisher_fini(&best_effort, &node_));
    EXPECT_EQ(RCL_RET_OK, rcl_publisher_fini(&reliable, &node_));
    finiNode();
    EXPECT_LT(secondsSince(start), 0.5) << "finalising does not wait for the missing agent";
    EXPECT_EQ(baseline, heap_->freeBytes());

    // The agent comes back as a fresh one: a new pass connects again.
    agent(R"({"cmd": "reappear"})");
    // Uses the same fixture objects and names as before, so anything left over from the first pass
    // would get in the way here.
    initNode("driver", "robot");
    rcl_publisher_t again;
    EXPECT_EQ(RCL_RET_OK,
              rclc_publisher_init_default(
                  &again, &node_, ROSIDL_GET_MSG_TYPE_SUPPORT(sensor_msgs, msg, JointState), "joint_states"));
    EXPECT_EQ(RCL_RET_OK, rcl_publisher_fini(&again, &node_));
}

TEST_F(AgentLink, SessionRefusedWhenNoAgentAnswers)
{
    initOptions();
    agent(R"({"cmd": "disappear"})");
    // Keep it short: one attempt is enough to show the refusal path.
    rmw_init_options_t* rmw = rcl_init_options_get_rmw_init_options(&init_options_);
    // Asserted, because the rest of the test depends on the session trying this address.
    ASSERT_EQ(RMW_RET_OK, rmw_uros_options_set_udp_address("127.0.0.1", "9", rmw));
    // Read after initOptions(), so the options, which outlive the refused session, do not count as
    // a leak.
    const uint32_t baseline = heap_->freeBytes();
    Clock::time_point start = Clock::now();
    EXPECT_NE(RCL_RET_OK,
              rclc_support_init_with_options(&support_, 0, nullptr, &init_options_, &heap_->allocator()));
    EXPECT_LT(secondsSince(start), 12.0);
    EXPECT_EQ(baseline, heap_->freeBytes()) << "a refused session keeps nothing";
    rcl_reset_error();
}

} // namespace
