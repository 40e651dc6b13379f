// The "start_traj_mode" service.
#ifndef VELARIX2_SERVICESTARTTRAJMODE_H
#define VELARIX2_SERVICESTARTTRAJMODE_H

#include <rcl/service.h>
#include <velarix2_interfaces/srv/start_traj_mode.h>

// The response carries a result code and a message, both handed to the shared start helper.
typedef struct
{
    velarix2_interfaces__srv__StartTrajMode_Request request;
    velarix2_interfaces__srv__StartTrajMode_Response response;
} StartTrajModeMessages;

extern rcl_service_t g_serviceStartTrajMode;
extern StartTrajModeMessages g_messages_StartTrajMode;

extern void Ros_ServiceStartTrajMode_Initialize();
extern void Ros_ServiceStartTrajMode_Cleanup();
// request_msg may be absent, but response_msg must always point at a StartTrajMode response.
extern void Ros_ServiceStartTrajMode_Trigger(const void* request_msg, void* response_msg);

#endif
