// Thin wrappers over the operating-system and controller network calls the driver core needs.
#pragma once

#include "quelvo.h"

#ifdef __cplusplus
extern "C"
{
#endif

    typedef enum
    {
        USER_LAN1 = 1,
        USER_LAN2 = 2,
    } UserLanPort;

#define PLATFORMLIB_VERSION_MAJOR 0
#define PLATFORMLIB_VERSION_MINOR 2
#define PLATFORMLIB_VERSION_PATCH 12

#define PLATFORMLIB_OK 0
#define PLATFORMLIB_ERR_INVALID_PORT -10
#define PLATFORMLIB_ERR_NIC_DATA -11
#define PLATFORMLIB_ERR_IF_FLAGS -12

    // Kept open for the whole run so that the name stays taken while this instance lives.
    extern SEM_ID g_velarix2_singleInstanceMutex;

    unsigned int Velarix_PlatformLib_GetVersion(void);
    size_t Ros_strnlen(const char* s, size_t maxlen);
    int Ros_setsockopt(int s, int level, int optname, const char* optval, int optlen);
    int Ros_GetMacAddress(UserLanPort port, UINT8 macAddress[6]);
    int Ros_qvNICData(UserLanPort port, ULONG* ip_addr, ULONG* subnet_mask, UCHAR* mac_addr,
                      ULONG* default_gw);
    int Ros_UserLan_IsLinkUp(UserLanPort port, BOOL* const linkup);
    BOOL Ros_IsOtherInstanceRunning(void);

#ifdef __cplusplus
}
#endif
