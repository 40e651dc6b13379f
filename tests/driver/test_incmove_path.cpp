// The increment task's cycle with eight groups moving: every increment executed exactly once,
// nothing taken from the controller heap and no log line on the way, also while the controller
// lags behind and the task re-sends what it owes.
#include "motion_fixture.hpp"

#include "CommunicationExecutor.h"
#include "Debug.h"
#include "ScrivaCheckerAndGenerator.h"

#include <filesystem>
#include <thread>

using motion_test::MotionTest;

namespace
{

constexpr int kEntriesPerGroup = 400;
constexpr INT32 kStep = 3; // pulses per entry on every axis

std::string eightGroupCellFile()
{
    return (std::filesystem::path(__FILE__).parent_path() / "../../cells/eight_groups.yaml").string();
}

// What the increment task's path may not touch, read before and after the moves.
struct Footprint
{
    uint32_t heapFree = sim::heapFreeBytes();
    uint64_t mallocs = sim::callCount("qvMalloc");
    uint64_t frees = sim::callCount("qvFree");
    uint64_t logSends = sim::callCount("qvSendTo"); // every log line is also broadcast
};

enum class Lag
{
    None,
    Dropped, // some moves acknowledged but not executed
    Clamped  // every move cut below the step, so the task is always behind
};

struct LagCase
{
    const char* name;
    Lag lag;
};

// The eight-group cell in trajectory mode with the robot job waiting and the increment task
// running; the interpolation tasks are stopped and the test fills the queues itself.
class IncMovePath : public MotionTest, public ::testing::WithParamInterface<LagCase>
{
protected:
    void SetUp() override
    {
        startMotionCell(sim::cell::readCellFile(eightGroupCellFile()));
        ASSERT_EQ(g_Ros_Controller.numGroup, 8);
        ASSERT_NO_FATAL_FAILURE(stopInterpolationTasks());
        motion_test::useStatusInputs();
        Ros_ScrivaChecker_ValidateJob();
        ASSERT_TRUE(Ros_MotionControl_StartMotionMode(MODE_TRAJECTORY));
        g_Ros_Communication_AgentIsConnected = TRUE;
        logToStdout_ = g_nodeConfigSettings.log_to_stdout;
        g_nodeConfigSettings.log_to_stdout = TRUE;
        tid_ = motion_test::startIncMoveTask();
        ASSERT_GT(tid_, 0);
        ASSERT_TRUE(sim::waitForConsole("IncMoveTask Started", std::chrono::seconds(2)));
        ASSERT_TRUE(sim::waitInterpolationCycles(3));
        for (int g = 0; g < 8; g++)
        {
            start_[g] = sim::commandedPulses(g);
            g_Ros_Controller.ctrlGroups[g]->lastSentTime = 0;
            // The test stands in for the stopped interpolation tasks of groups with data.
            g_Ros_Controller.ctrlGroups[g]->hasDataToProcess = TRUE;
        }
    }

    void TearDown() override
    {
        motion_test::endTestTask(tid_);
        g_nodeConfigSettings.log_to_stdout = logToStdout_;
        g_Ros_Communication_AgentIsConnected = FALSE;
        motion_test::dropRobotStatus();
        MotionTest::TearDown();
    }

    static IncrementEntry entry(CtrlGroup* group, int index)
    {
        IncrementEntry e;
        memset(&e, 0, sizeof(e));
        e.time = (UINT64)g_Ros_Controller.interpolPeriod * (index + 1);
        e.posType = POS_TYPE_PULSE_INCREMENT;
        for (int s = 0; s < group->numAxes; s++)
            e.pulseInc[s] = kStep;
        return e;
    }

