#include "Debug.h"

#include <mutex>

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include <rmw_microros/rmw_microros.h>

#include "quelvo.h"
#include "CommunicationExecutor.h"
#include "ConfigFile.h"
#include "PlatformLib.h"

// Open for the whole run once the first line has opened it; -1 means the next line tries again.
std::atomic<int> ros_DebugSocket{-1};
struct sockaddr_in ros_debug_destAddr1;
// Two tasks logging their first lines at once would both open a socket and fill the destination.
static std::mutex ros_DebugInitLock;

static const int DEBUG_SOL_SOCKET = 0xFFFF;
static const int DEBUG_SO_BROADCAST = 0x20;
static const int DEBUG_AF_INET = 2;
static const int DEBUG_SOCK_DGRAM = 2;
// 1022, not 1023: the stamp goes in front only while the stamped text leaves a spare byte.
static const size_t DEBUG_MAX_STAMPED_LENGTH = 1022;

void Ros_Debug_Init(void)
{
    std::lock_guard<std::mutex> lock(ros_DebugInitLock);
    if (ros_DebugSocket.load() != -1)
        return;

    // Opened into a local: until the destination is known no other task may send on it.
    int fd = qvSocket(DEBUG_AF_INET, DEBUG_SOCK_DGRAM, 0);
    if (fd < 0)
        return;

    int broadcastEnable = 1;
    Ros_setsockopt(fd, DEBUG_SOL_SOCKET, DEBUG_SO_BROADCAST, (const char*)&broadcastEnable,
                   sizeof(broadcastEnable));

    // Without LAN port 1's address there is no destination: a guess would send the log elsewhere.
    ULONG ip_be = 0;
    ULONG subnetmask_be = 0;
    ULONG gateway_be = 0;
    UCHAR mac[6] = {0};
    if (Ros_qvNICData(USER_LAN1, &ip_be, &subnetmask_be, mac, &gateway_be) != 0)
    {
        qvClose(fd);
        return;
    }

    UINT32 broadcast_be = (UINT32)(ip_be | ~subnetmask_be);
    const UCHAR port_be[2] = {(UCHAR)(DEBUG_UDP_PORT_NUMBER >> 8), (UCHAR)(DEBUG_UDP_PORT_NUMBER & 0xFF)};
    memset(&ros_debug_destAddr1, 0, sizeof(ros_debug_destAddr1));
    ros_debug_destAddr1.sin_family = DEBUG_AF_INET;
    memcpy(&ros_debug_destAddr1.sin_port, port_be, sizeof(port_be));
    memcpy(&ros_debug_destAddr1.sin_addr, &broadcast_be, sizeof(broadcast_be));
    ros_DebugSocket.store(fd);
}

void Ros_Nanos_To_Timespec(int64_t nanos, struct timespec* ts)
{
    ts->tv_sec = (time_t)(nanos / 1000000000LL);
    ts->tv_nsec = (long)(nanos % 1000000000LL);
}

static void Ros_Debug_GetTime(struct timespec* now)
{
    if (g_Ros_Communication_AgentIsConnected)
        Ros_Nanos_To_Timespec(rmw_uros_epoch_nanos(), now);
    else
        clock_gettime(CLOCK_REALTIME, now);
}

static size_t Ros_Debug_FormatStamp(char* stamp, size_t size)
{
    struct timespec now;
    Ros_Debug_GetTime(&now);
    struct tm local;
    memset(&local, 0, sizeof(local));
    time_t seconds = now.tv_sec;
    localtime_r(&seconds, &local);

    size_t length = strftime(stamp, size, "%Y-%m-%d %H:%M:%S", &local);
    snprintf(stamp + length, size - length, ".%06d ", (int)(now.tv_nsec / 1000));
    return Ros_strnlen(stamp, size);
}

void Ros_Debug_BroadcastMsg(const char* fmt, ...)
{
    char message[DEBUG_MESSAGE_BUFFER_SIZE];
    memset(message, 0, sizeof(message));
    va_list args;
    va_start(args, fmt);
    vsnprintf(message, sizeof(message), fmt, args);
    va_end(args);

    if (ros_DebugSocket.load() == -1)
        Ros_Debug_Init();

    char stamp[DEBUG_MESSAGE_BUFFER_SIZE];
    memset(stamp, 0, sizeof(stamp));
    size_t stampLength = Ros_Debug_FormatStamp(stamp, sizeof(stamp));
    size_t messageLength = Ros_strnlen(message, sizeof(message));

    if (stampLength + messageLength <= DEBUG_MAX_STAMPED_LENGTH)
    {
        // The byte behind the moved text is still zero from the memset above.
        memmove(message + stampLength, message, messageLength);
        memcpy(message, stamp, stampLength);
    }

    int socket = ros_DebugSocket.load();
    if (socket != -1)
    {
        qvSendTo(socket, message, (int)Ros_strnlen(message, sizeof(message)), 0,
                 (struct sockaddr*)&ros_debug_destAddr1, sizeof(ros_debug_destAddr1));
    }

    if (g_nodeConfigSettings.log_to_stdout)
        puts(message);
}

void Ros_Debug_LogToConsole(const char* fmt, ...)
{
    char message[DEBUG_MESSAGE_BUFFER_SIZE];
    memset(message, 0, sizeof(message));
    va_list args;
    va_start(args, fmt);
    vsnprintf(message, sizeof(message), fmt, args);
    va_end(args);

    printf("Velarix2: %s\n", message);
}

void Ros_Debug_LogMemoryChange(const char* function, const char* tag, long long freeBefore)
{
    long long freeNow = (long long)qvNumBytesFree();
    Ros_Debug_BroadcastMsg("%s(..):%s: memory free: %llu bytes, delta: %+lld", function, tag,
                           (unsigned long long)freeNow, freeNow - freeBefore);
}
