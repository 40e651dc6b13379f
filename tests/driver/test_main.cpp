// The entry point and the start-up task's helpers: the task creation at entry, the status monitor's
// sleep computation, Ros_Sleep's tick truncation and the version report.
#include <gtest/gtest.h>

#include <algorithm>

#include "runtime_fixture.hpp"

#include "quelvo.h"
#include "main.h"
#include "PlatformLib.h"

using namespace runtime_test;

namespace
{

struct MonitorSleepCase
{
    const char* name;
    int periodMs;
    UINT32 lastTick;
    UINT32 nowTick;
    double msPerTick;
    float expectedMs;
};

class MonitorSleepTest : public ::testing::TestWithParam<MonitorSleepCase>
{
};

TEST_P(MonitorSleepTest, SleepsWhatIsLeftOfThePeriod)
{
    const MonitorSleepCase& c = GetParam();
    EXPECT_FLOAT_EQ(Ros_Main_MonitorSleepMs(c.periodMs, c.lastTick, c.nowTick, c.msPerTick), c.expectedMs);
}

INSTANTIATE_TEST_SUITE_P(Cases, MonitorSleepTest,
                         ::testing::Values(
                             // The first pass starts from 0: the tick count is long past any period.
                             MonitorSleepCase{"FirstIterationOfPass", 10, 0, 123456, 1.0, 1.0f},
                             MonitorSleepCase{"WorkShorterThanOneTick", 10, 5000, 5000, 1.0, 10.0f},
                             MonitorSleepCase{"PartOfPeriodUsed", 10, 5000, 5004, 1.0, 6.0f},
                             MonitorSleepCase{"PeriodEqualsElapsed", 10, 5000, 5010, 1.0, 1.0f},
                             MonitorSleepCase{"PeriodExceeded", 10, 5000, 5025, 1.0, 1.0f},
                             MonitorSleepCase{"TickCounterWrapped", 10, 0xFFFFFFFEu, 3, 1.0, 5.0f},
                             MonitorSleepCase{"LongTick", 10, 100, 101, 4.0, 6.0f},
                             MonitorSleepCase{"LongTickPeriodUsedUp", 10, 100, 103, 4.0, 1.0f}),
                         [](const ::testing::TestParamInfo<MonitorSleepCase>& info)
                         { return info.param.name; });

class SleepTest : public RuntimeTest
{
protected:
    void configure(sim::RuntimeSettings& settings) override { settings.tickMs = 4.0; }

    uint64_t ticksSlept(float ms)
    {
        uint64_t before = 0;
        uint64_t after = 0;
        TaskOutcome outcome = runInControllerTask(
            [&]
            {
                before = sim::ticks();
                Ros_Sleep(ms);
                after = sim::ticks();
            });
        EXPECT_TRUE(outcome.finished);
        return after - before;
    }
};

TEST_F(SleepTest, TruncatesToWholeTicks)
{
    // On a 4 ms tick: 1 ms is no wait at all, 10 ms is exactly two ticks and 8 ms two as well. A tick
    // may pass between the clock reads and the sleep, never fewer: the least of three runs counts.
    auto leastTicksSlept = [this](float ms)
    {
        uint64_t least = ticksSlept(ms);
        for (int run = 0; run < 2; run++)
            least = std::min(least, ticksSlept(ms));
        return least;
    };
    struct Row
    {
        float ms;
        uint64_t ticks;
    };
    for (const Row& r :
         {Row{1.0f, 0}, Row{3.9f, 0}, Row{4.0f, 1}, Row{8.0f, 2}, Row{10.0f, 2}, Row{11.9f, 2}})
        EXPECT_EQ(leastTicksSlept(r.ms), r.ticks) << r.ms << " ms";
}

class EntryTest : public RuntimeTest
{
};

TEST_F(EntryTest, FailedStartupTaskRaisesAlarmAndStillExits)
{
    sim::failCall("qvCreateTask");
    qvUsrRoot(1, 2, 3, 4, 5, 6, 7, 8, 9, 10);
    std::optional<sim::AlarmRecord> alarm = findAlarm(8010);
    ASSERT_TRUE(alarm.has_value());
    EXPECT_EQ(alarm->subcode, 0);
    EXPECT_EQ(alarm->text, "Velarix2 FAILED TO CREATE TASK");
    EXPECT_EQ(sim::exitUsrRootCalls(), 1);
}

TEST_F(EntryTest, StartupTaskGetsTheEntryArguments)
{
    // Another instance holds the guard, so the start-up task halts at once in the fatal check.
    ASSERT_EQ(Ros_IsOtherInstanceRunning(), FALSE);
    qvUsrRoot(1, 2, 3, 4, 5, 6, 7, 8, 9, 10);
    EXPECT_EQ(sim::exitUsrRootCalls(), 1);

    std::vector<sim::TaskInfo> tasks = sim::tasks();
    ASSERT_EQ(tasks.size(), 1u);
    EXPECT_EQ(tasks[0].priority, 3);
    EXPECT_EQ(tasks[0].stackSize, 0);
    for (int i = 0; i < 10; i++)
        EXPECT_EQ(tasks[0].args[i], i + 1);
}

TEST_F(EntryTest, VersionReport)
{
    Ros_ReportVersionInfoToController();
    std::vector<sim::ApplicationInfo> reports = sim::applicationInfoReports();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].name, "Velarix2 (humble)");
    EXPECT_EQ(reports[0].version, "0.1.3pre");
    EXPECT_EQ(reports[0].comment, "micro-ROS based ROS 2 interface");
}

} // namespace
