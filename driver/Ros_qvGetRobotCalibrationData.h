// Wrapper of the controller's robot-to-robot calibration read.
#ifndef VELARIX2_ROS_QV_GET_ROBOT_CALIBRATION_DATA_H
#define VELARIX2_ROS_QV_GET_ROBOT_CALIBRATION_DATA_H

#include "quelvo.h"

extern void Ros_qvGetRobotCalibrationData_Initialize();
extern void Ros_qvGetRobotCalibrationData_Cleanup();

// Returns the controller's result: 0 when calibration file fileNo was read into rData.
extern LONG Ros_qvGetRobotCalibrationData(ULONG fileNo, QV_ROBOT_CALIBRATION_DATA* rData);

#endif
