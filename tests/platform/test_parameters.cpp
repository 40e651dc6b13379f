// The parameter library against the simulator's parameters: what the cell file says comes back
// through the library's formulas.
#include "test_parameters_fixture.hpp"

#include <cmath>

namespace
{

using gp_test::ControllerTest;

// Tests the GP_ parameter functions by setting values in the simulator and comparing what the
// library derives from them. Most tests run on the fixture's default cell; some restart it with
// kGearCell or a cell file of several groups, and others overwrite single parameters or inject
// read failures through sim::failCall. Gear data is cached per group, so a test that changes it
// after a successful read needs gp_test::newBoot before the change is seen. Function arguments
// count groups from 0, whereas the raw parameter addresses count them from 1.
constexpr double kPi = 3.141592653589793;

// One group with an axis for each gear case of the pulse factors.
const char* kGearCell = R"(
name: gears
groups:
  - name: R1
    kind: robot
    model: 20
    axes:
      - {gear: [1, 100], encoder: 4096, max_speed: 204800}
      - {gear: [20000, 20000], encoder: 4096, max_speed: 1000}
      - {gear: [20000, 0], encoder: 4096, max_speed: 1999}
      - {gear: [0, 0], encoder: 4096, max_speed: 0}
      - {gear: [-1, 100], encoder: 4096, max_speed: -250}
      - {gear: [0, 100], encoder: 4096, max_speed: 600000000}
      - {gear: [1, 100], encoder: 0, max_speed: 1}
      - {gear: [-20000, 0], encoder: 4096, max_speed: 204800}
    corrections:
      - {source: 5, correction: 6, ratio: 1000}
      - {source: 0, correction: 3, ratio: 500}
      - {source: 9, correction: 1, ratio: 100}
      - {source: 2, correction: 3, ratio: 0}
      - {source: 1, correction: 0, ratio: 250}
      - {source: 8, correction: 2, ratio: 2000}
)";

class ParameterLibraryTest : public ControllerTest
{
protected:
    // Replaces the running controller with one built from the given cell text. The fixture has
    // already started one, so it is torn down first; gtest's own TearDown then ends the second.
    void useCell(const std::string& text)
    {
        TearDown();
        startWith(sim::cell::parseCellText(text));
    }
};

TEST_F(ParameterLibraryTest, DefaultCellRoundTrip)
{
    EXPECT_EQ(GP_getNumberOfGroups(), 1);
    EXPECT_EQ(GP_getNumberOfAxes(0), 6);
    UINT16 period = 0;
    ASSERT_EQ(GP_getInterpolationPeriod(&period), 0);
    EXPECT_EQ(period, 4);
    PULSE_TO_RAD ptor{};
    ASSERT_EQ(GP_getPulseToRad(0, &ptor), 0);
    // The reduction of each axis. One turn of the first joint takes 4096 * 100 = 409600 pulses,
    // which is about 65189.86 pulses per radian.
    const double gears[6] = {100, 100, 100, 80, 80, 60};
    for (int i = 0; i < 6; ++i)
        EXPECT_NEAR(ptor.PtoR[i], 4096 * gears[i] / (2 * kPi), 1e-9) << i;
    EXPECT_EQ(ptor.PtoR[6], 0.0) << "slots without an axis have no factor";
    MAX_INCREMENT_INFO inc{};
    ASSERT_EQ(GP_getMaxIncPerIpCycle(0, period, &inc), 0);
    // 204800 * 4 / 1000 is 819.2, and the fraction is dropped.
    for (int i = 0; i < 6; ++i)
        EXPECT_EQ(inc.maxIncrement[i], 819u) << "204800 pulses/s for 4 ms";
    EXPECT_EQ(inc.maxIncrement[6], 0u);
    AXIS_MOTION_TYPE kinds{};
    ASSERT_EQ(GP_getAxisMotionType(0, &kinds), 0);
    for (int i = 0; i < 6; ++i)
        EXPECT_EQ(kinds.type[i], AXIS_ROTATION);
    JOINT_ANGULAR_VELOCITY_LIMITS limits{};
    ASSERT_EQ(GP_getJointAngularVelocityLimits(0, &limits), 0);
    EXPECT_NEAR(limits.maxLimit[0], kPi, 1e-12) << "204800 pulses/s on 204800/pi pulses per radian";
    JOINT_PULSE_LIMITS pulses{};
    ASSERT_EQ(GP_getJointPulseLimits(0, &pulses), 0);
    EXPECT_EQ(pulses.maxLimit[0], 193000);
    EXPECT_EQ(pulses.minLimit[5], -240000);
    EXPECT_DOUBLE_EQ(GP_getGovForIncMotion(0), 1.0);
    TASK_QTY_INFO tasks{};
    ASSERT_EQ(GP_getQtyOfAllowedTasks(&tasks), 0);
    EXPECT_EQ(tasks.qtyOfOutFiles, 4u);
    EXPECT_EQ(tasks.qtyOfHighPriorityTasks, 4u);
    EXPECT_EQ(tasks.qtyOfNormalPriorityTasks, 16u);
    ECO_MODE_INFO eco{};
    ASSERT_EQ(GP_getEcoModesettings(&eco), 0);
    EXPECT_TRUE(eco.enabled);
    EXPECT_EQ(eco.timeUnit, ECO_UNIT_MINUTES);
    EXPECT_EQ(eco.timeout, 10u);
    // Starts as TRUE so that the FALSE below must have been written by the call.
    BOOL flag = TRUE;
    ASSERT_EQ(GP_isPflEnabled(&flag), 0);
    EXPECT_FALSE(flag);
    ASSERT_EQ(GP_isBaxisSlave(0, &flag), 0);
    EXPECT_FALSE(flag);
    ASSERT_EQ(GP_isZdwRobot(&flag), 0);
    EXPECT_FALSE(flag);
    ASSERT_EQ(GP_isSharedBaseAxis(&flag), 0);
    EXPECT_FALSE(flag);
}

