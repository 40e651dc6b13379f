// The controller record's status tests, the readiness decision, the status update with its fault
// latching and queue clearing, the robot status it publishes, and the in-motion test.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <thread>
#include <string>
#include <vector>

#include "state_fixture.hpp"

#include <rosidl_runtime_c/primitives_sequence_functions.h>
#include <velarix2_interfaces/msg/motion_ready_enum.h>

namespace
{
using Inputs = std::map<int, UINT16>; // status index -> value

// Controller address of each status input, in the order of the status indexes. SetUp() copies the
// table into the record and setControllerInputs() writes through it, so a wrong order would go
// unnoticed between the two. An index added without an entry here would get address 0.
const UINT32 ADDRESS[IO_STATUS_MAX] = {50010, 50011, 50012, 50013, 50014, 50054, 50053, 80011,
                                       50070, 50071, 50073, 80025, 80026, 80027, 11120, 50727,
                                       50052, 81702, 81703, 15120, 15124, 15125};

// Everything a ready controller shows: play, remote, continuous cycle, servo on, e-stop circuits
// closed, the job running and waiting.
Inputs readyInputs()
{
    // Indexes left out count as 0 in storeInputs() and setControllerInputs(), so alarm, error,
    // hold, teach, eco mode and the PFL inputs are off here.
    return {{IO_FEEDBACK_PLAY, 1},     {IO_FEEDBACK_REMOTE, 1},      {IO_FEEDBACK_OPERATING, 1},
            {IO_FEEDBACK_SERVO_ON, 1}, {IO_FEEDBACK_ESTOP_0, 1},     {IO_FEEDBACK_ESTOP_1, 1},
            {IO_FEEDBACK_ESTOP_2, 1},  {IO_FEEDBACK_WAITING_ROS, 1}, {IO_FEEDBACK_CONTINUOUS_CYCLE, 1}};
}

// Works on its own copy of `base`, so one ready set can serve a whole table. A change replaces an
// existing entry or adds a new one: with(ready, {{IO_FEEDBACK_ESTOP_1, 0}}) keeps the key with
// value 0, which the store functions treat like a missing key.
Inputs with(Inputs base, const Inputs& changes)
{
    for (const auto& [index, value] : changes)
        base[index] = value;
    return base;
}

// Sets what the driver believes it read last, without touching the controller's signals. Paired
// with setControllerInputs() it creates the difference that the next status update reacts to.
void storeInputs(const Inputs& inputs)
{
    for (int i = 0; i < IO_STATUS_MAX; i++)
    {
        auto it = inputs.find(i);
        g_Ros_Controller.ioStatus[i] = (it == inputs.end()) ? 0 : it->second;
    }
}

// Makes the controller's inputs show `inputs` (what the next status read returns).
void setControllerInputs(const Inputs& inputs)
{
    // Inputs missing from the map are written as 0 too, so nothing set by an earlier table case
    // stays up.
    for (int i = 0; i < IO_STATUS_MAX; i++)
    {
        auto it = inputs.find(i);
        sim::setSignal(ADDRESS[i], (it == inputs.end()) ? 0 : it->second);
    }
}

// Readiness compares the job in the master task with the configured job name, so the ready cases
// depend on the name given here.
sim::cell::CellConfig cellRunningJob(const std::string& job)
{
    sim::cell::CellConfig cell = sim::cell::defaultCell();
    cell.robot.masterJob = job;
    return cell;
}

// Builds by hand the parts of the controller record that the status code uses, instead of running
// the full initialisation: input addresses, one group and the status message. Tests can therefore
// set latches and inputs freely and read the outcome from the record and the message.
class ControllerStatus : public state_test::CellTest
{
protected:
    void SetUp() override
    {
        startCell(cellRunningJob("INIT_ROS"));
        // installJob() gives back its complaints, so an empty result means that the job was
        // accepted.
        ASSERT_TRUE(
            sim::installJob("/JOB\r\n//NAME INIT_ROS\r\n//POS\r\n///NPOS 0,0,0,0,0,0\r\n//INST\r\n"
                            "///DATE 2026/01/01 00:00\r\n///ATTR SC,RW\r\n///GROUP1 RB1\r\nNOP\r\nEND\r\n")
                .empty());
        for (int i = 0; i < IO_STATUS_MAX; i++)
            g_Ros_Controller.ioStatusAddr[i].ulAddr = ADDRESS[i];
        // One group with six axes; 0x3F has the six lowest bits set, one for each axis.
        group_ = state_test::makeGroup(0, 0, 6, 0x3F, 65190.0);
        ASSERT_NE(group_, nullptr);
        g_Ros_Controller.numGroup = 1;
        g_Ros_Controller.ctrlGroups[0] = group_;

        g_messages_RobotStatus = industrial_msgs__msg__RobotStatus__create();
        ASSERT_NE(g_messages_RobotStatus, nullptr);
        // Room for five codes, the most the driver lists: four alarms and one error.
        ASSERT_TRUE(rosidl_runtime_c__int32__Sequence__init(&g_messages_RobotStatus->error_codes, 5));
        // There is no node in this fixture. The publisher stays zero-initialised, and the tests
        // read the message the driver filled instead of receiving it, so the status update has to
        // return TRUE even though nothing can be sent.
        g_publishers_RobotStatus = rcl_get_zero_initialized_publisher();
    }

