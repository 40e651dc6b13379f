// The FollowJointTrajectory server without a node: goal outcomes through the goal callback, the
// completion's tolerance checks and texts, cancel, and the progress tracker.
#include "motion_fixture.hpp"

#include "CommunicationExecutor.h"
#include "ErrorHandling.h"
#include "MemoryAllocation.h"
#include "ScrivaCheckerAndGenerator.h"

#include <control_msgs/msg/joint_tolerance.h>
#include <micro_ros_utilities/type_utilities.h>
#include <rmw_microros/rmw_microros.h>

#include <functional>

using motion_test::Goal;
using motion_test::MotionTest;
using motion_test::Point;

namespace
{

class Fjt : public MotionTest
{
protected:
    void SetUp() override
    {
        startMotionCell();
        ASSERT_NO_FATAL_FAILURE(stopInterpolationTasks());
        motion_test::useStatusInputs();
        Ros_ScrivaChecker_ValidateJob();
        Ros_Allocation_Initialize(&g_velarix2_Allocator);
        // No agent and no node: the server's creation fails cleanly, everything else is set up.
        g_microRosNodeInfo.support.allocator = &g_velarix2_Allocator;
        Ros_ActionServer_FJT_Initialize();
        memset(&handle_, 0, sizeof(handle_));
    }

    void TearDown() override
    {
        clearGoalRequest();
        Ros_ActionServer_FJT_Cleanup();
        g_microRosNodeInfo.support.allocator = nullptr;
        motion_test::dropRobotStatus();
        MotionTest::TearDown();
    }

    // Places a goal where the executor would decode it (the test keeps owning its memory).
    void placeGoal(Goal& goal) { g_actionServer_FJT_SendGoal_Request = *goal.get(); }
    void clearGoalRequest()
    {
        memset(&g_actionServer_FJT_SendGoal_Request, 0, sizeof(g_actionServer_FJT_SendGoal_Request));
    }

    std::string resultText() const
    {
        return fjt_result_response.result.error_string.data ? fjt_result_response.result.error_string.data
                                                            : "";
    }

    void forgetGoals()
    {
        fjt_active_goal_handle = nullptr;
        fjt_rejected_goal_handle = nullptr;
        fjt_result_message_ready = FALSE;
    }

    // The feedback message with fresh memory, as an accepted goal has it.
    void freshFeedback()
    {
        micro_ros_utilities_memory_conf_t conf = {32, 64, 64, nullptr, 0, &g_velarix2_Allocator};
        const rosidl_message_type_support_t* ts =
            ROSIDL_GET_MSG_TYPE_SUPPORT(control_msgs, action, FollowJointTrajectory_FeedbackMessage);
        Ros_ActionServer_FJT_DeleteFeedbackMessage();
        ASSERT_TRUE(micro_ros_utilities_create_message_memory(ts, &feedback_FollowJointTrajectory, conf));
    }

    rclc_action_goal_handle_t handle_;
};

struct GoalCase
{
    const char* name;
    bool trajMode;
    bool servoOn;
    std::function<void(std::vector<std::string>&, std::vector<Point>&)> edit;
    int32_t errorCode; // 0: executed
    const char* text;
};

TEST_F(Fjt, GoalOutcomesThroughTheGoalCallback)
{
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
    };

