// The host side of the network calls, and the test receiver of sim/control.hpp.
#include "net/host_socket.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

#include "sim/control.hpp"

namespace sim::host
{
namespace
{
// Wraps the host's IPv4 socket calls in plain types and offers a UDP endpoint for tests. Addresses
// and ports whose names end in Net are already in network byte order and are passed on unswapped.
// hostFlags and optionOf turn the portable flags and options into host constants, and the socket
// calls hand back the host's own result, with the reason for a failure in errno. UdpReceiver owns
// one descriptor until its destructor and remembers the last sender, so reply needs a successful
// receive before it.
int hostFlags(MessageFlags flags)
{
    // MSG_NOSIGNAL is set in all cases: without it, sending on a stream whose peer is gone would
    // raise SIGPIPE, which by default ends the process, instead of failing with EPIPE.
    return (flags.peek ? MSG_PEEK : 0) | (flags.waitAll ? MSG_WAITALL : 0) |
           (flags.dontWait ? MSG_DONTWAIT : 0) | MSG_NOSIGNAL;
}

sockaddr_in inetAddress(uint32_t addressNet, uint16_t portNet)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = portNet;
    address.sin_addr.s_addr = addressNet;
    return address;
}

// Gives false only for a value outside the listed options; the callers then set ENOPROTOOPT
// themselves, since no host call has run to do so.
bool optionOf(Option option, int& level, int& name)
{
    level = SOL_SOCKET;
    switch (option)
    {
    case Option::Broadcast:
        name = SO_BROADCAST;
        return true;
    case Option::ReuseAddress:
        name = SO_REUSEADDR;
        return true;
    case Option::KeepAlive:
        name = SO_KEEPALIVE;
        return true;
    case Option::SendBuffer:
        name = SO_SNDBUF;
        return true;
    case Option::ReceiveBuffer:
        name = SO_RCVBUF;
        return true;
    case Option::ReceiveTimeout:
        name = SO_RCVTIMEO;
        return true;
    case Option::SendTimeout:
        name = SO_SNDTIMEO;
        return true;
    }
    return false;
}
} // namespace

int openSocket(SocketType type, int protocol)
{
    const int hostType = type == SocketType::Stream ? SOCK_STREAM : SOCK_DGRAM;
    return ::socket(AF_INET, hostType | SOCK_CLOEXEC, protocol);
}

int connectTo(int fd, uint32_t addressNet, uint16_t portNet)
{
    const sockaddr_in address = inetAddress(addressNet, portNet);
    return ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
}

long sendData(int fd, const void* data, size_t length, MessageFlags flags)
{
    return ::send(fd, data, length, hostFlags(flags));
}

long sendDataTo(int fd, const void* data, size_t length, MessageFlags flags, uint32_t addressNet,
                uint16_t portNet)
{
    const sockaddr_in address = inetAddress(addressNet, portNet);
    return ::sendto(fd, data, length, hostFlags(flags), reinterpret_cast<const sockaddr*>(&address),
                    sizeof address);
}

long receive(int fd, void* data, size_t length, MessageFlags flags)
{
    // MSG_NOSIGNAL concerns sending only, so it is taken out again.
    return ::recv(fd, data, length, hostFlags(flags) & ~MSG_NOSIGNAL);
}

int setIntOption(int fd, Option option, int value)
{
    int level = 0;
    int name = 0;
    if (!optionOf(option, level, name))
    {
        errno = ENOPROTOOPT;
        return -1;
    }
    return ::setsockopt(fd, level, name, &value, sizeof value);
}

int setTimeOption(int fd, Option option, int64_t seconds, int64_t microseconds)
{
    int level = 0;
    int name = 0;
    if (!optionOf(option, level, name))
    {
        errno = ENOPROTOOPT;
        return -1;
    }
    timeval value{};
    value.tv_sec = static_cast<time_t>(seconds);
    value.tv_usec = static_cast<suseconds_t>(microseconds);
    return ::setsockopt(fd, level, name, &value, sizeof value);
}

