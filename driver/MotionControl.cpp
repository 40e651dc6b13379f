// Motion modes, trajectory initialisation, interpolation tasks, increment queues and the increment task.
#include "MotionControl.h"

#include "ActionServer_FJT.h"
#include "CommunicationExecutor.h"
#include "ConfigFile.h"
#include "ControllerStatusIO.h"
#include "CtrlGroup.h"
#include "Debug.h"
#include "ErrorHandling.h"
#include "main.h"

#include <rclc/rclc.h>
#include <rosidl_runtime_c/string_functions.h>

#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

// Turns goals and queued points into pulse increments and sends them to the controller. The
// executor side checks a request, fills the groups' buffers and arms them; one interpolation task
// per group turns segments into increments on that group's queue; the increment task merges queued
// entries into one move per cycle and makes up for increments the controller has not executed yet.
// The tasks share the mode, the flags below and the stop flag, so the order in which these are
// raised and lowered matters. A motion mode has to be started before a goal or point can lead to
// motion.
std::atomic<int> Ros_MotionControl_ActiveMotionMode{MODE_NONE};
// Gate for the interpolation tasks: while it is FALSE a pass returns without looking at the
// buffers. An initialisation lowers it before touching them and raises it again only when every
// group taking part is armed, so the groups start together.
std::atomic<BOOL> Ros_MotionControl_AllGroupsInitComplete{FALSE};
// TRUE means the next queued point goes through the full initialisation, with its check against
// the current position, instead of continuing from the last segment. It starts TRUE, goes FALSE
// only after a successful InitPointQueue, and a clear or drop in point-queue mode raises it again.
std::atomic<BOOL> Ros_MotionControl_MustInitializePointQueue{TRUE};
// Why a running trajectory was given up, for example TRAJ_INIT_SPEED_TOO_HIGH. It is written by an
// interpolation task in trajectory mode and set back to TRAJ_INIT_OK by the next initialisation
// that gets past the busy check.
std::atomic<int> Ros_MotionControl_TrajectoryAbortCode{TRAJ_INIT_OK};

namespace
{

// With the 50 ms period below this gives up after about 5 s, plus the time the status reads take.
const int kPollCount = 100;
const float kPollPeriodMs = 50.0f;
// How long a stop waits for the interpolation tasks to let go of their data before it clears the
// queues regardless.
const int kStopWaitMs = 20;
// An interpolation task sleeps one period in every 15 steps, so a long segment does not hold the
// processor until the queue is full.
const int kStepsBetweenYields = 15;
// The first retry is made at once and the others 50 ms apart, so the whole series sleeps 99 * 50
// ms = 4.95 s.
const int kEcoRetries = 100;
const int kPassEndWaitMs = 50;

// May return NULL, which callers iterating over the groups test for. The index is not checked
// here: it has to be below numGroup already.
CtrlGroup* Ros_MotionControl_Group(int groupNo)
{
    return g_Ros_Controller.ctrlGroups[groupNo];
}

// Switches the hold on (1) or off (0). The reply is dropped, so a caller that depends on the
// outcome has to look at the status inputs.
void Ros_MotionControl_Hold(INT16 on)
{
    QV_HOLD_SEND_DATA hold;
    QV_STD_RSP_DATA reply;
    memset(&hold, 0, sizeof(hold));
    memset(&reply, 0, sizeof(reply));
    hold.sHold = on;
    qvHold(&hold, &reply);
}

// TRUE needs both a zero return of the call and a zero error number in the reply. The reply stays
// with the caller, which uses its errNo for the log text.
BOOL Ros_MotionControl_SetServoPower(INT16 on, QV_STD_RSP_DATA* reply)
{
    QV_SERVO_POWER_SEND_DATA servo;
    memset(&servo, 0, sizeof(servo));
    memset(reply, 0, sizeof(*reply));
    servo.sServoPower = on;
    int ret = qvSetServoPower(&servo, reply);
    return ret == 0 && reply->errNo == 0;
}

// Waits until the condition holds, at most `limitMs` of controller time; FALSE when it still does not.
// The time is read from the tick count (the difference is wrap-safe) and each round sleeps one whole
// tick: a sleep shorter than a tick is no wait at all, so counting rounds of 1 ms sleeps would end the
// wait after a few yields on a controller whose tick is longer than 1 ms.
template <typename Condition> BOOL Ros_MotionControl_WaitUntil(Condition condition, int limitMs)
{
    // The condition is tested ahead of the time, so one that already holds costs no sleep, and one
    // that comes true during the last sleep still counts. With 4 ms ticks and a 20 ms limit the
    // wait ends once 5 ticks have passed.
    const float msPerTick = qvGetRtc();
    const UINT32 startTick = (UINT32)tickGet();
    while (!condition())
    {
        const UINT32 elapsedTicks = (UINT32)tickGet() - startTick;
        if ((float)elapsedTicks * msPerTick >= (float)limitMs)
            return FALSE;
        Ros_Sleep(msPerTick);
    }
    return TRUE;
}

// Polls the status every 50 ms, at most 100 times, until the condition holds.
template <typename Condition> BOOL Ros_MotionControl_PollUntil(Condition condition)
{
    for (int i = 0; i < kPollCount; i++)
    {
        // The status values are refreshed before each test; without this the condition would keep
        // looking at the same old inputs.
        Ros_Controller_IoStatusUpdate();
        if (condition())
            return TRUE;
        Ros_Sleep(kPollPeriodMs);
    }
    return FALSE;
}

// Makes the commanded position the base of the next increment. Increments are computed as new
// pulses minus prevPulsePos, so a base left over from before the robot was moved by other means
// would come out as one large first step.
void Ros_MotionControl_TakeCommandedPositions()
{
    for (int g = 0; g < g_Ros_Controller.numGroup; g++)
    {
        CtrlGroup* group = Ros_MotionControl_Group(g);
        if (group)
            Ros_CtrlGroup_GetPulsePosCmd(group, group->prevPulsePos);
    }
}

// Records the mode and, for the point queue, makes the first point start from the present position
// rather than from whatever an earlier queue left behind.
void Ros_MotionControl_TakeMode(int mode)
{
    Ros_MotionControl_ActiveMotionMode = mode;
    Ros_Debug_BroadcastMsg("Ros_MotionControl_ActiveTrajMode = %d", mode);
    if (mode == MODE_POINT_QUEUE)
        Ros_MotionControl_MustInitializePointQueue = TRUE;
}

} // namespace

//-----------------------------------------------------------------------------
// Motion modes
//-----------------------------------------------------------------------------

BOOL Ros_MotionControl_StartMotionMode(int mode)
{
    // Brings the controller from remote mode to "job waiting for increments" and then takes the
    // mode. Conditions the driver cannot change (remote, continuous cycle, faults) are refused
    // first; the steps after that each leave the do block on failure. The outcome is decided by
    // the readiness test at the end, not by which step was reached.
    static const char* const fn = "Ros_MotionControl_StartMotionMode";
    Ros_Debug_BroadcastMsg("%s: enter", fn);

    // The same mode may be started again; a different one has to be stopped first, because both
    // use the same buffers and queues.
    int active = Ros_MotionControl_ActiveMotionMode;
    if (active != MODE_NONE && active != mode)
    {
        Ros_Debug_BroadcastMsg("Another trajectory mode (%d) is already active.", active);
        return FALSE;
    }

    // Refreshed first, since all the tests that follow read the stored status values.
    Ros_Controller_IoStatusUpdate();
    if (Ros_Controller_IsMotionReady())
    {
        Ros_Debug_BroadcastMsg("Already active");
        // Ready without a mode (the job was left waiting by an earlier pass): take the mode now, as a
        // full start would, or every goal would be refused for want of a mode.
        if (active == MODE_NONE)
        {
            Ros_MotionControl_TakeCommandedPositions();
            Ros_MotionControl_TakeMode(mode);
        }
        return TRUE;
    }

    if (!Ros_Controller_IsRemote())
    {
        Ros_Debug_BroadcastMsg("Not remote, can't enable trajectory mode");
        return FALSE;
    }
    if (!Ros_Controller_IsContinuousCycle())
    {
        Ros_Debug_BroadcastMsg("Continuous cycle mode not set, can't enable trajectory mode");
        return FALSE;
    }
    if (Ros_Controller_IsAnyFaultActive())
    {
        Ros_Debug_BroadcastMsg("Controller is in a fault state. Please call /reset_error");
        return FALSE;
    }

    // Runs once; the loop exists so that a break leads to the common exit, where the status is
    // refreshed and readiness is tested.
    do
    {
        // A job is already running. If it is the configured one it is put on hold for 50 ms and
        // released before being started again below; another job is left alone and the start
        // fails.
        if (Ros_Controller_IsOperating())
        {
            if (!Ros_Controller_MasterTaskIsJobName(g_nodeConfigSettings.scriva_job_name))
            {
                Ros_Debug_BroadcastMsg("%s: robot is running another job (expected: '%s')", fn,
                                       g_nodeConfigSettings.scriva_job_name);
                break;
            }
            Ros_MotionControl_Hold(1);
            Ros_Sleep(50);
            Ros_MotionControl_Hold(0);
            Ros_Sleep(50);
        }

        if (!Ros_Controller_IsServoOn())
        {
            // Eco mode has to be left before servo power is requested. Leaving it switches servo
            // power off, so the servo-on request that follows is needed in that case too.
            if (Ros_Controller_IsEcoMode() && Ros_Controller_DisableEcoMode() == 1)
            {
                Ros_Debug_BroadcastMsg("%s: couldn't disable eco mode", fn);
                break;
            }
            QV_STD_RSP_DATA reply;
            if (!Ros_MotionControl_SetServoPower(1, &reply))
            {
                Ros_Debug_BroadcastMsg("Can't turn on servo because: '%s' (0x%04X)",
                                       Ros_ErrorHandling_ErrNo_ToString(reply.errNo), reply.errNo);
                break;
            }
            // An accepted request does not mean that the servos are on yet, so the status input is
            // awaited.
            if (!Ros_MotionControl_PollUntil([] { return Ros_Controller_IsServoOn(); }))
            {
                Ros_Debug_BroadcastMsg("%s: timed out waiting for servo on", fn);
                break;
            }
        }

        // Not equal to 0 also covers -1, a queue that could not be read, which is treated as
        // holding data. Old increments have to go before the job waits for motion, or the
        // increment task would send them as soon as the controller is ready.
        if (Ros_MotionControl_HasDataInQueue() != 0)
        {
            Ros_Debug_BroadcastMsg("%s: clearing leftover data in queue", fn);
            Ros_MotionControl_ClearQ_All();
            if (Ros_MotionControl_HasDataInQueue() != 0)
                Ros_Debug_BroadcastMsg("%s: WARNING: still data in queue", fn);
        }
        // Taken after the old increments are gone, so that the base does not belong to a motion
        // that still had entries queued.
        Ros_MotionControl_TakeCommandedPositions();

        QV_START_JOB_SEND_DATA start;
        QV_STD_RSP_DATA reply;
        memset(&start, 0, sizeof(start));
        memset(&reply, 0, sizeof(reply));
        start.sTaskNo = 0;
        snprintf(start.cJobName, sizeof(start.cJobName), "%s", g_nodeConfigSettings.scriva_job_name);
        int ret = qvStartJob(&start, &reply);
        if (ret != 0 || reply.errNo != 0)
        {
            Ros_Debug_BroadcastMsg("Can't start '%s' because: '%s' (0x%04X)",
                                   g_nodeConfigSettings.scriva_job_name,
                                   Ros_ErrorHandling_ErrNo_ToString(reply.errNo), reply.errNo);
        }
        else
        {
            // The result is not needed here: a timeout shows up as "not ready" in the test at the
            // end.
            Ros_MotionControl_PollUntil([] { return Ros_Controller_IsMotionReady(); });
        }
    } while (0);

    Ros_Controller_IoStatusUpdate();
    Ros_Debug_BroadcastMsg("%s: exit", fn);
    Ros_Sleep(200);
    if (Ros_Controller_IsMotionReady())
    {
        Ros_MotionControl_TakeMode(mode);
        return TRUE;
    }
    return FALSE;
}

