// The "start_traj_mode" service: created once per connection pass, served by the motion executor.
#include "ServiceStartTrajMode.h"

#include "CommunicationExecutor.h"
#include "ErrorHandling.h"
#include "MotionControl.h"

#include <rclc/rclc.h>
#include <rosidl_runtime_c/string_functions.h>
#include <string.h>

// The handle serves one connection pass and is built again for the next.
rcl_service_t g_serviceStartTrajMode;
StartTrajModeMessages g_messages_StartTrajMode;

void Ros_ServiceStartTrajMode_Initialize()
{
    Ros_MotionControl_InitService(&g_serviceStartTrajMode,
                                  ROSIDL_GET_SRV_TYPE_SUPPORT(velarix2_interfaces, srv, StartTrajMode),
                                  "start_traj_mode", 50, &g_messages_StartTrajMode.response.message,
                                  "Ros_ServiceStartTrajMode_Initialize", "svc_start_traj_mode_init");
}

void Ros_ServiceStartTrajMode_Cleanup()
{
    // Must not run while the motion executor can still serve a request, which is why the main task
    // joins the executor task before the clean-ups.
    Ros_MotionControl_FiniService(&g_serviceStartTrajMode, "Cleanup service start_traj_mode",
                                  "Failed cleaning up start_traj_mode service: %d",
                                  &g_messages_StartTrajMode.response.message,
                                  "Ros_ServiceStartTrajMode_Cleanup", "svc_start_traj_mode_fini");
}

void Ros_ServiceStartTrajMode_Trigger(const void* request_msg, void* response_msg)
{
    (void)request_msg; // also called with no request, to re-enable the robot after energy saving
    // Since the request may be absent, only response_msg has to be valid: it must point at a
    // StartTrajMode response whose message string can be assigned.
    velarix2_interfaces__srv__StartTrajMode_Response* response =
        (velarix2_interfaces__srv__StartTrajMode_Response*)response_msg;
    // The helper receives the addresses of both response fields, so the code and the text go
    // straight into the reply and nothing is copied back afterwards.
    Ros_MotionControl_AnswerStartMode(MODE_TRAJECTORY, "Ros_ServiceStartTrajMode_Trigger",
                                      &response->result_code, &response->message);
}
