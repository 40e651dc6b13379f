// The "select_motion_tool" service: created once per connection pass, served by the motion executor.
#include "ServiceSelectMotionTool.h"

#include "CommunicationExecutor.h"
#include "ErrorHandling.h"
#include "MotionControl.h"

#include <rclc/rclc.h>
#include <string.h>

rcl_service_t g_serviceSelectMotionTool;
SelectMotionToolMessages g_messages_SelectMotionTool;

void Ros_ServiceSelectMotionTool_Initialize()
{
    Ros_MotionControl_InitService(&g_serviceSelectMotionTool,
                                  ROSIDL_GET_SRV_TYPE_SUPPORT(velarix2_interfaces, srv, SelectMotionTool),
                                  "select_motion_tool", 54, &g_messages_SelectMotionTool.response.message,
                                  "Ros_ServiceSelectMotionTool_Initialize", "svc_select_tool_init");
}

void Ros_ServiceSelectMotionTool_Cleanup()
{
    Ros_MotionControl_FiniService(&g_serviceSelectMotionTool, "Cleanup service select tool",
                                  "Failed cleaning up select tool service: %d",
                                  &g_messages_SelectMotionTool.response.message,
                                  "Ros_ServiceSelectMotionTool_Cleanup", "svc_select_tool_fini");
}