// Returns 0 when eco mode is off and 1 when it is still on or the request failed, the reverse of
// the BOOL helpers around it. It works by switching servo power off and waiting for the eco signal
// to drop, so the caller has to switch the power on again.
int Ros_Controller_DisableEcoMode()
{
    if (Ros_Controller_IsEcoMode())
    {
        QV_STD_RSP_DATA reply;
        if (!Ros_MotionControl_SetServoPower(0, &reply))
            return 1;
        Ros_MotionControl_PollUntil([] { return !Ros_Controller_IsEcoMode(); });
    }
    return Ros_Controller_IsEcoMode() ? 1 : 0;
}

// Stops the motion and discards what is planned. The order carries the method: stop flag up, hold
// on, wait for the groups to drop their data, clear the queues, flag down, hold off. FALSE tells
// the caller that a group still had data when the queues were cleared.
BOOL Ros_MotionControl_StopMotion(BOOL bRestartJob)
{
    // While this is up, interpolation passes drop their trajectories, appends are refused and the
    // increment task sends nothing.
    g_Ros_Controller.bStopMotion = TRUE;
    Ros_MotionControl_Hold(1);

    BOOL bStopped =
        Ros_MotionControl_WaitUntil([] { return !Ros_MotionControl_HasDataToProcess(); }, kStopWaitMs);

    // Done before the stop flag is lowered. In the other order an interpolation task could append
    // an increment between the two steps, and it would be sent after the stop.
    BOOL bCleared = Ros_MotionControl_ClearQ_All();
    g_Ros_Controller.bStopMotion = FALSE;
    Ros_MotionControl_Hold(0);

    if (bRestartJob)
    {
        QV_START_JOB_SEND_DATA start;
        QV_STD_RSP_DATA reply;
        memset(&start, 0, sizeof(start));
        memset(&reply, 0, sizeof(reply));
        qvStartJob(&start, &reply);
        if (reply.errNo != 0)
            Ros_Debug_BroadcastMsg("WARNING: qvStartJob error: %d", reply.errNo);
    }

    if (!bStopped)
        Ros_Debug_BroadcastMsg("WARNING: Message processing not stopped before clearing queue");
    return bStopped && bCleared;
}

// Leaves the mode without touching queues or buffers; emptying those is the work of StopMotion.
// Lowering the gate makes further interpolation passes idle, and with mode NONE another mode can
// be started.
void Ros_MotionControl_StopTrajMode()
{
    Ros_MotionControl_AllGroupsInitComplete = FALSE;
    Ros_MotionControl_ActiveMotionMode = MODE_NONE;

    // Clears the job's waiting signal at the address from which the status update reads it.
    QV_IO_DATA waiting;
    waiting.ulAddr = g_Ros_Controller.ioStatusAddr[IO_FEEDBACK_WAITING_ROS].ulAddr;
    waiting.ulValue = 0;
    qvWriteIO(&waiting, 1);
}

void Ros_MotionControl_ValidateMotionModeIsOk()
{
    BOOL motionPossible = TRUE;
    // The published value could not be had without waiting, so nothing is decided now; the mode
    // stays until a later call sees a value.
    if (!Ros_Controller_GetPublishedMotionPossible(&motionPossible))
        return;
    // Only the point queue is ended here. A trajectory in progress is left alone by this function.
    if (!motionPossible && Ros_MotionControl_IsMotionMode_PointQueue())
    {
        Ros_Debug_BroadcastMsg("Stopping point-queue motion mode. Please call '%s' to start a new queue.",
                               "start_point_queue_mode");
        Ros_MotionControl_StopTrajMode();
        // The job still sits on its WAIT with the waiting signal now off: released, it runs round to
        // the WAIT again, so that the start the line above recommends can make the robot ready.
        Ros_Controller_SetIOState(SIG_JOB_RELEASE, 1);
    }
}

BOOL Ros_MotionControl_IsMotionMode_Trajectory()
{
    return Ros_MotionControl_ActiveMotionMode == MODE_TRAJECTORY;
}

BOOL Ros_MotionControl_IsMotionMode_PointQueue()
{
    return Ros_MotionControl_ActiveMotionMode == MODE_POINT_QUEUE;
}

BOOL Ros_MotionControl_IsMotionMode_RawStreaming()
{
    return FALSE;
}

BOOL Ros_MotionControl_IsRosControllingMotion()
{
    // A motion state that could not be read (-1) counts as moving, in line with the other callers
    // of IsInMotion.
    return Ros_Controller_IsInMotion() != 0 && Ros_MotionControl_ActiveMotionMode != MODE_NONE;
}

//-----------------------------------------------------------------------------
// Trajectory checking and initialisation
//-----------------------------------------------------------------------------

