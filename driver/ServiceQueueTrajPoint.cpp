// Minimal stand-in until the module lands.
#include "ServiceQueueTrajPoint.h"

rcl_service_t g_serviceQueueTrajPoint;
ServiceQueueTrajPoint_Messages g_messages_QueueTrajPoint;

void Ros_ServiceQueueTrajPoint_Initialize() {}

void Ros_ServiceQueueTrajPoint_Cleanup() {}

void Ros_ServiceQueueTrajPoint_Trigger(const void* request_msg, void* response_msg) {}
