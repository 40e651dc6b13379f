/*
 * Turns each control group's feedback pulses, speeds and torques into ROS joint states and robot
 * transforms, then publishes them. Initialisation sizes and names the messages once from the
 * controller's groups, and each update then refills only numbers and stamps. An update reads the
 * feedback of the groups, computes the robots' transforms, fills the joint states and publishes
 * last. The fixed order of the groups ties names to values, and the place of a robot among the
 * robots ties frame names to transforms. One mutex covers the refilling and the cleanup, so that
 * another task can copy from the messages.
 */
#include "PositionMonitor.h"

#include "CommunicationExecutor.h"
#include "ConfigFile.h"
#include "ControllerStatusIO.h"
#include "Debug.h"
#include "ErrorHandling.h"
#include "RosQuelvoConversionUtils.h"

#include <mutex>
#include <rclc/publisher.h>
#include <rmw_microros/rmw_microros.h>
#include <rosidl_runtime_c/primitives_sequence_functions.h>
#include <rosidl_runtime_c/string_functions.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

PositionMonitorPublishers g_publishers_PositionMonitor;
// A NULL pointer means not initialised yet or already cleaned up; the update and the transform
// functions return early on it.
PositionMonitorMessages g_messages_PositionMonitor = {NULL, NULL};

namespace
{
const int SUBCODE_FATAL_GROUP_PUBLISHER = 7;
const int SUBCODE_FATAL_ALL_GROUPS_PUBLISHER = 8;
const int SUBCODE_FATAL_TF_PUBLISHER = 9;
const int SUBCODE_FATAL_TF_SEQUENCE = 12;
const int SUBCODE_FATAL_INVALID_MOTION_TYPE = 63;
const int FRAME_NAME_SIZE = 96;
const int GROUP_TOPIC_SIZE = 32;
const int64_t NANOS_PER_SECOND = 1000000000LL;
const double RAD_TO_DEG = 57.295779513082;

// This mutex is not recursive. The transform calculation, the update and the cleanup take it
// themselves, so a task that already holds it must not call them.
std::mutex g_messagesLock;

// Robots (by ordinal) whose transforms were computed in the current update; a robot whose
// kinematics failed is left out of what is published rather than sent with made-up values.
BOOL s_transformsComputed[MAX_CONTROLLABLE_GROUPS];

// ROS index j of a group takes configured name entry j, except for the 7-axis robot whose seventh
// axis is the third ROS joint.
const char* Ros_PositionMonitor_RosOrderJointName(CtrlGroup* group, int rosIndex)
{
    int entry = rosIndex;
    // For seven axes, ROS indices 0 to 6 take entries 0, 1, 6, 2, 3, 4, 5. Other groups use the
    // index unchanged.
    if (Ros_CtrlGroup_IsRobot(group) && group->numAxes == 7)
    {
        if (rosIndex == 2)
            entry = 6;
        else if (rosIndex >= 3)
            entry = rosIndex - 1;
    }
    return g_nodeConfigSettings.joint_names[group->groupNo][entry];
}

// Sets size and capacity of the four sequences to length, with the numbers at zero. The chain
// stops at the first failed allocation and returns false, which both callers treat as fatal.
BOOL Ros_PositionMonitor_InitJointStateMsg(sensor_msgs__msg__JointState* msg, size_t length)
{
    return rosidl_runtime_c__String__Sequence__init(&msg->name, length) &&
           rosidl_runtime_c__double__Sequence__init(&msg->position, length) &&
           rosidl_runtime_c__double__Sequence__init(&msg->velocity, length) &&
           rosidl_runtime_c__double__Sequence__init(&msg->effort, length);
}

void Ros_PositionMonitor_FillGroupNames(rosidl_runtime_c__String__Sequence* names, size_t offset,
                                        CtrlGroup* group)
{
    // The second condition ends the loop at the end of the sequence, so a group that does not fit
    // is cut short instead of written past the end.
    for (int j = 0; j < group->numAxes && offset + j < names->size; j++)
        rosidl_runtime_c__String__assign(&names->data[offset + j],
                                         Ros_PositionMonitor_RosOrderJointName(group, j));
}

// Sizes the transform message, so it has to apply the same robot test as
// Ros_PositionMonitor_RobotOrdinal; otherwise an ordinal could point past the last block of four
// entries.
int Ros_PositionMonitor_CountRobots()
{
    int robots = 0;
    for (int g = 0; g < g_Ros_Controller.numGroup; g++)
        if (g_Ros_Controller.ctrlGroups[g] != NULL && Ros_CtrlGroup_IsRobot(g_Ros_Controller.ctrlGroups[g]))
            robots++;
    return robots;
}

// Each robot's four transforms are indexed by its place among the robots, so a base axis group or a
// station numbered before a robot cannot push its entries past the sequence.
int Ros_PositionMonitor_RobotOrdinal(int groupNo)
{
    // Counts the robots numbered before groupNo. With a robot in group 0, a base track in group 1
    // and a robot in group 2, group 2 gets ordinal 1 and its transforms start at entry 4.
    int ordinal = 0;
    for (int g = 0; g < groupNo; g++)
        if (g_Ros_Controller.ctrlGroups[g] != NULL && Ros_CtrlGroup_IsRobot(g_Ros_Controller.ctrlGroups[g]))
            ordinal++;
    return ordinal;
}

// Declared apart from its definition because GCC does not accept an attribute placed after the
// parameter list of a definition. With the attribute the compiler checks the arguments against the
// format.
void Ros_PositionMonitor_AssignFrame(rosidl_runtime_c__String* target, const char* fmt, ...)
    __attribute__((format(printf, 2, 3)));

void Ros_PositionMonitor_AssignFrame(rosidl_runtime_c__String* target, const char* fmt, ...)
{
    char text[FRAME_NAME_SIZE];
    va_list args;
    va_start(args, fmt);
    // Text beyond 95 characters is cut off, so a long configured prefix shortens the frame name
    // rather than overrunning the buffer.
    vsnprintf(text, sizeof(text), fmt, args);
    va_end(args);
    rosidl_runtime_c__String__assign(target, text);
}

// The four entries must keep the order in which Ros_PositionMonitor_CalculateTransforms fills
// them. Robot numbers in the names start at 1: with prefix "a/", robotNo 0 and tool 2, the last
// entry goes from "a/r1/flange" to "a/r1/tcp_2".
void Ros_PositionMonitor_FillFrameNames(geometry_msgs__msg__TransformStamped* entries, int robotNo, int tool)
{
    const char* prefix = g_nodeConfigSettings.tf_frame_prefix;
    int n = robotNo + 1;
    Ros_PositionMonitor_AssignFrame(&entries[0].header.frame_id, "%sworld", prefix);
    Ros_PositionMonitor_AssignFrame(&entries[0].child_frame_id, "%sr%d/base", prefix, n);
    Ros_PositionMonitor_AssignFrame(&entries[1].header.frame_id, "%sr%d/base", prefix, n);
    Ros_PositionMonitor_AssignFrame(&entries[1].child_frame_id, "%sr%d/flange", prefix, n);
    Ros_PositionMonitor_AssignFrame(&entries[2].header.frame_id, "%sr%d/flange", prefix, n);
    Ros_PositionMonitor_AssignFrame(&entries[2].child_frame_id, "%sr%d/tool0", prefix, n);
    Ros_PositionMonitor_AssignFrame(&entries[3].header.frame_id, "%sr%d/flange", prefix, n);
    Ros_PositionMonitor_AssignFrame(&entries[3].child_frame_id, "%sr%d/tcp_%d", prefix, n, tool);
}

// World to robot base: the calibrated base pose, moved by the base track when the robot rides one.
BOOL Ros_PositionMonitor_WorldToBase(CtrlGroup* group, const INT32 baseTrackPulsePos[MAX_PULSE_AXES],
                                     QV_COORD* result)
{
    *result = group->robotCalibrationData;
    // Without a base track the calibrated pose copied above is already the answer, and the pulses
    // passed in are not looked at.
    if (!Ros_CtrlGroup_HasBaseTrack(group))
        return TRUE;

    CtrlGroup* baseTrack = g_Ros_Controller.ctrlGroups[group->baseTrackGroupNo];
    if (baseTrack == NULL)
        return FALSE;
    double rosPos[MAX_PULSE_AXES];
    // The result is indexed by axis like motionType below, and each valid axis of the track sets
    // the one pose component its motion type names. Components that no axis drives stay zero.
    Ros_CtrlGroup_ConvertToRosPos(baseTrack, baseTrackPulsePos, rosPos);

    QV_COORD trackPose;
    memset(&trackPose, 0, sizeof(trackPose));
    for (int i = 0; i < MAX_PULSE_AXES; i++)
    {
        if (Ros_CtrlGroup_IsInvalidAxis(baseTrack, i))
            continue;
        int motionType = group->baseTrackInfo.motionType[i];
        switch (motionType)
        {
        case MOTION_TYPE_X:
            // Metres become the controller's micrometres, so 1.25 m gives 1250000. The cast drops
            // any fraction.
            trackPose.x = (INT32)(rosPos[i] * 1000000.0);
            break;
        case MOTION_TYPE_Y:
            trackPose.y = (INT32)(rosPos[i] * 1000000.0);
            break;
        case MOTION_TYPE_Z:
            trackPose.z = (INT32)(rosPos[i] * 1000000.0);
            break;
        case MOTION_TYPE_RX:
            // Radians become ten-thousandths of a degree: 0.5 rad is 28.64788 degrees and is
            // stored as 286478 once the cast has dropped the fraction.
            trackPose.rx = (INT32)(rosPos[i] * RAD_TO_DEG * 10000.0);
            break;
        case MOTION_TYPE_RY:
            trackPose.ry = (INT32)(rosPos[i] * RAD_TO_DEG * 10000.0);
            break;
        case MOTION_TYPE_RZ:
            trackPose.rz = (INT32)(rosPos[i] * RAD_TO_DEG * 10000.0);
            break;
        // A motion type outside the six known ones is a fatal configuration error. The text is
        // broadcast before the assertion because the assertion halts the task.
        default:
        {
            char text[32];
            snprintf(text, sizeof(text), "Inv. motion type: %d (axis: %d)", motionType, i);
            Ros_Debug_BroadcastMsg("%s: %s", "Ros_PositionMonitor_CalculateTransforms", text);
            velarixAssert_withMsg(FALSE, SUBCODE_FATAL_INVALID_MOTION_TYPE, "%s", text);
            return FALSE;
        }
        }
    }

    QV_FRAME calibration, track, offset, partial, full;
    // The order of the products matters: calibration first, then the travel of the track, then the
    // fixed offset from the track to the robot's origin. Without rotations, 1000000, 500000 and
    // 200000 along x add up to 1700000. The first call that fails ends the chain, and the caller
    // must then ignore the result.
    BOOL ok = qvZYXeulerToFrame(&group->robotCalibrationData, &calibration) == 0 &&
              qvZYXeulerToFrame(&trackPose, &track) == 0 &&
              qvZYXeulerToFrame(&group->baseTrackInfo.offsetFromBaseToRobotOrigin, &offset) == 0 &&
              qvMulFrame(&calibration, &track, &partial) == 0 && qvMulFrame(&partial, &offset, &full) == 0 &&
              qvFrameToZYXeuler(&full, result) == 0;
    return ok;
}

// Base to flange, flange to tool0 and flange to tcp from the forward kinematics of the active tool.
BOOL Ros_PositionMonitor_RobotChain(CtrlGroup* group, const INT32 feedbackPulsePos[MAX_PULSE_AXES],
                                    QV_COORD chain[3])
{
    // Read once, so that the forward kinematics and the tool data below refer to the same tool
    // even if the group's active tool changes meanwhile.
    int tool = group->tool;
    double angles[MAX_PULSE_AXES];
    QV_COORD tcpInBase;
    INT32 fig = 0;
    memset(angles, 0, sizeof(angles));
    memset(&tcpInBase, 0, sizeof(tcpInBase));
    // The pose found here is that of the tool's tip in the robot's base frame. The flange is
    // derived from it further down by taking the tool offset out again.
    if (qvConvPulseToAngle(group->groupNo, feedbackPulsePos, angles) != 0 ||
        qvConvAxesToCartPos(group->groupNo, angles, tool, &fig, &tcpInBase) != 0)
        return FALSE;

    // A tool that cannot be read counts as no tool offset.
    QV_TOOL_DATA_RSP_DATA toolData;
    memset(&toolData, 0, sizeof(toolData));
    qvGetToolData((int16_t)tool, &toolData);
    QV_COORD toolOffset;
    memset(&toolOffset, 0, sizeof(toolOffset));
    toolOffset.x = toolData.x;
    toolOffset.y = toolData.y;
    toolOffset.z = toolData.z;
    toolOffset.rx = toolData.rx;
    toolOffset.ry = toolData.ry;
    toolOffset.rz = toolData.rz;

    // M turns the controller's flange frame into the ROS flange convention (x along the flange normal).
    const QV_XYZ origin = {0.0, 0.0, 0.0};
    // These points put the x axis of M on the controller's z and its y axis on minus y, which
    // leaves z on the controller's x. That rotation is a half turn, so M and its inverse N hold
    // the same rotation.
    const QV_XYZ xAxisPoint = {0.0, 0.0, 1.0};
    const QV_XYZ yAxisPoint = {0.0, -1.0, 0.0};

    QV_FRAME tcpFrame, toolFrame, toolInverse, flange, rosFlange, m, n, flangeToTcp;
    memset(chain, 0, sizeof(QV_COORD) * 3);
    // Multiplying the tip pose by the inverse tool leaves the controller's flange, and M then
    // turns it into the ROS flange. N leads back from there to the controller's flange, which is
    // tool0, and N times the tool leads to the tip. The chain stays consistent because base to
    // flange times flange to tcp cancels M against N and gives the tip pose again. The three
    // results go to chain in the order flange, tool0, tcp.
    return qvZYXeulerToFrame(&tcpInBase, &tcpFrame) == 0 && qvZYXeulerToFrame(&toolOffset, &toolFrame) == 0 &&
           qvInvFrame(&toolFrame, &toolInverse) == 0 && qvMulFrame(&tcpFrame, &toolInverse, &flange) == 0 &&
           qvMakeFrame(&origin, &xAxisPoint, &yAxisPoint, &m) == 0 && qvInvFrame(&m, &n) == 0 &&
           qvMulFrame(&flange, &m, &rosFlange) == 0 && qvMulFrame(&n, &toolFrame, &flangeToTcp) == 0 &&
           qvFrameToZYXeuler(&rosFlange, &chain[0]) == 0 && qvFrameToZYXeuler(&n, &chain[1]) == 0 &&
           qvFrameToZYXeuler(&flangeToTcp, &chain[2]) == 0;
}

// Writes values only and leaves the size of the sequence to the caller. The capacity bounds the
// writes, so values that do not fit are dropped.
void Ros_PositionMonitor_CopyInto(rosidl_runtime_c__double__Sequence* target, size_t offset,
                                  const double* values, int count)
{
    for (int i = 0; i < count && offset + i < target->capacity; i++)
        target->data[offset + i] = values[i];
}
} // namespace

