/*
 * Mirrors a fixed set of controller inputs into a shared cache, reacts when one of them changes,
 * and publishes the resulting robot status to ROS. The input addresses are filled in first,
 * because each later read depends on them. After that, every update reads all inputs at once,
 * stores and handles the changes, and fills and publishes the status message under one lock. The
 * status tests work from the cache, so their answers are as recent as the last successful read.
 * Initialisation builds the motion groups before loading calibration into them and before starting
 * the increment task that walks them; clean-up removes that task before it frees the groups.
 */
#include "ControllerStatusIO.h"

#include "CommunicationExecutor.h"
#include "ConfigFile.h"
#include "Debug.h"
#include "ErrorHandling.h"
#include "MotionControl.h"
#include "PositionMonitor.h"
#include "Ros_qvGetRobotCalibrationData.h"
#include "main.h"

#include <mutex>
#include <rclc/publisher.h>
#include <rmw_microros/rmw_microros.h>
#include <rosidl_runtime_c/primitives_sequence_functions.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <velarix2_interfaces/msg/motion_ready_enum.h>

// Shared by the start-up, executor and increment tasks. A slot in ctrlGroups may be NULL, either
// beyond numGroup or after a failed creation, so code that walks the slots has to test each one.
Controller g_Ros_Controller;
rcl_publisher_t g_publishers_RobotStatus;
// NULL means that there is nothing to publish; the update and the motion-possible query both test
// for it under g_statusUpdateLock.
industrial_msgs__msg__RobotStatus* g_messages_RobotStatus = NULL;