namespace
{

// Emptied first, released last: while the flag is up no initialisation writes the buffer.
void Ros_MotionControl_DropGroupTrajectory(CtrlGroup* group)
{
    memset(group->trajectoryBuffer, 0, sizeof(group->trajectoryBuffer));
    group->hasDataToProcess = FALSE;
}

// Undoes a partly finished initialisation. The groups move together, so when one fails its start
// checks, those already armed must be disarmed too. This happens with the "init complete" gate
// down, so no interpolation pass is due to start on these buffers. Clearing segmentEnd also makes
// a later queued point find no slot.
void Ros_MotionControl_DropAllTrajectories()
{
    for (int g = 0; g < g_Ros_Controller.numGroup; g++)
    {
        CtrlGroup* group = Ros_MotionControl_Group(g);
        if (!group)
            continue;
        group->segmentEnd = NULL;
        memset(group->trajectoryBuffer, 0, sizeof(group->trajectoryBuffer));
        group->hasDataToProcess = FALSE;
    }
}

// Finds the group and axis slot whose configured joint name is `name`.
BOOL Ros_MotionControl_FindJointOwner(const char* name, int* groupNo, int* slot)
{
    for (int g = 0; g < g_Ros_Controller.numGroup; g++)
    {
        CtrlGroup* group = Ros_MotionControl_Group(g);
        if (!group)
            continue;
        for (int s = 0; s < MAX_PULSE_AXES; s++)
        {
            // An empty configured name marks an unused slot, so an empty name in a request matches
            // nothing. The slot returned is in controller order, which is the order of the
            // trajectory buffers.
            if (group->jointNames[s][0] != '\0' && strcmp(group->jointNames[s], name) == 0)
            {
                *groupNo = g;
                *slot = s;
                return TRUE;
            }
        }
    }
    return FALSE;
}

// Lists the configured names as well, so that the log shows at once what the request could have
// used.
void Ros_MotionControl_LogInvalidJointName(const char* name)
{
    Ros_Debug_BroadcastMsg("Joint name [%s] is not valid. Check velarix2_config.yaml and update accordingly.",
                           name);
    Ros_Debug_BroadcastMsg("Valid names:");
    for (int g = 0; g < MAX_CONFIG_GROUPS; g++)
    {
        for (int a = 0; a < MAX_CONFIG_JOINTS_PER_GROUP; a++)
        {
            if (g_nodeConfigSettings.joint_names[g][a][0] != '\0')
                Ros_Debug_BroadcastMsg(" - %s", g_nodeConfigSettings.joint_names[g][a]);
        }
    }
}

// The speed limit of every axis slot. The limits are held in ROS order and the two orders differ for
// 7-axis robots and robots with gaps in their slots, so they are mapped onto the slots once per check.
// A slot without an axis has no limit.
void Ros_MotionControl_SlotSpeedLimits(CtrlGroup* group, double limits[MAX_PULSE_AXES],
                                       BOOL hasLimit[MAX_PULSE_AXES])
{
    double ones[MAX_PULSE_AXES];
    double mapped[MAX_PULSE_AXES];
    for (int r = 0; r < MAX_PULSE_AXES; r++)
        ones[r] = 1.0;
    // The converted ones show which slots receive a value from an axis: 0 means none does. Looking
    // at the converted limits instead could not tell a slot without an axis from an axis whose
    // limit really is 0.
    Ros_CtrlGroup_ConvertSequentialJointOrderToTorvJointOrder(group, ones, mapped);
    Ros_CtrlGroup_ConvertSequentialJointOrderToTorvJointOrder(group, group->maxSpeed, limits);
    for (int s = 0; s < MAX_PULSE_AXES; s++)
        hasLimit[s] = mapped[s] != 0.0 && !Ros_CtrlGroup_IsInvalidAxis(group, s);
}

// The first slot whose velocity exceeds its axis's limit, logged; -1 when every slot is within.
int Ros_MotionControl_CheckSegmentSpeed(CtrlGroup* group, const double vel[MAX_PULSE_AXES])
{
    double limits[MAX_PULSE_AXES];
    BOOL hasLimit[MAX_PULSE_AXES];
    Ros_MotionControl_SlotSpeedLimits(group, limits, hasLimit);
    for (int s = 0; s < MAX_PULSE_AXES; s++)
    {
        // The sign is ignored and the limit itself is allowed: with a limit of 3.0, speeds of 3.0
        // and -3.0 pass and -3.1 does not.
        if (hasLimit[s] && fabs(vel[s]) > limits[s])
        {
            Ros_Debug_BroadcastMsg(
                "ERROR: Invalid speed in message TrajPointFull data: \n  axis: %d, speed: %f, limit: %f\n", s,
                vel[s], limits[s]);
            return s;
        }
    }
    return -1;
}

void Ros_MotionControl_LogPulses(const char* label, const INT32 p[MAX_PULSE_AXES])
{
    Ros_Debug_BroadcastMsg("%s: %ld, %ld, %ld, %ld, %ld, %ld, %ld, %ld", label, (long)p[0], (long)p[1],
                           (long)p[2], (long)p[3], (long)p[4], (long)p[5], (long)p[6], (long)p[7]);
}

// Gives an empty text for an index beyond the names or a name without data, so the log's %s has a
// string to print.
const char* Ros_MotionControl_JointName(const rosidl_runtime_c__String__Sequence* jointNames, size_t j)
{
    return j < jointNames->size && jointNames->data[j].data ? jointNames->data[j].data : "";
}

// A NaN or infinite value is no position or velocity at all: it would turn into pulse 0, and it
// passes every speed comparison. Such a point lacks a usable value for that axis.
int Ros_MotionControl_CheckFiniteValues(const rosidl_runtime_c__String__Sequence* jointNames,
                                        const trajectory_msgs__msg__JointTrajectoryPoint* point, int pointNo,
                                        size_t count)
{
    // The loop also ends at the values that arrived, so a short sequence passes here; comparing
    // the counts is left to the callers.
    for (size_t j = 0; j < count && j < point->positions.size; j++)
    {
        if (!isfinite(point->positions.data[j]))
        {
            Ros_Debug_BroadcastMsg("Point %d of the trajectory has no usable position for joint %d [%s].",
                                   pointNo, (int)j, Ros_MotionControl_JointName(jointNames, j));
            return TRAJ_INIT_POSITION_COUNT;
        }
    }
    for (size_t j = 0; j < count && j < point->velocities.size; j++)
    {
        if (!isfinite(point->velocities.data[j]))
        {
            Ros_Debug_BroadcastMsg("Point %d of the trajectory has no usable velocity for joint %d [%s].",
                                   pointNo, (int)j, Ros_MotionControl_JointName(jointNames, j));
            return TRAJ_INIT_VELOCITY_COUNT;
        }
    }
    return TRAJ_INIT_OK;
}

// A group whose data was taken away (a clear, a stop, another group giving up) may still be in the
// pass that was working on it; its buffer is not free until that pass is over. FALSE when it does
// not end within a few periods.
BOOL Ros_MotionControl_WaitForPassEnd(CtrlGroup* group)
{
    return Ros_MotionControl_WaitUntil([group] { return !group->interpolationPassRunning; }, kPassEndWaitMs);
}

// Arms one group whose buffer holds the trajectory; returns 0, 203 or 204.
int Ros_MotionControl_ArmGroup(CtrlGroup* group, size_t numPoints)
{
    Ros_Debug_BroadcastMsg("Initializing trajectory for group #%d", group->groupNo);

    // On these groups the controller's slot 4 also depends on slots 1 and 2. With 0.1 in slot 1,
    // 0.3 in slot 2 and 0.5 in slot 4, slot 4 becomes 0.5 + 0.3 - 0.1 = 0.7. Velocities follow the
    // same sum, being its derivative. It is done before the checks below, so they see the values
    // that will really be commanded. Later points of a point queue get this in InterpolateSegment
    // instead.
    if (group->bIsBaxisSlave)
    {
        for (size_t p = 0; p < numPoints; p++)
        {
            TrajectoryPoint* point = &group->trajectoryBuffer[p];
            point->pos[4] += point->pos[2] - point->pos[1];
            point->vel[4] += point->vel[2] - point->vel[1];
        }
    }

    // The first point becomes the running state of the interpolation. The carry-over is reset and
    // the last sent time set to the first point's time, so the step grid and the merging of
    // entries both begin at this trajectory.
    TrajectoryPoint* first = &group->trajectoryBuffer[0];
    group->segmentStart = first;
    group->carryOverMs = 0;
    group->lastSentTime = first->time;

    INT32 requested[MAX_PULSE_AXES];
    INT32 current[MAX_PULSE_AXES];
    memset(current, 0, sizeof(current));
    Ros_CtrlGroup_ConvertRosUnitsToTorvUnits(group, first->pos, requested);
    // The current pulses are used for the comparison, while prevPulsePos becomes the base from
    // which the first increment is computed.
    Ros_CtrlGroup_GetPulsePosCmd(group, current);
    Ros_CtrlGroup_GetPulsePosCmd(group, group->prevPulsePos);

    double limits[MAX_PULSE_AXES];
    BOOL hasLimit[MAX_PULSE_AXES];
    Ros_MotionControl_SlotSpeedLimits(group, limits, hasLimit);
    for (int s = 0; s < MAX_PULSE_AXES; s++)
    {
        // The difference is taken in 64 bits: 2000000000 against -2000000000 gives 4000000000,
        // which a 32-bit value cannot hold. A deviation equal to the limit is accepted. Without
        // this test the gap between the two positions would be sent as the first increment.
        if (llabs((long long)requested[s] - (long long)current[s]) > START_MAX_PULSE_DEVIATION)
        {
            Ros_Debug_BroadcastMsg(
                "ERROR: Trajectory start position doesn't match current position (TORV joint order).");
            Ros_MotionControl_LogPulses(" - Requested start", requested);
            Ros_MotionControl_LogPulses(" - Current pos", current);
            Ros_MotionControl_LogPulses(" - ctrlGroup->prevPulsePos", group->prevPulsePos);
            Ros_MotionControl_DropAllTrajectories();
            return TRAJ_INIT_START_MISMATCH;
        }
        // The interpolation checks the speed at the end of each segment, so the first point's own
        // velocity has to be checked here.
        if (hasLimit[s] && fabs(first->vel[s]) > limits[s])
        {
            Ros_Debug_BroadcastMsg("ERROR: Command of (%.4f) exceeds the speed limit of (%.4f) for axis %d",
                                   first->vel[s], limits[s], s);
            Ros_MotionControl_DropAllTrajectories();
            return TRAJ_INIT_SPEED_TOO_HIGH;
        }
    }

    // Points behind numPoints stay invalid, which is how the interpolation finds the end of the
    // trajectory. With a single queued point, entry 1 is therefore an empty slot waiting for the
    // next point.
    for (size_t p = 0; p < numPoints; p++)
        Ros_MotionControl_SetPointValid(&group->trajectoryBuffer[p], TRUE);
    group->segmentEnd = &group->trajectoryBuffer[1];
    // Raised last, when buffer, pointers and base are complete. From here on the group counts as
    // busy and a new initialisation is refused.
    group->hasDataToProcess = TRUE;
    Ros_Debug_BroadcastMsg("Group #%d - Trajectory is ready for processing", group->groupNo);
    return TRAJ_INIT_OK;
}

} // namespace

int Ros_MotionControl_InitTrajectory(
    const control_msgs__action__FollowJointTrajectory_SendGoal_Request* request)
{
    // A trajectory needs a start and at least one target. The point queue goes to Init directly
    // because its first request has one point, the start state.
    if (request == NULL || request->goal.trajectory.points.size < 2)
        return TRAJ_INIT_TOO_FEW_POINTS;
    return Ros_MotionControl_Init(&request->goal.trajectory.joint_names, &request->goal.trajectory.points);
}

// Wraps the request's point as a sequence of one without copying it, which works because the
// initialisation only reads it. The cast is there for the sequence's non-const pointer. The flag
// is lowered on success only, so after a refusal the next point is again treated as the first.
int Ros_MotionControl_InitPointQueue(const velarix2_interfaces__srv__QueueTrajPoint_Request* request)
{
    trajectory_msgs__msg__JointTrajectoryPoint__Sequence onePoint;
    onePoint.data = (trajectory_msgs__msg__JointTrajectoryPoint*)&request->point;
    onePoint.size = 1;
    onePoint.capacity = 1;
    int ret = Ros_MotionControl_Init(&request->joint_names, &onePoint);
    if (ret == TRAJ_INIT_OK)
        Ros_MotionControl_MustInitializePointQueue = FALSE;
    return ret;
}