// Splits whole seconds from the rest: 5250000000 becomes 5 s and 250000000 ns. The input must not
// be negative, since a negative remainder would wrap around in the unsigned field.
void Ros_Nanos_To_Time_Msg(int64_t nanos, builtin_interfaces__msg__Time* stamp)
{
    stamp->sec = (int32_t)(nanos / NANOS_PER_SECOND);
    stamp->nanosec = (uint32_t)(nanos % NANOS_PER_SECOND);
}

// Each call needs a matching Ros_PositionMonitor_UnlockMessages from the same task. An update
// waits while the lock is held, so hold it just for the copy, and check the message pointers for
// NULL after taking it.
void Ros_PositionMonitor_LockMessages()
{
    g_messagesLock.lock();
}

void Ros_PositionMonitor_UnlockMessages()
{
    g_messagesLock.unlock();
}

// Creates the joint state message that spans the groups. Publisher, message and sequences share
// one fatal subcode, so the subcode alone does not tell which of them failed.
void Ros_PositionMonitor_Initialize_GlobalJointStatePublisher(const rmw_qos_profile_t* qos)
{
    g_publishers_PositionMonitor.jointStateAllGroups = rcl_get_zero_initialized_publisher();
    rcl_ret_t ret =
        rclc_publisher_init(&g_publishers_PositionMonitor.jointStateAllGroups, &g_microRosNodeInfo.node,
                            ROSIDL_GET_MSG_TYPE_SUPPORT(sensor_msgs, msg, JointState), "joint_states", qos);
    velarixAssert(ret == RCL_RET_OK, SUBCODE_FATAL_ALL_GROUPS_PUBLISHER);

    sensor_msgs__msg__JointState* msg = sensor_msgs__msg__JointState__create();
    velarixAssert(msg != NULL, SUBCODE_FATAL_ALL_GROUPS_PUBLISHER);
    velarixAssert(Ros_PositionMonitor_InitJointStateMsg(msg, g_Ros_Controller.totalAxesCount),
                  SUBCODE_FATAL_ALL_GROUPS_PUBLISHER);
    // The names are laid out group after group, in the order in which
    // Ros_PositionMonitor_UpdateLocation lays out the values. With a six-axis robot before a
    // one-axis track, the track's joint is at index 6 in both. A change to one loop has to be made
    // in the other as well.
    size_t offset = 0;
    for (int g = 0; g < g_Ros_Controller.numGroup; g++)
    {
        CtrlGroup* group = g_Ros_Controller.ctrlGroups[g];
        if (group == NULL)
            continue;
        Ros_PositionMonitor_FillGroupNames(&msg->name, offset, group);
        offset += group->numAxes;
    }
    // Stored last, so that the global pointer leads to a message whose sequences and names are
    // complete.
    g_messages_PositionMonitor.jointStateAllGroups = msg;
}

