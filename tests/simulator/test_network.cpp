// Sockets with the controller's constants and BSD address layout, over real loopback datagrams;
// LAN port data and link state.
#include <atomic>
#include <chrono>
#include <thread>
#include <cstring>

#include "quelvo.h"
#include "runtime_fixture.hpp"

using namespace std::chrono_literals;

namespace
{
// As the driver fills it: length byte left 0, family byte, port and address in network order.
struct sockaddr_in bsdAddress(const char* address, UINT16 port)
{
    struct sockaddr_in a;
    // Zeroing first clears the length byte and the trailing padding, which no later line sets.
    std::memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    // qvInetAddr already returns network order, so only the port needs a swap.
    a.sin_addr.s_addr = qvInetAddr(address);
    return a;
}
} // namespace

using NetworkTest = RuntimeTest;

// The constants are compared with plain numbers because host headers differ: on Linux, for
// example, SOL_SOCKET is 1, and a test that used only the names would pass there with the wrong
// values.
TEST_F(NetworkTest, ControllerConstantsAndLayoutCarryARealDatagram)
{
    EXPECT_EQ(AF_INET, 2);
    EXPECT_EQ(SOCK_DGRAM, 2);
    EXPECT_EQ(SOL_SOCKET, 0xffff);
    EXPECT_EQ(SO_BROADCAST, 0x20);
    // Port 0 leaves the choice of a free port to the system; the test reads the real number back
    // through receiver.port().
    sim::UdpReceiver receiver(0, "127.0.0.1");
    const int s = qvSocket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(s, 0);
    auto to = bsdAddress("127.0.0.1", receiver.port());
    const unsigned char* raw = reinterpret_cast<const unsigned char*>(&to);
    EXPECT_EQ(raw[1], 2) << "family at byte 1";
    // Example: port 5000 is 0x1388, so byte 2 is 19, byte 3 is 136, and 19 * 256 + 136 gives 5000.
    EXPECT_EQ(raw[2] * 256 + raw[3], receiver.port()) << "port in network order at bytes 2-3";
    const char payload[] = "hello controller";
    // The text has 16 characters; the terminating zero of the array is not sent. The last 16 is
    // the size of the address structure.
    ASSERT_EQ(qvSendTo(s, payload, 16, 0, reinterpret_cast<struct sockaddr*>(&to), 16), 16);
    EXPECT_EQ(receiver.receive(1000ms), std::string(payload, 16));
    EXPECT_EQ(qvClose(s), 0);
}

TEST_F(NetworkTest, BroadcastToTheLan1SubnetReachesAWildcardSocket)
{
    sim::UdpReceiver receiver(0, "0.0.0.0");
    const int s = qvSocket(AF_INET, SOCK_DGRAM, 0);
    const int one = 1;
    // Level and option are given as raw numbers here, the same values the first test checks for
    // SOL_SOCKET and SO_BROADCAST.
    ASSERT_EQ(setsockopt(s, 0xFFFF, 0x20, &one, 4), 0);
    UINT32 address = 0;
    UINT32 mask = 0;
    UINT32 gateway = 0;
    UCHAR mac[6] = {};
    ASSERT_EQ(qvNICData(1, &address, &mask, mac, &gateway), 0);
    struct sockaddr_in to = bsdAddress("0.0.0.0", receiver.port());
    to.sin_addr.s_addr = address | ~mask; // 127.255.255.255
    EXPECT_EQ(to.sin_addr.s_addr, qvInetAddr("127.255.255.255"));
    ASSERT_EQ(qvSendTo(s, "log line", 8, 0, reinterpret_cast<struct sockaddr*>(&to), 16), 8);
    EXPECT_EQ(receiver.receive(1000ms), "log line");
    qvClose(s);
}

