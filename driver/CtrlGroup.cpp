/*
 * Builds the record of one control group and converts between the controller's pulses, kept by
 * controller slot, and ROS units, kept by joint index. Creation reads the axis parameters, marks
 * slots that cannot move as invalid, checks the pulse factors, makes the queue lock and starts the
 * interpolation task last; cleanup takes the task and the lock down again. The readers fetch
 * positions, speeds, torques and temperatures in slot order, and both conversion directions share
 * one index map, so they stay inverse to each other. The group number indexes parameters and
 * arrays, while the group id goes into controller requests and tells robots, bases and stations
 * apart. g_Ros_Controller.numGroup must be set before a robot group is created, because the base
 * track lookup is checked against it.
 */
#include "CtrlGroup.h"

#include "ConfigFile.h"
#include "ControllerStatusIO.h"
#include "Debug.h"
#include "ErrorHandling.h"
#include "PlatformLib.h"

#include <math.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

// Indexed by group id, not group number: id 0 gives "r1", 8 gives "b1" and 16 gives "s1". The
// order must match the id ranges that the robot, base and station tests rely on.
const char* const Ros_CtrlGroup_GRP_ID_String[MAX_GROUP_ID + 1] = {
    "r1",  "r2",  "r3",  "r4",  "r5",  "r6",  "r7",  "r8",  "b1",  "b2",  "b3",  "b4",  "b5",  "b6",
    "b7",  "b8",  "s1",  "s2",  "s3",  "s4",  "s5",  "s6",  "s7",  "s8",  "s9",  "s10", "s11", "s12",
    "s13", "s14", "s15", "s16", "s17", "s18", "s19", "s20", "s21", "s22", "s23", "s24"};