TEST_F(ParameterLibraryTest, PulseFactorsAndAxisKindsFromGearAndEncoderData)
{
    // The cell has eight axes, one for each row below, in the same order.
    useCell(kGearCell);
    PULSE_TO_RAD ptor{};
    PULSE_TO_METER ptom{};
    AXIS_MOTION_TYPE kinds{};
    ASSERT_EQ(GP_getPulseToRad(0, &ptor), 0);
    ASSERT_EQ(GP_getPulseToMeter(0, &ptom), 0);
    ASSERT_EQ(GP_getAxisMotionType(0, &kinds), 0);
    struct Row
    {
        const char* what;
        double ptor, ptom;
        AXIS_TYPE kind;
    };
    // A rotary factor is encoder * denominator / numerator / (2 * pi), so 1:100 with 4096 gives
    // 204800 / pi. A linear axis uses the numerator as its lead: 4096 * 1000000 / 20000 = 204800
    // pulses per metre. The sign is dropped in both, and a zero divisor gives factor 0. An axis
    // has a factor in at most one of the two tables.
    const Row rows[8] = {
        {"rotary", 204800 / kPi, 0, AXIS_ROTATION},
        {"numerator equals denominator: linear", 0, 204800, AXIS_LINEAR},
        {"denominator 0: linear", 0, 204800, AXIS_LINEAR},
        {"denominator and numerator 0", 0, 0, AXIS_LINEAR},
        {"negative ratio gives a positive factor", 204800 / kPi, 0, AXIS_ROTATION},
        {"numerator 0 on a rotary axis: no factor, not infinite", 0, 0, AXIS_ROTATION},
        {"no encoder resolution", 0, 0, AXIS_ROTATION},
        {"negative linear lead", 0, 204800, AXIS_LINEAR},
    };
    for (int i = 0; i < 8; ++i)
    {
        SCOPED_TRACE(rows[i].what);
        EXPECT_NEAR(ptor.PtoR[i], rows[i].ptor, 1e-9);
        EXPECT_NEAR(ptom.PtoM[i], rows[i].ptom, 1e-9);
        EXPECT_EQ(kinds.type[i], rows[i].kind);
        EXPECT_TRUE(std::isfinite(ptor.PtoR[i]) && std::isfinite(ptom.PtoM[i]));
    }
}