namespace
{
// The position in this table is the signal's index: entry i supplies the address whose value lands
// in ioStatus[i]. Inserting or moving an entry without the same change to ControllerStatusSignal
// would make the status tests read the wrong inputs.
const UINT32 STATUS_INPUT_ADDRESSES[IO_STATUS_MAX] = {
    50010, 50011, 50012, 50013, // alarm inputs
    50014,                      // error
    50054,                      // play
    50053,                      // teach
    80011,                      // remote
    50070,                      // operating
    50071,                      // hold
    50073,                      // servo on
    80025, 80026, 80027,        // e-stop circuits (1 = closed)
    11120,                      // the job waits for ROS (our own output, read back)
    50727,                      // eco mode
    50052,                      // continuous cycle
    81702, 81703,               // PFL events
    15120,                      // PFL avoidance
    15124, 15125,               // PFL avoidance qualifiers
};

const int INC_MOVE_TASK_PRIORITY = 1;
const int TASK_STACK_DEFAULT = 0;
const int ALARM_TASK_CREATE = 8010;
const int SUBCODE_TASK_CREATE_INC_MOVE = 2;
const int ALARM_WARNING = 8013;
const int SUBCODE_WARNING_NO_CALIBRATION = 16;
const int SUBCODE_FATAL_TOO_MANY_GROUPS = 18;
const int SUBCODE_FATAL_ROBOT_STATUS_PUBLISHER = 10;
const int MAX_CALIBRATION_FILES = 32;
const int MAX_ROBOT_GROUP_ID = 7;
// Sizes both the local alarm array and the message's code sequence: up to four alarms plus one
// error.
const int MAX_ERROR_CODES = 5;
const int MAX_REPORTED_ALARMS = 4;
// A difference of exactly 10 pulses between feedback and command still counts as standing still;
// 11 counts as moving.
const int IN_MOTION_TOLERANCE_PULSES = 10;
const int MASTER_TASK = 0;
// Covers 32 characters and the terminator, so a full-length name is compared to its end and a
// shared prefix is not a match.
const int JOB_NAME_COMPARE_LENGTH = 33;

const int8_t ROBOT_MODE_MANUAL = 1;
const int8_t ROBOT_MODE_AUTO = 2;

// The update runs in the start-up task, the executor task and the increment task; two at once would
// interleave their edge reactions and fill the published message together.
std::mutex g_statusUpdateLock;

BOOL Ros_Controller_Input(ControllerStatusSignal index)
{
    return g_Ros_Controller.ioStatus[index].load() != 0;
}

unsigned long long Ros_Controller_FreeBytes()
{
    return (unsigned long long)qvNumBytesFree();
}

// Judges the whole new snapshot instead of the cache, which is only partly updated at this point.
// If alarm 0 falls while alarm 1 rises in the same read, the cache still shows no alarm 1 when
// alarm 0 is handled, and the latch would be dropped too early.
void Ros_Controller_OnAlarmInputChanged(const UINT16 newStatus[IO_STATUS_MAX])
{
    BOOL anyAlarm = FALSE;
    for (int i = IO_FEEDBACK_ALARM_0; i <= IO_FEEDBACK_ALARM_3; i++)
        if (newStatus[i] != 0)
            anyAlarm = TRUE;

    if (anyAlarm)
    {
        Ros_MotionControl_ClearQ_All();
        // Remembers that an alarm was seen, so that the resets below run once when the last alarm
        // input falls. If two inputs fall in one read, the first does the resets and the second
        // finds the latch already cleared.
        g_Ros_Controller.bAlarmLatched = TRUE;
    }
    else if (g_Ros_Controller.bAlarmLatched)
    {
        // Clearing the controller's alarms also clears what latched with them.
        Ros_Controller_Reset_PflDuringRosMove();
        Ros_Controller_Reset_QvIncMoveError();
        g_Ros_Controller.bAlarmLatched = FALSE;
    }
}

// Called for rising and falling edges alike; the condition decides whether anything happens. An
// event outside the job's wait for ROS sets no latch, although the status tests still report it
// while its inputs are on.
void Ros_Controller_OnPflInputChanged()
{
    if (g_Ros_Controller.bPFLEnabled && Ros_Controller_IsWaitingRos() && Ros_Controller_IsPflActive())
    {
        // Keeps Ros_Controller_IsPflActive true after the inputs have dropped, so motion stays
        // blocked until the latch is reset, for instance by clearing an alarm.
        g_Ros_Controller.bPFLduringRosMove = TRUE;
        Ros_MotionControl_ClearQ_All();
    }
}

// Turns levels into edges: an input that keeps its value causes no reaction, so a standing alarm
// does not clear the queues on every update. The caller holds g_statusUpdateLock.
void Ros_Controller_ReactToChanges(const UINT16 newStatus[IO_STATUS_MAX])
{
    for (int i = 0; i < IO_STATUS_MAX; i++)
    {
        if (newStatus[i] == g_Ros_Controller.ioStatus[i].load())
            continue;
        // Stored before the switch because the PFL handler asks the status tests, and those read
        // the cache.
        g_Ros_Controller.ioStatus[i] = newStatus[i];

        switch (i)
        {
        case IO_FEEDBACK_ALARM_0:
        case IO_FEEDBACK_ALARM_1:
        case IO_FEEDBACK_ALARM_2:
        case IO_FEEDBACK_ALARM_3:
            Ros_Controller_OnAlarmInputChanged(newStatus);
            break;
        case IO_FEEDBACK_WAITING_ROS:
            // Only the falling edge matters here; entering the wait leaves the queues alone.
            if (newStatus[i] == 0)
                Ros_MotionControl_ClearQ_All(); // the job left its wait
            break;
        case IO_FEEDBACK_PFL_EVENT_0:
        case IO_FEEDBACK_PFL_EVENT_1:
        case IO_FEEDBACK_PFL_AVOIDING:
            Ros_Controller_OnPflInputChanged();
            break;
        default:
            break;
        }
    }
}

// Writes into the one shared message, so the caller must hold the lock and have checked that the
// message exists.
void Ros_Controller_FillRobotStatus(int64_t nanos, BOOL ready)
{
    industrial_msgs__msg__RobotStatus* msg = g_messages_RobotStatus;
    Ros_Nanos_To_Time_Msg(nanos, &msg->header.stamp);
    msg->drives_powered.val = Ros_Controller_IsServoOn() ? 1 : 0;
    msg->e_stopped.val = Ros_Controller_IsEStop() ? 1 : 0;
    // Ros_Controller_IsInMotion can also return -1 when the queue state could not be determined;
    // that is reported as moving rather than as standing still.
    msg->in_motion.val = (Ros_Controller_IsInMotion() != 0) ? 1 : 0;
    // Anything other than play is reported as manual, even if the teach input is off as well.
    msg->mode.val = Ros_Controller_IsPlay() ? ROBOT_MODE_AUTO : ROBOT_MODE_MANUAL;
    msg->motion_possible.val = ready ? 1 : 0;
    msg->in_error.val = Ros_Controller_IsAnyFaultActive() ? 1 : 0;
    // Emptied before the early return, otherwise the codes of an earlier fault would be published
    // again once the robot is ready.
    msg->error_codes.size = 0;

    // Being ready already implies that neither an alarm nor an error input is on, so the
    // controller need not be asked for codes.
    if (ready)
        return;
    UINT16 activeAlarms[MAX_ERROR_CODES];
    memset(activeAlarms, 0, sizeof(activeAlarms));
    int count = Ros_Controller_GetActiveAlarmCodes(activeAlarms);
    if (count < 0)
    {
        Ros_Debug_BroadcastMsg("Error retrieving active alarms: %d", count);
        return;
    }
    // Keeps the copy within the room the sequence really has: with a capacity of 0, five codes are
    // cut to none instead of being written through an unallocated buffer.
    if ((size_t)count > msg->error_codes.capacity)
        count = (int)msg->error_codes.capacity;
    for (int i = 0; i < count; i++)
        msg->error_codes.data[i] = (int32_t)activeAlarms[i];
    msg->error_codes.size = count;
}

// Names count from 1 while the indexes count from 0: groupNo 1 and axis 0 give "group_2/joint_1".
// The caller must keep numAxes within the eight joint slots that a group has in the settings.
void Ros_Controller_CreateDefaultJointNames(int groupNo, int numAxes)
{
    for (int axis = 0; axis < numAxes; axis++)
        snprintf(g_nodeConfigSettings.joint_names[groupNo][axis], MAX_JOINT_NAME_LENGTH, "group_%d/joint_%d",
                 groupNo + 1, axis + 1);
}

// Visits every slot, not just the existing groups, so that unused ones are NULL for clean-up and
// the calibration check. A group that fails to build makes the result FALSE, but the remaining
// groups are still created.
BOOL Ros_Controller_CreateGroups()
{
    BOOL ok = TRUE;
    // An unconfigured first name means the user wants default names for every group.
    BOOL bDefaultNames = (g_nodeConfigSettings.joint_names[0][0][0] == '\0');
    g_Ros_Controller.totalAxesCount = 0;

    for (int groupNo = 0; groupNo < MAX_CONTROLLABLE_GROUPS; groupNo++)
    {
        g_Ros_Controller.ctrlGroups[groupNo] = NULL;
        if (groupNo >= g_Ros_Controller.numGroup)
            continue;

        CtrlGroup* group = Ros_CtrlGroup_Create(groupNo, groupNo == g_Ros_Controller.numGroup - 1,
                                                (float)g_Ros_Controller.interpolPeriod);
        g_Ros_Controller.ctrlGroups[groupNo] = group;
        if (group != NULL)
        {
            // Starts the group's previous position at what the controller is commanding now, so
            // later steps have a real reference.
            Ros_CtrlGroup_GetPulsePosCmd(group, group->prevPulsePos);
            g_Ros_Controller.totalAxesCount += group->numAxes;
            // Uses the choice made before the loop. The first group's defaults fill
            // joint_names[0][0], so testing that name again here would leave the later groups
            // without names.
            if (bDefaultNames)
                Ros_Controller_CreateDefaultJointNames(groupNo, group->numAxes);
            Ros_CtrlGroup_UpdateJointNamesInTorvOrder(group);
        }
        else
            ok = FALSE;
        Ros_Debug_BroadcastMsg("Created ctrl group %d, memfree = (%d) bytes", groupNo, (int)qvNumBytesFree());
    }
    return ok;
}

// Needs the groups to exist, because the poses are stored in them. Missing calibration does not
// fail initialisation; it leads at most to a warning alarm.
void Ros_Controller_LoadCalibration()
{
    const char* function = "Ros_Controller_Initialize";
    BOOL bLoaded = Ros_Controller_LoadGroupCalibrationData(&g_Ros_Controller);
    BOOL bWarn = Ros_Controller_ShouldWarnNoCalibDataLoaded(&g_Ros_Controller, bLoaded,
                                                            g_nodeConfigSettings.publish_tf);
    Ros_Debug_BroadcastMsg("%s: calib loaded ok: %s, should warn: %s", function, bLoaded ? "yes" : "no",
                           bWarn ? "yes" : "no");
    if (!bWarn)
        return;
    if (g_nodeConfigSettings.ignore_missing_calib_data)
        Ros_Debug_BroadcastMsg("%s: ignoring absence of calibration data (or load failure) as configured",
                               function);
    else
    {
        qvSetAlarm(ALARM_WARNING, "No calibration: invalid TF", SUBCODE_WARNING_NO_CALIBRATION);
        Ros_Debug_BroadcastMsg(
            "%s: no calibration files loaded: TF potentially incorrect, posting warning (disable "
            "with 'ignore_missing_calib_data')",
            function);
    }
}

// The publisher is set up before the message, since a non-null message is what the status update
// takes as the sign that it can publish. Failure of either is fatal.
void Ros_Controller_CreateRobotStatusPublisher()
{
    g_publishers_RobotStatus = rcl_get_zero_initialized_publisher();
    rcl_ret_t ret =
        rclc_publisher_init(&g_publishers_RobotStatus, &g_microRosNodeInfo.node,
                            ROSIDL_GET_MSG_TYPE_SUPPORT(industrial_msgs, msg, RobotStatus), "robot_status",
                            Ros_ConfigFile_To_Rmw_Qos_Profile(g_nodeConfigSettings.qos_robot_status));
    velarixAssert(ret == RCL_RET_OK, SUBCODE_FATAL_ROBOT_STATUS_PUBLISHER);

    g_messages_RobotStatus = industrial_msgs__msg__RobotStatus__create();
    velarixAssert(g_messages_RobotStatus != NULL, SUBCODE_FATAL_ROBOT_STATUS_PUBLISHER);
    // A newly created message has no storage for codes, so the full room is allocated once here
    // and later updates only change the size.
    rosidl_runtime_c__int32__Sequence__init(&g_messages_RobotStatus->error_codes, MAX_ERROR_CODES);
    // Sequence initialisation sets the size to the full capacity; without this line the message
    // would start with five zero codes.
    g_messages_RobotStatus->error_codes.size = 0;
}

// The ten unused parameters are the signature that qvCreateTask passes its arguments to.
void Ros_Controller_IncMoveTask(QV_TASK_ARG, QV_TASK_ARG, QV_TASK_ARG, QV_TASK_ARG, QV_TASK_ARG, QV_TASK_ARG,
                                QV_TASK_ARG, QV_TASK_ARG, QV_TASK_ARG, QV_TASK_ARG)
{
    Ros_MotionControl_IncMoveLoopStart();
}

BOOL Ros_Controller_StartIncMoveTask()
{
    // A handle of -1 means that no task exists; any other value makes this call a no-op, so a
    // second increment task is not started beside the first.
    if (g_Ros_Controller.tidIncMoveThread != -1)
        return TRUE;
    Ros_Debug_BroadcastMsg("Creating new task: IncMoveTask");
    int tid = qvCreateTask(INC_MOVE_TASK_PRIORITY, TASK_STACK_DEFAULT, Ros_Controller_IncMoveTask, 0, 0, 0, 0,
                           0, 0, 0, 0, 0, 0);
    if (tid != ERROR)
    {
        g_Ros_Controller.tidIncMoveThread = tid;
        return TRUE;
    }
    Ros_Debug_BroadcastMsg("Failed to create task for incremental-motion.  Check robot parameters.");
    g_Ros_Controller.tidIncMoveThread = -1;
    Ros_Controller_SetIOState(SIG_DRIVER_FAILURE, 1);
    qvSetAlarm(ALARM_TASK_CREATE, "Velarix2 FAILED TO CREATE TASK", SUBCODE_TASK_CREATE_INC_MOVE);
    return FALSE;
}

// For the log only: a failed query is reported and has no effect on the result of initialisation.
void Ros_Controller_LogEcoMode()
{
    ECO_MODE_INFO ecoMode;
    memset(&ecoMode, 0, sizeof(ecoMode));
    if (GP_getEcoModesettings(&ecoMode) != 0)
    {
        Ros_Debug_BroadcastMsg("Couldn't retrieve eco-mode settings");
        return;
    }
    Ros_Debug_BroadcastMsg("Eco-mode: %sabled", ecoMode.enabled ? "en" : "dis");
    if (ecoMode.enabled)
        Ros_Debug_BroadcastMsg("Eco-mode: timeout: %u %s", (unsigned)ecoMode.timeout,
                               ecoMode.timeUnit == ECO_UNIT_SECONDS ? "sec" : "min");
}
} // namespace

