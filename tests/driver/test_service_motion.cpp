// The motion service handlers against the simulated controller, one table per handler.
#include "motion_fixture.hpp"

#include "ErrorHandling.h"
#include "ScrivaCheckerAndGenerator.h"
#include "ServiceQueueTrajPoint.h"
#include "ServiceResetError.h"
#include "ServiceSelectMotionTool.h"
#include "ServiceStartPointQueueMode.h"
#include "ServiceStartTrajMode.h"
#include "ServiceStopTrajMode.h"

#include <functional>

using motion_test::MotionTest;

namespace
{

// Runs each test against a simulated motion cell whose handlers are called directly as plain
// functions, with no transport between. The tests steer the handlers through shared globals (the
// active motion mode, the controller's flags and group 0) and through the simulator's inputs, then
// read the response and those same globals back. Because rows of a table share this state, each
// loop puts it back itself before the next row; the fixture does so only once per test.
class MotionServices : public MotionTest
{
protected:
    void SetUp() override
    {
        startMotionCell();
        // A fatal failure inside a helper returns only from that helper, so the macro is what ends
        // SetUp here and keeps the test body from running on a half-prepared cell.
        ASSERT_NO_FATAL_FAILURE(stopInterpolationTasks());
        motion_test::useStatusInputs();
        Ros_ScrivaChecker_ValidateJob();
        // Comes last so that the refresh works on the inputs chosen above.
        Ros_Controller_IoStatusUpdate();
    }

