// The log channel: datagram format and stamp, the 1022-character boundary, the console and standard
// output echoes, and what happens when LAN port 1 cannot be read.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include <rclc/rclc.h>
#include <rmw_microros/rmw_microros.h>

#include "runtime_agent.hpp"
#include "runtime_fixture.hpp"

#include "CommunicationExecutor.h"
#include "ConfigFile.h"
#include "Debug.h"

using namespace runtime_test;
using namespace std::chrono_literals;

namespace
{

// Sends lines through the driver's log functions and checks what arrives as datagrams and on the
// simulated console. A LogReceiver in the fixture picks up the datagrams, while call counters and
// injected failures show how the shared ros_DebugSocket is opened, closed and retried. One test
// also runs an agent process, to log while a time sync is blocked. The last two tests need no
// fixture and check the time split and the per-process log addresses. The pattern matches a stamp
// of 27 characters, its closing space included, and captures the message after it.
const std::regex kStampedLine(R"(^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{6} (.*)$)");

// The receiver is a member, so it exists before a test body logs its first line. Its next() gives
// an empty optional when nothing arrives in time, which tests use to prove that nothing was sent.
class DebugTest : public RuntimeTest
{
protected:
    LogReceiver log_;
};

TEST_F(DebugTest, LineIsOneStampedDatagramWithoutTerminator)
{
    Ros_Debug_BroadcastMsg("hello %s %d", "log", 42);
    std::optional<std::string> line = log_.next(1s);
    ASSERT_TRUE(line.has_value());
    std::smatch match;
    ASSERT_TRUE(std::regex_match(*line, match, kStampedLine)) << *line;
    EXPECT_EQ(match[1].str(), "hello log 42");
    EXPECT_EQ(line->find('\0'), std::string::npos);
    EXPECT_EQ(line->find('\n'), std::string::npos);
}

// The message length put in, and what should come out: whether a stamp precedes the text and how
// many characters of the text are sent.
struct LengthCase
{
    const char* name;
    size_t messageLength;
    bool stamped;
    size_t sentMessageLength;
};

class DebugLengthTest : public DebugTest, public ::testing::WithParamInterface<LengthCase>
{
};

// The stamp is dropped as a whole when it does not fit; the message is not shortened to make room
// for it. Only a message that is too long by itself gets cut, and then at its end.
TEST_P(DebugLengthTest, StampOnlyWhenBothFitIn1022)
{
    const LengthCase& c = GetParam();
    std::string message(c.messageLength, 'm');
    // The capital marks the start of the text, so losing characters at the front would show. An
    // empty string has no first character to overwrite, hence the check.
    if (!message.empty())
        message[0] = 'M';
    Ros_Debug_BroadcastMsg("%s", message.c_str());

    std::optional<std::string> line = log_.next(1s);
    ASSERT_TRUE(line.has_value());
    if (c.stamped)
    {
        // 27 is 10 for the date, a space, 8 for the time, 7 for the point and microseconds, and a
        // closing space.
        ASSERT_EQ(line->size(), 27 + c.sentMessageLength);
        EXPECT_TRUE(std::regex_match(line->substr(0, 27) + "x", kStampedLine)) << line->substr(0, 27);
        EXPECT_EQ(line->substr(27), message.substr(0, c.sentMessageLength));
    }
    else
    {
        EXPECT_EQ(*line, message.substr(0, c.sentMessageLength));
    }
}

// The totals in the names count stamp and message: 995 + 27 = 1022 still fits, while 996 + 27 =
// 1023 sends the 996 characters alone. Without a stamp up to 1023 characters go out, so 1500 are
// cut to that.
INSTANTIATE_TEST_SUITE_P(Cases, DebugLengthTest,
                         ::testing::Values(LengthCase{"Empty", 0, true, 0},
                                           LengthCase{"Total1021", 994, true, 994},
                                           LengthCase{"Total1022", 995, true, 995},
                                           LengthCase{"Total1023", 996, false, 996},
                                           LengthCase{"Message1023", 1023, false, 1023},
                                           LengthCase{"MessageCutTo1023", 1500, false, 1023}),
                         [](const ::testing::TestParamInfo<LengthCase>& info) { return info.param.name; });

TEST_F(DebugTest, UnreadableLanPortSendsNothingAndRetriesLater)
{
    // With -1 in the shared descriptor the next line has to open the channel anew, which leads it
    // into the failing port read.
    ros_DebugSocket = -1;
    sim::failCall("qvNICData");
    uint64_t sockets = sim::callCount("qvSocket");
    uint64_t closes = sim::callCount("qvClose");
    Ros_Debug_BroadcastMsg("lost line");
    EXPECT_EQ(ros_DebugSocket, -1);
    EXPECT_EQ(sim::callCount("qvSocket"), sockets + 1);
    EXPECT_EQ(sim::callCount("qvClose"), closes + 1) << "the socket opened for the line is closed again";
    EXPECT_FALSE(log_.next(300ms).has_value());

    // The failure was set for one call only, so this line opens a new socket, keeps it and gets
    // through. The unchanged close count at the end confirms that the socket stayed open.
    Ros_Debug_BroadcastMsg("second line");
    EXPECT_NE(ros_DebugSocket, -1);
    std::optional<std::string> line = log_.next(1s);
    ASSERT_TRUE(line.has_value());
    EXPECT_EQ(stripStamp(*line), "second line");
    EXPECT_EQ(sim::callCount("qvClose"), closes + 1);
}

// Every task logs: while one of them opens the channel and cannot read LAN port 1, no other may
// find the new socket and send on it (to no destination, or on a descriptor closed meanwhile).
TEST_F(DebugTest, HalfOpenedChannelIsNeverUsedByAnotherTask)
{
    ros_DebugSocket = -1;
    // A count of -1 makes the port read fail on every call, so none of the 9000 lines from the
    // three threads may reach qvSendTo.
    sim::failCall("qvNICData", -1);
    uint64_t sends = sim::callCount("qvSendTo");
    uint64_t sockets = sim::callCount("qvSocket");
    uint64_t closes = sim::callCount("qvClose");
    auto logMany = []
    {
        for (int i = 0; i < 3000; i++)
            Ros_Debug_BroadcastMsg("line %d", i);
    };
    std::thread a(logMany), b(logMany), c(logMany);
    a.join();
    b.join();
    c.join();
    EXPECT_EQ(sim::callCount("qvSendTo"), sends);
    EXPECT_EQ(ros_DebugSocket, -1);
    // How many sockets get opened depends on how the threads interleave, so only the balance of
    // opens and closes is compared.
    EXPECT_EQ(sim::callCount("qvSocket") - sockets, sim::callCount("qvClose") - closes)
        << "every socket opened is closed again";
}

TEST_F(DebugTest, StdoutEchoIsStampedWithLineEnd)
{
    g_nodeConfigSettings.log_to_stdout = TRUE;
    sim::clearConsole();
    Ros_Debug_BroadcastMsg("echo me");
    ASSERT_TRUE(sim::waitForConsole("echo me\n", 1s));
    std::string console = sim::consoleText();
    // Drops the final line end first, so that the search for the last '\n' finds the one before
    // the echoed line. If there is none, npos + 1 wraps to 0 and the whole text is taken.
    std::string lastLine = console.substr(0, console.size() - 1);
    lastLine = lastLine.substr(lastLine.rfind('\n') + 1);
    EXPECT_TRUE(std::regex_match(lastLine, kStampedLine)) << lastLine;

    std::optional<std::string> datagram = log_.next(1s);
    ASSERT_TRUE(datagram.has_value());
    // Equality down to the microseconds means that the echo and the datagram carry the same stamp,
    // not two separate clock readings.
    EXPECT_EQ(*datagram, lastLine);
}

TEST_F(DebugTest, NoStdoutEchoByDefault)
{
    sim::clearConsole();
    Ros_Debug_BroadcastMsg("quiet line");
    // Waiting for the datagram first makes sure that the line has been handled before the console
    // is searched for it.
    ASSERT_TRUE(log_.next(1s).has_value());
    EXPECT_EQ(sim::consoleText().find("quiet line"), std::string::npos);
}

// This function writes to the console only: the text gets a prefix but no stamp, and no datagram
// may follow.
TEST_F(DebugTest, ConsoleLineHasPrefixAndNoStamp)
{
    sim::clearConsole();
    Ros_Debug_LogToConsole("%s - boot", "0.1.3pre");
    ASSERT_TRUE(sim::waitForConsole("Velarix2: 0.1.3pre - boot\n", 1s)) << sim::consoleText();
    EXPECT_EQ(sim::consoleText(), "Velarix2: 0.1.3pre - boot\n");
    EXPECT_FALSE(log_.next(200ms).has_value());
}

// A log line made while another task's time sync waits for an answer the agent never sends goes
// out at once, stamped with the agent-corrected clock.
TEST_F(DebugTest, LineIsNotHeldUpByASyncWaitingForALostAnswer)
{
    TestAgentProcess agent;
    ASSERT_TRUE(agent.running());
    rcl_allocator_t allocator = rcl_get_default_allocator();
    rcl_init_options_t options = rcl_get_zero_initialized_init_options();
    ASSERT_EQ(RCL_RET_OK, rcl_init_options_init(&options, allocator));
    ASSERT_EQ(RMW_RET_OK,
              rmw_uros_options_set_udp_address("127.0.0.1", std::to_string(agent.udpPort()).c_str(),
                                               rcl_init_options_get_rmw_init_options(&options)));
    rclc_support_t support;
    ASSERT_EQ(RCL_RET_OK, rclc_support_init_with_options(&support, 0, nullptr, &options, &allocator));
    // This sync still gets its answer and so provides the clock correction that later stamps use.
    // The connected flag is then set by hand.
    ASSERT_EQ(RMW_RET_OK, rmw_uros_sync_session(1000));
    g_Ros_Communication_AgentIsConnected = TRUE;
    Ros_Debug_BroadcastMsg("before");
    ASSERT_TRUE(log_.waitFor("before", 1s).has_value());

    // From here on the agent's outgoing messages are dropped, so the next sync can only run into
    // its timeout.
    ASSERT_TRUE(agent.commandOk(R"({"cmd": "drop", "on": true, "direction": "out"})"));
    // Starts as OK so that the error checked below must have come from the waiting thread.
    rmw_ret_t synced = RMW_RET_OK;
    std::thread waiter([&] { synced = rmw_uros_sync_session(600); });
    // Gives the other thread time to get into its 600 ms wait. About 500 ms then remain, so a log
    // call held up by the sync would far exceed the 5 ms limit.
    std::this_thread::sleep_for(100ms);
    auto start = std::chrono::steady_clock::now();
    Ros_Debug_BroadcastMsg("while the sync waits");
    auto took = std::chrono::steady_clock::now() - start;
    // The join must come before synced is read, as the other thread writes it.
    waiter.join();
    // The flag is cleared before the session is shut down, so that later log lines no longer count
    // on a connected agent.
    g_Ros_Communication_AgentIsConnected = FALSE;

    EXPECT_EQ(RMW_RET_ERROR, synced);
    EXPECT_LT(took, 5ms);
    std::optional<std::string> line = log_.waitFor("while the sync waits", 1s);
    ASSERT_TRUE(line.has_value());
    EXPECT_TRUE(std::regex_match(*line, kStampedLine)) << *line;
    EXPECT_EQ(RCL_RET_OK, rclc_support_fini(&support));
    EXPECT_EQ(RCL_RET_OK, rcl_init_options_fini(&options));
}

// Seconds and remainder both carry the sign of the input: -1.5 s becomes -1 s and -500000000 ns,
// not -2 s and +500000000 ns.
TEST(NanosToTimespecTest, SplitsTowardZero)
{
    struct Case
    {
        int64_t nanos;
        time_t sec;
        long nsec;
    };
    const Case cases[] = {
        {0, 0, 0},
        {1999999999LL, 1, 999999999},
        {1700000000123456789LL, 1700000000, 123456789},
        {-1500000000LL, -1, -500000000},
    };
    for (const Case& c : cases)
    {
        struct timespec ts;
        Ros_Nanos_To_Timespec(c.nanos, &ts);
        EXPECT_EQ(ts.tv_sec, c.sec) << c.nanos;
        EXPECT_EQ(ts.tv_nsec, c.nsec) << c.nanos;
    }
}

// Driver test programs run side by side under ctest, each listening to its own driver's log on its
// own subnet; the pids of one test run lie well within 2^21 of each other.
TEST(PrivateLanTest, TestProgramsSideBySideNeverShareTheLogAddress)
{
    // Three ranges of 70000 pids: the lowest ones, those on both sides of 2^21, where a scheme
    // repeating at that distance starts over, and those just below 2^22, the upper pid limit on
    // 64-bit Linux.
    const uint32_t windows[][2] = {
        {1, 70000}, {(1u << 21) - 35000, (1u << 21) + 35000}, {(1u << 22) - 70000, 1u << 22}};
    for (const auto& window : windows)
    {
        // A new set for each window, because an address may come back for pids that lie far apart.
        std::unordered_set<std::string> broadcasts;
        for (uint32_t pid = window[0]; pid < window[1]; ++pid)
        {
            PrivateLan lan = privateLanFor(pid);
            // insert() reports false in second when the address is already in the set, so the
            // first shared address ends the test and names the pid.
            ASSERT_TRUE(broadcasts.insert(lan.broadcast).second)
                << "pid " << pid << " shares " << lan.broadcast;
            // rfind with start position 0 can only match at the beginning, which makes this a
            // prefix test.
            ASSERT_NE(lan.address.rfind("127.0.", 0), 0u)
                << "pid " << pid << " is among the cells' addresses";
            ASSERT_NE(lan.broadcast, "127.255.255.255") << "pid " << pid;
        }
    }
}

} // namespace