    // Keeps every group's queue topped up (never full, so an append never waits) until each group
    // was given kEntriesPerGroup entries, one interpolation period apart.
    void feedAllGroups()
    {
        int given[8] = {0};
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        for (bool more = true; more && std::chrono::steady_clock::now() < until;)
        {
            more = false;
            for (int g = 0; g < 8; g++)
            {
                CtrlGroup* group = g_Ros_Controller.ctrlGroups[g];
                while (given[g] < kEntriesPerGroup && Ros_MotionControl_GetQueueCnt(g) < Q_SIZE - 10)
                {
                    IncrementEntry e = entry(group, given[g]);
                    ASSERT_TRUE(Ros_MotionControl_AddPulseIncPointToQ(group, &e)) << "group " << g;
                    given[g]++;
                }
                more = more || given[g] < kEntriesPerGroup;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        ASSERT_FALSE(Ros_MotionControl_HasDataInQueue() < 0);
        for (int g = 0; g < 8; g++)
            ASSERT_EQ(given[g], kEntriesPerGroup) << "group " << g << " was not drained in time";
    }

    bool waitQueuesEmpty()
    {
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (Ros_MotionControl_HasDataInQueue() != 0 && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        return Ros_MotionControl_HasDataInQueue() == 0;
    }

    // Every axis of every group advanced by exactly what was queued.
    bool allGroupsArrived()
    {
        for (int g = 0; g < 8; g++)
        {
            sim::Pulses now = sim::commandedPulses(g);
            for (int s = 0; s < g_Ros_Controller.ctrlGroups[g]->numAxes; s++)
                if (now[s] - start_[g][s] != kEntriesPerGroup * kStep)
                    return false;
        }
        return true;
    }

    ::testing::AssertionResult waitAllGroupsArrived()
    {
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!allGroupsArrived() && std::chrono::steady_clock::now() < until)
            sim::waitInterpolationCycles(1);
        // A few more cycles: an overshoot would show now.
        sim::waitInterpolationCycles(10);
        if (allGroupsArrived())
            return ::testing::AssertionSuccess();
        ::testing::AssertionResult failure = ::testing::AssertionFailure();
        for (int g = 0; g < 8; g++)
            failure << "group " << g << " advanced " << sim::commandedPulses(g)[0] - start_[g][0] << "; ";
        return failure << "expected " << kEntriesPerGroup * kStep;
    }

    BOOL logToStdout_ = FALSE;
    int tid_ = -1;
    sim::Pulses start_[8]{};
};

TEST_P(IncMovePath, EightMovingGroupsTakeNoHeapAndLogNothing)
{
    const LagCase& c = GetParam();
    if (c.lag == Lag::Dropped)
        sim::dropIncrementMoves(5);
    if (c.lag == Lag::Clamped)
        sim::clampIncrementMoves(kStep - 1);
    sim::clearConsole();
    const Footprint before;
    const uint64_t movesBefore = sim::acceptedIncrementMoves();

    ASSERT_NO_FATAL_FAILURE(feedAllGroups());
    ASSERT_TRUE(waitQueuesEmpty());
    sim::clampIncrementMoves(0); // let a lagging controller catch up
    EXPECT_TRUE(waitAllGroupsArrived());

    const Footprint after;
    EXPECT_GE(sim::acceptedIncrementMoves() - movesBefore, kEntriesPerGroup)
        << "one move a cycle for all groups";
    EXPECT_EQ(after.heapFree, before.heapFree);
    EXPECT_EQ(after.mallocs, before.mallocs);
    EXPECT_EQ(after.frees, before.frees);
    EXPECT_EQ(after.logSends, before.logSends);
    EXPECT_EQ(sim::consoleText(), "");
    EXPECT_FALSE(g_Ros_Controller.bIncMoveError.load());

    // Both log detectors are live: a silent pass above is not for want of a socket or a capture.
    Ros_Debug_BroadcastMsg("probe line");
    EXPECT_EQ(sim::callCount("qvSendTo"), after.logSends + 1);
    EXPECT_NE(sim::consoleText().find("probe line"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Controller, IncMovePath,
                         ::testing::Values(LagCase{"keepingUp", Lag::None},
                                           LagCase{"droppingMoves", Lag::Dropped},
                                           LagCase{"clampingMoves", Lag::Clamped}),
                         [](const ::testing::TestParamInfo<LagCase>& info)
                         { return std::string(info.param.name); });

} // namespace
