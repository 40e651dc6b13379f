// The increment task against the simulated controller: one move per interpolation period while
// data is pending, merging, lag compensation, and the handling of refused moves.
#include "motion_fixture.hpp"

#include "CommunicationExecutor.h"
#include "ScrivaCheckerAndGenerator.h"

#include <mutex>
#include <thread>
#include <vector>

using motion_test::MotionTest;

// Every move request the increment task hands to the controller, with the controller's time and
// answer and how many entries group 0's queue held at that moment.
struct MoveRecord
{
    double ms;
    INT32 inc[MAX_PULSE_AXES];
    int queued;
    int result;
};
static std::mutex g_movesLock;
static std::vector<MoveRecord> g_moves;

extern "C" int __real_qvExRcsIncrementMove(const QV_INC_MOVE_SEND_DATA* request);
extern "C" int __wrap_qvExRcsIncrementMove(const QV_INC_MOVE_SEND_DATA* request)
{
    MoveRecord r;
    r.ms = sim::nowMs();
    memcpy(r.inc, request->grp[0].inc, sizeof(r.inc));
    CtrlGroup* group = g_Ros_Controller.ctrlGroups[0];
    r.queued = group ? group->incQueue.count.load() : -1;
    r.result = __real_qvExRcsIncrementMove(request);
    std::lock_guard<std::mutex> guard(g_movesLock);
    g_moves.push_back(r);
    return r.result;
}

namespace
{

std::vector<MoveRecord> recordedMoves()
{
    std::lock_guard<std::mutex> guard(g_movesLock);
    return g_moves;
}

void forgetMoves()
{
    std::lock_guard<std::mutex> guard(g_movesLock);
    g_moves.clear();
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
        beforeTheTaskStarts();
        tid_ = motion_test::startIncMoveTask();
        ASSERT_GT(tid_, 0);
        ASSERT_TRUE(sim::waitInterpolationCycles(3));
        start_ = sim::commandedPulses(0);
        // No trajectory is armed and the interpolation tasks are gone: the test stands in for them.
        group()->hasDataToProcess = TRUE;
        forgetMoves();
    }

    void TearDown() override
    {
        motion_test::endTestTask(tid_);
        g_Ros_Communication_AgentIsConnected = FALSE;
        motion_test::dropRobotStatus();
        MotionTest::TearDown();
    }

    // Settings the increment task reads without a lock are made before it runs.
    virtual void beforeTheTaskStarts() {}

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

