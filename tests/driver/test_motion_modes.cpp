// Starting and stopping motion modes against the simulated controller: the robot job really waits
// at the end of a successful start, and each refusal says why.
#include "motion_fixture.hpp"

#include "ScrivaCheckerAndGenerator.h"

#include <rosidl_runtime_c/primitives_sequence_functions.h>

#include <atomic>
#include <chrono>
#include <thread>

using motion_test::MotionTest;

// A robot status publish can wait for its confirmation (a reliable stream on a lossy link); this
// seam makes one wait on demand.
static std::atomic<int> g_robotStatusPublishDelayMs{0};

// Under the linker's wrap option, calls to rcl_publish land in the __wrap_ function, while the
// __real_ name still reaches the library's own. Both declarations must keep the library's exact
// signature, because nothing but the symbol name ties them together.
extern "C" rcl_ret_t __real_rcl_publish(const rcl_publisher_t* publisher, const void* ros_message,
                                        rmw_publisher_allocation_t* allocation);
extern "C" rcl_ret_t __wrap_rcl_publish(const rcl_publisher_t* publisher, const void* ros_message,
                                        rmw_publisher_allocation_t* allocation)
{
    // The publisher is recognised by its address, so other topics are never slowed. The sleep
    // comes before the real publish, which keeps the caller inside its publish call for the whole
    // delay; at 0 the call passes straight through.
    if (publisher == &g_publishers_RobotStatus && g_robotStatusPublishDelayMs > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(g_robotStatusPublishDelayMs.load()));
    return __real_rcl_publish(publisher, ros_message, allocation);
}

namespace
{

// Each test starts with a running cell, working status inputs, the robot job in place and an empty
// console, so anything logged() finds was caused by the test itself.
class MotionModes : public MotionTest
{
protected:
    void SetUp() override
    {
        startMotionCell();
        g_nodeConfigSettings.log_to_stdout = TRUE;
        motion_test::useStatusInputs();
        Ros_ScrivaChecker_ValidateJob();
        // A failed ASSERT in SetUp makes gtest skip the test body, so no test goes on to start a
        // job that is missing.
        ASSERT_TRUE(sim::hasJob(g_nodeConfigSettings.scriva_job_name)) << "the robot job must exist";
        sim::clearConsole();
    }

    // gtest calls this even when SetUp stopped at a failed ASSERT. The robot status goes first,
    // then the base fixture that the cell came from.
    void TearDown() override
    {
        motion_test::dropRobotStatus();
        MotionTest::TearDown();
    }

