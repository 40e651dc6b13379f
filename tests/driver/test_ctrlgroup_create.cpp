// Control groups built from the simulated controller's parameters: axes, speed limits, base tracks,
// the B-axis slave fix, feedback corrections, speed registers and joint names.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <thread>

#include "state_fixture.hpp"

namespace
{
using sim::cell::CellConfig;
using sim::cell::Group;
using sim::cell::GroupKind;

// Starts a simulated cell, makes control groups from it and compares their fields and position or
// speed reads with values worked out by hand. GroupCreation tests describe a cell with robot() and
// cellWith(), start it, and then run the driver's creation code, either through createGroups() or
// directly where the result should be null. GroupReads starts its cell in SetUp and registers a
// hand-made group, so that a test can change single fields before reading. Injected call failures
// and simulated pulses or signals have to be set before the read that they should affect. Expected
// values rest on PULSES_PER_RAD, 409600 pulses per turn or about 65190 per radian.
const double PULSES_PER_RAD = 4096.0 * 100.0 / (2.0 * M_PI);

// Builds a robot with equal rotary axes and one DH link per axis, so both lists keep the same
// length. The default of 204800 pulses per second is half a turn per second at 409600 pulses per
// turn.
Group robot(int id, int axes, int32_t maxSpeed = 204800)
{
    Group g;
    g.name = "R" + std::to_string(id + 1);
    g.kind = GroupKind::Robot;
    g.id = id;
    g.modelCode = 20;
    for (int i = 0; i < axes; i++)
        g.axes.push_back(state_test::rotaryAxis(maxSpeed));
    for (int i = 0; i < axes; i++)
        g.dh.push_back(sim::cell::DhLink{0, 100, 100, 0});
    return g;
}

// Keeps the default cell's other settings but swaps in the given groups. The calibrations are
// cleared because they belong to the default cell's groups, not to the ones put in their place.
CellConfig cellWith(std::vector<Group> groups)
{
    CellConfig cell = sim::cell::defaultCell();
    cell.groups = std::move(groups);
    cell.calibrations.clear();
    return cell;
}

class GroupCreation : public state_test::CellTest
{
};

// Checks the way from pulses per second to pulses per cycle and on to radians per second: 2500 *
// 0.004 = 10 pulses, and 2500 / 65190 is about 0.038 rad/s. Slot 6 lies past the six axes, so it
// must read as speed 0 and as an invalid axis.
TEST_F(GroupCreation, MaxSpeedFollowsTheIncrementLimit)
{
    // 2500 pulses/s allow 10 pulses per 4 ms cycle, which is 2500 pulses/s again.
    startCell(cellWith({robot(0, 6, 2500)}));
    // A fatal failure inside createGroups() only leaves that helper. The macro ends the test as
    // well, before a group pointer that may not be set is used.
    ASSERT_NO_FATAL_FAILURE(createGroups());
    CtrlGroup* group = g_Ros_Controller.ctrlGroups[0];
    EXPECT_EQ(g_Ros_Controller.interpolPeriod, 4);
    EXPECT_EQ(group->numAxes, 6);
    for (int i = 0; i < 6; i++)
    {
        EXPECT_EQ(group->maxInc.maxIncrement[i], 10u) << i;
        EXPECT_NEAR(group->maxSpeed[i], 2500.0 / PULSES_PER_RAD, 1e-9) << i;
    }
    EXPECT_EQ(group->maxSpeed[6], 0.0);
    EXPECT_TRUE(Ros_CtrlGroup_IsInvalidAxis(group, 6));
    EXPECT_NE(group->tidAddToIncQueue, -1);
    EXPECT_NE(group->incQueue.lock, nullptr);
    EXPECT_FALSE(Ros_CtrlGroup_HasBaseTrack(group));
    EXPECT_EQ(group->baseTrackGroupId, -1);
}

TEST_F(GroupCreation, SlotWithoutIncrementHasNoAxis)
{
    Group r = robot(0, 6);
    r.axes[3].maxSpeed = 0; // present, but the controller never lets it move
    startCell(cellWith({r}));
    ASSERT_NO_FATAL_FAILURE(createGroups());
    CtrlGroup* group = g_Ros_Controller.ctrlGroups[0];
    EXPECT_TRUE(Ros_CtrlGroup_IsInvalidAxis(group, 3));
    // Six axes would give 0x3F; without bit 3 (0x08) that leaves 0x37. The axes behind the gap
    // keep their slots.
    EXPECT_EQ(Ros_CtrlGroup_GetAxisConfig(group), 0x37);
}

// The robot must refer to its track in two ways: by index in ctrlGroups (1, as the base comes
// second in the cell) and by group id (8). The base group itself must not report a track.
TEST_F(GroupCreation, RobotOnBaseAxisFindsItsTrack)
{
    Group base;
    base.name = "B1";
    base.kind = GroupKind::BaseAxis;
    base.id = 8;
    base.modelCode = 70;
    base.axes.push_back(state_test::linearAxis());
    base.baseOffset.z = 300000;
    startCell(cellWith({robot(0, 6), base}));
    ASSERT_NO_FATAL_FAILURE(createGroups());
    CtrlGroup* group = g_Ros_Controller.ctrlGroups[0];
    ASSERT_TRUE(Ros_CtrlGroup_HasBaseTrack(group));
    EXPECT_EQ(group->baseTrackGroupNo, 1);
    EXPECT_EQ(group->baseTrackGroupId, 8);
    EXPECT_EQ(group->baseTrackInfo.motionType[0], MOTION_TYPE_X);
    EXPECT_EQ(group->baseTrackInfo.offsetFromBaseToRobotOrigin.z, 300000);
    EXPECT_FALSE(Ros_CtrlGroup_HasBaseTrack(g_Ros_Controller.ctrlGroups[1]));
}

TEST_F(GroupCreation, MoreAxesThanSlotsFailsTheGroup)
{
    CellConfig cell = cellWith({robot(0, 6)});
    // Nine bits in the group's axis mask.
    cell.parameters.push_back(sim::cell::ParameterOverride{11, 0, 1, 0x1FF});
    startCell(cell);
    // Creation is called directly, since the null result is what counts here. Nine axis bits
    // cannot fit the eight slots of a group's arrays.
    EXPECT_EQ(Ros_CtrlGroup_Create(0, TRUE, 4.0f), nullptr);
}

// An axis whose gear or encoder data give no pulse factor cannot be converted either way: the group is
// not created, and the log names the group and the axis.
TEST_F(GroupCreation, AxisWithoutPulseFactorFailsTheGroup)
{
    struct Row
    {
        const char* what;
        sim::cell::Axis axis;
    };
    // Each faulty axis is a valid one with a single value set to 0, so a failure can be traced to
    // that value.
    sim::cell::Axis rotaryNoNumerator = state_test::rotaryAxis();
    rotaryNoNumerator.gearNumerator = 0;
    sim::cell::Axis rotaryNoEncoder = state_test::rotaryAxis();
    rotaryNoEncoder.encoderResolution = 0;
    sim::cell::Axis linearNoNumerator = state_test::linearAxis();
    linearNoNumerator.gearNumerator = 0;
    sim::cell::Axis linearNoEncoder = state_test::linearAxis();
    linearNoEncoder.encoderResolution = 0;
    const Row rows[] = {{"rotary, gear numerator 0", rotaryNoNumerator},
                        {"rotary, encoder resolution 0", rotaryNoEncoder},
                        {"linear, gear numerator 0", linearNoNumerator},
                        {"linear, encoder resolution 0", linearNoEncoder}};
    for (const Row& r : rows)
    {
        SCOPED_TRACE(r.what);
        // Each row needs a fresh cell, so the previous one is ended by hand before startCell()
        // runs again. The fixture's own TearDown still follows after the last row.
        TearDown();
        Group station;
        station.name = "S1";
        station.kind = GroupKind::Station;
        station.id = 16;
        // The two good axes in front put the faulty one in slot 2. The log counts from 1, so index
        // 1 and slot 2 appear as group 2, axis 3.
        station.axes = {state_test::rotaryAxis(), state_test::rotaryAxis(), r.axis};
        startCell(cellWith({robot(0, 6), station}));
        // The message is looked up in the console text, so the echo must be on before the group is
        // created.
        g_nodeConfigSettings.log_to_stdout = TRUE;
        // Both readings are taken after the cell has started, so a difference can only come from
        // the creation call and not from starting the cell.
        uint32_t freeBefore = sim::heapFreeBytes();
        size_t tasksBefore = sim::tasks().size();

        EXPECT_EQ(Ros_CtrlGroup_Create(1, TRUE, 4.0f), nullptr);
        EXPECT_NE(sim::consoleText().find("Group 2 axis 3 has no usable pulse factor"), std::string::npos)
            << sim::consoleText();
        EXPECT_EQ(sim::heapFreeBytes(), freeBefore);
        EXPECT_EQ(sim::tasks().size(), tasksBefore) << "no interpolation task for a group that is not made";
    }
}

TEST_F(GroupCreation, FailedQueueLockFailsTheGroup)
{
    startCell(cellWith({robot(0, 6)}));
    uint32_t freeBefore = sim::heapFreeBytes();
    sim::failCall("qvSemBCreate", 1);
    EXPECT_EQ(Ros_CtrlGroup_Create(0, TRUE, 4.0f), nullptr);
    // Equal free bytes show that what was allocated before the lock failed has been given back.
    EXPECT_EQ(sim::heapFreeBytes(), freeBefore);
}

TEST_F(GroupCreation, BAxisSlaveCommandFollowsUMinusL)
{
    Group r = robot(0, 5);
    r.modelCode = 82;
    startCell(cellWith({r}));
    ASSERT_NO_FATAL_FAILURE(createGroups());
    CtrlGroup* group = g_Ros_Controller.ctrlGroups[0];
    ASSERT_TRUE(group->bIsBaxisSlave);

    // Slot 1 is L with 1000 pulses, slot 2 is U with 3000 and slot 3 is B with 500, so the
    // corrected command for B is 500 + (3000 - 1000) = 2500.
    sim::setPulses(0, {0, 1000, 3000, 500, 0, 0, 0, 0});
    INT32 cmd[8];
    ASSERT_TRUE(Ros_CtrlGroup_GetPulsePosCmd(group, cmd));
    // B (slot 3) gains U - L = 2000 pulses (in radians and back, so exact here).
    EXPECT_EQ(cmd[3], 2500);
    EXPECT_EQ(cmd[1], 1000);
    EXPECT_EQ(cmd[2], 3000);

    // A 6-axis robot returns the command as read.
    CtrlGroup* plain = state_test::makeGroup(0, 0, 6, 0x3F, PULSES_PER_RAD);
    // This group reads the same simulated pulses as the first one, so the differing result for
    // slot 3 comes from the group's own settings.
    ASSERT_TRUE(Ros_CtrlGroup_GetPulsePosCmd(plain, cmd));
    EXPECT_EQ(cmd[3], 500);
    // The test owns this hand-made group. Cleanup still needs the structure, so it has to come
    // before qvFree.
    Ros_CtrlGrp_Cleanup(plain);
    qvFree(plain);
}

TEST_F(GroupCreation, FailedPositionReadsGiveZeros)
{
    startCell(cellWith({robot(0, 6)}));
    ASSERT_NO_FATAL_FAILURE(createGroups());
    sim::setPulses(0, {100, 200, 300, 400, 500, 600, 0, 0});
    // The nines would survive a failed read that left the buffer alone, and the nonzero pulses set
    // above would show if they were passed on in spite of the failure.
    INT32 pos[8] = {9, 9, 9, 9, 9, 9, 9, 9};
    sim::failCall("qvGetPulsePos", 1);
    EXPECT_FALSE(Ros_CtrlGroup_GetPulsePosCmd(g_Ros_Controller.ctrlGroups[0], pos));
    for (INT32 p : pos)
        EXPECT_EQ(p, 0);
    sim::failCall("qvGetFBPulsePos", 1);
    EXPECT_FALSE(Ros_CtrlGroup_GetFBPulsePos(g_Ros_Controller.ctrlGroups[0], pos));
    for (INT32 p : pos)
        EXPECT_EQ(p, 0);
}

// Uses a hand-made group with a known pulse factor in place of one from createGroups(), and enters
// it as the controller's only group so that code going through g_Ros_Controller finds the same
// one.
class GroupReads : public state_test::CellTest
{
protected:
    void SetUp() override
    {
        startCell(cellWith({robot(0, 6)}));
        group_ = state_test::makeGroup(0, 0, 6, 0x3F, PULSES_PER_RAD);
        ASSERT_NE(group_, nullptr);
        g_Ros_Controller.numGroup = 1;
        g_Ros_Controller.ctrlGroups[0] = group_;
    }
    CtrlGroup* group_ = nullptr;
};

TEST_F(GroupReads, CorrectionsApplyInOrderOnCorrectedValues)
{
    // Slot 2 loses slot 1's pulses, then slot 1 loses half of the already corrected slot 2.
    group_->correctionData.correction[0] = {TRUE, 1, 2, 1.0};
    group_->correctionData.correction[1] = {TRUE, 2, 1, 0.5};
    // Entries naming slots that do not exist are ignored, not followed out of the array.
    group_->correctionData.correction[2] = {TRUE, -1, 0, 1.0};
    group_->correctionData.correction[3] = {TRUE, 0, 8, 1.0};
    sim::setPulses(0, {0, 100, 50, 0, 0, 0, 0, 0});
    INT32 fb[8];
    ASSERT_TRUE(Ros_CtrlGroup_GetFBPulsePos(group_, fb));
    EXPECT_EQ(fb[2], 50 - 100);
    // Slot 2 is already 50 - 100 = -50 here, so slot 1 becomes 100 + 25 = 125. Working from the
    // uncorrected 50 would give 75 instead.
    EXPECT_EQ(fb[1], 100 - (-50 / 2));
    EXPECT_EQ(fb[0], 0);
}

// One register value with the speed in pulses per second expected from it. The raw value is signed
// and is split over two 16-bit registers.
struct SpeedCase
{
    const char* name;
    int32_t raw; // 0.0001 degree per second (rotary), micrometres per second (linear)
    bool linear;
    INT32 expected;
};

// 900000 means 90 degrees per second, a quarter turn or nearly 102400 pulses. The rounded degree
// factor leaves the product just below that and the cast cuts it to 102399, so the table repeats
// the calculation instead of naming a round number. Raw -1 is about -0.11 pulses and truncates to
// 0; read as unsigned it would be some 489 million.
TEST_F(GroupReads, SpeedRegistersAreSigned)
{
    const double PTOM = 409600.0;
    const SpeedCase cases[] = {
        {"forwardRotary", 900000, false, (INT32)(900000 / 10000.0 * 0.01745329251994 * PULSES_PER_RAD)},
        {"backwardRotary", -900000, false, (INT32)(-900000 / 10000.0 * 0.01745329251994 * PULSES_PER_RAD)},
        {"allBitsSet", -1, false, 0},
        {"forwardLinear", 250000, true, (INT32)(250000 / 1000000.0 * PTOM)},
        {"backwardLinear", -250000, true, (INT32)(-250000 / 1000000.0 * PTOM)},
    };
    group_->speedFeedbackRegisterAddress.bFeedbackSpeedEnabled = TRUE;
    // Every slot gets two neighbouring addresses, the low word on the even one. Only slot 0 is
    // given signals and checked below.
    for (int i = 0; i < 8; i++)
    {
        group_->speedFeedbackRegisterAddress.cioAddressForAxis[i][0] = 1000200 + 2 * i;
        group_->speedFeedbackRegisterAddress.cioAddressForAxis[i][1] = 1000201 + 2 * i;
    }
    for (const SpeedCase& c : cases)
    {
        group_->axisType.type[0] = c.linear ? AXIS_LINEAR : AXIS_ROTATION;
        group_->pulseToMeter.PtoM[0] = c.linear ? PTOM : 0.0;
        // The conversion to unsigned keeps the bit pattern, so the sign travels in the high word:
        // -900000 is 0xFFF24460, sent as 0x4460 and then 0xFFF2.
        uint32_t bits = (uint32_t)c.raw;
        sim::setSignal(1000200, (uint16_t)(bits & 0xFFFF)); // low word first
        sim::setSignal(1000201, (uint16_t)(bits >> 16));
        INT32 speed[8];
        ASSERT_TRUE(Ros_CtrlGroup_GetFBServoSpeed(group_, speed)) << c.name;
        EXPECT_EQ(speed[0], c.expected) << c.name;
    }

    group_->speedFeedbackRegisterAddress.bFeedbackSpeedEnabled = FALSE;
    // The sevens prove that a disabled speed feedback still writes all eight entries.
    INT32 speed[8] = {7, 7, 7, 7, 7, 7, 7, 7};
    EXPECT_FALSE(Ros_CtrlGroup_GetFBServoSpeed(group_, speed));
    for (INT32 s : speed)
        EXPECT_EQ(s, 0);
}

// Names are handed out in sequence to slots that have an axis, so a gap uses up no name. With slot
// 2 invalid, "c" moves on to slot 3 and "e" ends in slot 5, which makes five names enough for six
// slots.
TEST_F(GroupReads, JointNamesTakeTheConfiguredNamesOfExistingSlots)
{
    group_->axisType.type[2] = AXIS_INVALID;
    const char* names[] = {"a", "b", "c", "d", "e"};
    for (int k = 0; k < 5; k++)
        snprintf(g_nodeConfigSettings.joint_names[0][k], MAX_JOINT_NAME_LENGTH, "%s", names[k]);
    Ros_CtrlGroup_UpdateJointNamesInTorvOrder(group_);
    EXPECT_STREQ(group_->jointNames[0], "a");
    EXPECT_STREQ(group_->jointNames[1], "b");
    EXPECT_STREQ(group_->jointNames[2], "");
    EXPECT_STREQ(group_->jointNames[3], "c");
    EXPECT_STREQ(group_->jointNames[5], "e");
    EXPECT_STREQ(group_->jointNames[6], "");
}

// Fits the name update to the ten-argument signature of a task entry. Only the first argument, the
// group, is used.
void RunJointNameUpdate(QV_TASK_ARG group, QV_TASK_ARG, QV_TASK_ARG, QV_TASK_ARG, QV_TASK_ARG, QV_TASK_ARG,
                        QV_TASK_ARG, QV_TASK_ARG, QV_TASK_ARG, QV_TASK_ARG)
{
    Ros_CtrlGroup_UpdateJointNamesInTorvOrder((CtrlGroup*)group);
}

bool hasAlarm(int number, int subcode)
{
    for (const sim::AlarmRecord& a : sim::alarmHistory())
        if (a.number == number && a.subcode == subcode)
            return true;
    return false;
}

// Five names for six axes leave slot 5 without one, which the alarm text reports as axis 6 because
// it counts from 1.
TEST_F(GroupReads, MissingJointNameStopsTheDriver)
{
    for (int k = 0; k < 5; k++)
        snprintf(g_nodeConfigSettings.joint_names[0][k], MAX_JOINT_NAME_LENGTH, "j%d", k);
    // The fatal check halts its task for good, so it runs in a task of its own.
    int tid = qvCreateTask(3, 0, RunJointNameUpdate, (QV_TASK_ARG)group_, 0, 0, 0, 0, 0, 0, 0, 0, 0);
    ASSERT_NE(tid, -1);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // Polls for alarm 8011 and expects 8013 to be in the history by then. The deadline turns a
    // missing alarm into a failed check instead of an endless wait.
    while (!hasAlarm(8011, 55) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(hasAlarm(8013, 12));
    EXPECT_TRUE(hasAlarm(8011, 55));
    bool found = false;
    for (const sim::AlarmRecord& a : sim::alarmHistory())
        if (a.number == 8013 && a.subcode == 12)
        {
            EXPECT_EQ(a.text, "group: r1, axis: 6");
            found = true;
        }
    EXPECT_TRUE(found);
    // The halted task does not return by itself, so it is deleted. Waiting for its end keeps it
    // from running on into the fixture's teardown while it still holds the group pointer.
    qvDeleteTask(tid);
    EXPECT_TRUE(sim::waitForTaskEnd(tid, std::chrono::seconds(10)));
}
} // namespace