    void TearDown() override
    {
        // GoogleTest calls only this override, so the base TearDown has to be called by hand,
        // after the fixture's own state is dropped.
        motion_test::dropRobotStatus();
        MotionTest::TearDown();
    }
};

// Gives an owning copy, so the result stays valid after the response it came from is destroyed. A
// null data pointer is replaced because std::string must not be built from null.
std::string text(const rosidl_runtime_c__String& s)
{
    return s.data ? s.data : "";
}

// One start request: arrange sets up only what departs from the ready state the loop restores, and
// pointQueueService picks which of the two handlers is called.
struct StartCase
{
    const char* name;
    std::function<void()> arrange;
    bool pointQueueService;
    UINT16 code;
    const char* message; // nullptr: the code's own text
};

TEST_F(MotionServices, StartHandlersAnswerReadyOrWhy)
{
    // Given in full for the two rows with code 114, so both directions of the clash must answer
    // with this same text.
    const char* other =
        "Another motion mode is already active. Please call 'stop_traj_mode' service and try again.";
    const std::vector<StartCase> cases = {
        {"trajectory mode starts", [] {}, false, 1, ""},
        {"point queue starts", [] {}, true, 1, ""},
        {"alarm", [] { sim::raiseAlarm(4000, 1, "TEST"); }, false, 101, nullptr},
        {"not remote", [] { sim::setRemoteMode(false); }, false, 105, nullptr},
        {"trajectory while point queue runs", [] { Ros_MotionControl_ActiveMotionMode = MODE_POINT_QUEUE; },
         false, 114, other},
        {"point queue while trajectory runs", [] { Ros_MotionControl_ActiveMotionMode = MODE_TRAJECTORY; },
         true, 114, other},
    };
    for (const StartCase& c : cases)
    {
        SCOPED_TRACE(c.name);
        sim::resetAlarms();
        sim::setRemoteMode(true);
        // The mode is global and outlives a row. Left at the trajectory mode by one row, it would
        // make a following point queue start answer 114 instead of its own code.
        Ros_MotionControl_ActiveMotionMode = MODE_NONE;
        Ros_Controller_IoStatusUpdate();
        // Runs after the refresh above, and the test makes no further refresh before calling the
        // handler. The alarm and remote rows therefore expect 101 and 105 for a change made just
        // before the call.
        c.arrange();

        UINT16 code = 0;
        std::string message;
        if (c.pointQueueService)
        {
            auto* response = velarix2_interfaces__srv__StartPointQueueMode_Response__create();
            // The request is null, so this call works only as long as the handler reads nothing
            // from it.
            Ros_ServiceStartPointQueueMode_Trigger(nullptr, response);
            code = response->result_code.value;
            // Code and text are copied out before the destroy call below, which frees the string
            // they come from.
            message = text(response->message);
            velarix2_interfaces__srv__StartPointQueueMode_Response__destroy(response);
        }
        else
        {
            auto* response = velarix2_interfaces__srv__StartTrajMode_Response__create();
            Ros_ServiceStartTrajMode_Trigger(nullptr, response);
            code = response->result_code.value;
            message = text(response->message);
            velarix2_interfaces__srv__StartTrajMode_Response__destroy(response);
        }
        EXPECT_EQ(code, c.code);
        // Where a row has no text, the expected one is looked up from the expected code, not from
        // the returned one: the alarm row compares with the text for 101 whatever the handler
        // answered.
        EXPECT_EQ(message, c.message ? c.message : Ros_ErrorHandling_MotionNotReadyCode_ToString(c.code));
    }
}

// Three stops in a row on one response: refused with increments queued, accepted with the queue
// empty, then repeated with no mode active.
TEST_F(MotionServices, StopRefusesWhileIncrementsAreQueued)
{
    CtrlGroup* group = g_Ros_Controller.ctrlGroups[0];
    std_srvs__srv__Trigger_Response* response = std_srvs__srv__Trigger_Response__create();

    // Only the counter is written, with no increments behind it; a count of 2 is enough for the
    // refusal, which must leave the mode as it was.
    group->incQueue.count = 2;
    Ros_MotionControl_ActiveMotionMode = MODE_TRAJECTORY;
    Ros_ServiceStopTrajMode_Trigger(nullptr, response);
    EXPECT_FALSE(response->success);
    EXPECT_EQ(text(response->message), "Can't disable trajectory mode: increment queue not empty");
    EXPECT_EQ(Ros_MotionControl_ActiveMotionMode.load(), MODE_TRAJECTORY);

    group->incQueue.count = 0;
    // The response still holds the refusal's values, so the checks below also show that the
    // handler overwrites them.
    Ros_ServiceStopTrajMode_Trigger(nullptr, response);
    EXPECT_TRUE(response->success);
    EXPECT_EQ(text(response->message), "");
    EXPECT_EQ(Ros_MotionControl_ActiveMotionMode.load(), MODE_NONE);
    EXPECT_EQ(sim::getSignal(SIG_JOB_RELEASE), 1);

    // With no mode active it still stops and releases the job.
    sim::setSignal(SIG_JOB_RELEASE, 0);
    // The signal was put back to 0 just before, so the 1 read below comes from this call and not
    // from the earlier stop.
    Ros_ServiceStopTrajMode_Trigger(nullptr, response);
    EXPECT_TRUE(response->success);
    EXPECT_EQ(sim::getSignal(SIG_JOB_RELEASE), 1);
    std_srvs__srv__Trigger_Response__destroy(response);
}

// The refusal codes tell the causes apart: 400 for the state, 401 for the group, 402 for the tool.
// Tool 62 is accepted and 63 is not. Groups count from zero, so a number equal to the count is
// already one too far, and 0xFFFFFFFF would turn into -1 and slip under the count if it were
// compared as a signed value.
TEST_F(MotionServices, SelectToolChecksStateGroupAndTool)
{
    struct Row
    {
        const char* name;
        bool remote;
        UINT32 group;
        UINT32 tool;
        UINT32 code;
        bool success;
    } rows[] = {
        {"ok", true, 0, 5, 0, true},
        {"tool 62", true, 0, 62, 0, true},
        {"tool 63", true, 0, 63, 402, false},
        {"group equal to the count", true, 1, 1, 401, false},
        {"huge group", true, 0xFFFFFFFFu, 1, 401, false},
        {"not remote", false, 0, 1, 400, false},
    };
    for (const Row& r : rows)
    {
        SCOPED_TRACE(r.name);
        sim::setRemoteMode(r.remote);
        Ros_Controller_IoStatusUpdate();
        // Cleared for each row so that a refusal can be seen to leave the tool alone; otherwise
        // the row with tool 63 would find the 62 of the row before it.
        g_Ros_Controller.ctrlGroups[0]->tool = 0;
        // Lives on the stack without an init call, so both fields must be assigned before it is
        // passed on.
        velarix2_interfaces__srv__SelectMotionTool_Request request;
        request.group_number = r.group;
        request.tool_number = r.tool;
        velarix2_interfaces__srv__SelectMotionTool_Response* response =
            velarix2_interfaces__srv__SelectMotionTool_Response__create();
        Ros_ServiceSelectMotionTool_Trigger(&request, response);
        EXPECT_EQ(response->result_code.value, r.code);
        EXPECT_EQ(response->success, r.success);
        EXPECT_EQ(g_Ros_Controller.ctrlGroups[0]->tool.load(), r.success ? (INT32)r.tool : 0);
        velarix2_interfaces__srv__SelectMotionTool_Response__destroy(response);
    }
}

// Each row raises its alarm or error, sets both controller flags and calls the reset. Success is
// judged by the code and text, by the flags and by what is left in the simulator.
TEST_F(MotionServices, ResetClearsFlagsAlarmsAndErrors)
{
    struct Row
    {
        const char* name;
        bool remote;
        bool alarm;
        bool error;
        UINT16 code;
        const char* message;
        // Separate from the code, as the flags are cleared even when the reset then fails with 101
        // or 102; only the row outside remote mode keeps them.
        bool flagsCleared;
        const char* refusedCall = nullptr; // a controller call that refuses the reset
        bool teach = false;
    } rows[] = {
        {"nothing pending", true, false, false, 1, "success", true},
        {"an alarm", true, true, false, 1, "success", true},
        {"an error", true, false, true, 1, "success", true},
        {"both", true, true, true, 1, "success", true},
        {"not remote", false, true, false, 105, "Pendant is not in REMOTE mode", false},
        {"an error that will not cancel", true, true, true, 102, "Robot has an active ERROR", true,
         "qvCancelError"},
        {"an alarm that will not reset", true, true, false, 101, "Robot has an active ALARM", true,
         "qvResetAlarm"},
        {"an alarm in teach mode", true, true, false, 1, "success", true, nullptr, true},
    };
    for (const Row& r : rows)
    {
        SCOPED_TRACE(r.name);
        // A refused row leaves its alarm or error standing, so both are cleared before the next
        // row raises its own.
        sim::resetAlarms();
        sim::cancelError();
        sim::setRemoteMode(r.remote);
        sim::setPlayMode(!r.teach);
        if (r.alarm)
            sim::raiseAlarm(4100, 2, "TEST ALARM");
        if (r.error)
            sim::raiseError(3000);
        Ros_Controller_IoStatusUpdate();
        g_Ros_Controller.bIncMoveError = TRUE;
        g_Ros_Controller.bPFLduringRosMove = TRUE;
        // The call counter runs on across rows, so its value is taken just before the handler and
        // only the difference counts.
        const uint64_t alarmResets = sim::callCount("qvResetAlarm");
        // Armed after the preparation above, so the refusal meets the handler's call, and lifted
        // right after the handler returns so that the next row can clean up.
        if (r.refusedCall)
            sim::failCall(r.refusedCall);

        velarix2_interfaces__srv__ResetError_Response* response =
            velarix2_interfaces__srv__ResetError_Response__create();
        Ros_ServiceResetError_Trigger(nullptr, response);
        sim::clearCallFailures();
        EXPECT_EQ(response->result_code.value, r.code);
        EXPECT_EQ(text(response->message), r.message);
        EXPECT_EQ(!g_Ros_Controller.bIncMoveError && !g_Ros_Controller.bPFLduringRosMove, r.flagsCleared);
        // That row has an alarm pending too, so an unchanged count shows that the error is dealt
        // with first and that the alarm is not touched once this fails.
        if (r.code == velarix2_interfaces__msg__MotionReadyEnum__NOT_READY_ERROR)
        {
            EXPECT_EQ(sim::callCount("qvResetAlarm"), alarmResets) << "a failed error reset ends the handling";
        }
        // Left out for the rows where the reset is refused, since their alarm or error is meant to
        // remain.
        if (r.remote && !r.refusedCall)
        {
            EXPECT_FALSE(sim::hasAlarm());
            EXPECT_FALSE(sim::hasError());
        }
        velarix2_interfaces__srv__ResetError_Response__destroy(response);
    }
}

// Moves from the outermost refusal inwards: the wrong mode, then an unknown joint name, then a
// point that fails only after an earlier one was accepted.
TEST_F(MotionServices, QueuedPointOutsidePointQueueModeIsTheWrongMode)
{
    motion_test::QueuedPoint point(allNames(), pointAt(0));
    velarix2_interfaces__srv__QueueTrajPoint_Response* response =
        velarix2_interfaces__srv__QueueTrajPoint_Response__create();
    Ros_MotionControl_ActiveMotionMode = MODE_TRAJECTORY;
    Ros_ServiceQueueTrajPoint_Trigger(point.get(), response);
    EXPECT_EQ(response->result_code.value, velarix2_interfaces__msg__QueueResultEnum__WRONG_MODE);
    EXPECT_EQ(text(response->message), velarix2_interfaces__msg__QueueResultEnum__WRONG_MODE_STR);
    EXPECT_FALSE(Ros_MotionControl_HasDataToProcess());

    Ros_MotionControl_ActiveMotionMode = MODE_POINT_QUEUE;
    Ros_MotionControl_MustInitializePointQueue = TRUE;
    // The point is built the same way as the valid one above; what differs is the list of names.
    motion_test::QueuedPoint bad({"nobody"}, pointAt(0));
    Ros_MotionControl_MustInitializePointQueue = FALSE;
    Ros_ServiceQueueTrajPoint_Trigger(bad.get(), response);
    EXPECT_EQ(response->result_code.value, velarix2_interfaces__msg__QueueResultEnum__INVALID_JOINT_LIST);
    EXPECT_EQ(text(response->message), velarix2_interfaces__msg__QueueResultEnum__INVALID_JOINT_LIST_STR);

    // A point the queue cannot take is answered with the handler's own text.
    Ros_MotionControl_MustInitializePointQueue = TRUE;
    motion_test::QueuedPoint first(allNames(), pointAt(0));
    Ros_ServiceQueueTrajPoint_Trigger(first.get(), response);
    // Fatal, because the last check is about a point that follows an accepted one and means
    // nothing without it.
    ASSERT_EQ(response->result_code.value, velarix2_interfaces__msg__QueueResultEnum__SUCCESS);
    // Names and mode are valid here, and only the argument differs from the accepted point, -1000
    // against 0.
    motion_test::QueuedPoint negative(allNames(), pointAt(-1000));
    Ros_ServiceQueueTrajPoint_Trigger(negative.get(), response);
    EXPECT_EQ(response->result_code.value,
              velarix2_interfaces__msg__QueueResultEnum__UNABLE_TO_PROCESS_POINT);
    EXPECT_EQ(text(response->message), "Error occurred while adding the trajectory point to the queue.");
    velarix2_interfaces__srv__QueueTrajPoint_Response__destroy(response);
}

} // namespace