// Gives the readiness last written to the message, not a fresh test of the inputs. On FALSE,
// *possible is left untouched, so the caller must look at the return value first.
BOOL Ros_Controller_GetPublishedMotionPossible(BOOL* possible)
{
    // An update may hold the lock through a publish that waits for the network; the caller checks
    // again after its next spin, so it passes this time rather than wait.
    std::unique_lock<std::mutex> guard(g_statusUpdateLock, std::try_to_lock);
    // The pointer is tested after the lock is taken because clean-up destroys the message and
    // clears the pointer under that same lock.
    if (!guard.owns_lock() || g_messages_RobotStatus == NULL)
        return FALSE;
    *possible = g_messages_RobotStatus->motion_possible.val != 0 ? TRUE : FALSE;
    return TRUE;
}

//-------------------------------------------------------------------
// Initialisation and clean-up of a pass
//-------------------------------------------------------------------
BOOL Ros_Controller_Initialize()
{
    unsigned long long freeBefore = Ros_Controller_FreeBytes();
    Ros_Debug_BroadcastMsg("Initializing controller");
    // Collects failures instead of returning at the first one, so the remaining steps still run
    // and log their findings. Too many groups, a failed publisher and a failed increment task are
    // the exceptions that end the sequence early.
    BOOL ok = TRUE;

    g_Ros_Controller.bStopMotion = FALSE;
    BOOL bPflEnabled = FALSE;
    if (GP_isPflEnabled(&bPflEnabled) != 0)
        ok = FALSE;
    g_Ros_Controller.bPFLEnabled = bPflEnabled;
    if (g_Ros_Controller.bPFLEnabled)
        Ros_Debug_BroadcastMsg("System has PFL Enabled");

    // Faults latched in an earlier pass must not block motion in this one.
    g_Ros_Controller.bPFLduringRosMove = FALSE;
    g_Ros_Controller.bIncMoveError = FALSE;
    g_Ros_Controller.bAlarmLatched = FALSE;

    UINT16 interpolPeriod = 0;
    if (GP_getInterpolationPeriod(&interpolPeriod) != 0)
        ok = FALSE;
    // Has to be known before the groups are created, as each one receives it.
    g_Ros_Controller.interpolPeriod = interpolPeriod;
    // Every speed and increment of the driver is per interpolation period; 0 would divide by zero.
    if (interpolPeriod == 0)
    {
        Ros_Debug_BroadcastMsg("Invalid interpolation period: %d ms", (int)interpolPeriod);
        ok = FALSE;
    }

    g_Ros_Controller.numGroup = GP_getNumberOfGroups();
    Ros_Debug_BroadcastMsg("Number of motion groups: %d (max supported: %d)", (int)g_Ros_Controller.numGroup,
                           MAX_CONTROLLABLE_GROUPS);
    if (g_Ros_Controller.numGroup <= 0)
        ok = FALSE;
    // The group tables have a fixed number of slots, so a larger system cannot be represented and
    // start-up stops here.
    velarixAssert(g_Ros_Controller.numGroup <= MAX_CONTROLLABLE_GROUPS, SUBCODE_FATAL_TOO_MANY_GROUPS);

    if (!Ros_Controller_CreateGroups())
        ok = FALSE;

    Ros_Controller_LoadCalibration();
    Ros_Controller_CreateRobotStatusPublisher();

    // Started after the groups are in place, since the task walks them. On failure the helper has
    // already raised the driver-failure signal and an alarm, so this only returns.
    if (!Ros_Controller_StartIncMoveTask())
        return FALSE;

    Ros_Controller_LogEcoMode();

    // Exactly one of the two signals is raised here, telling the controller side how
    // initialisation ended.
    if (ok)
        Ros_Controller_SetIOState(SIG_INIT_DONE, 1);
    else
    {
        Ros_Controller_SetIOState(SIG_DRIVER_FAILURE, 1);
        Ros_Debug_BroadcastMsg("Failure to initialize controller");
    }
    Ros_Debug_LogMemoryChange("Ros_Controller_Initialize", "ctrlr_init", freeBefore);
    return ok;
}

