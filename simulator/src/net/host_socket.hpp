// The host's socket calls, behind neutral types: this header is included by code that sees the
// controller's socket names, which clash with the host's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

namespace sim::host
{

enum class SocketType
{
    Stream,
    Datagram
};
enum class Option
{
    Broadcast,
    ReuseAddress,
    KeepAlive,
    SendBuffer,
    ReceiveBuffer,
    ReceiveTimeout,
    SendTimeout
};
struct MessageFlags
{
    bool peek = false;
    bool waitAll = false;
    bool dontWait = false;
};

// Each returns -1 with errno set on failure.
int openSocket(SocketType type, int protocol); // protocol: 0, 6 (TCP) or 17 (UDP)
int connectTo(int fd, uint32_t addressNet, uint16_t portNet);
long sendData(int fd, const void* data, size_t length, MessageFlags flags);
long sendDataTo(int fd, const void* data, size_t length, MessageFlags flags, uint32_t addressNet,
                uint16_t portNet);
long receive(int fd, void* data, size_t length, MessageFlags flags);
int setIntOption(int fd, Option option, int value);
int setTimeOption(int fd, Option option, int64_t seconds, int64_t microseconds);
// The socket's receive time-out in microseconds; 0 when it waits without limit.
int64_t receiveTimeoutMicroseconds(int fd);

std::optional<uint32_t> parseIPv4(const char* text); // network byte order

int errorNetworkUnreachable();
int errorInvalidArgument();
int errorNoSuchOption();
int errorBadDescriptor();
int errorWouldBlock();

} // namespace sim::host
