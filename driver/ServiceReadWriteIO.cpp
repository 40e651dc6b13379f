/*
 * Answers six ROS services that read or write single signals, groups of eight signals and M
 * registers. Each trigger turns the requested address into signal numbers, has it checked against
 * a range table, calls the controller only when the check passes, and lets one helper derive
 * success flag and text from the result code. Initialize and Cleanup walk one service table, whose
 * order must match the type support lookup. The reply strings in g_messages_ReadWriteIO are set up
 * by Initialize and freed by Cleanup, so they are usable only between the two.
 */
#include "ServiceReadWriteIO.h"

#include "CommunicationExecutor.h"
#include "Debug.h"
#include "ErrorHandling.h"

#include <rclc/rclc.h>
#include <rosidl_runtime_c/string_functions.h>
#include <string.h>
#include <velarix2_interfaces/msg/io_result_codes.h>

ReadWriteIOMessages g_messages_ReadWriteIO;

rcl_service_t g_serviceReadSingleIO;
rcl_service_t g_serviceReadGroupIO;
rcl_service_t g_serviceWriteSingleIO;
rcl_service_t g_serviceWriteGroupIO;
rcl_service_t g_serviceReadMRegister;
rcl_service_t g_serviceWriteMRegister;

namespace
{
// Both ends belong to the range.
struct AddressRange
{
    UINT64 first;
    UINT64 last;
};

// Written as signal numbers, so a group address is compared after its multiplication by ten. The
// ranges also span numbers ending in 8 or 9, such as 18, which the address check refuses
// separately. The last range holds the M registers.
const AddressRange READABLE_RANGES[] = {
    {10, 5127},     {10010, 15127}, {20010, 25127},     {27010, 29567}, {30010, 35127},
    {37010, 39567}, {40010, 42567}, {50010, 55127},     {60010, 60647}, {70010, 79997},
    {80010, 85127}, {87010, 87207}, {1000000, 1000999},
};

// Each range lies within a readable one, so what can be written can also be read back. The reverse
// does not hold: M registers 560 to 999 are readable only.
const AddressRange WRITABLE_RANGES[] = {
    {10010, 15127},
    {27010, 29567},
    {60010, 60647},
    {1000000, 1000559},
};

// Added to a plain register number to get its signal number, so register 5 is addressed as
// 1000005.
const UINT32 MREGISTER_IO_BASE = 1000000;
const UINT32 MAX_MREGISTER_NUMBER = 999999;
// Also the size of the value buffers, so a read may ask for at most this many signals.
const int SIGNALS_PER_GROUP = 8;
const UINT32 MAX_SINGLE_VALUE = 1;
const UINT32 MAX_GROUP_VALUE = 255;
const UINT32 MAX_MREGISTER_VALUE = 65535;

const UINT32 IO_OK = velarix2_interfaces__msg__IoResultCodes__OK;
const UINT32 IO_READ_ADDRESS_INVALID = velarix2_interfaces__msg__IoResultCodes__READ_ADDRESS_INVALID;
const UINT32 IO_WRITE_ADDRESS_INVALID = velarix2_interfaces__msg__IoResultCodes__WRITE_ADDRESS_INVALID;
const UINT32 IO_WRITE_VALUE_INVALID = velarix2_interfaces__msg__IoResultCodes__WRITE_VALUE_INVALID;
const UINT32 IO_READ_API_ERROR = velarix2_interfaces__msg__IoResultCodes__READ_API_ERROR;
const UINT32 IO_WRITE_API_ERROR = velarix2_interfaces__msg__IoResultCodes__WRITE_API_ERROR;

// What Initialize and Cleanup need for one service: its handle, its ROS name, the subcode for a
// failed start and the reply string to set up and release.
struct ServiceEntry
{
    rcl_service_t* service;
    const char* name;
    int subcode;
    rosidl_runtime_c__String* message;
};

// Taking the table by reference lets the compiler supply its length. Group 512 covers 5120 to 5127
// and just fits the first readable range, while group 513 starts at 5130 and falls outside.
template <size_t N> BOOL Ros_IoServer_InRanges(UINT64 first, UINT64 last, const AddressRange (&ranges)[N])
{
    // Every addressed signal must lie in the same range.
    for (const AddressRange& range : ranges)
        if (first >= range.first && last <= range.last)
            return TRUE;
    return FALSE;
}

template <size_t N>
BOOL Ros_IoServer_IsValidAddress(UINT32 address, IoElementKind kind, const AddressRange (&ranges)[N])
{
    // In 64 bits, so that a large group address cannot wrap around into a permitted range.
    UINT64 first = address;
    // A single signal or a register covers one number, so both ends are equal.
    UINT64 last = address;
    if (kind == IO_ELEMENT_GROUP)
    {
        // Group 1 covers signals 10 to 17. Group 429496731 gives 4294967310, which in 32 bits
        // would have become 14 and passed as readable.
        first = (UINT64)address * 10;
        last = first + SIGNALS_PER_GROUP - 1;
    }
    // The last digit of a signal is its place within a group of eight, so 8 and 9 do not occur.
    // Registers are numbered without such gaps and are exempt.
    if (kind != IO_ELEMENT_MREGISTER && (first % 10) > 7)
        return FALSE;
    return Ros_IoServer_InRanges(first, last, ranges);
}

UINT32 Ros_IoServer_MRegisterIoNumber(UINT32 address)
{
    // Callers may give a register number or the full signal number: 5 becomes 1000005, and 1000005
    // stays as it is. A register number that is too high, such as 5000, becomes 1005000 and is
    // refused by the range check.
    return (address <= MAX_MREGISTER_NUMBER) ? address + MREGISTER_IO_BASE : address;
}

// Every answer: success and the text of its result code.
void Ros_IoServer_SetResult(bool* success, rosidl_runtime_c__String* message, UINT32 resultCode)
{
    *success = (resultCode == IO_OK);
    rosidl_runtime_c__String__assign(message, Ros_IoServer_ResultCodeToStr(resultCode));
}

// Reads `count` consecutive signals from `first`; values the call does not fill stay 0.
int Ros_IoServer_Read(UINT32 first, int count, UINT16 values[SIGNALS_PER_GROUP])
{
    QV_IO_INFO addresses[SIGNALS_PER_GROUP];
    memset(addresses, 0, sizeof(addresses));
    // The size is spelled out because an array parameter is really a pointer, so sizeof(values)
    // would give the pointer's size.
    memset(values, 0, sizeof(UINT16) * SIGNALS_PER_GROUP);
    for (int i = 0; i < count; i++)
        addresses[i].ulAddr = first + i;
    // The controller's result is passed on unchanged, with 0 meaning success.
    return qvReadIO(addresses, values, count);
}

// A read service's result: the address checked as `kind`, then `count` signals read from `first`.
// The values stay 0 where the address was refused.
UINT32 Ros_IoServer_CheckedRead(UINT32 address, IoElementKind kind, UINT32 first, int count,
                                UINT16 values[SIGNALS_PER_GROUP])
{
    memset(values, 0, sizeof(UINT16) * SIGNALS_PER_GROUP);
    // The two numbers differ for a group: for group 3 the address is 3, which the check multiplies
    // itself, while first already is 30.
    if (!Ros_IoServer_IsValidReadAddress(address, kind))
        return IO_READ_ADDRESS_INVALID;
    return (Ros_IoServer_Read(first, count, values) == 0) ? IO_OK : IO_READ_API_ERROR;
}

// Address first, then value: a request to an address that may not be written is reported as such
// whatever its value.
UINT32 Ros_IoServer_CheckWrite(UINT32 address, UINT32 value, IoElementKind kind)
{
    if (!Ros_IoServer_IsValidWriteAddress(address, kind))
        return IO_WRITE_ADDRESS_INVALID;
    if (!Ros_IoServer_IsValidWriteValue(value, kind))
        return IO_WRITE_VALUE_INVALID;
    return IO_OK;
}

// Does no checking of its own, so callers must have an IO_OK from the write check first.
UINT32 Ros_IoServer_WriteOne(UINT32 address, UINT32 value)
{
    QV_IO_DATA data;
    data.ulAddr = address;
    data.ulValue = value;
    return (qvWriteIO(&data, 1) == 0) ? IO_OK : IO_WRITE_API_ERROR;
}

// Must agree with the entries filled in below and with the cases of the type support lookup.
const int SERVICE_COUNT = 6;

// Each call fills the static table again with the same values, so Initialize and Cleanup see
// identical entries. The index of an entry is also the index passed to the type support lookup.
ServiceEntry* Ros_IoServer_Services()
{
    ReadWriteIOMessages* m = &g_messages_ReadWriteIO;
    static ServiceEntry services[SERVICE_COUNT];
    services[0] = {&g_serviceReadSingleIO, "read_single_io", 43, &m->resp_readSingleIO.message};
    services[1] = {&g_serviceReadGroupIO, "read_group_io", 44, &m->resp_readGroupIO.message};
    services[2] = {&g_serviceWriteSingleIO, "write_single_io", 45, &m->resp_writeSingleIO.message};
    services[3] = {&g_serviceWriteGroupIO, "write_group_io", 46, &m->resp_writeGroupIO.message};
    services[4] = {&g_serviceReadMRegister, "read_mregister", 47, &m->resp_readMRegister.message};
    services[5] = {&g_serviceWriteMRegister, "write_mregister", 48, &m->resp_writeMRegister.message};
    return services;
}

// A switch is used because the macro needs the type name at compile time. The cases follow the
// order of the service table, with index 5 as the default; a different order would register a
// service with the wrong message type.
const rosidl_service_type_support_t* Ros_IoServer_TypeSupport(int index)
{
    switch (index)
    {
    case 0:
        return ROSIDL_GET_SRV_TYPE_SUPPORT(velarix2_interfaces, srv, ReadSingleIO);
    case 1:
        return ROSIDL_GET_SRV_TYPE_SUPPORT(velarix2_interfaces, srv, ReadGroupIO);
    case 2:
        return ROSIDL_GET_SRV_TYPE_SUPPORT(velarix2_interfaces, srv, WriteSingleIO);
    case 3:
        return ROSIDL_GET_SRV_TYPE_SUPPORT(velarix2_interfaces, srv, WriteGroupIO);
    case 4:
        return ROSIDL_GET_SRV_TYPE_SUPPORT(velarix2_interfaces, srv, ReadMRegister);
    default:
        return ROSIDL_GET_SRV_TYPE_SUPPORT(velarix2_interfaces, srv, WriteMRegister);
    }
}

} // namespace