namespace
{
const int INTERPOLATION_TASK_PRIORITY = 3;
const int TASK_STACK_DEFAULT = 0;
const int BASE_TRACK_ID_OFFSET = 8;
const int SEVEN_AXIS_ROBOT = 7;
const int MAX_COMPACTED_ROBOT_AXES = 5;
const int B_AXIS_SLAVE_ROBOT_AXES = 5;
const int ALARM_WARNING = 8013;
const int SUBCODE_WARNING_EMPTY_JOINT_NAME = 12;
const int SUBCODE_FATAL_EMPTY_JOINT_NAME = 55;
const int ALARM_TASK_CREATE = 8010;
const int SUBCODE_TASK_CREATE_INTERPOLATION = 3;
// Each axis's speed arrives as two 16-bit registers.
const int SPEED_REGISTER_COUNT = 2 * MAX_PULSE_AXES;
const double DEG_TO_RAD = 0.01745329251994;
const double TORQUE_UNIT = 0.000001;

BOOL Ros_CtrlGroup_IsSevenAxisRobot(CtrlGroup* ctrlGroup)
{
    return Ros_CtrlGroup_IsRobot(ctrlGroup) && ctrlGroup->numAxes == SEVEN_AXIS_ROBOT;
}

// Robots with few axes list only their existing slots to ROS; every other group keeps all eight.
BOOL Ros_CtrlGroup_IsCompactedRobot(CtrlGroup* ctrlGroup)
{
    return Ros_CtrlGroup_IsRobot(ctrlGroup) && ctrlGroup->numAxes <= MAX_COMPACTED_ROBOT_AXES;
}

// Despite the field names, the factor is pulses per radian or per metre: pulses are divided by it
// and ROS values multiplied by it. With 100000 pulses per radian, 50000 pulses become 0.5 rad.
// Other axis types get 1.0, so their values pass through unscaled.
double Ros_CtrlGroup_UnitFactor(CtrlGroup* ctrlGroup, int slot)
{
    switch (ctrlGroup->axisType.type[slot])
    {
    case AXIS_ROTATION:
        return ctrlGroup->pulseToRad.PtoR[slot];
    case AXIS_LINEAR:
        return ctrlGroup->pulseToMeter.PtoM[slot];
    default:
        return 1.0;
    }
}

// Truncates toward zero like a plain cast, but saturates instead of leaving the int32 range, where a
// cast has no defined result.
INT32 Ros_CtrlGroup_TruncateToInt32(double value)
{
    // NaN has to be caught first: it compares false with both limits and would otherwise reach the
    // cast.
    if (isnan(value))
        return 0;
    if (value >= (double)INT32_MAX)
        return INT32_MAX;
    if (value <= (double)INT32_MIN)
        return INT32_MIN;
    return (INT32)value;
}

BOOL Ros_CtrlGroup_IsSlot(INT32 axis)
{
    return axis >= 0 && axis < MAX_PULSE_AXES;
}

// The base axis group with id + 8 carries the robot, if the cell has that group.
void Ros_CtrlGroup_FindBaseTrack(CtrlGroup* ctrlGroup)
{
    // Both fields start as "no base track", so the early return below leaves a consistent record.
    // Robot id 0 (r1) looks for id 8 (b1), robot id 1 for id 9.
    ctrlGroup->baseTrackGroupId = -1;
    ctrlGroup->baseTrackGroupNo = -1;
    int baseTrackGroupNo = qvCtrlGrpId2GrpNo(ctrlGroup->groupId + BASE_TRACK_ID_OFFSET);
    // A number the cell does not have would index past the controller record later on.
    if (baseTrackGroupNo < 0 || baseTrackGroupNo >= g_Ros_Controller.numGroup ||
        baseTrackGroupNo >= MAX_CONTROLLABLE_GROUPS)
        return;
    ctrlGroup->baseTrackGroupNo = baseTrackGroupNo;
    ctrlGroup->baseTrackGroupId = ctrlGroup->groupId + BASE_TRACK_ID_OFFSET;
    GP_getBaseAxisInfo(baseTrackGroupNo, &ctrlGroup->baseTrackInfo);
}

// Tries every read even after one has failed and reports a single combined result. Creation
// carries on with a FALSE result as far as the setup log, then discards the record.
BOOL Ros_CtrlGroup_ReadParameters(CtrlGroup* ctrlGroup, float interpolPeriod, BOOL* bBaxisSlave)
{
    int groupNo = ctrlGroup->groupNo;
    BOOL ok = TRUE;
    if (GP_getAxisMotionType(groupNo, &ctrlGroup->axisType) != 0)
        ok = FALSE;
    if (GP_getPulseToRad(groupNo, &ctrlGroup->pulseToRad) != 0)
        ok = FALSE;
    if (GP_getPulseToMeter(groupNo, &ctrlGroup->pulseToMeter) != 0)
        ok = FALSE;
    if (GP_getFBPulseCorrection(groupNo, &ctrlGroup->correctionData) != 0)
        ok = FALSE;
    if (GP_getMaxIncPerIpCycle(groupNo, (int)interpolPeriod, &ctrlGroup->maxInc) != 0)
        ok = FALSE;
    if (GP_isBaxisSlave(groupNo, bBaxisSlave) != 0)
        ok = FALSE;
    return ok;
}

// Every conversion divides or multiplies by an axis's pulse factor: a zero or non-finite one would put
// inf or NaN into the joint states and the speed limits and turn every command into 0 pulses.
BOOL Ros_CtrlGroup_HasUsablePulseFactors(CtrlGroup* ctrlGroup)
{
    // Looks at valid slots only, so it must run after creation has marked the slots with a zero
    // maximum increment as invalid. All bad axes are logged before the result is returned, not
    // just the first.
    BOOL usable = TRUE;
    for (int i = 0; i < MAX_PULSE_AXES; i++)
    {
        if (ctrlGroup->axisType.type[i] == AXIS_INVALID)
            continue;
        double factor = Ros_CtrlGroup_UnitFactor(ctrlGroup, i);
        if (isfinite(factor) && factor > 0.0)
            continue;
        Ros_Debug_BroadcastMsg("Group %d axis %d has no usable pulse factor (%g); check its gear and encoder "
                               "parameters",
                               ctrlGroup->groupNo + 1, i + 1, factor);
        usable = FALSE;
    }
    return usable;
}

// Turns the largest increment per interpolation cycle into a speed in ROS units and ROS joint
// order. The period is in milliseconds: 1000 pulses per 4 ms cycle give 1000 * 1000 / 4 = 250000
// pulses per second, which the position conversion then divides by the pulse factor. Slots must
// already be marked invalid, since the conversion depends on that.
void Ros_CtrlGroup_ComputeMaxSpeed(CtrlGroup* ctrlGroup, float interpolPeriod)
{
    INT32 pulsesPerSecond[MAX_PULSE_AXES];
    for (int i = 0; i < MAX_PULSE_AXES; i++)
        pulsesPerSecond[i] = Ros_CtrlGroup_TruncateToInt32((UINT32)ctrlGroup->maxInc.maxIncrement[i] *
                                                           1000.0 / interpolPeriod);
    Ros_CtrlGroup_ConvertToRosPos(ctrlGroup, pulsesPerSecond, ctrlGroup->maxSpeed);
}

void Ros_CtrlGroup_LogSetup(CtrlGroup* ctrlGroup)
{
    int groupNo = ctrlGroup->groupNo;
    char line[256];

    snprintf(line, sizeof(line), "axisType[%d]: ", groupNo);
    for (int i = 0; i < MAX_PULSE_AXES; i++)
    {
        const char* kind = (ctrlGroup->axisType.type[i] == AXIS_LINEAR)     ? "Lin\t"
                           : (ctrlGroup->axisType.type[i] == AXIS_ROTATION) ? "Rot\t"
                                                                            : "---\t";
        // Appends at the current end of the text. snprintf always terminates, so used stays below
        // the buffer size and the remaining size never reaches 0; text that is too long is cut
        // off.
        size_t used = strnlen(line, sizeof(line));
        snprintf(line + used, sizeof(line) - used, "%s", kind);
    }
    Ros_Debug_BroadcastMsg("%s", line);

    snprintf(line, sizeof(line), "pulse->unit[%d]: ", groupNo);
    for (int i = 0; i < MAX_PULSE_AXES; i++)
    {
        size_t used = strnlen(line, sizeof(line));
        if (ctrlGroup->axisType.type[i] == AXIS_LINEAR)
            snprintf(line + used, sizeof(line) - used, "%.4f\t", ctrlGroup->pulseToMeter.PtoM[i]);
        else if (ctrlGroup->axisType.type[i] == AXIS_ROTATION)
            snprintf(line + used, sizeof(line) - used, "%.4f\t", ctrlGroup->pulseToRad.PtoR[i]);
        else
            snprintf(line + used, sizeof(line) - used, "--\t");
    }
    Ros_Debug_BroadcastMsg("%s", line);

    const UINT32* inc = ctrlGroup->maxInc.maxIncrement;
    Ros_Debug_BroadcastMsg("maxInc[%d] (in torvane joint order): %d, %d, %d, %d, %d, %d, %d", groupNo,
                           (int)inc[0], (int)inc[1], (int)inc[2], (int)inc[3], (int)inc[4], (int)inc[5],
                           (int)inc[6]);
    const double* speed = ctrlGroup->maxSpeed;
    Ros_Debug_BroadcastMsg("maxSpeed[%d] (in ros joint order): %.6f, %.6f, %.6f, %.6f, %.6f, %.6f, %.6f",
                           groupNo, speed[0], speed[1], speed[2], speed[3], speed[4], speed[5], speed[6]);
}

// Adapter between the ten-argument task entry and the motion code. The group pointer travels in
// the first argument, so the record must outlive the task.
void Ros_CtrlGroup_InterpolationTask(QV_TASK_ARG ctrlGroup, QV_TASK_ARG, QV_TASK_ARG, QV_TASK_ARG,
                                     QV_TASK_ARG, QV_TASK_ARG, QV_TASK_ARG, QV_TASK_ARG, QV_TASK_ARG,
                                     QV_TASK_ARG)
{
    Ros_MotionControl_AddToIncQueueProcess((CtrlGroup*)ctrlGroup);
}

BOOL Ros_CtrlGroup_StartInterpolationTask(CtrlGroup* ctrlGroup)
{
    // Cleared before the task exists, because the task may start running before qvCreateTask
    // returns.
    ctrlGroup->hasDataToProcess = FALSE;
    Ros_Debug_BroadcastMsg("Creating new task: Add To Inc Q (Group %d)", ctrlGroup->groupNo + 1);
    ctrlGroup->tidAddToIncQueue =
        qvCreateTask(INTERPOLATION_TASK_PRIORITY, TASK_STACK_DEFAULT, Ros_CtrlGroup_InterpolationTask,
                     (QV_TASK_ARG)ctrlGroup, 0, 0, 0, 0, 0, 0, 0, 0, 0);
    if (ctrlGroup->tidAddToIncQueue != ERROR)
        return TRUE;

    Ros_Debug_BroadcastMsg("Failed to create task for interpolating increments.  Check robot parameters.");
    // -1 is the "no task" mark that cleanup tests before it deletes anything.
    ctrlGroup->tidAddToIncQueue = -1;
    Ros_Controller_SetIOState(SIG_DRIVER_FAILURE, 1);
    qvSetAlarm(ALARM_TASK_CREATE, "Velarix2 FAILED TO CREATE TASK", SUBCODE_TASK_CREATE_INTERPOLATION);
    return FALSE;
}

// Undoes a creation that failed. It deletes no task, which holds because starting the task is the
// last step of creation and a failure there leaves none behind.
void Ros_CtrlGroup_Free(CtrlGroup* ctrlGroup)
{
    if (ctrlGroup->incQueue.lock != NULL)
        qvSemDelete(ctrlGroup->incQueue.lock);
    qvFree(ctrlGroup);
}
} // namespace