TEST_F(NetworkTest, ConnectedSocketSendsReceivesAndTimesOut)
{
    sim::UdpReceiver agent(0, "127.0.0.1");
    const int s = qvSocket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    auto peer = bsdAddress("127.0.0.1", agent.port());
    ASSERT_EQ(qvConnect(s, reinterpret_cast<struct sockaddr*>(&peer), sizeof peer), 0);
    // Seconds, then microseconds: 50 ms.
    struct timeval_vx timeout = {0, 50000};
    ASSERT_EQ(setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout), 0);
    ASSERT_EQ(qvSend(s, "ping", 4, 0), 4);
    ASSERT_EQ(agent.receive(1000ms), "ping");

    char buffer[64];
    const auto begin = std::chrono::steady_clock::now();
    EXPECT_EQ(qvRecv(s, buffer, sizeof buffer, 0), -1);
    // The bound lies 10 ms under the time-out, so a slightly early timer passes while a call that
    // returns at once fails.
    EXPECT_GE(std::chrono::steady_clock::now() - begin, 40ms) << "the receive time-out holds";

    agent.reply("pong");
    // qvRecv reports four bytes; the zeros behind them give EXPECT_STREQ its terminator.
    std::memset(buffer, 0, sizeof buffer);
    EXPECT_EQ(qvRecv(s, buffer, sizeof buffer, 0), 4);
    EXPECT_STREQ(buffer, "pong");

    sim::setLinkUp(1, false);
    // Atomic because this thread clears it while the chatter thread reads it.
    std::atomic<bool> chatting{true};
    std::thread chatter([&] { // the agent keeps talking faster than the receive time-out (for 2 s at most)
        const auto until = std::chrono::steady_clock::now() + 2s;
        while (chatting && std::chrono::steady_clock::now() < until)
        {
            agent.reply("lost");
            // 10 ms is well under the 50 ms time-out. If each discarded datagram started the wait
            // anew, qvRecv would return only after the chatter ends at 2 s and miss the 1000 ms
            // bound below.
            std::this_thread::sleep_for(10ms);
        }
    });
    const auto downBegin = std::chrono::steady_clock::now();
    // The checks between starting the thread and joining it are EXPECT: an ASSERT would leave the
    // test at once, and destroying a thread that is still joinable terminates the process.
    EXPECT_EQ(qvRecv(s, buffer, sizeof buffer, 0), -1) << "discarded while the link is down";
    EXPECT_LT(std::chrono::steady_clock::now() - downBegin, 1000ms) << "the time-out bounds the whole call";
    chatting = false;
    chatter.join();
    // Empties the queue after the chatter has ended and before the link returns, so that the last
    // receive gets "seen" and not a leftover "lost" of the same length.
    while (qvRecv(s, buffer, sizeof buffer, MSG_DONTWAIT) > 0)
    {
    }
    sim::setLinkUp(1, true);
    agent.reply("seen");
    EXPECT_EQ(qvRecv(s, buffer, sizeof buffer, 0), 4);
    qvClose(s);
}

TEST_F(NetworkTest, RefusesWhatTheControllerWouldNotSend)
{
    const int s = qvSocket(AF_INET, SOCK_DGRAM, 0);
    // An address from the range reserved for documentation, so no real host is meant by it.
    auto outside = bsdAddress("192.0.2.1", 9);
    EXPECT_EQ(qvSendTo(s, "x", 1, 0, reinterpret_cast<struct sockaddr*>(&outside), 16), -1)
        << "only loopback is reachable";
    EXPECT_EQ(qvConnect(s, reinterpret_cast<struct sockaddr*>(&outside), 16), -1);
    auto loop = bsdAddress("127.0.0.1", 9);
    // Port and address stay valid, so the family alone can cause the refusal. It is restored below
    // before the flag is tested, for the same reason.
    loop.sin_family = 10;
    EXPECT_EQ(qvSendTo(s, "x", 1, 0, reinterpret_cast<struct sockaddr*>(&loop), 16), -1) << "not IPv4";
    loop.sin_family = AF_INET;
    EXPECT_EQ(qvSendTo(s, "x", 1, 0x1000, reinterpret_cast<struct sockaddr*>(&loop), 16), -1)
        << "unknown flag";
    const int value = 1;
    EXPECT_EQ(setsockopt(s, SOL_SOCKET, 0x7777, &value, 4), -1);
    EXPECT_EQ(setsockopt(s, 6, 1, &value, 4), -1);
    // Level and option are right this time; only the length differs from the 4 bytes of an int.
    EXPECT_EQ(setsockopt(s, SOL_SOCKET, SO_BROADCAST, &value, 2), -1) << "wrong value length";
    EXPECT_EQ(qvSocket(AF_INET, 3, 0), -1);
    EXPECT_EQ(qvSocket(10, SOCK_DGRAM, 0), -1);
    EXPECT_EQ(qvSend(12345, "x", 1, 0), -1) << "not a socket of the application";
    qvClose(s);
}

