// The increment task against the simulated controller: one move per interpolation period while
// data is pending, merging, lag compensation, and the handling of refused moves.
#include "motion_fixture.hpp"

#include "CommunicationExecutor.h"
#include "ScrivaCheckerAndGenerator.h"

#include <thread>

using motion_test::MotionTest;

namespace
{

void Ros_Test_IncMoveTaskEntry(QV_TASK_ARG, QV_TASK_ARG, QV_TASK_ARG, QV_TASK_ARG, QV_TASK_ARG, QV_TASK_ARG, QV_TASK_ARG,
                               QV_TASK_ARG, QV_TASK_ARG, QV_TASK_ARG)
{
    Ros_MotionControl_IncMoveLoopStart();
}

// A cell in trajectory mode with the robot job waiting, and the increment task running. The
// interpolation tasks stay idle (no trajectory is armed): the tests fill the queue themselves.
class IncMove : public MotionTest
{
protected:
    void SetUp() override
    {
        startMotionCell();
        ASSERT_NO_FATAL_FAILURE(stopInterpolationTasks());
        motion_test::useStatusInputs();
        Ros_ScrivaChecker_ValidateJob();
        ASSERT_TRUE(Ros_MotionControl_StartMotionMode(MODE_TRAJECTORY));
        g_Ros_Communication_AgentIsConnected = TRUE;
        tid_ = qvCreateTask(1, 0, Ros_Test_IncMoveTaskEntry, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0);
        ASSERT_GT(tid_, 0);
        ASSERT_TRUE(sim::waitInterpolationCycles(3));
        start_ = sim::commandedPulses(0);
    }

    void TearDown() override
    {
        if (tid_ > 0)
        {
            qvDeleteTask(tid_);
            sim::waitForTaskEnd(tid_, std::chrono::seconds(2));
        }
        g_Ros_Communication_AgentIsConnected = FALSE;
        motion_test::dropRobotStatus();
        MotionTest::TearDown();
    }

    CtrlGroup* group() { return g_Ros_Controller.ctrlGroups[0]; }

    void queue(UINT64 time, INT32 inc, UINT8 tool = 0)
    {
        IncrementEntry e;
        memset(&e, 0, sizeof(e));
        e.time = time;
        e.posType = POS_TYPE_PULSE_INCREMENT;
        e.tool = tool;
        for (int s = 0; s < 6; s++)
            e.pulseInc[s] = inc;
        ASSERT_TRUE(Ros_MotionControl_AddPulseIncPointToQ(group(), &e));
    }