const char* Ros_CtrlGroup_ShortName(CtrlGroup* ctrlGroup)
{
    // The unsigned cast turns a negative id into a huge number, so one comparison rejects both
    // ends of the range.
    UINT32 id = (UINT32)ctrlGroup->groupId;
    return (id <= (UINT32)MAX_GROUP_ID) ? Ros_CtrlGroup_GRP_ID_String[id] : "??";
}

int Ros_qvCtrlGrpNo2GrpId(int groupNo)
{
    return qvCtrlGrpNo2GrpId(groupNo);
}

// Returns a complete record with its task running, or NULL with everything it acquired released
// again. The order of steps matters: the id comes before the robot test, invalid slots before the
// factor check and the speed limits, and the task after all the data it may use.
CtrlGroup* Ros_CtrlGroup_Create(int groupNo, BOOL bIsLastGrpToInit, float interpolPeriod)
{
    int numAxes = GP_getNumberOfAxes(groupNo);
    if (numAxes <= 0)
        return NULL;
    // More axes than slots would overrun every per-axis array of the record.
    if (numAxes > MAX_PULSE_AXES)
    {
        Ros_Debug_BroadcastMsg("Group %d has %d axes (max supported: %d)", groupNo + 1, numAxes,
                               MAX_PULSE_AXES);
        return NULL;
    }

    CtrlGroup* ctrlGroup = (CtrlGroup*)qvMalloc(sizeof(CtrlGroup));
    if (ctrlGroup == NULL)
        return NULL;
    // Zeroing leaves the lock NULL, so the failure path can tell whether there is one to delete.
    memset((void*)ctrlGroup, 0, sizeof(CtrlGroup));
    ctrlGroup->groupNo = groupNo;
    ctrlGroup->numAxes = numAxes;
    ctrlGroup->groupId = Ros_qvCtrlGrpNo2GrpId(groupNo);
    ctrlGroup->tidAddToIncQueue = -1;

    if (Ros_CtrlGroup_IsRobot(ctrlGroup))
    {
        QV_TOOL_NO_RSP_DATA toolNo;
        // Zeroed first, so tool 0 remains if the query fills in nothing.
        memset(&toolNo, 0, sizeof(toolNo));
        qvGetToolNo(ctrlGroup->groupId, &toolNo);
        ctrlGroup->tool = toolNo.toolNo;
        Ros_CtrlGroup_FindBaseTrack(ctrlGroup);
    }
    else
    {
        ctrlGroup->tool = 0;
        ctrlGroup->baseTrackGroupId = -1;
        ctrlGroup->baseTrackGroupNo = -1;
    }

    BOOL bBaxisSlave = FALSE;
    BOOL ok = Ros_CtrlGroup_ReadParameters(ctrlGroup, interpolPeriod, &bBaxisSlave);
    if (!ok)
        Ros_Debug_BroadcastMsg("Failed to read the axis parameters of group %d", groupNo + 1);

    // Missing speed registers do not fail the creation; they only switch off the speed feedback
    // reader, which then returns FALSE.
    if (GP_getFeedbackSpeedMRegisterAddresses(groupNo, TRUE, bIsLastGrpToInit,
                                              &ctrlGroup->speedFeedbackRegisterAddress) != 0)
        ctrlGroup->speedFeedbackRegisterAddress.bFeedbackSpeedEnabled = FALSE;

    // The parameter alone is not enough: the correction of the command position applies only to
    // groups with exactly five axes.
    ctrlGroup->bIsBaxisSlave = (numAxes == B_AXIS_SLAVE_ROBOT_AXES && bBaxisSlave) ? TRUE : FALSE;

    // A slot counts as an axis only when the controller lets it move.
    for (int i = 0; i < MAX_PULSE_AXES; i++)
        if (ctrlGroup->maxInc.maxIncrement[i] == 0)
            ctrlGroup->axisType.type[i] = AXIS_INVALID;

    // Skipped after a failed parameter read, where complaints about factors would only hide the
    // real cause.
    if (ok && !Ros_CtrlGroup_HasUsablePulseFactors(ctrlGroup))
        ok = FALSE;

    memset((void*)&ctrlGroup->incQueue, 0, sizeof(ctrlGroup->incQueue));
    ctrlGroup->incQueue.lock = qvSemBCreate(0, 1);
    if (ctrlGroup->incQueue.lock == NULL)
    {
        // Without its lock the queue would be shared between tasks unguarded.
        Ros_Debug_BroadcastMsg("Failed to create the increment queue lock (Group %d)", groupNo + 1);
        ok = FALSE;
    }

    // Both calls also run when ok is FALSE, so the log shows what was read before the record is
    // dropped.
    Ros_CtrlGroup_ComputeMaxSpeed(ctrlGroup, interpolPeriod);
    Ros_CtrlGroup_LogSetup(ctrlGroup);

    // The short circuit keeps the task from starting on a record that is about to be freed.
    if (!ok || !Ros_CtrlGroup_StartInterpolationTask(ctrlGroup))
    {
        Ros_CtrlGroup_Free(ctrlGroup);
        return NULL;
    }
    return ctrlGroup;
}