void Ros_Controller_Cleanup()
{
    unsigned long long freeBefore = Ros_Controller_FreeBytes();

    // The increment task walks the groups and their queues every cycle: it must be gone before they are.
    int tid = g_Ros_Controller.tidIncMoveThread;
    if (tid != -1 && qvDeleteTask(tid) != OK)
        Ros_Debug_BroadcastMsg("Failed to delete task IncMoveTask (%d)", tid);
    g_Ros_Controller.tidIncMoveThread = -1;

    for (int groupNo = 0; groupNo < MAX_CONTROLLABLE_GROUPS; groupNo++)
    {
        CtrlGroup* group = g_Ros_Controller.ctrlGroups[groupNo];
        if (group == NULL)
            continue;
        Ros_Debug_BroadcastMsg("Cleanup control group %d", groupNo + 1);
        // The group first releases what it holds, then its slot is cleared and its own memory is
        // freed; a NULL slot makes later walks skip it.
        Ros_CtrlGrp_Cleanup(group);
        g_Ros_Controller.ctrlGroups[groupNo] = NULL;
        qvFree(group);
    }

    Ros_Debug_BroadcastMsg("Cleanup publisher robot status");
    rcl_ret_t ret = rcl_publisher_fini(&g_publishers_RobotStatus, &g_microRosNodeInfo.node);
    if (ret != RCL_RET_OK)
        Ros_Debug_BroadcastMsg("Failed cleaning up robot status publisher: %d", (int)ret);

    {
        // Keeps a reader from looking at the message while it is being destroyed. The NULL pointer
        // then tells later updates and queries that there is no message.
        std::lock_guard<std::mutex> guard(g_statusUpdateLock);
        industrial_msgs__msg__RobotStatus__destroy(g_messages_RobotStatus);
        g_messages_RobotStatus = NULL;
    }
    Ros_Debug_LogMemoryChange("Ros_Controller_Cleanup", "ctrlr_fini", freeBefore);
}

