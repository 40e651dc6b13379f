// Trajectory checking and initialisation: goal shapes against the result codes, the start-position
// and speed traps, queued points, and the duration conversion.
#include "motion_fixture.hpp"

#include <limits>

#include <algorithm>
#include <filesystem>
#include <functional>

using motion_test::Goal;
using motion_test::MotionTest;
using motion_test::Point;
using motion_test::QueuedPoint;

namespace
{

// The interpolation tasks are stopped so that an armed group stays exactly as initialisation left
// it. The mode is set directly, because these tests need no running robot job.
class TrajectoryInit : public MotionTest
{
protected:
    void SetUp() override
    {
        startMotionCell();
        ASSERT_NO_FATAL_FAILURE(stopInterpolationTasks());
        Ros_MotionControl_ActiveMotionMode = MODE_TRAJECTORY;
    }

    // A pulse of axis 0 in ROS units.
    double onePulse() const { return 1.0 / g_Ros_Controller.ctrlGroups[0]->pulseToRad.PtoR[0]; }
};

// One row of the goal table. edit changes the names and points in place before the message is
// built; pulse is the size of one pulse of axis 0 in ROS units, for rows that work at the edge of
// the start tolerance.
struct InitCase
{
    const char* name;
    int expected;
    // Builds the goal from a two-point trajectory that would be accepted.
    std::function<void(std::vector<std::string>& names, std::vector<Point>& points, double pulse)> edit;
};

TEST_F(TrajectoryInit, GoalShapesGiveTheirResultCodes)
{
    // The rows sit close to the limits. A final velocity of 0.001 is still accepted, 0.0011 is
    // not. The start offsets avoid whole pulses: 10.2 gives 10 whether truncated or rounded, and
    // 11.5 gives 11 or 12, both too far. A second point at time zero counts as a bad time rather
    // than as not increasing, although the first point is at zero too.
    const std::vector<InitCase> cases = {
        {"valid two points", TRAJ_INIT_OK, [](auto&, auto&, double) {}},
        {"first point at time zero is fine", TRAJ_INIT_OK, [](auto&, auto& p, double) { p[0].ms = 0; }},
        {"one point", TRAJ_INIT_TOO_FEW_POINTS, [](auto&, auto& p, double) { p.pop_back(); }},
        {"joint missing", TRAJ_INIT_JOINT_COUNT,
         [](auto& n, auto& p, double)
         {
             // The name goes together with its position and velocity in every point. The goal then
             // agrees with itself, and only the number of joints is wrong; otherwise a count error
             // in a point could be the answer.
             n.pop_back();
             for (auto& pt : p)
             {
                 pt.pos.pop_back();
                 pt.vel.pop_back();
             }
         }},
        {"positions short at point 1", TRAJ_INIT_POSITION_COUNT,
         [](auto&, auto& p, double) { p[1].pos.pop_back(); }},
        {"velocities short at point 1", TRAJ_INIT_VELOCITY_COUNT,
         [](auto&, auto& p, double) { p[1].vel.pop_back(); }},
        {"duplicate name", TRAJ_INIT_DUPLICATE_JOINT, [](auto& n, auto&, double) { n[3] = n[1]; }},
        {"a repeat is found before the name is looked up", TRAJ_INIT_DUPLICATE_JOINT,
         [](auto& n, auto&, double) { n[1] = n[4] = "no_such_joint"; }},
        {"unknown name", TRAJ_INIT_UNKNOWN_JOINT, [](auto& n, auto&, double) { n[2] = "no_such_joint"; }},
        {"negative time", TRAJ_INIT_BAD_TIME, [](auto&, auto& p, double) { p[0].ms = -1000; }},
        {"time zero after the first point", TRAJ_INIT_BAD_TIME, [](auto&, auto& p, double) { p[1].ms = 0; }},
        {"equal times", TRAJ_INIT_TIME_NOT_INCREASING,
         [](auto&, auto& p, double)
         {
             // Both times are moved away from zero, because a second point at zero would give
             // TRAJ_INIT_BAD_TIME before the order of the times mattered.
             p[0].ms = 500;
             p[1].ms = 500;
         }},
        {"decreasing times", TRAJ_INIT_TIME_NOT_INCREASING,
         [](auto&, auto& p, double)
         {
             // Both times are valid on their own; only their order, 800 before 500, is wrong.
             p[0].ms = 800;
             p[1].ms = 500;
         }},
        {"final velocity 0.0011", TRAJ_INIT_FINAL_VELOCITY,
         [](auto&, auto& p, double) { p[1].vel[2] = 0.0011; }},
        {"final velocity 0.001 passes", TRAJ_INIT_OK, [](auto&, auto& p, double) { p[1].vel[2] = 0.001; }},
        {"start 10 pulses off passes", TRAJ_INIT_OK,
         [](auto&, auto& p, double pulse) { p[0].pos[0] += 10.2 * pulse; }},
        {"start 11 pulses off", TRAJ_INIT_START_MISMATCH,
         [](auto&, auto& p, double pulse) { p[0].pos[0] += 11.5 * pulse; }},
        {"first point too fast", TRAJ_INIT_SPEED_TOO_HIGH,
         [](auto&, auto& p, double) { p[0].vel[1] = 1000.0; }},
    };

    for (const InitCase& c : cases)
    {
        SCOPED_TRACE(c.name);
        // An accepted row leaves its groups armed, and an armed group makes the next goal
        // TRAJ_INIT_BUSY whatever its shape.
        for (int g = 0; g < g_Ros_Controller.numGroup; g++)
            g_Ros_Controller.ctrlGroups[g]->hasDataToProcess = FALSE;
        // Lowered so that a TRUE after the call comes from this row and not from an accepted one
        // before it.
        Ros_MotionControl_AllGroupsInitComplete = FALSE;
        std::vector<std::string> names = allNames();
        // The base goal starts at the present position at time 0 and ends 0.01 away at 1000 ms. It
        // is built anew for every row, so edits do not add up.
        std::vector<Point> points = {pointAt(0), pointAt(1000, 0.01)};
        c.edit(names, points, onePulse());
        Goal goal(names, points);
        // An EXPECT, so one wrong code does not hide the rows after it.
        EXPECT_EQ(Ros_MotionControl_InitTrajectory(goal.get()), c.expected);
        if (c.expected == TRAJ_INIT_OK)
        {
            EXPECT_TRUE(Ros_MotionControl_AllGroupsInitComplete.load());
        }
        else
        {
            EXPECT_FALSE(Ros_MotionControl_AllGroupsInitComplete.load());
            EXPECT_FALSE(Ros_MotionControl_HasDataToProcess()) << "a refused goal must leave no group armed";
        }
    }
}

TEST_F(TrajectoryInit, NoGoalIsTooFewPoints)
{
    // A missing goal gets the same answer as a goal that is too short, without being read.
    EXPECT_EQ(Ros_MotionControl_InitTrajectory(nullptr), TRAJ_INIT_TOO_FEW_POINTS);
}

TEST_F(TrajectoryInit, BusyGroupRefusesANewGoal)
{
    // The goal below is well formed, so the busy group is the only possible reason for the
    // refusal.
    g_Ros_Controller.ctrlGroups[0]->hasDataToProcess = TRUE;
    Goal goal(allNames(), {pointAt(0), pointAt(1000)});
    EXPECT_EQ(Ros_MotionControl_InitTrajectory(goal.get()), TRAJ_INIT_BUSY);
    g_Ros_Controller.ctrlGroups[0]->hasDataToProcess = FALSE;
}

TEST_F(TrajectoryInit, AcceptedGoalIsStoredPerSlotWithTimesAndCommandedStart)
{
    // Uneven steps of 250 and 350 ms, so a time stored in the wrong place or as a difference shows
    // up: point 2 must hold 600, not 350.
    std::vector<Point> points = {pointAt(0), pointAt(250, 0.02), pointAt(600, 0.05)};
    Goal goal(allNames(), points);
    ASSERT_EQ(Ros_MotionControl_InitTrajectory(goal.get()), TRAJ_INIT_OK);

    CtrlGroup* group = g_Ros_Controller.ctrlGroups[0];
    // The first segment runs from point 0 to point 1; the third point only waits in the buffer.
    EXPECT_EQ(group->segmentStart, &group->trajectoryBuffer[0]);
    EXPECT_EQ(group->segmentEnd, &group->trajectoryBuffer[1]);
    EXPECT_EQ(group->trajectoryBuffer[1].time, 250u);
    EXPECT_EQ(group->trajectoryBuffer[2].time, 600u);
    // Positions are kept in ROS units as they arrived, not converted to pulses.
    EXPECT_DOUBLE_EQ(group->trajectoryBuffer[2].pos[3], points[2].pos[3]);
    EXPECT_EQ(group->lastSentTime, 0u);
    // Increments are differences from the previous pulse position, so that position has to start
    // at what was last commanded. All slots are compared, including those no axis uses.
    INT32 commanded[MAX_PULSE_AXES] = {0};
    Ros_CtrlGroup_GetPulsePosCmd(group, commanded);
    for (int s = 0; s < MAX_PULSE_AXES; s++)
        EXPECT_EQ(group->prevPulsePos[s], commanded[s]) << "slot " << s;
}

// Cells other than the default one; each test starts its own.
class TrajectoryInitCell : public MotionTest
{
protected:
    // Has to be called inside ASSERT_NO_FATAL_FAILURE: a failed ASSERT in a helper only leaves the
    // helper, and the test would carry on with a cell that is not ready.
    void startIn(const sim::cell::CellConfig& cell)
    {
        // The gear data is read once per boot; a cell of another shape in the same process is a new boot.
        memset(GP_bGearDataReady, 0, sizeof(GP_bGearDataReady));
        startMotionCell(cell);
        ASSERT_NO_FATAL_FAILURE(stopInterpolationTasks());
        Ros_MotionControl_ActiveMotionMode = MODE_TRAJECTORY;
    }