// Gives 0 both when no timeout is set and when the query fails. 2 seconds and 500000 microseconds
// give 2500000.
int64_t receiveTimeoutMicroseconds(int fd)
{
    timeval value{};
    socklen_t length = sizeof value;
    if (::getsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &value, &length) != 0)
    {
        return 0;
    }
    return static_cast<int64_t>(value.tv_sec) * 1000000 + value.tv_usec;
}

// The result is in network byte order. The optional keeps failure apart from the wildcard address,
// which parses to a valid 0.
std::optional<uint32_t> parseIPv4(const char* text)
{
    in_addr address{};
    if (text == nullptr || ::inet_pton(AF_INET, text, &address) != 1)
    {
        return std::nullopt;
    }
    return address.s_addr;
}

int errorNetworkUnreachable()
{
    return ENETUNREACH;
}
int errorInvalidArgument()
{
    return EINVAL;
}
int errorNoSuchOption()
{
    return ENOPROTOOPT;
}
int errorBadDescriptor()
{
    return EBADF;
}
int errorWouldBlock()
{
    return EAGAIN;
}

} // namespace sim::host

namespace sim
{

UdpReceiver::UdpReceiver(uint16_t port, const std::string& address)
{
    auto parsed = host::parseIPv4(address.c_str());
    // ntohl puts the first number of the address in the top byte, so the shift by 24 leaves 127
    // for loopback. The wildcard 0 may be bound here, but sendTo refuses it as a target.
    if (!parsed || (*parsed != 0 && (ntohl(*parsed) >> 24) != 127))
    {
        throw std::invalid_argument("UdpReceiver: not a loopback or wildcard address: " + address);
    }
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0)
    {
        throw std::runtime_error(std::string("UdpReceiver: socket: ") + std::strerror(errno));
    }
    // Address reuse has to be set before bind, which is where it takes effect.
    const int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in bound{};
    bound.sin_family = AF_INET;
    bound.sin_port = htons(port);
    bound.sin_addr.s_addr = *parsed;
    socklen_t length = sizeof bound;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&bound), sizeof bound) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&bound), &length) != 0)
    {
        // Saved because close may change errno. The close is needed here since a constructor that
        // throws gets no destructor call.
        const int error = errno;
        ::close(fd_);
        throw std::runtime_error(std::string("UdpReceiver: bind: ") + std::strerror(error));
    }
    // For port 0 the host picks a free port; getsockname has written the real one into `bound`.
    port_ = ntohs(bound.sin_port);
}

UdpReceiver::~UdpReceiver()
{
    if (fd_ >= 0)
    {
        ::close(fd_);
    }
}

std::optional<std::string> UdpReceiver::receive(std::chrono::milliseconds timeout)
{
    pollfd p{fd_, POLLIN, 0};
    // poll gives 0 on timeout and -1 on error, and both end as nullopt. A negative timeout waits
    // without limit.
    if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0)
    {
        return std::nullopt;
    }
    // Larger than the biggest UDP payload over IPv4, 65507 bytes, so a datagram is not cut short.
    char buffer[65536];
    sockaddr_in from{};
    socklen_t length = sizeof from;
    const ssize_t n = ::recvfrom(fd_, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &length);
    if (n < 0)
    {
        return std::nullopt;
    }
    lastAddress_ = from.sin_addr.s_addr;
    lastPort_ = from.sin_port;
    // An empty datagram gives an empty string, not nullopt.
    return std::string(buffer, static_cast<size_t>(n));
}

void UdpReceiver::sendTo(const std::string& address, uint16_t port, const std::string& payload)
{
    auto parsed = host::parseIPv4(address.c_str());
    if (!parsed || (ntohl(*parsed) >> 24) != 127)
    {
        throw std::invalid_argument("UdpReceiver: not a loopback address: " + address);
    }
    host::sendDataTo(fd_, payload.data(), payload.size(), {}, *parsed, htons(port));
}

void UdpReceiver::reply(const std::string& payload)
{
    // A zero port means there is no sender to answer. lastPort_ is already in network order, so
    // unlike in sendTo no htons is applied.
    if (lastPort_ != 0)
    {
        host::sendDataTo(fd_, payload.data(), payload.size(), {}, lastAddress_, lastPort_);
    }
}

} // namespace sim
