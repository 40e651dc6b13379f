// The FollowJointTrajectory action server against the test agent: a large goal decoded into static
// goal memory, feedback, a result that waits for the client's get_result request, cancel, and a
// second goal while the only goal handle is busy.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <control_msgs/action/follow_joint_trajectory.h>
#include <rosidl_runtime_c/primitives_sequence_functions.h>
#include <rosidl_runtime_c/string_functions.h>

#include "micro_ros_utilities/type_utilities.h"
#include "node_fixture.hpp"

namespace
{

using uros_test::Json;
using Goal = control_msgs__action__FollowJointTrajectory_SendGoal_Request;
using ResultResponse = control_msgs__action__FollowJointTrajectory_GetResult_Response;
using Feedback = control_msgs__action__FollowJointTrajectory_FeedbackMessage;

// Capacities for the sequences and strings of a goal, by field path. They allow 64 joint names of
// 32 characters and 200 points, and the zeros keep the unused multi-DOF part from taking room.
// SetUp passes the number of rules as a literal 15, which must change together with this table.
const micro_ros_utilities_memory_rule_t kGoalRules[] = {
    {"goal.trajectory.joint_names", 64},
    {"goal.trajectory.joint_names.data", 32},
    {"goal.trajectory.points", 200},
    {"goal.trajectory.points.positions", 64},
    {"goal.trajectory.points.velocities", 64},
    {"goal.trajectory.points.accelerations", 64},
    {"goal.trajectory.points.effort", 64},
    {"goal.multi_dof_trajectory.joint_names", 0},
    {"goal.multi_dof_trajectory.joint_names.data", 0},
    {"goal.multi_dof_trajectory.points", 0},
    {"goal.multi_dof_trajectory.points.transforms", 0},
    {"goal.multi_dof_trajectory.points.velocities", 0},
    {"goal.multi_dof_trajectory.points.accelerations", 0},
    {"goal.path_tolerance", 200},
    {"goal.goal_tolerance", 64},
};

// What the callbacks saw; written in the executor task, read by the test.
struct ServerLog
{
    std::mutex lock;
    // Handles in the order in which onGoal saw them, rejected goals included. The server has a
    // single handle, so the same pointer can appear more than once.
    std::vector<rclc_action_goal_handle_t*> goals;
    size_t points = 0;
    std::string last_joint;
    double last_position = 0;
    int32_t last_sec = 0;
    int cancels = 0;
    // The answer onGoal gives to the next goal; a test clears it under the lock to have goals
    // rejected.
    bool accept = true;
};
ServerLog g_log;

// Runs in the executor's thread. It copies the values the tests check instead of keeping a pointer
// to the request, because the next goal is decoded into the same static memory. The goal is logged
// before the answer is chosen, so rejected goals count in g_log.goals too.
rcl_ret_t onGoal(rclc_action_goal_handle_t* handle, void* context)
{
    auto* request = reinterpret_cast<Goal*>(handle->ros_goal_request);
    std::lock_guard<std::mutex> guard(g_log.lock);
    EXPECT_NE(nullptr, context);
    g_log.goals.push_back(handle);
    const trajectory_msgs__msg__JointTrajectory& t = request->goal.trajectory;
    g_log.points = t.points.size;
    // A trajectory without points or names leaves the last_ fields as an earlier goal set them.
    if (t.points.size > 0 && t.joint_names.size > 0)
    {
        g_log.last_joint = t.joint_names.data[t.joint_names.size - 1].data;
        const trajectory_msgs__msg__JointTrajectoryPoint& last = t.points.data[t.points.size - 1];
        // The -1 marks a last point without positions, a value goalJson does not produce.
        g_log.last_position = last.positions.size ? last.positions.data[last.positions.size - 1] : -1;
        g_log.last_sec = last.time_from_start.sec;
    }
    return g_log.accept ? RCL_RET_ACTION_GOAL_ACCEPTED : RCL_RET_ACTION_GOAL_REJECTED;
}

bool onCancel(rclc_action_goal_handle_t*, void*)
{
    std::lock_guard<std::mutex> guard(g_log.lock);
    ++g_log.cancels;
    // Returning true accepts the cancel, which moves the goal to the canceling state. It does not
    // end the goal: the test still has to send a final result.
    return true;
}

// The driver sends results from a timer of the same executor; so does this test.
struct ResultSender
{
    std::mutex lock;
    rclc_action_goal_handle_t* handle = nullptr;
    rcl_action_goal_state_t state = GOAL_STATE_SUCCEEDED;
    // Borrowed from the fixture, which creates the response in SetUp and destroys it in TearDown.
    ResultResponse* response = nullptr;
    std::vector<rcl_ret_t> returns;
};
// Global because the timer callback has no context argument through which it could reach the
// fixture.
ResultSender g_sender;

// Tries the waiting result on each tick until it is accepted. A refusal leaves the handle in
// place, so the next tick tries again, and success clears it, so a result goes out once. The lock
// is held during the send, which keeps sendResult from changing the response while it is being
// encoded.
void onResultTimer(rcl_timer_t*, int64_t)
{
    std::lock_guard<std::mutex> guard(g_sender.lock);
    if (!g_sender.handle)
    {
        return;
    }
    rcl_ret_t ret = rclc_action_send_result(g_sender.handle, g_sender.state, g_sender.response);
    g_sender.returns.push_back(ret);
    if (ret == RCL_RET_OK)
    {
        g_sender.handle = nullptr;
    }
}

// Builds a goal whose values tell where they came from: position j of point p is p * 0.001 + j,
// and point p is due at p seconds. With 200 points and 6 joints the last position is 0.199 + 5 =
// 5.199 at 199 s. Each separator is written before an element other than the first, so no trailing
// comma can arise.
std::string goalJson(int points, int joints)
{
    std::string names, json = R"({"trajectory": {"joint_names": [)";
    for (int j = 0; j < joints; ++j)
    {
        json += (j ? ", " : "") + std::string("\"joint_") + std::to_string(j + 1) + "\"";
    }
    json += R"(], "points": [)";
    for (int p = 0; p < points; ++p)
    {
        json += p ? ", " : "";
        json += R"({"positions": [)";
        for (int j = 0; j < joints; ++j)
        {
            char value[32];
            snprintf(value, sizeof value, "%s%.3f", j ? ", " : "", p * 0.001 + j);
            json += value;
        }
        json += R"(], "velocities": [)";
        for (int j = 0; j < joints; ++j)
        {
            json += j ? ", 0.5" : "0.5";
        }
        json += R"(], "time_from_start": {"sec": )" + std::to_string(p) + R"(, "nanosec": 0}})";
    }
    return json + "]}}";
}

// Spins the executor on a thread of its own while the test talks to the agent. From construction
// until the destructor returns, the executor is in use by that thread, so it must outlive this
// object.
class Spinner
{
public:
    explicit Spinner(rclc_executor_t* executor)
        : thread_(
              [this, executor]
              {
                  while (!stop_)
                  {
                      std::this_thread::sleep_for(std::chrono::milliseconds(1));
                      rclc_executor_spin_some(executor, 1000 * 1000);
                  }
              })
    {
    }
    ~Spinner()
    {
        stop_ = true;
        // The join waits for a spin in progress, so no callback runs after the destructor.
        thread_.join();
    }

private:
    // Declared before thread_ because members are initialized in that order: the new thread reads
    // the flag at once.
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

class Action : public uros_test::NodeFixture
{
protected:
    void SetUp() override
    {
        NodeFixture::SetUp();
        initNode("driver", "robot");
        const rosidl_message_type_support_t* goal_type =
            ROSIDL_GET_MSG_TYPE_SUPPORT(control_msgs, action, FollowJointTrajectory_SendGoal_Request);
        // The three numbers are the defaults for fields without a rule: 32 characters per string,
        // 64 elements per sequence of messages and 64 per sequence of primitives.
        micro_ros_utilities_memory_conf_t conf{32, 64, 64, kGoalRules, 15, &heap_->allocator()};
        // Sized once, before the goal memory is laid out in it. Resizing the vector later would
        // leave the sequences of goal_ pointing at freed memory.
        buffer_.assign(2000000, 0);
        ASSERT_TRUE(micro_ros_utilities_create_static_message_memory(goal_type, &goal_, conf, buffer_.data(),
                                                                     buffer_.size()));
        // The static size covers the storage behind the sequences and strings, so the message
        // struct itself is added to it.
        goal_size_ = micro_ros_utilities_get_static_size(goal_type, conf) + sizeof(Goal);
        ASSERT_EQ(RCL_RET_OK, rclc_action_server_init_default(
                                  &server_, &node_, &support_,
                                  ROSIDL_GET_ACTION_TYPE_SUPPORT(control_msgs, FollowJointTrajectory),
                                  "follow_joint_trajectory"));
        timer_ = rcl_get_zero_initialized_timer();
        // A period of 10 ms sets how often a waiting result is tried again.
        ASSERT_EQ(RCL_RET_OK, rclc_timer_init_default(&timer_, &support_, 10 * 1000 * 1000, onResultTimer));
        executor_ = rclc_executor_get_zero_initialized_executor();
        // Room for two handles, the action server and the timer. Another entity added to this
        // executor needs a larger number here.
        ASSERT_EQ(RCL_RET_OK, rclc_executor_init(&executor_, &support_.context, 2, &heap_->allocator()));
        // The 1 is the number of goals that can be in progress together, and goal_ is the memory
        // for that one. The busy-handle tests depend on it. The last argument comes back as the
        // context that onGoal checks.
        ASSERT_EQ(RCL_RET_OK, rclc_executor_add_action_server(&executor_, &server_, 1, &goal_, goal_size_,
                                                              onGoal, onCancel, &server_));
        ASSERT_EQ(RCL_RET_OK, rclc_executor_add_timer(&executor_, &timer_));
        response_ = control_msgs__action__FollowJointTrajectory_GetResult_Response__create();
        {
            // The log and the sender are globals that outlive a test, so what an earlier test left
            // in them is cleared here, before spin() starts the thread that runs the callbacks.
            std::lock_guard<std::mutex> guard(g_log.lock);
            g_log.goals.clear();
            g_log.cancels = 0;
            g_log.accept = true;
        }
        std::lock_guard<std::mutex> guard(g_sender.lock);
        g_sender.handle = nullptr;
        g_sender.returns.clear();
        g_sender.response = response_;
    }