    void TearDown() override
    {
        MotionTest::TearDown();
        memset(GP_bGearDataReady, 0, sizeof(GP_bGearDataReady)); // the next test boots the default cell
    }

    // Disarms the groups first, so that a second goal in the same test is not refused as busy. It
    // leaves Ros_MotionControl_AllGroupsInitComplete alone, so a test can see a refusal take it
    // back after an accepted goal.
    int init(const std::vector<std::string>& names, const std::vector<Point>& points)
    {
        for (int g = 0; g < g_Ros_Controller.numGroup; g++)
            g_Ros_Controller.ctrlGroups[g]->hasDataToProcess = FALSE;
        Goal goal(names, points);
        return Ros_MotionControl_InitTrajectory(goal.get());
    }

    // Checks that nothing of a refused goal is left in any group: not armed, no segment end, and
    // no valid first point in the buffer.
    void expectNoGroupArmed()
    {
        for (int g = 0; g < g_Ros_Controller.numGroup; g++)
        {
            EXPECT_FALSE(g_Ros_Controller.ctrlGroups[g]->hasDataToProcess) << "group " << g;
            EXPECT_EQ(g_Ros_Controller.ctrlGroups[g]->segmentEnd, nullptr) << "group " << g;
            EXPECT_FALSE(Ros_MotionControl_IsPointValid(&g_Ros_Controller.ctrlGroups[g]->trajectoryBuffer[0]))
                << "group " << g;
        }
        EXPECT_FALSE(Ros_MotionControl_AllGroupsInitComplete.load());
    }
};

TEST_F(TrajectoryInitCell, AStartMismatchInALaterGroupDisarmsTheGroupsBeforeIt)
{
    ASSERT_NO_FATAL_FAILURE(startIn(sim::cell::readCellFile(
        (std::filesystem::path(__FILE__).parent_path() / "../../cells/multi_group.yaml").string())));
    // With a single group there would be no earlier group to disarm.
    ASSERT_GE(g_Ros_Controller.numGroup, 2);
    const int last = g_Ros_Controller.numGroup - 1;
    CtrlGroup* lastGroup = g_Ros_Controller.ctrlGroups[last];

    // The accepted goal fills the buffers and segment pointers of all groups. init() clears only
    // the armed flags, so the refusal below has to clean up the rest itself.
    ASSERT_EQ(init(allNames(), {pointAt(0), pointAt(1000, 0.01)}), TRAJ_INIT_OK);
    for (int g = 0; g < g_Ros_Controller.numGroup; g++)
        EXPECT_TRUE(g_Ros_Controller.ctrlGroups[g]->hasDataToProcess) << "every group takes part";

    std::vector<Point> points = {pointAt(0), pointAt(1000, 0.01)};
    // Only the last joint of the last group is off, by 11.5 pulses in that group's own ratio; the
    // groups before it have a correct start.
    points[0].pos.back() += 11.5 / lastGroup->pulseToRad.PtoR[lastGroup->numAxes - 1];
    EXPECT_EQ(init(allNames(), points), TRAJ_INIT_START_MISMATCH);
    expectNoGroupArmed();
}

// A 7-axis robot holds its seventh axis in slot 6 and reports it as ROS joint 3: every slot's
// first-point speed is compared with its own axis's limit.
TEST_F(TrajectoryInitCell, SevenAxisRobotChecksEachSlotAgainstItsOwnAxis)
{
    sim::cell::CellConfig cell = sim::cell::defaultCell();
    // The seventh axis is a copy of axis 2 with a tenth of its speed, so a mix-up between the two
    // slots changes the result. The arm also gets one more link, to keep links and axes equal in
    // number.
    sim::cell::Axis seventh = cell.groups[0].axes[2];
    seventh.maxSpeed /= 10;
    cell.groups[0].axes.push_back(seventh);
    cell.groups[0].dh.push_back(sim::cell::DhLink{});
    ASSERT_NO_FATAL_FAILURE(startIn(cell));
    CtrlGroup* group = g_Ros_Controller.ctrlGroups[0];
    ASSERT_EQ(group->numAxes, 7);
    // maxSpeed is indexed in ROS joint order, not by slot: entry 2 belongs to slot 6 and entry 3
    // to slot 2.
    const double slot6Limit = group->maxSpeed[2];
    const double slot2Limit = group->maxSpeed[3];
    // The test speeds reach 1.5 times the slow limit. With the other limit more than twice as
    // high, that speed is too fast for slot 6 and clearly allowed for slot 2.
    ASSERT_LT(slot6Limit * 2, slot2Limit) << "ROS joint 3 is the slow seventh axis";

    // The first two rows use the same velocity on different joints. If the limits were taken by
    // slot number, they would be compared with the wrong axis and the first row would be refused.
    struct Row
    {
        const char* name;
        const char* joint;
        double velocity;
        int expected;
    } rows[] = {
        {"slot 2 below its limit", "g0_j2", slot6Limit * 1.5, TRAJ_INIT_OK},
        {"slot 6 above its limit", "g0_j6", slot6Limit * 1.5, TRAJ_INIT_SPEED_TOO_HIGH},
        {"slot 6 below its limit", "g0_j6", slot6Limit * 0.5, TRAJ_INIT_OK},
    };
    const std::vector<std::string> names = allNames();
    for (const Row& r : rows)
    {
        SCOPED_TRACE(r.name);
        std::vector<Point> points = {pointAt(0), pointAt(1000, 0.01)};
        // The joint is found by name, so the test does not depend on the order of allNames(). A
        // name that is not found gives names.size(), which the next line stops before it is used
        // as an index.
        size_t j = std::find(names.begin(), names.end(), r.joint) - names.begin();
        ASSERT_LT(j, names.size());
        points[0].vel[j] = r.velocity;
        EXPECT_EQ(init(names, points), r.expected);
    }

    // The start check covers the seventh slot too.
    std::vector<Point> points = {pointAt(0), pointAt(1000, 0.01)};
    size_t j6 = std::find(names.begin(), names.end(), "g0_j6") - names.begin();
    // Unlike maxSpeed, the pulse ratio is indexed by slot, hence 6 here and not 2.
    points[0].pos[j6] += 11.5 / group->pulseToRad.PtoR[6];
    EXPECT_EQ(init(names, points), TRAJ_INIT_START_MISMATCH);
    expectNoGroupArmed();
}

TEST(DurationConversion, MillisecondsTruncateAndDoNotOverflow)
{
    // 1 s and 999999999 ns make 1000 + 999 = 1999 ms, where rounding would give 2000. 2147484 s is
    // the first whole second whose milliseconds, 2147484000, exceed the 32-bit maximum of
    // 2147483647, so the product must be formed in 64 bits; the last row takes the largest
    // possible sec.
    struct Row
    {
        int32_t sec;
        uint32_t nanosec;
        int64_t ms;
    } rows[] = {
        {0, 0, 0},
        {1, 999999999, 1999},
        {-2, 0, -2000},
        {2147484, 0, 2147484000LL},
        {2147483647, 0, 2147483647000LL},
    };
    for (const Row& r : rows)
    {
        builtin_interfaces__msg__Duration d;
        d.sec = r.sec;
        d.nanosec = r.nanosec;
        EXPECT_EQ(Ros_Duration_Msg_To_Millis(&d), r.ms) << r.sec << "." << r.nanosec;
    }
}

// Sets the state a successful start of point-queue mode leaves behind, with the initialisation
// flag raised, but without running the robot job.
class PointQueue : public MotionTest
{
protected:
    void SetUp() override
    {
        startMotionCell();
        ASSERT_NO_FATAL_FAILURE(stopInterpolationTasks());
        Ros_MotionControl_ActiveMotionMode = MODE_POINT_QUEUE;
        Ros_MotionControl_MustInitializePointQueue = TRUE;
    }
};

TEST_F(PointQueue, FirstPointInitialisesThenLaterPointsWaitTheirTurn)
{
    QueuedPoint first(allNames(), pointAt(0));
    EXPECT_EQ(Ros_MotionControl_ProcessQueuedTrajectoryPoint(first.get()),
              velarix2_interfaces__msg__QueueResultEnum__SUCCESS);
    // From now on points are appended to the queue instead of going through initialisation.
    EXPECT_FALSE(Ros_MotionControl_MustInitializePointQueue.load());

    // No interpolation task runs in this fixture: the second point waits in its slot and a third one
    // is busy.
    QueuedPoint second(allNames(), pointAt(500, 0.01));
    EXPECT_EQ(Ros_MotionControl_ProcessQueuedTrajectoryPoint(second.get()),
              velarix2_interfaces__msg__QueueResultEnum__SUCCESS);
    // This point is as good as the second; only the occupied slot stands in its way.
    QueuedPoint third(allNames(), pointAt(1000, 0.02));
    EXPECT_EQ(Ros_MotionControl_ProcessQueuedTrajectoryPoint(third.get()),
              velarix2_interfaces__msg__QueueResultEnum__BUSY);
}

TEST_F(PointQueue, FirstPointFailingItsChecksKeepsTheQueueUnarmed)
{
    // The point is 0.5 away from the present position, far outside the start tolerance.
    Point off = pointAt(0, 0.5);
    QueuedPoint first(allNames(), off);
    EXPECT_EQ(Ros_MotionControl_ProcessQueuedTrajectoryPoint(first.get()),
              velarix2_interfaces__msg__QueueResultEnum__INIT_FAILURE);
    // The flag stays up, so the next point is again treated as a first one and the client can
    // simply try again.
    EXPECT_TRUE(Ros_MotionControl_MustInitializePointQueue.load());
}

// Like InitCase, but for a single point; expected holds the result code of the queue service.
struct QueueCase
{
    const char* name;
    UINT8 expected;
    std::function<void(std::vector<std::string>& names, Point& p)> edit;
};

// The initial point goes through the whole initialisation: whatever is wrong with it, the queue
// stays unarmed and nothing is read beyond what arrived.
TEST_F(PointQueue, MalformedFirstPointsAreInitFailures)
{
    // Two codes are in play: values that are not finite give UNABLE_TO_PROCESS_POINT, the other
    // faults INIT_FAILURE. The well-formed row has to stay last, because its success lowers the
    // flag and any row after it would be handled as a later point.
    const std::vector<QueueCase> cases = {
        {"positions that did not arrive", velarix2_interfaces__msg__QueueResultEnum__INIT_FAILURE,
         [](auto&, auto& p) { p.pos.clear(); }},
        {"velocities short", velarix2_interfaces__msg__QueueResultEnum__INIT_FAILURE,
         [](auto&, auto& p) { p.vel.resize(2); }},
        {"repeated joint", velarix2_interfaces__msg__QueueResultEnum__INIT_FAILURE,
         [](auto& n, auto&) { n[4] = n[2]; }},
        {"joint missing", velarix2_interfaces__msg__QueueResultEnum__INIT_FAILURE,
         [](auto& n, auto&) { n.pop_back(); }},
        {"too fast", velarix2_interfaces__msg__QueueResultEnum__INIT_FAILURE,
         [](auto&, auto& p) { p.vel[1] = 1000.0; }},
        {"position not a number", velarix2_interfaces__msg__QueueResultEnum__UNABLE_TO_PROCESS_POINT,
         [](auto&, auto& p) { p.pos[3] = std::numeric_limits<double>::quiet_NaN(); }},
        {"infinite velocity", velarix2_interfaces__msg__QueueResultEnum__UNABLE_TO_PROCESS_POINT,
         [](auto&, auto& p) { p.vel[0] = std::numeric_limits<double>::infinity(); }},
        {"well formed", velarix2_interfaces__msg__QueueResultEnum__SUCCESS, [](auto&, auto&) {}},
    };
    // No reset is needed between rows: each refusal must leave the flag raised, and the check at
    // the end of the loop confirms it.
    for (const QueueCase& c : cases)
    {
        SCOPED_TRACE(c.name);
        std::vector<std::string> names = allNames();
        Point p = pointAt(0);
        c.edit(names, p);
        QueuedPoint queued(names, p);
        EXPECT_EQ(Ros_MotionControl_ProcessQueuedTrajectoryPoint(queued.get()), c.expected);
        EXPECT_EQ(Ros_MotionControl_MustInitializePointQueue.load(),
                  c.expected != velarix2_interfaces__msg__QueueResultEnum__SUCCESS);
    }
}

TEST_F(PointQueue, AnEarlyPointIsBusyWhateverItCarries)
{
    QueuedPoint first(allNames(), pointAt(0));
    ASSERT_EQ(Ros_MotionControl_ProcessQueuedTrajectoryPoint(first.get()),
              velarix2_interfaces__msg__QueueResultEnum__SUCCESS);
    // Takes the one waiting slot, which nothing empties in this fixture.
    QueuedPoint second(allNames(), pointAt(500, 0.01));
    ASSERT_EQ(Ros_MotionControl_ProcessQueuedTrajectoryPoint(second.get()),
              velarix2_interfaces__msg__QueueResultEnum__SUCCESS);

    // The client is told to wait, not that its point is bad: the waiting point stays as it was.
    Point empty = pointAt(1000, 0.02);
    // Without its positions this point would be UNABLE_TO_PROCESS_POINT if its content were looked
    // at first; BUSY shows that the slot is tested before the content.
    empty.pos.clear();
    QueuedPoint third(allNames(), empty);
    EXPECT_EQ(Ros_MotionControl_ProcessQueuedTrajectoryPoint(third.get()),
              velarix2_interfaces__msg__QueueResultEnum__BUSY);
    CtrlGroup* group = g_Ros_Controller.ctrlGroups[0];
    EXPECT_TRUE(Ros_MotionControl_IsPointValid(group->segmentEnd));
    // Still the second point's 500, not the 1000 of the refused one.
    EXPECT_EQ(group->segmentEnd->time, 500u);
}

TEST_F(PointQueue, LaterPointsAreCheckedBeforeTheyAreStored)
{
    // The same faults get other codes than in a first point: a missing or repeated joint is
    // INVALID_JOINT_LIST here, where initialisation reports INIT_FAILURE.
    const std::vector<QueueCase> cases = {
        {"joint missing", velarix2_interfaces__msg__QueueResultEnum__INVALID_JOINT_LIST,
         [](auto& n, auto&) { n.pop_back(); }},
        {"unknown joint", velarix2_interfaces__msg__QueueResultEnum__INVALID_JOINT_LIST,
         [](auto& n, auto&) { n[0] = "nobody"; }},
        {"repeated joint", velarix2_interfaces__msg__QueueResultEnum__INVALID_JOINT_LIST,
         [](auto& n, auto&) { n[5] = n[0]; }},
        {"positions that did not arrive", velarix2_interfaces__msg__QueueResultEnum__UNABLE_TO_PROCESS_POINT,
         [](auto&, auto& p) { p.pos.clear(); }},
        {"velocities short", velarix2_interfaces__msg__QueueResultEnum__UNABLE_TO_PROCESS_POINT,
         [](auto&, auto& p) { p.vel.resize(3); }},
        {"negative time", velarix2_interfaces__msg__QueueResultEnum__UNABLE_TO_PROCESS_POINT,
         [](auto&, auto& p) { p.ms = -1000; }},
        {"time not after the previous point",
         velarix2_interfaces__msg__QueueResultEnum__UNABLE_TO_PROCESS_POINT,
         [](auto&, auto& p) { p.ms = 0; }},
        {"too fast", velarix2_interfaces__msg__QueueResultEnum__UNABLE_TO_PROCESS_POINT,
         [](auto&, auto& p) { p.vel[0] = 1000.0; }},
        // Near pulse 0 a NaN would become a jump small enough for one cycle.
        {"position not a number", velarix2_interfaces__msg__QueueResultEnum__UNABLE_TO_PROCESS_POINT,
         [](auto&, auto& p) { p.pos[1] = std::numeric_limits<double>::quiet_NaN(); }},
        {"infinite position", velarix2_interfaces__msg__QueueResultEnum__UNABLE_TO_PROCESS_POINT,
         [](auto&, auto& p) { p.pos[5] = -std::numeric_limits<double>::infinity(); }},
        {"velocity not a number", velarix2_interfaces__msg__QueueResultEnum__UNABLE_TO_PROCESS_POINT,
         [](auto&, auto& p) { p.vel[2] = std::numeric_limits<double>::quiet_NaN(); }},
    };

    // Placed at 100 ms, so that the row with time 0 really lies before the previous point, while
    // the unedited 600 ms lies after it.
    QueuedPoint first(allNames(), pointAt(100));
    ASSERT_EQ(Ros_MotionControl_ProcessQueuedTrajectoryPoint(first.get()),
              velarix2_interfaces__msg__QueueResultEnum__SUCCESS);
    // Every row must be refused for the next one to mean anything: an accepted point would occupy
    // the slot and turn the remaining answers into BUSY.
    for (const QueueCase& c : cases)
    {
        SCOPED_TRACE(c.name);
        std::vector<std::string> names = allNames();
        Point p = pointAt(600, 0.01);
        c.edit(names, p);
        QueuedPoint queued(names, p);
        EXPECT_EQ(Ros_MotionControl_ProcessQueuedTrajectoryPoint(queued.get()), c.expected);
        CtrlGroup* group = g_Ros_Controller.ctrlGroups[0];
        // segmentEnd is where a later point would be stored, so it has to stay invalid after each
        // refusal.
        EXPECT_FALSE(Ros_MotionControl_IsPointValid(group->segmentEnd))
            << "a refused point must not be queued";
    }
}

} // namespace
