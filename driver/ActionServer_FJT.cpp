// The FollowJointTrajectory action server.
#include "ActionServer_FJT.h"

#include "CommunicationExecutor.h"
#include "ControllerStatusIO.h"
#include "CtrlGroup.h"
#include "Debug.h"
#include "ErrorHandling.h"
#include "MemoryAllocation.h"
#include "PositionMonitor.h"
#include "ServiceStartTrajMode.h"
#include "main.h"

#include <micro_ros_utilities/string_utilities.h>
#include <micro_ros_utilities/type_utilities.h>
#include <rmw_microros/rmw_microros.h>
#include <rosidl_runtime_c/string_functions.h>

#include <atomic>
#include <math.h>
#include <mutex>
#include <sched.h>
#include <stdio.h>
#include <string.h>

// Default bounds for the messages built below: characters per string, elements per sequence of
// messages, and elements per sequence of plain values. The feedback uses them as they are, having
// no rules of its own; for the goal request, goal_svc_req_msg_alloc_rules overrides them path by
// path.
#define FJT_STRING_CAPACITY 32
// Also the length of the per-joint arrays in Ros_ActionServer_FJT_FinishChecked, which are indexed
// by a joint's place in the feedback. It must therefore stay at least as large as the capacity of
// the feedback's joint_names, or that check would write past its arrays.
#define FJT_MESSAGE_SEQUENCE_CAPACITY 64
#define FJT_BASIC_SEQUENCE_CAPACITY 64
// One more point than a trajectory buffer holds, so that a longer goal arrives recognisably too long
// (its surplus points are cut off by the decoder) and is aborted instead of vanishing.
#define FJT_GOAL_POINT_CAPACITY (MAX_NUMBER_OF_POINTS_PER_TRAJ + 1)

rclc_action_server_t g_actionServerFollowJointTrajectory;
// Incoming goals are decoded into this one request. Goal_Received reads it to arm the trajectory,
// and FinishChecked reads it again at the end for the tolerances, the last point and the target
// time.
control_msgs__action__FollowJointTrajectory_SendGoal_Request g_actionServer_FJT_SendGoal_Request;
// Backs the sequences and strings of the goal request, so a long trajectory takes nothing from the
// heap when it arrives. Raising a capacity or an entry of the goal rules raises the need for space
// here, and FJT_GOAL_BUFFER_SIZE has to follow.
static UINT8 Ros_StaticAllocationBuffer_FJTgoal[FJT_GOAL_BUFFER_SIZE];
size_t g_actionServer_FJT_SendGoal_Request__sizeof;

// The goal's memory is static and is laid out once in Initialize; the feedback's is allocated when
// the first goal needs it. Each allocation, size query and release must be given the same
// configuration as the others for that message, because the configuration tells the library which
// members own memory.
static micro_ros_utilities_memory_conf_t goal_svc_req_msg_alloc_cfg;
static micro_ros_utilities_memory_conf_t feedback_msg_alloc_cfg;
control_msgs__action__FollowJointTrajectory_FeedbackMessage feedback_FollowJointTrajectory;
// The goal being executed, or NULL. Atomic because the increment task tests it in
// UpdateProgressTracker while the executor task sets and clears it. It stays set after completion
// until ProcessResult has sent the result.
std::atomic<rclc_action_goal_handle_t*> fjt_active_goal_handle{NULL};
// A goal that was accepted only to be aborted, kept until its result has been sent. It never
// drives motion or feedback.
rclc_action_goal_handle_t* fjt_rejected_goal_handle;
control_msgs__action__FollowJointTrajectory_GetResult_Response fjt_result_response;
// TRUE from the moment a result is filled in until it has been sent. It holds back further
// feedback and completion checks in ProcessFeedback, and it lets ProcessResult send. Set it last,
// after the status, code and text.
BOOL fjt_result_message_ready;
// Final state of the active goal, written together with fjt_result_response.status. ProcessResult
// passes it to rclc as the goal's terminal state, so the two have to agree.
char fjt_goal_state;
// Steady-clock nanoseconds: the agent-synchronised clock that stamps the messages is set again at
// every time sync, and a step of it during a goal would count into the goal's execution time.
INT64 fjt_trajectory_start_time_ns;

// The increment task writes desired positions into the feedback message while a goal runs. The
// message's memory lives for the whole pass; these two let the executor task stop those writes and
// wait out one in progress before the memory is reused or released.
static std::atomic<BOOL> s_trackerMayWrite{FALSE};
// Number of tracker calls in progress. The tracker raises it before it reads s_trackerMayWrite,
// and the executor clears that flag before it reads this count. Whichever comes first, either the
// tracker sees the flag down and writes nothing, or the executor sees the count and waits.
static std::atomic<int> s_trackerWriting{0};
// The feedback positions are one record between the two tasks: the increment task writes the desired
// ones, the feedback tick copies the actual ones in, works out the error and publishes. The increment
// task never waits for the tick: while the tick holds the record, that increment's desired positions
// are left out (the next increment's follow one cycle later).
static std::mutex s_feedbackPositionsLock;