void Ros_PositionMonitor_Initialize_PerGroupJointStatePublisher(const rmw_qos_profile_t* qos,
                                                                CtrlGroup* ctrlGroup, int groupNo)
{
    // The fixed parts of the topic take 25 of the 31 usable characters, which leaves 6 for the
    // group's short name before snprintf cuts the text.
    char topic[GROUP_TOPIC_SIZE];
    snprintf(topic, sizeof(topic), "ctrl_groups/%s/%s", Ros_CtrlGroup_ShortName(ctrlGroup), "joint_states");

    ctrlGroup->jointStatePublisher = rcl_get_zero_initialized_publisher();
    rcl_ret_t ret =
        rclc_publisher_init(&ctrlGroup->jointStatePublisher, &g_microRosNodeInfo.node,
                            ROSIDL_GET_MSG_TYPE_SUPPORT(sensor_msgs, msg, JointState), topic, qos);
    velarixAssert(ret == RCL_RET_OK, SUBCODE_FATAL_GROUP_PUBLISHER);

    sensor_msgs__msg__JointState* msg = sensor_msgs__msg__JointState__create();
    velarixAssert(msg != NULL, SUBCODE_FATAL_GROUP_PUBLISHER);
    rosidl_runtime_c__String__assign(&msg->header.frame_id, "");
    velarixAssert(Ros_PositionMonitor_InitJointStateMsg(msg, ctrlGroup->numAxes),
                  SUBCODE_FATAL_GROUP_PUBLISHER);
    Ros_PositionMonitor_FillGroupNames(&msg->name, 0, ctrlGroup);
    ctrlGroup->jointStateMsg = msg;
}