// For a register, the address must already have been through Ros_IoServer_MRegisterIoNumber, since
// a plain register number would be compared with the ranges of ordinary signals.
BOOL Ros_IoServer_IsValidReadAddress(UINT32 address, IoElementKind kind)
{
    return Ros_IoServer_IsValidAddress(address, kind, READABLE_RANGES);
}

BOOL Ros_IoServer_IsValidWriteAddress(UINT32 address, IoElementKind kind)
{
    return Ros_IoServer_IsValidAddress(address, kind, WRITABLE_RANGES);
}

// The limits follow the width of the target: one bit for a signal, eight bits for a group and
// sixteen for a register. An unknown kind has no limit here.
BOOL Ros_IoServer_IsValidWriteValue(UINT32 value, IoElementKind kind)
{
    switch (kind)
    {
    case IO_ELEMENT_MREGISTER:
        return value <= MAX_MREGISTER_VALUE;
    case IO_ELEMENT_GROUP:
        return value <= MAX_GROUP_VALUE;
    case IO_ELEMENT_SINGLE:
        return value <= MAX_SINGLE_VALUE;
    default:
        return TRUE;
    }
}

// A code without a case gets the text for an unknown API error, so a reply has text for whatever
// code is passed.
const char* Ros_IoServer_ResultCodeToStr(UINT32 resultCode)
{
    switch (resultCode)
    {
    case IO_OK:
        return velarix2_interfaces__msg__IoResultCodes__OK_STR;
    case IO_READ_ADDRESS_INVALID:
        return velarix2_interfaces__msg__IoResultCodes__READ_ADDRESS_INVALID_STR;
    case IO_WRITE_ADDRESS_INVALID:
        return velarix2_interfaces__msg__IoResultCodes__WRITE_ADDRESS_INVALID_STR;
    case IO_WRITE_VALUE_INVALID:
        return velarix2_interfaces__msg__IoResultCodes__WRITE_VALUE_INVALID_STR;
    case IO_READ_API_ERROR:
        return velarix2_interfaces__msg__IoResultCodes__READ_API_ERROR_STR;
    case IO_WRITE_API_ERROR:
        return velarix2_interfaces__msg__IoResultCodes__WRITE_API_ERROR_STR;
    default:
        return velarix2_interfaces__msg__IoResultCodes__UNKNOWN_API_ERROR_STR;
    }
}

