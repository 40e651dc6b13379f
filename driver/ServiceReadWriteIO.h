// The six I/O services: one signal, a group of eight signals and one M register, read and written.
#ifndef VELARIX2_SERVICEREADWRITEIO_H
#define VELARIX2_SERVICEREADWRITEIO_H

#include "quelvo.h"

#include <rcl/service.h>
#include <velarix2_interfaces/srv/read_group_io.h>
#include <velarix2_interfaces/srv/read_m_register.h>
#include <velarix2_interfaces/srv/read_single_io.h>
#include <velarix2_interfaces/srv/write_group_io.h>
#include <velarix2_interfaces/srv/write_m_register.h>
#include <velarix2_interfaces/srv/write_single_io.h>

// Tells the shared address and value checks which type of element they are judging, since all of
// them arrive as plain UINT32 numbers.
typedef enum
{
    IO_ELEMENT_SINGLE = 0,
    IO_ELEMENT_GROUP = 1,
    IO_ELEMENT_MREGISTER = 2,
} IoElementKind;

// One request and one response per service; the I/O executor hands them to the triggers.
typedef struct
{
    // The messages live in one global record, so their storage outlives each callback; a later
    // call to the same service reuses the same request and response.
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
} ReadWriteIOMessages;

extern ReadWriteIOMessages g_messages_ReadWriteIO;

// The handles are set up again in each connection pass, so nothing may use them after the clean-up
// of that pass.
extern rcl_service_t g_serviceReadSingleIO;
extern rcl_service_t g_serviceReadGroupIO;
extern rcl_service_t g_serviceWriteSingleIO;
extern rcl_service_t g_serviceWriteGroupIO;
extern rcl_service_t g_serviceReadMRegister;
extern rcl_service_t g_serviceWriteMRegister;

// main.cpp calls this after Ros_Communication_Initialize and before it creates the executor task,
// so no callback meets a half-built service. It calls the clean-up only after that task has been
// joined.
extern void Ros_ServiceReadWriteIO_Initialize();
extern void Ros_ServiceReadWriteIO_Cleanup();

// Executor callbacks: request in, response out (every field is written).
extern void Ros_ServiceReadSingleIO_Trigger(const void* request_msg, void* response_msg);
extern void Ros_ServiceReadGroupIO_Trigger(const void* request_msg, void* response_msg);
extern void Ros_ServiceWriteSingleIO_Trigger(const void* request_msg, void* response_msg);
extern void Ros_ServiceWriteGroupIO_Trigger(const void* request_msg, void* response_msg);
extern void Ros_ServiceReadMRegister_Trigger(const void* request_msg, void* response_msg);
extern void Ros_ServiceWriteMRegister_Trigger(const void* request_msg, void* response_msg);

// Reading and writing have separate address checks, so an address accepted for reading still has
// to pass the write check before it is written.
extern BOOL Ros_IoServer_IsValidReadAddress(UINT32 address, IoElementKind kind);
extern BOOL Ros_IoServer_IsValidWriteAddress(UINT32 address, IoElementKind kind);
extern BOOL Ros_IoServer_IsValidWriteValue(UINT32 value, IoElementKind kind);
extern const char* Ros_IoServer_ResultCodeToStr(UINT32 resultCode);

#endif
