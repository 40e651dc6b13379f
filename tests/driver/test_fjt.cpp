// The FollowJointTrajectory server without a node: goal outcomes through the goal callback, the
// completion's tolerance checks and texts, cancel, and the progress tracker.
#include "motion_fixture.hpp"

#include "CommunicationExecutor.h"
#include "ErrorHandling.h"
#include "MemoryAllocation.h"
#include "ScrivaCheckerAndGenerator.h"
#include "main.h"

#include <control_msgs/msg/joint_tolerance.h>
#include <micro_ros_utilities/type_utilities.h>
#include <rmw_microros/rmw_microros.h>

#include "PositionMonitor.h"

#include <atomic>
#include <cmath>
#include <functional>
#include <limits>
#include <thread>

// The agent-synchronised clock that stamps the messages: the real one unless a test pins it.
static std::atomic<int64_t> g_pinnedEpochNanos{0};
// With the linker's --wrap option, calls to the clock from other object files land in the
// `__wrap_` function, while `__real_` names the wrapped definition. Both need C linkage, because
// the linker matches these plain symbol names exactly.
extern "C" int64_t __real_rmw_uros_epoch_nanos(void);
extern "C" int64_t __wrap_rmw_uros_epoch_nanos(void)
{
    // The pin is loaded once into a local, so the test for zero and the returned value agree even
    // if another thread changes the pin in between. Zero means "not pinned", so a test cannot pin
    // the clock to 0.
    int64_t pinned = g_pinnedEpochNanos.load();
    return pinned != 0 ? pinned : __real_rmw_uros_epoch_nanos();
}

// The steady clock that the execution time of a goal is measured on: the real one unless a test
// pins it.
static std::atomic<int64_t> g_pinnedSteadyNanos{0};
extern "C" INT64 __real_Ros_Main_SteadyClockNanos(void);
// Works as the epoch wrapper above but has a pin of its own, so a test can move the two clocks
// apart and show which of them a result depends on.
extern "C" INT64 __wrap_Ros_Main_SteadyClockNanos(void)
{
    int64_t pinned = g_pinnedSteadyNanos.load();
    return pinned != 0 ? pinned : __real_Ros_Main_SteadyClockNanos();
}

// Increment moves that would move the robot: any non-zero pulse in any group.
static std::atomic<int> g_movingIncrements{0};
extern "C" int __real_qvExRcsIncrementMove(const QV_INC_MOVE_SEND_DATA* request);
// Counts requests, not pulses: a request with one or with many non-zero increments adds one, and a
// request of zeros adds nothing. The request is passed on unchanged either way, and it is counted
// before the controller call, whatever that call returns. The counter is atomic because the
// increment task makes these calls while the test thread reads it.
extern "C" int __wrap_qvExRcsIncrementMove(const QV_INC_MOVE_SEND_DATA* request)
{
    bool moves = false;
    for (const QV_INC_MOVE_GROUP_DATA& group : request->grp)
        for (int32_t pulses : group.inc)
            moves = moves || pulses != 0;
    if (moves)
        g_movingIncrements++;
    return __real_qvExRcsIncrementMove(request);
}

using motion_test::Goal;
using motion_test::MotionTest;
using motion_test::Point;

namespace
{

// Drives the server's callbacks directly on the test thread. Requests go in through the global
// goal request, and outcomes are read from the global result, the goal handles and the feedback
// message. Those globals outlive a test case, so tests that loop over rows reset them between
// rows.
class Fjt : public MotionTest
{
protected:
    void SetUp() override
    {
        startMotionCell();
        // The virtual call reaches the derived fixture, since the object is complete when SetUp
        // runs; a fixture that wants real increments only overrides `interpolates`. The assertion
        // macro is needed because a fatal failure inside a helper returns from that helper only.
        if (!interpolates())
        {
            ASSERT_NO_FATAL_FAILURE(stopInterpolationTasks());
        }
        motion_test::useStatusInputs();
        Ros_ScrivaChecker_ValidateJob();
        Ros_Allocation_Initialize(&g_velarix2_Allocator);
        // No agent and no node: the server's creation fails cleanly, everything else is set up.
        g_microRosNodeInfo.support.allocator = &g_velarix2_Allocator;
        Ros_ActionServer_FJT_Initialize();
        // The tests compare the address of this handle to see which goal became active or was
        // refused, so zeroed contents are enough.
        memset(&handle_, 0, sizeof(handle_));
        placeJointState();
    }

    // The pins go first, so that no later test sees a frozen clock. The request is cleared before
    // the server's cleanup: a test that left early through an ASSERT may still have pointers in it
    // to the memory of a Goal that is already gone. The allocator pointer is dropped only after
    // the server has been cleaned up.
    void TearDown() override
    {
        g_pinnedEpochNanos = 0;
        g_pinnedSteadyNanos = 0;
        clearGoalRequest();
        Ros_ActionServer_FJT_Cleanup();
        sensor_msgs__msg__JointState__destroy(g_messages_PositionMonitor.jointStateAllGroups);
        g_messages_PositionMonitor.jointStateAllGroups = nullptr;
        g_microRosNodeInfo.support.allocator = nullptr;
        motion_test::dropRobotStatus();
        MotionTest::TearDown();
    }

    // With the interpolation tasks running, accepted goals really produce increments.
    virtual bool interpolates() const { return false; }

    // The position monitor's joint state of all groups, at the commanded positions.
    void placeJointState()
    {
        // The message is handed to the position monitor's global pointer, which owns it from then
        // on; TearDown destroys it. Call this only while that pointer is null, as a test does
        // after it has destroyed the message for a row. Velocity and effort keep the zeros that
        // the sequence initialisation gives them.
        sensor_msgs__msg__JointState* js = sensor_msgs__msg__JointState__create();
        ASSERT_NE(js, nullptr);
        const std::vector<std::string> names = allNames();
        const std::vector<double> positions = currentPositions();
        motion_test::fillNames(&js->name, names);
        ASSERT_TRUE(rosidl_runtime_c__double__Sequence__init(&js->position, names.size()));
        ASSERT_TRUE(rosidl_runtime_c__double__Sequence__init(&js->velocity, names.size()));
        ASSERT_TRUE(rosidl_runtime_c__double__Sequence__init(&js->effort, names.size()));
        for (size_t i = 0; i < names.size(); i++)
            js->position.data[i] = positions[i];
        g_messages_PositionMonitor.jointStateAllGroups = js;
    }

    // Places a goal where the executor would decode it (the test keeps owning its memory).
    void placeGoal(Goal& goal) { g_actionServer_FJT_SendGoal_Request = *goal.get(); }
    void clearGoalRequest()
    {
        // Zeroing forgets the borrowed pointers without freeing anything, because the request is a
        // shallow copy and the Goal still owns its strings and sequences.
        memset(&g_actionServer_FJT_SendGoal_Request, 0, sizeof(g_actionServer_FJT_SendGoal_Request));
    }

