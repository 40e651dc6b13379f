// The interpolation task: the step grid with its carry between segments, the cubic path, the
// pulses it queues, and what a stop does to a segment in progress.
#include "motion_fixture.hpp"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <thread>

using motion_test::Goal;
using motion_test::MotionTest;
using motion_test::Point;

namespace
{

// A cell whose robot job runs and waits, with a controller record that reads ready: the groups'
// interpolation tasks then turn a loaded trajectory into increments. No increment task runs, so
// the increments stay in the queues for the test to read.
class Interpolation : public MotionTest
{
protected:
    virtual sim::cell::CellConfig cellConfig() const { return sim::cell::defaultCell(); }

    void SetUp() override
    {
        sim::cell::CellConfig cell = cellConfig();
        cell.robot.masterJob = "INIT_ROS";
        startMotionCell(cell);
        ASSERT_TRUE(
            sim::installJob("/JOB\r\n//NAME INIT_ROS\r\n//POS\r\n///NPOS 0,0,0,0,0,0\r\n//INST\r\n"
                            "///DATE 2026/01/01 00:00\r\n///ATTR SC,RW\r\n///GROUP1 RB1\r\nNOP\r\nEND\r\n")
                .empty());
        motion_test::useStatusInputs();
        const int ready[] = {IO_FEEDBACK_PLAY,     IO_FEEDBACK_REMOTE,      IO_FEEDBACK_OPERATING,
                             IO_FEEDBACK_SERVO_ON, IO_FEEDBACK_ESTOP_0,     IO_FEEDBACK_ESTOP_1,
                             IO_FEEDBACK_ESTOP_2,  IO_FEEDBACK_WAITING_ROS, IO_FEEDBACK_CONTINUOUS_CYCLE};
        for (int i : ready)
            g_Ros_Controller.ioStatus[i] = 1;
        ASSERT_TRUE(Ros_Controller_IsMotionReady()) << Ros_Controller_GetNotReadySubcode();
        Ros_MotionControl_ActiveMotionMode = MODE_TRAJECTORY;
    }

    void TearDown() override
    {
        motion_test::dropRobotStatus();
        MotionTest::TearDown();
    }

    CtrlGroup* group(int g = 0) { return g_Ros_Controller.ctrlGroups[g]; }

    bool anyGroupArmed()
    {
        for (int g = 0; g < g_Ros_Controller.numGroup; g++)
            if (group(g)->hasDataToProcess)
                return true;
        return false;
    }