    // Entries one period apart, all of them handed to the queue at once, so that the increment task
    // finds them together.
    void queueAtOnce(int count, INT32 inc)
    {
        IncrementQueue* q = &group()->incQueue;
        ASSERT_EQ(qvSemTake(q->lock, Q_LOCK_TIMEOUT), 0);
        for (int i = 0; i < count; i++)
        {
            IncrementEntry& e = q->entries[(q->head + q->count) % Q_SIZE];
            memset(&e, 0, sizeof(e));
            e.time = (UINT64)g_Ros_Controller.interpolPeriod * (i + 1);
            e.posType = POS_TYPE_PULSE_INCREMENT;
            for (int s = 0; s < 6; s++)
                e.pulseInc[s] = inc;
            q->count++;
        }
        qvSemGive(q->lock);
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
    const uint64_t before = sim::acceptedIncrementMoves();
    ASSERT_TRUE(sim::waitInterpolationCycles(20));
    EXPECT_EQ(sim::acceptedIncrementMoves(), before);
}

TEST_F(IncMove, OneEntryPerPeriodMovesOncePerCycle)
{
    group()->lastSentTime = 0;
    const uint64_t before = sim::acceptedIncrementMoves();
    for (int i = 1; i <= 10; i++)
        queue(4 * i, 7);
    ASSERT_TRUE(waitQueueEmptyAndSettled());
    // One move per entry, then one more in which the task sees the last one executed.
    EXPECT_EQ(sim::acceptedIncrementMoves() - before, 11u);
    EXPECT_EQ(advance(), 70);
    EXPECT_EQ(group()->lastSentTime, 40u);
}

TEST_F(IncMove, EntriesWithinOnePeriodGoOutTogether)
{
    group()->lastSentTime = 0;
    const uint64_t before = sim::acceptedIncrementMoves();
    // 4, then the cut step at 5 and the step at 8 (both within one period of 4): two moves in all.
    queue(4, 5);
    queue(5, 1);
    queue(8, 3);
    ASSERT_TRUE(waitQueueEmptyAndSettled());
    EXPECT_EQ(advance(), 9);
    EXPECT_EQ(sim::acceptedIncrementMoves() - before, 2u + 1);
}

TEST_F(IncMove, AnotherToolIsNotMerged)
{
    group()->lastSentTime = 0;
    const uint64_t before = sim::acceptedIncrementMoves();
    queue(4, 2, 0);
    queue(5, 2, 1);
    ASSERT_TRUE(waitQueueEmptyAndSettled());
    EXPECT_EQ(advance(), 4);
    EXPECT_EQ(sim::acceptedIncrementMoves() - before, 2u + 1);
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

// One move acknowledged but not executed: the next cycle re-sends what is owed capped at the last
// step (never the whole remainder at once), and the cycle after that takes no entry.
TEST_F(IncMove, ALaggingCycleIsCappedAndTheNextOneTakesNothing)
{
    group()->lastSentTime = 0;
    sim::dropIncrementMoves(1);
    ASSERT_NO_FATAL_FAILURE(queueAtOnce(20, 10));
    ASSERT_TRUE(waitQueueEmptyAndSettled());
    EXPECT_EQ(advance(), 200);

    std::vector<MoveRecord> moves = recordedMoves();
    ASSERT_GE(moves.size(), 21u);
    for (size_t i = 0; i < moves.size(); i++)
        EXPECT_LE(std::abs(moves[i].inc[0]), 10) << "move " << i << " sent more than one step";
    // Entries left in the queue at each move: one fewer each cycle, except in the cycle after the
    // shortfall was seen (the second move).
    std::vector<int> queued;
    for (const MoveRecord& m : moves)
        queued.push_back(m.queued);
    std::vector<int> expected = {19, 18, 18};
    for (int left = 17; left >= 0; left--)
        expected.push_back(left);
    queued.resize(expected.size());
    EXPECT_EQ(queued, expected);
}

// A controller that executes at most 6 pulses of a 10-pulse step: the task re-sends what is owed,
// never more than the previous step in one cycle, until everything is executed exactly once.
TEST_F(IncMove, ClampedMovesAreCappedAtThePreviousStep)
{
    group()->lastSentTime = 0;
    sim::clampIncrementMoves(6);
    ASSERT_NO_FATAL_FAILURE(queueAtOnce(10, 10));
    ASSERT_TRUE(waitQueueEmptyAndSettled());
    ASSERT_TRUE(sim::waitInterpolationCycles(40));
    sim::clampIncrementMoves(0);
    ASSERT_TRUE(sim::waitInterpolationCycles(20));
    EXPECT_EQ(advance(), 100);
    std::vector<MoveRecord> moves = recordedMoves();
    ASSERT_FALSE(moves.empty());
    for (size_t i = 0; i < moves.size(); i++)
        EXPECT_LE(std::abs(moves[i].inc[0]), 10) << "move " << i << " re-sent the whole remainder";
}

// Eco mode on every try: the first refusal, a retry at once and then one every 50 ms, 100 retries in
// all, then the error and the stop.
TEST_F(IncMove, EcoModeIsRetriedAHundredTimesFiftyMillisecondsApart)
{
    group()->lastSentTime = 0;
    sim::refuseIncrementMoves(-20, 1000);
    queue(4, 5);
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!g_Ros_Controller.bIncMoveError && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_TRUE(g_Ros_Controller.bIncMoveError.load());
    sim::refuseIncrementMoves(-20, 0);

    std::vector<MoveRecord> moves = recordedMoves();
    ASSERT_EQ(moves.size(), 101u) << "the first try and 100 retries";
    for (const MoveRecord& m : moves)
        EXPECT_EQ(m.result, -20);
    EXPECT_LT(moves[1].ms - moves[0].ms, 10.0) << "the first retry goes out at once";
    for (size_t i = 2; i < moves.size(); i++)
    {
        EXPECT_GE(moves[i].ms - moves[i - 1].ms, 49.0) << "retry " << i;
        EXPECT_LT(moves[i].ms - moves[i - 1].ms, 150.0) << "retry " << i;
    }
    EXPECT_GE(moves.back().ms - moves[1].ms, 4950.0 - 1.0);
    EXPECT_EQ(group()->incQueue.count, 0) << "the stop clears the queues";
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
    // The stop waits for the (absent) interpolation tasks before it clears.
    until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    while ((group()->incQueue.count != 0 || g_Ros_Controller.bStopMotion) &&
           std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(group()->incQueue.count, 0) << "the stop clears the queues";
    EXPECT_FALSE(Ros_Controller_IsMotionReady());
}

INSTANTIATE_TEST_SUITE_P(Codes, IncMoveRefusal, ::testing::Values(-1, -2, -3, -19));

// Each refusal has its own log line (or none) and PFL verdict; all of them end in the error flag
// and a stop.
struct RefusalRow
{
    const char* name;
    int code;
    int refusals;
    bool pflEnabled;
    bool heldAtTheRefusal;
    const char* line; // nullptr: no line of the refusal table
    bool pflDuringMove;
};

class IncMoveRefusalTable : public IncMove, public ::testing::WithParamInterface<RefusalRow>
{
protected:
    void beforeTheTaskStarts() override
    {
        g_nodeConfigSettings.log_to_stdout = TRUE;
        g_Ros_Controller.bPFLEnabled = GetParam().pflEnabled;
    }

    void TearDown() override
    {
        IncMove::TearDown();
        g_Ros_Controller.bPFLEnabled = FALSE;
        g_nodeConfigSettings.log_to_stdout = FALSE;
    }
};

TEST_P(IncMoveRefusalTable, EachRefusalIsLoggedAndStopsMotion)
{
    const RefusalRow& r = GetParam();
    group()->lastSentTime = 0;
    sim::clearConsole();
    sim::refuseIncrementMoves(r.code, r.refusals);
    if (r.heldAtTheRefusal)
        sim::setExternalHold(true); // seen by the status update that follows the refusal
    queue(4, 5);

    EXPECT_TRUE(sim::waitForConsole("Stopping all motion", std::chrono::seconds(10))) << sim::consoleText();
    EXPECT_TRUE(g_Ros_Controller.bIncMoveError.load());
    EXPECT_EQ(g_Ros_Controller.bPFLduringRosMove.load(), r.pflDuringMove);
    const std::string console = sim::consoleText();
    if (r.line)
        EXPECT_NE(console.find(r.line), std::string::npos) << console;
    else
        EXPECT_EQ(console.find("qvExRcsIncrementMove returned"), std::string::npos) << console;

    sim::setExternalHold(false);
}

INSTANTIATE_TEST_SUITE_P(
    Codes, IncMoveRefusalTable,
    ::testing::Values(
        RefusalRow{"minus3", -3, 1, false, false, "qvExRcsIncrementMove returned: -3 (ctrl_grp = 1)", false},
        RefusalRow{"minus1Pfl", -1, 1, true, false,
                   "qvExRcsIncrementMove returned UNREADY: -1 (Could be PFL Active)", true},
        RefusalRow{"minus1PflWhileHeld", -1, 1, true, true, nullptr, false},
        RefusalRow{"minus19Pfl", -19, 1, true, false, "qvExRcsIncrementMove returned PFL Active", true},
        RefusalRow{"minus19", -19, 1, false, false, "qvExRcsIncrementMove returned: -19", false},
        RefusalRow{"minus1", -1, 1, false, false,
                   "qvExRcsIncrementMove returned -1 (Not executing WAIT instruction)", false},
        RefusalRow{"minus2", -2, 1, false, false, "qvExRcsIncrementMove returned: -2", false},
        // The first try and 100 more, 50 ms apart.
        RefusalRow{"minus20Always", -20, 101, false, false, "qvExRcsIncrementMove returned Eco mode enabled",
                   false}),
    [](const ::testing::TestParamInfo<RefusalRow>& info) { return std::string(info.param.name); });

TEST_F(IncMove, NothingIsSentWhileTheAgentIsLostAndMotionMustStop)
{
    g_nodeConfigSettings.stop_motion_on_disconnect = TRUE;
    g_Ros_Communication_AgentIsConnected = FALSE;
    group()->lastSentTime = 0;
    const uint64_t before = sim::acceptedIncrementMoves();
    queue(4, 5);
    ASSERT_TRUE(sim::waitInterpolationCycles(10));
    EXPECT_EQ(sim::acceptedIncrementMoves(), before);
    EXPECT_EQ(advance(), 0);
    EXPECT_FALSE(g_Ros_Controller.bIncMoveError.load());
}

} // namespace
