// The C++ side of the control protocol: JSON values and the agent as a child process.
#include "velarix2_test_agent.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <string>

using velarix2::testagent::AgentProcess;
using velarix2::testagent::Json;

namespace
{

// One case: the text to parse and the exact text dump() must give, which differs from the input
// where spaces, escapes or number forms are normalised.
struct RoundTrip
{
    const char* name;
    const char* text;
    const char* dumped;
};

// Comparing text also checks member order and number form: 1e3 is parsed as a double and comes
// back as 1000, while the big integer has more digits than a double can hold.
TEST(TestAgentJson, ParsesAndDumpsWhatTheProtocolCarries)
{
    const RoundTrip cases[] = {
        {"object in order", R"({"b":1,"a":[true,false,null]})", R"({"b":1,"a":[true,false,null]})"},
        {"spaces", " { \"x\" : [ 1 , 2 ] } ", R"({"x":[1,2]})"},
        {"big integer", "18446744073709551", "18446744073709551"},
        {"negative and fraction", "[-3,0.25,1e3]", "[-3,0.25,1000]"},
        {"escapes", R"("a\"b\\c\n\u00e9\ud83d\ude00")", "\"a\\\"b\\\\c\\n\xc3\xa9\xf0\x9f\x98\x80\""},
        {"empty containers", R"({"a":{},"b":[]})", R"({"a":{},"b":[]})"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Json::parse(c.text).dump(), c.dumped);
    }
}

TEST(TestAgentJson, RefusesBrokenText)
{
    // Each text breaks at a different point: "{" lacks a member name, "tru" matches no keyword,
    // and "1 2" fails after a complete first value.
    for (const char* text : {"", "{", "[1,]", "{\"a\" 1}", "tru", "\"open", "1 2", "{\"a\":1,}"})
    {
        SCOPED_TRACE(text);
        EXPECT_THROW(Json::parse(text), std::runtime_error);
    }
}

TEST(TestAgentJson, AccessorsAndNonFiniteFloats)
{
    Json v = Json::parse(R"({"n":7,"f":"nan","i":"-inf","s":"x","list":[{"k":2}]})");
    EXPECT_EQ(v["n"].asInt(), 7);
    EXPECT_DOUBLE_EQ(v["n"].asDouble(), 7.0);
    EXPECT_TRUE(std::isnan(v["f"].asDouble()));
    EXPECT_EQ(v["i"].asDouble(), -HUGE_VAL);
    EXPECT_EQ(v["list"][0]["k"].asInt(), 2);
    // The first lookup yields the shared null and the second looks inside it, so neither throws.
    EXPECT_TRUE(v["missing"]["deeper"].isNull());
    EXPECT_THROW(v["s"].asInt(), std::runtime_error);
    EXPECT_EQ(Json(std::nan("")).dump(), "\"nan\"");
    Json built{{"cmd", "take"}, {"timeout", 2.5}, {"fresh", true}};
    EXPECT_EQ(built.dump(), R"({"cmd":"take","timeout":2.5,"fresh":true})");
}

// GET_INFO without a session, as a client pings an agent it has no session with.
std::string pingAgent(int port, int timeoutMs)
{
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const std::array<unsigned char, 16> ping = {0x80, 0, 0, 0, 2, 1, 8, 0, 0, 0x0a, 0xff, 0xfd, 2, 0, 0, 0};
    sendto(fd, ping.data(), ping.size(), 0, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    // Splits milliseconds into seconds and microseconds: 300 becomes 0 s and 300000 us. Without a
    // receive timeout, recv would block for good when pings are ignored.
    timeval tv{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char buf[512];
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    close(fd);
    // An empty string stands for no answer, whether from the timeout or an error.
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

TEST(TestAgentProcess, AnswersCommandsAndPings)
{
    AgentProcess agent;
    EXPECT_GT(agent.udpPort(), 0);
    Json status = agent.command("status");
    ASSERT_TRUE(status["ok"].asBool()) << status.dump();
    EXPECT_EQ(status["session_count"].asInt(), 0);

    // No client connects in this test, so the wait runs out. A command that fails is an ordinary
    // response with ok false, not an exception.
    Json rsp = agent.command("wait_client", {{"timeout", 0.1}});
    EXPECT_FALSE(rsp["ok"].asBool());
    EXPECT_NE(rsp["error"].asString().find("timeout"), std::string::npos);

    std::string info = pingAgent(agent.udpPort(), 2000);
    // An ASSERT, because the next line reads byte 4 and must not run on a short or empty answer.
    ASSERT_EQ(info.size(), 36u);
    EXPECT_EQ(static_cast<unsigned char>(info[4]), 6); // INFO

    ASSERT_TRUE(agent.command("pings", {{"on", false}})["ok"].asBool());
    EXPECT_EQ(pingAgent(agent.udpPort(), 300), "");
    // Exactly 1: the earlier ping was answered, and just the one sent after switching pings off
    // counts as ignored.
    EXPECT_EQ(agent.command("status")["pings_ignored"].asInt(), 1);
}

TEST(TestAgentProcess, EndsWithItsOwner)
{
    pid_t pid;
    {
        AgentProcess agent;
        pid = agent.pid();
        ASSERT_EQ(kill(pid, 0), 0);
    }
    // Signal 0 only checks that the pid exists. A zombie would still pass, so -1 shows that the
    // destructor waited for the child as well as ending it.
    EXPECT_EQ(kill(pid, 0), -1) << "the agent process was reaped";
}

} // namespace