TEST_F(ParameterLibraryTest, MaximumIncrementsPerCycle)
{
    useCell(kGearCell);
    struct Row
    {
        int period;
        uint32_t expected[8];
    };
    // The product speed * period is formed first and then divided by 1000, truncating toward zero.
    // At 4 ms, 1999 gives 7996 / 1000 = 7 and -250 gives -1, which appears as a large unsigned
    // value; at 1 ms, -250 gives 0. For 600000000 the wrapped product is -1894967296, hence
    // -1894967.
    const Row rows[] = {
        // 600000000 * 4 passes the signed 32-bit range: the controller's product wraps.
        {4, {819, 4, 7, 0, static_cast<uint32_t>(-1), static_cast<uint32_t>(-1894967), 0, 819}},
        {1, {204, 1, 1, 0, 0, 600000, 0, 204}},
        {0, {0, 0, 0, 0, 0, 0, 0, 0}},
    };
    for (const auto& r : rows)
    {
        SCOPED_TRACE(r.period);
        MAX_INCREMENT_INFO inc{};
        ASSERT_EQ(GP_getMaxIncPerIpCycle(0, r.period, &inc), 0);
        for (int i = 0; i < 8; ++i)
            EXPECT_EQ(inc.maxIncrement[i], r.expected[i]) << i;
    }
}

TEST_F(ParameterLibraryTest, FeedbackCorrectionEntries)
{
    useCell(kGearCell);
    FB_PULSE_CORRECTION_DATA data{};
    ASSERT_EQ(GP_getFBPulseCorrection(0, &data), 0);
    struct Row
    {
        const char* what;
        BOOL valid;
        int source, correction;
        double ratio;
    };
    const Row rows[] = {
        {"both axes 1-8, ratio 1000", TRUE, 4, 5, 1.0},
        {"no source axis", FALSE, -1, 2, 2.0},
        {"source axis 9 does not exist", FALSE, 8, 0, 10.0},
        {"ratio 0 is unusable", FALSE, 1, 2, 0.0},
        {"no correction axis", FALSE, 0, -1, 4.0},
        {"source axis 8, the last one", TRUE, 7, 1, 0.5},
        {"unused entry", FALSE, -1, -1, 0.0},
    };
    for (int i = 0; i < 7; ++i)
    {
        SCOPED_TRACE(rows[i].what);
        const FB_AXIS_CORRECTION& e = data.correction[i];
        EXPECT_EQ(e.bValid, rows[i].valid);
        EXPECT_EQ(e.ulSourceAxis, rows[i].source);
        EXPECT_EQ(e.ulCorrectionAxis, rows[i].correction);
        EXPECT_DOUBLE_EQ(e.fCorrectionRatio, rows[i].ratio);
    }
    FB_PULSE_CORRECTION_DATA untouched{};
    untouched.correction[0].fCorrectionRatio = 42;
    sim::failCall("qvGetSystemPrm", 1);
    EXPECT_EQ(GP_getFBPulseCorrection(0, &untouched), 1);
    EXPECT_EQ(untouched.correction[0].fCorrectionRatio, 42) << "a failed read leaves the record as it was";
}

TEST_F(ParameterLibraryTest, InterpolationPeriodKeepsSixteenBits)
{
    // The period is the product of the two parameters cut to 16 bits: 300 * 300 = 90000 becomes
    // 24464, and 65536 * 1 becomes 0.
    const std::pair<int32_t, int32_t> factors[] = {{4, 1}, {2, 4}, {300, 300}, {65536, 1}};
    const uint16_t expected[] = {4, 8, static_cast<uint16_t>(90000 & 0xffff), 0};
    for (size_t i = 0; i < 4; ++i)
    {
        sim::setSystemParameter(9, 0, 261, factors[i].first);
        sim::setSystemParameter(9, 0, 262, factors[i].second);
        // Starts at 1 so that the expected 0 of the last pair has to be written by the call.
        UINT16 period = 1;
        ASSERT_EQ(GP_getInterpolationPeriod(&period), 0);
        EXPECT_EQ(period, expected[i]) << factors[i].first << " x " << factors[i].second;
    }
}

