// Network calls: the controller's socket constants and BSD address layout translated to the
// host's, real sockets underneath. Only loopback destinations (127.0.0.0/8) are reachable: this
// simulated controller's LANs live on the host's loopback. While a LAN port's link is down,
// datagrams to its subnet are dropped (reported as sent, as on an unplugged cable) and datagrams
// received on a socket of that port are discarded.
#include "core/runtime.hpp"
#include "net/host_socket.hpp"

#include <cerrno>
#include <chrono>
#include <cstring>

#include "quelvo.h"

namespace sim::detail
{

// Translates the controller's network calls into host socket calls and simulates the link state of
// two LAN ports. reset() loads the link flags and the LAN2 subnet from the settings, and portFor()
// uses that subnet to pick the port an address belongs to. qvSocket() registers each descriptor it
// opens and qvConnect() records the peer address. Sends and receives look both up to decide
// whether data really moves or is dropped because the port's link is down. The extern "C" calls
// consume an injected failure before they do their work, and argument errors are reported through
// errno by the small helpers.
void Network::reset(const RuntimeSettings& settings)
{
    link_[0] = settings.lan1.linkUp;
    link_[1] = settings.lan2.linkUp;
    // An address that does not parse becomes 0, which portFor() takes to mean there is no LAN2.
    lan2Address_ = host::parseIPv4(settings.lan2.address.c_str()).value_or(0);
    // A mask that does not parse becomes all ones, so only the LAN2 address itself then counts as
    // LAN2.
    lan2Mask_ = host::parseIPv4(settings.lan2.netmask.c_str()).value_or(0xffffffff);
}

void Network::setLink(int port, bool up)
{
    // Ports count from 1 and the array from 0; other port numbers are ignored.
    if (port == 1 || port == 2)
    {
        link_[port - 1] = up;
    }
}

bool Network::link(int port) const
{
    // The range test must come first, as it keeps link_ from being indexed outside its two
    // entries. An unknown port reads as down.
    return (port == 1 || port == 2) && link_[port - 1].load();
}

int Network::portFor(uint32_t address) const
{
    const uint32_t mask = lan2Mask_.load();
    // Without the test for 0, an unset LAN2 address combined with a zero mask would match every
    // destination.
    return lan2Address_.load() != 0 && (address & mask) == (lan2Address_.load() & mask) ? 2 : 1;
}

namespace
{

// Both fields stay in network byte order because connectTo() and sendDataTo() take them that way.
struct Destination
{
    uint32_t address; // network byte order
    uint16_t port;    // network byte order
};

bool isLoopback(uint32_t addressNet)
{
    return (ntohl(addressNet) >> 24) == 127;
}

// The BSD layout: length byte (not checked: callers often leave it 0), family byte, port, address.
std::optional<Destination> destinationOf(const struct sockaddr* address, int length)
{
    // Length, family, port and address take 1 + 1 + 2 + 4 = 8 bytes. A shorter length would not
    // cover the address; the padding after it is not required.
    if (address == nullptr || length < 8)
    {
        setErrno(host::errorInvalidArgument());
        return std::nullopt;
    }
    const auto* in = reinterpret_cast<const struct sockaddr_in*>(address);
    if (in->sin_family != AF_INET)
    {
        setErrno(host::errorInvalidArgument());
        return std::nullopt;
    }
    if (!isLoopback(in->sin_addr.s_addr))
    {
        setErrno(host::errorNetworkUnreachable());
        return std::nullopt;
    }
    return Destination{in->sin_addr.s_addr, in->sin_port};
}

// Turns the controller's flag bits into named booleans, so no bit value reaches the host. A bit
// outside the three known ones fails the call instead of being dropped silently.
std::optional<host::MessageFlags> flagsOf(int flags)
{
    if ((flags & ~(MSG_PEEK | MSG_WAITALL | MSG_DONTWAIT)) != 0)
    {
        setErrno(host::errorInvalidArgument());
        return std::nullopt;
    }
    host::MessageFlags out;
    out.peek = (flags & MSG_PEEK) != 0;
    out.waitAll = (flags & MSG_WAITALL) != 0;
    out.dontWait = (flags & MSG_DONTWAIT) != 0;
    return out;
}

// Passes only descriptors registered as sockets, which qvSocket() does, so files and other kinds
// never reach the host's socket calls.
bool isSocket(int s)
{
    if (rt().descriptors.kind(s) != DescriptorKind::Socket)
    {
        setErrno(host::errorBadDescriptor());
        return false;
    }
    return true;
}

bool linkUpFor(uint32_t addressNet)
{
    auto& network = rt().network;
    return network.link(network.portFor(addressNet));
}

// A socket belongs to the port of its peer; an unconnected one to LAN1.
bool socketLinkUp(int s)
{
    auto peer = rt().descriptors.peer(s);
    return peer ? linkUpFor(*peer) : rt().network.link(1);
}

// Returns false with out untouched for an unknown level or option. It leaves errno alone;
// vx_setsockopt() sets it.
bool parseOption(int level, int option, host::Option& out)
{
    if (level != SOL_SOCKET)
    {
        return false;
    }
    switch (option)
    {
    case SO_BROADCAST:
        out = host::Option::Broadcast;
        return true;
    case SO_REUSEADDR:
        out = host::Option::ReuseAddress;
        return true;
    case SO_KEEPALIVE:
        out = host::Option::KeepAlive;
        return true;
    case SO_SNDBUF:
        out = host::Option::SendBuffer;
        return true;
    case SO_RCVBUF:
        out = host::Option::ReceiveBuffer;
        return true;
    case SO_RCVTIMEO:
        out = host::Option::ReceiveTimeout;
        return true;
    case SO_SNDTIMEO:
        out = host::Option::SendTimeout;
        return true;
    default:
        return false;
    }
}

// Points into the live settings, or is null for a port other than 1 or 2.
const NicSettings* nicOf(USHORT port)
{
    const auto& settings = rt().settings;
    return port == 1 ? &settings.lan1 : port == 2 ? &settings.lan2 : nullptr;
}

// Indexed by port number minus 1; Get_InterfaceName() and ifFlagGet() both rely on this order.
const char* const kInterfaceNames[] = {"lan1", "lan2"};

// What every send and receive checks first: a failure the tests injected, then socket and buffer.
bool transferRefused(CallSite& site, int s, const void* buffer, int length)
{
    // The injected failure is consumed first, so it is used up even when the arguments are bad
    // too. Negative lengths must stop here because the callers cast the length to size_t, where -1
    // would become a huge count. Length 0 passes.
    return consume(site, -1) || !isSocket(s) || buffer == nullptr || length < 0;
}

} // namespace
} // namespace sim::detail

