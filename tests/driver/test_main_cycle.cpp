// One pass after another: boot outputs, console and log lines, a pass that connects and builds,
// the teardown when the agent is lost, and the next pass.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "runtime_agent.hpp"
#include "runtime_cycle.hpp"

#include "quelvo.h"
#include "PlatformLib.h"
#include "main.h"

using namespace runtime_test;
using namespace std::chrono_literals;

namespace
{

TEST_F(CycleTest, BootConnectTeardownAndReconnect)
{
    TestAgentProcess agent;
    ASSERT_TRUE(agent.running());
    writeConfig(agent.udpPort());
    sim::clearConsole();

    qvUsrRoot(0, 0, 0, 0, 0, 0, 0, 0, 0, 0);

    // Boot lines come first, before the configuration is read.
    std::vector<std::string> boot;
    for (int i = 0; i < 4; i++)
    {
        std::optional<std::string> line = log_.next(5s);
        ASSERT_TRUE(line.has_value());
        boot.push_back(stripStamp(*line));
    }
    EXPECT_EQ(boot, (std::vector<std::string>{"---", "Velarix2 0.1.3pre - boot",
                                              "QX libmicroros version: 'humble-20221102-dbg'",
                                              "PlatformLib version: 0.2.12"}));
    ASSERT_TRUE(sim::waitForConsole("Velarix2: 0.1.3pre - boot\n", 2s));

    std::optional<std::string> found = log_.waitFor("Found micro-ROS PC Agent", 20s);
    ASSERT_TRUE(found.has_value());
    EXPECT_TRUE(sim::waitForConsole("Velarix2: Waiting for micro-ROS PC Agent (at udp://127.0.0.1:" +
                                        std::to_string(agent.udpPort()) + ")\n",
                                    1s));
    // The connection carries the client key made from LAN1's MAC (bytes 2 to 5).
    EXPECT_NE(
        agent.command("{\"cmd\": \"wait_client\", \"timeout\": 5}").find("\"client_key\": \"561a2b3c\""),
        std::string::npos);

    std::optional<std::string> ready = log_.waitFor("Initialization complete.", 20s);
    ASSERT_TRUE(ready.has_value()) << alarmSummary();
    // The default heap is larger than the nominal 1 MiB, so the memory in use shows negative.
    EXPECT_TRUE(std::regex_search(
        *ready, std::regex(R"(Memory available: \(\d+\) bytes\. Memory in use: \(-\d+\) bytes)")))
        << *ready;

    std::vector<sim::SignalWrite> writes = driverOutputWrites();
    std::vector<std::pair<uint32_t, uint16_t>> expectedBoot = {
        {11120, 0}, {11121, 0}, {11122, 0}, {11123, 1}, {11124, 0}, {11127, 0}, {11130, 0}, {11131, 0},
        {11132, 0}, {11133, 0}, {11134, 0}, {11135, 0}, {11136, 0}, {11137, 0}, {11124, 1}};
    ASSERT_GE(writes.size(), expectedBoot.size());
    for (size_t i = 0; i < expectedBoot.size(); i++)
    {
        EXPECT_EQ(writes[i].address, expectedBoot[i].first) << "write " << i;
        EXPECT_EQ(writes[i].value, expectedBoot[i].second) << "write " << i;
    }
    EXPECT_EQ(sim::getSignal(11122), 1);
    EXPECT_EQ(sim::getSignal(11123), 1);

    // The ping timer finds the agent gone within 5 s plus three 1 s attempts.
    ASSERT_TRUE(agent.commandOk("{\"cmd\": \"disappear\"}"));
    ASSERT_TRUE(sim::waitForConsole("Velarix2: Micro-ROS PC Agent disconnected\n", 15s))
        << sim::consoleText();
    EXPECT_EQ(sim::getSignal(11124), 0);
    ASSERT_TRUE(log_.waitFor("Terminating I/O Executor Task", 5s).has_value());
    ASSERT_TRUE(log_.waitFor("Cleanup timer for ping", 5s).has_value());
    std::optional<std::string> shutdown = log_.waitFor("Shutdown complete. Available memory:", 15s);
    ASSERT_TRUE(shutdown.has_value());
    EXPECT_EQ(sim::getSignal(11122), 0);
    EXPECT_EQ(sim::getSignal(11123), 1);

    // The next pass connects again.
    ASSERT_TRUE(agent.commandOk("{\"cmd\": \"reappear\"}"));
    ASSERT_TRUE(log_.waitFor("Found micro-ROS PC Agent", 20s).has_value());
    ASSERT_TRUE(log_.waitFor("Initialization complete.", 20s).has_value());
    EXPECT_EQ(sim::getSignal(11124), 1);
}

} // namespace