// Needs the node to exist. The services are created first, then the reply strings.
void Ros_ServiceReadWriteIO_Initialize()
{
    unsigned long long freeBefore = (unsigned long long)qvNumBytesFree();
    ServiceEntry* services = Ros_IoServer_Services();
    for (int i = 0; i < SERVICE_COUNT; i++)
    {
        *services[i].service = rcl_get_zero_initialized_service();
        rcl_ret_t ret = rclc_service_init_default(services[i].service, &g_microRosNodeInfo.node,
                                                  Ros_IoServer_TypeSupport(i), services[i].name);
        // The subcode identifies the service that failed, from 43 for the first entry to 48 for
        // the last.
        velarixAssert_withMsg(ret == RCL_RET_OK, services[i].subcode, "Failed to init service (%d)",
                              (int)ret);
    }
    // Assigning text reuses a string's existing buffer, so each reply string must be initialised
    // before a trigger writes to it.
    for (int i = 0; i < SERVICE_COUNT; i++)
        rosidl_runtime_c__String__init(services[i].message);
    Ros_Debug_LogMemoryChange("Ros_ServiceReadWriteIO_Initialize", "svc_rw_io_init", freeBefore);
}

// Has to run before the node is finalised. A service that fails to clean up is logged and the loop
// goes on, so the remaining services and the strings are still released.
void Ros_ServiceReadWriteIO_Cleanup()
{
    unsigned long long freeBefore = (unsigned long long)qvNumBytesFree();
    ServiceEntry* services = Ros_IoServer_Services();
    for (int i = 0; i < SERVICE_COUNT; i++)
    {
        Ros_Debug_BroadcastMsg("Cleanup service %s", services[i].name);
        rcl_ret_t ret = rcl_service_fini(services[i].service, &g_microRosNodeInfo.node);
        if (ret != RCL_RET_OK)
            Ros_Debug_BroadcastMsg("Failed cleaning up %s service: %d", services[i].name, (int)ret);
    }
    // Pairs with the string setup in Initialize, which must run again before another reply is
    // written.
    for (int i = 0; i < SERVICE_COUNT; i++)
        rosidl_runtime_c__String__fini(services[i].message);
    Ros_Debug_LogMemoryChange("Ros_ServiceReadWriteIO_Cleanup", "svc_rw_io_fini", freeBefore);
}