// Checks the whole request, fills the groups' buffers joint by joint, then arms the groups.
// Nothing is armed until all joints are converted, and a group that fails its start checks disarms
// the others, so a refused request starts no motion. Returns TRAJ_INIT_OK or the code of the first
// check that failed.
int Ros_MotionControl_Init(const rosidl_runtime_c__String__Sequence* jointNames,
                           const trajectory_msgs__msg__JointTrajectoryPoint__Sequence* points)
{
    const int numGroup = g_Ros_Controller.numGroup;
    // Tested for all groups before anything is changed, so a request refused as busy leaves the
    // running trajectory intact. Data and pass are both looked at: a group can have lost its data
    // while its task is still finishing the pass.
    for (int g = 0; g < numGroup; g++)
    {
        CtrlGroup* group = Ros_MotionControl_Group(g);
        if (group && (group->hasDataToProcess || !Ros_MotionControl_WaitForPassEnd(group)))
        {
            Ros_Debug_BroadcastMsg(
                "Already processing trajectory data - Rejecting new trajectory (Group #%d)", g);
            return TRAJ_INIT_BUSY;
        }
    }

    // Lowered before the buffers are cleared, so that the interpolation tasks stay out until the
    // flag is raised at the end. A refusal further down leaves it FALSE.
    Ros_MotionControl_AllGroupsInitComplete = FALSE;
    Ros_MotionControl_TrajectoryAbortCode = TRAJ_INIT_OK;
    BOOL takesPart[MAX_CONTROLLABLE_GROUPS];
    for (int g = 0; g < MAX_CONTROLLABLE_GROUPS; g++)
        takesPart[g] = FALSE;
    for (int g = 0; g < numGroup; g++)
    {
        CtrlGroup* group = Ros_MotionControl_Group(g);
        if (!group)
            continue;
        group->segmentEnd = NULL;
        memset(group->trajectoryBuffer, 0, sizeof(group->trajectoryBuffer));
    }

    const size_t totalAxes = (size_t)g_Ros_Controller.totalAxesCount;
    // The count must match exactly. Together with the duplicate and unknown name checks below,
    // this means that each joint is given once and no axis is left at a zeroed position.
    if (jointNames->size != totalAxes)
    {
        Ros_Debug_BroadcastMsg("Trajectory must contain data for all %d joints.",
                               g_Ros_Controller.totalAxesCount);
        return TRAJ_INIT_JOINT_COUNT;
    }
    if (points->size > MAX_NUMBER_OF_POINTS_PER_TRAJ)
        return TRAJ_INIT_TOO_MANY_POINTS;

    // The shape of every point is checked before the first value is copied, because the conversion
    // below reads by joint index.
    for (size_t p = 0; p < points->size; p++)
    {
        if (points->data[p].positions.size != totalAxes)
        {
            Ros_Debug_BroadcastMsg("Each point in the trajectory must have positions for all axes (pt: %d).",
                                   (int)p);
            return TRAJ_INIT_POSITION_COUNT;
        }
        if (points->data[p].velocities.size != totalAxes)
        {
            Ros_Debug_BroadcastMsg("Each point in the trajectory must have velocities for all axes (pt: %d).",
                                   (int)p);
            return TRAJ_INIT_VELOCITY_COUNT;
        }
        int ret = Ros_MotionControl_CheckFiniteValues(jointNames, &points->data[p], (int)p, totalAxes);
        if (ret != TRAJ_INIT_OK)
            return ret;
    }

    for (size_t j = 0; j < jointNames->size; j++)
    {
        const char* name = jointNames->data[j].data ? jointNames->data[j].data : "";
        // Only the first MAX_JOINT_NAME_LENGTH characters are compared. Two entries of one name
        // would write to the same slot, and the second would silently replace the first.
        for (size_t k = j + 1; k < jointNames->size; k++)
        {
            const char* other = jointNames->data[k].data ? jointNames->data[k].data : "";
            if (strncmp(name, other, MAX_JOINT_NAME_LENGTH) == 0)
            {
                Ros_Debug_BroadcastMsg(
                    "Joint name [%s] is used for multiple joints in the trajectory (indices: %d and %d).",
                    name, (int)j, (int)k);
                return TRAJ_INIT_DUPLICATE_JOINT;
            }
        }

        int groupNo = 0;
        int slot = 0;
        if (!Ros_MotionControl_FindJointOwner(name, &groupNo, &slot))
        {
            Ros_MotionControl_LogInvalidJointName(name);
            return TRAJ_INIT_UNKNOWN_JOINT;
        }
        // Copies this joint's values of all points into its slot of the owning group's buffer. The
        // point times are written again for each joint of a group, with the same result.
        int ret = Ros_MotionControl_ConvertTrajectoryToJointMotionData(
            points, (int)j, slot, Ros_MotionControl_Group(groupNo)->trajectoryBuffer);
        if (ret != 0)
            return ret;
        takesPart[groupNo] = TRUE;
    }

    for (int g = 0; g < numGroup; g++)
    {
        if (!takesPart[g])
            continue;
        int ret = Ros_MotionControl_ArmGroup(Ros_MotionControl_Group(g), points->size);
        if (ret != TRAJ_INIT_OK)
            return ret;
    }

    // Opens the gate for all groups at once. Raised any earlier, a group armed first could begin
    // moving while another still fails its start check.
    Ros_MotionControl_AllGroupsInitComplete = TRUE;
    return TRAJ_INIT_OK;
}

// Copies one joint of all points into one slot of the destination, which must have room for
// points->size entries. The times are checked on the way: not negative, 0 only at the first point,
// and strictly rising. It is used for whole goals and for single queued points; for the latter the
// comparison with the preceding state is made by the caller.
int Ros_MotionControl_ConvertTrajectoryToJointMotionData(
    const trajectory_msgs__msg__JointTrajectoryPoint__Sequence* points, int jointIndex, int axisSlot,
    TrajectoryPoint* destination)
{
    for (size_t p = 0; p < points->size; p++)
    {
        const trajectory_msgs__msg__JointTrajectoryPoint* point = &points->data[p];
        INT64 t = Ros_Duration_Msg_To_Millis(&point->time_from_start);
        if (t < 0)
        {
            Ros_Debug_BroadcastMsg("The trajectory [time_from_start] may not be negative (pt: %d).", (int)p);
            return TRAJ_INIT_BAD_TIME;
        }
        if (t == 0 && p != 0)
        {
            Ros_Debug_BroadcastMsg("The trajectory [time_from_start] may only be '0' for the first point in "
                                   "a trajectory (pt: %d).",
                                   (int)p);
            return TRAJ_INIT_BAD_TIME;
        }
        destination[p].time = (UINT64)t;
        // Compared in whole milliseconds, after truncation: points at 1.0004 s and 1.0009 s both
        // become 1000 ms and the second is refused. The previous entry was written by the round
        // before in this same call.
        if (p != 0 && destination[p].time <= destination[p - 1].time)
        {
            Ros_Debug_BroadcastMsg("Each point in the trajectory must have a [time_from_start] greater than "
                                   "the previous (pt: %d).",
                                   (int)p);
            return TRAJ_INIT_TIME_NOT_INCREASING;
        }
        // Never read past what arrived: the caller checked the counts of a goal; a queued point is
        // checked by its own caller.
        if ((size_t)jointIndex >= point->positions.size || (size_t)jointIndex >= point->velocities.size)
            return TRAJ_INIT_POSITION_COUNT;
        // A trajectory has nothing after its last point, so it must end at rest. A queued point
        // may have a velocity, since another point can follow it.
        if (Ros_MotionControl_IsMotionMode_Trajectory() && p == points->size - 1 &&
            fabs(point->velocities.data[jointIndex]) > MAX_FINAL_VELOCITY)
        {
            Ros_Debug_BroadcastMsg("The final point in a trajectory must specify a target velocity of '0'.");
            return TRAJ_INIT_FINAL_VELOCITY;
        }
        destination[p].pos[axisSlot] = point->positions.data[jointIndex];
        destination[p].vel[axisSlot] = point->velocities.data[jointIndex];
    }
    return TRAJ_INIT_OK;
}

// Cuts off fractions of a millisecond: 2 s and 500999999 ns give 2500. The nanoseconds are added
// to negative seconds too, so -1 s and 500000000 ns give -500, which the conversion refuses.
INT64 Ros_Duration_Msg_To_Millis(const builtin_interfaces__msg__Duration* duration)
{
    // 64-bit product: a 32-bit one overflows from about 24.8 days on.
    return (INT64)duration->sec * 1000 + (INT64)(duration->nanosec / 1000000u);
}

namespace
{

// A queued point must name every axis once and carry a position and a velocity for each name; the
// request memory is reused between calls, so a sequence that did not fit arrives empty and must not
// let the previous request's values through.
UINT8 Ros_MotionControl_CheckQueuedPointShape(const velarix2_interfaces__srv__QueueTrajPoint_Request* request)
{
    const size_t numNames = request->joint_names.size;
    // More values than names are tolerated and the surplus is not read; too few would leave a
    // named joint without a value.
    if (request->point.positions.size < numNames || request->point.velocities.size < numNames)
    {
        Ros_Debug_BroadcastMsg("Queued point must have a position and a velocity for each of its %d joints.",
                               (int)numNames);
        return velarix2_interfaces__msg__QueueResultEnum__UNABLE_TO_PROCESS_POINT;
    }
    for (size_t j = 0; j < numNames; j++)
    {
        const char* name = request->joint_names.data[j].data ? request->joint_names.data[j].data : "";
        for (size_t k = j + 1; k < numNames; k++)
        {
            const char* other = request->joint_names.data[k].data ? request->joint_names.data[k].data : "";
            if (strncmp(name, other, MAX_JOINT_NAME_LENGTH) == 0)
            {
                Ros_Debug_BroadcastMsg(
                    "Joint name [%s] is used for multiple joints in the queued point (indices: %d and %d).",
                    name, (int)j, (int)k);
                return velarix2_interfaces__msg__QueueResultEnum__INVALID_JOINT_LIST;
            }
        }
    }
    return velarix2_interfaces__msg__QueueResultEnum__SUCCESS;
}

// Takes back a point of which some joints were already written. The slots have not been marked
// valid at that stage, so the interpolation tasks have not started on them, and the slot is free
// for another attempt.
void Ros_MotionControl_ClearQueuedSlots()
{
    for (int g = 0; g < g_Ros_Controller.numGroup; g++)
    {
        CtrlGroup* group = Ros_MotionControl_Group(g);
        if (group && group->segmentEnd)
            memset(group->segmentEnd, 0, sizeof(*group->segmentEnd));
    }
}

} // namespace

