// The "stop_traj_mode" service: created once per connection pass, served by the motion executor.
#include "ServiceStopTrajMode.h"

#include "CommunicationExecutor.h"
#include "ErrorHandling.h"
#include "ControllerStatusIO.h"
#include "Debug.h"
#include "MotionControl.h"

#include <rclc/rclc.h>
#include <rosidl_runtime_c/string_functions.h>
#include <string.h>

rcl_service_t g_serviceStopTrajMode;
StopTrajModeMessages g_messages_StopTrajMode;

void Ros_ServiceStopTrajMode_Initialize()
{
    // Uses the standard std_srvs Trigger type, so the reply has only success and message, without
    // the result code that the start services return.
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

// Refuses while increments are queued, then stops motion, and leaves trajectory mode only if that
// stop succeeded.
void Ros_ServiceStopTrajMode_Trigger(const void* request_msg, void* response_msg)
{
    (void)request_msg;
    std_srvs__srv__Trigger_Response* response = (std_srvs__srv__Trigger_Response*)response_msg;

    Ros_Debug_BroadcastMsg("stop_traj_mode: attempting to stop trajectory mode");
    // Any non-zero answer refuses, not just 1. The return comes before StopMotion, so a refused
    // request does not interrupt the queued motion.
    if (Ros_MotionControl_HasDataInQueue() != 0)
    {
        Ros_Debug_BroadcastMsg("stop_traj_mode: increment queue not empty");
        response->success = false;
        rosidl_runtime_c__String__assign(&response->message,
                                         "Can't disable trajectory mode: increment queue not empty");
        return;
    }

    if (Ros_MotionControl_StopMotion(FALSE))
    {
        // The release signal is raised last, after motion has stopped and the mode has ended; on a
        // failed stop neither step happens.
        Ros_MotionControl_StopTrajMode();
        Ros_Controller_SetIOState(SIG_JOB_RELEASE, 1);
        Ros_Debug_BroadcastMsg("stop_traj_mode: stopped trajectory mode");
        response->success = true;
        // The empty text replaces whatever an earlier call left in the shared response.
        rosidl_runtime_c__String__assign(&response->message, "");
    }
    else
    {
        Ros_Debug_BroadcastMsg("stop_traj_mode: StopMotion failed (unknown error)");
        response->success = false;
        rosidl_runtime_c__String__assign(&response->message, "Couldn't stop trajectory mode: unknown error");
    }
}
