#include "port.hpp"
#include "uxr/client.hpp"

#include <cstring>

namespace uxr
{

namespace
{

constexpr int kAfInet = 2;
constexpr int kSockDgram = 2;

// Dotted quad to 4 bytes in network order.
bool parse_ipv4(const char* text, uint8_t out[4])
{
    if (text == nullptr)
    {
        return false;
    }
    for (int i = 0; i < 4; ++i)
    {
        int value = 0;
        int digits = 0;
        while (*text >= '0' && *text <= '9' && digits < 4)
        {
            value = value * 10 + (*text++ - '0');
            ++digits;
        }
        if (digits == 0 || digits > 3 || value > 255)
        {
            return false;
        }
        out[i] = static_cast<uint8_t>(value);
        if (i < 3 && *text++ != '.')
        {
            return false;
        }
    }
    return *text == '\0';
}

bool parse_port(const char* text, uint16_t& port)
{
    if (text == nullptr || *text == '\0')
    {
        return false;
    }
    uint32_t value = 0;
    for (; *text != '\0'; ++text)
    {
        if (*text < '0' || *text > '9' || value > 65535)
        {
            return false;
        }
        value = value * 10 + uint32_t(*text - '0');
    }
    if (value == 0 || value > 65535)
    {
        return false;
    }
    port = static_cast<uint16_t>(value);
    return true;
}

} // namespace

UdpTransport::~UdpTransport()
{
    close();
}

bool UdpTransport::open(const char* ip, const char* port)
{
    uint16_t number = 0;
    if (!parse_port(port, number))
    {
        return false;
    }
    return open(ip, number);
}

bool UdpTransport::open(const char* ip, uint16_t port)
{
    close();
    uint8_t address[4];
    if (!parse_ipv4(ip, address) || port == 0)
    {
        return false;
    }
    fd_ = uxr_port_socket(kAfInet, kSockDgram, 0);
    if (fd_ < 0)
    {
        fd_ = -1;
        return false;
    }
    // The controller's socket address: length byte, family byte, port and address in network order.
    uint8_t sockaddr[16] = {16, kAfInet, uint8_t(port >> 8), uint8_t(port & 0xFF)};
    std::memcpy(sockaddr + 4, address, 4);
    if (uxr_port_connect(fd_, sockaddr, sizeof sockaddr) != 0)
    {
        close();
        return false;
    }
    return true;
}

void UdpTransport::close()
{
    if (fd_ >= 0)
    {
        uxr_port_close(fd_);
        fd_ = -1;
    }
    timeout_ms_ = -1;
}

bool UdpTransport::send(const uint8_t* data, size_t length)
{
    if (fd_ < 0)
    {
        return false;
    }
    return uxr_port_send(fd_, data, length, 0) == static_cast<int>(length);
}

int UdpTransport::receive(uint8_t* buffer, size_t capacity, int timeout_ms)
{
    if (fd_ < 0)
    {
        return -1;
    }
    if (timeout_ms <= 0)
    {
        int n = uxr_port_recv(fd_, buffer, capacity, uxr_port_dontwait_flag());
        return n > 0 ? n : 0;
    }
    if (timeout_ms != timeout_ms_)
    {
        // Several tasks may receive at once with different slices; the last setting wins, which
        // only shifts a slice by a millisecond or two.
        uxr_port_set_receive_timeout(fd_, timeout_ms);
        timeout_ms_ = timeout_ms;
    }
    int64_t start = monotonic_millis();
    int n = uxr_port_recv(fd_, buffer, capacity, 0);
    if (n > 0)
    {
        return n;
    }
    // A refused datagram (nobody listens at the agent's port) fails recv at once: wait out the
    // slice so that callers do not spin.
    int64_t waited = monotonic_millis() - start;
    if (waited < timeout_ms)
    {
        uxr_port_sleep_ms(static_cast<int>(timeout_ms - waited));
    }
    return 0;
}

} // namespace uxr