// Deletes the task before the queue lock, so that a deleted task can no longer reach for it.
// Resetting the fields to -1 and NULL makes a second call harmless. The record's own memory is not
// released here.
void Ros_CtrlGrp_Cleanup(CtrlGroup* ctrlGroup)
{
    if (ctrlGroup == NULL)
        return;
    if (ctrlGroup->tidAddToIncQueue != -1 && qvDeleteTask(ctrlGroup->tidAddToIncQueue) != OK)
        Ros_Debug_BroadcastMsg("Failed to delete task Add To Inc Q (Group %d)", ctrlGroup->groupNo + 1);
    ctrlGroup->tidAddToIncQueue = -1;
    if (ctrlGroup->incQueue.lock != NULL)
        qvSemDelete(ctrlGroup->incQueue.lock);
    ctrlGroup->incQueue.lock = NULL;
}

// Command and feedback position queries share this signature, which lets one helper serve both.
typedef int (*PulseQuery)(QV_GROUP_SEND_DATA* sendData, QV_PULSE_RSP_DATA* rspData);

// Asks the controller for one group's pulses; `what` names the position in the failure line.
static BOOL Ros_CtrlGroup_QueryPulses(CtrlGroup* ctrlGroup, PulseQuery query, const char* what,
                                      QV_PULSE_RSP_DATA* pulseData)
{
    QV_GROUP_SEND_DATA sendData;
    memset(&sendData, 0, sizeof(sendData));
    memset(pulseData, 0, sizeof(*pulseData));
    // Requests are addressed by group id, unlike the parameter reads, which take the group number.
    sendData.groupId = ctrlGroup->groupId;
    int ret = query(&sendData, pulseData);
    if (ret != 0)
    {
        Ros_Debug_BroadcastMsg("Failed to get %s: %u", what, (unsigned)ret);
        return FALSE;
    }
    return TRUE;
}

