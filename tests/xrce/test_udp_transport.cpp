// The UDP transport on loopback: address checks, a connected socket, time-outs.
#include "uxr/client.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>

namespace
{

// One row of the address table. The texts are raw pointers so that a row can hold nullptr as well
// as "", two inputs that open() has to refuse separately.
struct AddressCase
{
    const char* ip;
    const char* port;
    bool accepted;
};

// A host socket on 127.0.0.1 playing the agent.
class Peer
{
public:
    Peer()
    {
        fd_ = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // sin_port is still 0 here, so the kernel picks a free port; getsockname then reads back
        // which one, and tests cannot clash over a fixed number.
        bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        socklen_t len = sizeof a;
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        // Two seconds at most: a datagram that never arrives makes echo() return "" and the
        // comparison fail, instead of hanging the run.
        timeval tv{2, 0};
        setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }
    ~Peer() { close(fd_); }
    uint16_t port() const { return port_; }
    // Receives one datagram and answers it with `reply`; returns what came.
    std::string echo(const std::string& reply)
    {
        char buf[2048];
        sockaddr_in from{};
        socklen_t len = sizeof from;
        ssize_t n = recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
        if (n <= 0)
            return "";
        sendto(fd_, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
        return std::string(buf, size_t(n));
    }

private:
    int fd_ = -1;
    uint16_t port_ = 0;
};

} // namespace

class UdpAddress : public ::testing::TestWithParam<AddressCase>
{
};

TEST_P(UdpAddress, OnlyWellFormedAddressesOpen)
{
    uxr::UdpTransport t;
    EXPECT_EQ(t.open(GetParam().ip, GetParam().port), GetParam().accepted);
    // A refused address must also leave the transport closed, not just make open() return false.
    EXPECT_EQ(t.is_open(), GetParam().accepted);
}

// Ports are tried at their edges: 1 is accepted, while 0 and 65536, one past the 16-bit maximum,
// are refused. Trailing characters, as in "88a", must be refused rather than cut off.
INSTANTIATE_TEST_SUITE_P(
    Cases, UdpAddress,
    ::testing::Values(AddressCase{"127.0.0.1", "8888", true}, AddressCase{"127.1.2.3", "1", true},
                      AddressCase{"256.0.0.1", "8888", false}, AddressCase{"127.0.0", "8888", false},
                      AddressCase{"127.0.0.1.5", "8888", false}, AddressCase{"a.b.c.d", "8888", false},
                      AddressCase{"127.0.0.01x", "8888", false}, AddressCase{"", "8888", false},
                      AddressCase{nullptr, "8888", false}, AddressCase{"127.0.0.1", "0", false},
                      AddressCase{"127.0.0.1", "65536", false}, AddressCase{"127.0.0.1", "88a", false},
                      AddressCase{"127.0.0.1", "", false}, AddressCase{"127.0.0.1", nullptr, false}));

TEST(UdpTransport, SendsAndReceivesOnOneConnectedSocket)
{
    Peer peer;
    uxr::UdpTransport t;
    ASSERT_TRUE(t.open("127.0.0.1", peer.port()));
    const uint8_t hello[3] = {1, 2, 3};
    ASSERT_TRUE(t.send(hello, sizeof hello));
    // echo() learns where to reply from the datagram it receives, so the send has to come first.
    EXPECT_EQ(peer.echo("pong"), std::string("\x01\x02\x03", 3));
    uint8_t buf[64];
    EXPECT_EQ(t.receive(buf, sizeof buf, 1000), 4);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 4), "pong");

    auto start = std::chrono::steady_clock::now();
    // The one reply has been consumed, so this call must wait out its 50 ms; the limits of 40 and
    // 500 leave room for timer and scheduling jitter.
    EXPECT_EQ(t.receive(buf, sizeof buf, 50), 0);
    auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_GE(waited, std::chrono::milliseconds(40));
    EXPECT_LT(waited, std::chrono::milliseconds(500));
    EXPECT_EQ(t.receive(buf, sizeof buf, 0), 0) << "0 only looks";

    t.close();
    EXPECT_FALSE(t.send(hello, sizeof hello));
    // After close() the result is -1, which keeps a closed transport distinct from a time-out,
    // reported as 0.
    EXPECT_EQ(t.receive(buf, sizeof buf, 10), -1);
}

TEST(UdpTransport, NobodyListeningIsAQuietTimeOutNotASpin)
{
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    uint16_t port = ntohs(a.sin_port);
    close(fd); // the port is now closed: datagrams to it are refused

    uxr::UdpTransport t;
    ASSERT_TRUE(t.open("127.0.0.1", port));
    const uint8_t ping[1] = {0};
    t.send(ping, 1);
    uint8_t buf[16];
    auto start = std::chrono::steady_clock::now();
    // Five waits of 20 ms make 100 ms, checked below against 90. A receive that came back at once
    // on the refusal would finish far sooner; 0 and negative results are both accepted.
    for (int i = 0; i < 5; ++i)
        EXPECT_LE(t.receive(buf, sizeof buf, 20), 0);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(90));
}