TEST_F(ParameterLibraryTest, BaseAxisKinds)
{
    TearDown();
    startWith(sim::cell::readCellFile(gp_test::cellFile("multi_group.yaml")));
    EXPECT_EQ(GP_getNumberOfGroups(), 4);
    // In this cell file the four groups have different kinds, and the one with index 2 is a single
    // linear axis used by the rest of the test.
    const int axes[] = {6, 6, 1, 2};
    for (int g = 0; g < 4; ++g)
        EXPECT_EQ(GP_getNumberOfAxes(g), axes[g]);
    PULSE_TO_METER ptom{};
    ASSERT_EQ(GP_getPulseToMeter(2, &ptom), 0);
    EXPECT_DOUBLE_EQ(ptom.PtoM[0], 204800.0);

    const BASE_AXIS_MOTION_TYPE N = MOTION_TYPE_NOT_USED, X = MOTION_TYPE_X, Y = MOTION_TYPE_Y,
                                Z = MOTION_TYPE_Z;
    struct Row
    {
        int32_t model;
        BASE_AXIS_MOTION_TYPE first[3];
    };
    // Models 70 to 77 each select a set of directions, in the order of the axes. 69 and 78 lie
    // just outside that range and must leave all slots unused.
    const Row rows[] = {{70, {X, N, N}}, {71, {Y, N, N}}, {72, {Z, N, N}}, {73, {X, Y, N}},
                        {74, {X, Z, N}}, {75, {Y, Z, N}}, {76, {X, Y, Z}}, {77, {MOTION_TYPE_RZ, N, N}},
                        {69, {N, N, N}}, {78, {N, N, N}}};
    for (const auto& r : rows)
    {
        SCOPED_TRACE(r.model);
        // Group number 3 in the parameter address is the group with index 2 in the calls.
        sim::setSystemParameter(17, 3, 0, r.model);
        BASE_AXIS_INFO info{};
        ASSERT_EQ(GP_getBaseAxisInfo(2, &info), 0);
        for (int i = 0; i < 8; ++i)
            EXPECT_EQ(info.motionType[i], i < 3 ? r.first[i] : N) << i;
        EXPECT_EQ(info.offsetFromBaseToRobotOrigin.z, 300000) << "the offset is copied whatever the model";
        EXPECT_EQ(info.offsetFromBaseToRobotOrigin.ex1, 0);
    }
    BASE_AXIS_INFO info{};
    sim::failCall("qvGetSystemPrm", 1);
    EXPECT_EQ(GP_getBaseAxisInfo(2, &info), 1);
    EXPECT_EQ(info.motionType[0], N) << "cleared before the read";
}