namespace sim
{

void setLinkUp(int port, bool up)
{
    detail::rt().network.setLink(port, up);
}

bool linkUp(int port)
{
    return detail::rt().network.link(port);
}

} // namespace sim

using namespace sim::detail;

extern "C"
{

    int qvSocket(int domain, int type, int protocol)
    {
        static auto& site = callSite("qvSocket");
        if (consume(site, -1))
        {
            return -1;
        }
        // Type and protocol are checked one by one, not as a pair; a stream socket with the UDP
        // protocol gets past here and is left to the host to judge.
        if (domain != AF_INET || (type != SOCK_DGRAM && type != SOCK_STREAM) ||
            (protocol != 0 && protocol != IPPROTO_UDP && protocol != IPPROTO_TCP))
        {
            setErrno(sim::host::errorInvalidArgument());
            return -1;
        }
        const int fd = sim::host::openSocket(
            type == SOCK_DGRAM ? sim::host::SocketType::Datagram : sim::host::SocketType::Stream, protocol);
        if (fd >= 0)
        {
            // Without this entry isSocket() would refuse the descriptor in every later call.
            rt().descriptors.add(fd, DescriptorKind::Socket);
        }
        return fd;
    }

    int qvConnect(int s, const struct sockaddr* addr, int addrLen)
    {
        static auto& site = callSite("qvConnect");
        if (consume(site, -1) || !isSocket(s))
        {
            return -1;
        }
        auto destination = destinationOf(addr, addrLen);
        if (!destination || sim::host::connectTo(s, destination->address, destination->port) != 0)
        {
            return -1;
        }
        // Recorded only after the host has connected. socketLinkUp() reads it to find the port;
        // until then the socket counts as LAN1.
        rt().descriptors.setPeer(s, destination->address);
        return 0;
    }

    int qvSend(int s, const void* buffer, int length, int flags)
    {
        static auto& site = callSite("qvSend");
        if (transferRefused(site, s, buffer, length))
        {
            return -1;
        }
        auto hostFlags = flagsOf(flags);
        if (!hostFlags)
        {
            return -1;
        }
        // Checked after the arguments and flags, so a bad call still fails while the link is down.
        if (!socketLinkUp(s))
        {
            return length;
        }
        return static_cast<int>(sim::host::sendData(s, buffer, static_cast<size_t>(length), *hostFlags));
    }

    int qvSendTo(int s, const void* buffer, int length, int flags, const struct sockaddr* to, int toLen)
    {
        static auto& site = callSite("qvSendTo");
        if (transferRefused(site, s, buffer, length))
        {
            return -1;
        }
        auto hostFlags = flagsOf(flags);
        auto destination = destinationOf(to, toLen);
        // Both values are worked out before this test, so if both are bad, errno is the one
        // destinationOf() set.
        if (!hostFlags || !destination)
        {
            return -1;
        }
        // The destination given in this call decides the port, not the recorded peer, so an
        // unconnected socket can still be subject to LAN2's link.
        if (!linkUpFor(destination->address))
        {
            return length;
        }
        return static_cast<int>(sim::host::sendDataTo(s, buffer, static_cast<size_t>(length), *hostFlags,
                                                      destination->address, destination->port));
    }

    int qvRecv(int s, void* buffer, int length, int flags)
    {
        static auto& site = callSite("qvRecv");
        if (transferRefused(site, s, buffer, length))
        {
            return -1;
        }
        auto hostFlags = flagsOf(flags);
        if (!hostFlags)
        {
            return -1;
        }
        // While the link is down, datagrams are discarded (they never reached the controller); the
        // socket's time-out still bounds the whole call, however many arrive meanwhile.
        const auto begin = std::chrono::steady_clock::now();
        const int64_t timeoutUs = sim::host::receiveTimeoutMicroseconds(s);
        while (true)
        {
            const long n = sim::host::receive(s, buffer, static_cast<size_t>(length), *hostFlags);
            // Host errors, including its own time-out, go straight back. A peek must return even
            // with the link down: the datagram stays queued, so the loop would only read it again.
            if (n < 0 || socketLinkUp(s) || hostFlags->peek)
            {
                return static_cast<int>(n);
            }
            // Every receive() starts the host's time-out afresh, so the total is measured here.
            // With 500 ms, a datagram discarded at 400 ms leads to another receive; one discarded
            // at 800 ms ends the call with the would-block error.
            if (timeoutUs > 0 &&
                std::chrono::steady_clock::now() - begin >= std::chrono::microseconds(timeoutUs))
            {
                setErrno(sim::host::errorWouldBlock());
                return -1;
            }
        }
    }

    int vx_setsockopt(int s, int level, int option, const void* value, int valueLength)
    {
        // Failures for this call are injected under the name "setsockopt", not under the
        // function's own name.
        static auto& site = callSite("setsockopt");
        if (consume(site, -1) || !isSocket(s))
        {
            return -1;
        }
        sim::host::Option hostOption;
        if (value == nullptr || !parseOption(level, option, hostOption))
        {
            setErrno(value == nullptr ? sim::host::errorInvalidArgument() : sim::host::errorNoSuchOption());
            return -1;
        }
        if (option == SO_RCVTIMEO || option == SO_SNDTIMEO)
        {
            int64_t seconds = 0;
            int64_t microseconds = 0;
            // The size tells which time layout the caller used: the controller's struct or two
            // 64-bit fields, seconds first. Other sizes are refused.
            if (valueLength == static_cast<int>(sizeof(struct timeval_vx)))
            {
                const auto* tv = static_cast<const struct timeval_vx*>(value);
                seconds = tv->tv_sec;
                microseconds = tv->tv_usec;
            }
            else if (valueLength == 2 * static_cast<int>(sizeof(int64_t)))
            {
                int64_t fields[2];
                std::memcpy(fields, value, sizeof fields);
                seconds = fields[0];
                microseconds = fields[1];
            }
            else
            {
                setErrno(sim::host::errorInvalidArgument());
                return -1;
            }
            return sim::host::setTimeOption(s, hostOption, seconds, microseconds);
        }
        if (valueLength != static_cast<int>(sizeof(int)))
        {
            setErrno(sim::host::errorInvalidArgument());
            return -1;
        }
        int intValue = 0;
        // Copied bytewise, so the caller's pointer needs no int alignment.
        std::memcpy(&intValue, value, sizeof intValue);
        return sim::host::setIntOption(s, hostOption, intValue);
    }

    UINT32 qvInetAddr(const char* text)
    {
        static auto& site = callSite("qvInetAddr");
        if (consume(site, -1))
        {
            return INADDR_NONE;
        }
        return sim::host::parseIPv4(text).value_or(INADDR_NONE);
    }

    // Output pointers may be null, and those fields are skipped, so a caller can ask for just the
    // address, for example.
    int qvNICData(USHORT port, UINT32* ipAddress, UINT32* subnetMask, UCHAR* macAddress, UINT32* gateway)
    {
        static auto& site = callSite("qvNICData");
        const sim::NicSettings* nic = nicOf(port);
        if (auto code = consume(site, ERROR))
        {
            return *code;
        }
        if (nic == nullptr)
        {
            return ERROR;
        }
        if (ipAddress != nullptr)
        {
            *ipAddress = sim::host::parseIPv4(nic->address.c_str()).value_or(0);
        }
        if (subnetMask != nullptr)
        {
            *subnetMask = sim::host::parseIPv4(nic->netmask.c_str()).value_or(0);
        }
        if (macAddress != nullptr)
        {
            // The count comes from the settings' MAC, so the caller's buffer must have room for
            // all of it.
            std::memcpy(macAddress, nic->mac.data(), nic->mac.size());
        }
        if (gateway != nullptr)
        {
            *gateway = sim::host::parseIPv4(nic->gateway.c_str()).value_or(0);
        }
        return OK;
    }

    int Get_InterfaceName(int index, char* name)
    {
        static auto& site = callSite("Get_InterfaceName");
        if (consume(site, ERROR) || name == nullptr || index < 0 || index > 1)
        {
            return ERROR;
        }
        // No buffer size is passed in: name must hold at least 5 bytes, four letters and the
        // terminator.
        std::strcpy(name, kInterfaceNames[index]);
        return OK;
    }

    STATUS ifFlagGet(const char* name, int* flags)
    {
        static auto& site = callSite("ifFlagGet");
        if (consume(site, ERROR) || name == nullptr || flags == nullptr)
        {
            return ERROR;
        }
        // Only IFF_RUNNING follows the link. A port with its cable out still reports up, just not
        // running.
        for (int port = 1; port <= 2; ++port)
        {
            if (std::strcmp(name, kInterfaceNames[port - 1]) == 0)
            {
                *flags = IFF_UP | IFF_BROADCAST | IFF_MULTICAST | (rt().network.link(port) ? IFF_RUNNING : 0);
                return OK;
            }
        }
        return ERROR;
    }

} // extern "C"
