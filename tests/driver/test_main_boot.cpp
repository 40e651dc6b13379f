// Boots that never reach a pass: a second instance, and a controller without an agent.
#include <gtest/gtest.h>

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
    writeConfig(9);
    sim::clearConsole();
    qvUsrRoot(0, 0, 0, 0, 0, 0, 0, 0, 0, 0);
    const std::string attempt = "Attempting to connect to micro-ROS PC Agent (at udp://127.0.0.1:9)";
    std::optional<std::string> first = log_.waitFor(attempt, 10s);
    ASSERT_TRUE(first.has_value());
    EXPECT_TRUE(sim::waitForConsole("Velarix2: Waiting for micro-ROS PC Agent (at udp://127.0.0.1:9)\n", 1s));

    // The line comes again at the 10th attempt, each attempt a 1000 ms sleep and a ping.
    std::optional<std::string> again = log_.waitFor(attempt, 30s);
    ASSERT_TRUE(again.has_value());
    EXPECT_GE(stampSeconds(*again) - stampSeconds(*first), 9.9);
    EXPECT_EQ(sim::getSignal(11124), 0);
    EXPECT_FALSE(findAlarm(8011).has_value());
}

} // namespace
