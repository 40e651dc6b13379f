// Boots that never reach a pass: a second instance, and a controller without an agent.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "runtime_agent.hpp"
#include "runtime_cycle.hpp"

#include "quelvo.h"
#include "PlatformLib.h"
#include "main.h"

using namespace runtime_test;
using namespace std::chrono_literals;

namespace
{

TEST_F(CycleTest, SecondInstanceHaltsBeforeItsBootLines)
{
    ASSERT_EQ(Ros_IsOtherInstanceRunning(), FALSE);
    qvUsrRoot(0, 0, 0, 0, 0, 0, 0, 0, 0, 0);

    std::optional<std::string> line = log_.next(3s);
    ASSERT_TRUE(line.has_value());
    EXPECT_EQ(stripStamp(*line), "velarixAssert: Velarix2 - Multiple Instances (subcode: 20)");
    std::optional<sim::AlarmRecord> fatal = findAlarm(8011);
    ASSERT_TRUE(fatal.has_value());
    EXPECT_EQ(fatal->subcode, 20);

    std::vector<sim::SignalWrite> writes = driverOutputWrites();
    ASSERT_EQ(writes.size(), 2u);
    EXPECT_EQ(writes[0].address, 11127u);
    EXPECT_EQ(writes[1].address, 11122u);
    EXPECT_TRUE(sim::applicationInfoReports().empty());
}

TEST_F(CycleTest, WithoutAgentTheConnectionIsAttemptedForever)
{
    // A port that takes the pings and never answers: every attempt is a 1000 ms sleep and a ping
    // that waits its 1000 ms out.
    sim::UdpReceiver silentAgent(0, "127.0.0.1");
    std::atomic<bool> listening{true};
    std::mutex pingsLock;
    std::vector<std::chrono::steady_clock::time_point> pings;
    std::thread counter(
        [&]
        {
            while (listening)
            {
                if (silentAgent.receive(100ms))
                {
                    std::lock_guard<std::mutex> lock(pingsLock);
                    pings.push_back(std::chrono::steady_clock::now());
                }
            }
        });
    auto pingsBetween =
        [&](std::chrono::steady_clock::time_point from, std::chrono::steady_clock::time_point to)
    {
        std::lock_guard<std::mutex> lock(pingsLock);
        return std::count_if(pings.begin(), pings.end(), [&](auto t) { return t > from && t < to; });
    };

    writeConfig(silentAgent.port());
    sim::clearConsole();
    qvUsrRoot(0, 0, 0, 0, 0, 0, 0, 0, 0, 0);
    const std::string attempt = "Attempting to connect to micro-ROS PC Agent (at udp://127.0.0.1:" +
                                std::to_string(silentAgent.port()) + ")";
    std::optional<std::string> first = log_.waitFor(attempt, 10s);
    auto firstSeen = std::chrono::steady_clock::now();
    ASSERT_TRUE(first.has_value());
    EXPECT_TRUE(sim::waitForConsole("Velarix2: Waiting for micro-ROS PC Agent (at udp://127.0.0.1:" +
                                        std::to_string(silentAgent.port()) + ")\n",
                                    1s));

    // The line comes again at the 10th attempt, before its ping: nine pings lie between the two
    // lines (the last of them a whole sleep before the second line).
    std::optional<std::string> again = log_.waitFor(attempt, 40s);
    auto againSeen = std::chrono::steady_clock::now();
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(pingsBetween(firstSeen, againSeen - 500ms), 9);
    EXPECT_GE(stampSeconds(*again) - stampSeconds(*first), 9.9);
    EXPECT_EQ(sim::getSignal(11124), 0);
    EXPECT_FALSE(findAlarm(8011).has_value());
    listening = false;
    counter.join();
}

} // namespace