void Ros_PositionMonitor_Initialize_TfPublisher(const rmw_qos_profile_t* qos, int numRobots)
{
    char topic[FRAME_NAME_SIZE];
    snprintf(topic, sizeof(topic), "%s", "tf");
    // A relative name is placed under the node's namespace by ROS, while a leading slash makes the
    // topic global. Turning namespace_tf off therefore gives "/tf".
    if (!g_nodeConfigSettings.namespace_tf)
    {
        Ros_Debug_BroadcastMsg("PositionMonitor: TF topic absolute");
        snprintf(topic, sizeof(topic), "/%s", "tf");
    }
    Ros_Debug_BroadcastMsg("PositionMonitor: publishing TF to '%s'", topic);

    g_publishers_PositionMonitor.transform = rcl_get_zero_initialized_publisher();
    rcl_ret_t ret = rclc_publisher_init(&g_publishers_PositionMonitor.transform, &g_microRosNodeInfo.node,
                                        ROSIDL_GET_MSG_TYPE_SUPPORT(tf2_msgs, msg, TFMessage), topic, qos);
    velarixAssert(ret == RCL_RET_OK, SUBCODE_FATAL_TF_PUBLISHER);

    tf2_msgs__msg__TFMessage* msg = tf2_msgs__msg__TFMessage__create();
    velarixAssert(msg != NULL, SUBCODE_FATAL_TF_SEQUENCE);
    // The size is fixed here at four entries per robot; two robots give 8. Later updates overwrite
    // the entries in place and do not resize the sequence.
    BOOL bSized = geometry_msgs__msg__TransformStamped__Sequence__init(&msg->transforms,
                                                                       TRANSFORMS_PER_ROBOT * numRobots);
    velarixAssert(bSized, SUBCODE_FATAL_TF_SEQUENCE);

    // Counts robots only, in group order, so that a robot's names land in the same block of four
    // that Ros_PositionMonitor_RobotOrdinal later selects for its poses.
    int robotNo = 0;
    for (int g = 0; g < g_Ros_Controller.numGroup && robotNo < numRobots; g++)
    {
        CtrlGroup* group = g_Ros_Controller.ctrlGroups[g];
        if (group == NULL || !Ros_CtrlGroup_IsRobot(group))
            continue;
        Ros_PositionMonitor_FillFrameNames(&msg->transforms.data[TRANSFORMS_PER_ROBOT * robotNo], robotNo,
                                           (int)group->tool);
        robotNo++;
    }
    g_messages_PositionMonitor.transform = msg;
}

