// Pieces of the connection and executor module that can be driven alone: the client key and the
// user-LAN link monitor's decisions across passes.
#include <gtest/gtest.h>

#include "runtime_fixture.hpp"

#include "CommunicationExecutor.h"
#include "ConfigFile.h"

using namespace runtime_test;
using namespace std::chrono_literals;

namespace
{

TEST(ClientKeyTest, LastFourMacBytesFirstMostSignificant)
{
    const UINT8 a[6] = {0x02, 0x51, 0x56, 0x1a, 0x2b, 0x3c};
    const UINT8 b[6] = {0xff, 0xff, 0x00, 0x00, 0x00, 0x01};
    const UINT8 c[6] = {0x00, 0x00, 0xfe, 0xdc, 0xba, 0x98};
    EXPECT_EQ(Ros_Communication_ClientKeyFromMac(a), 0x561a2b3cu);
    EXPECT_EQ(Ros_Communication_ClientKeyFromMac(b), 0x00000001u);
    EXPECT_EQ(Ros_Communication_ClientKeyFromMac(c), 0xfedcba98u);
}

class LinkMonitorTest : public RuntimeTest
{
protected:
    void tick()
    {
        rcl_timer_t timer = rcl_get_zero_initialized_timer();
        Ros_Communication_MonitorUserLanState(&timer, 0);
    }
};

// The remembered link state lives for the whole run, so the steps form one sequence.
TEST_F(LinkMonitorTest, FlagsOnlyAFallFromUpToDown)
{
    g_nodeConfigSettings.userlan_monitor_port = 1;

    struct Step
    {
        bool linkUp;
        bool connectedAfter;
    };
    // Starts remembered up; a pass that ended on a fall starts remembered down.
    const Step steps[] = {
        {true, true}, {false, false}, {false, true}, {true, true}, {true, true}, {false, false},
    };
    for (size_t i = 0; i < sizeof(steps) / sizeof(steps[0]); i++)
    {
        g_Ros_Communication_AgentIsConnected = TRUE;
        sim::setLinkUp(1, steps[i].linkUp);
        sim::clearConsole();
        tick();
        EXPECT_EQ(g_Ros_Communication_AgentIsConnected.load(), steps[i].connectedAfter ? TRUE : FALSE)
            << "step " << i;
        bool consoleLine =
            sim::consoleText().find("Velarix2: Link down (port: 1), flagging Agent as disconnected\n") !=
            std::string::npos;
        EXPECT_EQ(consoleLine, !steps[i].connectedAfter) << "step " << i;
    }
    EXPECT_TRUE(sim::alarmHistory().empty());
}

TEST_F(LinkMonitorTest, FailedReadRaisesAlarmAndLeavesFlagAlone)
{
    g_nodeConfigSettings.userlan_monitor_port = 2;
    // The link is remembered down before the failed read.
    sim::setLinkUp(2, false);
    tick();

    rcl_allocator_t allocator = rcutils_get_default_allocator();
    rcl_clock_t clock;
    ASSERT_EQ(rcl_clock_init(RCL_STEADY_TIME, &clock, &allocator), RCL_RET_OK);
    rcl_context_t context = rcl_get_zero_initialized_context();
    rcl_timer_t timer = rcl_get_zero_initialized_timer();
    ASSERT_EQ(rcl_timer_init(&timer, &clock, &context, RCL_MS_TO_NS(500),
                             Ros_Communication_MonitorUserLanState, allocator),
              RCL_RET_OK);

    LogReceiver log;
    g_Ros_Communication_AgentIsConnected = TRUE;
    sim::failCall("ifFlagGet");
    sim::clearConsole();
    Ros_Communication_MonitorUserLanState(&timer, 0);

    bool canceled = false;
    EXPECT_EQ(rcl_timer_is_canceled(&timer, &canceled), RCL_RET_OK);
    EXPECT_TRUE(canceled) << "the monitor's own timer is stopped";
    EXPECT_EQ(rcl_timer_fini(&timer), RCL_RET_OK);
    EXPECT_EQ(g_Ros_Communication_AgentIsConnected.load(), TRUE);
    std::vector<sim::AlarmRecord> alarms = alarmsNumbered(8013);
    ASSERT_EQ(alarms.size(), 1u);
    EXPECT_EQ(alarms[0].subcode, 15);
    EXPECT_EQ(alarms[0].text, "LAN monitor fail");
    const std::string line = "Error reading link state (port: 2, error: -12), shutting down monitor timer";
    EXPECT_NE(sim::consoleText().find("Velarix2: " + line + "\n"), std::string::npos);
    std::optional<std::string> first = log.next(1s);
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(stripStamp(*first), line);
    std::optional<std::string> second = log.next(1s);
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(stripStamp(*second), "Cancelled UserLan state monitor timer");

    // The failed read changed nothing remembered: the link still counts as down, so another down
    // reading is no fall.
    tick();
    EXPECT_EQ(g_Ros_Communication_AgentIsConnected.load(), TRUE);
}

} // namespace