//-------------------------------------------------------------------
// Status inputs
//-------------------------------------------------------------------
BOOL Ros_Controller_StatusRead(UINT16 ioStatus[IO_STATUS_MAX])
{
    // Reads all inputs in one call, in table order, directly from the controller; updating the
    // cache is left to the caller.
    return qvReadIO(g_Ros_Controller.ioStatusAddr, ioStatus, IO_STATUS_MAX) == 0;
}

BOOL Ros_Controller_StatusInit()
{
    // Must come before the wait below, whose reads use these addresses.
    for (int i = 0; i < IO_STATUS_MAX; i++)
        g_Ros_Controller.ioStatusAddr[i].ulAddr = STATUS_INPUT_ADDRESSES[i];
    return Ros_Controller_WaitInitReady();
}

// Blocks until no alarm input is on. It sleeps before testing, so even a start without alarms
// waits one period, and the test is made only after a read has been attempted.
BOOL Ros_Controller_WaitInitReady()
{
    do
    {
        Ros_Debug_BroadcastMsg("Waiting for robot alarms to clear...");
        Ros_Sleep(2500);
        UINT16 status[IO_STATUS_MAX];
        // Preloads the cached values, so a read that fails without writing anything leaves the
        // last known state rather than uninitialised memory.
        for (int i = 0; i < IO_STATUS_MAX; i++)
            status[i] = g_Ros_Controller.ioStatus[i].load();
        Ros_Controller_StatusRead(status);
        // Stored directly, without the edge reactions: this is the baseline against which the
        // first regular update looks for changes.
        for (int i = 0; i < IO_STATUS_MAX; i++)
            g_Ros_Controller.ioStatus[i] = status[i];
    } while (Ros_Controller_IsAlarm());
    return TRUE;
}

BOOL Ros_Controller_IoStatusUpdate()
{
    std::lock_guard<std::mutex> guard(g_statusUpdateLock);

    // Evaluated on the old cache, before the read, so that the comparison further down can detect
    // the moment the robot becomes ready.
    BOOL bWasReady = Ros_Controller_IsMotionReady();
    // Taken right before the read, so the stamp describes when the inputs were sampled rather than
    // when the message was filled.
    int64_t nanos = rmw_uros_epoch_nanos();

    UINT16 newStatus[IO_STATUS_MAX];
    memset(newStatus, 0, sizeof(newStatus));
    // A failed read leaves the cache as it was and publishes nothing, so zeros are not mistaken
    // for real input changes.
    if (!Ros_Controller_StatusRead(newStatus))
        return FALSE;

    Ros_Controller_ReactToChanges(newStatus);

    BOOL bReady = Ros_Controller_IsMotionReady();
    if (!bWasReady && bReady)
        Ros_Debug_BroadcastMsg("Robot job is ready for ROS commands.");

    // Tested after the reactions: queues are cleared and faults latched even while there is no
    // publisher.
    if (g_messages_RobotStatus == NULL)
        return TRUE; // no publisher in this pass (yet)
    Ros_Controller_FillRobotStatus(nanos, bReady);
    rcl_publish(&g_publishers_RobotStatus, g_messages_RobotStatus, NULL);
    return TRUE;
}