// Gives the commanded position in pulses by slot. The output is zeroed first, so a failed query
// returns FALSE together with all zeros.
BOOL Ros_CtrlGroup_GetPulsePosCmd(CtrlGroup* ctrlGroup, INT32 pulsePos[MAX_PULSE_AXES])
{
    memset(pulsePos, 0, sizeof(INT32) * MAX_PULSE_AXES);

    QV_PULSE_RSP_DATA pulseData;
    if (!Ros_CtrlGroup_QueryPulses(ctrlGroup, qvGetPulsePos, "pulse position (command)", &pulseData))
        return FALSE;
    memcpy(pulsePos, pulseData.pos, sizeof(INT32) * MAX_PULSE_AXES);

    if (ctrlGroup->bIsBaxisSlave)
    {
        // The slaved B axis (ROS joint 3) follows the difference of joints 2 and 1.
        double rosPos[MAX_PULSE_AXES];
        Ros_CtrlGroup_ConvertToRosPos(ctrlGroup, pulsePos, rosPos);
        // Works in ROS units because the joints may have different pulse factors. With joints 1, 2
        // and 3 at 0.5, 0.2 and 1.0 rad, joint 3 becomes 1.0 + 0.2 - 0.5 = 0.7 rad. The result is
        // then converted back to pulses by slot.
        rosPos[3] = rosPos[3] + rosPos[2] - rosPos[1];
        Ros_CtrlGroup_ConvertToTorvPos_FromSequentialOrdering(ctrlGroup, rosPos, pulsePos);
    }
    return TRUE;
}

// Gives the measured position in pulses by slot, after removing the share of one axis's motion
// that shows up in another's feedback. A source at 1000 pulses with ratio 0.5 takes 500 pulses off
// the corrected axis. As with the command position, failure returns zeros and FALSE.
BOOL Ros_CtrlGroup_GetFBPulsePos(CtrlGroup* ctrlGroup, INT32 pulsePos[MAX_PULSE_AXES])
{
    memset(pulsePos, 0, sizeof(INT32) * MAX_PULSE_AXES);

    QV_PULSE_RSP_DATA pulseData;
    if (!Ros_CtrlGroup_QueryPulses(ctrlGroup, qvGetFBPulsePos, "pulse feedback position", &pulseData))
        return FALSE;

    // In order and in place: a later entry sees what an earlier one corrected.
    for (int i = 0; i < MAX_PULSE_AXES; i++)
    {
        const FB_AXIS_CORRECTION* correction = &ctrlGroup->correctionData.correction[i];
        if (!correction->bValid)
            continue;
        // Axis numbers come from controller parameters; only the eight slots exist.
        if (!Ros_CtrlGroup_IsSlot(correction->ulSourceAxis) ||
            !Ros_CtrlGroup_IsSlot(correction->ulCorrectionAxis))
            continue;
        INT32 source = pulseData.pos[correction->ulSourceAxis];
        pulseData.pos[correction->ulCorrectionAxis] -=
            Ros_CtrlGroup_TruncateToInt32(source * correction->fCorrectionRatio);
    }

    memcpy(pulsePos, pulseData.pos, sizeof(INT32) * MAX_PULSE_AXES);
    return TRUE;
}