// Takes one streamed point. The first goes through the initialisation and becomes the start state;
// later ones are written into each group's free end slot, checked, and handed over by marking them
// valid. After a refusal of such a later point the slots are cleared, so the client can send
// another point.
UINT8 Ros_MotionControl_ProcessQueuedTrajectoryPoint(
    const velarix2_interfaces__srv__QueueTrajPoint_Request* request)
{
    // The larger of the two counts is used so that surplus values are tested as well.
    const size_t numValues = request->point.positions.size > request->point.velocities.size
                                 ? request->point.positions.size
                                 : request->point.velocities.size;
    if (Ros_MotionControl_CheckFiniteValues(&request->joint_names, &request->point, 0, numValues) !=
        TRAJ_INIT_OK)
        return velarix2_interfaces__msg__QueueResultEnum__UNABLE_TO_PROCESS_POINT;

    // The initial point goes through the full initialisation, which checks its shape itself.
    if (Ros_MotionControl_MustInitializePointQueue)
    {
        Ros_Debug_BroadcastMsg("Initial point in trajectory queue");
        if (Ros_MotionControl_InitPointQueue(request) == TRAJ_INIT_OK)
            return velarix2_interfaces__msg__QueueResultEnum__SUCCESS;
        return velarix2_interfaces__msg__QueueResultEnum__INIT_FAILURE;
    }

    if (request->joint_names.size != (size_t)g_Ros_Controller.totalAxesCount)
    {
        Ros_Debug_BroadcastMsg("Queued point must contain data for all %d joints.",
                               g_Ros_Controller.totalAxesCount);
        return velarix2_interfaces__msg__QueueResultEnum__INVALID_JOINT_LIST;
    }
    // One slot still in use is enough to refuse, since the groups take their points together. BUSY
    // means that the client may send the same point again later.
    for (int g = 0; g < g_Ros_Controller.numGroup; g++)
    {
        CtrlGroup* group = Ros_MotionControl_Group(g);
        if (group && group->segmentEnd && Ros_MotionControl_IsPointValid(group->segmentEnd))
            return velarix2_interfaces__msg__QueueResultEnum__BUSY;
    }

    UINT8 shape = Ros_MotionControl_CheckQueuedPointShape(request);
    if (shape != velarix2_interfaces__msg__QueueResultEnum__SUCCESS)
        return shape;

    trajectory_msgs__msg__JointTrajectoryPoint__Sequence onePoint;
    onePoint.data = (trajectory_msgs__msg__JointTrajectoryPoint*)&request->point;
    onePoint.size = 1;
    onePoint.capacity = 1;

    for (size_t j = 0; j < request->joint_names.size; j++)
    {
        const char* name = request->joint_names.data[j].data ? request->joint_names.data[j].data : "";
        int groupNo = 0;
        int slot = 0;
        if (!Ros_MotionControl_FindJointOwner(name, &groupNo, &slot))
        {
            Ros_MotionControl_LogInvalidJointName(name);
            Ros_MotionControl_ClearQueuedSlots();
            return velarix2_interfaces__msg__QueueResultEnum__INVALID_JOINT_LIST;
        }
        CtrlGroup* group = Ros_MotionControl_Group(groupNo);
        // segmentEnd is NULL when the group was not armed by the last initialisation; there is
        // then no slot to write to.
        if (group->segmentEnd == NULL || Ros_MotionControl_ConvertTrajectoryToJointMotionData(
                                             &onePoint, (int)j, slot, group->segmentEnd) != 0)
        {
            Ros_Debug_BroadcastMsg("Failed to parse incoming trajectory point.");
            Ros_MotionControl_ClearQueuedSlots();
            return velarix2_interfaces__msg__QueueResultEnum__UNABLE_TO_PROCESS_POINT;
        }
    }

    // The point must lie after the state it continues from and be reachable at the axes' speeds; a
    // point refused later by the interpolation task would leave the queue armed with nothing behind it.
    for (int g = 0; g < g_Ros_Controller.numGroup; g++)
    {
        CtrlGroup* group = Ros_MotionControl_Group(g);
        if (!group || !group->segmentEnd || !group->segmentStart)
            continue;
        // With the previous point at 1000 ms, a new one at 1000 ms is refused, and one at 1200 ms
        // makes a segment of 200 ms.
        if (group->segmentEnd->time <= group->segmentStart->time)
        {
            Ros_Debug_BroadcastMsg("Each point in the trajectory must have a [time_from_start] greater than "
                                   "the previous (pt: %d).",
                                   0);
            Ros_MotionControl_ClearQueuedSlots();
            return velarix2_interfaces__msg__QueueResultEnum__UNABLE_TO_PROCESS_POINT;
        }
        if (Ros_MotionControl_CheckSegmentSpeed(group, group->segmentEnd->vel) >= 0)
        {
            Ros_MotionControl_ClearQueuedSlots();
            return velarix2_interfaces__msg__QueueResultEnum__UNABLE_TO_PROCESS_POINT;
        }
    }

    // Done in a loop of its own after all groups have passed. Marking a slot valid hands it to the
    // interpolation task, so no check that could still refuse the point may follow, and the slot
    // must not be written again until that task has freed it.
    for (int g = 0; g < g_Ros_Controller.numGroup; g++)
    {
        CtrlGroup* group = Ros_MotionControl_Group(g);
        if (group && group->segmentEnd)
            Ros_MotionControl_SetPointValid(group->segmentEnd, TRUE);
    }
    return velarix2_interfaces__msg__QueueResultEnum__SUCCESS;
}

//-----------------------------------------------------------------------------
// Interpolation tasks and increment queues
//-----------------------------------------------------------------------------

namespace
{

// A drop in point-queue mode leaves nothing behind the armed queue: the next point must start afresh.
// The re-arm comes first: whoever sees the group dropped must also see that the next point starts
// afresh, or it would be taken as the next segment of the dropped queue.
void Ros_MotionControl_DropTrajectory(CtrlGroup* group)
{
    if (Ros_MotionControl_IsMotionMode_PointQueue())
        Ros_MotionControl_MustInitializePointQueue = TRUE;
    Ros_MotionControl_DropGroupTrajectory(group);
}

// One group cannot go on (a speed violation, a failed append): the groups move together, so every
// group of the trajectory or queue is dropped with it and what they queued is cleared. In
// point-queue mode the clear re-arms the queue, so the next point starts every group from where it
// stands. The group's own buffer is emptied while its flag still keeps a new initialisation out.
void Ros_MotionControl_AbandonAllGroups(CtrlGroup* group, int abortCode)
{
    memset(group->trajectoryBuffer, 0, sizeof(group->trajectoryBuffer));
    // Callers pass TRAJ_INIT_OK when there is no code to report, which leaves an earlier abort
    // code in place.
    if (abortCode != TRAJ_INIT_OK && Ros_MotionControl_IsMotionMode_Trajectory())
        Ros_MotionControl_TrajectoryAbortCode = abortCode;
    // Drops the data flag of every group as well as the queued increments, which is what ends the
    // other groups' segments.
    Ros_MotionControl_ClearQ_All();
}

// Tested before each step and again after each pause. Readiness, a stop and a clear are separate
// events, and any one of them must end the stepping.
BOOL Ros_MotionControl_MayKeepStepping(CtrlGroup* group)
{
    return Ros_Controller_IsMotionReady() && !g_Ros_Controller.bStopMotion && group->hasDataToProcess;
}

// Interpolates one segment into the group's queue. FALSE when the trajectory was dropped.
BOOL Ros_MotionControl_InterpolateSegment(CtrlGroup* group)
{
    const UINT64 period = g_Ros_Controller.interpolPeriod;
    TrajectoryPoint* state = group->segmentStart;
    TrajectoryPoint* end = group->segmentEnd;

    Ros_Debug_BroadcastMsg("Processing next point in trajectory [Group #%d - T=%.3f: (%7.4f, %7.4f, %7.4f, "
                           "%7.4f, %7.4f, %7.4f)]",
                           group->groupNo, end->time / 1000.0, end->pos[0], end->pos[1], end->pos[2],
                           end->pos[3], end->pos[4], end->pos[5]);

    // Checked before the first step, so a target that is too fast adds no increments for this
    // segment.
    if (Ros_MotionControl_CheckSegmentSpeed(group, end->vel) >= 0)
    {
        Ros_MotionControl_AbandonAllGroups(group, TRAJ_INIT_SPEED_TOO_HIGH);
        return FALSE;
    }

    const UINT64 tS = state->time;
    double pS[MAX_PULSE_AXES];
    double vS[MAX_PULSE_AXES];
    // The start values are copied because the running state lives in the same record and is
    // overwritten by each step, while the formulas below need the values at the segment's start.
    memcpy(pS, state->pos, sizeof(pS));
    memcpy(vS, state->vel, sizeof(vS));

    // Trajectory points were already corrected when the group was armed, and doing it twice would
    // falsify slot 4. Queued points after the first reach this place uncorrected.
    if (Ros_MotionControl_IsMotionMode_PointQueue() && group->bIsBaxisSlave)
    {
        end->pos[4] += end->pos[2] - end->pos[1];
        end->vel[4] += end->vel[2] - end->vel[1];
    }
    const UINT64 tE = end->time;

    IncrementEntry entry;
    memset(&entry, 0, sizeof(entry));
    entry.posType = POS_TYPE_PULSE_INCREMENT;
    entry.userFrame = 0;
    // Stored with each entry, so a tool change while entries are queued affects only segments
    // begun afterwards.
    entry.tool = (UINT8)group->tool;

    double acc[MAX_PULSE_AXES] = {0};
    double jerk[MAX_PULSE_AXES] = {0};
    const double T = (double)(tE - tS) / 1000.0;
    if (T > 0)
    {
        for (int a = 0; a < MAX_PULSE_AXES; a++)
        {
            double dp = end->pos[a] - pS[a];
            // Start acceleration and constant jerk of the cubic that meets position and velocity
            // at both ends. From rest to rest over a distance of 1 in 2 s: acceleration 6 / 4 =
            // 1.5, jerk -12 / 8 = -1.5. After 1 s the position is 0.75 - 0.25 = 0.5, halfway, and
            // the velocity is 1.5 - 0.75 = 0.75.
            acc[a] = 6.0 * dp / (T * T) - 2.0 * (end->vel[a] + 2.0 * vS[a]) / T;
            jerk[a] = -12.0 * dp / (T * T * T) + 6.0 * (vS[a] + end->vel[a]) / (T * T);
        }
    }
    else
    {
        Ros_Debug_BroadcastMsg("Warning: Group %d - Time difference between endTrajData (%lld) and "
                               "startTrajData (%lld) is 0 or less.\n",
                               group->groupNo, (long long)tE, (long long)tS);
    }

    UINT64 stepTime = tS;
    // Keeps the steps on the period's grid across segment ends. With a period of 4 and a segment
    // from 0 to 10 the steps fall on 4, 8 and 10, and 12 - 10 = 2 is carried over. The next
    // segment then starts with a step of 2 to time 12 and goes on to 16.
    UINT64 stepInc = group->carryOverMs != 0 ? group->carryOverMs : period;
    int stepCounter = 0;
    while (state->time < tE && Ros_MotionControl_MayKeepStepping(group))
    {
        if (++stepCounter >= kStepsBetweenYields)
        {
            Ros_Sleep((float)period);
            stepCounter = 0;
            // A clear during the pause (an alarm, say) must not be followed by one more step.
            if (!Ros_MotionControl_MayKeepStepping(group))
                break;
        }
        stepTime += stepInc;
        const double t = (double)(stepTime - tS) / 1000.0;
        if (stepTime < tE)
        {
            state->time = stepTime;
            for (int a = 0; a < MAX_PULSE_AXES; a++)
            {
                state->pos[a] = pS[a] + vS[a] * t + acc[a] * t * t / 2.0 + jerk[a] * t * t * t / 6.0;
                state->vel[a] = vS[a] + acc[a] * t + jerk[a] * t * t / 2.0;
            }
            // The short first step is done; from here on full periods are used.
            if (stepInc < period)
            {
                stepInc = period;
                group->carryOverMs = 0;
            }
        }
        else
        {
            // The last step takes the end point itself instead of evaluating the cubic, so
            // rounding does not add up over segments and the next one starts exactly where this
            // one was meant to end.
            state->time = tE;
            memcpy(state->pos, end->pos, sizeof(state->pos));
            memcpy(state->vel, end->vel, sizeof(state->vel));
            Ros_MotionControl_SetPointValid(state, TRUE);
            // The part of the step that reaches beyond the end, 0 when the end falls on the grid.
            // It is smaller than a period, because the step before it was still short of the end.
            group->carryOverMs = stepTime - tE;
        }

        INT32 newPulses[MAX_PULSE_AXES];
        Ros_CtrlGroup_ConvertRosUnitsToTorvUnits(group, state->pos, newPulses);
        entry.time = state->time;
        // The increment is the difference of two absolute pulse targets. The increments of a
        // motion therefore add up to its last target minus its start, and the rounding of single
        // steps cannot accumulate. Slots without an axis get 0.
        for (int s = 0; s < MAX_PULSE_AXES; s++)
            entry.pulseInc[s] =
                Ros_CtrlGroup_IsInvalidAxis(group, s) ? 0 : newPulses[s] - group->prevPulsePos[s];

        if (!Ros_MotionControl_AddPulseIncPointToQ(group, &entry))
        {
            // Refused because a stop or a clear took the data away: whoever did that drops the rest.
            if (g_Ros_Controller.bStopMotion || !group->hasDataToProcess)
                Ros_MotionControl_DropTrajectory(group);
            else
                Ros_MotionControl_AbandonAllGroups(group, TRAJ_INIT_OK);
            return FALSE;
        }
        // Moved on only after the entry is in the queue; otherwise an increment that was refused
        // would be missing from the next difference.
        memcpy(group->prevPulsePos, newPulses, sizeof(newPulses));
    }

    // A stop or a clear while stepping leaves the rest of the segment unqueued: drop it. (Lost
    // readiness consumes the segment without increments; the status update clears the queues.)
    if (state->time < tE && (g_Ros_Controller.bStopMotion || !group->hasDataToProcess))
    {
        Ros_MotionControl_DropTrajectory(group);
        return FALSE;
    }
    return TRUE;
}

// Makes the finished end point the next start. A trajectory moves both pointers one entry on; when
// the new end entry is not valid, the next pass finds the trajectory finished. The point queue
// keeps its two entries and copies the end into the start instead.
void Ros_MotionControl_AdvanceSegment(CtrlGroup* group)
{
    Ros_MotionControl_SetPointValid(group->segmentStart, FALSE);
    if (Ros_MotionControl_IsMotionMode_Trajectory())
    {
        // A trajectory that fills the buffer has no invalid entry behind it, so the end is
        // recognised by position; moving on would leave the array.
        if (group->segmentEnd == &group->trajectoryBuffer[MAX_NUMBER_OF_POINTS_PER_TRAJ - 1])
        {
            Ros_MotionControl_DropGroupTrajectory(group);
            Ros_Debug_BroadcastMsg("Done processing final point in trajectory (Group #%d)", group->groupNo);
        }
        else
        {
            group->segmentStart++;
            group->segmentEnd++;
        }
    }
    else if (Ros_MotionControl_IsMotionMode_PointQueue())
    {
        TrajectoryPoint* state = group->segmentStart;
        TrajectoryPoint* end = group->segmentEnd;
        state->time = end->time;
        memcpy(state->pos, end->pos, sizeof(state->pos));
        memcpy(state->vel, end->vel, sizeof(state->vel));
        Ros_MotionControl_SetPointValid(state, TRUE);
        // Emptied first, freed last: the executor task refills the slot as soon as it sees it free.
        end->time = 0;
        memset(end->pos, 0, sizeof(end->pos));
        memset(end->vel, 0, sizeof(end->vel));
        // This frees the slot for the next queued point; ProcessQueuedTrajectoryPoint answers BUSY
        // until then.
        Ros_MotionControl_SetPointValid(end, FALSE);
    }
}

// One pass of a group's interpolation task; FALSE when the next pass starts without a sleep.
BOOL Ros_MotionControl_InterpolatePass(CtrlGroup* group)
{
    // One look at the flags per pass, the group's own first: an initialisation arms the groups only
    // after it has cleared "init complete", so a group seen armed together with "init complete" was
    // armed by an initialisation that has passed every group.
    const BOOL armed = group->hasDataToProcess;
    const BOOL initComplete = Ros_MotionControl_AllGroupsInitComplete;
    // An initialisation may be writing buffers and pointers at this moment, so nothing of the
    // group is read beyond the flag already taken.
    if (!initComplete)
        return TRUE;

    // Armed with no valid end point means the end of a trajectory, but in the point queue only
    // that the next point has not come yet. The branches below tell these cases apart.
    if (!armed || group->segmentEnd == NULL || !Ros_MotionControl_IsPointValid(group->segmentEnd))
    {
        // Clear the buffer only when leaving the armed state: an idle group's buffer may be being
        // filled with the next trajectory right now.
        if (armed && Ros_MotionControl_IsMotionMode_Trajectory())
            Ros_MotionControl_DropGroupTrajectory(group);
        // A point queue waiting for its next point still holds data; unless a stop releases it
        // here, the stop's wait never sees the group idle and point-queue mode cannot be left.
        else if (armed && g_Ros_Controller.bStopMotion)
            Ros_MotionControl_DropTrajectory(group);
        return TRUE;
    }

    if (g_Ros_Controller.bStopMotion)
    {
        Ros_MotionControl_DropTrajectory(group);
        return FALSE;
    }

    if (Ros_MotionControl_InterpolateSegment(group))
        Ros_MotionControl_AdvanceSegment(group);
    // The pass sleeps after a segment even if more are waiting; the queue holds increments for the
    // time between.
    return TRUE;
}

// The pass is marked running before it looks at its flags: an initialisation that finds the group
// without data and not in a pass knows that no pass is working on the buffer it is about to fill.
BOOL Ros_MotionControl_InterpolationPass(CtrlGroup* group)
{
    group->interpolationPassRunning = TRUE;
    BOOL mustSleep = Ros_MotionControl_InterpolatePass(group);
    group->interpolationPassRunning = FALSE;
    return mustSleep;
}

} // namespace

