#include "Ros_qvGetRobotCalibrationData.h"

// The wrapper keeps no state: the pair exists so the start-up task can treat it like every other module.
void Ros_qvGetRobotCalibrationData_Initialize() {}

void Ros_qvGetRobotCalibrationData_Cleanup() {}

LONG Ros_qvGetRobotCalibrationData(ULONG fileNo, QV_ROBOT_CALIBRATION_DATA* rData)
{
    return qvGetRobotCalibrationData(fileNo, rData);
}
