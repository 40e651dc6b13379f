// The "queue_traj_point" service: one point of a streamed trajectory per call.
#ifndef VELARIX2_SERVICE_QUEUE_TRAJ_POINT_H
#define VELARIX2_SERVICE_QUEUE_TRAJ_POINT_H

#include <rcl/service.h>
#include <velarix2_interfaces/srv/queue_traj_point.h>

// Room prepared in the request before any call arrives.
#define QUEUE_TRAJ_POINT_MAX_JOINTS 64
#define QUEUE_TRAJ_POINT_NAME_ROOM "012345678901234567890123456789012"

typedef struct
{
    velarix2_interfaces__srv__QueueTrajPoint_Request* request;
    velarix2_interfaces__srv__QueueTrajPoint_Response* response;
} QueueTrajPointMessages;

extern rcl_service_t g_serviceQueueTrajPoint;
extern QueueTrajPointMessages g_messages_QueueTrajPoint;

extern void Ros_ServiceQueueTrajPoint_Initialize();
extern void Ros_ServiceQueueTrajPoint_Cleanup();
extern void Ros_ServiceQueueTrajPoint_Trigger(const void* request_msg, void* response_msg);

#endif