// Gives the measured speed in pulses per second by slot. Returns FALSE with zeros when creation
// found no speed registers or the read fails.
BOOL Ros_CtrlGroup_GetFBServoSpeed(CtrlGroup* ctrlGroup, INT32 pulseSpeed[MAX_PULSE_AXES])
{
    memset(pulseSpeed, 0, sizeof(INT32) * MAX_PULSE_AXES);
    const JOINT_FEEDBACK_SPEED_ADDRESSES* registers = &ctrlGroup->speedFeedbackRegisterAddress;
    if (!registers->bFeedbackSpeedEnabled)
        return FALSE;

    QV_IO_INFO addresses[SPEED_REGISTER_COUNT];
    UINT16 values[SPEED_REGISTER_COUNT];
    memset(addresses, 0, sizeof(addresses));
    memset(values, 0, sizeof(values));
    for (int i = 0; i < MAX_PULSE_AXES; i++)
    {
        // Axis i uses entries 2i and 2i + 1, so all registers are fetched in one read, and the
        // decoding below must use the same layout.
        addresses[2 * i].ulAddr = registers->cioAddressForAxis[i][0];
        addresses[2 * i + 1].ulAddr = registers->cioAddressForAxis[i][1];
    }
    int ret = qvReadIO(addresses, values, SPEED_REGISTER_COUNT);
    if (ret != 0)
    {
        Ros_Debug_BroadcastMsg("Failed to get pulse feedback speed: %u", (unsigned)ret);
        return FALSE;
    }

    for (int i = 0; i < MAX_PULSE_AXES; i++)
    {
        // Low word first; the pair is a signed speed, so a joint moving backwards reads negative.
        INT32 raw = (INT32)(((UINT32)values[2 * i + 1] << 16) | (UINT32)values[2 * i]);
        double speed;
        // Scales to radians or metres per second, then to pulses. For a rotary axis with 100000
        // pulses per radian, the words 0xD8F0 (low) and 0xFFFF (high) form -10000, which is -1
        // degree per second, about -0.01745 rad/s, and ends as -1745 pulses per second.
        switch (ctrlGroup->axisType.type[i])
        {
        case AXIS_ROTATION: // 0.0001 degree per second
            speed = raw / 10000.0 * DEG_TO_RAD * ctrlGroup->pulseToRad.PtoR[i];
            break;
        case AXIS_LINEAR: // micrometres per second
            speed = raw / 1000000.0 * ctrlGroup->pulseToMeter.PtoM[i];
            break;
        default:
            speed = raw;
            break;
        }
        pulseSpeed[i] = Ros_CtrlGroup_TruncateToInt32(speed);
    }
    return TRUE;
}

// Torques come back in slot order; the ROS order needs the separate torque conversion. Velocities
// arrive with the same call and are not used.
BOOL Ros_CtrlGroup_GetTorque(CtrlGroup* ctrlGroup, double torqueValues[MAX_PULSE_AXES])
{
    memset(torqueValues, 0, sizeof(double) * MAX_PULSE_AXES);

    QV_VELOCITY_RSP_DATA speedData;
    QV_TORQUE_RSP_DATA torqueData;
    memset(&speedData, 0, sizeof(speedData));
    memset(&torqueData, 0, sizeof(torqueData));
    torqueData.unit = 1;

    if (qvSvsGetVelTrqFb(&speedData, &torqueData) != 0)
        return FALSE;
    // The reply holds every group in one table, so the group number is checked before it is used
    // as the row index.
    if (ctrlGroup->groupNo < 0 || ctrlGroup->groupNo >= QV_MAX_CONTROL_GROUPS)
        return FALSE;
    for (int i = 0; i < MAX_PULSE_AXES; i++)
        torqueValues[i] = torqueData.data[ctrlGroup->groupNo][i] * TORQUE_UNIT;
    return TRUE;
}

// On failure the caller's array is left untouched, whereas the position, speed and torque readers
// zero theirs first.
BOOL Ros_CtrlGroup_GetEncoderTemperature(CtrlGroup* ctrlGroup, INT32 encoderTemp[MAX_PULSE_AXES])
{
    QV_GROUP_SEND_DATA sendData;
    QV_ENCODER_TEMP_RSP_DATA tempData;
    memset(&sendData, 0, sizeof(sendData));
    memset(&tempData, 0, sizeof(tempData));
    sendData.groupId = ctrlGroup->groupId;
    int ret = qvGetEncoderTemp(&sendData, &tempData);
    if (ret != 0)
    {
        Ros_Debug_BroadcastMsg("Failed to get encoder temperature: %ld", (long)ret);
        return FALSE;
    }
    memcpy(encoderTemp, tempData.temp, sizeof(INT32) * MAX_PULSE_AXES);
    return TRUE;
}

// Changes units only; the values stay in controller slot order. Invalid slots read 0 whatever the
// pulse count says.
void Ros_CtrlGroup_ConvertTorvUnitsToRosUnits(CtrlGroup* ctrlGroup, const INT32 pulsePos[MAX_PULSE_AXES],
                                              double rosPos[MAX_PULSE_AXES])
{
    for (int i = 0; i < MAX_PULSE_AXES; i++)
        rosPos[i] = Ros_CtrlGroup_IsInvalidAxis(ctrlGroup, i)
                        ? 0.0
                        : pulsePos[i] / Ros_CtrlGroup_UnitFactor(ctrlGroup, i);
}