TEST_F(NetworkTest, DroppedLinkLosesDatagramsAndShowsInTheInterfaceFlags)
{
    char name[64] = {};
    // Get_InterfaceName counts from 0, while setLinkUp and qvNICData count ports from 1: interface
    // 0 here is the one that setLinkUp(1, ...) changes.
    ASSERT_EQ(Get_InterfaceName(0, name), 0);
    int flags = 0;
    ASSERT_EQ(ifFlagGet(name, &flags), 0);
    EXPECT_TRUE(flags & IFF_RUNNING);
    EXPECT_EQ(IFF_RUNNING, 0x40);

    sim::UdpReceiver agent(0, "127.0.0.1");
    const int s = qvSocket(AF_INET, SOCK_DGRAM, 0);
    auto peer = bsdAddress("127.0.0.1", agent.port());
    qvConnect(s, reinterpret_cast<struct sockaddr*>(&peer), 16);

    sim::setLinkUp(1, false);
    // The flags are a copy, so they must be read again after each link change.
    ASSERT_EQ(ifFlagGet(name, &flags), 0);
    EXPECT_FALSE(flags & IFF_RUNNING);
    EXPECT_TRUE(flags & IFF_UP);
    EXPECT_EQ(qvSend(s, "lost", 4, 0), 4) << "an unplugged cable still sends";
    // Waiting 100 ms shows that nothing arrives now; receiving "back" first below shows that
    // "lost" was not kept for later delivery either.
    EXPECT_FALSE(agent.receive(100ms).has_value());

    sim::setLinkUp(1, true);
    EXPECT_EQ(qvSend(s, "back", 4, 0), 4);
    EXPECT_EQ(agent.receive(1000ms), "back");
    qvClose(s);

    EXPECT_EQ(Get_InterfaceName(1, name), 0);
    EXPECT_EQ(Get_InterfaceName(2, name), ERROR);
    EXPECT_EQ(ifFlagGet("eth9", &flags), ERROR);
}

TEST_F(NetworkTest, LanPortDataComesFromTheSettings)
{
    UINT32 word = 0;
    UCHAR mac[6] = {};
    // All three results land in the same variable, so only the return code and the MAC bytes are
    // checked from this call.
    ASSERT_EQ(qvNICData(1, &word, &word, mac, &word), 0) << "one scratch word for all three";
    EXPECT_EQ(mac[0] & 0x02, 0x02) << "locally administered";
    EXPECT_EQ(mac[0] & 0x01, 0x00) << "unicast";
    UINT32 address = 0;
    UINT32 mask = 0;
    ASSERT_EQ(qvNICData(1, &address, &mask, mac, &word), 0);
    EXPECT_EQ(address, qvInetAddr("127.0.0.1"));
    EXPECT_EQ(mask, qvInetAddr("255.0.0.0"));
    ASSERT_EQ(qvNICData(2, &address, &mask, mac, &word), 0);
    EXPECT_EQ(address, qvInetAddr("127.0.2.1"));
    EXPECT_NE(qvNICData(0, &address, &mask, mac, &word), 0);
    EXPECT_NE(qvNICData(3, &address, &mask, mac, &word), 0);
}

TEST_F(NetworkTest, InetAddrParsesDottedText)
{
    EXPECT_EQ(qvInetAddr("127.0.0.1"), htonl(0x7f000001));
    EXPECT_EQ(qvInetAddr("10.1.2.3"), htonl(0x0a010203));
    // In turn: no text, too few parts, a part above 255, letters, too many parts. The classic
    // inet_addr accepts the three-part form, but this one does not.
    for (const char* bad : {"", "1.2.3", "256.1.1.1", "a.b.c.d", "1.2.3.4.5"})
    {
        EXPECT_EQ(qvInetAddr(bad), INADDR_NONE) << bad;
    }
    EXPECT_EQ(qvInetAddr(nullptr), INADDR_NONE);
}
