// The "select_motion_tool" service.
#ifndef VELARIX2_SERVICESELECTMOTIONTOOL_H
#define VELARIX2_SERVICESELECTMOTIONTOOL_H

#include <rcl/service.h>
#include <velarix2_interfaces/srv/select_motion_tool.h>

// The trigger casts its untyped pointers to these two message types, so the service must be
// registered with exactly this pair.
typedef struct
{
    velarix2_interfaces__srv__SelectMotionTool_Request request;
    velarix2_interfaces__srv__SelectMotionTool_Response response;
} SelectMotionToolMessages;

extern rcl_service_t g_serviceSelectMotionTool;
extern SelectMotionToolMessages g_messages_SelectMotionTool;

// Runs in each pass after Ros_Communication_Initialize and before the executor task starts.
extern void Ros_ServiceSelectMotionTool_Initialize();
extern void Ros_ServiceSelectMotionTool_Cleanup();
extern void Ros_ServiceSelectMotionTool_Trigger(const void* request_msg, void* response_msg);

#endif