// Inverse of the unit conversion above, again by slot. Fractions of a pulse are dropped toward
// zero, so 123.9 gives 123 and -123.9 gives -123; values beyond the int32 range saturate.
void Ros_CtrlGroup_ConvertRosUnitsToTorvUnits(CtrlGroup* ctrlGroup, const double rosPos[MAX_PULSE_AXES],
                                              INT32 pulsePos[MAX_PULSE_AXES])
{
    for (int i = 0; i < MAX_PULSE_AXES; i++)
        pulsePos[i] = Ros_CtrlGroup_IsInvalidAxis(ctrlGroup, i)
                          ? 0
                          : Ros_CtrlGroup_TruncateToInt32(rosPos[i] * Ros_CtrlGroup_UnitFactor(ctrlGroup, i));
}

// The controller slot each ROS joint index stands for; -1 where the index has no joint.
static void Ros_CtrlGroup_MapRosIndexToSlot(CtrlGroup* ctrlGroup, int slotOf[MAX_PULSE_AXES])
{
    for (int i = 0; i < MAX_PULSE_AXES; i++)
        slotOf[i] = -1;
    // Seven-axis robots map ROS indices 0 to 6 to slots 0, 1, 6, 2, 3, 4, 5, and index 7 stays -1.
    if (Ros_CtrlGroup_IsSevenAxisRobot(ctrlGroup))
    {
        // The seventh slot (the elbow's extra axis) is the third ROS joint.
        slotOf[0] = 0;
        slotOf[1] = 1;
        slotOf[2] = 6;
        for (int i = 2; i <= 5; i++)
            slotOf[i + 1] = i;
    }
    else if (Ros_CtrlGroup_IsCompactedRobot(ctrlGroup))
    {
        // Takes the valid slots in rising order and closes the gaps: a four-axis robot with slots
        // 0, 1, 2 and 4 maps ROS indices 0 to 3 to them. If fewer slots are valid than numAxes
        // says, the remaining indices stay -1.
        int slot = 0;
        for (int k = 0; k < ctrlGroup->numAxes; k++)
        {
            while (slot < MAX_PULSE_AXES && Ros_CtrlGroup_IsInvalidAxis(ctrlGroup, slot))
                slot++;
            if (slot >= MAX_PULSE_AXES)
                break;
            slotOf[k] = slot++;
        }
    }
    else
    {
        for (int i = 0; i < MAX_PULSE_AXES; i++)
            slotOf[i] = i;
    }
}

void Ros_CtrlGroup_ConvertTorvJointOrderToSequentialJointOrder(CtrlGroup* ctrlGroup,
                                                               const double inTorvOrder[MAX_PULSE_AXES],
                                                               double outRosOrder[MAX_PULSE_AXES])
{
    int slotOf[MAX_PULSE_AXES];
    Ros_CtrlGroup_MapRosIndexToSlot(ctrlGroup, slotOf);
    double ros[MAX_PULSE_AXES] = {0};
    for (int k = 0; k < MAX_PULSE_AXES; k++)
        if (slotOf[k] >= 0)
            ros[k] = inTorvOrder[slotOf[k]];
    // Through a local copy, so the output may be the input array; the unused tail stays 0.
    memcpy(outRosOrder, ros, sizeof(ros));
}

// Scatters through the same map that the opposite direction gathers through. Slots without a ROS
// joint become 0, and the local copy again allows input and output to be the same array.
void Ros_CtrlGroup_ConvertSequentialJointOrderToTorvJointOrder(CtrlGroup* ctrlGroup,
                                                               const double inRosOrder[MAX_PULSE_AXES],
                                                               double outTorvOrder[MAX_PULSE_AXES])
{
    int slotOf[MAX_PULSE_AXES];
    Ros_CtrlGroup_MapRosIndexToSlot(ctrlGroup, slotOf);
    double torv[MAX_PULSE_AXES] = {0};
    for (int k = 0; k < MAX_PULSE_AXES; k++)
        if (slotOf[k] >= 0)
            torv[slotOf[k]] = inRosOrder[k];
    memcpy(outTorvOrder, torv, sizeof(torv));
}

// Units first, order second: axis types and pulse factors are indexed by controller slot, so
// scaling after the reordering would pick the wrong axis's factor.
void Ros_CtrlGroup_ConvertToRosPos(CtrlGroup* ctrlGroup, const INT32 pulsePos[MAX_PULSE_AXES],
                                   double rosPos[MAX_PULSE_AXES])
{
    double torvUnits[MAX_PULSE_AXES];
    Ros_CtrlGroup_ConvertTorvUnitsToRosUnits(ctrlGroup, pulsePos, torvUnits);
    Ros_CtrlGroup_ConvertTorvJointOrderToSequentialJointOrder(ctrlGroup, torvUnits, rosPos);
}