void Ros_ServiceReadSingleIO_Trigger(const void* request_msg, void* response_msg)
{
    const velarix2_interfaces__srv__ReadSingleIO_Request* request =
        (const velarix2_interfaces__srv__ReadSingleIO_Request*)request_msg;
    velarix2_interfaces__srv__ReadSingleIO_Response* response =
        (velarix2_interfaces__srv__ReadSingleIO_Response*)response_msg;

    // Sized for a whole group although one signal is read, because the read helper clears all
    // eight entries.
    UINT16 values[SIGNALS_PER_GROUP];
    response->result_code =
        Ros_IoServer_CheckedRead(request->address, IO_ELEMENT_SINGLE, request->address, 1, values);
    // Reads as 0 when the address was refused, so clients have to look at the result code to tell
    // that from a signal that is off.
    response->value = (int32_t)values[0];
    Ros_IoServer_SetResult(&response->success, &response->message, response->result_code);
}

void Ros_ServiceReadGroupIO_Trigger(const void* request_msg, void* response_msg)
{
    const velarix2_interfaces__srv__ReadGroupIO_Request* request =
        (const velarix2_interfaces__srv__ReadGroupIO_Request*)request_msg;
    velarix2_interfaces__srv__ReadGroupIO_Response* response =
        (velarix2_interfaces__srv__ReadGroupIO_Response*)response_msg;

    UINT16 values[SIGNALS_PER_GROUP];
    // This 32-bit product could wrap for a huge address, but it is used only after the 64-bit
    // check has accepted the group.
    response->result_code = Ros_IoServer_CheckedRead(request->address, IO_ELEMENT_GROUP,
                                                     request->address * 10, SIGNALS_PER_GROUP, values);
    // The lowest signal becomes bit 0. With signals 10 and 12 on and the rest of group 1 off, the
    // value is 1 + 4 = 5.
    UINT32 packed = 0;
    for (int i = 0; i < SIGNALS_PER_GROUP; i++)
        packed |= (UINT32)values[i] << i;
    response->value = (uint8_t)(packed & 0xFF);
    Ros_IoServer_SetResult(&response->success, &response->message, response->result_code);
}