    bool waitQueueEmptyAndSettled()
    {
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
        while (group()->incQueue.count > 0 && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return sim::waitInterpolationCycles(10) && group()->incQueue.count == 0;
    }

    int32_t advance(int slot = 0) { return sim::commandedPulses(0)[slot] - start_[slot]; }

    int tid_ = -1;
    sim::Pulses start_{};
};

TEST_F(IncMove, IdleTaskSendsNothing)
{
    int before = sim::acceptedIncrementMoves();
    ASSERT_TRUE(sim::waitInterpolationCycles(20));
    EXPECT_EQ(sim::acceptedIncrementMoves(), before);
}

TEST_F(IncMove, OneEntryPerPeriodMovesOncePerCycle)
{
    group()->lastSentTime = 0;
    int before = sim::acceptedIncrementMoves();
    for (int i = 1; i <= 10; i++)
        queue(4 * i, 7);
    ASSERT_TRUE(waitQueueEmptyAndSettled());
    // One move per entry, then one more in which the task sees the last one executed.
    EXPECT_EQ(sim::acceptedIncrementMoves() - before, 11);
    EXPECT_EQ(advance(), 70);
    EXPECT_EQ(group()->lastSentTime, 40u);
}

TEST_F(IncMove, EntriesWithinOnePeriodGoOutTogether)
{
    group()->lastSentTime = 0;
    int before = sim::acceptedIncrementMoves();
    // 4, then the cut step at 5 and the step at 8 (both within one period of 4): two moves in all.
    queue(4, 5);
    queue(5, 1);
    queue(8, 3);
    ASSERT_TRUE(waitQueueEmptyAndSettled());
    EXPECT_EQ(advance(), 9);
    EXPECT_EQ(sim::acceptedIncrementMoves() - before, 2 + 1);
}

TEST_F(IncMove, AnotherToolIsNotMerged)
{
    group()->lastSentTime = 0;
    int before = sim::acceptedIncrementMoves();
    queue(4, 2, 0);
    queue(5, 2, 1);
    ASSERT_TRUE(waitQueueEmptyAndSettled());
    EXPECT_EQ(advance(), 4);
    EXPECT_EQ(sim::acceptedIncrementMoves() - before, 2 + 1);
}

TEST_F(IncMove, UnexecutedIncrementsAreSentAgainButNeverTwice)
{
    group()->lastSentTime = 0;
    sim::dropIncrementMoves(2);
    for (int i = 1; i <= 20; i++)
        queue(4 * i, 10);
    ASSERT_TRUE(waitQueueEmptyAndSettled());
    EXPECT_EQ(advance(), 200) << "every increment executed exactly once";
    EXPECT_FALSE(g_Ros_Controller.bIncMoveError.load());
}

TEST_F(IncMove, ClampedMovesCatchUpWithoutOvershoot)
{
    group()->lastSentTime = 0;
    sim::clampIncrementMoves(6);
    for (int i = 1; i <= 10; i++)
        queue(4 * i, 10);
    ASSERT_TRUE(waitQueueEmptyAndSettled());
    sim::clampIncrementMoves(0);
    ASSERT_TRUE(sim::waitInterpolationCycles(40));
    EXPECT_EQ(advance(), 100);
}

TEST_F(IncMove, EcoModeRefusalIsRetried)
{
    group()->lastSentTime = 0;
    sim::refuseIncrementMoves(-20, 3);
    queue(4, 5);
    ASSERT_TRUE(waitQueueEmptyAndSettled());
    ASSERT_TRUE(sim::waitInterpolationCycles(60)); // the retries are 50 ms apart
    EXPECT_EQ(advance(), 5);
    EXPECT_FALSE(g_Ros_Controller.bIncMoveError.load());
}

class IncMoveRefusal : public IncMove, public ::testing::WithParamInterface<int>
{
};

TEST_P(IncMoveRefusal, RaisesTheErrorFlagAndStopsMotion)
{
    group()->lastSentTime = 0;
    sim::refuseIncrementMoves(GetParam(), 1);
    queue(4, 5);
    queue(8, 5);
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (!g_Ros_Controller.bIncMoveError && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_TRUE(g_Ros_Controller.bIncMoveError.load());
    ASSERT_TRUE(sim::waitInterpolationCycles(5));
    EXPECT_EQ(group()->incQueue.count, 0) << "the stop clears the queues";
    EXPECT_FALSE(Ros_Controller_IsMotionReady());
}

INSTANTIATE_TEST_SUITE_P(Codes, IncMoveRefusal, ::testing::Values(-1, -2, -3, -19));

TEST_F(IncMove, NothingIsSentWhileTheAgentIsLostAndMotionMustStop)
{
    g_nodeConfigSettings.stop_motion_on_disconnect = TRUE;
    g_Ros_Communication_AgentIsConnected = FALSE;
    group()->lastSentTime = 0;
    int before = sim::acceptedIncrementMoves();
    queue(4, 5);
    ASSERT_TRUE(sim::waitInterpolationCycles(10));
    EXPECT_EQ(sim::acceptedIncrementMoves(), before);
    EXPECT_EQ(advance(), 0);
    EXPECT_FALSE(g_Ros_Controller.bIncMoveError.load());
}

} // namespace
