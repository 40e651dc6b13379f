// Minimal stand-in until the module lands.
#include "ServiceReadWriteIO.h"

rcl_service_t g_serviceReadSingleIO;
rcl_service_t g_serviceReadGroupIO;
rcl_service_t g_serviceWriteSingleIO;
rcl_service_t g_serviceWriteGroupIO;
rcl_service_t g_serviceReadMRegister;
rcl_service_t g_serviceWriteMRegister;
ServiceReadWriteIO_Messages g_messages_ReadWriteIO;

void Ros_ServiceReadWriteIO_Initialize() {}

void Ros_ServiceReadWriteIO_Cleanup() {}

void Ros_ServiceReadSingleIO_Trigger(const void* request_msg, void* response_msg) {}

void Ros_ServiceReadGroupIO_Trigger(const void* request_msg, void* response_msg) {}

void Ros_ServiceWriteSingleIO_Trigger(const void* request_msg, void* response_msg) {}

void Ros_ServiceWriteGroupIO_Trigger(const void* request_msg, void* response_msg) {}

void Ros_ServiceReadMRegister_Trigger(const void* request_msg, void* response_msg) {}

void Ros_ServiceWriteMRegister_Trigger(const void* request_msg, void* response_msg) {}