    void TearDown() override
    {
        // The spinning thread must be gone first, because it uses the executor and its callbacks
        // use the response. The executor then goes before the timer and the server it refers to,
        // and the node they were built on goes last, with the base class.
        spinner_.reset();
        EXPECT_EQ(RCL_RET_OK, rclc_executor_fini(&executor_));
        EXPECT_EQ(RCL_RET_OK, rcl_timer_fini(&timer_));
        EXPECT_EQ(RCL_RET_OK, rclc_action_server_fini(&server_, &node_));
        control_msgs__action__FollowJointTrajectory_GetResult_Response__destroy(response_);
        NodeFixture::TearDown();
    }

    // Called by a test once SetUp has finished. Until then no goal is taken and no timer callback
    // runs.
    void spin() { spinner_ = std::make_unique<Spinner>(&executor_); }

    // Index 0 is the first goal since SetUp. Null means that onGoal has not seen that many goals.
    rclc_action_goal_handle_t* goalHandle(size_t index)
    {
        std::lock_guard<std::mutex> guard(g_log.lock);
        return index < g_log.goals.size() ? g_log.goals[index] : nullptr;
    }

    // Only leaves the result for the timer callback, so it returns before anything is sent;
    // resultReturns shows how the attempts went. A result still waiting is overwritten. If the
    // text cannot be assigned, the function returns with the handle unset and nothing goes out.
    void sendResult(rclc_action_goal_handle_t* handle, rcl_action_goal_state_t state, int32_t code,
                    const char* text)
    {
        std::lock_guard<std::mutex> guard(g_sender.lock);
        response_->result.error_code = code;
        ASSERT_TRUE(rosidl_runtime_c__String__assign(&response_->result.error_string, text));
        g_sender.state = state;
        g_sender.handle = handle;
    }

