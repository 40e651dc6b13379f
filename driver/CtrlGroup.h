// One control group (robot, base axis group or station) and the conversions between the
// controller's view of its joints (pulses, controller slot order) and the ROS view (SI units,
// sequential joint order).
#ifndef VELARIX2_CTRL_GROUP_H
#define VELARIX2_CTRL_GROUP_H

#include "quelvo.h"
#include "getParameters.h"
#include "MotionControl.h"

#include <atomic>
#include <rcl/publisher.h>
#include <sensor_msgs/msg/joint_state.h>

#define MAX_CONTROLLABLE_GROUPS 8
#define MAX_PULSE_AXES 8
#define MAX_JOINT_NAME_LENGTH 32
#define MAX_GROUP_ID 39

// By groupId: robots 0-7, base axis groups 8-15, stations 16-39.
typedef enum
{
    CTRL_GROUP_ROBOT_FIRST = 0,
    CTRL_GROUP_BASE_FIRST = 8,
    CTRL_GROUP_STATION_FIRST = 16,
    CTRL_GROUP_STATION_LAST = 39,
} CtrlGroupKind;

struct CtrlGroup
{
    INT32 groupNo;
    INT32 numAxes;
    INT32 groupId;
    PULSE_TO_RAD pulseToRad;
    PULSE_TO_METER pulseToMeter;
    FB_PULSE_CORRECTION_DATA correctionData;
    MAX_INCREMENT_INFO maxInc;
    double maxSpeed[MAX_PULSE_AXES];
    // Written by the select_motion_tool service, read by the publishing and motion tasks.
    std::atomic<INT32> tool;

    IncrementQueue incQueue;
    UINT64 lastSentTime;
    TrajectoryPoint* segmentEnd;
    TrajectoryPoint* segmentStart;
    TrajectoryPoint trajectoryBuffer[MAX_NUMBER_OF_POINTS_PER_TRAJ];
    std::atomic<BOOL> hasDataToProcess;
    // TRUE while the group's interpolation task is inside a pass (it may touch the buffer).
    std::atomic<BOOL> interpolationPassRunning;
    UINT64 carryOverMs;
    INT32 prevPulsePos[MAX_PULSE_AXES];
    AXIS_MOTION_TYPE axisType;
    char jointNames[MAX_PULSE_AXES][MAX_JOINT_NAME_LENGTH];

    BOOL bIsBaxisSlave;
    QV_COORD robotCalibrationData;
    INT32 baseTrackGroupId;
    INT32 baseTrackGroupNo;
    BASE_AXIS_INFO baseTrackInfo;
    JOINT_FEEDBACK_SPEED_ADDRESSES speedFeedbackRegisterAddress;

    INT32 tidAddToIncQueue;
    rcl_publisher_t jointStatePublisher;
    sensor_msgs__msg__JointState* jointStateMsg;
};

extern const char* const Ros_CtrlGroup_GRP_ID_String[MAX_GROUP_ID + 1];
// The group's entry of Ros_CtrlGroup_GRP_ID_String ("r1", "b1", "s1" ...), "??" for an id outside it.
extern const char* Ros_CtrlGroup_ShortName(CtrlGroup* ctrlGroup);

extern CtrlGroup* Ros_CtrlGroup_Create(int groupNo, BOOL bIsLastGrpToInit, float interpolPeriod);
// Deletes the group's interpolation task and queue lock; the caller frees the record.
extern void Ros_CtrlGrp_Cleanup(CtrlGroup* ctrlGroup);
extern int Ros_qvCtrlGrpNo2GrpId(int groupNo);

extern BOOL Ros_CtrlGroup_GetPulsePosCmd(CtrlGroup* ctrlGroup, INT32 pulsePos[MAX_PULSE_AXES]);
extern BOOL Ros_CtrlGroup_GetFBPulsePos(CtrlGroup* ctrlGroup, INT32 pulsePos[MAX_PULSE_AXES]);
extern BOOL Ros_CtrlGroup_GetFBServoSpeed(CtrlGroup* ctrlGroup, INT32 pulseSpeed[MAX_PULSE_AXES]);
extern BOOL Ros_CtrlGroup_GetTorque(CtrlGroup* ctrlGroup, double torqueValues[MAX_PULSE_AXES]);
extern BOOL Ros_CtrlGroup_GetEncoderTemperature(CtrlGroup* ctrlGroup, INT32 encoderTemp[MAX_PULSE_AXES]);

extern void Ros_CtrlGroup_ConvertTorvUnitsToRosUnits(CtrlGroup* ctrlGroup,
                                                     const INT32 pulsePos[MAX_PULSE_AXES],
                                                     double rosPos[MAX_PULSE_AXES]);
extern void Ros_CtrlGroup_ConvertRosUnitsToTorvUnits(CtrlGroup* ctrlGroup,
                                                     const double rosPos[MAX_PULSE_AXES],
                                                     INT32 pulsePos[MAX_PULSE_AXES]);
extern void Ros_CtrlGroup_ConvertTorvJointOrderToSequentialJointOrder(
    CtrlGroup* ctrlGroup, const double inTorvOrder[MAX_PULSE_AXES], double outRosOrder[MAX_PULSE_AXES]);
extern void Ros_CtrlGroup_ConvertSequentialJointOrderToTorvJointOrder(CtrlGroup* ctrlGroup,
                                                                      const double inRosOrder[MAX_PULSE_AXES],
                                                                      double outTorvOrder[MAX_PULSE_AXES]);
extern void Ros_CtrlGroup_ConvertToRosPos(CtrlGroup* ctrlGroup, const INT32 pulsePos[MAX_PULSE_AXES],
                                          double rosPos[MAX_PULSE_AXES]);
extern void Ros_CtrlGroup_ConvertToRosTorque(CtrlGroup* ctrlGroup, const double torqueValues[MAX_PULSE_AXES],
                                             double rosTorque[MAX_PULSE_AXES]);
extern void Ros_CtrlGroup_ConvertToTorvPos_FromSequentialOrdering(CtrlGroup* ctrlGroup,
                                                                  const double rosPos[MAX_PULSE_AXES],
                                                                  INT32 pulsePos[MAX_PULSE_AXES]);

extern INT32 Ros_CtrlGroup_GetAxisConfig(CtrlGroup* ctrlGroup);
extern BOOL Ros_CtrlGroup_IsRobot(CtrlGroup* ctrlGroup);
extern BOOL Ros_CtrlGroup_IsBase(CtrlGroup* ctrlGroup);
extern BOOL Ros_CtrlGroup_IsStation(CtrlGroup* ctrlGroup);
extern BOOL Ros_CtrlGroup_IsInvalidAxis(CtrlGroup* ctrlGroup, int axisIndex);
extern BOOL Ros_CtrlGroup_HasBaseTrack(CtrlGroup* ctrlGroup);
extern void Ros_CtrlGroup_UpdateJointNamesInTorvOrder(CtrlGroup* ctrlGroup);

#endif
