// The executor task's join semaphore cannot be created: the pass stops in the fatal check before the
// task exists, instead of running a task that no teardown can wait for.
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

TEST_F(CycleTest, JoinSemaphoreThatCannotBeCreatedStopsThePass)
{
    TestAgentProcess agent;
    ASSERT_TRUE(agent.running());
    writeConfig(agent.udpPort());
    // Binary semaphores of a pass with one group: the group's queue lock, then the join semaphore.
    sim::failCallAfter("qvSemBCreate", 1, 1);
    size_t tasksAtBoot = 0;
    qvUsrRoot(0, 0, 0, 0, 0, 0, 0, 0, 0, 0);
    ASSERT_TRUE(log_.waitFor("Checking validity of robot job", 30s).has_value()) << alarmSummary();
    tasksAtBoot = sim::tasks().size();

    ASSERT_TRUE(log_.waitFor("velarixAssert: Cannot join executor task (subcode: 64)", 10s).has_value())
        << alarmSummary();
    std::optional<sim::AlarmRecord> fatal = findAlarm(8011);
    ASSERT_TRUE(fatal.has_value());
    EXPECT_EQ(fatal->subcode, 64);
    EXPECT_EQ(fatal->text, "Cannot join executor task");
    EXPECT_EQ(sim::tasks().size(), tasksAtBoot) << "no executor task without its join";
    EXPECT_FALSE(log_.waitFor("Initialization complete.", 2s).has_value());
}

} // namespace