// Body of a group's interpolation task. It does not return, so it ends by being deleted from
// outside.
void Ros_MotionControl_AddToIncQueueProcess(CtrlGroup* ctrlGroup)
{
    for (;;)
    {
        if (Ros_MotionControl_InterpolationPass(ctrlGroup))
            Ros_Sleep((float)g_Ros_Controller.interpolPeriod);
    }
}

BOOL Ros_MotionControl_AddPulseIncPointToQ(CtrlGroup* ctrlGroup, const IncrementEntry* entry)
{
    IncrementQueue* q = &ctrlGroup->incQueue;
    // Waits while the queue is full, which paces the interpolation to the increment task. The
    // count is read without the lock: only this group's task adds entries, and others can merely
    // lower the count, so room once seen does not vanish before the append.
    while (q->count >= Q_SIZE)
    {
        Ros_Sleep((float)g_Ros_Controller.interpolPeriod);
        if (!Ros_Controller_IsMotionReady())
            return FALSE;
        // A stop (or a clear) that came while waiting for room has dropped this segment; the stop
        // itself waits for the drop, and anything appended after its clear would be stale.
        if (g_Ros_Controller.bStopMotion || !ctrlGroup->hasDataToProcess)
            return FALSE;
    }
    // Appends made while a stop runs would outlive the clear that the stop is about to do.
    if (g_Ros_Controller.bStopMotion)
        return FALSE;

    if (qvSemTake(q->lock, Q_LOCK_TIMEOUT) != 0)
    {
        Ros_Debug_BroadcastMsg("ERROR: Unable to add point to queue.  Queue is locked up! (Group #%d)",
                               ctrlGroup->groupNo);
        return FALSE;
    }
    // A clear drops the flag before it takes this lock: a step computed before the clear must not
    // land in the queue after it.
    if (g_Ros_Controller.bStopMotion || !ctrlGroup->hasDataToProcess)
    {
        qvSemGive(q->lock);
        return FALSE;
    }
    // First free place of the ring, behind the oldest entry and all that follow it. With the head
    // at Q_SIZE - 1 and one entry queued the sum is Q_SIZE, which wraps to 0.
    int index = q->head + q->count;
    if (index >= Q_SIZE)
        index -= Q_SIZE;
    q->entries[index] = *entry;
    q->count++;
    qvSemGive(q->lock);
    return TRUE;
}

// Returns -1 for an invalid number, a group without a record or a lock that could not be had in
// time; callers must not take that for an empty queue.
int Ros_MotionControl_GetQueueCnt(int groupNo)
{
    if (!Ros_Controller_IsValidGroupNo(groupNo))
        return -1;
    CtrlGroup* group = Ros_MotionControl_Group(groupNo);
    if (!group)
        return -1;
    IncrementQueue* q = &group->incQueue;
    if (qvSemTake(q->lock, Q_LOCK_TIMEOUT) != 0)
    {
        Ros_Debug_BroadcastMsg("ERROR: Unable to access queue count.  Queue is locked up! (Group #%d)",
                               groupNo);
        return -1;
    }
    int count = q->count;
    qvSemGive(q->lock);
    return count;
}

// Returns 1 at the first group with entries, -1 at the first whose count could not be read, and 0
// only when all were read and found empty.
int Ros_MotionControl_HasDataInQueue()
{
    for (int g = 0; g < g_Ros_Controller.numGroup; g++)
    {
        int count = Ros_MotionControl_GetQueueCnt(g);
        if (count > 0)
            return 1;
        if (count == -1)
            return -1;
    }
    return 0;
}

BOOL Ros_MotionControl_ClearQ_All()
{
    // Cleared work in point-queue mode means the next queued point must start the queue afresh; it
    // is armed before any group is seen idle, so that a point queued during the clear starts afresh
    // rather than continuing what is being cleared.
    if (Ros_MotionControl_IsMotionMode_PointQueue())
        Ros_MotionControl_MustInitializePointQueue = TRUE;
    for (int g = 0; g < g_Ros_Controller.numGroup; g++)
    {
        CtrlGroup* group = Ros_MotionControl_Group(g);
        if (!group)
            continue;
        // Dropped before the lock is taken. An append that already holds the lock finishes first
        // and is wiped by the clear; one that gets the lock later sees the flag down and gives up.
        group->hasDataToProcess = FALSE;
        IncrementQueue* q = &group->incQueue;
        if (qvSemTake(q->lock, Q_LOCK_TIMEOUT) == 0)
        {
            // Setting the count is enough: places are computed from head and count, so the head
            // can stay where it is and old entries are overwritten.
            q->count = 0;
            qvSemGive(q->lock);
        }
    }
    return TRUE;
}