TEST_F(ParameterLibraryTest, PflAndEcoSettingsAndTheFlagReads)
{
    struct Row
    {
        int32_t function, setting;
        BOOL expected;
    };
    // Both parameters must be nonzero for TRUE. The last row, with 2 and 3, shows that any nonzero
    // value counts, not just 1, and that the two are not combined bit by bit into a single
    // required pattern.
    for (const Row& r : {Row{1, 0, FALSE}, Row{0, 1, FALSE}, Row{1, 1, TRUE}, Row{2, 3, TRUE}})
    {
        sim::setSystemParameter(7, 1, 327, r.function);
        sim::setSystemParameter(11, 1, 353, r.setting);
        // Starts as the opposite of the expected result, so a call that writes nothing fails the
        // comparison.
        BOOL pfl = !r.expected;
        ASSERT_EQ(GP_isPflEnabled(&pfl), 0);
        EXPECT_EQ(pfl, r.expected) << r.function << "/" << r.setting;
    }
    BOOL pfl = TRUE;
    sim::failCall("qvGetSystemPrm", 1);
    EXPECT_EQ(GP_isPflEnabled(&pfl), 1);
    EXPECT_FALSE(pfl) << "set FALSE before the read";

    // The three writes change the default cell's settings of enabled, minutes and 10 into
    // disabled, seconds and 90, so each field of the result has to move.
    sim::setSystemParameter(1, 0, 752, 0);
    sim::setSystemParameter(1, 0, 1405, 1);
    sim::setSystemParameter(3, 0, 818, 90);
    ECO_MODE_INFO eco{};
    ASSERT_EQ(GP_getEcoModesettings(&eco), 0);
    EXPECT_FALSE(eco.enabled);
    EXPECT_EQ(eco.timeUnit, ECO_UNIT_SECONDS);
    EXPECT_EQ(eco.timeout, 90u);
    // eco still holds the 90 from the successful call, which makes the clearing on failure
    // visible.
    sim::failCall("qvGetSystemPrm", 1);
    EXPECT_EQ(GP_getEcoModesettings(&eco), 1);
    EXPECT_EQ(eco.timeout, 0u) << "cleared on failure";

    sim::setSystemParameter(17, 1, 0, 82);
    BOOL slave = FALSE;
    ASSERT_EQ(GP_isBaxisSlave(0, &slave), 0);
    EXPECT_TRUE(slave);

    // Gives the first two groups the same model, 164, before the flags are set.
    for (auto p : {std::array<int, 3>{17, 1, 0}, {17, 2, 0}})
        sim::setSystemParameter(p[0], p[1], p[2], 164);
    for (auto p : {std::array<int, 3>{11, 0, 3}, {21, 3, 138}, {21, 4, 138}})
        sim::setSystemParameter(p[0], p[1], p[2], 1);
    // Each flag starts as the opposite of its first expected result.
    BOOL zdw = FALSE, shared = TRUE;
    ASSERT_EQ(GP_isZdwRobot(&zdw), 0);
    EXPECT_TRUE(zdw);
    ASSERT_EQ(GP_isSharedBaseAxis(&shared), 0);
    EXPECT_FALSE(shared) << "S3D 4 is still 0";
    // This is the last condition for the shared base axis; the ZDW check above already succeeded
    // without it.
    sim::setSystemParameter(11, 0, 4, 1);
    ASSERT_EQ(GP_isSharedBaseAxis(&shared), 0);
    EXPECT_TRUE(shared);
}

TEST_F(ParameterLibraryTest, GearCacheIsReadOncePerGroup)
{
    PULSE_TO_RAD first{}, again{};
    ASSERT_EQ(GP_getPulseToRad(0, &first), 0);
    EXPECT_TRUE(GP_bGearDataReady[0]);
    // This is the gear denominator of the first axis, lowered from 100 to 50. The cached factor
    // must not follow it until the next boot.
    sim::setSystemParameter(17, 1, 1100, 50); // the controller's gear data changes meanwhile
    sim::failCall("qvGetSystemPrm", -1);      // and no read would succeed any more
    ASSERT_EQ(GP_getPulseToRad(0, &again), 0);
    // A missing result record is refused with 1 even though the cache is filled.
    ASSERT_EQ(GP_getPulseToMeter(0, nullptr), 1);
    AXIS_MOTION_TYPE kinds{};
    // Succeeds while reads are failing, so the axis kinds come from the same cached data as the
    // pulse factors.
    EXPECT_EQ(GP_getAxisMotionType(0, &kinds), 0);
    // The failures must end before the new boot, as the cache then has to be read again.
    sim::clearCallFailures();
    EXPECT_EQ(again.PtoR[0], first.PtoR[0]);
    gp_test::newBoot();
    ASSERT_EQ(GP_getPulseToRad(0, &again), 0);
    // The simulator keeps its parameters across newBoot, so the denominator of 50 is now used and
    // halves the factor: 4096 * 50 instead of 4096 * 100 pulses per turn.
    EXPECT_NEAR(again.PtoR[0], first.PtoR[0] / 2, 1e-9) << "a new boot reads again";
}

