// Frame algebra and forward kinematics of the controller interface.
#include "test_robot_fixture.hpp"

#include <cmath>
#include <cstring>

namespace
{

using robot_test::CellTest;

// Checks frame conversions, products and inverses, then the forward kinematics of a simulated
// cell. The four conversion helpers each wrap one library call, record a non-zero return as a
// failure without stopping the test, and return the result by value, so that they nest as in
// coordOf(mul(a, inv(b))). Comparisons go back to coordinates, in whole units of 0.001 mm and
// 0.0001 degree. The kinematics tests take angles and tool data from the simulator and send them
// through the same helpers.
QV_FRAME frameOf(const QV_COORD& c)
{
    QV_FRAME f{};
    EXPECT_EQ(qvZYXeulerToFrame(&c, &f), 0);
    return f;
}

QV_COORD coordOf(const QV_FRAME& f)
{
    QV_COORD c{};
    EXPECT_EQ(qvFrameToZYXeuler(&f, &c), 0);
    return c;
}

QV_FRAME mul(const QV_FRAME& a, const QV_FRAME& b)
{
    QV_FRAME p{};
    EXPECT_EQ(qvMulFrame(&a, &b, &p), 0);
    return p;
}

QV_FRAME inv(const QV_FRAME& a)
{
    QV_FRAME i{};
    EXPECT_EQ(qvInvFrame(&a, &i), 0);
    return i;
}

// Angles are compared as plain numbers: 1800000 and -1800000 are the same turn but count as
// 3600000 apart. Callers keep clear of that seam or bring the angle to one side first.
void expectCoordNear(const QV_COORD& a, const QV_COORD& b, int32_t tolerance = 1)
{
    EXPECT_NEAR(a.x, b.x, tolerance);
    EXPECT_NEAR(a.y, b.y, tolerance);
    EXPECT_NEAR(a.z, b.z, tolerance);
    EXPECT_NEAR(a.rx, b.rx, tolerance);
    EXPECT_NEAR(a.ry, b.ry, tolerance);
    EXPECT_NEAR(a.rz, b.rz, tolerance);
}

// The poses run close to the limits without touching them: rx one unit short of +180 and of -180
// degrees, ry at 89.9 degrees. At exactly 90 degrees rx and rz could no longer be told apart, and
// the round trip would have no single answer.
const QV_COORD kPoses[] = {
    {0, 0, 0, 0, 0, 0, 0, 0},
    {150000, -20000, 830000, 1800000 - 1, 0, 0, 0, 0},
    {-1000, 2000, -3000, 300000, -450000, 1200000, 0, 0},
    {1, 2, 3, -1799999, 899000, -900000, 0, 0},
};

TEST(FrameAlgebra, EulerRoundTripInverseAndIdentity)
{
    for (const auto& c : kPoses)
    {
        SCOPED_TRACE(c.rz);
        expectCoordNear(coordOf(frameOf(c)), c);
        expectCoordNear(coordOf(mul(frameOf(c), inv(frameOf(c)))), QV_COORD{});
        expectCoordNear(coordOf(mul(inv(frameOf(c)), frameOf(c))), QV_COORD{});
        expectCoordNear(coordOf(inv(inv(frameOf(c)))), c);
    }
}

TEST(FrameAlgebra, ProductAppliesTheRightFrameInTheLeftOne)
{
    // a = 1 mm along x, turned 90 degrees about z; b = 1 mm along x: a * b ends 1 mm along y of a.
    const QV_COORD a{1000, 0, 0, 0, 0, 900000, 0, 0};
    const QV_COORD b{1000, 0, 0, 0, 0, 0, 0, 0};
    expectCoordNear(coordOf(mul(frameOf(a), frameOf(b))), QV_COORD{1000, 1000, 0, 0, 0, 900000, 0, 0});
    // Here the left frame does not turn, so both offsets add along x: 1000 + 1000 = 2000. A
    // product with its operands exchanged would fail this pair of checks.
    expectCoordNear(coordOf(mul(frameOf(b), frameOf(a))), QV_COORD{2000, 0, 0, 0, 0, 900000, 0, 0});
    // Z-Y-X order: rz first, then ry, then rx about the turned axes.
    const QV_COORD c{0, 0, 0, 100000, 200000, 300000, 0, 0};
    // Each factor multiplied on the right turns about the axes left by the factors before it, so
    // the leftmost one, rz, acts first.
    const QV_FRAME zyx =
        mul(mul(frameOf({0, 0, 0, 0, 0, 300000, 0, 0}), frameOf({0, 0, 0, 0, 200000, 0, 0, 0})),
            frameOf({0, 0, 0, 100000, 0, 0, 0, 0}));
    expectCoordNear(coordOf(zyx), c);
}

TEST(FrameAlgebra, MakeFrameFromThreePoints)
{
    // With the origin at zero the points are the axis directions themselves: x = (0, 0, 1), y =
    // (0, -1, 0), and their cross product gives z = (1, 0, 0).
    const QV_XYZ org{0, 0, 0}, xx{0, 0, 1}, xy{0, -1, 0};
    QV_FRAME m{};
    ASSERT_EQ(qvMakeFrame(&org, &xx, &xy, &m), 0);
    // x along the first point, y towards the second, z = x cross y.
    EXPECT_DOUBLE_EQ(m.nz, 1);
    EXPECT_DOUBLE_EQ(m.oy, -1);
    EXPECT_DOUBLE_EQ(m.ax, 1);
    EXPECT_DOUBLE_EQ(m.px, 0);
    // A y point off the perpendicular is made orthogonal; the origin becomes the position.
    const QV_XYZ org2{10, 20, 30}, xx2{20, 20, 30}, xy2{15, 25, 30};
    // Seen from the origin the points are (10, 0, 0) and (5, 5, 0). Taking away the part of the
    // second along x leaves (0, 5, 0), so the axes stay parallel to the base and all three angles
    // are zero.
    ASSERT_EQ(qvMakeFrame(&org2, &xx2, &xy2, &m), 0);
    expectCoordNear(coordOf(m), QV_COORD{10, 20, 30, 0, 0, 0, 0, 0});
    // From the origin this point lies at (20, 0, 0), along x itself, which leaves the direction of
    // y undefined.
    const QV_XYZ collinear{30, 20, 30};
    EXPECT_NE(qvMakeFrame(&org2, &xx2, &collinear, &m), 0);
    // An x point equal to the origin gives a vector of length zero, so there is no x axis to build
    // on.
    EXPECT_NE(qvMakeFrame(&org2, &org2, &xy2, &m), 0);
}

class KinematicsTest : public CellTest
{
};

TEST_F(KinematicsTest, ForwardKinematicsOfAKnownPose)
{
    // Default robot, B axis at -90 degrees (4096 * 80 / (2 pi) pulses per radian): the flange
    // points down at x 790 mm, z 1100 mm; tool 1 adds 150 mm along the flange's z axis.
    sim::setPulses(0, {0, 0, 0, 0, -81920, 0, 0, 0});
    QV_GROUP_SEND_DATA send{0};
    QV_PULSE_RSP_DATA fb{};
    ASSERT_EQ(qvGetFBPulsePos(&send, &fb), 0);
    double angle[8] = {};
    ASSERT_EQ(qvConvPulseToAngle(0, fb.pos, angle), 0);
    // 4096 * 80 = 327680 pulses make one turn, so -81920 pulses are a quarter turn backwards.
    EXPECT_NEAR(angle[4], -3.141592653589793 / 2, 1e-12);
    struct Case
    {
        int tool;
        QV_COORD expected;
    };
    // The flange points straight down, so the tool's 150 mm only lower z, 1100000 - 150000 =
    // 950000, and leave x and the angles alone.
    for (const Case& c : {Case{0, {790000, 0, 1100000, 1800000, 0, 0, 0, 0}},
                          Case{1, {790000, 0, 950000, 1800000, 0, 0, 0, 0}}})
    {
        SCOPED_TRACE(c.tool);
        QV_COORD k{};
        int32_t fig = -1;
        ASSERT_EQ(qvConvAxesToCartPos(0, angle, c.tool, &fig, &k), 0);
        // A result rounded to -1799999 becomes 1800001, which is still within the tolerance of one
        // unit.
        if (k.rx < 0)
            k.rx += 3600000; // +-180 degrees are the same turn
        expectCoordNear(k, c.expected);
    }
}

TEST_F(KinematicsTest, ZeroPoseAndFlangeFromToolCentrePoint)
{
    double zero[8] = {};
    QV_COORD flange{}, tcp{};
    int32_t fig = 0;
    ASSERT_EQ(qvConvAxesToCartPos(0, zero, 0, &fig, &flange), 0);
    ASSERT_EQ(qvConvAxesToCartPos(0, zero, 2, &fig, &tcp), 0);
    // The driver's transform chain: flange = tcp * inverse(tool).
    QV_TOOL_DATA_RSP_DATA tool{};
    ASSERT_EQ(qvGetToolData(2, &tool), 0);
    EXPECT_STREQ(tool.name, "torch");
    const QV_COORD t{tool.x, tool.y, tool.z, tool.rx, tool.ry, tool.rz, 0, 0};
    // The tool centre point and the tool data are both rounded to whole units before they are
    // multiplied, hence a tolerance of 2 instead of 1.
    expectCoordNear(coordOf(mul(frameOf(tcp), inv(frameOf(t)))), flange, 2);
    EXPECT_EQ(flange.x, 890000);
    EXPECT_EQ(flange.z, 1200000);
}

TEST_F(KinematicsTest, GroupsToolsAndCalibrationOfTheMultiGroupCell)
{
    // The fixture has already started its own cell, so that one is taken down first. The fixture's
    // closing TearDown then applies to the cell started here.
    TearDown();
    startWith(sim::cell::readCellFile(robot_test::cellFile("multi_group.yaml")));
    // Group numbers run from 0 without gaps, while group ids do not. The loop checks that the two
    // conversions undo each other.
    const int ids[] = {0, 1, 8, 16};
    for (int no = 0; no < 4; ++no)
    {
        EXPECT_EQ(qvCtrlGrpNo2GrpId(no), ids[no]);
        EXPECT_EQ(qvCtrlGrpId2GrpNo(ids[no]), no);
    }
    EXPECT_EQ(qvCtrlGrpNo2GrpId(4), -1);
    EXPECT_EQ(qvCtrlGrpId2GrpNo(9), -1);

    QV_TOOL_NO_RSP_DATA tool{};
    ASSERT_EQ(qvGetToolNo(1, &tool), 0);
    EXPECT_EQ(tool.toolNo, 1);
    EXPECT_NE(qvGetToolNo(16, &tool), 0) << "stations carry no tool";
    double angle[8] = {};
    QV_COORD k{};
    // This call takes the group number, 3, where qvGetToolNo above takes the id, 16; both mean the
    // same station.
    EXPECT_NE(qvConvAxesToCartPos(3, angle, 0, nullptr, &k), 0) << "a station has no kinematics";

    QV_ROBOT_CALIBRATION_DATA cal{};
    ASSERT_EQ(qvGetRobotCalibrationData(0, &cal), 0);
    // The data is read by byte offset to pin the layout: one value at 0, one at 364, and six pose
    // values from 728 = 2 * 364. Copying with memcpy makes no demand on alignment.
    const auto* bytes = reinterpret_cast<const uint8_t*>(&cal);
    uint32_t first = 0, second = 0;
    int32_t pose[6] = {};
    std::memcpy(&first, bytes, 4);
    std::memcpy(&second, bytes + 364, 4);
    std::memcpy(pose, bytes + 728, sizeof pose);
    EXPECT_EQ(first, 0u);
    EXPECT_EQ(second, 1u);
    EXPECT_EQ(pose[0], 2000000);
    EXPECT_EQ(pose[5], 1800000);
    EXPECT_NE(qvGetRobotCalibrationData(1, &cal), 0);
}

} // namespace