//-------------------------------------------------------------------
// Status tests
//-------------------------------------------------------------------
BOOL Ros_Controller_IsAlarm()
{
    return Ros_Controller_Input(IO_FEEDBACK_ALARM_0) || Ros_Controller_Input(IO_FEEDBACK_ALARM_1) ||
           Ros_Controller_Input(IO_FEEDBACK_ALARM_2) || Ros_Controller_Input(IO_FEEDBACK_ALARM_3);
}

BOOL Ros_Controller_IsError()
{
    return Ros_Controller_Input(IO_FEEDBACK_ERROR);
}

BOOL Ros_Controller_IsPlay()
{
    return Ros_Controller_Input(IO_FEEDBACK_PLAY);
}

BOOL Ros_Controller_IsTeach()
{
    return Ros_Controller_Input(IO_FEEDBACK_TEACH);
}

BOOL Ros_Controller_IsRemote()
{
    return Ros_Controller_Input(IO_FEEDBACK_REMOTE);
}

BOOL Ros_Controller_IsOperating()
{
    return Ros_Controller_Input(IO_FEEDBACK_OPERATING);
}

BOOL Ros_Controller_IsHold()
{
    return Ros_Controller_Input(IO_FEEDBACK_HOLD);
}

BOOL Ros_Controller_IsServoOn()
{
    // Resting in eco mode, the servos are as good as off.
    return Ros_Controller_Input(IO_FEEDBACK_SERVO_ON) && !Ros_Controller_IsEcoMode();
}

BOOL Ros_Controller_IsEcoMode()
{
    return Ros_Controller_Input(IO_FEEDBACK_ECO_MODE);
}

BOOL Ros_Controller_IsEStop()
{
    // The circuits read 1 while closed; any open one is an e-stop.
    return !(Ros_Controller_Input(IO_FEEDBACK_ESTOP_0) && Ros_Controller_Input(IO_FEEDBACK_ESTOP_1) &&
             Ros_Controller_Input(IO_FEEDBACK_ESTOP_2));
}

BOOL Ros_Controller_IsWaitingRos()
{
    return Ros_Controller_Input(IO_FEEDBACK_WAITING_ROS);
}

BOOL Ros_Controller_IsContinuousCycle()
{
    return Ros_Controller_Input(IO_FEEDBACK_CONTINUOUS_CYCLE);
}

BOOL Ros_Controller_IsPflActive()
{
    // Without PFL on the system, its inputs and the latch are both ignored.
    if (!g_Ros_Controller.bPFLEnabled)
        return FALSE;
    if (g_Ros_Controller.bPFLduringRosMove)
        return TRUE;
    if (Ros_Controller_Input(IO_FEEDBACK_PFL_EVENT_0) || Ros_Controller_Input(IO_FEEDBACK_PFL_EVENT_1))
        return TRUE;
    // Avoidance alone is not enough: with the avoiding input on and both qualifiers off the result
    // is FALSE, and one qualifier makes it TRUE.
    return Ros_Controller_Input(IO_FEEDBACK_PFL_AVOIDING) &&
           (Ros_Controller_Input(IO_FEEDBACK_PFL_AVOID_QUALIFIER_0) ||
            Ros_Controller_Input(IO_FEEDBACK_PFL_AVOID_QUALIFIER_1));
}

BOOL Ros_Controller_IsQvIncMoveErrorActive()
{
    return g_Ros_Controller.bIncMoveError == 1;
}

// An e-stop is not counted here; the status message carries it in a field of its own.
BOOL Ros_Controller_IsAnyFaultActive()
{
    return Ros_Controller_IsAlarm() || Ros_Controller_IsError() || Ros_Controller_IsQvIncMoveErrorActive() ||
           Ros_Controller_IsPflActive();
}

// Defined through the reason code, so the readiness flag and the reported reason follow the same
// tests.
BOOL Ros_Controller_IsMotionReady()
{
    return Ros_Controller_GetNotReadySubcode() == velarix2_interfaces__msg__MotionReadyEnum__READY;
}

