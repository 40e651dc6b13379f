// The "reset_error" service.
#ifndef VELARIX2_SERVICERESETERROR_H
#define VELARIX2_SERVICERESETERROR_H

#include <rcl/service.h>
#include <velarix2_interfaces/srv/reset_error.h>

// The response's message is an allocated string, which is why Cleanup takes it along with the
// service handle.
typedef struct
{
    velarix2_interfaces__srv__ResetError_Request request;
    velarix2_interfaces__srv__ResetError_Response response;
} ResetErrorMessages;

extern rcl_service_t g_serviceResetError;
extern ResetErrorMessages g_messages_ResetError;

extern void Ros_ServiceResetError_Initialize();
extern void Ros_ServiceResetError_Cleanup();
// Ignores request_msg; response_msg must point at a ResetError response.
extern void Ros_ServiceResetError_Trigger(const void* request_msg, void* response_msg);

#endif
