// The "reset_error" service: created once per connection pass, served by the motion executor.
#include "ServiceResetError.h"

#include "CommunicationExecutor.h"
#include "ErrorHandling.h"
#include "MotionControl.h"

#include <rclc/rclc.h>
#include <string.h>

rcl_service_t g_serviceResetError;
ResetErrorMessages g_messages_ResetError;

void Ros_ServiceResetError_Initialize()
{
    Ros_MotionControl_InitService(&g_serviceResetError,
                                  ROSIDL_GET_SRV_TYPE_SUPPORT(velarix2_interfaces, srv, ResetError),
                                  "reset_error", 49, &g_messages_ResetError.response.message,
                                  "Ros_ServiceResetError_Initialize", "svc_reset_error_init");
}

void Ros_ServiceResetError_Cleanup()
{
    Ros_MotionControl_FiniService(
        &g_serviceResetError, "Cleanup service reset", "Failed cleaning up reset service: %d",
        &g_messages_ResetError.response.message, "Ros_ServiceResetError_Cleanup", "svc_reset_error_fini");
}