// Returns the first reason that applies, so the order is the priority: an alarm with the servos
// off is reported as an alarm, not as servo off. A new condition belongs where its reason should
// outrank those after it.
INT32 Ros_Controller_GetNotReadySubcode()
{
    if (Ros_Controller_IsAlarm())
        return velarix2_interfaces__msg__MotionReadyEnum__NOT_READY_ALARM;
    if (Ros_Controller_IsError())
        return velarix2_interfaces__msg__MotionReadyEnum__NOT_READY_ERROR;
    if (Ros_Controller_IsEStop())
        return velarix2_interfaces__msg__MotionReadyEnum__NOT_READY_ESTOP;
    if (!Ros_Controller_IsPlay())
        return velarix2_interfaces__msg__MotionReadyEnum__NOT_READY_NOT_PLAY;
    if (!Ros_Controller_IsContinuousCycle())
        return velarix2_interfaces__msg__MotionReadyEnum__NOT_READY_NOT_CONT_CYCLE_MODE;
    if (!Ros_Controller_IsRemote())
        return velarix2_interfaces__msg__MotionReadyEnum__NOT_READY_NOT_REMOTE;
    if (!Ros_Controller_IsServoOn())
        return velarix2_interfaces__msg__MotionReadyEnum__NOT_READY_SERVO_OFF;
    if (Ros_Controller_IsHold())
        return velarix2_interfaces__msg__MotionReadyEnum__NOT_READY_HOLD;
    if (Ros_Controller_IsPflActive())
        return velarix2_interfaces__msg__MotionReadyEnum__NOT_READY_PFL_ACTIVE;
    if (Ros_Controller_IsQvIncMoveErrorActive())
        return velarix2_interfaces__msg__MotionReadyEnum__NOT_READY_INC_MOVE_ERROR;
    if (!Ros_Controller_IsOperating())
        return velarix2_interfaces__msg__MotionReadyEnum__NOT_READY_JOB_NOT_STARTED;
    // The one test that queries the controller instead of the cache; it is reached only when all
    // the conditions before it hold.
    if (!Ros_Controller_MasterTaskIsJobName(g_nodeConfigSettings.scriva_job_name))
        return velarix2_interfaces__msg__MotionReadyEnum__NOT_READY_OTHER_PROGRAM_RUNNING;
    if (!Ros_Controller_IsWaitingRos())
        return velarix2_interfaces__msg__MotionReadyEnum__NOT_READY_NOT_ON_WAIT_CMD;
    return velarix2_interfaces__msg__MotionReadyEnum__READY;
}

BOOL Ros_Controller_MasterTaskIsJobName(const char* jobName)
{
    QV_CUR_JOB_SEND_DATA request;
    QV_CUR_JOB_RSP_DATA reply;
    memset(&request, 0, sizeof(request));
    // If the query fills in nothing, the name stays empty and cannot match a configured job name
    // that is not empty.
    memset(&reply, 0, sizeof(reply));
    request.sTaskNo = MASTER_TASK;
    qvGetCurJob(&request, &reply);
    return strncmp(reply.cJobName, jobName, JOB_NAME_COMPARE_LENGTH) == 0;
}

void Ros_Controller_Reset_PflDuringRosMove()
{
    g_Ros_Controller.bPFLduringRosMove = FALSE;
}

void Ros_Controller_Reset_QvIncMoveError()
{
    g_Ros_Controller.bIncMoveError = FALSE;
}

//-------------------------------------------------------------------
// Groups and motion
//-------------------------------------------------------------------
BOOL Ros_Controller_IsValidGroupNo(INT32 groupNo)
{
    // Group numbers start at 0, so with two groups 0 and 1 are valid and 2 is not. A valid number
    // does not promise that the group was created.
    if (groupNo >= 0 && groupNo < g_Ros_Controller.numGroup)
        return TRUE;
    Ros_Debug_BroadcastMsg("ERROR: Attempt to access invalid Group No. (%d)", (int)groupNo);
    return FALSE;
}

// Returns 1 for moving, 0 for standing still and -1 when the queue check fails, so the result must
// not be treated as a plain yes or no.
int Ros_Controller_IsInMotion()
{
    int queued = Ros_MotionControl_HasDataInQueue();
    if (queued == 1 || queued == -1)
        return queued;

    // An empty queue does not prove rest: the axes may still be catching up with the last command,
    // so feedback is compared with command for each existing axis.
    for (int groupNo = 0; groupNo < g_Ros_Controller.numGroup; groupNo++)
    {
        if (!Ros_Controller_IsValidGroupNo(groupNo))
            continue;
        CtrlGroup* group = g_Ros_Controller.ctrlGroups[groupNo];
        if (group == NULL)
            continue;
        INT32 feedback[MAX_PULSE_AXES];
        INT32 command[MAX_PULSE_AXES];
        Ros_CtrlGroup_GetFBPulsePos(group, feedback);
        Ros_CtrlGroup_GetPulsePosCmd(group, command);
        for (int axis = 0; axis < MAX_PULSE_AXES; axis++)
        {
            if (Ros_CtrlGroup_IsInvalidAxis(group, axis))
                continue;
            // Widened before subtracting, as the difference of two INT32 positions of opposite
            // sign can overflow. Feedback 1000 against command 1011 differs by 11 and counts as
            // motion.
            if (llabs((long long)feedback[axis] - (long long)command[axis]) > IN_MOTION_TOLERANCE_PULSES)
                return 1;
        }
    }
    return 0;
}

