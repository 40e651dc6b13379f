// The "stop_traj_mode" service.
#ifndef VELARIX2_SERVICESTOPTRAJMODE_H
#define VELARIX2_SERVICESTOPTRAJMODE_H

#include <rcl/service.h>
#include <std_srvs/srv/trigger.h>

// The callback reads nothing from the Trigger request; the outcome goes into success and message.
typedef struct
{
    std_srvs__srv__Trigger_Request request;
    std_srvs__srv__Trigger_Response response;
} StopTrajModeMessages;

extern rcl_service_t g_serviceStopTrajMode;
extern StopTrajModeMessages g_messages_StopTrajMode;

extern void Ros_ServiceStopTrajMode_Initialize();
// Called after the executor task has been joined.
extern void Ros_ServiceStopTrajMode_Cleanup();
extern void Ros_ServiceStopTrajMode_Trigger(const void* request_msg, void* response_msg);

#endif
