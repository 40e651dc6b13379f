/*
 * Wraps the network and semaphore calls behind functions that return codes or plain answers. The
 * MAC and link queries share one port check and give their output a defined value before it, so an
 * early error return leaves nothing unset. The only state kept between calls is the semaphore
 * handle of the single-instance test.
 */
#include "PlatformLib.h"

#include <string.h>

// Two decimal digits each for minor and patch, so 0.2.12 gives 212; either part reaching 100 would
// run into the next.
#define PLATFORMLIB_VERSION                                                                                  \
    (PLATFORMLIB_VERSION_MAJOR * 10000 + PLATFORMLIB_VERSION_MINOR * 100 + PLATFORMLIB_VERSION_PATCH)

// The mode asks the kernel to create the semaphore and to fail when the name already exists.
static const char* const SINGLE_INSTANCE_MUTEX_NAME = "/qv_usr_velarix2_singleton_named_mutex";
static const int SINGLE_INSTANCE_MUTEX_TYPE = 1;
static const int SINGLE_INSTANCE_MUTEX_MODE = 0x30000000;
static const int ERRNO_NAME_EXISTS = 0x3D0008;

static const int IF_FLAG_RUNNING = 0x40;

SEM_ID g_velarix2_singleInstanceMutex = NULL;

static BOOL Ros_PlatformLib_IsValidPort(UserLanPort port)
{
    return port == USER_LAN1 || port == USER_LAN2;
}

unsigned int Velarix_PlatformLib_GetVersion(void)
{
    return PLATFORMLIB_VERSION;
}

size_t Ros_strnlen(const char* s, size_t maxlen)
{
    return strnlen(s, maxlen);
}

int Ros_setsockopt(int s, int level, int optname, const char* optval, int optlen)
{
    return setsockopt(s, level, optname, optval, optlen);
}

int Ros_GetMacAddress(UserLanPort port, UINT8 macAddress[6])
{
    // Cleared before the port check, so an invalid port yields an all-zero address.
    memset(macAddress, 0, 6);
    if (!Ros_PlatformLib_IsValidPort(port))
        return PLATFORMLIB_ERR_INVALID_PORT;

    // Only the MAC is wanted; the other three outputs share one scratch word.
    ULONG scratch = 0;
    if (qvNICData((USHORT)port, &scratch, &scratch, macAddress, &scratch) != 0)
        return PLATFORMLIB_ERR_NIC_DATA;
    return PLATFORMLIB_OK;
}

int Ros_qvNICData(UserLanPort port, ULONG* ip_addr, ULONG* subnet_mask, UCHAR* mac_addr, ULONG* default_gw)
{
    return qvNICData((USHORT)port, ip_addr, subnet_mask, mac_addr, default_gw);
}

int Ros_UserLan_IsLinkUp(UserLanPort port, BOOL* const linkup)
{
    // A failed read must not look like a fallen link to the caller.
    *linkup = TRUE;
    if (!Ros_PlatformLib_IsValidPort(port))
        return PLATFORMLIB_ERR_INVALID_PORT;

    char ifName[64];
    memset(ifName, 0, sizeof(ifName));
    // Ports count from 1 and interface indexes from 0: USER_LAN1 asks for index 0.
    Get_InterfaceName((int)port - 1, ifName);

    int flags = 0;
    if (ifFlagGet(ifName, &flags) != 0)
        return PLATFORMLIB_ERR_IF_FLAGS;

    *linkup = (flags & IF_FLAG_RUNNING) ? TRUE : FALSE;
    return PLATFORMLIB_OK;
}

BOOL Ros_IsOtherInstanceRunning(void)
{
    // Creates the name and claims it in one step. Call it once per run: a second call would find
    // this instance's own name and overwrite the handle with NULL.
    g_velarix2_singleInstanceMutex = semOpen(SINGLE_INSTANCE_MUTEX_NAME, (SEM_TYPE)SINGLE_INSTANCE_MUTEX_TYPE,
                                             0, 0, SINGLE_INSTANCE_MUTEX_MODE, NULL);
    // Failures with another errno do not count as a second instance.
    return (g_velarix2_singleInstanceMutex == NULL && errnoGet() == ERRNO_NAME_EXISTS) ? TRUE : FALSE;
}