    void TearDown() override
    {
        // The cleanup test leaves this pointer null already, which the generated destroy function
        // accepts.
        industrial_msgs__msg__RobotStatus__destroy(g_messages_RobotStatus);
        g_messages_RobotStatus = nullptr;
        state_test::CellTest::TearDown();
    }

    // Puts increments into the group's queue, so a clear can be seen.
    void fillQueue()
    {
        // Only the count and the flag are set, with no increment data behind them. That is enough
        // for the clear and the in-motion test, but the queue must not be processed in this state.
        group_->incQueue.count = 3;
        group_->hasDataToProcess = TRUE;
    }
    // A clear has to reset both; a count of 0 with the flag still up does not pass.
    bool queueCleared() const { return group_->incQueue.count == 0 && !group_->hasDataToProcess; }

    // The same group as ctrlGroups[0] of the record. Ros_Controller_Cleanup() takes it down, so it
    // must not be used after that call.
    CtrlGroup* group_ = nullptr;
};

//-------------------------------------------------------------------
// Readiness
//-------------------------------------------------------------------
struct ReadyCase
{
    // Names the case in failure messages, since the table runs in a single test.
    const char* name;
    Inputs inputs;
    bool pflEnabled;
    // Stored in bPFLduringRosMove, the latch that outlives the PFL input. It counts only while
    // pflEnabled is set, as the cases "pflLatched" and "pflInputsWhilePflDisabled" show.
    bool pflLatched;
    bool incMoveError;
    int expected;
};

// Many cases break several conditions at once, which pins down the order of the tests. "hold", for
// instance, also has a latched PFL event and an increment error but must report HOLD, and
// "pflBeforeJob" adds an increment error and a stopped job but must report PFL_ACTIVE. When the
// order in the driver changes, these combined cases are the ones to revisit.
TEST_F(ControllerStatus, ReadinessReportsTheFirstFailingCondition)
{
    const Inputs ready = readyInputs();
    const std::vector<ReadyCase> cases = {
        {"ready", ready, false, false, false, velarix2_interfaces__msg__MotionReadyEnum__READY},
        {"alarmFirstOfAll",
         with(ready, {{IO_FEEDBACK_ALARM_2, 1},
                      {IO_FEEDBACK_ERROR, 1},
                      {IO_FEEDBACK_ESTOP_1, 0},
                      {IO_FEEDBACK_PLAY, 0},
                      {IO_FEEDBACK_TEACH, 1}}),
         false, false, false, velarix2_interfaces__msg__MotionReadyEnum__NOT_READY_ALARM},
        {"errorBeforeEStop", with(ready, {{IO_FEEDBACK_ERROR, 1}, {IO_FEEDBACK_ESTOP_0, 0}}), false, false,
         false, velarix2_interfaces__msg__MotionReadyEnum__NOT_READY_ERROR},
        {"oneOpenCircuit", with(ready, {{IO_FEEDBACK_ESTOP_2, 0}}), false, false, false,
         velarix2_interfaces__msg__MotionReadyEnum__NOT_READY_ESTOP},
        {"teach", with(ready, {{IO_FEEDBACK_PLAY, 0}, {IO_FEEDBACK_TEACH, 1}}), false, false, false,
         velarix2_interfaces__msg__MotionReadyEnum__NOT_READY_NOT_PLAY},
        // Cycle mode is tested before remote mode.
        {"cycleBeforeRemote", with(ready, {{IO_FEEDBACK_CONTINUOUS_CYCLE, 0}, {IO_FEEDBACK_REMOTE, 0}}),
         false, false, false, velarix2_interfaces__msg__MotionReadyEnum__NOT_READY_NOT_CONT_CYCLE_MODE},
        {"notRemote", with(ready, {{IO_FEEDBACK_REMOTE, 0}, {IO_FEEDBACK_SERVO_ON, 0}}), false, false, false,
         velarix2_interfaces__msg__MotionReadyEnum__NOT_READY_NOT_REMOTE},
        {"servoOff", with(ready, {{IO_FEEDBACK_SERVO_ON, 0}, {IO_FEEDBACK_HOLD, 1}}), false, false, false,
         velarix2_interfaces__msg__MotionReadyEnum__NOT_READY_SERVO_OFF},
        // In eco mode the servos count as off.
        {"ecoMode", with(ready, {{IO_FEEDBACK_ECO_MODE, 1}}), false, false, false,
         velarix2_interfaces__msg__MotionReadyEnum__NOT_READY_SERVO_OFF},
        {"hold", with(ready, {{IO_FEEDBACK_HOLD, 1}}), true, true, true,
         velarix2_interfaces__msg__MotionReadyEnum__NOT_READY_HOLD},
        // PFL and the incremental-move error come before the job tests.
        {"pflBeforeJob", with(ready, {{IO_FEEDBACK_PFL_EVENT_1, 1}, {IO_FEEDBACK_OPERATING, 0}}), true, false,
         true, velarix2_interfaces__msg__MotionReadyEnum__NOT_READY_PFL_ACTIVE},
        {"pflLatched", ready, true, true, false,
         velarix2_interfaces__msg__MotionReadyEnum__NOT_READY_PFL_ACTIVE},
        {"pflAvoidingWithQualifier",
         with(ready, {{IO_FEEDBACK_PFL_AVOIDING, 1}, {IO_FEEDBACK_PFL_AVOID_QUALIFIER_1, 1}}), true, false,
         false, velarix2_interfaces__msg__MotionReadyEnum__NOT_READY_PFL_ACTIVE},
        {"pflAvoidingAlone", with(ready, {{IO_FEEDBACK_PFL_AVOIDING, 1}}), true, false, false,
         velarix2_interfaces__msg__MotionReadyEnum__READY},
        {"pflInputsWhilePflDisabled", with(ready, {{IO_FEEDBACK_PFL_EVENT_0, 1}}), false, true, false,
         velarix2_interfaces__msg__MotionReadyEnum__READY},
        {"incMoveError", with(ready, {{IO_FEEDBACK_OPERATING, 0}}), false, false, true,
         velarix2_interfaces__msg__MotionReadyEnum__NOT_READY_INC_MOVE_ERROR},
        {"jobNotStarted", with(ready, {{IO_FEEDBACK_OPERATING, 0}, {IO_FEEDBACK_WAITING_ROS, 0}}), false,
         false, false, velarix2_interfaces__msg__MotionReadyEnum__NOT_READY_JOB_NOT_STARTED},
        {"notOnWait", with(ready, {{IO_FEEDBACK_WAITING_ROS, 0}}), false, false, false,
         velarix2_interfaces__msg__MotionReadyEnum__NOT_READY_NOT_ON_WAIT_CMD},
    };

    for (const ReadyCase& c : cases)
    {
        // The inputs go straight into the record, so no read of the controller takes part. Inputs
        // and flags are written anew in each round, so the cases do not depend on their order.
        storeInputs(c.inputs);
        g_Ros_Controller.bPFLEnabled = c.pflEnabled;
        g_Ros_Controller.bPFLduringRosMove = c.pflLatched;
        g_Ros_Controller.bIncMoveError = c.incMoveError;
        EXPECT_EQ(Ros_Controller_GetNotReadySubcode(), c.expected) << c.name;
        // The yes/no answer has to agree with the subcode: READY and nothing else means that
        // motion is possible.
        EXPECT_EQ(Ros_Controller_IsMotionReady(),
                  c.expected == velarix2_interfaces__msg__MotionReadyEnum__READY)
            << c.name;
    }
}

TEST_F(ControllerStatus, AnotherJobInTheMasterTaskIsNotReady)
{
    // The inputs are those of a ready controller, so the configured job name is the sole reason
    // for the refusal.
    storeInputs(readyInputs());
    snprintf(g_nodeConfigSettings.scriva_job_name, sizeof(g_nodeConfigSettings.scriva_job_name), "%s",
             "OTHER_JOB");
    EXPECT_EQ(Ros_Controller_GetNotReadySubcode(),
              velarix2_interfaces__msg__MotionReadyEnum__NOT_READY_OTHER_PROGRAM_RUNNING);
    // A prefix of the running job's name must not match; the comparison covers the whole name.
    EXPECT_FALSE(Ros_Controller_MasterTaskIsJobName("INIT_RO"));
    EXPECT_TRUE(Ros_Controller_MasterTaskIsJobName("INIT_ROS"));
}

TEST_F(ControllerStatus, IncMoveErrorCountsOnlyAsOne)
{
    // The flag is not a plain boolean: 2 is nonzero and still does not count as an error. Testing
    // it for nonzero in the driver would break this.
    g_Ros_Controller.bIncMoveError = 2;
    EXPECT_FALSE(Ros_Controller_IsQvIncMoveErrorActive());
    g_Ros_Controller.bIncMoveError = 1;
    EXPECT_TRUE(Ros_Controller_IsQvIncMoveErrorActive());
    EXPECT_TRUE(Ros_Controller_IsAnyFaultActive());
}

//-------------------------------------------------------------------
// Status update
//-------------------------------------------------------------------
struct Published
{
    // Expected message values: mode is 2 in play and 1 in teach, the other fields are 1 for yes
    // and 0 for no.
    int8_t mode, eStopped, drivesPowered, motionPossible, inError;
};

// One status update from `before` to `after`, with the latches going in and those expected to come
// out. The table fills the fields by position and has long runs of booleans, so a field inserted
// in the middle shifts the later values without a compile error in many places.
struct UpdateCase
{
    const char* name;
    Inputs before; // the values of the previous read
    bool pflEnabled;
    bool alarmLatched, pflLatched, incMoveError;
    Inputs after; // what the controller shows now
    bool expectCleared;
    bool expectAlarmLatched, expectPflLatched, expectIncMoveError;
    Published expectPublished;
};

// The update compares the previous read with the new one, and the cases show which changes have
// effects. Leaving the wait clears the queue, entering it does not. A PFL event clears and latches
// if PFL is enabled and the job waits; with the job not waiting it is still published as an error,
// but nothing latches. When alarms go away, the PFL latch and the increment error are reset only
// if the alarm had latched: "alarmsClearAfterLatch" ends ready, while "alarmsClearWithoutLatch"
// keeps both and stays in error.
TEST_F(ControllerStatus, UpdateReactsToChangedInputs)
{
    const Inputs ready = readyInputs();
    const std::vector<UpdateCase> cases = {
        {"unchangedReady",
         ready,
         false,
         false,
         false,
         false,
         ready,
         false,
         false,
         false,
         false,
         {2, 0, 1, 1, 0}},
        {"alarmRises",
         ready,
         false,
         false,
         false,
         false,
         with(ready, {{IO_FEEDBACK_ALARM_1, 1}}),
         true,
         true,
         false,
         false,
         {2, 0, 1, 0, 1}},
        {"twoAlarmsRise",
         ready,
         false,
         false,
         false,
         false,
         with(ready, {{IO_FEEDBACK_ALARM_0, 1}, {IO_FEEDBACK_ALARM_3, 1}}),
         true,
         true,
         false,
         false,
         {2, 0, 1, 0, 1}},
        // Clearing the alarms also clears what latched while they were up.
        {"alarmsClearAfterLatch",
         with(ready, {{IO_FEEDBACK_ALARM_1, 1}}),
         true,
         true,
         true,
         true,
         ready,
         false,
         false,
         false,
         false,
         {2, 0, 1, 1, 0}},
        {"alarmsClearWithoutLatch",
         with(ready, {{IO_FEEDBACK_ALARM_1, 1}}),
         true,
         false,
         true,
         true,
         ready,
         false,
         false,
         true,
         true,
         {2, 0, 1, 0, 1}},
        {"jobLeavesWait",
         ready,
         false,
         false,
         false,
         false,
         with(ready, {{IO_FEEDBACK_WAITING_ROS, 0}}),
         true,
         false,
         false,
         false,
         {2, 0, 1, 0, 0}},
        {"jobEntersWait",
         with(ready, {{IO_FEEDBACK_WAITING_ROS, 0}}),
         false,
         false,
         false,
         false,
         ready,
         false,
         false,
         false,
         false,
         {2, 0, 1, 1, 0}},
        {"pflEventWhileWaiting",
         ready,
         true,
         false,
         false,
         false,
         with(ready, {{IO_FEEDBACK_PFL_EVENT_0, 1}}),
         true,
         false,
         true,
         false,
         {2, 0, 1, 0, 1}},
        // A falling PFL input latches too while another one still shows the event.
        {"pflInputFallsWhileOtherSet",
         with(ready, {{IO_FEEDBACK_PFL_EVENT_0, 1}, {IO_FEEDBACK_PFL_EVENT_1, 1}}),
         true,
         false,
         false,
         false,
         with(ready, {{IO_FEEDBACK_PFL_EVENT_1, 1}}),
         true,
         false,
         true,
         false,
         {2, 0, 1, 0, 1}},
        {"pflQualifierAloneNeverLatches",
         with(ready, {{IO_FEEDBACK_PFL_AVOIDING, 1}}),
         true,
         false,
         false,
         false,
         with(ready, {{IO_FEEDBACK_PFL_AVOIDING, 1}, {IO_FEEDBACK_PFL_AVOID_QUALIFIER_0, 1}}),
         false,
         false,
         false,
         false,
         {2, 0, 1, 0, 1}},
        {"pflEventWhilePflDisabled",
         ready,
         false,
         false,
         false,
         false,
         with(ready, {{IO_FEEDBACK_PFL_EVENT_0, 1}}),
         false,
         false,
         false,
         false,
         {2, 0, 1, 1, 0}},
        {"pflEventJobNotWaiting",
         with(ready, {{IO_FEEDBACK_WAITING_ROS, 0}}),
         true,
         false,
         false,
         false,
         with(ready, {{IO_FEEDBACK_WAITING_ROS, 0}, {IO_FEEDBACK_PFL_EVENT_0, 1}}),
         false,
         false,
         false,
         false,
         {2, 0, 1, 0, 1}},
        {"eStopTeachServoOff",
         ready,
         false,
         false,
         false,
         false,
         with(ready, {{IO_FEEDBACK_ESTOP_1, 0},
                      {IO_FEEDBACK_PLAY, 0},
                      {IO_FEEDBACK_TEACH, 1},
                      {IO_FEEDBACK_SERVO_ON, 0}}),
         false,
         false,
         false,
         false,
         {1, 1, 0, 0, 0}},
        {"ecoModeDropsDrives",
         ready,
         false,
         false,
         false,
         false,
         with(ready, {{IO_FEEDBACK_ECO_MODE, 1}}),
         false,
         false,
         false,
         false,
         {2, 0, 0, 0, 0}},
        {"incMoveErrorIsInError",
         ready,
         false,
         false,
         false,
         true,
         ready,
         false,
         false,
         false,
         true,
         {2, 0, 1, 0, 1}},
    };

    for (const UpdateCase& c : cases)
    {
        SCOPED_TRACE(c.name);
        // Previous and current inputs are set separately. The update must find its change between
        // these two, not against what the case before left behind.
        storeInputs(c.before);
        setControllerInputs(c.after);
        g_Ros_Controller.bPFLEnabled = c.pflEnabled;
        g_Ros_Controller.bAlarmLatched = c.alarmLatched;
        g_Ros_Controller.bPFLduringRosMove = c.pflLatched;
        g_Ros_Controller.bIncMoveError = c.incMoveError;
        // Refilled for each case, because the one before may have cleared the queue.
        fillQueue();

        ASSERT_TRUE(Ros_Controller_IoStatusUpdate());

        EXPECT_EQ(queueCleared(), c.expectCleared);
        // The casts reduce the flags to zero or nonzero, so they compare with the table's
        // booleans.
        EXPECT_EQ((bool)g_Ros_Controller.bAlarmLatched, c.expectAlarmLatched);
        EXPECT_EQ((bool)g_Ros_Controller.bPFLduringRosMove, c.expectPflLatched);
        EXPECT_EQ((bool)g_Ros_Controller.bIncMoveError, c.expectIncMoveError);
        for (int i = 0; i < IO_STATUS_MAX; i++)
        {
            auto it = c.after.find(i);
            // The new values must be in the record after the update; otherwise the next update
            // would see the same change again and clear the queue a second time.
            EXPECT_EQ(g_Ros_Controller.ioStatus[i].load(), (it == c.after.end()) ? 0 : it->second)
                << "input " << i;
        }

        const industrial_msgs__msg__RobotStatus* msg = g_messages_RobotStatus;
        EXPECT_EQ(msg->mode.val, c.expectPublished.mode);
        EXPECT_EQ(msg->e_stopped.val, c.expectPublished.eStopped);
        EXPECT_EQ(msg->drives_powered.val, c.expectPublished.drivesPowered);
        EXPECT_EQ(msg->motion_possible.val, c.expectPublished.motionPossible);
        // The queue filled before the update still holds increments unless the update cleared it.
        EXPECT_EQ(msg->in_motion.val, c.expectCleared ? 0 : 1);
        EXPECT_EQ(msg->in_error.val, c.expectPublished.inError);
        // The alarm inputs are forced here without an alarm being raised in the simulator, so
        // codes are compared only as far as an empty list when motion is possible. The contents of
        // the list have their own test below.
        if (c.expectPublished.motionPossible)
        {
            EXPECT_EQ(msg->error_codes.size, 0u);
        }
    }
}

TEST_F(ControllerStatus, FailedReadChangesNothing)
{
    storeInputs(readyInputs());
    // The alarm is up in the simulator, so an update that ignored the failed read would store it
    // and clear the queue, and both would be seen below.
    setControllerInputs(with(readyInputs(), {{IO_FEEDBACK_ALARM_0, 1}}));
    fillQueue();
    // 42 is no mode the update writes in these tests, so finding it again shows that the message
    // was left alone.
    g_messages_RobotStatus->mode.val = 42;
    sim::failCall("qvReadIO", 1);
    EXPECT_FALSE(Ros_Controller_IoStatusUpdate());
    EXPECT_EQ(g_Ros_Controller.ioStatus[IO_FEEDBACK_ALARM_0].load(), 0);
    EXPECT_FALSE(queueCleared());
    EXPECT_EQ(g_messages_RobotStatus->mode.val, 42);
}

TEST_F(ControllerStatus, ErrorCodesListAlarmsThenTheErrorUpToFive)
{
    storeInputs(readyInputs());
    // This forces the alarm and error inputs to 0 along with the others. The loop below must come
    // after it, or the raised alarms would not reach the inputs.
    setControllerInputs(readyInputs());
    // The alarm and error inputs follow the controller's alarms.
    for (int address : {50010, 50011, 50012, 50013, 50014})
        sim::clearSignalOverride(address);
    for (int i = 0; i < 4; i++)
        sim::raiseAlarm(4100 + i, 0, "test alarm");
    // Four alarms and one error make exactly five codes, the full length of the list, with the
    // error behind the alarms.
    sim::raiseError(3210);

    ASSERT_TRUE(Ros_Controller_IoStatusUpdate());
    // The update refills the same message, so this pointer also shows the result of the second
    // update below.
    const industrial_msgs__msg__RobotStatus* msg = g_messages_RobotStatus;
    ASSERT_EQ(msg->error_codes.size, 5u);
    for (int i = 0; i < 4; i++)
        EXPECT_EQ(msg->error_codes.data[i], 4100 + i);
    EXPECT_EQ(msg->error_codes.data[4], 3210);

    UINT16 codes[5];
    EXPECT_EQ(Ros_Controller_GetActiveAlarmCodes(codes), 5);

    // A fifth alarm no longer fits: the list stays empty.
    sim::raiseAlarm(4200, 0, "one too many");
    ASSERT_TRUE(Ros_Controller_IoStatusUpdate());
    EXPECT_EQ(msg->error_codes.size, 0u);
    // -2 means too many codes to list and -1, further down, a failed query. The status update
    // itself still succeeds with an overfull list, and the single-code getter goes on returning
    // the first alarm.
    EXPECT_EQ(Ros_Controller_GetActiveAlarmCodes(codes), -2);
    EXPECT_EQ(Ros_Controller_GetAlarmCode(), 4100);

    sim::failCall("qvGetAlarmCode", 1);
    EXPECT_EQ(Ros_Controller_GetActiveAlarmCodes(codes), -1);
}

TEST_F(ControllerStatus, InMotionComparesFeedbackWithCommand)
{
    // A correction of slot 0 by slot 1 makes the feedback differ from the command by slot 1's pulses.
    group_->correctionData.correction[0] = {TRUE, 1, 0, 1.0};

    // With a factor of 1.0, slot 1's 10 pulses make slot 0's feedback differ from its command by
    // 10, which still counts as standing still. 11 pulses are the first difference reported as
    // motion, so the tolerance is inclusive.
    sim::setPulses(0, {0, 10, 0, 0, 0, 0, 0, 0});
    EXPECT_EQ(Ros_Controller_IsInMotion(), 0);
    sim::setPulses(0, {0, 11, 0, 0, 0, 0, 0, 0});
    EXPECT_EQ(Ros_Controller_IsInMotion(), 1);
    // Slot 0 is where the difference of 11 appears, so marking it as having no axis brings the
    // result back to 0.
    group_->axisType.type[0] = AXIS_INVALID; // differences on slots without an axis do not count
    EXPECT_EQ(Ros_Controller_IsInMotion(), 0);

    // Waiting increments mean motion by themselves, even while feedback and command show no
    // difference that counts.
    fillQueue();
    EXPECT_EQ(Ros_Controller_IsInMotion(), 1);
}

TEST_F(ControllerStatus, UnreadableQueueCountsAsMoving)
{
    // Without its lock the queue cannot be examined. The in-motion test reports -1 for that, and
    // the message turns it into 1: a state that cannot be read is published as moving rather than
    // as stopped.
    qvSemDelete(group_->incQueue.lock);
    group_->incQueue.lock = nullptr;
    EXPECT_EQ(Ros_Controller_IsInMotion(), -1);
    storeInputs(readyInputs());
    setControllerInputs(readyInputs());
    ASSERT_TRUE(Ros_Controller_IoStatusUpdate());
    EXPECT_EQ(g_messages_RobotStatus->in_motion.val, 1);
}

TEST_F(ControllerStatus, OutputSetterWritesOneSignal)
{
    // Checked through the simulator and through the driver's own getter, so a setter and getter
    // sharing the same wrong address would not pass.
    Ros_Controller_SetIOState(SIG_INIT_DONE, 1);
    EXPECT_EQ(sim::getSignal(SIG_INIT_DONE), 1);
    EXPECT_TRUE(Ros_Controller_GetIOState(SIG_INIT_DONE));
    Ros_Controller_SetIOState(SIG_INIT_DONE, 0);
    EXPECT_FALSE(Ros_Controller_GetIOState(SIG_INIT_DONE));
    // A signal the controller does not have is only logged.
    Ros_Controller_SetIOState(99999999, 1);
    // A failed read comes back as FALSE, the same as a signal that is off, so callers cannot tell
    // the two apart.
    EXPECT_FALSE(Ros_Controller_GetIOState(99999999));
}

TEST_F(ControllerStatus, ValidGroupNumbers)
{
    // The fixture has one group, so 0 is the last valid number and 1 the first one past the end.
    EXPECT_TRUE(Ros_Controller_IsValidGroupNo(0));
    EXPECT_FALSE(Ros_Controller_IsValidGroupNo(1));
    EXPECT_FALSE(Ros_Controller_IsValidGroupNo(-1));
}

// Written from the watcher's task and read from the test, hence atomic.
std::atomic<bool> g_watcherSawDeletedQueue{false};

// Walks group 0's queue every tick, as the increment task does.
void QueueWatcher(QV_TASK_ARG, QV_TASK_ARG, QV_TASK_ARG, QV_TASK_ARG, QV_TASK_ARG, QV_TASK_ARG, QV_TASK_ARG,
                  QV_TASK_ARG, QV_TASK_ARG, QV_TASK_ARG)
{
    // Has no exit of its own; it runs until Ros_Controller_Cleanup() deletes the task.
    for (;;)
    {
        // Read again on each tick, because the cleanup sets the slot to null. A null group or a
        // lock that cannot be taken means that the group went away while this task was still
        // alive.
        CtrlGroup* group = g_Ros_Controller.ctrlGroups[0];
        if (group == nullptr || qvSemTake(group->incQueue.lock, 5000) != OK)
            g_watcherSawDeletedQueue = true;
        else
            qvSemGive(group->incQueue.lock);
        qvTaskDelay(1);
    }
}

TEST_F(ControllerStatus, CleanupEndsTheIncrementTaskBeforeTheGroups)
{
    g_watcherSawDeletedQueue = false;
    int tid = qvCreateTask(1, 0, QueueWatcher, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0);
    ASSERT_NE(tid, -1);
    // Puts the watcher in the place of the increment task, so the cleanup ends it as it would end
    // the real one.
    g_Ros_Controller.tidIncMoveThread = tid;
    // If the cleanup deleted the watcher before its first tick, the flag would stay false whatever
    // the order, and the test would prove nothing.
    state_test::waitUntilRunning(tid);

    Ros_Controller_Cleanup();
    EXPECT_FALSE(g_watcherSawDeletedQueue);
    EXPECT_EQ(g_Ros_Controller.tidIncMoveThread.load(), -1);
    // The simulator still knows a deleted task, so its end can be checked by id.
    ASSERT_TRUE(sim::task(tid).has_value());
    EXPECT_TRUE(sim::task(tid)->deleted);
    for (CtrlGroup* group : g_Ros_Controller.ctrlGroups)
        EXPECT_EQ(group, nullptr);
    // The cleanup also gives up the status message, so a later status update needs a newly created
    // one.
    EXPECT_EQ(g_messages_RobotStatus, nullptr);
}

//-------------------------------------------------------------------
// Calibration
//-------------------------------------------------------------------
class Calibration : public state_test::CellTest
{
};

TEST_F(Calibration, RobotToRobotFilesGiveTheBasePose)
{
    sim::cell::CellConfig cell = sim::cell::readCellFile(state_test::multiGroupCellFile());
    cell.calibrations.clear();
    cell.calibrations.push_back({3, 0, 1, {1000, 2000, 3000, 0, 0, 900000}});
    // Trace for x: file 3 gives 1000, file 7 replaces it with 5000, and file 9 would make it 1 if
    // its entry were applied. The checks below expect 5000.
    cell.calibrations.push_back({7, 0, 1, {5000, 6000, 7000, 10, 20, 30}}); // a later file wins
    cell.calibrations.push_back({9, 0, 16, {1, 1, 1, 1, 1, 1}});            // robot to station: no pose
    startCell(cell);
    ASSERT_NO_FATAL_FAILURE(createGroups());

    EXPECT_TRUE(Ros_Controller_LoadGroupCalibrationData(&g_Ros_Controller));
    // The pose belongs to the second robot of the pair, and its values arrive unscaled. The first
    // robot is the reference and keeps a zero pose.
    const QV_COORD& pose = g_Ros_Controller.ctrlGroups[1]->robotCalibrationData;
    EXPECT_EQ(pose.x, 5000);
    EXPECT_EQ(pose.y, 6000);
    EXPECT_EQ(pose.z, 7000);
    EXPECT_EQ(pose.rx, 10);
    EXPECT_EQ(pose.ry, 20);
    EXPECT_EQ(pose.rz, 30);
    // A calibration entry has six values, so the external-axis part of the pose has to stay 0.
    EXPECT_EQ(pose.ex1, 0);
    const QV_COORD& first = g_Ros_Controller.ctrlGroups[0]->robotCalibrationData;
    EXPECT_EQ(first.x, 0);
    EXPECT_EQ(first.rz, 0);
}

TEST_F(Calibration, StationFileCountsAsLoaded)
{
    sim::cell::CellConfig cell = sim::cell::readCellFile(state_test::multiGroupCellFile());
    cell.calibrations.clear();
    cell.calibrations.push_back({0, 0, 16, {1, 1, 1, 1, 1, 1}});
    startCell(cell);
    ASSERT_NO_FATAL_FAILURE(createGroups());
    // The return value tells that a calibration file was found, not that a robot received a pose:
    // it is TRUE here although x stays 0 and does not become 1.
    EXPECT_TRUE(Ros_Controller_LoadGroupCalibrationData(&g_Ros_Controller));
    EXPECT_EQ(g_Ros_Controller.ctrlGroups[0]->robotCalibrationData.x, 0);
}

// Needs no cell, because the decision is made from the groups in the record and the two flags. Ids
// 0 and 1 are robots, 8 is a base axis and 16 a station. A base axis does not count as a second
// partner, so {0, 8} gives no warning while {0, 16} does.
TEST(CalibrationWarning, NeedsTwoRobotsOrStationsAndTf)
{
    struct
    {
        const char* name;
        std::vector<int> ids;
        bool loaded;
        BOOL publishTf;
        bool warn;
    } cases[] = {
        {"robotAndStation", {0, 16}, false, 1, true}, {"robotAndBase", {0, 8}, false, 1, false},
        {"twoRobots", {0, 1}, false, 1, true},        {"loaded", {0, 1}, true, 1, false},
        {"tfOff", {0, 1}, false, 0, false},           {"singleRobot", {0}, false, 1, false},
    };
    for (const auto& c : cases)
    {
        Controller& controller = g_Ros_Controller;
        // The cases have one or two groups, so the record is emptied first; a group left in slot 1
        // would turn "singleRobot" into a pair.
        state_test::clearControllerRecord();
        for (size_t g = 0; g < c.ids.size(); g++)
            controller.ctrlGroups[g] = state_test::makeGroup((int)g, c.ids[g], 1, 0x01, 1000.0);
        EXPECT_EQ((bool)Ros_Controller_ShouldWarnNoCalibDataLoaded(&controller, c.loaded, c.publishTf),
                  c.warn)
            << c.name;
        // A reference to the slot itself, so that the null written below reaches the record and
        // not a copy of the pointer.
        for (CtrlGroup*& group : controller.ctrlGroups)
        {
            if (group != nullptr)
            {
                // The group's cleanup releases what the group holds but not its own block, so
                // qvFree() has to follow it, in this order.
                Ros_CtrlGrp_Cleanup(group);
                qvFree(group);
                group = nullptr;
            }
        }
    }
}
} // namespace