//-------------------------------------------------------------------
// Signals and alarms
//-------------------------------------------------------------------
void Ros_Controller_SetIOState(UINT32 signal, UINT32 value)
{
    QV_IO_DATA ioData;
    memset(&ioData, 0, sizeof(ioData));
    ioData.ulAddr = signal;
    ioData.ulValue = value;
    int ret = qvWriteIO(&ioData, 1);
    // A failed write is only logged; the caller gets no sign of it.
    if (ret != 0)
        Ros_Debug_BroadcastMsg("qvWriteIO failure (%d)", ret);
}

// Reads the signal directly instead of using the cache. FALSE can mean either that it is off or
// that the read failed; only the log tells them apart.
BOOL Ros_Controller_GetIOState(UINT32 signal)
{
    QV_IO_INFO ioInfo;
    UINT16 value = 0;
    memset(&ioInfo, 0, sizeof(ioInfo));
    ioInfo.ulAddr = signal;
    int ret = qvReadIO(&ioInfo, &value, 1);
    if (ret != 0)
    {
        Ros_Debug_BroadcastMsg("qvReadIO failure (%d)", ret);
        return FALSE;
    }
    return value != 0;
}

// Returns a single code: the first alarm if there is one, otherwise the error number, 0 if there
// is neither, and -1 if the query fails.
int Ros_Controller_GetAlarmCode()
{
    QV_ALARM_CODE_RSP_DATA alarmData;
    memset(&alarmData, 0, sizeof(alarmData));
    if (qvGetAlarmCode(&alarmData) != 0)
        return -1;
    if (alarmData.alarmCount != 0)
        return alarmData.alarmNo[0];
    if (alarmData.errorNo != 0)
        return alarmData.errorNo;
    return 0;
}

// The array must have room for five codes. Returns how many were written, or a negative value with
// the array untouched.
int Ros_Controller_GetActiveAlarmCodes(UINT16 activeAlarms[5])
{
    QV_ALARM_CODE_RSP_DATA alarmData;
    memset(&alarmData, 0, sizeof(alarmData));
    if (qvGetAlarmCode(&alarmData) != 0)
        return -1;
    // One place is reserved for the error number even when there is no error: four alarms pass,
    // since 4 + 1 is 5, while five alarms give -2.
    if (alarmData.alarmCount + 1 > MAX_ERROR_CODES)
        return -2;

    int count = 0;
    for (int i = 0; i < alarmData.alarmCount && i < MAX_REPORTED_ALARMS; i++)
        activeAlarms[count++] = alarmData.alarmNo[i];
    // Placed after the alarms, so with two alarms the error becomes the third code and the count
    // is 3.
    if (alarmData.errorNo != 0)
        activeAlarms[count++] = alarmData.errorNo;
    return count;
}

//-------------------------------------------------------------------
// Calibration
//-------------------------------------------------------------------
BOOL Ros_Controller_LoadGroupCalibrationData(Controller* controller)
{
    BOOL bLoaded = FALSE;
    // Tries every file number, since a missing file says nothing about the later ones. If two
    // files describe the same group, the later one replaces the pose.
    for (int fileNo = 0; fileNo < MAX_CALIBRATION_FILES; fileNo++)
    {
        QV_ROBOT_CALIBRATION_DATA calibration;
        memset(&calibration, 0, sizeof(calibration));
        if (Ros_qvGetRobotCalibrationData(fileNo, &calibration) != 0)
            continue;

        Ros_Debug_BroadcastMsg("%s: file %d loaded OK", "Ros_Controller_LoadGroupCalibrationData", fileNo);
        // Set before the filters below, so a readable file counts as loaded even when its pose is
        // not used for any group.
        bLoaded = TRUE;
        // Only robot-to-robot calibrations give a robot's base pose.
        if (calibration.groupId > (UINT32)MAX_ROBOT_GROUP_ID ||
            calibration.calibratedGroupId > (UINT32)MAX_ROBOT_GROUP_ID)
            continue;
        // The pose belongs to the calibrated group, not to the reference group, and its id must be
        // converted to a group number before it can index the slots.
        int groupNo = qvCtrlGrpId2GrpNo((int)calibration.calibratedGroupId);
        if (groupNo < 0 || groupNo >= MAX_CONTROLLABLE_GROUPS || controller->ctrlGroups[groupNo] == NULL)
            continue;

        QV_COORD* pose = &controller->ctrlGroups[groupNo]->robotCalibrationData;
        pose->x = calibration.pos[0];
        pose->y = calibration.pos[1];
        pose->z = calibration.pos[2];
        pose->rx = calibration.pos[3];
        pose->ry = calibration.pos[4];
        pose->rz = calibration.pos[5];
    }
    return bLoaded;
}

// Base poses matter only between several robots or stations: one robot alone gives a count of 1
// and no warning, while two with TF published and no file loaded give a warning.
BOOL Ros_Controller_ShouldWarnNoCalibDataLoaded(Controller* controller, BOOL bCalibLoaded, BOOL bPublishTf)
{
    int count = 0;
    for (int groupNo = 0; groupNo < MAX_CONTROLLABLE_GROUPS; groupNo++)
    {
        CtrlGroup* group = controller->ctrlGroups[groupNo];
        if (group != NULL && (Ros_CtrlGroup_IsRobot(group) || Ros_CtrlGroup_IsStation(group)))
            count++;
    }
    return count >= 2 && bPublishTf == 1 && !bCalibLoaded;
}
