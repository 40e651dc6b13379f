// The driver's text log: one UDP broadcast datagram per line to LAN port 1's subnet, port 21789.
#pragma once

#include <stdint.h>
#include <time.h>

#include <atomic>

#define DEBUG_UDP_PORT_NUMBER 21789
#define DEBUG_MESSAGE_BUFFER_SIZE 1024

// The log socket, -1 while the channel is not open. Every task logs; it is published only once the
// destination is known.
extern std::atomic<int> ros_DebugSocket;

void Ros_Debug_Init(void);
void Ros_Debug_BroadcastMsg(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// The heap line of every initialise and clean-up: "<function>(..):<tag>: memory free: <n> bytes,
// delta: <change since freeBefore>".
void Ros_Debug_LogMemoryChange(const char* function, const char* tag, long long freeBefore);
void Ros_Debug_LogToConsole(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void Ros_Nanos_To_Timespec(int64_t nanos, struct timespec* ts);