// The node, the configuration and the control groups must be ready before this call, because
// topics, QoS, joint names and message sizes come from them. Any failure on the way is fatal, so
// there is no partial result to handle.
void Ros_PositionMonitor_Initialize()
{
    unsigned long long freeBefore = (unsigned long long)qvNumBytesFree();
    Ros_Debug_BroadcastMsg("Initializing PositionMonitor publishers");

    const rmw_qos_profile_t* qos = Ros_ConfigFile_To_Rmw_Qos_Profile(g_nodeConfigSettings.qos_joint_states);
    Ros_PositionMonitor_Initialize_GlobalJointStatePublisher(qos);
    for (int g = 0; g < g_Ros_Controller.numGroup; g++)
        if (g_Ros_Controller.ctrlGroups[g] != NULL)
            Ros_PositionMonitor_Initialize_PerGroupJointStatePublisher(qos, g_Ros_Controller.ctrlGroups[g],
                                                                       g);

    Ros_PositionMonitor_Initialize_TfPublisher(Ros_ConfigFile_To_Rmw_Qos_Profile(g_nodeConfigSettings.qos_tf),
                                               Ros_PositionMonitor_CountRobots());

    Ros_Debug_LogMemoryChange("Ros_PositionMonitor_Initialize", "pos_mon_init", (long long)freeBefore);
}