TEST_F(ParameterLibraryTest, FailedReadsReportFailure)
{
    // -1 keeps every following read failing, so all the calls below meet the same condition.
    sim::failCall("qvGetSystemPrm", -1);
    PULSE_TO_RAD ptor{};
    MAX_INCREMENT_INFO inc{};
    JOINT_ANGULAR_VELOCITY_LIMITS limits{};
    limits.maxLimit[0] = 7;
    // The count functions report failure as -1 and GP_getGovForIncMotion as -1.0, since they
    // return their result directly; functions that fill a record return 1.
    EXPECT_EQ(GP_getNumberOfGroups(), -1);
    EXPECT_EQ(GP_getNumberOfAxes(0), -1);
    EXPECT_EQ(GP_getPulseToRad(0, &ptor), 1);
    EXPECT_FALSE(GP_bGearDataReady[0]) << "a failed fill leaves the slot to the next caller";
    EXPECT_EQ(GP_getMaxIncPerIpCycle(0, 4, &inc), 1);
    EXPECT_EQ(GP_getGovForIncMotion(0), -1.0);
    EXPECT_EQ(GP_getJointAngularVelocityLimits(0, &limits), 1);
    EXPECT_EQ(limits.maxLimit[0], 0.0) << "cleared before the result";
    EXPECT_EQ(GP_getPulseToRad(12, &ptor), 1) << "no cache slot for that group";
}

TEST_F(ParameterLibraryTest, OlderVelocityLimitsUseWholeResolutions)
{
    sim::setSystemParameter(17, 1, 1090, 409600); // (409600 div 4096) div 100 = 1 turn: 360
    JOINT_ANGULAR_VELOCITY_LIMITS limits{};
    ASSERT_EQ(GP_getJointVelocityLimits(0, &limits), 0);
    // The limit is the speed in pulses per second times the whole-number quotient times 360. With
    // the default numerator of 1 the first division already gives 0, which is why axis 1 below has
    // no limit.
    EXPECT_DOUBLE_EQ(limits.maxLimit[0], 204800.0 * 360.0);
    EXPECT_DOUBLE_EQ(limits.maxLimit[1], 0.0) << "1 div 4096 is 0";
    EXPECT_DOUBLE_EQ(limits.maxLimit[6], 0.0) << "no encoder data";
}

// Gear and encoder data at the ends of the 32-bit range: the whole-number divisions neither trap nor
// wrap.
TEST_F(ParameterLibraryTest, OlderVelocityLimitsAtTheEndsOfTheRange)
{
    struct Row
    {
        int32_t numerator, denominator, resolution;
        double turns; // the whole resolution before the factor 360
    };
    // The numerator is divided by the resolution and then by the denominator. INT32_MIN / -1 is
    // 2147483648, one more than a signed 32-bit integer holds, so the quotient needs a wider type.
    // In the third row the second division by -1 turns it negative again. A zero in either divisor
    // gives 0 instead of a division.
    const Row rows[] = {
        {INT32_MIN, 1, -1, 2147483648.0},
        {INT32_MIN, -1, 1, 2147483648.0},
        {INT32_MIN, -1, -1, -2147483648.0},
        {INT32_MAX, -1, -1, 2147483647.0},
        {-409600, 100, 4096, -1.0},
        {INT32_MIN, 0, -1, 0.0},
        {INT32_MIN, -1, 0, 0.0},
    };
    for (const Row& r : rows)
    {
        SCOPED_TRACE(std::to_string(r.numerator) + " / " + std::to_string(r.resolution) + " / " +
                     std::to_string(r.denominator));
        // Drops the gear data cached for the previous row; without it the new numerator and
        // denominator would not be read.
        gp_test::newBoot();
        sim::setSystemParameter(17, 1, 1090, r.numerator);
        sim::setSystemParameter(17, 1, 1100, r.denominator);
        sim::setSystemParameter(14, 1, 30, r.resolution);
        JOINT_ANGULAR_VELOCITY_LIMITS limits{};
        ASSERT_EQ(GP_getJointVelocityLimits(0, &limits), 0);
        EXPECT_DOUBLE_EQ(limits.maxLimit[0], 204800.0 * r.turns * 360.0);
    }
}

// Needs no controller, so it runs as a plain test without the fixture. Negative inputs are counted
// by their two's complement bits: -1 has all 32 set, and INT32_MIN has just the sign bit.
TEST(ParameterLibraryPure, CountsBits)
{
    const std::pair<int32_t, int> rows[] = {{0, 0}, {1, 1}, {0x3f, 6}, {-1, 32}, {INT32_MIN, 1}, {0x0f0f, 8}};
    for (const auto& r : rows)
        EXPECT_EQ(GP_dec2bin(r.first), r.second) << r.first;
}

} // namespace
