// Minimal stand-in until the module lands.
#ifndef VELARIX2_SERVICEREADWRITEIO_H
#define VELARIX2_SERVICEREADWRITEIO_H

#include <rcl/service.h>
#include <velarix2_interfaces/srv/read_single_io.h>
#include <velarix2_interfaces/srv/read_group_io.h>
#include <velarix2_interfaces/srv/write_single_io.h>
#include <velarix2_interfaces/srv/write_group_io.h>
#include <velarix2_interfaces/srv/read_m_register.h>
#include <velarix2_interfaces/srv/write_m_register.h>

typedef struct
{
    velarix2_interfaces__srv__ReadSingleIO_Request req_readSingleIO;
    velarix2_interfaces__srv__ReadSingleIO_Response resp_readSingleIO;
    velarix2_interfaces__srv__ReadGroupIO_Request req_readGroupIO;
    velarix2_interfaces__srv__ReadGroupIO_Response resp_readGroupIO;
    velarix2_interfaces__srv__WriteSingleIO_Request req_writeSingleIO;
    velarix2_interfaces__srv__WriteSingleIO_Response resp_writeSingleIO;
    velarix2_interfaces__srv__WriteGroupIO_Request req_writeGroupIO;
    velarix2_interfaces__srv__WriteGroupIO_Response resp_writeGroupIO;
    velarix2_interfaces__srv__ReadMRegister_Request req_readMRegister;
    velarix2_interfaces__srv__ReadMRegister_Response resp_readMRegister;
    velarix2_interfaces__srv__WriteMRegister_Request req_writeMRegister;
    velarix2_interfaces__srv__WriteMRegister_Response resp_writeMRegister;
} ServiceReadWriteIO_Messages;

extern rcl_service_t g_serviceReadSingleIO;
extern rcl_service_t g_serviceReadGroupIO;
extern rcl_service_t g_serviceWriteSingleIO;
extern rcl_service_t g_serviceWriteGroupIO;
extern rcl_service_t g_serviceReadMRegister;
extern rcl_service_t g_serviceWriteMRegister;
extern ServiceReadWriteIO_Messages g_messages_ReadWriteIO;

extern void Ros_ServiceReadWriteIO_Initialize();
extern void Ros_ServiceReadWriteIO_Cleanup();
extern void Ros_ServiceReadSingleIO_Trigger(const void* request_msg, void* response_msg);
extern void Ros_ServiceReadGroupIO_Trigger(const void* request_msg, void* response_msg);
extern void Ros_ServiceWriteSingleIO_Trigger(const void* request_msg, void* response_msg);
extern void Ros_ServiceWriteGroupIO_Trigger(const void* request_msg, void* response_msg);
extern void Ros_ServiceReadMRegister_Trigger(const void* request_msg, void* response_msg);
extern void Ros_ServiceWriteMRegister_Trigger(const void* request_msg, void* response_msg);

#endif