    std::vector<rcl_ret_t> resultReturns()
    {
        std::lock_guard<std::mutex> guard(g_sender.lock);
        // Returns a copy, since the timer callback may append to the vector as soon as the lock is
        // released.
        return g_sender.returns;
    }

    // Returns the agent's answer unjudged, because some tests expect none to come. These pass a
    // short timeout, so that they do not wait the full ten seconds.
    Json sendGoal(int points, double timeout = 10)
    {
        return agent_->command(
            R"({"cmd": "send_goal", "action": "/robot/follow_joint_trajectory", "timeout": )" +
            std::to_string(timeout) + R"(, "goal": )" + goalJson(points, 6) + "}");
    }

    std::vector<uint8_t> buffer_;
    Goal goal_;
    size_t goal_size_ = 0;
    rclc_action_server_t server_;
    rcl_timer_t timer_;
    rclc_executor_t executor_;
    ResultResponse* response_ = nullptr;
    // While this is set, executor_ is being used by the spinner's thread.
    std::unique_ptr<Spinner> spinner_;
};

TEST_F(Action, ServicesAndTopicsLiveUnderTheActionName)
{
    // No spin() is needed: creating the action server is enough for its services and topics to
    // exist.
    Json entities = agent(R"({"cmd": "entities"})");
    struct Expected
    {
        const char* service;
        const char* request_type;
    };
    const Expected services[] = {
        {"/robot/follow_joint_trajectory/_action/send_goal",
         "control_msgs::action::dds_::FollowJointTrajectory_SendGoal_Request_"},
        {"/robot/follow_joint_trajectory/_action/cancel_goal", "action_msgs::srv::dds_::CancelGoal_Request_"},
        {"/robot/follow_joint_trajectory/_action/get_result",
         "control_msgs::action::dds_::FollowJointTrajectory_GetResult_Request_"},
    };
    for (const Expected& e : services)
    {
        bool found = false;
        for (const Json& s : entities["services"].items)
        {
            if (s["service"].text == e.service)
            {
                found = true;
                EXPECT_EQ(e.request_type, s["request_type"].text);
            }
        }
        // The type is compared only when the name matches, so a missing service would go unnoticed
        // without this check.
        EXPECT_TRUE(found) << e.service << " in " << entities["services"].str();
    }
    bool feedback = false, status = false;
    for (const Json& p : entities["publications"].items)
    {
        if (p["dds_topic"].text == "rt/robot/follow_joint_trajectory/_action/feedback")
        {
            feedback = true;
            EXPECT_EQ("control_msgs::action::dds_::FollowJointTrajectory_FeedbackMessage_", p["type"].text);
            EXPECT_EQ("reliable", p["qos"]["reliability"].text);
            EXPECT_EQ(10, p["qos"]["depth"].number);
        }
        if (p["dds_topic"].text == "rt/robot/follow_joint_trajectory/_action/status")
        {
            status = true;
            EXPECT_EQ("action_msgs::msg::dds_::GoalStatusArray_", p["type"].text);
            EXPECT_EQ("transient_local", p["qos"]["durability"].text);
            EXPECT_EQ(1, p["qos"]["depth"].number);
        }
    }
    EXPECT_TRUE(feedback && status) << entities["publications"].str();
}

TEST_F(Action, LargeGoalFeedbackAndAResultThatWaitsForItsRequest)
{
    spin();
    // 200 points is exactly the capacity that kGoalRules gives the trajectory.
    Json sent = sendGoal(200);
    ASSERT_TRUE(sent.ok()) << sent.str();
    EXPECT_TRUE(sent["accepted"].boolean);
    rclc_action_goal_handle_t* handle = goalHandle(0);
    ASSERT_NE(nullptr, handle);
    {
        std::lock_guard<std::mutex> guard(g_log.lock);
        EXPECT_EQ(200u, g_log.points);
        EXPECT_EQ("joint_6", g_log.last_joint);
        EXPECT_NEAR(0.199 + 5, g_log.last_position, 1e-9);
        EXPECT_EQ(199, g_log.last_sec);
    }
    // The decoded points must lie inside buffer_; an address outside it would mean that the codec
    // had allocated memory for them.
    EXPECT_GE(reinterpret_cast<uint8_t*>(goal_.goal.trajectory.points.data), buffer_.data());
    EXPECT_LT(reinterpret_cast<uint8_t*>(goal_.goal.trajectory.points.data), buffer_.data() + buffer_.size())
        << "the goal was decoded into the static goal memory";

    Feedback* feedback = control_msgs__action__FollowJointTrajectory_FeedbackMessage__create();
    ASSERT_TRUE(rosidl_runtime_c__String__Sequence__init(&feedback->feedback.joint_names, 1));
    ASSERT_TRUE(rosidl_runtime_c__String__assign(&feedback->feedback.joint_names.data[0], "joint_1"));
    ASSERT_TRUE(rosidl_runtime_c__double__Sequence__init(&feedback->feedback.actual.positions, 1));
    feedback->feedback.actual.positions.data[0] = 0.75;
    EXPECT_EQ(RCL_RET_OK, rclc_action_publish_feedback(handle, feedback));
    Json fb = agent(R"({"cmd": "feedback", "goal_id": ")" + sent["goal_id"].text + R"(", "timeout": 5})");
    EXPECT_EQ("joint_1", fb["feedback"]["joint_names"][0].text);
    EXPECT_EQ(0.75, fb["feedback"]["actual"]["positions"][0].number);
    control_msgs__action__FollowJointTrajectory_FeedbackMessage__destroy(feedback);

    // The result is offered before the client asks for it: refused until the request arrives.
    sendResult(handle, GOAL_STATE_SUCCEEDED, 0, "Trajectory completed successfully!");
    // Long enough for about twenty ticks of the 10 ms timer, each of which tries the result and is
    // refused.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    std::vector<rcl_ret_t> early = resultReturns();
    ASSERT_FALSE(early.empty());
    for (rcl_ret_t r : early)
    {
        EXPECT_EQ(RCLC_RET_ACTION_WAIT_RESULT_REQUEST, r);
    }
    Json result = agent(R"({"cmd": "result", "goal_id": ")" + sent["goal_id"].text + R"(", "timeout": 5})");
    EXPECT_EQ(GOAL_STATE_SUCCEEDED, result["status"].number);
    EXPECT_EQ(0, result["result"]["error_code"].number);
    EXPECT_EQ("Trajectory completed successfully!", result["result"]["error_string"].text);
    // The callback holds the lock from before the send until the return value is stored. Once the
    // client has its result, this read therefore waits until the final RCL_RET_OK is in the list.
    EXPECT_EQ(RCL_RET_OK, resultReturns().back());
    // EXECUTING is not a final state, so it cannot go with a result.
    EXPECT_EQ(RCL_RET_INVALID_ARGUMENT, rclc_action_send_result(handle, GOAL_STATE_EXECUTING, response_));
}

TEST_F(Action, CancelReachesTheCancelCallbackAndTheGoalEndsCancelled)
{
    spin();
    Json sent = sendGoal(2);
    ASSERT_TRUE(sent["accepted"].boolean) << sent.str();
    Json cancel = agent(R"({"cmd": "cancel", "goal_id": ")" + sent["goal_id"].text + R"(", "timeout": 5})");
    // In CancelGoal, 0 means no error; the 2 expected at the end of this test is the code for an
    // unknown goal.
    EXPECT_EQ(0, cancel["return_code"].number);
    ASSERT_EQ(1u, cancel["goals_canceling"].size());
    EXPECT_EQ(sent["goal_id"].text, cancel["goals_canceling"][0]["goal_id"].text);
    {
        std::lock_guard<std::mutex> guard(g_log.lock);
        EXPECT_EQ(1, g_log.cancels);
    }
    rclc_action_goal_handle_t* handle = goalHandle(0);
    ASSERT_NE(nullptr, handle);
    // The accepted cancel has changed the state of the handle, but the goal stays open until the
    // result below goes out.
    EXPECT_EQ(GOAL_STATE_CANCELING, handle->status);
    sendResult(handle, GOAL_STATE_CANCELED, -500300, "Goal was cancelled by the user.");
    Json result = agent(R"({"cmd": "result", "goal_id": ")" + sent["goal_id"].text + R"(", "timeout": 5})");
    EXPECT_EQ(GOAL_STATE_CANCELED, result["status"].number);
    EXPECT_EQ(-500300, result["result"]["error_code"].number);
    Json late = agent(R"({"cmd": "cancel", "goal_id": ")" + sent["goal_id"].text + R"(", "timeout": 5})");
    EXPECT_EQ(2, late["return_code"].number) << "once its result went out the goal is unknown, as in rclc";
}

TEST_F(Action, ASecondGoalWaitsForTheOnlyHandleAndARejectedOneIsAnswered)
{
    spin();
    Json first = sendGoal(2);
    ASSERT_TRUE(first["accepted"].boolean) << first.str();
    // The request stays queued at the server after the agent has stopped waiting. Its goal_id lets
    // the test ask for the late answer further down.
    Json second = sendGoal(2, 0.5);
    EXPECT_FALSE(second.ok()) << "the second goal is not taken while the handle is busy: " << second.str();
    ASSERT_FALSE(second["goal_id"].text.empty());

    // Sending the final result is what frees the only handle; until then the second goal cannot be
    // taken.
    sendResult(goalHandle(0), GOAL_STATE_ABORTED, -100201,
               "Trajectory contains too many points (Not enough memory).");
    Json result = agent(R"({"cmd": "result", "goal_id": ")" + first["goal_id"].text + R"(", "timeout": 5})");
    EXPECT_EQ(GOAL_STATE_ABORTED, result["status"].number);

    // The handle is free again: the queued goal is taken and answered.
    {
        std::lock_guard<std::mutex> guard(g_log.lock);
        g_log.accept = false;
    }
    Json answer =
        agent(R"({"cmd": "goal_response", "goal_id": ")" + second["goal_id"].text + R"(", "timeout": 5})");
    EXPECT_FALSE(answer["accepted"].boolean) << answer.str();
    // Acceptance is still switched off, so this goal is rejected as well. That it gets an answer
    // at all shows that the rejection before it released the handle.
    Json third = sendGoal(2);
    EXPECT_FALSE(third["accepted"].boolean) << "a rejected goal gives its handle back";
    std::lock_guard<std::mutex> guard(g_log.lock);
    // The first goal and the two rejected ones, since onGoal logs a goal before it answers.
    EXPECT_EQ(3u, g_log.goals.size());
}

// A goal queued behind a running one is dropped like any request kept longer than its lifespan:
// when the handle comes free 31 s later, the goal's client gave up long ago. The age is real time
// on the controller (a step of the agent's clock no longer ages a request), so the test waits it.
TEST_F(Action, AGoalQueuedLongerThanThirtySecondsIsDroppedUnanswered)
{
    spin();
    Json first = sendGoal(2);
    ASSERT_TRUE(first["accepted"].boolean) << first.str();
    Json queued = sendGoal(2, 0.5);
    ASSERT_FALSE(queued.ok()) << queued.str();

    // One second more than the 30 s a request may wait.
    std::this_thread::sleep_for(std::chrono::seconds(31));
    sendResult(goalHandle(0), GOAL_STATE_SUCCEEDED, 0, "");
    Json result = agent(R"({"cmd": "result", "goal_id": ")" + first["goal_id"].text + R"(", "timeout": 5})");
    EXPECT_EQ(GOAL_STATE_SUCCEEDED, result["status"].number);

    Json answer = agent_->command(R"({"cmd": "goal_response", "goal_id": ")" + queued["goal_id"].text +
                                  R"(", "timeout": 1})");
    EXPECT_FALSE(answer.ok()) << "the queued goal is never answered: " << answer.str();
    Json next = sendGoal(2);
    EXPECT_TRUE(next["accepted"].boolean) << "a goal sent now is taken at once: " << next.str();
    std::lock_guard<std::mutex> guard(g_log.lock);
    // The first goal and the one sent last. The dropped goal did not reach onGoal.
    EXPECT_EQ(2u, g_log.goals.size());
}