    // A goal as the executor hands it over and the server accepts it.
    void acceptGoal(Goal& goal)
    {
        // Clears the request right after acceptance, so it suits tests that do not go on to a
        // finished completion. That completion compares with the goal's last point, so tests that
        // need it place the goal themselves and clear it afterwards. Callers still check the
        // active handle, as the return code alone does not show that the goal runs.
        placeGoal(goal);
        ASSERT_EQ(Ros_ActionServer_FJT_Goal_Received(&handle_, nullptr), RCL_RET_ACTION_GOAL_ACCEPTED);
        clearGoalRequest();
    }

    std::string resultText() const
    {
        // The string's data may be null while no text was set, and building a std::string from
        // null is undefined, so null is read as an empty text.
        return fjt_result_response.result.error_string.data ? fjt_result_response.result.error_string.data
                                                            : "";
    }

    void forgetGoals()
    {
        // Resets only the bookkeeping of the goals. An armed trajectory, the motion mode and the
        // feedback memory stay as they are, and the callers that loop deal with those themselves.
        fjt_active_goal_handle = nullptr;
        fjt_rejected_goal_handle = nullptr;
        fjt_result_message_ready = FALSE;
    }

    // The feedback message with fresh memory, as an accepted goal has it.
    void freshFeedback()
    {
        // Strings get room for 32 characters and sequences for 64 entries, with no rules for
        // single members. The tests raise a sequence's size by hand without allocating, so they
        // must stay within 64; the largest uses 40 joints.
        micro_ros_utilities_memory_conf_t conf = {32, 64, 64, nullptr, 0, &g_velarix2_Allocator};
        const rosidl_message_type_support_t* ts =
            ROSIDL_GET_MSG_TYPE_SUPPORT(control_msgs, action, FollowJointTrajectory_FeedbackMessage);
        // The old message is released first. Otherwise a second call, as in a loop over rows,
        // would overwrite pointers to memory that is still allocated.
        Ros_ActionServer_FJT_DeleteFeedbackMessage();
        ASSERT_TRUE(micro_ros_utilities_create_message_memory(ts, &feedback_FollowJointTrajectory, conf));
    }