// Must run while the node still exists, as finalising a publisher needs it. A publisher that fails
// to finalise is logged and the rest is still released.
void Ros_PositionMonitor_Cleanup()
{
    unsigned long long freeBefore = (unsigned long long)qvNumBytesFree();
    rcl_ret_t ret;

    // Held to the end, so that a reader copying under the lock finishes before its message is
    // destroyed, and a later reader finds NULL.
    std::lock_guard<std::mutex> guard(g_messagesLock);
    for (int g = 0; g < g_Ros_Controller.numGroup; g++)
    {
        CtrlGroup* group = g_Ros_Controller.ctrlGroups[g];
        if (group == NULL)
            continue;
        ret = rcl_publisher_fini(&group->jointStatePublisher, &g_microRosNodeInfo.node);
        if (ret != RCL_RET_OK)
            Ros_Debug_BroadcastMsg("Failed cleaning up jointstate publisher for group %d: %d",
                                   (int)group->groupNo, (int)ret);
        sensor_msgs__msg__JointState__destroy(group->jointStateMsg);
        group->jointStateMsg = NULL;
    }

    Ros_Debug_BroadcastMsg("Cleanup publisher joint state");
    ret = rcl_publisher_fini(&g_publishers_PositionMonitor.jointStateAllGroups, &g_microRosNodeInfo.node);
    if (ret != RCL_RET_OK)
        Ros_Debug_BroadcastMsg("Failed cleaning up global jointstate publisher: %d", (int)ret);
    sensor_msgs__msg__JointState__destroy(g_messages_PositionMonitor.jointStateAllGroups);
    g_messages_PositionMonitor.jointStateAllGroups = NULL;

    Ros_Debug_BroadcastMsg("Cleanup TF publisher");
    ret = rcl_publisher_fini(&g_publishers_PositionMonitor.transform, &g_microRosNodeInfo.node);
    if (ret != RCL_RET_OK)
        Ros_Debug_BroadcastMsg("Failed cleaning up TF publisher: %d", (int)ret);
    tf2_msgs__msg__TFMessage__destroy(g_messages_PositionMonitor.transform);
    g_messages_PositionMonitor.transform = NULL;

    Ros_Debug_LogMemoryChange("Ros_PositionMonitor_Cleanup", "pos_mon_fini", (long long)freeBefore);
}