void Ros_ServiceReadMRegister_Trigger(const void* request_msg, void* response_msg)
{
    const velarix2_interfaces__srv__ReadMRegister_Request* request =
        (const velarix2_interfaces__srv__ReadMRegister_Request*)request_msg;
    velarix2_interfaces__srv__ReadMRegister_Response* response =
        (velarix2_interfaces__srv__ReadMRegister_Response*)response_msg;

    // Translated before the check, because the readable ranges know registers only by their signal
    // numbers.
    UINT32 address = Ros_IoServer_MRegisterIoNumber(request->address);
    UINT16 values[SIGNALS_PER_GROUP];
    response->result_code = Ros_IoServer_CheckedRead(address, IO_ELEMENT_MREGISTER, address, 1, values);
    response->value = values[0];
    Ros_IoServer_SetResult(&response->success, &response->message, response->result_code);
}

void Ros_ServiceWriteSingleIO_Trigger(const void* request_msg, void* response_msg)
{
    const velarix2_interfaces__srv__WriteSingleIO_Request* request =
        (const velarix2_interfaces__srv__WriteSingleIO_Request*)request_msg;
    velarix2_interfaces__srv__WriteSingleIO_Response* response =
        (velarix2_interfaces__srv__WriteSingleIO_Response*)response_msg;

    // The value field is signed; taken as unsigned, a negative value fails the check.
    UINT32 value = (UINT32)request->value;
    // A request of -1 arrives as 4294967295, which exceeds 1 and is answered with the invalid
    // value code.
    response->result_code = Ros_IoServer_CheckWrite(request->address, value, IO_ELEMENT_SINGLE);
    // The code from the check is replaced by the outcome of the write only when a write takes
    // place.
    if (response->result_code == IO_OK)
        response->result_code = Ros_IoServer_WriteOne(request->address, value);
    Ros_IoServer_SetResult(&response->success, &response->message, response->result_code);
}

void Ros_ServiceWriteGroupIO_Trigger(const void* request_msg, void* response_msg)
{
    const velarix2_interfaces__srv__WriteGroupIO_Request* request =
        (const velarix2_interfaces__srv__WriteGroupIO_Request*)request_msg;
    velarix2_interfaces__srv__WriteGroupIO_Response* response =
        (velarix2_interfaces__srv__WriteGroupIO_Response*)response_msg;

    UINT32 value = request->value;
    response->result_code = Ros_IoServer_CheckWrite(request->address, value, IO_ELEMENT_GROUP);
    if (response->result_code == IO_OK)
    {
        QV_IO_DATA data[SIGNALS_PER_GROUP];
        // Spreads the value over the group, lowest bit first. Writing 5 to group 1001 turns
        // signals 10010 and 10012 on and the other six, up to 10017, off.
        for (int i = 0; i < SIGNALS_PER_GROUP; i++)
        {
            data[i].ulAddr = request->address * 10 + i;
            data[i].ulValue = (value >> i) & 1;
        }
        // The eight signals go out in one call, so there is one result for the whole group.
        response->result_code = (qvWriteIO(data, SIGNALS_PER_GROUP) == 0) ? IO_OK : IO_WRITE_API_ERROR;
    }
    Ros_IoServer_SetResult(&response->success, &response->message, response->result_code);
}

void Ros_ServiceWriteMRegister_Trigger(const void* request_msg, void* response_msg)
{
    const velarix2_interfaces__srv__WriteMRegister_Request* request =
        (const velarix2_interfaces__srv__WriteMRegister_Request*)request_msg;
    velarix2_interfaces__srv__WriteMRegister_Response* response =
        (velarix2_interfaces__srv__WriteMRegister_Response*)response_msg;

    // Register 560 becomes 1000560, one past the writable range, and is refused although the read
    // service accepts it.
    UINT32 address = Ros_IoServer_MRegisterIoNumber(request->address);
    UINT32 value = request->value;
    response->result_code = Ros_IoServer_CheckWrite(address, value, IO_ELEMENT_MREGISTER);
    if (response->result_code == IO_OK)
        response->result_code = Ros_IoServer_WriteOne(address, value);
    Ros_IoServer_SetResult(&response->success, &response->message, response->result_code);
}
