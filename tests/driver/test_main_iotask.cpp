// The I/O executor task cannot be created: the operator sees the task-creation alarm, and the pass
// goes on without the I/O services.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "runtime_agent.hpp"
#include "runtime_cycle.hpp"

#include "quelvo.h"
#include "main.h"

using namespace runtime_test;
using namespace std::chrono_literals;

namespace
{

TEST_F(CycleTest, FailedIoExecutorTaskRaisesTheTaskCreationAlarm)
{
    TestAgentProcess agent;
    ASSERT_TRUE(agent.running());
    writeConfig(agent.udpPort());
    // Tasks of a boot with one group, in order: the start-up task, the group's interpolation task,
    // the increment task, the executor task, then the I/O executor task.
    sim::failCallAfter("qvCreateTask", 4, 1);
    qvUsrRoot(0, 0, 0, 0, 0, 0, 0, 0, 0, 0);
    ASSERT_TRUE(log_.waitFor("Failed creating the I/O executor task", 30s).has_value()) << alarmSummary();

    // The alarm follows the log line.
    std::vector<sim::AlarmRecord> alarms = alarmsNumbered(8010);
    for (auto deadline = std::chrono::steady_clock::now() + 2s;
         alarms.empty() && std::chrono::steady_clock::now() < deadline; alarms = alarmsNumbered(8010))
        std::this_thread::sleep_for(10ms);
    ASSERT_EQ(alarms.size(), 1u) << alarmSummary();
    EXPECT_EQ(alarms[0].subcode, 4);
    EXPECT_EQ(alarms[0].text, "Velarix2 FAILED TO CREATE TASK");
    EXPECT_FALSE(findAlarm(8011).has_value()) << alarmSummary();
    // The motion side still runs: the agent is pinged and the pass goes on.
    EXPECT_FALSE(log_.waitFor("Micro-ROS PC Agent disconnected", 3s).has_value());
    EXPECT_EQ(sim::getSignal(11124), 1);
}

} // namespace