    for (const GoalCase& c : cases)
    {
        SCOPED_TRACE(c.name);
        forgetGoals();
        for (int g = 0; g < g_Ros_Controller.numGroup; g++)
            g_Ros_Controller.ctrlGroups[g]->hasDataToProcess = FALSE;
        Ros_MotionControl_ActiveMotionMode = MODE_NONE;
        if (c.servoOn)
            ASSERT_TRUE(Ros_MotionControl_StartMotionMode(MODE_TRAJECTORY));
        else
        {
            sim::setServoPower(false);
            Ros_Controller_IoStatusUpdate();
        }
        Ros_MotionControl_ActiveMotionMode = c.trajMode ? MODE_TRAJECTORY : MODE_NONE;

        std::vector<std::string> names = allNames();
        std::vector<Point> points = {pointAt(0), pointAt(1000, 0.01)};
        c.edit(names, points);
        Goal goal(names, points);
        placeGoal(goal);
        EXPECT_EQ(Ros_ActionServer_FJT_Goal_Received(&handle_, nullptr), RCL_RET_ACTION_GOAL_ACCEPTED);
        clearGoalRequest();

        if (c.errorCode == 0)
        {
            EXPECT_EQ(fjt_active_goal_handle, &handle_);
            EXPECT_FALSE(fjt_result_message_ready);
            EXPECT_EQ(feedback_FollowJointTrajectory.feedback.error.positions.size,
                      feedback_FollowJointTrajectory.feedback.actual.positions.size);
        }
        else
        {
            EXPECT_EQ(fjt_rejected_goal_handle, &handle_);
            EXPECT_TRUE(fjt_result_message_ready);
            EXPECT_EQ(fjt_result_response.status, GOAL_STATE_ABORTED);
            EXPECT_EQ(fjt_result_response.result.error_code, c.errorCode);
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
        Ros_MotionControl_ActiveMotionMode = MODE_NONE;
        ASSERT_TRUE(Ros_MotionControl_StartMotionMode(MODE_TRAJECTORY));
        sim::enterEcoMode();
        Ros_Controller_IoStatusUpdate();
        ASSERT_TRUE(Ros_Controller_IsEcoMode());
        ASSERT_FALSE(Ros_Controller_IsMotionReady());
        if (r.servoCallFails)
            sim::failCall("qvSetServoPower", -1);

        Goal goal(allNames(), {pointAt(0), pointAt(1000, 0.01)});
        placeGoal(goal);
        EXPECT_EQ(Ros_ActionServer_FJT_Goal_Received(&handle_, nullptr), RCL_RET_ACTION_GOAL_ACCEPTED);
        clearGoalRequest();
        sim::clearCallFailures();

        if (r.executed)
        {
            EXPECT_EQ(fjt_active_goal_handle, &handle_);
            EXPECT_TRUE(Ros_MotionControl_HasDataToProcess());
            EXPECT_FALSE(sim::robotStatus().eco);
        }
        else
        {
            EXPECT_EQ(fjt_rejected_goal_handle, &handle_);
            const INT32 code = Ros_Controller_GetNotReadySubcode();
            EXPECT_NE(code, velarix2_interfaces__msg__MotionReadyEnum__READY);
            EXPECT_EQ(fjt_result_response.result.error_code, -100000 - code);
            EXPECT_EQ(resultText(), Ros_ErrorHandling_MotionNotReadyCode_ToString((uint32_t)code));
            EXPECT_FALSE(Ros_MotionControl_HasDataToProcess());
        }
        Ros_MotionControl_StopMotion(FALSE);
        fjt_active_goal_handle = nullptr;
    }
}

TEST(FjtTexts, EveryInitialisationCodeHasItsText)
{
    EXPECT_STREQ(Ros_ActionServer_FJT_InitResultToString(213),
                 "The final point in the trajectory must have zero acceleration.");
    EXPECT_STREQ(Ros_ActionServer_FJT_InitResultToString(199),
                 "Trajectory initialization failed. Generic failure.");
    EXPECT_STREQ(Ros_ActionServer_FJT_InitResultToString(215),
                 "Trajectory initialization failed. Generic failure.");
}

// The completion of a finished goal: joints "a" and "b" ended at `actual`; the goal's last point
// asked for `target` after 1 s.
struct ToleranceCase
{
    const char* name;
    std::vector<double> actual;
    std::vector<std::pair<std::string, double>> tolerances;
    int64_t elapsedNs;
    int64_t timeToleranceNs;
    int32_t errorCode;
};

TEST_F(Fjt, CompletionChecksPositionsThenTime)
{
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
        if (c.timeToleranceNs < 0)
        {
            goal.get()->goal.goal_time_tolerance.sec = -1;
            goal.get()->goal.goal_time_tolerance.nanosec = 999999999;
        }
        placeGoal(goal);
        fjt_active_goal_handle = &handle_;
        fjt_result_message_ready = FALSE;
        fjt_trajectory_start_time_ns = rmw_uros_epoch_nanos() - c.elapsedNs;

        Ros_ActionServer_FJT_Goal_Complete(FJT_COMPLETE_FINISHED);
        clearGoalRequest();

        EXPECT_TRUE(fjt_result_message_ready);
        EXPECT_EQ(fjt_result_response.result.error_code, c.errorCode) << resultText();
        const int8_t status = c.errorCode == 0 ? (int8_t)GOAL_STATE_SUCCEEDED : (int8_t)GOAL_STATE_ABORTED;
        EXPECT_EQ(fjt_result_response.status, status);
        if (c.errorCode == -500301)
        {
            EXPECT_NE(resultText().find("[a: "), std::string::npos) << resultText();
        }
        if (c.errorCode == -500302)
        {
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
    fjt_trajectory_start_time_ns = rmw_uros_epoch_nanos() - 1000000000;
    Ros_ActionServer_FJT_Goal_Complete(FJT_COMPLETE_FINISHED);
    clearGoalRequest();
    EXPECT_EQ(fjt_result_response.result.error_code, -500301);
    EXPECT_LT(resultText().size(), (size_t)FJT_RESULT_TEXT_SIZE);
    fjt_active_goal_handle = nullptr;
}

TEST_F(Fjt, CancelStopsMotionRestartsTheJobAndAnswersCancelled)
{
    ASSERT_TRUE(Ros_MotionControl_StartMotionMode(MODE_TRAJECTORY));
    Goal goal(allNames(), {pointAt(0), pointAt(1000, 0.01)});
    placeGoal(goal);
    ASSERT_EQ(Ros_ActionServer_FJT_Goal_Received(&handle_, nullptr), RCL_RET_ACTION_GOAL_ACCEPTED);
    clearGoalRequest();
    ASSERT_EQ(fjt_active_goal_handle, &handle_);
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
    placeGoal(goal);
    ASSERT_EQ(Ros_ActionServer_FJT_Goal_Received(&handle_, nullptr), RCL_RET_ACTION_GOAL_ACCEPTED);
    clearGoalRequest();

    sim::setExternalHold(true);
    Ros_Controller_IoStatusUpdate();
    Ros_ActionServer_FJT_ProcessFeedback();
    EXPECT_TRUE(fjt_result_message_ready);
    EXPECT_EQ(fjt_goal_state, GOAL_STATE_ABORTED);
    EXPECT_EQ(fjt_result_response.result.error_code, -100303);
    EXPECT_FALSE(Ros_MotionControl_HasDataToProcess());
    sim::setExternalHold(false);
    fjt_active_goal_handle = nullptr;
}

TEST_F(Fjt, ProgressTrackerAddsTheCommandedIncrementToTheLastActualPosition)
{
    ASSERT_NO_FATAL_FAILURE(freshFeedback());
    control_msgs__action__FollowJointTrajectory_Feedback* fb = &feedback_FollowJointTrajectory.feedback;
    fb->desired.positions.size = 6;
    fb->actual.positions.size = 6;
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
    placeGoal(goal);
    ASSERT_EQ(Ros_ActionServer_FJT_Goal_Received(&handle_, nullptr), RCL_RET_ACTION_GOAL_ACCEPTED);
    clearGoalRequest();
    fb->desired.positions.size = 6;
    fb->actual.positions.size = 6;
    for (int i = 0; i < 6; i++)
        fb->actual.positions.data[i] = 0.1 * i;
    Ros_ActionServer_FJT_UpdateProgressTracker(&request);
    double ros[MAX_PULSE_AXES] = {0};
    Ros_CtrlGroup_ConvertToRosPos(g_Ros_Controller.ctrlGroups[0], request.grp[0].inc, ros);
    EXPECT_DOUBLE_EQ(fb->desired.positions.data[2], 0.2 + ros[2]);
    EXPECT_DOUBLE_EQ(fb->desired.positions.data[0], 0.0);
    fjt_active_goal_handle = nullptr;
}

} // namespace