void Ros_CtrlGroup_ConvertToRosTorque(CtrlGroup* ctrlGroup, const double torqueValues[MAX_PULSE_AXES],
                                      double rosTorque[MAX_PULSE_AXES])
{
    Ros_CtrlGroup_ConvertTorvJointOrderToSequentialJointOrder(ctrlGroup, torqueValues, rosTorque);
}

// The same two steps in reverse. The values must be back in slot order before they are scaled.
void Ros_CtrlGroup_ConvertToTorvPos_FromSequentialOrdering(CtrlGroup* ctrlGroup,
                                                           const double rosPos[MAX_PULSE_AXES],
                                                           INT32 pulsePos[MAX_PULSE_AXES])
{
    double torvOrder[MAX_PULSE_AXES];
    Ros_CtrlGroup_ConvertSequentialJointOrderToTorvJointOrder(ctrlGroup, rosPos, torvOrder);
    Ros_CtrlGroup_ConvertRosUnitsToTorvUnits(ctrlGroup, torvOrder, pulsePos);
}

// Builds a bit mask with bit i set for each valid slot i: slots 0 to 5 give 63, and slots 0, 1, 2
// and 4 give 23.
INT32 Ros_CtrlGroup_GetAxisConfig(CtrlGroup* ctrlGroup)
{
    INT32 axisConfig = 0;
    for (int i = 0; i < MAX_PULSE_AXES; i++)
        if (!Ros_CtrlGroup_IsInvalidAxis(ctrlGroup, i))
            axisConfig |= (1 << i);
    return axisConfig;
}

// The unsigned comparison keeps negative ids out, so an id the controller could not resolve to a
// valid number does not count as a robot.
BOOL Ros_CtrlGroup_IsRobot(CtrlGroup* ctrlGroup)
{
    return (UINT32)ctrlGroup->groupId < (UINT32)CTRL_GROUP_BASE_FIRST;
}

BOOL Ros_CtrlGroup_IsBase(CtrlGroup* ctrlGroup)
{
    UINT32 id = (UINT32)ctrlGroup->groupId;
    return id >= (UINT32)CTRL_GROUP_BASE_FIRST && id < (UINT32)CTRL_GROUP_STATION_FIRST;
}

BOOL Ros_CtrlGroup_IsStation(CtrlGroup* ctrlGroup)
{
    UINT32 id = (UINT32)ctrlGroup->groupId;
    return id >= (UINT32)CTRL_GROUP_STATION_FIRST && id <= (UINT32)CTRL_GROUP_STATION_LAST;
}

// The index is not checked, so callers must keep it between 0 and MAX_PULSE_AXES - 1. After
// creation, a slot with a zero maximum increment also counts as invalid.
BOOL Ros_CtrlGroup_IsInvalidAxis(CtrlGroup* ctrlGroup, int axisIndex)
{
    return ctrlGroup->axisType.type[axisIndex] == AXIS_INVALID;
}

BOOL Ros_CtrlGroup_HasBaseTrack(CtrlGroup* ctrlGroup)
{
    return ctrlGroup->baseTrackGroupNo != -1;
}

// Configured names are packed without gaps, while jointNames is indexed by slot. With valid slots
// 0, 1, 2 and 4, the fourth configured name goes to slot 4 and slot 3 stays empty. For a
// seven-axis robot the names are therefore taken in slot order, not in ROS joint order.
void Ros_CtrlGroup_UpdateJointNamesInTorvOrder(CtrlGroup* ctrlGroup)
{
    memset(ctrlGroup->jointNames, 0, sizeof(ctrlGroup->jointNames));
    int k = 0;
    for (int slot = 0; slot < MAX_PULSE_AXES; slot++)
    {
        if (Ros_CtrlGroup_IsInvalidAxis(ctrlGroup, slot))
            continue;
        const char* name = g_nodeConfigSettings.joint_names[ctrlGroup->groupNo][k];
        // The length search is bounded because a configured name may lack a terminator. An empty
        // name on a valid axis raises the alarm with group and axis, then triggers the assertion.
        if (Ros_strnlen(name, MAX_JOINT_NAME_LENGTH) == 0)
        {
            char text[32];
            snprintf(text, sizeof(text), "group: %s, axis: %d", Ros_CtrlGroup_ShortName(ctrlGroup), slot + 1);
            qvSetAlarm(ALARM_WARNING, text, SUBCODE_WARNING_EMPTY_JOINT_NAME);
            velarixAssert_withMsg(FALSE, SUBCODE_FATAL_EMPTY_JOINT_NAME, "Empty custom joint name");
        }
        // The configured name may fill all 32 bytes; keep the slot terminated.
        strncpy(ctrlGroup->jointNames[slot], name, MAX_JOINT_NAME_LENGTH - 1);
        // Advances for valid slots only, which keeps the packed names in step with the axes.
        k++;
    }
}