// Expects groupNo to be a valid group index and the caller not to hold the messages' lock. Groups
// that are not robots are ignored, so the update can pass every group.
void Ros_PositionMonitor_CalculateTransforms(int groupNo, const INT32 feedbackPulsePos[MAX_PULSE_AXES],
                                             const INT32 baseTrackPulsePos[MAX_PULSE_AXES], int64_t nanos)
{
    CtrlGroup* group = g_Ros_Controller.ctrlGroups[groupNo];
    tf2_msgs__msg__TFMessage* msg = g_messages_PositionMonitor.transform;
    if (group == NULL || !Ros_CtrlGroup_IsRobot(group) || msg == NULL)
        return;
    size_t first = (size_t)TRANSFORMS_PER_ROBOT * Ros_PositionMonitor_RobotOrdinal(groupNo);
    // The whole block of four must fit: with 8 entries, first may be 0 or 4.
    if (first + TRANSFORMS_PER_ROBOT > msg->transforms.size)
        return;

    // Computed without the messages' lock: the fatal check in here halts the task, and a halted task
    // never gives a lock back.
    QV_COORD worldToBase;
    QV_COORD chain[3];
    // A failed kinematics or frame call leaves this robot's previous transforms (and stamps) in place
    // rather than publishing made-up ones.
    if (!Ros_PositionMonitor_WorldToBase(group, baseTrackPulsePos, &worldToBase) ||
        !Ros_PositionMonitor_RobotChain(group, feedbackPulsePos, chain))
        return;

    std::lock_guard<std::mutex> guard(g_messagesLock);
    // Entry 0 takes the world to base pose and entries 1 to 3 take the chain, matching the frame
    // names given at initialisation. The four share one stamp, so a listener can combine them for
    // the same instant.
    geometry_msgs__msg__TransformStamped* entries = &msg->transforms.data[first];
    for (int i = 0; i < TRANSFORMS_PER_ROBOT; i++)
        Ros_Nanos_To_Time_Msg(nanos, &entries[i].header.stamp);
    Ros_QvCoord_To_GeomMsgsTransform(&worldToBase, &entries[0].transform);
    for (int i = 0; i < 3; i++)
        Ros_QvCoord_To_GeomMsgsTransform(&chain[i], &entries[i + 1].transform);
    // Marked by robot ordinal, not by group number, because the publishing step walks the message
    // in blocks of four.
    s_transformsComputed[first / TRANSFORMS_PER_ROBOT] = TRUE;
}

namespace
{
// Publishes the transforms of the robots computed in this update: all of them as they are, some of
// them through a message that holds only theirs, none of them not at all.
void Ros_PositionMonitor_PublishTransforms()
{
    tf2_msgs__msg__TFMessage* msg = g_messages_PositionMonitor.transform;
    if (msg == NULL)
        return;
    const size_t robots = msg->transforms.size / TRANSFORMS_PER_ROBOT;
    geometry_msgs__msg__TransformStamped computed[TRANSFORMS_PER_ROBOT * MAX_CONTROLLABLE_GROUPS];
    size_t count = 0;
    // The second bound keeps the copy within the local array, which has room for
    // MAX_CONTROLLABLE_GROUPS robots.
    for (size_t r = 0; r < robots && r < MAX_CONTROLLABLE_GROUPS; r++)
    {
        if (!s_transformsComputed[r])
            continue;
        // Closes the gaps left by skipped robots: if only the second of two robots was computed,
        // its entries 4 to 7 move to 0 to 3 and count ends at 4.
        for (int i = 0; i < TRANSFORMS_PER_ROBOT; i++)
            computed[count++] = msg->transforms.data[TRANSFORMS_PER_ROBOT * r + i];
    }
    if (count == msg->transforms.size)
    {
        rcl_publish(&g_publishers_PositionMonitor.transform, msg, NULL);
        return;
    }
    if (count == 0)
        return;
    // The entries are shallow copies: their texts stay where the message keeps them.
    tf2_msgs__msg__TFMessage part;
    // The partial message borrows the local array and the texts of the full message. It must not
    // be finalised, which would free memory it does not own, nor be used after this function
    // returns.
    part.transforms.data = computed;
    part.transforms.size = count;
    part.transforms.capacity = count;
    rcl_publish(&g_publishers_PositionMonitor.transform, &part, NULL);
}
} // namespace

