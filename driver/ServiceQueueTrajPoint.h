// Minimal stand-in until the module lands.
#ifndef VELARIX2_SERVICEQUEUETRAJPOINT_H
#define VELARIX2_SERVICEQUEUETRAJPOINT_H

#include <rcl/service.h>
#include <velarix2_interfaces/srv/queue_traj_point.h>

typedef struct
{
    velarix2_interfaces__srv__QueueTrajPoint_Request* request;
    velarix2_interfaces__srv__QueueTrajPoint_Response* response;
} ServiceQueueTrajPoint_Messages;

extern rcl_service_t g_serviceQueueTrajPoint;
extern ServiceQueueTrajPoint_Messages g_messages_QueueTrajPoint;

extern void Ros_ServiceQueueTrajPoint_Initialize();
extern void Ros_ServiceQueueTrajPoint_Cleanup();
extern void Ros_ServiceQueueTrajPoint_Trigger(const void* request_msg, void* response_msg);

#endif