    // Plain substring search over everything printed since the last clearConsole(). A line from an
    // earlier step of the same test matches too, so clear the console before checking for a text
    // that may already be there.
    bool logged(const std::string& text) { return sim::consoleText().find(text) != std::string::npos; }
};

TEST_F(MotionModes, StartFromServoOffLeavesTheJobWaitingAndTakesTheMode)
{
    sim::setServoPower(false);
    ASSERT_TRUE(Ros_MotionControl_StartMotionMode(MODE_TRAJECTORY));
    EXPECT_TRUE(Ros_MotionControl_IsMotionMode_Trajectory());
    // One snapshot serves the three checks below, so servo, waiting flag and job name all belong
    // to the same moment.
    sim::RobotStatus status = sim::robotStatus();
    EXPECT_TRUE(status.servoOn);
    EXPECT_TRUE(status.jobWaiting);
    EXPECT_EQ(status.currentJob, std::string(g_nodeConfigSettings.scriva_job_name));
    EXPECT_TRUE(logged("Ros_MotionControl_ActiveTrajMode = 1"));

    // Starting the same mode again while ready changes nothing.
    EXPECT_TRUE(Ros_MotionControl_StartMotionMode(MODE_TRAJECTORY));
    // Both starts return true, so only this line tells the short way out from a second full start.
    EXPECT_TRUE(logged("Already active"));
}

TEST_F(MotionModes, StartLeavesEnergySavingFirst)
{
    sim::setServoPower(true);
    sim::enterEcoMode();
    ASSERT_TRUE(Ros_MotionControl_StartMotionMode(MODE_POINT_QUEUE));
    EXPECT_TRUE(Ros_MotionControl_IsMotionMode_PointQueue());
    // A newly started queue has to ask for initialisation, so that its first point is checked
    // against where the robot really stands.
    EXPECT_TRUE(Ros_MotionControl_MustInitializePointQueue.load());
    EXPECT_FALSE(sim::robotStatus().eco);
}

TEST_F(MotionModes, ReadyControllerWithoutAModeTakesTheMode)
{
    // This start is here only to get the job waiting. The next line then takes the mode away by
    // hand and leaves the controller ready, so the second start finds nothing left to do except
    // record its mode.
    ASSERT_TRUE(Ros_MotionControl_StartMotionMode(MODE_TRAJECTORY));
    Ros_MotionControl_ActiveMotionMode = MODE_NONE; // as after a pass that left the job waiting
    ASSERT_TRUE(Ros_MotionControl_StartMotionMode(MODE_POINT_QUEUE));
    EXPECT_TRUE(Ros_MotionControl_IsMotionMode_PointQueue())
        << "an answer of ready must leave the mode active";
    EXPECT_TRUE(Ros_MotionControl_MustInitializePointQueue.load());
}

// One row of the refusal table. arrange is a plain function pointer, so its lambdas cannot capture
// anything; logLine is a part of the expected message, not necessarily all of it.
struct Refusal
{
    const char* name;
    void (*arrange)();
    const char* logLine;
};

TEST_F(MotionModes, RefusedStartsSayWhy)
{
    // Each row spoils one condition of an otherwise startable controller. The last two texts end
    // at the opening quote of the reason, so they do not depend on how the controller words it.
    const Refusal cases[] = {
        {"not remote", [] { sim::setRemoteMode(false); }, "Not remote, can't enable trajectory mode"},
        {"cycle not continuous", [] { sim::setContinuousCycle(false); },
         "Continuous cycle mode not set, can't enable trajectory mode"},
        {"alarm", [] { sim::raiseAlarm(4321, 0, "TEST ALARM"); },
         "Controller is in a fault state. Please call /reset_error"},
        {"other mode active", [] { Ros_MotionControl_ActiveMotionMode = MODE_POINT_QUEUE; },
         "Another trajectory mode (2) is already active."},
        // The controller refuses the job start; the final readiness test decides, and says no.
        {"teach mode", [] { sim::setPlayMode(false); }, "Can't start 'INIT_ROS' because: '"},
        {"held from outside", [] { sim::setExternalHold(true); }, "Can't start 'INIT_ROS' because: '"},
    };
    for (const Refusal& c : cases)
    {
        SCOPED_TRACE(c.name);
        // Every condition is put back before each row, otherwise the remote mode lost in the first
        // row would be the reason for all later refusals.
        sim::setRemoteMode(true);
        sim::setContinuousCycle(true);
        sim::setPlayMode(true);
        sim::setExternalHold(false);
        sim::resetAlarms();
        Ros_MotionControl_ActiveMotionMode = MODE_NONE;
        // Must come after the previous row and before this start: the last two rows expect the
        // same text, and the second could pass on the line left by the first.
        sim::clearConsole();
        c.arrange();
        // Read after arrange, because one row sets the mode itself: there the refusal must leave
        // MODE_POINT_QUEUE, in the others MODE_NONE.
        int modeBefore = Ros_MotionControl_ActiveMotionMode;
        EXPECT_FALSE(Ros_MotionControl_StartMotionMode(MODE_TRAJECTORY));
        EXPECT_EQ(Ros_MotionControl_ActiveMotionMode.load(), modeBefore);
        EXPECT_TRUE(logged(c.logLine)) << sim::consoleText();
    }
}

TEST_F(MotionModes, AnotherRunningJobIsLeftAlone)
{
    // installJob answers with an error text, empty on success. The long timer keeps the job
    // operating while the start is attempted.
    ASSERT_TRUE(sim::installJob("/JOB\r\n//NAME OTHER\r\n//POS\r\n///NPOS 0,0,0,0,0,0\r\n//INST\r\n"
                                "///DATE 2026/01/01 00:00\r\n///ATTR SC,RW\r\n///GROUP1 RB1\r\n"
                                "TIMER T=30.00\r\nEND\r\n")
                    .empty());
    sim::setServoPower(true);
    QV_START_JOB_SEND_DATA start;
    QV_STD_RSP_DATA reply;
    memset(&start, 0, sizeof(start));
    memset(&reply, 0, sizeof(reply));
    snprintf(start.cJobName, sizeof(start.cJobName), "OTHER");
    // Two results count here: the return value of the call, and errNo in the reply, which carries
    // the controller's own answer.
    ASSERT_EQ(qvStartJob(&start, &reply), 0);
    ASSERT_EQ(reply.errNo, 0);
    ASSERT_TRUE(sim::robotStatus().operating);
    sim::clearConsole();
    // Counted after OTHER was started, so that its own qvStartJob is part of the baseline.
    // Unchanged counts afterwards prove that the refusal came before any command went to the
    // controller.
    const uint64_t holds = sim::callCount("qvHold");
    const uint64_t servos = sim::callCount("qvSetServoPower");
    const uint64_t starts = sim::callCount("qvStartJob");

    EXPECT_FALSE(Ros_MotionControl_StartMotionMode(MODE_TRAJECTORY));
    EXPECT_EQ(Ros_MotionControl_ActiveMotionMode.load(), MODE_NONE);
    EXPECT_TRUE(
        logged("Ros_MotionControl_StartMotionMode: robot is running another job (expected: 'INIT_ROS')"))
        << sim::consoleText();
    EXPECT_EQ(sim::callCount("qvHold"), holds) << "no hold pulse for someone else's job";
    EXPECT_EQ(sim::callCount("qvSetServoPower"), servos);
    EXPECT_EQ(sim::callCount("qvStartJob"), starts);
    EXPECT_EQ(sim::robotStatus().currentJob, "OTHER");
}

TEST_F(MotionModes, AskingForTheActiveModeAgainDoesNotRestartTheQueue)
{
    ASSERT_TRUE(Ros_MotionControl_StartMotionMode(MODE_POINT_QUEUE));
    // If the repeated start raised this flag again, the next point would be taken as a first point
    // and sent through the whole initialisation in the middle of a motion.
    Ros_MotionControl_MustInitializePointQueue = FALSE; // as after the queue's first point
    ASSERT_TRUE(Ros_MotionControl_StartMotionMode(MODE_POINT_QUEUE));
    EXPECT_TRUE(Ros_MotionControl_IsMotionMode_PointQueue());
    EXPECT_FALSE(Ros_MotionControl_MustInitializePointQueue.load())
        << "a running queue must not start afresh";
}

TEST_F(MotionModes, StopClearsQueuesAndEndingTheModeReleasesTheJobSignal)
{
    ASSERT_TRUE(Ros_MotionControl_StartMotionMode(MODE_TRAJECTORY));
    // With the interpolation tasks running, the increments added below could be consumed before
    // the stop, and an empty queue would prove nothing.
    ASSERT_NO_FATAL_FAILURE(stopInterpolationTasks());
    CtrlGroup* group = g_Ros_Controller.ctrlGroups[0];
    group->hasDataToProcess = TRUE; // as an armed group, until the stop's clear
    IncrementEntry entry;
    memset(&entry, 0, sizeof(entry));
    entry.posType = POS_TYPE_PULSE_INCREMENT;
    for (int i = 0; i < 5; i++)
    {
        // The five entries get the times 4, 8, 12, 16 and 20.
        entry.time = 4 * (i + 1);
        ASSERT_TRUE(Ros_MotionControl_AddPulseIncPointToQ(group, &entry));
    }
    ASSERT_EQ(Ros_MotionControl_HasDataInQueue(), 1);
    const uint64_t startsBefore = sim::callCount("qvStartJob");
    const uint64_t holdsBefore = sim::callCount("qvHold");

    Ros_MotionControl_StopMotion(FALSE);
    EXPECT_EQ(Ros_MotionControl_HasDataInQueue(), 0) << "the stop clears the queues";
    EXPECT_FALSE(group->hasDataToProcess.load());
    // The count shows that hold was pulsed, the next check that it was left released; either alone
    // would miss a half-done pulse.
    EXPECT_EQ(sim::callCount("qvHold"), holdsBefore + 2) << "hold on, then off";
    EXPECT_FALSE(sim::robotStatus().hold) << "the stop ends with hold released";
    EXPECT_EQ(sim::callCount("qvStartJob"), startsBefore) << "no job call without a restart";
    EXPECT_FALSE(g_Ros_Controller.bStopMotion.load());

    // Raised by hand so that the release is a visible change from 1 to 0. The number of writes is
    // taken after this, so whatever this call records is not counted.
    sim::setSignal(11120, 1);
    const size_t writesBefore = sim::signalWrites().size();
    Ros_MotionControl_StopTrajMode();
    EXPECT_EQ(Ros_MotionControl_ActiveMotionMode.load(), MODE_NONE);
    EXPECT_FALSE(Ros_MotionControl_AllGroupsInitComplete.load());
    const std::vector<sim::SignalWrite> writes = sim::signalWrites();
    // An ASSERT, because writes.back() below needs a list that is not empty.
    ASSERT_EQ(writes.size(), writesBefore + 1) << "one write: the job-waiting signal";
    EXPECT_EQ(writes.back().address, 11120u);
    EXPECT_EQ(writes.back().value, 0);
    EXPECT_EQ(sim::getSignal(11120), 0);
}

TEST_F(MotionModes, AStopWhileNothingIsProcessedSucceedsWithoutWaiting)
{
    // The mode is active but no goal was given, so no group has data and the stop has nothing to
    // wait for.
    ASSERT_TRUE(Ros_MotionControl_StartMotionMode(MODE_TRAJECTORY));
    const double before = sim::nowMs();
    EXPECT_TRUE(Ros_MotionControl_StopMotion(FALSE)) << "nothing to process: the stop succeeds at once";
    EXPECT_LT(sim::nowMs() - before, 5.0);
    EXPECT_FALSE(logged("WARNING: Message processing not stopped before clearing queue"));
}

// Point-queue mode ended by the check after a spin (hold pressed on the pendant): the line says to
// start the mode again, and once hold is released that start works.
TEST_F(MotionModes, PointQueueEndedByTheCheckCanBeStartedAgain)
{
    ASSERT_TRUE(Ros_MotionControl_StartMotionMode(MODE_POINT_QUEUE));
    sim::setExternalHold(true);
    // The check reads motion_possible from the status message, not from the controller, so the
    // hold has to be carried into the message first.
    Ros_Controller_IoStatusUpdate();
    ASSERT_EQ(g_messages_RobotStatus->motion_possible.val, 0);
    Ros_MotionControl_ValidateMotionModeIsOk();
    ASSERT_EQ(Ros_MotionControl_ActiveMotionMode.load(), MODE_NONE);
    EXPECT_TRUE(
        logged("Stopping point-queue motion mode. Please call 'start_point_queue_mode' to start a new "
               "queue."));

    // The test does not refresh the status message after the release, so the start has to find out
    // by itself that motion is possible again.
    sim::setExternalHold(false);
    const double before = sim::nowMs();
    EXPECT_TRUE(Ros_MotionControl_StartMotionMode(MODE_POINT_QUEUE)) << sim::consoleText();
    EXPECT_LT(sim::nowMs() - before, 3000.0) << "the start must not sit out its waits";
    EXPECT_TRUE(Ros_MotionControl_IsMotionMode_PointQueue());
    EXPECT_TRUE(Ros_MotionControl_MustInitializePointQueue.load());
    EXPECT_TRUE(sim::robotStatus().jobWaiting);
}

// The check runs after every spin of the executor: it must not wait while the status task's update
// publishes (and that publish waits for the network).
TEST_F(MotionModes, TheAfterSpinCheckDoesNotWaitForAStatusPublish)
{
    ASSERT_TRUE(Ros_MotionControl_StartMotionMode(MODE_POINT_QUEUE));
    // Set only after the start, so that status publishes made during the start are not slowed.
    g_robotStatusPublishDelayMs = 500;
    std::atomic<bool> updating{true};
    // From here to the join there must be no ASSERT: returning early would destroy a joinable
    // thread, which terminates the program, and the lambda uses locals of this test by reference.
    std::thread statusTask(
        [&]
        {
            Ros_Controller_IoStatusUpdate();
            updating = false;
        });
    std::this_thread::sleep_for(std::chrono::milliseconds(100)); // the update is in its publish
    // Timeline in real time: the publish sleeps 500 ms, the check begins about 100 ms into it and
    // may take 50 ms, so a check that waited for the publish would need about 400 ms and fail.
    const auto before = std::chrono::steady_clock::now();
    Ros_MotionControl_ValidateMotionModeIsOk();
    const auto took = std::chrono::steady_clock::now() - before;
    // Read before the join, since afterwards it would be false in any case. It proves that the
    // check really ran alongside the update.
    const bool stillUpdating = updating;
    statusTask.join();
    // The delay is a static shared by all tests in the program, so it must go back to 0.
    g_robotStatusPublishDelayMs = 0;
    EXPECT_TRUE(stillUpdating) << "the publish did not outlast the check";
    EXPECT_LT(took, std::chrono::milliseconds(50));
    EXPECT_TRUE(Ros_MotionControl_IsMotionMode_PointQueue());
}

TEST_F(MotionModes, StopWithRestartStartsTheJobAgain)
{
    ASSERT_TRUE(Ros_MotionControl_StartMotionMode(MODE_TRAJECTORY));
    uint64_t startsBefore = sim::callCount("qvStartJob");
    EXPECT_TRUE(Ros_MotionControl_StopMotion(TRUE));
    // Exactly one more start call, in contrast to a stop with FALSE, which makes none.
    EXPECT_EQ(sim::callCount("qvStartJob"), startsBefore + 1);
}

TEST_F(MotionModes, PointQueueEndsWhenMotionIsNoLongerPossible)
{
    ASSERT_TRUE(Ros_MotionControl_StartMotionMode(MODE_POINT_QUEUE));
    ASSERT_NE(g_messages_RobotStatus, nullptr);
    // Written straight into the message, with no status update before the check, as an update
    // would overwrite it.
    g_messages_RobotStatus->motion_possible.val = 0;
    Ros_MotionControl_ValidateMotionModeIsOk();
    EXPECT_EQ(Ros_MotionControl_ActiveMotionMode.load(), MODE_NONE);

    // motion_possible is still 0 here, so the mode is the only difference between the two checks.
    Ros_MotionControl_ActiveMotionMode = MODE_TRAJECTORY;
    Ros_MotionControl_ValidateMotionModeIsOk();
    EXPECT_EQ(Ros_MotionControl_ActiveMotionMode.load(), MODE_TRAJECTORY)
        << "trajectory mode is never ended here";
}

} // namespace