    // Waits until no group has data left; false when one still has at the time-out.
    bool waitAllIdle(std::chrono::milliseconds timeout)
    {
        auto until = std::chrono::steady_clock::now() + timeout;
        while (anyGroupArmed())
        {
            if (std::chrono::steady_clock::now() > until)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return true;
    }

    // Waits until the group has interpolated everything it was given.
    bool waitIdle(std::chrono::milliseconds timeout = std::chrono::seconds(3))
    {
        auto until = std::chrono::steady_clock::now() + timeout;
        while (group()->hasDataToProcess)
        {
            if (std::chrono::steady_clock::now() > until)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return true;
    }

    // Point-queue mode with a start point and a second point 40 ms later, waited for until the task
    // has taken the second one: the queue then waits for its next point.
    void queueTwoPointsAndWaitForTheSecond()
    {
        Ros_MotionControl_ActiveMotionMode = MODE_POINT_QUEUE;
        motion_test::QueuedPoint first(allNames(), pointAt(0));
        ASSERT_EQ(Ros_MotionControl_ProcessQueuedTrajectoryPoint(first.get()),
                  velarix2_interfaces__msg__QueueResultEnum__SUCCESS);
        motion_test::QueuedPoint second(allNames(), pointAt(40, 0.001));
        ASSERT_EQ(Ros_MotionControl_ProcessQueuedTrajectoryPoint(second.get()),
                  velarix2_interfaces__msg__QueueResultEnum__SUCCESS);
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        while (Ros_MotionControl_IsPointValid(group()->segmentEnd) &&
               std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }

    std::vector<IncrementEntry> queued()
    {
        std::vector<IncrementEntry> out;
        IncrementQueue* q = &group()->incQueue;
        for (int i = 0; i < q->count; i++)
            out.push_back(q->entries[(q->head + i) % Q_SIZE]);
        return out;
    }
};

TEST_F(Interpolation, StepsLieOnTheGridAndCarryIntoTheNextSegment)
{
    ASSERT_EQ(g_Ros_Controller.interpolPeriod, 4);
    Goal goal(allNames(), {pointAt(0), pointAt(25, 0.001), pointAt(50, 0.002), pointAt(76, 0.003)});
    ASSERT_EQ(Ros_MotionControl_InitTrajectory(goal.get()), TRAJ_INIT_OK);
    ASSERT_TRUE(waitIdle());

    std::vector<UINT64> times;
    for (const IncrementEntry& e : queued())
        times.push_back(e.time);
    // 25 ms segment: 4 ... 24, then cut at 25 with 3 ms carried; the next step lands 3 ms after 25,
    // on the grid the uncut step would have used. 50 is cut with 2 carried; 76 lands exactly.
    const std::vector<UINT64> expected = {4,  8,  12, 16, 20, 24, 25, 28, 32, 36, 40,
                                          44, 48, 50, 52, 56, 60, 64, 68, 72, 76};
    EXPECT_EQ(times, expected);
    EXPECT_EQ(group()->carryOverMs, 0u) << "the last step landed on the end";
    for (const IncrementEntry& e : queued())
    {
        EXPECT_EQ(e.posType, POS_TYPE_PULSE_INCREMENT);
        EXPECT_EQ(e.userFrame, 0);
    }
}

TEST_F(Interpolation, IncrementsFollowTheCubicAndAddUpToTheFinalPulses)
{
    INT32 start[MAX_PULSE_AXES] = {0};
    Ros_CtrlGroup_GetPulsePosCmd(group(), start);
    Point from = pointAt(0);
    Point to = pointAt(400, 0.2);
    Goal goal(allNames(), {from, to});
    ASSERT_EQ(Ros_MotionControl_InitTrajectory(goal.get()), TRAJ_INIT_OK);
    ASSERT_TRUE(waitIdle());

    const double factor = group()->pulseToRad.PtoR[0];
    INT64 sum[MAX_PULSE_AXES] = {0};
    for (const IncrementEntry& e : queued())
    {
        for (int s = 0; s < MAX_PULSE_AXES; s++)
            sum[s] += e.pulseInc[s];
        // Rest to rest: p(t) = p0 + dp (3 u^2 - 2 u^3), u = t / T.
        double u = e.time / 400.0;
        double expected = from.pos[0] + 0.2 * (3 * u * u - 2 * u * u * u);
        double reached = (start[0] + sum[0]) / factor;
        EXPECT_NEAR(reached, expected, 1.5 / factor) << "t = " << e.time;
    }

    double finalRos[MAX_PULSE_AXES] = {0};
    for (int s = 0; s < 6; s++)
        finalRos[s] = to.pos[s];
    INT32 finalPulses[MAX_PULSE_AXES] = {0};
    Ros_CtrlGroup_ConvertRosUnitsToTorvUnits(group(), finalRos, finalPulses);
    for (int s = 0; s < 6; s++)
        EXPECT_EQ(start[s] + sum[s], finalPulses[s]) << "slot " << s;
    for (int s = 0; s < MAX_PULSE_AXES; s++)
        EXPECT_EQ(group()->prevPulsePos[s], (INT32)(start[s] + sum[s]));
}

// The buffer's last slot ends a trajectory by itself; a shorter one ends when its next slot is empty.
TEST_F(Interpolation, OnlyAFullBufferEndsWithTheFinalPointLine)
{
    const BOOL logToStdout = g_nodeConfigSettings.log_to_stdout;
    g_nodeConfigSettings.log_to_stdout = TRUE;
    const struct
    {
        size_t points;
        bool finalLine;
    } rows[] = {{MAX_NUMBER_OF_POINTS_PER_TRAJ, true}, {MAX_NUMBER_OF_POINTS_PER_TRAJ - 1, false}};
    for (const auto& r : rows)
    {
        SCOPED_TRACE(r.points);
        Ros_MotionControl_ClearQ_All();
        sim::clearConsole();
        std::vector<Point> points;
        for (size_t i = 0; i < r.points; i++)
            points.push_back(pointAt((int64_t)i * 4, 0.00001 * (double)i));
        Goal goal(allNames(), points);
        ASSERT_EQ(Ros_MotionControl_InitTrajectory(goal.get()), TRAJ_INIT_OK);
        ASSERT_TRUE(waitIdle());
        EXPECT_EQ(queued().size(), r.points - 1) << "one step per 4 ms segment";
        EXPECT_EQ(queued().back().time, (UINT64)(r.points - 1) * 4);
        EXPECT_EQ(sim::consoleText().find("Done processing final point in trajectory (Group #0)") !=
                      std::string::npos,
                  r.finalLine);
    }
    g_nodeConfigSettings.log_to_stdout = logToStdout;
}

TEST_F(Interpolation, AStopDropsTheSegmentAndNothingIsAppendedAfterTheClear)
{
    // Long enough that the queue fills and the task waits for room.
    Goal goal(allNames(), {pointAt(0), pointAt(5000, 0.5)});
    ASSERT_EQ(Ros_MotionControl_InitTrajectory(goal.get()), TRAJ_INIT_OK);
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (group()->incQueue.count < Q_SIZE && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(group()->incQueue.count, Q_SIZE) << "no increment task runs: the queue fills";
    std::this_thread::sleep_for(std::chrono::milliseconds(10)); // the task now waits for room
    ASSERT_TRUE(group()->hasDataToProcess);

    EXPECT_TRUE(Ros_MotionControl_StopMotion(FALSE))
        << "a task waiting for room must drop its segment in time";
    EXPECT_FALSE(group()->hasDataToProcess);
    EXPECT_EQ(group()->incQueue.count, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(group()->incQueue.count, 0) << "the interpolation task kept appending after the stop";
}

// A clear (an alarm, the job leaving its wait) lands while the task pauses between bursts of steps:
// no step of the cleared segment may follow it.
TEST_F(Interpolation, AClearWhileTheTaskPausesLeavesTheQueueEmpty)
{
    Goal goal(allNames(), {pointAt(0), pointAt(5000, 0.5)});
    ASSERT_EQ(Ros_MotionControl_InitTrajectory(goal.get()), TRAJ_INIT_OK);
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (group()->incQueue.count < 30 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_LT(group()->incQueue.count, Q_SIZE) << "the task must still be stepping";

    Ros_MotionControl_ClearQ_All();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(group()->incQueue.count, 0) << "a step of the cleared segment was queued";
    EXPECT_FALSE(group()->hasDataToProcess);
}

// Goals armed one after the other, each the moment the previous one is seen finished and at every
// phase of the task's pass: an idle task (or one just leaving its last segment) must leave every new
// buffer alone, so each goal is interpolated to its end.
TEST_F(Interpolation, AnIdleTaskLeavesANewTrajectoryAlone)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
    int trials = 0;
    int lost = 0;
    for (; trials < 300 && std::chrono::steady_clock::now() < deadline; trials++)
    {
        Goal goal(allNames(), {pointAt(0), pointAt(8, 0.0001)});
        ASSERT_EQ(Ros_MotionControl_InitTrajectory(goal.get()), TRAJ_INIT_OK);
        auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
        while (group()->hasDataToProcess && std::chrono::steady_clock::now() < until)
        {
        }
        ASSERT_FALSE(group()->hasDataToProcess) << "trial " << trials;
        std::vector<IncrementEntry> steps = queued();
        if (steps.size() != 2 || steps.back().time != 8u)
            lost++;
        Ros_MotionControl_ClearQ_All();
        // Every phase of the 4 ms pass.
        if (trials % 2 == 1)
            std::this_thread::sleep_for(std::chrono::microseconds(137 * (trials % 29)));
    }
    EXPECT_EQ(lost, 0) << "of " << trials << " goals";
    EXPECT_GE(trials, 20);
}

TEST_F(Interpolation, AClearReArmsThePointQueue)
{
    ASSERT_NO_FATAL_FAILURE(queueTwoPointsAndWaitForTheSecond());
    EXPECT_FALSE(queued().empty());
    EXPECT_EQ(queued().back().time, 40u);

    // A clear (an alarm, say) leaves nothing behind the armed queue: the next point starts afresh.
    Ros_MotionControl_ClearQ_All();
    EXPECT_TRUE(Ros_MotionControl_MustInitializePointQueue.load());
}

TEST_F(Interpolation, AStopReleasesAPointQueueWaitingForItsNextPoint)
{
    ASSERT_NO_FATAL_FAILURE(queueTwoPointsAndWaitForTheSecond());
    ASSERT_TRUE(group()->hasDataToProcess) << "the queue waits for its next point";

    EXPECT_TRUE(Ros_MotionControl_StopMotion(FALSE)) << "the stop timed out on a queue that waits";
    EXPECT_FALSE(group()->hasDataToProcess);
    EXPECT_TRUE(Ros_MotionControl_MustInitializePointQueue.load());
}

// The default cell on a 4 ms tick: a sleep shorter than a tick is no wait at all there, so a wait
// for the interpolation task must be measured in controller time. The interpolation period is one
// tick or three: a task waiting for room looks again once a period, so a pass still in progress at
// a clear may end a whole period later, 12 ms at three ticks.
struct LongTickCase
{
    const char* name;
    int interpolationPeriodMs;
};

void PrintTo(const LongTickCase& c, std::ostream* os)
{
    *os << c.name << " (" << c.interpolationPeriodMs << " ms)";
}

class InterpolationLongTick : public Interpolation, public ::testing::WithParamInterface<LongTickCase>
{
protected:
    sim::cell::CellConfig cellConfig() const override
    {
        sim::cell::CellConfig cell = sim::cell::defaultCell();
        cell.runtime.tickMs = 4.0;
        cell.runtime.interpolationPeriodMs = GetParam().interpolationPeriodMs;
        return cell;
    }

    // Waits until the queue is full and the task waits for room, in the pass that works on the
    // buffer. The task went to sleep in the tick the queue filled and wakes once a period from then:
    // this returns one tick after such a wake, so that a clear now sees the pass end a period less
    // one tick later (8 ms at three ticks) and no sooner. The queue is watched closely, so that the
    // tick read is the one it filled in.
    void waitUntilThePassWaitsForRoom()
    {
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        while (group()->incQueue.count < Q_SIZE && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        const UINT32 fillTick = (UINT32)tickGet();
        ASSERT_EQ(group()->incQueue.count, Q_SIZE) << "no increment task runs: the queue fills";
        const UINT32 periodTicks = (UINT32)std::lround(g_Ros_Controller.interpolPeriod / qvGetRtc());
        waitUntilTick(fillTick + periodTicks + 1);
        ASSERT_TRUE(group()->hasDataToProcess);
        ASSERT_TRUE(group()->interpolationPassRunning) << "the task waits for room inside its pass";
    }

    // Sleeps until the controller's tick count reaches `tick` (a wrap-safe difference).
    static void waitUntilTick(UINT32 tick)
    {
        while ((INT32)((UINT32)tickGet() - tick) < 0)
            std::this_thread::sleep_for(std::chrono::microseconds(100));
    }

    bool waitUntilNoPassRuns()
    {
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        while (group()->interpolationPassRunning && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return !group()->interpolationPassRunning;
    }
};

// A goal right after a clear (an alarm, a stop) finds the pass that worked on the old trajectory
// still waiting for room; that pass ends when the task next looks, and the goal must wait for it
// instead of being refused as already running. Each accepted goal fills the queue for the next.
TEST_P(InterpolationLongTick, AGoalRightAfterAClearWaitsForThePassInProgress)
{
    ASSERT_FLOAT_EQ(qvGetRtc(), 4.0f);
    ASSERT_EQ(g_Ros_Controller.interpolPeriod, GetParam().interpolationPeriodMs);
    Goal first(allNames(), {pointAt(0), pointAt(5000, 0.5)});
    ASSERT_EQ(Ros_MotionControl_InitTrajectory(first.get()), TRAJ_INIT_OK);
    for (int trial = 0; trial < 5; trial++)
    {
        SCOPED_TRACE(trial);
        ASSERT_NO_FATAL_FAILURE(waitUntilThePassWaitsForRoom());
        Ros_MotionControl_ClearQ_All();
        Goal next(allNames(), {pointAt(0), pointAt(5000, 0.5)});
        ASSERT_EQ(Ros_MotionControl_InitTrajectory(next.get()), TRAJ_INIT_OK);
    }
    Ros_MotionControl_ClearQ_All();
    EXPECT_TRUE(waitUntilNoPassRuns());
}

// The stop waits for the tasks in controller time as well: a task waiting for room drops its
// segment when it next looks, and the stop must see it done.
TEST_P(InterpolationLongTick, AStopWaitsForATaskWaitingForRoom)
{
    for (int trial = 0; trial < 5; trial++)
    {
        SCOPED_TRACE(trial);
        ASSERT_TRUE(waitUntilNoPassRuns());
        Goal goal(allNames(), {pointAt(0), pointAt(5000, 0.5)});
        ASSERT_EQ(Ros_MotionControl_InitTrajectory(goal.get()), TRAJ_INIT_OK);
        ASSERT_NO_FATAL_FAILURE(waitUntilThePassWaitsForRoom());
        EXPECT_TRUE(Ros_MotionControl_StopMotion(FALSE)) << "the stop gave up before the task next looked";
        EXPECT_FALSE(group()->hasDataToProcess);
        EXPECT_EQ(group()->incQueue.count, 0);
    }
}

INSTANTIATE_TEST_SUITE_P(Periods, InterpolationLongTick,
                         ::testing::Values(LongTickCase{"OneTick", 4}, LongTickCase{"ThreeTicks", 12}),
                         [](const ::testing::TestParamInfo<LongTickCase>& info) { return info.param.name; });

// The cell with two robots, a base axis and a station: the groups of one trajectory or queue move
// together, so what makes one of them give up makes all of them give up.
class InterpolationCell : public Interpolation
{
protected:
    sim::cell::CellConfig cellConfig() const override
    {
        return sim::cell::readCellFile(state_test::multiGroupCellFile());
    }

    void SetUp() override
    {
        Interpolation::SetUp();
        ASSERT_EQ(g_Ros_Controller.numGroup, 4);
        logToStdout_ = g_nodeConfigSettings.log_to_stdout;
        g_nodeConfigSettings.log_to_stdout = TRUE;
        sim::clearConsole();
    }

    void TearDown() override
    {
        g_nodeConfigSettings.log_to_stdout = logToStdout_;
        Interpolation::TearDown();
    }

    // The queue has lost its armed groups and starts afresh, from where the groups stand, with the
    // next point.
    void expectTheQueueStartsAfresh(int64_t ms)
    {
        EXPECT_TRUE(waitAllIdle(std::chrono::milliseconds(500))) << "every group is dropped together";
        EXPECT_TRUE(Ros_MotionControl_MustInitializePointQueue.load());
        EXPECT_EQ(Ros_MotionControl_HasDataInQueue(), 0);
        motion_test::QueuedPoint next(allNames(), pointAt(ms));
        EXPECT_EQ(Ros_MotionControl_ProcessQueuedTrajectoryPoint(next.get()),
                  velarix2_interfaces__msg__QueueResultEnum__SUCCESS);
        EXPECT_FALSE(Ros_MotionControl_MustInitializePointQueue.load());
    }

    BOOL logToStdout_ = FALSE;
};

TEST_F(InterpolationCell, ADroppedStepInOneGroupReArmsEveryGroupOfTheQueue)
{
    Ros_MotionControl_ActiveMotionMode = MODE_POINT_QUEUE;
    motion_test::QueuedPoint first(allNames(), pointAt(0));
    ASSERT_EQ(Ros_MotionControl_ProcessQueuedTrajectoryPoint(first.get()),
              velarix2_interfaces__msg__QueueResultEnum__SUCCESS);
    // The next lock take of an append fails, in whichever group steps first.
    sim::failCall("qvSemTake", 1);
    motion_test::QueuedPoint second(allNames(), pointAt(40, 0.001));
    ASSERT_EQ(Ros_MotionControl_ProcessQueuedTrajectoryPoint(second.get()),
              velarix2_interfaces__msg__QueueResultEnum__SUCCESS);
    ASSERT_TRUE(sim::waitForConsole("Unable to add point to queue", std::chrono::seconds(2)));
    expectTheQueueStartsAfresh(80);
}

void Ros_Test_InterpolationTask(QV_TASK_ARG group, QV_TASK_ARG, QV_TASK_ARG, QV_TASK_ARG, QV_TASK_ARG,
                                QV_TASK_ARG, QV_TASK_ARG, QV_TASK_ARG, QV_TASK_ARG, QV_TASK_ARG)
{
    Ros_MotionControl_AddToIncQueueProcess((CtrlGroup*)group);
}

// A point that passed the check when it was queued but is too fast for group 0 when its segment
// begins (the limit was lowered in between, with the tasks stopped): the violation drops every group
// of the queue and the next point starts the queue afresh.
TEST_F(InterpolationCell, PointQueueSpeedViolationReArmsEveryGroupOfTheQueue)
{
    ASSERT_NO_FATAL_FAILURE(stopInterpolationTasks());
    Ros_MotionControl_ActiveMotionMode = MODE_POINT_QUEUE;
    motion_test::QueuedPoint first(allNames(), pointAt(0));
    ASSERT_EQ(Ros_MotionControl_ProcessQueuedTrajectoryPoint(first.get()),
              velarix2_interfaces__msg__QueueResultEnum__SUCCESS);
    motion_test::Point fast = pointAt(40, 0.001);
    fast.vel[1] = 0.5 * group(0)->maxSpeed[1];
    motion_test::QueuedPoint second(allNames(), fast);
    ASSERT_EQ(Ros_MotionControl_ProcessQueuedTrajectoryPoint(second.get()),
              velarix2_interfaces__msg__QueueResultEnum__SUCCESS);
    const double limit = group(0)->maxSpeed[1];
    group(0)->maxSpeed[1] = 0.25 * limit;
    for (int g = 0; g < g_Ros_Controller.numGroup; g++)
    {
        group(g)->tidAddToIncQueue =
            qvCreateTask(3, 0, Ros_Test_InterpolationTask, (QV_TASK_ARG)group(g), 0, 0, 0, 0, 0, 0, 0, 0, 0);
        ASSERT_GT(group(g)->tidAddToIncQueue, 0);
    }
    ASSERT_TRUE(
        sim::waitForConsole("ERROR: Invalid speed in message TrajPointFull data", std::chrono::seconds(2)));
    EXPECT_EQ(group(0)->incQueue.count, 0) << "the refused segment queues nothing";
    group(0)->maxSpeed[1] = limit;
    expectTheQueueStartsAfresh(80);
}

// A speed violation at an inner segment of a trajectory: the other groups must not run on alone.
TEST_F(InterpolationCell, ASpeedViolationInOneGroupDropsEveryGroupOfTheTrajectory)
{
    motion_test::Point tooFast = pointAt(80, 0.001);
    tooFast.vel[1] = 1000.0; // a joint of group 0
    Goal goal(allNames(), {pointAt(0), pointAt(40, 0.0005), tooFast, pointAt(2000, 0.002)});
    ASSERT_EQ(Ros_MotionControl_InitTrajectory(goal.get()), TRAJ_INIT_OK);
    ASSERT_TRUE(
        sim::waitForConsole("ERROR: Invalid speed in message TrajPointFull data", std::chrono::seconds(2)));
    EXPECT_TRUE(waitAllIdle(std::chrono::milliseconds(100))) << "the other groups ran on";
    EXPECT_EQ(Ros_MotionControl_HasDataInQueue(), 0) << "what the groups queued is cleared";
    EXPECT_EQ(Ros_MotionControl_TrajectoryAbortCode.load(), TRAJ_INIT_SPEED_TOO_HIGH);

    // The next goal starts clean.
    Goal next(allNames(), {pointAt(0), pointAt(40, 0.0005)});
    EXPECT_EQ(Ros_MotionControl_InitTrajectory(next.get()), TRAJ_INIT_OK);
    EXPECT_EQ(Ros_MotionControl_TrajectoryAbortCode.load(), TRAJ_INIT_OK);
    EXPECT_TRUE(waitAllIdle(std::chrono::seconds(2)));
}

// Eight groups stepping at once: one clear lands at eight different places of their steps.
class InterpolationEightGroups : public Interpolation
{
protected:
    sim::cell::CellConfig cellConfig() const override
    {
        return sim::cell::readCellFile(
            (std::filesystem::path(__FILE__).parent_path() / "../../cells/eight_groups.yaml").string());
    }
};

// The clear (an alarm, the job leaving its wait) lands in the middle of a burst of steps, after a
// step has been found allowed and before it is queued: that step must not outlive the clear.
TEST_F(InterpolationEightGroups, AClearInsideABurstOfStepsNeverLeavesAStepBehind)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(1800);
    int trials = 0;
    int stale = 0;
    for (; trials < 150 && std::chrono::steady_clock::now() < deadline; trials++)
    {
        Goal goal(allNames(), {pointAt(0), pointAt(5000, 0.5)});
        ASSERT_EQ(Ros_MotionControl_InitTrajectory(goal.get()), TRAJ_INIT_OK);
        // Two appends in a row give the length of one step; the clear then lands somewhere else in
        // the next step each trial.
        auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
        while (group()->incQueue.count < 3 && std::chrono::steady_clock::now() < until)
        {
        }
        const auto third = std::chrono::steady_clock::now();
        while (group()->incQueue.count < 4 && std::chrono::steady_clock::now() < until)
        {
        }
        const auto fourth = std::chrono::steady_clock::now();
        const auto offset = (fourth - third) * ((trials * 7) % 20) / 20;
        while (std::chrono::steady_clock::now() - fourth < offset)
        {
        }
        Ros_MotionControl_ClearQ_All();
        std::this_thread::sleep_for(std::chrono::milliseconds(3 * g_Ros_Controller.interpolPeriod));
        for (int g = 0; g < g_Ros_Controller.numGroup; g++)
            if (group(g)->incQueue.count != 0 || group(g)->hasDataToProcess)
                stale++;
        Ros_MotionControl_ClearQ_All();
        std::this_thread::sleep_for(std::chrono::milliseconds(g_Ros_Controller.interpolPeriod));
    }
    EXPECT_EQ(stale, 0) << "increments left behind by " << trials << " clears of eight stepping groups";
    EXPECT_GE(trials, 20);
}

} // namespace
