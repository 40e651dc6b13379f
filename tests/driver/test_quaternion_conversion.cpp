// Orientation conversions between the controller's Z-Y-X Euler angles and quaternions, and controller
// coordinates to ROS transforms.
#include <gtest/gtest.h>

#include <cmath>

#include "Quaternion_Conversion.h"
#include "RosQuelvoConversionUtils.h"

namespace
{
// Sine and cosine of 45 degrees, the non-zero components of a quarter turn's quaternion.
const double S = std::sqrt(0.5);
const INT32 DEG = 10000; // one degree in 0.0001 degree

// Angles in 0.0001 degree and the quaternion they must give.
struct EulerCase
{
    const char* name;
    INT32 rx, ry, rz;
    double x, y, z, w;
};

class EulerToQuaternion : public ::testing::TestWithParam<EulerCase>
{
};

TEST_P(EulerToQuaternion, GivesTheRotationRzRyRx)
{
    const EulerCase& c = GetParam();
    geometry_msgs__msg__Quaternion q{};
    QuatConversion_QvCoordOrient_To_GeomMsgsQuaternion(c.rx, c.ry, c.rz, &q);
    // Components are compared with their signs, so q and -q do not both pass: the conversion must
    // return the listed one.
    EXPECT_NEAR(q.x, c.x, 1e-9);
    EXPECT_NEAR(q.y, c.y, 1e-9);
    EXPECT_NEAR(q.z, c.z, 1e-9);
    EXPECT_NEAR(q.w, c.w, 1e-9);
}

// The last argument builds the test names, for which gtest accepts letters, digits and
// underscores, hence "xMinus90". In the combined case the order shows in the sign of y: the
// product taken the other way round would be (0.5, -0.5, 0.5, 0.5).
INSTANTIATE_TEST_SUITE_P(
    Cases, EulerToQuaternion,
    ::testing::Values(
        EulerCase{"identity", 0, 0, 0, 0, 0, 0, 1}, EulerCase{"x90", 90 * DEG, 0, 0, S, 0, 0, S},
        EulerCase{"y90", 0, 90 * DEG, 0, 0, S, 0, S}, EulerCase{"z90", 0, 0, 90 * DEG, 0, 0, S, S},
        EulerCase{"z180", 0, 0, 180 * DEG, 0, 0, 1, 0}, EulerCase{"xMinus90", -90 * DEG, 0, 0, -S, 0, 0, S},
        // Rz(90) * Rx(90): yaw applied after roll, so the product is (0.5, 0.5, 0.5, 0.5).
        EulerCase{"x90z90", 90 * DEG, 0, 90 * DEG, 0.5, 0.5, 0.5, 0.5}),
    [](const ::testing::TestParamInfo<EulerCase>& info) { return std::string(info.param.name); });

struct AnglesCase
{
    const char* name;
    INT32 rx, ry, rz;
};

class QuaternionRoundTrip : public ::testing::TestWithParam<AnglesCase>
{
};

// Angles away from the pitch singularity come back to within the truncation of one unit.
TEST_P(QuaternionRoundTrip, ReturnsTheAngles)
{
    const AnglesCase& c = GetParam();
    geometry_msgs__msg__Quaternion q{};
    QuatConversion_QvCoordOrient_To_GeomMsgsQuaternion(c.rx, c.ry, c.rz, &q);
    INT32 rx = 0, ry = 0, rz = 0;
    QuatConversion_GeomMsgsQuaternion_To_QvCoordOrient(&q, &rx, &ry, &rz);
    EXPECT_NEAR(rx, c.rx, 1);
    EXPECT_NEAR(ry, c.ry, 1);
    EXPECT_NEAR(rz, c.rz, 1);
}

// Roll and yaw stay within 180 degrees and pitch within 90. Outside that range another set of
// angles describes the same rotation, and the way back could not return the input. The near-limit
// case has a pitch of 89 degrees.
INSTANTIATE_TEST_SUITE_P(Cases, QuaternionRoundTrip,
                         ::testing::Values(AnglesCase{"zero", 0, 0, 0}, AnglesCase{"x90", 90 * DEG, 0, 0},
                                           AnglesCase{"mixed", 123456, -234567, 1456789},
                                           AnglesCase{"negative", -1000000, 450000, -1790000},
                                           AnglesCase{"nearPitchLimit", 300000, 890000, -200000}),
                         [](const ::testing::TestParamInfo<AnglesCase>& info)
                         { return std::string(info.param.name); });

TEST(QuaternionToEuler, IdentityGivesZeroAngles)
{
    geometry_msgs__msg__Quaternion q{0, 0, 0, 1};
    // Starting at 7 shows that the zeros are written by the conversion and not left over.
    INT32 rx = 7, ry = 7, rz = 7;
    QuatConversion_GeomMsgsQuaternion_To_QvCoordOrient(&q, &rx, &ry, &rz);
    EXPECT_EQ(rx, 0);
    EXPECT_EQ(ry, 0);
    EXPECT_EQ(rz, 0);
}

// At a pitch of +-90 degrees roll and yaw turn about the same axis: all of it is reported as yaw.
TEST(QuaternionToEuler, PitchAtNinetyPutsRollIntoYaw)
{
    geometry_msgs__msg__Quaternion q{};
    // At +90 degrees pitch the rotation depends just on yaw minus roll, so 0 - 30 comes back as a
    // yaw of -30 and a roll of 0.
    QuatConversion_QvCoordOrient_To_GeomMsgsQuaternion(30 * DEG, 90 * DEG, 0, &q);
    INT32 rx = 7, ry = 7, rz = 7;
    QuatConversion_GeomMsgsQuaternion_To_QvCoordOrient(&q, &rx, &ry, &rz);
    EXPECT_EQ(rx, 0);
    EXPECT_NEAR(ry, 90 * DEG, 1);
    EXPECT_NEAR(rz, -30 * DEG, 1);

    // At -90 degrees it depends on yaw plus roll: 40 + 0 comes back as 40.
    QuatConversion_QvCoordOrient_To_GeomMsgsQuaternion(0, -90 * DEG, 40 * DEG, &q);
    QuatConversion_GeomMsgsQuaternion_To_QvCoordOrient(&q, &rx, &ry, &rz);
    EXPECT_EQ(rx, 0);
    EXPECT_NEAR(ry, -90 * DEG, 1);
    EXPECT_NEAR(rz, 40 * DEG, 1);
}

TEST(QuaternionToEuler, ClampKeepsTheAsinArgumentInRange)
{
    EXPECT_DOUBLE_EQ(QuatConversion_clamp(1.5, -1.0, 1.0), 1.0);
    EXPECT_DOUBLE_EQ(QuatConversion_clamp(-1.5, -1.0, 1.0), -1.0);
    EXPECT_DOUBLE_EQ(QuatConversion_clamp(0.25, -1.0, 1.0), 0.25);
    // A slightly denormalised quaternion must not give NaN.
    geometry_msgs__msg__Quaternion q{0, 0.7072, 0, 0.7072};
    // The sine of the pitch, 2 * (w * y - x * z), comes to 2 * 0.7072 * 0.7072 = 1.00026, outside
    // the domain of asin. Limited to 1 it gives 90 degrees.
    INT32 rx = 0, ry = 0, rz = 0;
    QuatConversion_GeomMsgsQuaternion_To_QvCoordOrient(&q, &rx, &ry, &rz);
    EXPECT_NEAR(ry, 90 * DEG, 1);
}

TEST(CoordToTransform, MicrometresBecomeMetresAndExternalAxesAreIgnored)
{
    // Three positions in micrometres, three angles in 0.0001 degree and two external axes. The
    // last two are non-zero, though the transform has no place for them.
    QV_COORD coord{1000000, -250000, 1, 0, 0, 90 * DEG, 123, 456};
    geometry_msgs__msg__Transform t{};
    Ros_QvCoord_To_GeomMsgsTransform(&coord, &t);
    EXPECT_DOUBLE_EQ(t.translation.x, 1.0);
    EXPECT_DOUBLE_EQ(t.translation.y, -0.25);
    EXPECT_DOUBLE_EQ(t.translation.z, 0.000001);
    EXPECT_NEAR(t.rotation.z, S, 1e-9);
    EXPECT_NEAR(t.rotation.w, S, 1e-9);

    geometry_msgs__msg__Pose p{};
    Ros_QvCoord_To_GeomMsgsPose(&coord, &p);
    // Compared with the transform rather than with numbers, so the pose and transform conversions
    // are held to the same result.
    EXPECT_DOUBLE_EQ(p.position.x, t.translation.x);
    EXPECT_DOUBLE_EQ(p.position.y, t.translation.y);
    EXPECT_DOUBLE_EQ(p.orientation.z, t.rotation.z);
    EXPECT_DOUBLE_EQ(p.orientation.w, t.rotation.w);
}
} // namespace
