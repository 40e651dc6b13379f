// Incremental moves, the interpolation clock and the feedback that follows the command.
#include "test_robot_fixture.hpp"

#include <cmath>
#include <functional>
#include <limits>

namespace
{

using robot_test::CellTest;
using robot_test::eventually;

// Slots missing from the list stay zero because req starts zeroed. The 0x3f marks slots 0 to 5 as
// axes, so the list should hold at most six values; the loop does not check its length.
QV_INC_MOVE_SEND_DATA moveOfGroup0(std::initializer_list<int32_t> inc)
{
    QV_INC_MOVE_SEND_DATA req{};
    req.ctrl_grp = 1;
    req.grp[0].axisConfig = 0x3f;
    req.grp[0].posType = QV_INC_MOVE_POS_TYPE_PULSE;
    size_t s = 0;
    for (int32_t v : inc)
        req.grp[0].inc[s++] = v;
    return req;
}

// Taking the API call as a parameter lets the commanded and the feedback position share one
// reader. A failing query is recorded as a test failure but does not stop the test; the caller
// then gets whatever the zeroed response holds.
sim::Pulses pulsesFrom(int (*query)(QV_GROUP_SEND_DATA*, QV_PULSE_RSP_DATA*), int groupId)
{
    QV_GROUP_SEND_DATA send{groupId};
    QV_PULSE_RSP_DATA rsp{};
    EXPECT_EQ(query(&send, &rsp), 0);
    sim::Pulses p{};
    std::copy(std::begin(rsp.pos), std::end(rsp.pos), p.begin());
    return p;
}

sim::Pulses commanded(int groupId)
{
    return pulsesFrom(qvGetPulsePos, groupId);
}

sim::Pulses feedback(int groupId)
{
    return pulsesFrom(qvGetFBPulsePos, groupId);
}

class MotionTest : public CellTest
{
};

// One move a 4 ms period reaches 2^31 in 99 days; the count must outlast any run of the cell.
static_assert(std::numeric_limits<decltype(sim::acceptedIncrementMoves())>::digits >= 63,
              "the count of accepted moves is 64 bits wide");

// No wait stands between a move and its check, so the command must already have changed when the
// call returns. The same request sent twice adds up, as increments do: 819 + 819 = 1638.
TEST_F(MotionTest, AcceptedIncrementsMoveTheCommandWithinTheSameCycle)
{
    makeReady();
    // 204800 pulses/s over 4 ms: at most 819 pulses per period on every axis.
    auto req = moveOfGroup0({819, -819, 5, 0, 1, -1});
    ASSERT_EQ(qvExRcsIncrementMove(&req), QV_INC_MOVE_OK);
    EXPECT_EQ(commanded(0), (sim::Pulses{819, -819, 5, 0, 1, -1, 0, 0}));
    ASSERT_EQ(qvExRcsIncrementMove(&req), QV_INC_MOVE_OK);
    EXPECT_EQ(commanded(0), (sim::Pulses{1638, -1638, 10, 0, 2, -2, 0, 0}));
    EXPECT_EQ(sim::acceptedIncrementMoves(), 2u);
}

// One way to get a move refused. arrange changes the cell once it is ready, edit spoils an
// otherwise valid request, and a null function is skipped.
struct RefusalCase
{
    const char* name;
    std::function<void()> arrange;
    std::function<void(QV_INC_MOVE_SEND_DATA&)> edit;
    int expected;
};

TEST_F(MotionTest, RefusalsFollowTheControllerRules)
{
    const RefusalCase cases[] = {
        {"hold",
         []
         {
             QV_HOLD_SEND_DATA h{1, 0};
             QV_STD_RSP_DATA r{};
             qvHold(&h, &r);
         },
         nullptr, QV_INC_MOVE_UNREADY},
        {"servo off", [] { sim::setServoPower(false); }, nullptr, QV_INC_MOVE_UNREADY},
        {"alarm", [] { sim::raiseAlarm(4100, 0, "overrun"); }, nullptr, QV_INC_MOVE_UNREADY},
        {"error", [] { sim::raiseError(2010); }, nullptr, QV_INC_MOVE_UNREADY},
        {"e-stop", [] { sim::setEStop(true); }, nullptr, QV_INC_MOVE_UNREADY},
        {"eco mode", [] { sim::enterEcoMode(); }, nullptr, QV_INC_MOVE_ECO_MODE},
        {"above the axis limit", nullptr, [](QV_INC_MOVE_SEND_DATA& r) { r.grp[0].inc[2] = -820; },
         QV_INC_MOVE_OVER_LIMIT},
        {"no group", nullptr, [](QV_INC_MOVE_SEND_DATA& r) { r.ctrl_grp = 0; }, QV_INC_MOVE_BAD_REQUEST},
        {"a group the cell lacks", nullptr, [](QV_INC_MOVE_SEND_DATA& r) { r.ctrl_grp = 3; },
         QV_INC_MOVE_BAD_REQUEST},
        {"wrong position type", nullptr, [](QV_INC_MOVE_SEND_DATA& r) { r.grp[0].posType = 0; },
         QV_INC_MOVE_BAD_REQUEST},
        {"increment on a slot without axis", nullptr, [](QV_INC_MOVE_SEND_DATA& r) { r.grp[0].inc[6] = 1; },
         QV_INC_MOVE_BAD_REQUEST},
        {"injected refusal", [] { sim::refuseIncrementMoves(-7, 1); }, nullptr, -7},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        // A hold, an alarm or an injected refusal would leak into the next case, so each one gets
        // a freshly started cell whose command is zero again. The check after the move relies on
        // that zero.
        TearDown();
        SetUp();
        makeReady();
        if (c.arrange)
            c.arrange();
        // Ten pulses per axis is well below the limit of 819, so a refusal can come only from what
        // the case arranged or edited.
        auto req = moveOfGroup0({10, 10, 10, 10, 10, 10});
        if (c.edit)
            c.edit(req);
        EXPECT_EQ(qvExRcsIncrementMove(&req), c.expected);
        EXPECT_EQ(commanded(0), sim::Pulses{}) << "a refused move changes nothing";
    }
}

TEST_F(MotionTest, JobNotOnItsWaitRefuses)
{
    // Servo power alone is not enough: makeReady is left out on purpose here, so no job has
    // reached its wait when the move arrives.
    servoOn();
    auto req = moveOfGroup0({1});
    EXPECT_EQ(qvExRcsIncrementMove(&req), QV_INC_MOVE_UNREADY);
}

TEST_F(MotionTest, PflEventRefusesOnAPflCell)
{
    // The fixture has already started a cell, and the PFL setting is part of the description a
    // cell starts from. The running one must therefore end before the changed one starts.
    TearDown();
    auto cell = sim::cell::defaultCell();
    cell.robot.pflEnabled = true;
    startWith(cell);
    makeReady();
    // A collision stops the job as well; the PFL refusal comes first.
    sim::triggerPfl(sim::PflEvent::Collision);
    auto req = moveOfGroup0({1});
    EXPECT_EQ(qvExRcsIncrementMove(&req), QV_INC_MOVE_PFL_ACTIVE);
    EXPECT_EQ(robot_test::readSignal(81702), 1);
}

TEST_F(MotionTest, EcoModeWakesOnAMoveRequestAndThenAccepts)
{
    makeReady();
    sim::enterEcoMode();
    EXPECT_EQ(robot_test::readSignal(50727), 1);
    auto req = moveOfGroup0({1});
    // The refused request is itself the wake-up call: nothing else happens between it and the wait
    // for eco mode to end.
    EXPECT_EQ(qvExRcsIncrementMove(&req), QV_INC_MOVE_ECO_MODE);
    ASSERT_TRUE(eventually([] { return !sim::robotStatus().eco; }));
    // The job was held by the rest; it resumes on its next start.
    EXPECT_EQ(startJob(""), 0);
    // Without this wait the retry could arrive before the job is back on its wait and be refused
    // as unready.
    ASSERT_TRUE(eventually([] { return sim::robotStatus().jobWaiting; }));
    EXPECT_EQ(qvExRcsIncrementMove(&req), QV_INC_MOVE_OK);
}

TEST_F(MotionTest, FeedbackFollowsWithLagAndSettlesExactly)
{
    makeReady();
    auto req = moveOfGroup0({819, -819, 3, 0, 0, 0});
    // Read before the move, so that the count of cycles below covers the whole settling time: 30
    // cycles of 4 ms are 120 ms.
    const uint64_t before = sim::interpolationCycles();
    ASSERT_EQ(qvExRcsIncrementMove(&req), 0);
    EXPECT_NE(feedback(0)[0], 819) << "feedback lags the command";
    // Two periods: the first may have ended just before the move.
    ASSERT_TRUE(sim::waitInterpolationCycles(2));
    const sim::Pulses first = feedback(0);
    // Strictly between 0 and 819 shows that the axis has started but not yet arrived.
    EXPECT_GT(first[0], 0);
    EXPECT_LT(first[0], 819);
    EXPECT_LT(first[1], 0);
    ASSERT_TRUE(sim::waitFeedbackSettled(0));
    EXPECT_EQ(feedback(0), (sim::Pulses{819, -819, 3, 0, 0, 0, 0, 0}));
    EXPECT_LE(sim::interpolationCycles() - before, 30u) << "settling takes a few periods, not seconds";
    ASSERT_TRUE(sim::waitInterpolationCycles(2));
    EXPECT_EQ(feedback(0), commanded(0)) << "and then stays";
}

TEST_F(MotionTest, DroppedAndClampedIncrementsLeaveTheCommandShort)
{
    makeReady();
    auto req = moveOfGroup0({100, -100, 0, 0, 0, 0});
    // A dropped move still returns success; the loss shows only in the commanded position. The
    // count of 1 is used up by the next call, so the clamp below acts on a move that is carried
    // out.
    sim::dropIncrementMoves(1);
    ASSERT_EQ(qvExRcsIncrementMove(&req), 0);
    EXPECT_EQ(commanded(0), sim::Pulses{});
    sim::clampIncrementMoves(30);
    ASSERT_EQ(qvExRcsIncrementMove(&req), 0);
    EXPECT_EQ(commanded(0), (sim::Pulses{30, -30, 0, 0, 0, 0, 0, 0}));
}

TEST_F(MotionTest, ClockAnnounceReturnsOncePerInterpolationPeriod)
{
    // This first call lines the test up with a period boundary, so the time and the cycle count
    // are taken just after a return and the 25 calls below start from there.
    qvClkAnnounce(1);
    const auto t0 = std::chrono::steady_clock::now();
    const uint64_t c0 = sim::interpolationCycles();
    for (int i = 0; i < 25; ++i)
        qvClkAnnounce(1);
    const auto elapsed = std::chrono::steady_clock::now() - t0;
    // Never twice in one period; a loaded host may let one more period pass before the last read.
    EXPECT_GE(sim::interpolationCycles() - c0, 25u);
    EXPECT_LE(sim::interpolationCycles() - c0, 27u);
    // 24 periods of 4 ms are 96 ms, which leaves 8 ms of slack for timer jitter.
    EXPECT_GE(elapsed, std::chrono::milliseconds(88)); // 25 returns need at least 24 whole periods
    EXPECT_LT(elapsed, std::chrono::milliseconds(400));
}

TEST_F(MotionTest, SpeedFeedbackRegistersHoldTheSignedSpeedLowWordFirst)
{
    makeReady();
    // Axis 0 of group 0 uses M registers 50 and 51 (0.0001 degree per second).
    auto req = moveOfGroup0({-819, 0, 0, 0, 0, 0});
    ASSERT_EQ(qvExRcsIncrementMove(&req), 0);
    auto registers = []
    {
        const uint32_t low = robot_test::readSignal(1000050), high = robot_test::readSignal(1000051);
        // The halves are joined as unsigned values and only then read as signed. For a speed of -2
        // the low word is 65534 and the high word 65535, which gives 0xfffffffe and so -2.
        return static_cast<int32_t>(high << 16 | low);
    };
    // Compare with the servo speed of the same period (read twice around it to be sure).
    bool compared = false;
    for (int attempt = 0; attempt < 200 && !compared; ++attempt)
    {
        std::this_thread::sleep_for(std::chrono::microseconds(500));
        const int32_t before = registers();
        QV_VELOCITY_RSP_DATA vel{};
        QV_TORQUE_RSP_DATA trq{};
        ASSERT_EQ(qvSvsGetVelTrqFb(&vel, &trq), 0);
        // Zero means that the axis is not moving yet or has already settled, and a changed value
        // means that a new period began between the two reads. Neither can be compared with the
        // servo speed.
        if (before == 0 || registers() != before)
            continue;
        const double pulsesPerRad = 4096 * 100 / (2 * 3.141592653589793);
        // Pulses per second become radians, then degrees, then units of 0.0001 degree. With 409600
        // pulses to a turn, -1000 pulses/s comes to about -8789 units.
        const double expected = vel.data[0][0] / pulsesPerRad * 180 / 3.141592653589793 * 10000;
        if (std::abs(expected - before) > 2)
            continue; // the period ended between the reads
        EXPECT_LT(before, 0) << "a negative speed keeps its sign across the two registers";
        compared = true;
    }
    // Attempts that hit a period boundary are skipped silently, so without this check the test
    // could pass having compared nothing.
    EXPECT_TRUE(compared);
    ASSERT_TRUE(sim::waitFeedbackSettled(0));
    ASSERT_TRUE(eventually([&] { return registers() == 0; }));
}

TEST_F(MotionTest, FailedCallsReportFailure)
{
    // The injected failure covers one call: the same request succeeds right after it, so the
    // failure of group 8 further down is due to the group itself.
    sim::failCall("qvGetPulsePos", 1);
    QV_GROUP_SEND_DATA send{0};
    QV_PULSE_RSP_DATA rsp{};
    EXPECT_NE(qvGetPulsePos(&send, &rsp), 0);
    EXPECT_EQ(qvGetPulsePos(&send, &rsp), 0);
    send.groupId = 8;
    EXPECT_NE(qvGetPulsePos(&send, &rsp), 0) << "the default cell has no base axis";
}

} // namespace
