// Conversions of a control group between controller pulses in controller slot order and ROS units in
// ROS joint order, for the group shapes a cell can have.
#include <gtest/gtest.h>

#include <array>
#include <ostream>
#include <string>

#include "state_fixture.hpp"

namespace
{
using Pulses = std::array<INT32, 8>;
using Values = std::array<double, 8>;

const double F = 1000.0; // pulses per radian (or metre) of every axis in these groups

struct ShapeCase
{
    const char* name;
    int groupId;
    int numAxes;
    unsigned axisMask;
    unsigned linearMask;
    Pulses pulses;      // controller slots
    Values ros;         // expected ROS order and units
    Pulses pulsesBack;  // what converting `ros` back gives
    unsigned orderMask; // slots that a ROS index maps to
};

void PrintTo(const ShapeCase& c, std::ostream* os)
{
    *os << c.name;
}

// The group records live on the controller heap.
class ControllerHeap : public ::testing::Environment
{
public:
    void SetUp() override { sim::start(); }
    void TearDown() override { sim::reset(); }
};
const ::testing::Environment* const heap = ::testing::AddGlobalTestEnvironment(new ControllerHeap);

// Slot i holds (i + 1) * 1000 pulses, so each ROS value names the slot it came from.
const Pulses SLOT_PULSES = {1000, 2000, 3000, 4000, 5000, 6000, 7000, 8000};

const ShapeCase SHAPES[] = {
    {"robot6",
     0,
     6,
     0x3F,
     0,
     SLOT_PULSES,
     {1, 2, 3, 4, 5, 6, 0, 0},
     {1000, 2000, 3000, 4000, 5000, 6000, 0, 0},
     0xFF},
    // The seventh slot is the third ROS joint.
    {"robot7",
     0,
     7,
     0x7F,
     0,
     SLOT_PULSES,
     {1, 2, 7, 3, 4, 5, 6, 0},
     {1000, 2000, 3000, 4000, 5000, 6000, 7000, 0},
     0x7F},
    // Robots with at most five axes drop their empty slots.
    {"robot5WithGap",
     1,
     5,
     0x37,
     0,
     SLOT_PULSES,
     {1, 2, 3, 5, 6, 0, 0, 0},
     {1000, 2000, 3000, 0, 5000, 6000, 0, 0},
     0x37},
    // Stations keep every slot in place, the empty one reads 0.
    {"station4WithGap",
     16,
     4,
     0x1D,
     0,
     SLOT_PULSES,
     {1, 0, 3, 4, 5, 0, 0, 0},
     {1000, 0, 3000, 4000, 5000, 0, 0, 0},
     0xFF},
    {"baseAxisLinear",
     8,
     1,
     0x01,
     0x01,
     SLOT_PULSES,
     {1, 0, 0, 0, 0, 0, 0, 0},
     {1000, 0, 0, 0, 0, 0, 0, 0},
     0xFF},
};

class GroupShapes : public ::testing::TestWithParam<ShapeCase>
{
protected:
    void SetUp() override
    {
        const ShapeCase& c = GetParam();
        group_ = state_test::makeGroup(0, c.groupId, c.numAxes, c.axisMask, F, c.linearMask);
        ASSERT_NE(group_, nullptr);
    }
    void TearDown() override
    {
        Ros_CtrlGrp_Cleanup(group_);
        qvFree(group_);
    }
    CtrlGroup* group_ = nullptr;
};

TEST_P(GroupShapes, PulsesToRosAndBack)
{
    const ShapeCase& c = GetParam();
    Values ros;
    ros.fill(-99.0); // the conversion must overwrite every entry, also the unused tail
    Ros_CtrlGroup_ConvertToRosPos(group_, c.pulses.data(), ros.data());
    for (int i = 0; i < 8; i++)
        EXPECT_DOUBLE_EQ(ros[i], c.ros[i]) << "ROS index " << i;

    Pulses back;
    back.fill(-99);
    Ros_CtrlGroup_ConvertToTorvPos_FromSequentialOrdering(group_, ros.data(), back.data());
    for (int i = 0; i < 8; i++)
        EXPECT_EQ(back[i], c.pulsesBack[i]) << "slot " << i;
}

TEST_P(GroupShapes, TorqueIsReorderedWithoutUnitChange)
{
    const ShapeCase& c = GetParam();
    Values torque = {1, 2, 3, 4, 5, 6, 7, 8};
    Values ros;
    Ros_CtrlGroup_ConvertToRosTorque(group_, torque.data(), ros.data());
    Values slotsBack;
    Ros_CtrlGroup_ConvertSequentialJointOrderToTorvJointOrder(group_, ros.data(), slotsBack.data());
    // Reordering there and back keeps exactly the slots that a ROS index maps to; the others are 0.
    for (int i = 0; i < 8; i++)
        EXPECT_DOUBLE_EQ(slotsBack[i], ((c.orderMask >> i) & 1) ? torque[i] : 0.0) << "slot " << i;
}

TEST_P(GroupShapes, AxisConfigNamesTheSlotsWithAxes)
{
    EXPECT_EQ((unsigned)Ros_CtrlGroup_GetAxisConfig(group_), GetParam().axisMask);
}

INSTANTIATE_TEST_SUITE_P(Cases, GroupShapes, ::testing::ValuesIn(SHAPES),
                         [](const ::testing::TestParamInfo<ShapeCase>& info)
                         { return std::string(info.param.name); });

TEST(GroupUnits, RosToPulsesTruncatesTowardZero)
{
    CtrlGroup* group = state_test::makeGroup(0, 0, 6, 0x3F, 1000.5);
    ASSERT_NE(group, nullptr);
    double ros[8] = {1.0, -1.0, 0.0009, 0, 0, 0, 0, 0};
    INT32 pulses[8];
    Ros_CtrlGroup_ConvertRosUnitsToTorvUnits(group, ros, pulses);
    EXPECT_EQ(pulses[0], 1000);
    EXPECT_EQ(pulses[1], -1000);
    EXPECT_EQ(pulses[2], 0);
    double back[8];
    Ros_CtrlGroup_ConvertTorvUnitsToRosUnits(group, pulses, back);
    EXPECT_NEAR(back[0], 0.9995, 1e-4);

    // A value far outside the pulse range saturates instead of wrapping.
    double huge[8] = {1e12, -1e12, 0, 0, 0, 0, 0, 0};
    Ros_CtrlGroup_ConvertRosUnitsToTorvUnits(group, huge, pulses);
    EXPECT_EQ(pulses[0], INT32_MAX);
    EXPECT_EQ(pulses[1], INT32_MIN);
    Ros_CtrlGrp_Cleanup(group);
    qvFree(group);
}

TEST(GroupKinds, ByGroupIdComparedUnsigned)
{
    struct
    {
        int id;
        bool robot, base, station;
    } cases[] = {{0, true, false, false},   {7, true, false, false},  {8, false, true, false},
                 {15, false, true, false},  {16, false, false, true}, {39, false, false, true},
                 {40, false, false, false}, {-1, false, false, false}};
    for (const auto& c : cases)
    {
        CtrlGroup* group = state_test::makeGroup(0, c.id, 1, 0x01, F);
        ASSERT_NE(group, nullptr);
        EXPECT_EQ(Ros_CtrlGroup_IsRobot(group), c.robot) << c.id;
        EXPECT_EQ(Ros_CtrlGroup_IsBase(group), c.base) << c.id;
        EXPECT_EQ(Ros_CtrlGroup_IsStation(group), c.station) << c.id;
        Ros_CtrlGrp_Cleanup(group);
        qvFree(group);
    }
}
} // namespace