// Looks at the groups' data flags, not at the increment queues. It can be FALSE while increments
// are still waiting to be sent.
BOOL Ros_MotionControl_HasDataToProcess()
{
    for (int g = 0; g < g_Ros_Controller.numGroup; g++)
    {
        CtrlGroup* group = Ros_MotionControl_Group(g);
        if (group && group->hasDataToProcess)
            return TRUE;
    }
    return FALSE;
}

//-----------------------------------------------------------------------------
// Service helpers
//-----------------------------------------------------------------------------

void Ros_MotionControl_InitService(rcl_service_t* service, const rosidl_service_type_support_t* typeSupport,
                                   const char* name, int fatalSubcode, rosidl_runtime_c__String* message,
                                   const char* function, const char* tag)
{
    // Taken before the work so that the last log line can show how much heap the service used.
    long long freeBefore = (long long)qvNumBytesFree();
    *service = rcl_get_zero_initialized_service();
    rcl_ret_t ret = rclc_service_init_default(service, &g_microRosNodeInfo.node, typeSupport, name);
    // A service that cannot be created is treated as fatal under the subcode given by the caller,
    // so the code below runs with a working service.
    velarixAssert_withMsg(ret == RCL_RET_OK, fatalSubcode, "Failed to init service (%d)", (int)ret);
    // Services without a text in their response pass NULL here.
    if (message)
        rosidl_runtime_c__String__init(message);
    Ros_Debug_LogMemoryChange(function, tag, freeBefore);
}

void Ros_MotionControl_AnswerStartMode(int mode, const char* handlerName,
                                       velarix2_interfaces__msg__MotionReadyEnum* resultCode,
                                       rosidl_runtime_c__String* message)
{
    resultCode->value = velarix2_interfaces__msg__MotionReadyEnum__READY;
    rosidl_runtime_c__String__assign(message, "");

    if (Ros_MotionControl_StartMotionMode(mode))
    {
        Ros_Debug_BroadcastMsg("%s: activated", handlerName);
    }
    else
    {
        BOOL otherModeActive = mode == MODE_TRAJECTORY ? Ros_MotionControl_IsMotionMode_PointQueue()
                                                       : Ros_MotionControl_IsMotionMode_Trajectory();
        // Read after the failed start, so it names the condition that still stands in the way.
        // When the controller itself is ready, READY would contradict the refusal, and the other
        // active mode is given as the reason instead.
        INT32 code = Ros_Controller_GetNotReadySubcode();
        if (code == velarix2_interfaces__msg__MotionReadyEnum__READY || otherModeActive ||
            Ros_MotionControl_IsMotionMode_RawStreaming())
        {
            resultCode->value = velarix2_interfaces__msg__MotionReadyEnum__NOT_READY_OTHER_TRAJ_MODE_ACTIVE;
            rosidl_runtime_c__String__assign(
                message,
                "Another motion mode is already active. Please call 'stop_traj_mode' service and try again.");
        }
        else
        {
            resultCode->value = (UINT16)code;
            rosidl_runtime_c__String__assign(message,
                                             Ros_ErrorHandling_MotionNotReadyCode_ToString((UINT32)code));
        }
    }
    Ros_Debug_BroadcastMsg("%s: %s (%d)", handlerName, message->data, resultCode->value);
}

// Has to run while the node still exists, because rcl needs it to finish the service. A failure is
// logged and the clean-up goes on. failureFormat is used as a format string with one int argument.
void Ros_MotionControl_FiniService(rcl_service_t* service, const char* cleanupText, const char* failureFormat,
                                   rosidl_runtime_c__String* message, const char* function, const char* tag)
{
    long long freeBefore = (long long)qvNumBytesFree();
    Ros_Debug_BroadcastMsg("%s", cleanupText);
    rcl_ret_t ret = rcl_service_fini(service, &g_microRosNodeInfo.node);
    if (ret != RCL_RET_OK)
        Ros_Debug_BroadcastMsg(failureFormat, (int)ret);
    if (message)
        rosidl_runtime_c__String__fini(message);
    Ros_Debug_LogMemoryChange(function, tag, freeBefore);
}

//-----------------------------------------------------------------------------
// Increment task
//-----------------------------------------------------------------------------

