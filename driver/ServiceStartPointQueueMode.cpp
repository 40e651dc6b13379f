// The "start_point_queue_mode" service: created once per connection pass, served by the motion executor.
#include "ServiceStartPointQueueMode.h"

#include "CommunicationExecutor.h"
#include "ErrorHandling.h"
#include "MotionControl.h"

#include <rclc/rclc.h>
#include <rosidl_runtime_c/string_functions.h>
#include <string.h>

// Set up anew in each connection pass; not to be used once Cleanup has run.
rcl_service_t g_serviceStartPointQueueMode;
StartPointQueueModeMessages g_messages_StartPointQueueMode;

void Ros_ServiceStartPointQueueMode_Initialize()
{
    // The type support has to match the message types in g_messages_StartPointQueueMode, because
    // the trigger receives them as untyped pointers.
    Ros_MotionControl_InitService(
        &g_serviceStartPointQueueMode,
        ROSIDL_GET_SRV_TYPE_SUPPORT(velarix2_interfaces, srv, StartPointQueueMode), "start_point_queue_mode",
        51, &g_messages_StartPointQueueMode.response.message, "Ros_ServiceStartPointQueueMode_Initialize",
        "svc_start_point_queue_mode_init");
}

void Ros_ServiceStartPointQueueMode_Cleanup()
{
    // Called only after the executor task has been joined, as a running callback could still be
    // using the handle and string passed here.
    Ros_MotionControl_FiniService(&g_serviceStartPointQueueMode, "Cleanup service start_point_queue_mode",
                                  "Failed cleaning up start_point_queue_mode service: %d",
                                  &g_messages_StartPointQueueMode.response.message,
                                  "Ros_ServiceStartPointQueueMode_Cleanup",
                                  "svc_start_point_queue_mode_fini");
}

// Does the same as the start_traj_mode trigger with another mode: the shared helper gets pointers
// to both response fields and produces the answer, so a change to the start rules belongs there.
void Ros_ServiceStartPointQueueMode_Trigger(const void* request_msg, void* response_msg)
{
    (void)request_msg;
    velarix2_interfaces__srv__StartPointQueueMode_Response* response =
        (velarix2_interfaces__srv__StartPointQueueMode_Response*)response_msg;
    Ros_MotionControl_AnswerStartMode(MODE_POINT_QUEUE, "Ros_ServiceStartPointQueueMode_Trigger",
                                      &response->result_code, &response->message);
}