    rclc_action_goal_handle_t handle_;
};

// One goal and its expected outcome. Each row starts from the same valid goal of two points, and
// `edit` spoils the names or the points before the Goal is built from them.
struct GoalCase
{
    const char* name;
    bool trajMode;
    bool servoOn;
    std::function<void(std::vector<std::string>&, std::vector<Point>&)> edit;
    int32_t errorCode; // 0: executed
    // Null means that the text is looked up from the not-ready code contained in `errorCode`.
    const char* text;
};

TEST_F(Fjt, GoalOutcomesThroughTheGoalCallback)
{
    // An initialisation code is reported as -100000 minus the code, so 201 becomes -100201. The
    // rows also fix the order of the checks: 201 points are refused for their number although the
    // added copies share one time stamp, and the same answer comes back with the servo off and no
    // trajectory mode.
    const std::vector<GoalCase> cases = {
        {"accepted", true, true, [](auto&, auto&) {}, 0, ""},
        {"too many points", true, true, [](auto&, auto& p) { p.resize(201, p.back()); }, -100201,
         "Trajectory contains too many points (Not enough memory)."},
        {"too many points outside trajectory mode", false, false,
         [](auto&, auto& p) { p.resize(201, p.back()); }, -100201,
         "Trajectory contains too many points (Not enough memory)."},
        {"not in trajectory mode", false, true, [](auto&, auto&) {}, -100208,
         "Must call start_traj_mode service."},
        {"servo off", true, false, [](auto&, auto&) {}, -100106, nullptr},
        {"one point", true, true, [](auto&, auto& p) { p.pop_back(); }, -100200,
         "Trajectory must contain at least two points."},
        {"duplicate joint", true, true, [](auto& n, auto&) { n[1] = n[0]; }, -100214,
         "The trajectory contains duplicate joint names."},
        {"unknown joint", true, true, [](auto& n, auto&) { n[0] = "elbow"; }, -100205,
         "Invalid joint name specified. Check velarix2_config.yaml."},
        {"moving final point", true, true, [](auto&, auto& p) { p.back().vel[0] = 0.5; }, -100212,
         "The final point in the trajectory must have zero velocity."},
        {"position not a number", true, true,
         [](auto&, auto& p) { p.back().pos[2] = std::numeric_limits<double>::quiet_NaN(); }, -100210,
         "Trajectory did not contain position data for all axes."},
        {"infinite position at the start", true, true,
         [](auto&, auto& p) { p.front().pos[0] = std::numeric_limits<double>::infinity(); }, -100210,
         "Trajectory did not contain position data for all axes."},
        {"velocity not a number", true, true,
         [](auto&, auto& p) { p.front().vel[5] = std::numeric_limits<double>::quiet_NaN(); }, -100211,
         "Trajectory did not contain velocity data for all axes."},
        {"infinite velocity", true, true,
         [](auto&, auto& p) { p.back().vel[1] = -std::numeric_limits<double>::infinity(); }, -100211,
         "Trajectory did not contain velocity data for all axes."},
    };

    for (const GoalCase& c : cases)
    {
        SCOPED_TRACE(c.name);
        forgetGoals();
        // The accepted row leaves its trajectory armed. Without this reset the next goal would be
        // refused as busy instead of for the reason its row tests, and the check that nothing is
        // armed would fail.
        for (int g = 0; g < g_Ros_Controller.numGroup; g++)
            g_Ros_Controller.ctrlGroups[g]->hasDataToProcess = FALSE;
        Ros_MotionControl_ActiveMotionMode = MODE_NONE;
        if (c.servoOn)
            ASSERT_TRUE(Ros_MotionControl_StartMotionMode(MODE_TRAJECTORY));
        else
        {
            // The driver judges readiness from its own record of the I/O status, so the
            // simulator's change counts only after the update.
            sim::setServoPower(false);
            Ros_Controller_IoStatusUpdate();
        }
        // The mode is set last, over whatever the start above left, so that mode and readiness
        // vary independently. "Not in trajectory mode" has a ready robot and can fail only on the
        // mode (208); "servo off" has the mode and can fail only on readiness (106).
        Ros_MotionControl_ActiveMotionMode = c.trajMode ? MODE_TRAJECTORY : MODE_NONE;

        std::vector<std::string> names = allNames();
        std::vector<Point> points = {pointAt(0), pointAt(1000, 0.01)};
        c.edit(names, points);
        Goal goal(names, points);
        placeGoal(goal);
        // A refused goal is accepted at the action level too. The client then learns the reason
        // from an aborted result, which a rejection at this level could not carry, so every row
        // expects the same return code here.
        EXPECT_EQ(Ros_ActionServer_FJT_Goal_Received(&handle_, nullptr), RCL_RET_ACTION_GOAL_ACCEPTED);
        clearGoalRequest();

        if (c.errorCode == 0)
        {
            const control_msgs__action__FollowJointTrajectory_Feedback& fb =
                feedback_FollowJointTrajectory.feedback;
            EXPECT_EQ(fjt_active_goal_handle.load(), &handle_);
            EXPECT_FALSE(fjt_result_message_ready);
            // Acceptance must size the feedback for all joints: the completion checks the joints
            // listed there, and an empty list would leave it nothing to compare.
            EXPECT_EQ(fb.joint_names.size, names.size());
            EXPECT_EQ(fb.actual.positions.size, names.size());
            EXPECT_EQ(fb.desired.positions.size, names.size());
            EXPECT_EQ(fb.error.positions.size, names.size());
            EXPECT_TRUE(Ros_MotionControl_HasDataToProcess());
        }
        else
        {
            EXPECT_EQ(fjt_rejected_goal_handle, &handle_);
            EXPECT_TRUE(fjt_result_message_ready);
            EXPECT_EQ(fjt_result_response.status, GOAL_STATE_ABORTED);
            EXPECT_EQ(fjt_result_response.result.error_code, c.errorCode);
            EXPECT_FALSE(Ros_MotionControl_HasDataToProcess()) << "nothing may be armed";
            // Turns the reported code back into the not-ready code: for -100106 this gives 100106
            // - 100000 = 106.
            std::string expected =
                c.text ? c.text
                       : Ros_ErrorHandling_MotionNotReadyCode_ToString((uint32_t)(-c.errorCode - 100000));
            EXPECT_EQ(resultText(), expected);
        }
    }
}

// A goal in trajectory mode after energy saving switched the servo off: the start_traj_mode handler
// re-enables the robot first; only when it answers ready is the goal checked, otherwise the goal is
// aborted with the not-ready code seen after the attempt.
TEST_F(Fjt, EnergySavingIsLeftBeforeTheGoalIsChecked)
{
    struct Row
    {
        const char* name;
        bool servoCallFails;
        bool executed;
    } rows[] = {
        {"re-enabled", false, true},
        {"servo refuses to leave energy saving", true, false},
    };
    for (const Row& r : rows)
    {
        SCOPED_TRACE(r.name);
        forgetGoals();
        // Energy saving is reached from a started trajectory mode, so the mode is already right
        // when the goal arrives and only the servo is missing. The status update then makes the
        // driver see it, which the two assertions confirm before the goal is sent.
        Ros_MotionControl_ActiveMotionMode = MODE_NONE;
        ASSERT_TRUE(Ros_MotionControl_StartMotionMode(MODE_TRAJECTORY));
        sim::enterEcoMode();
        Ros_Controller_IoStatusUpdate();
        ASSERT_TRUE(Ros_Controller_IsEcoMode());
        ASSERT_FALSE(Ros_Controller_IsMotionReady());
        // The failure is injected only after trajectory mode was started, so it hits the attempt
        // made for the goal and not the preparation of the row.
        if (r.servoCallFails)
            sim::failCall("qvSetServoPower", -1);

        Goal goal(allNames(), {pointAt(0), pointAt(1000, 0.01)});
        placeGoal(goal);
        EXPECT_EQ(Ros_ActionServer_FJT_Goal_Received(&handle_, nullptr), RCL_RET_ACTION_GOAL_ACCEPTED);
        clearGoalRequest();
        // Failures are cleared before the checks, so that the stop at the end of the row and the
        // next row run with a working servo call.
        sim::clearCallFailures();

        if (r.executed)
        {
            EXPECT_EQ(fjt_active_goal_handle.load(), &handle_);
            EXPECT_TRUE(Ros_MotionControl_HasDataToProcess());
            EXPECT_FALSE(sim::robotStatus().eco);
        }
        else
        {
            EXPECT_EQ(fjt_rejected_goal_handle, &handle_);
            // The code is read from the controller after the callback, so the row does not fix a
            // number: whatever keeps the robot from being ready after the failed attempt must be
            // the code and the text of the result.
            const INT32 code = Ros_Controller_GetNotReadySubcode();
            EXPECT_NE(code, velarix2_interfaces__msg__MotionReadyEnum__READY);
            EXPECT_EQ(fjt_result_response.result.error_code, -100000 - code);
            EXPECT_EQ(resultText(), Ros_ErrorHandling_MotionNotReadyCode_ToString((uint32_t)code));
            EXPECT_FALSE(Ros_MotionControl_HasDataToProcess());
        }
        // The first row leaves an accepted goal armed, which would make the goal of the second row
        // a busy refusal.
        Ros_MotionControl_StopMotion(FALSE);
        fjt_active_goal_handle = nullptr;
    }
}

// A plain lookup, so it needs neither a cell nor the fixture.
TEST(FjtTexts, EveryInitialisationCodeHasItsText)
{
    // Codes 199 to 214 are listed without a gap. The codes 215 and 0 lie outside that range and
    // must fall back to the generic text rather than to null.
    const struct
    {
        int code;
        const char* text;
    } rows[] = {
        {199, "Trajectory initialization failed. Generic failure."},
        {200, "Trajectory must contain at least two points."},
        {201, "Trajectory contains too many points (Not enough memory)."},
        {202, "Already running a trajectory."},
        {203, "The first point must match the robot's current position."},
        {204, "The commanded velocity is too high."},
        {205, "Invalid joint name specified. Check velarix2_config.yaml."},
        {206, "Trajectory must contain data for all joints."},
        {207, "Invalid time in trajectory."},
        {208, "Must call start_traj_mode service."},
        {209, "Trajectory message contains waypoints that are not strictly increasing in time."},
        {210, "Trajectory did not contain position data for all axes."},
        {211, "Trajectory did not contain velocity data for all axes."},
        {212, "The final point in the trajectory must have zero velocity."},
        {213, "The final point in the trajectory must have zero acceleration."},
        {214, "The trajectory contains duplicate joint names."},
        {215, "Trajectory initialization failed. Generic failure."},
        {0, "Trajectory initialization failed. Generic failure."},
    };
    for (const auto& r : rows)
        EXPECT_STREQ(Ros_ActionServer_FJT_InitResultToString(r.code), r.text) << r.code;
}

// The completion of a finished goal: joints "a" and "b" ended at `actual`; the goal's last point
// asked for `target` after 1 s.
struct ToleranceCase
{
    const char* name;
    // Holds the final positions of "a" and then "b", whose targets are 1.0 and -1.0.
    std::vector<double> actual;
    // Pairs of joint name and position tolerance, passed on in this order; a name may appear twice
    // or match no joint.
    std::vector<std::pair<std::string, double>> tolerances;
    int64_t elapsedNs;
    // Zero asks for the default of 0.5 s, and a negative value makes the time check fail even for
    // a goal that is exactly on time.
    int64_t timeToleranceNs;
    int32_t errorCode;
};

TEST_F(Fjt, CompletionChecksPositionsThenTime)
{
    // The time check works in both directions: 1.5 s and 0.5 s are each 0.5 s off the target of
    // 1.0 s and pass, while one nanosecond more fails. A run of 1.7 s is 0.7 s late, which fails
    // the default but passes a tolerance of 0.9 s. For positions, 1.5 - 1.0 and the tolerance 0.5
    // are exact in binary, so the row for equality really tests the boundary and not a rounding
    // error.
    const std::vector<ToleranceCase> cases = {
        {"inside the default", {1.005, -0.995}, {}, 1000000000, 0, 0},
        {"outside the default", {1.02, -1.0}, {}, 1000000000, 0, -500301},
        {"zero means the default", {1.02, -1.0}, {{"a", 0.0}}, 1000000000, 0, -500301},
        {"a wide tolerance", {1.02, -1.0}, {{"a", 0.05}}, 1000000000, 0, 0},
        {"negative leaves the joint unchecked", {3.0, -1.0}, {{"a", -1.0}}, 1000000000, 0, 0},
        {"unknown names are ignored", {1.02, -1.0}, {{"zz", 0.5}}, 1000000000, 0, -500301},
        {"later entry wins", {1.02, -1.0}, {{"a", 0.001}, {"a", 0.5}}, 1000000000, 0, 0},
        {"late beyond the default 0.5 s", {1.0, -1.0}, {}, 1700000000, 0, -500302},
        {"late within a given tolerance", {1.0, -1.0}, {}, 1700000000, 900000000, 0},
        {"negative time tolerance always fails", {1.0, -1.0}, {}, 1000000000, -1, -500302},
        {"positions are reported first", {2.0, -1.0}, {}, 9000000000, 0, -500301},
        {"a deviation equal to the tolerance passes", {1.5, -1.0}, {{"a", 0.5}}, 1000000000, 0, 0},
        {"a deviation just above the tolerance fails",
         {1.5000001, -1.0},
         {{"a", 0.5}},
         1000000000,
         0,
         -500301},
        {"late by exactly the default", {1.0, -1.0}, {}, 1500000000, 0, 0},
        {"early by exactly the default", {1.0, -1.0}, {}, 500000000, 0, 0},
        {"late by one nanosecond more", {1.0, -1.0}, {}, 1500000001, 0, -500302},
        {"late by exactly a given tolerance", {1.0, -1.0}, {}, 1250000000, 250000000, 0},
    };

    for (const ToleranceCase& c : cases)
    {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(freshFeedback());
        control_msgs__action__FollowJointTrajectory_Feedback* fb = &feedback_FollowJointTrajectory.feedback;
        fb->joint_names.size = 2;
        rosidl_runtime_c__String__assign(&fb->joint_names.data[0], "a");
        rosidl_runtime_c__String__assign(&fb->joint_names.data[1], "b");
        fb->actual.positions.size = 2;
        fb->actual.positions.data[0] = c.actual[0];
        fb->actual.positions.data[1] = c.actual[1];

        // The goal names the joints in the other order.
        Point last{{-1.0, 1.0}, {0.0, 0.0}, 1000};
        // The goal's last point reads b = -1.0, a = 1.0, while the feedback lists a and then b. A
        // comparison by index would put a's 1.0 against -1.0, a deviation of 2.0, and the passing
        // rows would fail; the joints have to be matched by name.
        Goal goal({"b", "a"}, {Point{{0, 0}, {0, 0}, 0}, last});
        control_msgs__msg__JointTolerance__Sequence__init(&goal.get()->goal.goal_tolerance,
                                                          c.tolerances.size());
        for (size_t k = 0; k < c.tolerances.size(); k++)
        {
            rosidl_runtime_c__String__assign(&goal.get()->goal.goal_tolerance.data[k].name,
                                             c.tolerances[k].first.c_str());
            goal.get()->goal.goal_tolerance.data[k].position = c.tolerances[k].second;
        }
        Ros_Nanos_To_Duration_Msg(c.timeToleranceNs, &goal.get()->goal.goal_time_tolerance);
        // A ROS duration keeps its sign in the seconds, as the nanoseconds are unsigned. Minus one
        // nanosecond is therefore written as -1 s plus 999999999 ns.
        if (c.timeToleranceNs < 0)
        {
            goal.get()->goal.goal_time_tolerance.sec = -1;
            goal.get()->goal.goal_time_tolerance.nanosec = 999999999;
        }
        placeGoal(goal);
        // The goal is made active by hand instead of being accepted, so no trajectory is armed and
        // the row exercises the completion alone.
        fjt_active_goal_handle = &handle_;
        fjt_result_message_ready = FALSE;
        // The completion reads the same clock: the elapsed time is exact.
        g_pinnedSteadyNanos = 86400000000000LL;
        // The start is placed back from the pinned time: for the 1.7 s row it is 86400 s - 1.7 s,
        // and the completion measures exactly 1700000000 ns. With a running clock the rows that
        // lie on the limit or one nanosecond past it could not be told apart.
        fjt_trajectory_start_time_ns = g_pinnedSteadyNanos - c.elapsedNs;

        Ros_ActionServer_FJT_Goal_Complete(FJT_COMPLETE_FINISHED);
        g_pinnedSteadyNanos = 0;
        clearGoalRequest();

        EXPECT_TRUE(fjt_result_message_ready);
        EXPECT_EQ(fjt_result_response.result.error_code, c.errorCode) << resultText();
        const int8_t status = c.errorCode == 0 ? (int8_t)GOAL_STATE_SUCCEEDED : (int8_t)GOAL_STATE_ABORTED;
        EXPECT_EQ(fjt_result_response.status, status);
        if (c.errorCode == -500301)
        {
            // In every row that fails on position the joint "a" is the one that is off, and the
            // text must name it.
            EXPECT_NE(resultText().find("[a: "), std::string::npos) << resultText();
        }
        if (c.errorCode == -500302)
        {
            // Searching backwards from position 0 can match only at the start, so this is a prefix
            // test; the rest of the text may follow freely.
            EXPECT_EQ(
                resultText().rfind("Execution time was outside tolerance. Target time was 1.0 seconds.", 0),
                0u)
                << resultText();
        }
    }
    fjt_active_goal_handle = nullptr;
}

TEST_F(Fjt, ManyFailingJointsNeverOverrunTheResultText)
{
    ASSERT_NO_FATAL_FAILURE(freshFeedback());
    control_msgs__action__FollowJointTrajectory_Feedback* fb = &feedback_FollowJointTrajectory.feedback;
    std::vector<std::string> names;
    // The names alone add up to 1070 characters (ten of 26 and thirty of 27), and every joint is
    // off by 5.0, so all forty are candidates for the text.
    for (int i = 0; i < 40; i++)
        names.push_back("a_rather_long_joint_name_" + std::to_string(i));
    fb->joint_names.size = names.size();
    fb->actual.positions.size = names.size();
    for (size_t i = 0; i < names.size(); i++)
    {
        rosidl_runtime_c__String__assign(&fb->joint_names.data[i], names[i].c_str());
        fb->actual.positions.data[i] = 5.0;
    }
    std::vector<double> zeros(names.size(), 0.0);
    Goal goal(names, {Point{zeros, zeros, 0}, Point{zeros, zeros, 1000}});
    placeGoal(goal);
    fjt_active_goal_handle = &handle_;
    // The start lies one second back, which matches the target time of 1 s, so the result is
    // decided by the positions and not by the time.
    fjt_trajectory_start_time_ns = Ros_Main_SteadyClockNanos() - 1000000000;
    Ros_ActionServer_FJT_Goal_Complete(FJT_COMPLETE_FINISHED);
    clearGoalRequest();
    EXPECT_EQ(fjt_result_response.result.error_code, -500301);
    // Strictly less, because the buffer must also hold the terminating zero.
    EXPECT_LT(resultText().size(), (size_t)FJT_RESULT_TEXT_SIZE);
    fjt_active_goal_handle = nullptr;
}

TEST_F(Fjt, CancelStopsMotionRestartsTheJobAndAnswersCancelled)
{
    ASSERT_TRUE(Ros_MotionControl_StartMotionMode(MODE_TRAJECTORY));
    Goal goal(allNames(), {pointAt(0), pointAt(1000, 0.01)});
    ASSERT_NO_FATAL_FAILURE(acceptGoal(goal));
    ASSERT_EQ(fjt_active_goal_handle.load(), &handle_);
    // Counted after the mode was started and the goal accepted, so that only a job start caused by
    // the cancel shows up in the difference.
    uint64_t starts = sim::callCount("qvStartJob");

    EXPECT_TRUE(Ros_ActionServer_FJT_Goal_Cancel(&handle_, nullptr));
    EXPECT_EQ(sim::callCount("qvStartJob"), starts + 1);
    EXPECT_FALSE(Ros_MotionControl_HasDataToProcess());
    EXPECT_EQ(fjt_goal_state, GOAL_STATE_CANCELED);
    EXPECT_EQ(fjt_result_response.result.error_code, -500300);
    EXPECT_EQ(resultText(), "Goal was cancelled by the user.");
    EXPECT_TRUE(fjt_result_message_ready);
    fjt_active_goal_handle = nullptr;
}

TEST_F(Fjt, LostReadinessDuringAGoalAbortsItAsAFault)
{
    ASSERT_TRUE(Ros_MotionControl_StartMotionMode(MODE_TRAJECTORY));
    Goal goal(allNames(), {pointAt(0), pointAt(1000, 0.01)});
    ASSERT_NO_FATAL_FAILURE(acceptGoal(goal));

    const uint64_t starts = sim::callCount("qvStartJob");
    sim::setExternalHold(true);
    // The hold has to pass through the status update first, because the feedback tick judges the
    // goal by the driver's record. The tick itself then stops the motion and completes the goal,
    // without any call from a client.
    Ros_Controller_IoStatusUpdate();
    Ros_ActionServer_FJT_ProcessFeedback();
    EXPECT_TRUE(fjt_result_message_ready);
    EXPECT_EQ(fjt_goal_state, GOAL_STATE_ABORTED);
    EXPECT_EQ(fjt_result_response.result.error_code, -100303);
    EXPECT_FALSE(Ros_MotionControl_HasDataToProcess());
    EXPECT_EQ(sim::callCount("qvStartJob"), starts) << "an abort never restarts the job";
    sim::setExternalHold(false);
    fjt_active_goal_handle = nullptr;
}

TEST_F(Fjt, AnAlarmDuringAGoalAbortsItWithoutRestartingTheJob)
{
    ASSERT_TRUE(Ros_MotionControl_StartMotionMode(MODE_TRAJECTORY));
    Goal goal(allNames(), {pointAt(0), pointAt(1000, 0.01)});
    ASSERT_NO_FATAL_FAILURE(acceptGoal(goal));
    ASSERT_EQ(fjt_active_goal_handle.load(), &handle_);

    const uint64_t starts = sim::callCount("qvStartJob");
    // Both counters are read just before the alarm, so the calls made while starting the mode and
    // accepting the goal do not count.
    const uint64_t holds = sim::callCount("qvHold");
    sim::raiseAlarm(4321, 0, "TEST ALARM");
    Ros_Controller_IoStatusUpdate();
    Ros_ActionServer_FJT_ProcessFeedback();
    EXPECT_EQ(fjt_result_response.result.error_code, -100303);
    EXPECT_EQ(resultText(), "Goal was aborted due to an alarm or error (check RobotStatus messages).");
    EXPECT_EQ(sim::callCount("qvHold"), holds + 2) << "the stop holds and releases";
    EXPECT_EQ(sim::callCount("qvStartJob"), starts) << "an abort never restarts the job";
    EXPECT_FALSE(Ros_MotionControl_HasDataToProcess());
    fjt_active_goal_handle = nullptr;
}

// A goal whose feedback cannot be made would be checked against no joint at all and report success
// for motion that never happened: it is aborted at once, and what it armed is dropped.
TEST_F(Fjt, AGoalWithoutFeedbackIsAbortedAtOnce)
{
    const struct
    {
        const char* name;
        bool withJointState;
        int failedAllocations;
    } rows[] = {{"no joint state", false, 0}, {"no memory for the feedback", true, 1}};
    for (const auto& r : rows)
    {
        SCOPED_TRACE(r.name);
        forgetGoals();
        Ros_MotionControl_ActiveMotionMode = MODE_NONE;
        ASSERT_TRUE(Ros_MotionControl_StartMotionMode(MODE_TRAJECTORY));
        // If memory were still there from an earlier goal, the row that fails an allocation might
        // find nothing to allocate, and the goal would run.
        Ros_ActionServer_FJT_DeleteFeedbackMessage(); // the memory is made at acceptance
        if (!r.withJointState)
        {
            sensor_msgs__msg__JointState__destroy(g_messages_PositionMonitor.jointStateAllGroups);
            g_messages_PositionMonitor.jointStateAllGroups = nullptr;
        }
        Goal goal(allNames(), {pointAt(0), pointAt(1000, 0.01)});
        placeGoal(goal);
        // The count covers just the next allocation, so this row relies on the feedback memory
        // being the first thing allocated in the callback. It is set back to 0 afterwards, so that
        // a failure that was not used up cannot hit a later step.
        sim::failNextAllocations(r.failedAllocations);
        EXPECT_EQ(Ros_ActionServer_FJT_Goal_Received(&handle_, nullptr), RCL_RET_ACTION_GOAL_ACCEPTED);
        sim::failNextAllocations(0);
        clearGoalRequest();

        EXPECT_EQ(fjt_active_goal_handle.load(), nullptr);
        EXPECT_EQ(fjt_rejected_goal_handle, &handle_);
        EXPECT_TRUE(fjt_result_message_ready);
        EXPECT_EQ(fjt_result_response.status, GOAL_STATE_ABORTED);
        // This path reports the code of a memory shortage but the generic text, not the one about
        // too many points. Both are checked, because only the pair tells it apart from the refusal
        // for too many points.
        EXPECT_EQ(fjt_result_response.result.error_code, -100201);
        EXPECT_EQ(resultText(), "Trajectory initialization failed. Generic failure.");
        EXPECT_FALSE(Ros_MotionControl_HasDataToProcess()) << "the armed trajectory must not run";
        EXPECT_EQ(Ros_MotionControl_HasDataInQueue(), 0);
        if (!r.withJointState)
            placeJointState();
    }
    forgetGoals();
}

// A second goal while one runs is refused as busy; its feedback is made ready before the refusal,
// but the running goal keeps its feedback and its tracking.
TEST_F(Fjt, ABusyRefusalLeavesTheRunningGoalItsFeedback)
{
    ASSERT_TRUE(Ros_MotionControl_StartMotionMode(MODE_TRAJECTORY));
    Goal running(allNames(), {pointAt(0), pointAt(1000, 0.01)});
    ASSERT_NO_FATAL_FAILURE(acceptGoal(running));
    ASSERT_EQ(fjt_active_goal_handle.load(), &handle_);
    const control_msgs__action__FollowJointTrajectory_Feedback* fb = &feedback_FollowJointTrajectory.feedback;
    const size_t joints = fb->joint_names.size;
    ASSERT_EQ(joints, allNames().size());

    // A separate handle, so that its address shows that the second goal was refused while the
    // first one stays active.
    rclc_action_goal_handle_t second;
    memset(&second, 0, sizeof(second));
    Goal another(allNames(), {pointAt(0), pointAt(1000, 0.02)});
    placeGoal(another);
    EXPECT_EQ(Ros_ActionServer_FJT_Goal_Received(&second, nullptr), RCL_RET_ACTION_GOAL_ACCEPTED);
    clearGoalRequest();
    EXPECT_EQ(fjt_rejected_goal_handle, &second);
    EXPECT_EQ(fjt_result_response.result.error_code, -100202);
    EXPECT_EQ(fjt_active_goal_handle.load(), &handle_);
    EXPECT_EQ(fb->joint_names.size, joints);
    EXPECT_EQ(fb->desired.positions.size, joints);
    EXPECT_EQ(fb->actual.positions.size, joints);

    IncMoveRequest request;
    memset(&request, 0, sizeof(request));
    // Looking at the sizes alone would not show that tracking goes on, so an increment of 1000
    // pulses in slot 2 is fed in and the desired position at index 2 has to change.
    request.grp[0].inc[2] = 1000;
    const double before = fb->desired.positions.data[2];
    Ros_ActionServer_FJT_UpdateProgressTracker(&request);
    EXPECT_NE(fb->desired.positions.data[2], before) << "the running goal is still tracked";

    Ros_MotionControl_StopMotion(FALSE);
    forgetGoals();
}

TEST_F(Fjt, TheProgressTrackerStopsWritingWhenTheGoalCompletes)
{
    ASSERT_TRUE(Ros_MotionControl_StartMotionMode(MODE_TRAJECTORY));
    Goal goal(allNames(), {pointAt(0), pointAt(1000, 0.01)});
    // The goal is placed by hand instead of through `acceptGoal`, because the completion below
    // still needs the request.
    placeGoal(goal);
    ASSERT_EQ(Ros_ActionServer_FJT_Goal_Received(&handle_, nullptr), RCL_RET_ACTION_GOAL_ACCEPTED);
    ASSERT_EQ(fjt_active_goal_handle.load(), &handle_);
    control_msgs__action__FollowJointTrajectory_Feedback* fb = &feedback_FollowJointTrajectory.feedback;
    ASSERT_EQ(fb->desired.positions.size, 6u);

    IncMoveRequest request;
    memset(&request, 0, sizeof(request));
    request.grp[0].inc[2] = 1000;
    Ros_ActionServer_FJT_UpdateProgressTracker(&request);
    const double tracked = fb->desired.positions.data[2];
    EXPECT_NE(tracked, fb->actual.positions.data[2]) << "a running goal is tracked";

    Ros_MotionControl_StopMotion(FALSE);
    Ros_ActionServer_FJT_Goal_Complete(FJT_COMPLETE_FINISHED);
    clearGoalRequest();
    ASSERT_NE(fb->desired.positions.data, nullptr) << "the memory stays for the pass";
    // A different increment than before: if the tracker still wrote, the value would come from
    // 5000 pulses instead of 1000 and no longer equal `tracked`.
    request.grp[0].inc[2] = 5000;
    fb->desired.positions.size = 6; // even a message that still had its sizes is left alone
    Ros_ActionServer_FJT_UpdateProgressTracker(&request);
    EXPECT_EQ(fb->desired.positions.data[2], tracked);
    fjt_active_goal_handle = nullptr;
}

// The increment task tracks progress while the executor task accepts and completes goals.
TEST_F(Fjt, TheTrackerAndTheExecutorShareTheActiveGoalSafely)
{
    ASSERT_TRUE(Ros_MotionControl_StartMotionMode(MODE_TRAJECTORY));
    std::atomic<bool> done{false};
    // This thread plays the increment task and calls the tracker without pause, so its calls can
    // fall at any point of the acceptance and the completion below.
    std::thread tracker(
        [&]
        {
            IncMoveRequest request;
            memset(&request, 0, sizeof(request));
            request.grp[0].inc[0] = 10;
            while (!done)
                Ros_ActionServer_FJT_UpdateProgressTracker(&request);
        });
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
    // Ends after 20 goals or 500 ms, whichever comes first. The body uses only non-fatal checks: a
    // fatal one would return while the thread is still joinable, and its destructor would then end
    // the whole test program.
    for (int i = 0; i < 20 && std::chrono::steady_clock::now() < until; i++)
    {
        forgetGoals();
        Goal goal(allNames(), {pointAt(0), pointAt(1000, 0.01)});
        placeGoal(goal);
        EXPECT_EQ(Ros_ActionServer_FJT_Goal_Received(&handle_, nullptr), RCL_RET_ACTION_GOAL_ACCEPTED);
        EXPECT_EQ(fjt_active_goal_handle.load(), &handle_);
        Ros_ActionServer_FJT_Goal_Complete(FJT_COMPLETE_CANCELLED);
        clearGoalRequest();
        fjt_active_goal_handle = nullptr;
        // What this goal armed must be gone before the next one, which would otherwise be refused
        // as busy and not become active.
        Ros_MotionControl_ClearQ_All();
    }
    // Must come before the join, since the tracker thread leaves its loop only when it sees this
    // flag.
    done = true;
    tracker.join();
    forgetGoals();
}

// Interpolation tasks running: a speed violation met in the middle of a goal ends the goal with the
// code of that violation instead of leaving it to be judged by where the robot stopped.
class FjtMoving : public Fjt
{
protected:
    bool interpolates() const override { return true; }
};

TEST_F(FjtMoving, ASpeedViolationInsideTheTrajectoryAbortsTheGoalWithItsCode)
{
    ASSERT_TRUE(Ros_MotionControl_StartMotionMode(MODE_TRAJECTORY));
    // The excessive velocity sits in the third of four points. The start and the final velocity
    // are in order, so the goal is accepted, and the violation is met only when the interpolation
    // reaches the segment from 40 ms to 80 ms.
    Point tooFast = pointAt(80, 0.001);
    tooFast.vel[1] = 1000.0;
    Goal goal(allNames(), {pointAt(0), pointAt(40, 0.0005), tooFast, pointAt(2000, 0.002)});
    ASSERT_NO_FATAL_FAILURE(acceptGoal(goal));
    ASSERT_EQ(fjt_active_goal_handle.load(), &handle_);

    // The interpolation task finds the violation at its own pace, so the test polls for up to 2 s.
    // The trajectory being dropped is only half of the outcome: the goal gets its result from the
    // feedback tick that follows.
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (Ros_MotionControl_HasDataToProcess() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_FALSE(Ros_MotionControl_HasDataToProcess()) << "the violation drops the trajectory";
    Ros_Controller_IoStatusUpdate();
    Ros_ActionServer_FJT_ProcessFeedback();
    EXPECT_TRUE(fjt_result_message_ready);
    EXPECT_EQ(fjt_goal_state, GOAL_STATE_ABORTED);
    EXPECT_EQ(fjt_result_response.result.error_code, -100204);
    EXPECT_EQ(resultText(), "The commanded velocity is too high.");
    fjt_active_goal_handle = nullptr;
}

// The feedback memory is taken through this allocator; its first allocation by the executor waits
// until the increment task has moved the robot (or a time-out), and then fails or goes through. A
// goal armed before its feedback is made thus has every chance to move the robot.
struct FeedbackAllocationGate
{
    // The state is static because the allocator takes a plain function pointer, which cannot carry
    // an object. There can be only one gate at a time.
    static rcutils_allocator_t real;
    static std::thread::id executor;
    static bool fail;
    static bool passed;

    static void* zeroAllocate(size_t count, size_t size, void* state)
    {
        // Only the first zeroed allocation on the installing thread is held up. Calls from other
        // tasks go straight through; if they waited too, the movement this gate watches for could
        // be delayed by the gate itself.
        if (std::this_thread::get_id() == executor && !passed)
        {
            passed = true;
            // A goal that is armed already ends this wait with its first moving increment. One
            // that is not armed yet produces none, so the full 300 ms pass before the allocation
            // fails or goes through.
            auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
            while (g_movingIncrements.load() == 0 && std::chrono::steady_clock::now() < until)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            if (fail)
                return nullptr;
        }
        return real.zero_allocate(count, size, state);
    }

    // Call this on the thread that will run the goal callback, as that thread is remembered as the
    // executor. Each install needs its `remove` before the next one; otherwise the gate would be
    // saved as the real allocator and would call itself without end.
    static void install(bool failIt)
    {
        real = g_velarix2_Allocator;
        executor = std::this_thread::get_id();
        fail = failIt;
        passed = false;
        g_velarix2_Allocator.zero_allocate = zeroAllocate;
    }
    static void remove() { g_velarix2_Allocator = real; }
};
// Static members that are not inline need one definition outside the class.
rcutils_allocator_t FeedbackAllocationGate::real;
std::thread::id FeedbackAllocationGate::executor;
bool FeedbackAllocationGate::fail = false;
bool FeedbackAllocationGate::passed = false;

// Interpolation tasks and the increment task running: an armed goal moves the robot.
class FjtDriving : public FjtMoving
{
protected:
    void SetUp() override
    {
        FjtMoving::SetUp();
        // The agent is marked as connected before the increment task starts. The wait for three
        // interpolation cycles then makes sure that the tasks are running, so a test that expects
        // no movement does not pass merely because nothing had started yet.
        g_Ros_Communication_AgentIsConnected = TRUE;
        tid_ = motion_test::startIncMoveTask();
        ASSERT_GT(tid_, 0);
        ASSERT_TRUE(sim::waitInterpolationCycles(3));
    }

    void TearDown() override
    {
        // The increment task ends first, since the base teardown takes away the cell and the
        // groups it works on.
        motion_test::endTestTask(tid_);
        g_Ros_Communication_AgentIsConnected = FALSE;
        FjtMoving::TearDown();
    }

    int tid_ = -1;
};

// A goal refused because its feedback cannot be made, or because its trajectory is refused once the
// feedback is made, never moves the robot and leaves no feedback memory behind.
TEST_F(FjtDriving, ARefusedGoalNeverMovesTheRobotNorKeepsItsFeedback)
{
    // In the first two rows the feedback cannot be made. In the third it is made, after the gate's
    // wait, and then the trajectory is refused because its first point lies 0.05 from the robot,
    // so that memory has to be given back.
    const struct
    {
        const char* name;
        bool withJointState;
        bool allocationFails;
        double startOffset;
        int32_t errorCode;
        const char* text;
    } rows[] = {
        {"no joint state", false, false, 0.0, -100201, "Trajectory initialization failed. Generic failure."},
        {"no memory for the feedback", true, true, 0.0, -100201,
         "Trajectory initialization failed. Generic failure."},
        {"start away from the robot", true, false, 0.05, -100203,
         "The first point must match the robot's current position."},
    };
    for (const auto& r : rows)
    {
        SCOPED_TRACE(r.name);
        forgetGoals();
        Ros_MotionControl_ActiveMotionMode = MODE_NONE;
        ASSERT_TRUE(Ros_MotionControl_StartMotionMode(MODE_TRAJECTORY));
        Ros_ActionServer_FJT_DeleteFeedbackMessage(); // the memory is made for the goal
        if (!r.withJointState)
        {
            sensor_msgs__msg__JointState__destroy(g_messages_PositionMonitor.jointStateAllGroups);
            g_messages_PositionMonitor.jointStateAllGroups = nullptr;
        }
        Point start = pointAt(0);
        start.pos[0] += r.startOffset;
        Goal goal(allNames(), {start, pointAt(1000, 0.05)});
        placeGoal(goal);
        // Reset before the gate is installed, because the gate stops waiting as soon as this
        // counter is above zero; a count from an earlier row would open it at once.
        g_movingIncrements = 0;
        FeedbackAllocationGate::install(r.allocationFails);
        EXPECT_EQ(Ros_ActionServer_FJT_Goal_Received(&handle_, nullptr), RCL_RET_ACTION_GOAL_ACCEPTED);
        FeedbackAllocationGate::remove();
        clearGoalRequest();
        // Five more cycles after the refusal give a trajectory that was left armed the time to
        // show itself in the counter.
        ASSERT_TRUE(sim::waitInterpolationCycles(5));

        EXPECT_EQ(g_movingIncrements.load(), 0) << "a refused goal moved the robot";
        EXPECT_EQ(fjt_active_goal_handle.load(), nullptr);
        EXPECT_EQ(fjt_rejected_goal_handle, &handle_);
        EXPECT_EQ(fjt_result_response.result.error_code, r.errorCode);
        EXPECT_EQ(resultText(), r.text);
        EXPECT_FALSE(Ros_MotionControl_HasDataToProcess());
        EXPECT_EQ(Ros_MotionControl_HasDataInQueue(), 0);
        // The capacity is checked and not the size, because a size of zero would also be seen on a
        // message that still holds its memory.
        EXPECT_EQ(feedback_FollowJointTrajectory.feedback.joint_names.capacity, 0u)
            << "the refused goal kept its feedback memory";
        if (!r.withJointState)
            placeJointState();
    }
    forgetGoals();
}

// A time sync may step the agent-synchronised clock by seconds while a goal runs (the first sync
// after the agent's PC boots, that PC's clock set by hand): a goal that ran on time succeeds
// whichever way it stepped, and one that ran late fails even when a step back makes it look on time,
// its text giving the time it really took. The goal stays where the robot is, so the time alone
// decides, and it ends through the feedback tick that sees its trajectory done.
TEST_F(FjtDriving, TheExecutionTimeIsRealTimeWhateverTheAgentClockDoes)
{
    // In the last row the goal takes 1.4 s while the agent clock is set back by 1 s and so
    // advances only 0.4 s, exactly the target. Measured on the steady clock it is 1.0 s late, more
    // than the default 0.5 s, and fails. In the first row the agent clock advances 2.4 s, yet the
    // goal took 0.4 s and succeeds.
    const struct
    {
        const char* name;
        int64_t agentClockStepNs; // while the goal runs
        int64_t tookNs;           // what the goal really took; it asks for 0.4 s
        int32_t errorCode;
        const char* text;
    } rows[] = {
        {"agent clock stepped 2 s ahead", 2000000000, 400000000, 0, "Trajectory completed successfully!"},
        {"agent clock stepped 2 s back", -2000000000, 400000000, 0, "Trajectory completed successfully!"},
        {"late, looking on time by a step back", -1000000000, 1400000000, -500302,
         "Execution time was outside tolerance. Target time was 0.400000000 seconds. Actual time was "
         "1.400000000 seconds."},
    };
    const int64_t epochAtStart = 1700000000000000000LL;
    const int64_t steadyAtStart = 86400000000000LL;
    for (const auto& r : rows)
    {
        SCOPED_TRACE(r.name);
        forgetGoals();
        Ros_MotionControl_ActiveMotionMode = MODE_NONE;
        ASSERT_TRUE(Ros_MotionControl_StartMotionMode(MODE_TRAJECTORY));
        // Both clocks are pinned before the goal is received, so its start time is taken from the
        // pinned value. They are moved on only once the goal is active.
        g_pinnedEpochNanos = epochAtStart;
        g_pinnedSteadyNanos = steadyAtStart;
        Goal goal(allNames(), {pointAt(0), pointAt(400)});
        placeGoal(goal);
        ASSERT_EQ(Ros_ActionServer_FJT_Goal_Received(&handle_, nullptr), RCL_RET_ACTION_GOAL_ACCEPTED);
        ASSERT_EQ(fjt_active_goal_handle.load(), &handle_);
        g_pinnedSteadyNanos = steadyAtStart + r.tookNs;
        g_pinnedEpochNanos = epochAtStart + r.tookNs + r.agentClockStepNs;

        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        // The pins affect only the two wrapped clocks. The interpolation and increment tasks go on
        // in real time, so the trajectory does finish, and the tick that finds it done completes
        // the goal. The limit of 5 s keeps a goal that never completes from hanging the test.
        while (!fjt_result_message_ready && std::chrono::steady_clock::now() < until)
        {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            Ros_Controller_IoStatusUpdate();
            Ros_ActionServer_FJT_ProcessFeedback();
        }
        // Not earlier: the completion inside the loop reads the goal's last point and its time
        // from this request.
        clearGoalRequest();
        ASSERT_TRUE(fjt_result_message_ready) << "the goal never completed";
        EXPECT_EQ(fjt_result_response.result.error_code, r.errorCode) << resultText();
        EXPECT_EQ((int)fjt_goal_state,
                  r.errorCode == 0 ? (int)GOAL_STATE_SUCCEEDED : (int)GOAL_STATE_ABORTED);
        EXPECT_EQ(resultText(), r.text);
    }
    forgetGoals();
}

TEST_F(Fjt, ProgressTrackerAddsTheCommandedIncrementToTheLastActualPosition)
{
    ASSERT_NO_FATAL_FAILURE(freshFeedback());
    control_msgs__action__FollowJointTrajectory_Feedback* fb = &feedback_FollowJointTrajectory.feedback;
    fb->desired.positions.size = 6;
    fb->actual.positions.size = 6;
    // Each joint gets a value of its own, 0.0 to 0.5, so a result taken from the wrong index would
    // show.
    for (int i = 0; i < 6; i++)
        fb->actual.positions.data[i] = 0.1 * i;

    IncMoveRequest request;
    memset(&request, 0, sizeof(request));
    request.grp[0].inc[2] = 1000;

    // Without an active goal nothing is written.
    Ros_ActionServer_FJT_UpdateProgressTracker(&request);
    EXPECT_EQ(fb->desired.positions.data[2], 0.0);

    Ros_MotionControl_StartMotionMode(MODE_TRAJECTORY);
    Goal goal(allNames(), {pointAt(0), pointAt(1000, 0.01)});
    ASSERT_NO_FATAL_FAILURE(acceptGoal(goal));
    // Accepting the goal prepares the feedback anew, so the sizes and the known actual positions
    // have to be set again before the tracker runs.
    fb->desired.positions.size = 6;
    fb->actual.positions.size = 6;
    for (int i = 0; i < 6; i++)
        fb->actual.positions.data[i] = 0.1 * i;
    Ros_ActionServer_FJT_UpdateProgressTracker(&request);
    // The expected step comes from the driver's own conversion, so the test does not depend on the
    // gears of the cell. Joint 2 must become 0.2 plus that step, and joint 0, with no increment
    // and an actual position of 0.0, must stay at 0.0.
    double ros[MAX_PULSE_AXES] = {0};
    Ros_CtrlGroup_ConvertToRosPos(g_Ros_Controller.ctrlGroups[0], request.grp[0].inc, ros);
    EXPECT_DOUBLE_EQ(fb->desired.positions.data[2], 0.2 + ros[2]);
    EXPECT_DOUBLE_EQ(fb->desired.positions.data[0], 0.0);
    fjt_active_goal_handle = nullptr;
}

} // namespace