namespace
{

// What the increment task remembers between cycles, by group and axis slot. It lets the task
// compare what it asked for with how far the commanded position really moved, and send the
// difference again.
struct IncMoveState
{
    // Pulses asked for or owed that the commanded position has not shown yet; signed.
    INT32 remainder[MAX_CONTROLLABLE_GROUPS][MAX_PULSE_AXES];
    // Commanded position at the last successful read. The change since then is what the controller
    // executed.
    INT32 lastCommanded[MAX_CONTROLLABLE_GROUPS][MAX_PULSE_AXES];
    // Size of the step still expected to be executed. While it is above 0 after a lagging cycle,
    // no new entries are taken.
    INT32 expectedStep[MAX_CONTROLLABLE_GROUPS][MAX_PULSE_AXES];
    // Largest step allowed while catching up, taken from the motion's own recent speed.
    INT32 speedCap[MAX_CONTROLLABLE_GROUPS][MAX_PULSE_AXES];
    // Size of the last increment really taken from the queue; a cycle without entries leaves it
    // unchanged.
    INT32 lastTaken[MAX_CONTROLLABLE_GROUPS][MAX_PULSE_AXES];
    // Makes the next cycle leave the group's queue alone, so that owed pulses are sent before new
    // ones are added.
    BOOL skipNextRead[MAX_CONTROLLABLE_GROUPS];
    // TRUE while a group is owed pulses. It keeps the cycles working after the queues have run
    // empty.
    BOOL pending;
};

// This and the request below are used by the increment task alone, hence no lock.
IncMoveState s_incMove;
IncMoveRequest s_incMoveRequest;

BOOL Ros_MotionControl_ReadCommanded(CtrlGroup* group, INT32 pos[MAX_PULSE_AXES])
{
    QV_GROUP_SEND_DATA send;
    QV_PULSE_RSP_DATA reply;
    memset(&send, 0, sizeof(send));
    memset(&reply, 0, sizeof(reply));
    send.groupId = group->groupId;
    if (qvGetPulsePos(&send, &reply) != 0)
        return FALSE;
    memcpy(pos, reply.pos, sizeof(reply.pos));
    return TRUE;
}

// Forgets what is owed and follows the commanded position. Otherwise movement made while idle
// would later count as executed increments and be corrected in the opposite direction.
void Ros_MotionControl_IncMoveIdle()
{
    memset(s_incMove.remainder, 0, sizeof(s_incMove.remainder));
    s_incMove.pending = FALSE;
    for (int g = 0; g < g_Ros_Controller.numGroup; g++)
    {
        CtrlGroup* group = Ros_MotionControl_Group(g);
        if (group)
            Ros_MotionControl_ReadCommanded(group, s_incMove.lastCommanded[g]);
    }
}

BOOL Ros_MotionControl_IncMoveCycleIsIdle()
{
    if (!Ros_Controller_IsMotionReady() || g_Ros_Controller.bStopMotion)
        return TRUE;
    // A queue that could not be read (-1) does not count as empty, so the owed pulses are not
    // thrown away because of a busy lock.
    return Ros_MotionControl_HasDataInQueue() == 0 && !s_incMove.pending;
}

// Fills the group's block with the increments due in this cycle. The first entry is taken whatever
// its time; following ones are added while they lie within one period of the last sent time and
// share tool, type and frame. On the ways out without an entry the increments are zeroed, since
// the request record is reused and would repeat the last move.
void Ros_MotionControl_TakeGroupIncrements(int g, BOOL* tookEntries)
{
    QV_INC_MOVE_GROUP_DATA* block = &s_incMoveRequest.grp[g];
    CtrlGroup* group = Ros_MotionControl_Group(g);
    tookEntries[g] = FALSE;

    if (s_incMove.skipNextRead[g])
    {
        s_incMove.skipNextRead[g] = FALSE;
        memset(block->inc, 0, sizeof(block->inc));
        return;
    }
    IncrementQueue* q = &group->incQueue;
    if (qvSemTake(q->lock, Q_LOCK_TIMEOUT) != 0)
    {
        Ros_Debug_BroadcastMsg("ERROR: Can't get data from queue. Queue is locked up (Group #%d)", g);
        memset(block->inc, 0, sizeof(block->inc));
        return;
    }
    if (q->count == 0)
    {
        block->toolNo = 0;
        block->posType = POS_TYPE_PULSE_INCREMENT;
        block->userFrame = 0;
        memset(block->inc, 0, sizeof(block->inc));
        qvSemGive(q->lock);
        return;
    }

    const UINT64 period = g_Ros_Controller.interpolPeriod;
    const UINT64 lastSent = group->lastSentTime;
    IncrementEntry* head = &q->entries[q->head];
    block->toolNo = head->tool;
    block->posType = head->posType;
    block->userFrame = head->userFrame;
    memcpy(block->inc, head->pulseInc, sizeof(block->inc));
    UINT64 tLast = head->time;
    q->head = (q->head + 1) % Q_SIZE;
    q->count--;
    tookEntries[g] = TRUE;

    while (q->count > 0)
    {
        head = &q->entries[q->head];
        // Joins the partial steps around a segment end. With a period of 4, the last sent time 8
        // and entries at 10 and 12, both are at most 8 + 4 and go out as one full step. An entry
        // at 16 stays for the next cycle.
        if (head->time < lastSent || head->time > lastSent + period || head->tool != block->toolNo ||
            head->posType != block->posType || head->userFrame != block->userFrame)
            break;
        for (int s = 0; s < MAX_PULSE_AXES; s++)
            block->inc[s] += head->pulseInc[s];
        tLast = head->time;
        q->head = (q->head + 1) % Q_SIZE;
        q->count--;
    }
    // The time of the last entry taken opens the window of the next cycle.
    group->lastSentTime = tLast;
    qvSemGive(q->lock);
}

// Works out how much of the earlier requests was executed and replaces the block's increments when
// something is missing. Example for one axis at 100 per cycle: 40 executed leaves 60, the new 100
// makes 160 owed, and 100 is sent. The next cycle takes nothing; if the 100 was executed, the
// remaining 60 is sent, and after that the group is back in step.
void Ros_MotionControl_CompensateGroup(int g, BOOL tookEntries)
{
    QV_INC_MOVE_GROUP_DATA* block = &s_incMoveRequest.grp[g];
    CtrlGroup* group = Ros_MotionControl_Group(g);
    IncMoveState& st = s_incMove;

    INT32 sentInc[MAX_PULSE_AXES];
    memcpy(sentInc, block->inc, sizeof(sentInc));
    // Only real entries update this; a skipped or empty read would otherwise set the speed used
    // for catching up to 0.
    if (tookEntries)
    {
        for (int s = 0; s < MAX_PULSE_AXES; s++)
            st.lastTaken[g][s] = abs(sentInc[s]);
    }

    INT32 cur[MAX_PULSE_AXES];
    if (!Ros_MotionControl_ReadCommanded(group, cur))
    {
        // Without the commanded position nothing can be compensated: send nothing for this group and
        // keep what it took owed, so the next cycle re-sends it.
        for (int s = 0; s < MAX_PULSE_AXES; s++)
        {
            st.remainder[g][s] += sentInc[s];
            if (st.remainder[g][s] != 0)
                st.pending = TRUE;
        }
        memset(block->inc, 0, sizeof(block->inc));
        return;
    }

    INT32 executed[MAX_PULSE_AXES];
    BOOL lagging = FALSE;
    for (int s = 0; s < MAX_PULSE_AXES; s++)
    {
        executed[s] = cur[s] - st.lastCommanded[g][s];
        st.lastCommanded[g][s] = cur[s];
        // Subtracted before the new increments are added, so that a remainder left at this point
        // comes from earlier cycles and means that the controller lags. Adding first would make
        // every moving cycle look late.
        st.remainder[g][s] -= executed[s];
        if (st.remainder[g][s] != 0)
            lagging = TRUE;
        st.remainder[g][s] += sentInc[s];
        if (st.remainder[g][s] != 0)
            st.pending = TRUE;
    }

    // All earlier requests were executed: the new increments go out unchanged, and their sizes
    // become the reference for the next cycle.
    if (!lagging)
    {
        for (int s = 0; s < MAX_PULSE_AXES; s++)
            st.speedCap[g][s] = st.expectedStep[g][s] = abs(block->inc[s]);
        return;
    }

    BOOL skip = FALSE;
    for (int s = 0; s < MAX_PULSE_AXES; s++)
    {
        // In the example above 100 - 40 = 60 is still expected, so the next read is skipped. One
        // cycle later 60 - 100 = -40, so reading resumes.
        st.expectedStep[g][s] = st.remainder[g][s] == 0 ? 0 : abs(st.expectedStep[g][s]) - abs(executed[s]);
        if (st.expectedStep[g][s] > 0)
            skip = TRUE;
    }
    st.skipNextRead[g] = skip;
    // Reading resumes, so the speed reference goes back to the size of the last step taken; in the
    // example the expected step becomes -40 + 100 = 60.
    if (!skip)
    {
        for (int s = 0; s < MAX_PULSE_AXES; s++)
        {
            st.speedCap[g][s] = st.lastTaken[g][s];
            st.expectedStep[g][s] += st.lastTaken[g][s];
        }
    }

    for (int s = 0; s < MAX_PULSE_AXES; s++)
    {
        INT32 rem = st.remainder[g][s];
        if (rem == 0)
            continue;
        // The limit keeps the catching up from going faster than the motion itself. It is looked
        // for in order of preference: the cap, the last step taken, this cycle's step, and finally
        // the axis's maximum increment. The last three count as fallbacks and are logged when
        // above 1.
        INT32 limit;
        BOOL fallback = TRUE;
        if (st.speedCap[g][s] > 0)
        {
            limit = st.speedCap[g][s];
            fallback = FALSE;
        }
        else if (st.lastTaken[g][s] > 0)
            limit = st.lastTaken[g][s];
        else if (sentInc[s] != 0)
            limit = abs(sentInc[s]);
        else
            limit = (INT32)group->maxInc.maxIncrement[s];
        if (fallback && limit > 1)
            Ros_Debug_BroadcastMsg(
                "Warning undefined speed: Axis %d Defaulting Max Inc: %d (prevSpeed: %d curSpeed %d)", s,
                limit, st.speedCap[g][s], st.lastTaken[g][s]);
        // Sends all that is owed if it fits, otherwise the limit with the sign of the remainder:
        // -160 with a limit of 100 sends -100 and leaves -60 for later cycles.
        block->inc[s] = abs(rem) <= limit ? rem : (rem < 0 ? -limit : limit);
    }
}

// Returns 0 when nothing is sent because of a stop or a lost agent, so that holding back is not
// handled as a refused move. With the agent lost, the commanded position stays where it is and the
// held-back pulses remain in the remainder for later cycles.
int Ros_MotionControl_SendIncMove()
{
    BOOL mustHoldBack =
        g_nodeConfigSettings.stop_motion_on_disconnect && !g_Ros_Communication_AgentIsConnected;
    if (g_Ros_Controller.bStopMotion || mustHoldBack)
        return 0;
    int ret = qvExRcsIncrementMove(&s_incMoveRequest);
    Ros_ActionServer_FJT_UpdateProgressTracker(&s_incMoveRequest);
    return ret;
}

// Logs why the controller refused the move and sets the PFL flag where that is the cause. The
// return is the code still standing; 0 means that a retry succeeded and the caller need not stop.
int Ros_MotionControl_HandleRefusedMove(int ret)
{
    // The tests below ask for emergency stop, hold, alarm and error, which may have come up since
    // the last status update.
    Ros_Controller_IoStatusUpdate();
    if (ret == -3)
    {
        Ros_Debug_BroadcastMsg("qvExRcsIncrementMove returned: %d (ctrl_grp = %d)", ret,
                               s_incMoveRequest.ctrl_grp);
    }
    else if (ret == -1 && g_Ros_Controller.bPFLEnabled)
    {
        // With one of these conditions present, -1 is explained by it. PFL is suspected only when
        // none of them is.
        if (!(Ros_Controller_IsEStop() || Ros_Controller_IsHold() || Ros_Controller_IsAlarm() ||
              Ros_Controller_IsError()))
        {
            Ros_Debug_BroadcastMsg("qvExRcsIncrementMove returned UNREADY: %d (Could be PFL Active)", ret);
            g_Ros_Controller.bPFLduringRosMove = TRUE;
        }
    }
    else if (ret == -19 && g_Ros_Controller.bPFLEnabled)
    {
        Ros_Debug_BroadcastMsg("qvExRcsIncrementMove returned PFL Active");
        g_Ros_Controller.bPFLduringRosMove = TRUE;
    }
    else if (ret == -20)
    {
        for (int i = 0; i < kEcoRetries; i++)
        {
            if (i > 0)
                Ros_Sleep(kPollPeriodMs);
            // The same request is sent again, so its increments are not lost while eco mode ends.
            // A different code ends the retries and is returned.
            ret = qvExRcsIncrementMove(&s_incMoveRequest);
            if (ret != -20)
                break;
        }
        if (ret == -20)
            Ros_Debug_BroadcastMsg("qvExRcsIncrementMove returned Eco mode enabled");
    }
    else if (ret == -1)
    {
        Ros_Debug_BroadcastMsg("qvExRcsIncrementMove returned -1 (Not executing WAIT instruction)");
    }
    else
    {
        Ros_Debug_BroadcastMsg("qvExRcsIncrementMove returned: %d", ret);
    }
    return ret;
}

void Ros_MotionControl_IncMoveCycle()
{
    qvClkAnnounce(1);

    // An idle cycle still refreshes the commanded positions, so the first move afterwards is
    // compared with an up-to-date base.
    if (Ros_MotionControl_IncMoveCycleIsIdle())
    {
        Ros_MotionControl_IncMoveIdle();
        return;
    }

    const int numGroup = g_Ros_Controller.numGroup;
    BOOL tookEntries[MAX_CONTROLLABLE_GROUPS] = {FALSE};
    for (int g = 0; g < numGroup; g++)
    {
        if (Ros_MotionControl_Group(g))
            Ros_MotionControl_TakeGroupIncrements(g, tookEntries);
    }

    // Lowered for all groups together and raised again by a group that is owed pulses. Resetting
    // it inside the group loop would lose the mark of an earlier group.
    s_incMove.pending = FALSE;
    for (int g = 0; g < numGroup; g++)
    {
        if (Ros_MotionControl_Group(g))
            Ros_MotionControl_CompensateGroup(g, tookEntries[g]);
    }

    int ret = Ros_MotionControl_SendIncMove();
    if (ret == 0)
        return;
    ret = Ros_MotionControl_HandleRefusedMove(ret);
    if (ret != 0)
    {
        // Raised before the stop, so that the fault is already visible while the stop runs. The
        // groups' queued motion is discarded, and the job is not restarted.
        g_Ros_Controller.bIncMoveError = TRUE;
        Ros_MotionControl_StopMotion(FALSE);
        Ros_Debug_BroadcastMsg("Stopping all motion");
    }
}

} // namespace

// Body of the increment task. It clears the state, builds the fixed part of the request and reads
// the starting positions, then cycles without returning. The group mask and axis settings are not
// rebuilt later, so the groups must have been set up before this task starts.
void Ros_MotionControl_IncMoveLoopStart()
{
    memset(&s_incMove, 0, sizeof(s_incMove));
    Ros_Debug_BroadcastMsg("IncMoveTask Started");

    memset(&s_incMoveRequest, 0, sizeof(s_incMoveRequest));
    for (int g = 0; g < g_Ros_Controller.numGroup; g++)
    {
        CtrlGroup* group = Ros_MotionControl_Group(g);
        if (!group)
            continue;
        // One bit per existing group: groups 0 and 1 give 1 + 2 = 3.
        s_incMoveRequest.ctrl_grp |= (1 << g);
        s_incMoveRequest.grp[g].axisConfig = (UINT8)Ros_CtrlGroup_GetAxisConfig(group);
        // Without a starting position the first cycle would take the whole commanded position for
        // an executed step.
        Ros_MotionControl_ReadCommanded(group, s_incMove.lastCommanded[g]);
    }

    for (;;)
        Ros_MotionControl_IncMoveCycle();
}
