// The "start_point_queue_mode" service.
#ifndef VELARIX2_SERVICESTARTPOINTQUEUEMODE_H
#define VELARIX2_SERVICESTARTPOINTQUEUEMODE_H

#include <rcl/service.h>
#include <velarix2_interfaces/srv/start_point_queue_mode.h>

// The trigger never reads the request, but the executor still needs storage to receive it into.
typedef struct
{
    velarix2_interfaces__srv__StartPointQueueMode_Request request;
    velarix2_interfaces__srv__StartPointQueueMode_Response response;
} StartPointQueueModeMessages;

extern rcl_service_t g_serviceStartPointQueueMode;
extern StartPointQueueModeMessages g_messages_StartPointQueueMode;

// Initialize and Cleanup are called as a pair, once per connection pass, from the main task.
extern void Ros_ServiceStartPointQueueMode_Initialize();
extern void Ros_ServiceStartPointQueueMode_Cleanup();
extern void Ros_ServiceStartPointQueueMode_Trigger(const void* request_msg, void* response_msg);

#endif