TEST_F(Action, GoalAfterGoalLeavesTheHeapAsItWas)
{
    spin();
    uint32_t settled = 0;
    for (int round = 0; round < 6; ++round)
    {
        // The same number of points in each round, so that buffers which have grown to fit the
        // first goal need not grow again.
        Json sent = sendGoal(20);
        ASSERT_TRUE(sent["accepted"].boolean) << sent.str();
        // Each round adds one entry to the log, so the round number is also the index of its goal.
        rclc_action_goal_handle_t* handle = goalHandle(static_cast<size_t>(round));
        ASSERT_NE(nullptr, handle);
        Feedback* feedback = control_msgs__action__FollowJointTrajectory_FeedbackMessage__create();
        EXPECT_EQ(RCL_RET_OK, rclc_action_publish_feedback(handle, feedback));
        control_msgs__action__FollowJointTrajectory_FeedbackMessage__destroy(feedback);
        agent(R"({"cmd": "feedback", "goal_id": ")" + sent["goal_id"].text + R"(", "timeout": 5})");
        sendResult(handle, GOAL_STATE_SUCCEEDED, 0, "Trajectory completed successfully!");
        Json result =
            agent(R"({"cmd": "result", "goal_id": ")" + sent["goal_id"].text + R"(", "timeout": 5})");
        EXPECT_EQ(GOAL_STATE_SUCCEEDED, result["status"].number);
        std::this_thread::sleep_for(std::chrono::milliseconds(50)); // the handle is freed on the next spin
        if (round == 0)
        {
            // The first round sets the mark and is compared with itself. From the second round on,
            // the free heap must match to the byte, so even a small block kept per goal fails the
            // test.
            settled = heap_->freeBytes(); // encode buffers have reached their size
        }
        EXPECT_EQ(settled, heap_->freeBytes()) << "round " << round;
    }
}

TEST_F(Action, AGoalThatDoesNotFitTheGoalMemoryIsRefused)
{
    spin();
    // 65 joint names: more strings than the goal memory holds, which the codec refuses.
    Json sent =
        agent_->command(R"({"cmd": "send_goal", "action": "/robot/follow_joint_trajectory", "timeout": 5, )"
                        R"("goal": )" +
                        goalJson(2, 65) + "}");
    // The refusal is still a proper answer: the client gets a response with accepted false and
    // does not run into its timeout.
    ASSERT_TRUE(sent.ok()) << sent.str();
    EXPECT_FALSE(sent["accepted"].boolean);
    {
        std::lock_guard<std::mutex> guard(g_log.lock);
        EXPECT_TRUE(g_log.goals.empty()) << "the goal callback never saw it";
    }
    // An ordinary goal straight afterwards shows that the failed decoding did not leave the only
    // handle taken.
    Json next = sendGoal(2);
    EXPECT_TRUE(next["accepted"].boolean) << "the handle is free for the next goal";
}

} // namespace
