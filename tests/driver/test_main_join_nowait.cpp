// The joins of the executor tasks cannot wait: the teardown stops in the fatal check, and never
// frees the node, the support and the executors under a task that may still use them.
#include <gtest/gtest.h>

#include <string>

#include "runtime_agent.hpp"
#include "runtime_cycle.hpp"

#include "quelvo.h"
#include "main.h"

using namespace runtime_test;
using namespace std::chrono_literals;

namespace
{

TEST_F(CycleTest, JoinThatCannotWaitNeverCleansUp)
{
    TestAgentProcess agent;
    ASSERT_TRUE(agent.running());
    writeConfig(agent.udpPort());
    qvUsrRoot(0, 0, 0, 0, 0, 0, 0, 0, 0, 0);
    ASSERT_TRUE(log_.waitFor("Initialization complete.", 30s).has_value()) << alarmSummary();

    ASSERT_TRUE(agent.commandOk("{\"cmd\": \"disappear\"}"));
    // The teardown sleeps a second before its first motion test, and joins only after that.
    ASSERT_TRUE(log_.waitFor("Waiting for motion to stop before releasing memory", 20s).has_value());
    sim::failCall("qvSemTake:forever", -1);

    std::optional<std::string> halted = log_.waitFor("velarixAssert: Cannot join", 10s);
    ASSERT_TRUE(halted.has_value()) << alarmSummary();
    std::optional<sim::AlarmRecord> fatal = findAlarm(8011);
    ASSERT_TRUE(fatal.has_value());
    EXPECT_TRUE(fatal->subcode == 64 || fatal->subcode == 65) << alarmSummary();
    EXPECT_FALSE(log_.waitFor("Shutdown complete", 4s).has_value());
    EXPECT_EQ(sim::getSignal(11127), 1);
    sim::clearCallFailures();
}

} // namespace
