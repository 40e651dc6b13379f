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
    writeConfig(9, "log_to_stdout: false\n");
    qvUsrRoot(0, 0, 0, 0, 0, 0, 0, 0, 0, 0);
    ASSERT_TRUE(
        log_.waitFor("Attempting to connect to micro-ROS PC Agent (at udp://127.0.0.1:9)", 10s).has_value());
    std::this_thread::sleep_for(3s);
    EXPECT_EQ(sim::getSignal(11124), 0);
    EXPECT_FALSE(findAlarm(8011).has_value());
}

} // namespace
