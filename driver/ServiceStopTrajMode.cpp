// The "stop_traj_mode" service: created once per connection pass, served by the motion executor.
#include "ServiceStopTrajMode.h"

#include "CommunicationExecutor.h"
#include "ErrorHandling.h"
#include "MotionControl.h"

#include <rclc/rclc.h>
#include <string.h>

rcl_service_t g_serviceStopTrajMode;
StopTrajModeMessages g_messages_StopTrajMode;

void Ros_ServiceStopTrajMode_Initialize()
{
    Ros_MotionControl_InitService(&g_serviceStopTrajMode, ROSIDL_GET_SRV_TYPE_SUPPORT(std_srvs, srv, Trigger),
                                  "stop_traj_mode", 52, &g_messages_StopTrajMode.response.message,
                                  "Ros_ServiceStopTrajMode_Initialize", "svc_stop_traj_mode_init");
}

void Ros_ServiceStopTrajMode_Cleanup()
{
    Ros_MotionControl_FiniService(&g_serviceStopTrajMode, "Cleanup service stop_traj_mode",
                                  "Failed cleaning up stop_traj_mode service: %d",
                                  &g_messages_StopTrajMode.response.message,
                                  "Ros_ServiceStopTrajMode_Cleanup", "svc_stop_traj_mode");
}