// Each rule sets the capacity of one member by its path in the request. The multi-DOF members get
// 0, so they take no room in the static buffer. The rule for joint_names.data bounds the
// characters of each name, while the one for joint_names bounds how many names fit.
static const micro_ros_utilities_memory_rule_t goal_svc_req_msg_alloc_rules[] = {
    {"goal.trajectory.joint_names", 64},
    {"goal.trajectory.joint_names.data", 32},
    {"goal.trajectory.points", FJT_GOAL_POINT_CAPACITY},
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

static const rosidl_message_type_support_t* Ros_ActionServer_FJT_GoalRequestTypeSupport()
{
    return ROSIDL_GET_MSG_TYPE_SUPPORT(control_msgs, action, FollowJointTrajectory_SendGoal_Request);
}

static const rosidl_message_type_support_t* Ros_ActionServer_FJT_FeedbackTypeSupport()
{
    // Creating, measuring and destroying the feedback memory all go through this one type
    // description, so the three walk the same members.
    return ROSIDL_GET_MSG_TYPE_SUPPORT(control_msgs, action, FollowJointTrajectory_FeedbackMessage);
}

//-----------------------------------------------------------------------------
// Conversions and texts
//-----------------------------------------------------------------------------

INT64 Ros_Duration_Msg_To_Nanos(const builtin_interfaces__msg__Duration* duration)
{
    // The product is formed in 64 bits, since 3 s is already 3000000000 ns and exceeds a 32-bit
    // int. Example: sec 2 and nanosec 500000000 give 2500000000.
    return (INT64)duration->sec * 1000000000LL + (INT64)duration->nanosec;
}

void Ros_Nanos_To_Duration_Msg(INT64 nanos, builtin_interfaces__msg__Duration* duration)
{
    // Splits a non-negative count into whole seconds and the rest: 1500000000 becomes sec 1 and
    // nanosec 500000000. The value must not be negative, because the remainder is stored in an
    // unsigned field.
    duration->sec = (int32_t)(nanos / 1000000000LL);
    duration->nanosec = (uint32_t)(nanos % 1000000000LL);
}

const char* Ros_ActionServer_FJT_InitResultToString(int code)
{
    // Each text is a string literal, so the caller has nothing to release and may keep the
    // pointer. A code without a case of its own, such as the -1 that Goal_Received starts from,
    // gets the generic text.
    switch (code)
    {
    case TRAJ_INIT_TOO_MANY_POINTS:
        return "Trajectory contains too many points (Not enough memory).";
    case TRAJ_INIT_NOT_TRAJ_MODE:
        return "Must call start_traj_mode service.";
    case TRAJ_INIT_TOO_FEW_POINTS:
        return "Trajectory must contain at least two points.";
    case TRAJ_INIT_BUSY:
        return "Already running a trajectory.";
    case TRAJ_INIT_START_MISMATCH:
        return "The first point must match the robot's current position.";
    case TRAJ_INIT_SPEED_TOO_HIGH:
        return "The commanded velocity is too high.";
    case TRAJ_INIT_UNKNOWN_JOINT:
        return "Invalid joint name specified. Check velarix2_config.yaml.";
    case TRAJ_INIT_JOINT_COUNT:
        return "Trajectory must contain data for all joints.";
    case TRAJ_INIT_BAD_TIME:
        return "Invalid time in trajectory.";
    case TRAJ_INIT_TIME_NOT_INCREASING:
        return "Trajectory message contains waypoints that are not strictly increasing in time.";
    case TRAJ_INIT_POSITION_COUNT:
        return "Trajectory did not contain position data for all axes.";
    case TRAJ_INIT_VELOCITY_COUNT:
        return "Trajectory did not contain velocity data for all axes.";
    case TRAJ_INIT_FINAL_VELOCITY:
        return "The final point in the trajectory must have zero velocity.";
    case TRAJ_INIT_FINAL_ACCELERATION:
        return "The final point in the trajectory must have zero acceleration.";
    case TRAJ_INIT_DUPLICATE_JOINT:
        return "The trajectory contains duplicate joint names.";
    default:
        return "Trajectory initialization failed. Generic failure.";
    }
}

static void Ros_ActionServer_FJT_SetResultText(const char* text)
{
    // Drops the previous text before the new one is stored, so that a result overwritten before
    // sending does not leak its string. The response owns its own copy of `text`;
    // ReleaseResultText gives it back after the send or at clean-up.
    micro_ros_string_utilities_destroy(&fjt_result_response.result.error_string);
    fjt_result_response.result.error_string = micro_ros_string_utilities_init(text);
}

static void Ros_ActionServer_FJT_ReleaseResultText()
{
    // The response starts zeroed, so a null pointer here means that no text was set and there is
    // nothing to release.
    if (fjt_result_response.result.error_string.data)
        micro_ros_string_utilities_destroy(&fjt_result_response.result.error_string);
}

//-----------------------------------------------------------------------------
// Feedback message memory
//-----------------------------------------------------------------------------

static BOOL Ros_ActionServer_FJT_FeedbackHoldsMemory()
{
    // The capacity of joint_names stands for the whole message. It is 0 after the zeroing in
    // Initialize and DeleteFeedbackMessage, and non-zero once the memory has been made. The size
    // would not do as a mark, because it drops to 0 between goals while the memory stays.
    return feedback_FollowJointTrajectory.feedback.joint_names.capacity != 0;
}

// Stops the progress tracker and waits until a write it has begun is over.
static void Ros_ActionServer_FJT_StopTracker()
{
    // The flag must fall before the count is read. In the other order the increment task could
    // enter after the count was seen as 0, still find the flag up, and write into memory the
    // caller is about to reuse or free.
    s_trackerMayWrite = FALSE;
    // Yields instead of sleeping, since a tracker call is short: it makes one pass over the axes
    // and never blocks on the positions lock.
    while (s_trackerWriting.load() != 0)
        sched_yield();
}

static void Ros_ActionServer_FJT_ClearFeedbackSizes()
{
    // Only the sizes go to 0; the buffers and capacities stay for the next goal. With
    // desired.positions.size at 0 the tracker's loop has no element to write, and with
    // joint_names.size at 0 a name lookup finds nothing.
    control_msgs__action__FollowJointTrajectory_Feedback* fb = &feedback_FollowJointTrajectory.feedback;
    fb->joint_names.size = 0;
    fb->desired.positions.size = 0;
    fb->actual.positions.size = 0;
    fb->actual.velocities.size = 0;
    fb->actual.effort.size = 0;
    fb->error.positions.size = 0;
}

void Ros_ActionServer_FJT_DeleteFeedbackMessage()
{
    // Comes before the memory test and the release, so that no tracker call is left with a pointer
    // into the buffers. After it, tracking stays off until another goal is activated.
    Ros_ActionServer_FJT_StopTracker();
    if (!Ros_ActionServer_FJT_FeedbackHoldsMemory())
        return;
    micro_ros_utilities_destroy_message_memory(Ros_ActionServer_FJT_FeedbackTypeSupport(),
                                               &feedback_FollowJointTrajectory, feedback_msg_alloc_cfg);
    // Clears the dangling pointers and brings the capacity back to 0. A second call then returns
    // early instead of freeing twice, and the next goal allocates afresh.
    memset(&feedback_FollowJointTrajectory, 0, sizeof(feedback_FollowJointTrajectory));
}

// A completed goal no longer needs its feedback. The memory stays until the pass ends, because the
// increment task may be writing into it at this very moment.
static void Ros_ActionServer_FJT_RetireFeedback()
{
    // The tracker has to be stopped before the sizes change, because its loop reads
    // desired.positions.size while it runs.
    Ros_ActionServer_FJT_StopTracker();
    Ros_ActionServer_FJT_ClearFeedbackSizes();
}

static BOOL Ros_ActionServer_FJT_PrepareFeedback()
{
    // Memory left by an earlier goal is used again, so at most one allocation is made until
    // DeleteFeedbackMessage releases it.
    if (!Ros_ActionServer_FJT_FeedbackHoldsMemory())
    {
        if (!micro_ros_utilities_create_message_memory(Ros_ActionServer_FJT_FeedbackTypeSupport(),
                                                       &feedback_FollowJointTrajectory,
                                                       feedback_msg_alloc_cfg))
            return FALSE;
    }
    Ros_Debug_BroadcastMsg("feedback_msg_alloc_cfg size = %d bytes",
                           (int)(micro_ros_utilities_get_dynamic_size(
                                     Ros_ActionServer_FJT_FeedbackTypeSupport(), feedback_msg_alloc_cfg) +
                                 sizeof(feedback_FollowJointTrajectory)));
    return TRUE;
}

//-----------------------------------------------------------------------------
// Initialise and clean-up
//-----------------------------------------------------------------------------

void Ros_ActionServer_FJT_Initialize()
{
    long long freeBefore = (long long)qvNumBytesFree();
    Ros_Debug_BroadcastMsg("Initializing ActionServer FollowJointTrajectory");

    // Starts without an active goal, a refused goal or a pending result, so neither
    // ProcessFeedback nor ProcessResult does anything until a goal arrives.
    fjt_active_goal_handle = NULL;
    fjt_rejected_goal_handle = NULL;
    fjt_result_message_ready = FALSE;
    s_trackerMayWrite = FALSE;

    feedback_msg_alloc_cfg.max_string_capacity = FJT_STRING_CAPACITY;
    feedback_msg_alloc_cfg.max_ros2_type_sequence_capacity = FJT_MESSAGE_SEQUENCE_CAPACITY;
    feedback_msg_alloc_cfg.max_basic_type_sequence_capacity = FJT_BASIC_SEQUENCE_CAPACITY;
    feedback_msg_alloc_cfg.rules = NULL;
    feedback_msg_alloc_cfg.n_rules = 0;
    feedback_msg_alloc_cfg.allocator = &g_velarix2_Allocator;
    // The zeroing carries meaning: a feedback capacity of 0 reads as "no memory made yet", and a
    // null error_string as "no text to release".
    memset(&feedback_FollowJointTrajectory, 0, sizeof(feedback_FollowJointTrajectory));
    memset(&fjt_result_response, 0, sizeof(fjt_result_response));

    rclc_action_server_init_default(
        &g_actionServerFollowJointTrajectory, &g_microRosNodeInfo.node, &g_microRosNodeInfo.support,
        ROSIDL_GET_ACTION_TYPE_SUPPORT(control_msgs, FollowJointTrajectory), "follow_joint_trajectory");

    goal_svc_req_msg_alloc_cfg.max_string_capacity = FJT_STRING_CAPACITY;
    goal_svc_req_msg_alloc_cfg.max_ros2_type_sequence_capacity = FJT_MESSAGE_SEQUENCE_CAPACITY;
    goal_svc_req_msg_alloc_cfg.max_basic_type_sequence_capacity = FJT_BASIC_SEQUENCE_CAPACITY;
    goal_svc_req_msg_alloc_cfg.rules = goal_svc_req_msg_alloc_rules;
    goal_svc_req_msg_alloc_cfg.n_rules =
        sizeof(goal_svc_req_msg_alloc_rules) / sizeof(goal_svc_req_msg_alloc_rules[0]);
    goal_svc_req_msg_alloc_cfg.allocator = &g_velarix2_Allocator;
    Ros_Debug_BroadcastMsg("Allocating FollowJointTrajectory goal request");
    Ros_Debug_BroadcastMsg("Maximum length of trajectories: %d points", MAX_NUMBER_OF_POINTS_PER_TRAJ);

    // Space the request needs with these rules: the static part for its sequences and strings plus
    // the message struct itself. Goes to the log, where the effect of a changed rule or capacity
    // can be read.
    g_actionServer_FJT_SendGoal_Request__sizeof =
        micro_ros_utilities_get_static_size(Ros_ActionServer_FJT_GoalRequestTypeSupport(),
                                            goal_svc_req_msg_alloc_cfg) +
        sizeof(g_actionServer_FJT_SendGoal_Request);
    Ros_Debug_BroadcastMsg("g_actionServer_FJT_SendGoal_Request__sizeof = %d",
                           (int)g_actionServer_FJT_SendGoal_Request__sizeof);

    memset(Ros_StaticAllocationBuffer_FJTgoal, 0, sizeof(Ros_StaticAllocationBuffer_FJTgoal));
    memset(&g_actionServer_FJT_SendGoal_Request, 0, sizeof(g_actionServer_FJT_SendGoal_Request));
    // Points the request's sequences and strings into the static buffer, with the capacities of
    // the rules. It must run after the two memsets; zeroing the request afterwards would wipe
    // these pointers and capacities.
    micro_ros_utilities_create_static_message_memory(
        Ros_ActionServer_FJT_GoalRequestTypeSupport(), &g_actionServer_FJT_SendGoal_Request,
        goal_svc_req_msg_alloc_cfg, Ros_StaticAllocationBuffer_FJTgoal,
        sizeof(Ros_StaticAllocationBuffer_FJTgoal));

    Ros_Debug_LogMemoryChange("Ros_ActionServer_FJT_Initialize", "fjt_init", freeBefore);
}

void Ros_ActionServer_FJT_Cleanup()
{
    long long freeBefore = (long long)qvNumBytesFree();
    Ros_Debug_BroadcastMsg("Cleanup FollowJointTrajectory server");
    // The server goes first, so that it can take no further goal into the request whose memory is
    // cleared next.
    rclc_action_server_fini(&g_actionServerFollowJointTrajectory, &g_microRosNodeInfo.node);
    // The request's members point into the static buffer, so they are cleared and not freed.
    memset(&g_actionServer_FJT_SendGoal_Request, 0, sizeof(g_actionServer_FJT_SendGoal_Request));
    memset(Ros_StaticAllocationBuffer_FJTgoal, 0, sizeof(Ros_StaticAllocationBuffer_FJTgoal));
    Ros_ActionServer_FJT_ReleaseResultText();
    // Stops the tracker itself before it frees the feedback, so the increment task may still be
    // running when clean-up starts.
    Ros_ActionServer_FJT_DeleteFeedbackMessage();
    // The handles belong to the action server that has just been finalised, so they must not be
    // kept.
    fjt_active_goal_handle = NULL;
    fjt_rejected_goal_handle = NULL;
    Ros_Debug_LogMemoryChange("Ros_ActionServer_FJT_Cleanup", "fjt_fini", freeBefore);
}

//-----------------------------------------------------------------------------
// Goal callback
//-----------------------------------------------------------------------------

// TRUE when the start_traj_mode handler answered ready; only then is readiness worth taking again.
static BOOL Ros_ActionServer_FJT_ReenableFromEcoMode()
{
    Ros_Debug_BroadcastMsg("Energy saving function is active. Re-enabling the robot.");
    BOOL answeredReady = FALSE;
    // The start_traj_mode handler is called directly as a function, with a response made here and
    // no request. If the response cannot be allocated the handler is not run, and the answer stays
    // FALSE.
    velarix2_interfaces__srv__StartTrajMode_Response* response =
        velarix2_interfaces__srv__StartTrajMode_Response__create();
    if (response)
    {
        Ros_ServiceStartTrajMode_Trigger(NULL, response);
        Ros_Debug_BroadcastMsg("%s", response->message.data ? response->message.data : "");
        answeredReady = response->result_code.value == velarix2_interfaces__msg__MotionReadyEnum__READY;
        velarix2_interfaces__srv__StartTrajMode_Response__destroy(response);
    }
    else
    {
        Ros_Debug_BroadcastMsg("FollowJointTrajectory - no memory for the start_traj_mode response");
    }
    Ros_Debug_BroadcastMsg("Robot has been re-enabled.");
    return answeredReady;
}

// FALSE when the goal cannot be followed: without the feedback's joint names the completion would
// check no joint at all and report success for any outcome. Made before the trajectory is armed, so
// that a goal refused for it never moves the robot. `madeMemory` tells whether the memory was made
// here (and is this goal's to release when it is refused).
static BOOL Ros_ActionServer_FJT_PrepareGoal(BOOL* madeMemory)
{
    *madeMemory = !Ros_ActionServer_FJT_FeedbackHoldsMemory();
    // On failure `madeMemory` is set back to FALSE, as there is then nothing to release. In the
    // later failure, an empty joint state, it keeps its value, and ReleaseRefusedFeedback frees
    // what this goal allocated.
    if (!Ros_ActionServer_FJT_PrepareFeedback())
    {
        *madeMemory = FALSE;
        Ros_Debug_BroadcastMsg("FollowJointTrajectory - no memory for the feedback message");
        return FALSE;
    }

    control_msgs__action__FollowJointTrajectory_Feedback* fb = &feedback_FollowJointTrajectory.feedback;
    // The position monitor's messages are read under its lock, so the names and their count belong
    // together and the message is not replaced during the copy.
    Ros_PositionMonitor_LockMessages();
    const sensor_msgs__msg__JointState* js = g_messages_PositionMonitor.jointStateAllGroups;
    size_t n = 0;
    if (js)
    {
        // The joint state sets the order of joints for the whole goal: index i means the same
        // joint in the names, positions, errors and tolerances. The count is cut to the capacity,
        // so with room for 64 names a joint state of 70 would give 64.
        n = js->name.size < fb->joint_names.capacity ? js->name.size : fb->joint_names.capacity;
        for (size_t i = 0; i < n; i++)
            rosidl_runtime_c__String__assign(&fb->joint_names.data[i], js->name.data[i].data);
    }
    fb->joint_names.size = n;
    Ros_PositionMonitor_UnlockMessages();
    if (n == 0)
    {
        Ros_Debug_BroadcastMsg("FollowJointTrajectory - no joint state to follow the goal with");
        return FALSE;
    }
    return TRUE;
}

// The goal's trajectory is armed: from now on it is the active goal, and its progress is tracked.
static void Ros_ActionServer_FJT_ActivateGoal(rclc_action_goal_handle_t* goal_handle)
{
    // The order matters. The tracker's arrays and sizes are filled first, then the start time and
    // the handle are set, and permission to write comes last. The trajectory is already armed
    // here, so the increment task may call the tracker during these steps; it leaves the record
    // alone until the flag is up.
    Ros_ActionServer_FJT_ResetProgressTracker();
    fjt_trajectory_start_time_ns = Ros_Main_SteadyClockNanos();
    fjt_active_goal_handle = goal_handle;
    s_trackerMayWrite = TRUE;
}

// A refused goal leaves the feedback as it found it: memory it made is released at once, and an
// active goal (the one a busy refusal is about) keeps its feedback untouched.
static void Ros_ActionServer_FJT_ReleaseRefusedFeedback(BOOL madeMemory)
{
    // With memory from an earlier goal and no goal active, only the sizes set by PrepareGoal are
    // taken back, and the buffers stay for the next goal.
    if (madeMemory)
        Ros_ActionServer_FJT_DeleteFeedbackMessage();
    else if (fjt_active_goal_handle == NULL)
        Ros_ActionServer_FJT_ClearFeedbackSizes();
}

static int Ros_ActionServer_FJT_ChooseAbortCode(BOOL fits, BOOL ready, BOOL trajMode, int initResult,
                                                const char** text)
{
    // The checks run from the most basic one down, and the first that fails names the reason. A
    // goal that is too long and also meets a robot that is not ready is reported as too long.
    if (!fits)
    {
        *text = Ros_ActionServer_FJT_InitResultToString(TRAJ_INIT_TOO_MANY_POINTS);
        return TRAJ_INIT_TOO_MANY_POINTS;
    }
    if (!ready)
    {
        // The code is asked for once and then turned into its text, so that the number and the
        // wording in the result describe the same state.
        int code = Ros_Controller_GetNotReadySubcode();
        *text = Ros_ErrorHandling_MotionNotReadyCode_ToString((uint32_t)code);
        return code;
    }
    if (!trajMode)
    {
        *text = Ros_ActionServer_FJT_InitResultToString(TRAJ_INIT_NOT_TRAJ_MODE);
        return TRAJ_INIT_NOT_TRAJ_MODE;
    }
    // 201 and 208 are this server's own verdicts; from the initialisation they say nothing specific.
    const BOOL ownVerdict = initResult == TRAJ_INIT_TOO_MANY_POINTS || initResult == TRAJ_INIT_NOT_TRAJ_MODE;
    *text = ownVerdict ? "Trajectory initialization failed. Generic failure."
                       : Ros_ActionServer_FJT_InitResultToString(initResult);
    return initResult;
}

static void Ros_ActionServer_FJT_AbortAtOnce(rclc_action_goal_handle_t* goal_handle, BOOL fits, BOOL ready,
                                             BOOL trajMode, int initResult)
{
    if (fjt_rejected_goal_handle)
        Ros_ActionServer_FJT_ReleaseResultText();
    fjt_rejected_goal_handle = goal_handle;

    const char* text = NULL;
    int code = Ros_ActionServer_FJT_ChooseAbortCode(fits, ready, trajMode, initResult, &text);
    Ros_ActionServer_FJT_SetResultText(text);
    // Maps an initialisation or not-ready code into the driver's range of negative result codes:
    // 201 becomes -100201 and 208 becomes -100208.
    fjt_result_response.result.error_code = -100000 - code;
    fjt_result_response.status = GOAL_STATE_ABORTED;
    // Set after text, code and status, because ProcessResult sends the response as soon as it sees
    // this flag.
    fjt_result_message_ready = TRUE;

    Ros_Debug_BroadcastMsg("FollowJointTrajectory - Goal request rejected");
    Ros_Debug_BroadcastMsg("The trajectory will be accepted and then immediately aborted");
    Ros_Debug_BroadcastMsg("%s", text);
}

rcl_ret_t Ros_ActionServer_FJT_Goal_Received(rclc_action_goal_handle_t* goal_handle, void* context)
{
    (void)context;
    const control_msgs__action__FollowJointTrajectory_SendGoal_Request* request =
        &g_actionServer_FJT_SendGoal_Request;
    size_t numPoints = request->goal.trajectory.points.size;
    Ros_Debug_BroadcastMsg("Trajectory contains %d points", (int)numPoints);

    // The three conditions are taken once and handed on to the abort path, so the reason reported
    // is the one the decision was based on.
    BOOL trajMode = Ros_MotionControl_IsMotionMode_Trajectory();
    BOOL fits = numPoints <= MAX_NUMBER_OF_POINTS_PER_TRAJ;
    BOOL ready = Ros_Controller_IsMotionReady();

    // The robot is woken only when the energy saving function may be all that stands in the way. A
    // goal that is too long, or that arrives outside trajectory mode, would be refused anyway and
    // must not switch the robot on.
    if (trajMode && fits && !ready && Ros_Controller_IsEcoMode())
    {
        if (Ros_ActionServer_FJT_ReenableFromEcoMode())
            ready = Ros_Controller_IsMotionReady();
    }

    // Means that the initialisation did not run. ChooseAbortCode does not get as far as this value
    // then, because one of its three earlier checks fails first. It must differ from TRAJ_INIT_OK,
    // or a goal that was never armed would pass for a started one.
    int initResult = -1;
    if (fits && ready && trajMode)
    {
        BOOL madeMemory = FALSE;
        // 201 from here is this server's own refusal; it is reported as a generic failure.
        initResult = Ros_ActionServer_FJT_PrepareGoal(&madeMemory) ? Ros_MotionControl_InitTrajectory(request)
                                                                   : TRAJ_INIT_TOO_MANY_POINTS;
        if (initResult == TRAJ_INIT_OK)
            Ros_ActionServer_FJT_ActivateGoal(goal_handle);
        else
            Ros_ActionServer_FJT_ReleaseRefusedFeedback(madeMemory);
    }
    // Covers both ways to fail: a condition that kept the initialisation from running, and an
    // initialisation that refused the trajectory.
    if (initResult != TRAJ_INIT_OK)
        Ros_ActionServer_FJT_AbortAtOnce(goal_handle, fits, ready, trajMode, initResult);
    // Accepted whatever the outcome. A goal rejected at this point would give the client no result
    // message, whereas an accepted and then aborted one carries an error code and a text.
    return RCL_RET_ACTION_GOAL_ACCEPTED;
}

bool Ros_ActionServer_FJT_Goal_Cancel(rclc_action_goal_handle_t* goal_handle, void* context)
{
    (void)goal_handle;
    (void)context;
    Ros_Debug_BroadcastMsg("Goal Canceled");
    // Motion is stopped before the goal is marked complete, so that the cancelled result is not
    // made ready while the driver is still feeding the trajectory. ProcessResult sends that result
    // later.
    Ros_MotionControl_StopMotion(TRUE);
    Ros_ActionServer_FJT_Goal_Complete(FJT_COMPLETE_CANCELLED);
    return true;
}

static void Ros_ActionServer_FJT_Goal_Abort(int code);

//-----------------------------------------------------------------------------
// Progress tracker (increment task)
//-----------------------------------------------------------------------------

void Ros_ActionServer_FJT_ResetProgressTracker()
{
    control_msgs__action__FollowJointTrajectory_Feedback* fb = &feedback_FollowJointTrajectory.feedback;
    // Without memory the data pointers are null, so there is nothing to reset.
    if (!Ros_ActionServer_FJT_FeedbackHoldsMemory())
        return;
    // The positions lock is not taken here. The arrays are free to write because s_trackerMayWrite
    // is still down; ActivateGoal raises it only after this call.
    Ros_PositionMonitor_LockMessages();
    const sensor_msgs__msg__JointState* js = g_messages_PositionMonitor.jointStateAllGroups;
    size_t n = 0;
    if (js)
    {
        // Desired and actual both start from the current joint state, so the first feedback does
        // not show an error left by an earlier goal. Velocities and efforts are cut to the number
        // of positions, or to fewer where the joint state holds fewer.
        n = js->position.size < fb->actual.positions.capacity ? js->position.size
                                                              : fb->actual.positions.capacity;
        memcpy(fb->actual.positions.data, js->position.data, n * sizeof(double));
        memcpy(fb->desired.positions.data, js->position.data, n * sizeof(double));
        size_t nv = js->velocity.size < n ? js->velocity.size : n;
        size_t ne = js->effort.size < n ? js->effort.size : n;
        memcpy(fb->actual.velocities.data, js->velocity.data, nv * sizeof(double));
        memcpy(fb->actual.effort.data, js->effort.data, ne * sizeof(double));
        fb->actual.velocities.size = nv;
        fb->actual.effort.size = ne;
    }
    Ros_PositionMonitor_UnlockMessages();
    // Without a joint state n is 0, which leaves the position arrays empty, and the tracker then
    // writes nothing. These sizes also bound the copies in CopyActuals, so they hold for the whole
    // goal.
    fb->actual.positions.size = n;
    fb->desired.positions.size = n;
    // Cleared over the whole capacity, not just n entries, so no old error remains beyond the
    // joints in use.
    memset(fb->error.positions.data, 0, fb->error.positions.capacity * sizeof(double));
    fb->error.positions.size = n;
    fb->actual.time_from_start.sec = 0;
    fb->actual.time_from_start.nanosec = 0;
}

void Ros_ActionServer_FJT_UpdateProgressTracker(const IncMoveRequest* request)
{
    // Must come before the test of s_trackerMayWrite. If the flag were read first, StopTracker
    // could clear it, find the count at 0 and return while this call went on to write.
    s_trackerWriting++;
    // Only a try: the increment task runs against the interpolation clock and must not wait while
    // the feedback tick holds the record to publish it.
    std::unique_lock<std::mutex> positions(s_feedbackPositionsLock, std::try_to_lock);
    if (positions.owns_lock() && s_trackerMayWrite && fjt_active_goal_handle != NULL)
    {
        control_msgs__action__FollowJointTrajectory_Feedback* fb = &feedback_FollowJointTrajectory.feedback;
        // Runs on across the groups, because the feedback is one flat list of joints. With groups
        // of 6 and 2 axes, the second group's first axis lands at index 6.
        size_t i = 0;
        for (int g = 0; g < g_Ros_Controller.numGroup; g++)
        {
            CtrlGroup* group = g_Ros_Controller.ctrlGroups[g];
            // An empty slot is passed over without advancing i, so it takes no place in the flat
            // list.
            if (!group)
                continue;
            double increment[MAX_PULSE_AXES];
            // The position conversion is applied to an increment in pulses. This relies on it
            // being a plain scaling: 0 pulses have to give 0, or every desired position would be
            // shifted by the offset.
            Ros_CtrlGroup_ConvertToRosPos(group, request->grp[g].inc, increment);
            // Desired is the actual position copied by the last tick plus this one increment.
            // Increments sent between two ticks are not added up; each replaces the one before.
            // The bound on i keeps the write inside the joints the feedback holds.
            for (int a = 0; a < group->numAxes && i < fb->desired.positions.size; a++, i++)
                fb->desired.positions.data[i] = fb->actual.positions.data[i] + increment[a];
        }
    }
    // Released before the count goes down, so when StopTracker sees 0 this call has finished with
    // both the memory and the lock.
    if (positions.owns_lock())
        positions.unlock();
    s_trackerWriting--;
}

//-----------------------------------------------------------------------------
// Feedback tick
//-----------------------------------------------------------------------------

static void Ros_ActionServer_FJT_CopyActuals(control_msgs__action__FollowJointTrajectory_Feedback* fb)
{
    // Runs with s_feedbackPositionsLock already held, so the order is positions lock first,
    // monitor lock second. Code that holds the monitor's lock must not wait for the positions
    // lock, or the two could block each other.
    Ros_PositionMonitor_LockMessages();
    const sensor_msgs__msg__JointState* js = g_messages_PositionMonitor.jointStateAllGroups;
    const tf2_msgs__msg__TFMessage* tf = g_messages_PositionMonitor.transform;
    if (tf && tf->transforms.size > 0)
    {
        // Takes the stamp of the first published transform, so that a receiver can match the
        // feedback with the tf data of the same monitor update.
        fb->header.stamp = tf->transforms.data[0].header.stamp;
    }
    else
    {
        // No transforms are published (no robot in the cell, or tf switched off): stamp with the clock.
        INT64 now = rmw_uros_epoch_nanos();
        fb->header.stamp.sec = (int32_t)(now / 1000000000LL);
        fb->header.stamp.nanosec = (uint32_t)(now % 1000000000LL);
    }
    if (js)
    {
        // Copies no more than both sides hold. The sizes set at activation stay as they are, so a
        // joint state that has become shorter leaves the last known values in the remaining
        // places.
        size_t n =
            js->position.size < fb->actual.positions.size ? js->position.size : fb->actual.positions.size;
        size_t nv =
            js->velocity.size < fb->actual.velocities.size ? js->velocity.size : fb->actual.velocities.size;
        size_t ne = js->effort.size < fb->actual.effort.size ? js->effort.size : fb->actual.effort.size;
        memcpy(fb->actual.positions.data, js->position.data, n * sizeof(double));
        memcpy(fb->actual.velocities.data, js->velocity.data, nv * sizeof(double));
        memcpy(fb->actual.effort.data, js->effort.data, ne * sizeof(double));
    }
    Ros_PositionMonitor_UnlockMessages();
}

void Ros_ActionServer_FJT_ProcessFeedback()
{
    // Once a result is waiting, the goal is over even though its handle is still set. Without the
    // second test the goal would be judged again on every tick until the send succeeded.
    if (fjt_active_goal_handle == NULL || fjt_result_message_ready)
        return;

    control_msgs__action__FollowJointTrajectory_Feedback* fb = &feedback_FollowJointTrajectory.feedback;
    rclc_action_goal_handle_t* active = fjt_active_goal_handle;
    if (Ros_ActionServer_FJT_FeedbackHoldsMemory())
    {
        // Held from the copy of the actual positions until the publish returns, so that desired,
        // actual and error in one message fit together. The lock ends with this block, before the
        // completion code below waits for the tracker.
        std::lock_guard<std::mutex> positions(s_feedbackPositionsLock);
        feedback_FollowJointTrajectory.goal_id = active->goal_id;
        Ros_ActionServer_FJT_CopyActuals(fb);
        // Goes over the capacity, not the size. Only the first `size` entries are published; the
        // rest are within the allocated memory and are not sent.
        for (size_t i = 0; i < fb->error.positions.capacity && i < fb->desired.positions.capacity &&
                           i < fb->actual.positions.capacity;
             i++)
            fb->error.positions.data[i] = fb->desired.positions.data[i] - fb->actual.positions.data[i];
        rclc_action_publish_feedback(active, &feedback_FollowJointTrajectory);
    }

    // The interpolation gave the trajectory up and has dropped every group of it: say why.
    const int abortCode = Ros_MotionControl_TrajectoryAbortCode;
    // Tested first because a dropped trajectory also leaves no data to process. Further down it
    // could pass for a finished one and be judged by its final position instead of reporting why
    // it was given up.
    if (abortCode != TRAJ_INIT_OK)
    {
        Ros_Debug_BroadcastMsg("Trajectory dropped while executing (%d). Aborting.", abortCode);
        Ros_ActionServer_FJT_Goal_Abort(abortCode);
    }
    // Lost readiness without a latched fault (pendant hold, servo off, e-stop, the job paused) would
    // leave the goal waiting for ever with stale increments queued: abort it like a fault.
    else if (Ros_Controller_IsAnyFaultActive() || !Ros_Controller_IsMotionReady())
    {
        Ros_Debug_BroadcastMsg("Alarm/error occurred while executing trajectory. Aborting.");
        // Stops the motion and only then completes the goal, so that no increments of the aborted
        // goal remain to be sent when the robot becomes ready again.
        Ros_MotionControl_StopMotion(FALSE);
        Ros_ActionServer_FJT_Goal_Complete(FJT_COMPLETE_FAULT);
    }
    else if (!Ros_MotionControl_HasDataToProcess())
    {
        // An empty trajectory does not mean a robot at rest: the axes may still be moving towards
        // the last command. While they do, nothing is decided and the next tick looks again. The
        // final positions judged are then those copied earlier in this same call.
        if (Ros_Controller_IsInMotion() == 0)
        {
            Ros_Debug_BroadcastMsg("Trajectory complete");
            Ros_ActionServer_FJT_Goal_Complete(FJT_COMPLETE_FINISHED);
        }
        else
        {
            Ros_Debug_BroadcastMsg("Robot still in motion");
        }
    }
}

//-----------------------------------------------------------------------------
// Completion
//-----------------------------------------------------------------------------

static int Ros_ActionServer_FJT_FindFeedbackJoint(const rosidl_runtime_c__String* name)
{
    const rosidl_runtime_c__String__Sequence* names = &feedback_FollowJointTrajectory.feedback.joint_names;
    // A linear search for an exact match. The index returned is valid for the other per-joint
    // arrays too; -1 means that the feedback does not know the name, and callers skip such an
    // entry.
    for (size_t l = 0; l < names->size; l++)
    {
        if (rosidl_runtime_c__String__are_equal(&names->data[l], name))
            return (int)l;
    }
    return -1;
}

// Appends to the result text without ever writing past its end.
static void Ros_ActionServer_FJT_AppendText(char* text, size_t size, const char* fragment)
{
    // Example with a size of 10: after 7 characters there are 3 bytes left, so two characters and
    // the terminator fit and the fragment is cut. After 9 characters only the terminator's place
    // remains and nothing is written.
    size_t used = strnlen(text, size);
    if (used + 1 < size)
        snprintf(text + used, size - used, "%s", fragment);
}

static void Ros_ActionServer_FJT_FinishChecked()
{
    const control_msgs__action__FollowJointTrajectory_Goal* goal = &g_actionServer_FJT_SendGoal_Request.goal;
    const control_msgs__action__FollowJointTrajectory_Feedback* fb = &feedback_FollowJointTrajectory.feedback;
    // Taken before the checks and their log lines, so the time spent on them does not count as
    // execution time.
    const INT64 now = Ros_Main_SteadyClockNanos();
    const size_t numJoints = fb->joint_names.size;

    // All four arrays follow the feedback's order of joints. The client may list its joints
    // differently, so goal values are matched by name before they are compared.
    double tolerance[FJT_MESSAGE_SEQUENCE_CAPACITY];
    double finalGoal[FJT_MESSAGE_SEQUENCE_CAPACITY];
    double deviation[FJT_MESSAGE_SEQUENCE_CAPACITY];
    BOOL failed[FJT_MESSAGE_SEQUENCE_CAPACITY];
    for (size_t l = 0; l < FJT_MESSAGE_SEQUENCE_CAPACITY; l++)
    {
        tolerance[l] = FJT_DEFAULT_POSITION_TOLERANCE;
        finalGoal[l] = 0;
        deviation[l] = 0;
        failed[l] = FALSE;
    }

    // Tolerances for names the feedback does not know are logged and otherwise ignored. If a joint
    // appears twice, the later entry wins.
    for (size_t k = 0; k < goal->goal_tolerance.size; k++)
    {
        const control_msgs__msg__JointTolerance* entry = &goal->goal_tolerance.data[k];
        Ros_Debug_BroadcastMsg("FJT found position tolerance: %s, %f",
                               entry->name.data ? entry->name.data : "", entry->position);
        int l = Ros_ActionServer_FJT_FindFeedbackJoint(&entry->name);
        if (l >= 0)
        {
            Ros_Debug_BroadcastMsg("FJT using position tolerance: %s", entry->name.data);
            tolerance[l] = entry->position;
        }
    }

    const trajectory_msgs__msg__JointTrajectory* trajectory = &goal->trajectory;
    const trajectory_msgs__msg__JointTrajectoryPoint* last =
        trajectory->points.size > 0 ? &trajectory->points.data[trajectory->points.size - 1] : NULL;
    // Matching by name handles a different order: with trajectory joints B, A and feedback joints
    // A, B, the position at k = 0 goes to l = 1. The loop ends at the shorter of the name and
    // position lists, and does not run for a goal without points.
    for (size_t k = 0; last && k < trajectory->joint_names.size && k < last->positions.size; k++)
    {
        int l = Ros_ActionServer_FJT_FindFeedbackJoint(&trajectory->joint_names.data[k]);
        if (l >= 0)
        {
            finalGoal[l] = last->positions.data[k];
            Ros_Debug_BroadcastMsg("Final Position Goal: %s, %f", trajectory->joint_names.data[k].data,
                                   finalGoal[l]);
        }
    }

    BOOL positionsFailed = FALSE;
    for (size_t l = 0; l < numJoints && l < fb->actual.positions.size; l++)
    {
        double dev = fabs(finalGoal[l] - fb->actual.positions.data[l]);
        // A tolerance of 0 means "not given" and selects the default, while a negative one
        // switches the check off for that joint. With 0.01, a goal of 1.00 and an actual position
        // of 1.02, the deviation of 0.02 fails; a deviation equal to the tolerance passes.
        double tol = tolerance[l] == 0 ? FJT_DEFAULT_POSITION_TOLERANCE : tolerance[l];
        if (tol > 0 && dev > tol)
        {
            positionsFailed = TRUE;
            failed[l] = TRUE;
            deviation[l] = dev;
        }
    }

    // The time planned for the last point is compared with the steady-clock time since activation.
    // The deviation is absolute, so finishing too early counts like finishing too late: a 10 s
    // target reached after 10.3 s deviates by 0.3 s, which a tolerance of 0.5 s accepts.
    INT64 target = last ? Ros_Duration_Msg_To_Nanos(&last->time_from_start) : 0;
    INT64 actual = now - fjt_trajectory_start_time_ns;
    INT64 timeDeviation = llabs(target - actual);
    INT64 timeTolerance = Ros_Duration_Msg_To_Nanos(&goal->goal_time_tolerance);
    // A zero duration is what a client that sets no time tolerance sends, so it selects the
    // default instead of demanding an exact match.
    if (timeTolerance == 0)
    {
        timeTolerance = FJT_DEFAULT_GOAL_TIME_TOLERANCE_NS;
        Ros_Debug_BroadcastMsg("FJT using DEFAULT goal time tolerance: %lld ns", (long long)timeTolerance);
    }
    else
    {
        Ros_Debug_BroadcastMsg("FJT using goal time tolerance: %lld ns", (long long)timeTolerance);
    }
    BOOL timeInside = timeTolerance >= timeDeviation;

    if (!positionsFailed && timeInside)
    {
        Ros_Debug_BroadcastMsg("FJT action successful");
        fjt_result_response.status = fjt_goal_state = GOAL_STATE_SUCCEEDED;
        Ros_ActionServer_FJT_SetResultText("Trajectory completed successfully!");
        fjt_result_response.result.error_code = 0;
    }
    else
    {
        Ros_Debug_BroadcastMsg("FJT action failed");
        fjt_result_response.status = fjt_goal_state = GOAL_STATE_ABORTED;
        char text[FJT_RESULT_TEXT_SIZE];
        memset(text, 0, sizeof(text));
        // Position comes before time. When both are outside their tolerance, the result carries
        // -500301 and names the joints, and the time is not mentioned.
        if (positionsFailed)
        {
            Ros_ActionServer_FJT_AppendText(text, sizeof(text),
                                            "Final position was outside tolerance. Check robot safety-limits "
                                            "that could be inhibiting motion.");
            // Adds one fragment for each joint that failed, for example " [g0_j1: 0.020000
            // deviation]" for a joint of that name. With many failed joints the text ends where
            // the buffer is full.
            for (size_t l = 0; l < numJoints; l++)
            {
                if (!failed[l])
                    continue;
                char fragment[FJT_RESULT_FRAGMENT_SIZE];
                snprintf(fragment, sizeof(fragment), " [%s: %.6f deviation]", fb->joint_names.data[l].data,
                         deviation[l]);
                Ros_ActionServer_FJT_AppendText(text, sizeof(text), fragment);
            }
            fjt_result_response.result.error_code = -500301;
        }
        else
        {
            builtin_interfaces__msg__Duration actualTime;
            Ros_Nanos_To_Duration_Msg(actual, &actualTime);
            snprintf(text, sizeof(text),
                     "Execution time was outside tolerance. Target time was %d.%u seconds. Actual time was "
                     "%d.%u seconds.",
                     (int)(last ? last->time_from_start.sec : 0),
                     (unsigned)(last ? last->time_from_start.nanosec : 0), (int)actualTime.sec,
                     (unsigned)actualTime.nanosec);
            fjt_result_response.result.error_code = -500302;
        }
        Ros_ActionServer_FJT_SetResultText(text);
    }
    Ros_Debug_BroadcastMsg("%s", fjt_result_response.result.error_string.data);
}

// The active goal ends aborted with an initialisation code and its text.
static void Ros_ActionServer_FJT_Goal_Abort(int code)
{
    // StopMotion is not called on this path: it serves a trajectory that the interpolation has
    // already dropped. The tracker is stopped so that no late write reaches a goal that is over.
    Ros_ActionServer_FJT_StopTracker();
    fjt_result_response.status = fjt_goal_state = GOAL_STATE_ABORTED;
    Ros_ActionServer_FJT_SetResultText(Ros_ActionServer_FJT_InitResultToString(code));
    // The same mapping as for a goal refused at the start, so a client reads one set of codes
    // whether the trajectory failed before or during the motion.
    fjt_result_response.result.error_code = -100000 - code;
    Ros_ActionServer_FJT_RetireFeedback();
    fjt_result_message_ready = TRUE;
    Ros_Debug_BroadcastMsg("%s", fjt_result_response.result.error_string.data);
    Ros_Debug_BroadcastMsg("FJT action complete");
}

void Ros_ActionServer_FJT_Goal_Complete(int kind)
{
    // The active handle is left in place on purpose: ProcessResult needs it to address the result
    // and clears it after the send. A cancelled or faulted goal is not checked against its
    // tolerances, as it was not meant to reach its end.
    switch (kind)
    {
    case FJT_COMPLETE_CANCELLED:
        fjt_result_response.status = fjt_goal_state = GOAL_STATE_CANCELED;
        Ros_ActionServer_FJT_SetResultText("Goal was cancelled by the user.");
        fjt_result_response.result.error_code = -500300;
        Ros_ActionServer_FJT_RetireFeedback();
        break;
    case FJT_COMPLETE_FAULT:
        fjt_result_response.status = fjt_goal_state = GOAL_STATE_ABORTED;
        Ros_ActionServer_FJT_SetResultText(
            "Goal was aborted due to an alarm or error (check RobotStatus messages).");
        fjt_result_response.result.error_code = -100303;
        Ros_ActionServer_FJT_RetireFeedback();
        break;
    case FJT_COMPLETE_FINISHED:
        // Three steps in a fixed order: stop the writes, judge the goal, then retire the feedback.
        // Retiring sets the sizes to 0, so doing it before the check would leave no joint to
        // compare and any final position would pass.
        Ros_ActionServer_FJT_StopTracker();
        Ros_ActionServer_FJT_FinishChecked();
        Ros_ActionServer_FJT_RetireFeedback();
        break;
    default:
        break;
    }
    // Comes after the result is complete. From here on ProcessFeedback leaves the goal alone and
    // ProcessResult may send.
    fjt_result_message_ready = TRUE;
    Ros_Debug_BroadcastMsg("FJT action complete");
}

//-----------------------------------------------------------------------------
// Result sending
//-----------------------------------------------------------------------------

void Ros_ActionServer_FJT_ProcessResult()
{
    rclc_action_goal_handle_t* active = fjt_active_goal_handle;
    rclc_action_goal_handle_t* handle = NULL;
    rcl_action_goal_state_t status = GOAL_STATE_ABORTED;
    if (active && fjt_result_message_ready)
    {
        handle = active;
        status = (rcl_action_goal_state_t)fjt_goal_state;
    }
    else if (fjt_rejected_goal_handle && fjt_result_message_ready)
    {
        handle = fjt_rejected_goal_handle;
        status = GOAL_STATE_ABORTED;
    }
    else
    {
        return;
    }

    // The text, handle and flag are given up only once the send has succeeded. After a failure all
    // three stay as they are, so the next call tries again with the same result.
    if (rclc_action_send_result(handle, status, &fjt_result_response) == RCL_RET_OK)
    {
        Ros_ActionServer_FJT_ReleaseResultText();
        // `active` was read once at the top, so this comparison tells which of the two handles the
        // result went to, and only that one is cleared.
        if (handle == active)
            fjt_active_goal_handle = NULL;
        else
            fjt_rejected_goal_handle = NULL;
        fjt_result_message_ready = FALSE;
    }
}