// Relies on a finished Ros_PositionMonitor_Initialize. The work goes in phases: read the feedback,
// compute the transforms, fill the messages under the lock, publish after releasing it.
void Ros_PositionMonitor_UpdateLocation()
{
    INT32 feedback[MAX_CONTROLLABLE_GROUPS][MAX_PULSE_AXES];
    INT32 baseTrack[MAX_CONTROLLABLE_GROUPS][MAX_PULSE_AXES];
    INT32 speed[MAX_CONTROLLABLE_GROUPS][MAX_PULSE_AXES];
    double torque[MAX_CONTROLLABLE_GROUPS][MAX_PULSE_AXES];
    memset(feedback, 0, sizeof(feedback));
    memset(baseTrack, 0, sizeof(baseTrack));
    memset(speed, 0, sizeof(speed));
    memset(torque, 0, sizeof(torque));

    sensor_msgs__msg__JointState* all = g_messages_PositionMonitor.jointStateAllGroups;
    if (all == NULL)
        return;
    // Taken once, so that the joint states and transforms of one update carry the same stamp and
    // can be matched by time.
    int64_t nanos = rmw_uros_epoch_nanos();

    for (int g = 0; g < g_Ros_Controller.numGroup; g++)
    {
        CtrlGroup* group = g_Ros_Controller.ctrlGroups[g];
        if (group == NULL || !Ros_CtrlGroup_GetFBPulsePos(group, feedback[g]))
            continue;
        // The track's pulses are stored in the row of the robot that rides it, not in the track's
        // own row, since that is the row handed to the transform calculation. Groups without a
        // track keep zeros there.
        if (Ros_CtrlGroup_HasBaseTrack(group) && g_Ros_Controller.ctrlGroups[group->baseTrackGroupNo] != NULL)
            Ros_CtrlGroup_GetFBPulsePos(g_Ros_Controller.ctrlGroups[group->baseTrackGroupNo], baseTrack[g]);
        if (Ros_CtrlGroup_GetFBServoSpeed(group, speed[g]))
            Ros_CtrlGroup_GetTorque(group, torque[g]);
    }

    // Has to happen before the calculation, or a robot that fails this time would still count as
    // computed from the previous update and its old transforms would be sent again.
    memset(s_transformsComputed, 0, sizeof(s_transformsComputed));
    if (g_nodeConfigSettings.publish_tf)
    {
        for (int g = 0; g < g_Ros_Controller.numGroup; g++)
            if (g_Ros_Controller.ctrlGroups[g] != NULL)
                Ros_PositionMonitor_CalculateTransforms(g, feedback[g], baseTrack[g], nanos);
    }

    {
        // The enclosing block ends the lock before anything is published, so a task waiting to
        // copy the messages is not held up by the transport.
        std::lock_guard<std::mutex> guard(g_messagesLock);
        Ros_Nanos_To_Time_Msg(nanos, &all->header.stamp);
        size_t offset = 0;
        for (int g = 0; g < g_Ros_Controller.numGroup; g++)
        {
            CtrlGroup* group = g_Ros_Controller.ctrlGroups[g];
            if (group == NULL || group->jointStateMsg == NULL)
                continue;
            sensor_msgs__msg__JointState* msg = group->jointStateMsg;
            Ros_Nanos_To_Time_Msg(nanos, &msg->header.stamp);

            double values[MAX_PULSE_AXES];
            // One buffer serves position, velocity and effort in turn, so each conversion must be
            // copied into both messages before the next one overwrites it.
            Ros_CtrlGroup_ConvertToRosPos(group, feedback[g], values);
            Ros_PositionMonitor_CopyInto(&msg->position, 0, values, group->numAxes);
            Ros_PositionMonitor_CopyInto(&all->position, offset, values, group->numAxes);

            // The position conversion serves for speed as well: scaling pulses per second gives
            // ROS units per second.
            Ros_CtrlGroup_ConvertToRosPos(group, speed[g], values);
            Ros_PositionMonitor_CopyInto(&msg->velocity, 0, values, group->numAxes);
            Ros_PositionMonitor_CopyInto(&all->velocity, offset, values, group->numAxes);

            Ros_CtrlGroup_ConvertToRosTorque(group, torque[g], values);
            Ros_PositionMonitor_CopyInto(&msg->effort, 0, values, group->numAxes);
            Ros_PositionMonitor_CopyInto(&all->effort, offset, values, group->numAxes);

            // Copying does not touch the sizes, so they are set here. The group's sequences were
            // allocated with numAxes elements, so size stays within capacity.
            msg->position.size = msg->velocity.size = msg->effort.size = group->numAxes;
            // Advances by the full axis count, as at initialisation, to keep the next group's
            // values under its own joint names.
            offset += group->numAxes;
        }
        all->position.size = all->velocity.size = all->effort.size = g_Ros_Controller.totalAxesCount;
    }

    for (int g = 0; g < g_Ros_Controller.numGroup; g++)
    {
        CtrlGroup* group = g_Ros_Controller.ctrlGroups[g];
        if (group != NULL && group->jointStateMsg != NULL)
            rcl_publish(&group->jointStatePublisher, group->jointStateMsg, NULL);
    }
    rcl_publish(&g_publishers_PositionMonitor.jointStateAllGroups, all, NULL);
    if (g_nodeConfigSettings.publish_tf)
        Ros_PositionMonitor_PublishTransforms();
}
