// The platform library: MAC address and link state of the user-LAN ports, and the single-instance
// guard, against the simulated controller's network and kernel.
#include <gtest/gtest.h>

#include <array>
#include <cstring>

#include "quelvo.h"
#include "PlatformLib.h"
#include "sim/control.hpp"

namespace
{

// Starts a simulation whose two ports have different MAC addresses, so that an answer taken from
// the wrong port shows up in the comparison.
class PlatformLibTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        sim::RuntimeSettings settings;
        settings.lan1.mac = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
        settings.lan2.mac = {0x02, 0x66, 0x77, 0x88, 0x99, 0xAA};
        sim::start(settings);
    }
    void TearDown() override { sim::reset(); }
};

TEST_F(PlatformLibTest, MacAddressOfEachPort)
{
    UINT8 mac[6];
    ASSERT_EQ(Ros_GetMacAddress(USER_LAN1, mac), 0);
    EXPECT_EQ(std::memcmp(mac, sim::settings().lan1.mac.data(), 6), 0);
    ASSERT_EQ(Ros_GetMacAddress(USER_LAN2, mac), 0);
    EXPECT_EQ(std::memcmp(mac, sim::settings().lan2.mac.data(), 6), 0);
}

TEST_F(PlatformLibTest, InvalidPortsAreRefusedWithSafeOutputs)
{
    // The values just below and above the two ports, and a negative one, must be refused by both
    // functions with -10.
    for (int port : {0, 3, -1})
    {
        UINT8 mac[6];
        // The 0xEE fill proves that the refused call itself writes the six zero bytes.
        std::memset(mac, 0xEE, sizeof(mac));
        EXPECT_EQ(Ros_GetMacAddress(static_cast<UserLanPort>(port), mac), -10) << "port " << port;
        EXPECT_EQ(std::memcmp(mac, "\0\0\0\0\0\0", 6), 0) << "port " << port;

        // Starts as FALSE so that the TRUE expected below can only come from the call: an invalid
        // port gives an error code and still reads as link up.
        BOOL linkUp = FALSE;
        EXPECT_EQ(Ros_UserLan_IsLinkUp(static_cast<UserLanPort>(port), &linkUp), -10) << "port " << port;
        EXPECT_EQ(linkUp, TRUE) << "port " << port;
    }
}

TEST_F(PlatformLibTest, FailedNetworkReadIsReported)
{
    sim::failCall("qvNICData");
    UINT8 mac[6];
    // A failed read of a valid port has its own code, -11, which callers can tell from the -10 of
    // an invalid port.
    EXPECT_EQ(Ros_GetMacAddress(USER_LAN1, mac), -11);
}

TEST_F(PlatformLibTest, LinkStateFollowsThePort)
{
    BOOL linkUp = FALSE;
    ASSERT_EQ(Ros_UserLan_IsLinkUp(USER_LAN1, &linkUp), 0);
    EXPECT_EQ(linkUp, TRUE);

    // The simulation counts ports from 1, so this takes down USER_LAN1. The next query must
    // already see it, which rules out an answer kept from the first one.
    sim::setLinkUp(1, false);
    ASSERT_EQ(Ros_UserLan_IsLinkUp(USER_LAN1, &linkUp), 0);
    EXPECT_EQ(linkUp, FALSE);
    // The other port is a different interface.
    ASSERT_EQ(Ros_UserLan_IsLinkUp(USER_LAN2, &linkUp), 0);
    EXPECT_EQ(linkUp, TRUE);
}

TEST_F(PlatformLibTest, FailedFlagReadKeepsLinkUp)
{
    // The link really is down here. With the flag read failing, the function returns -12 and
    // reports TRUE, so the output falls back to link up instead of showing the true state.
    sim::setLinkUp(2, false);
    sim::failCall("ifFlagGet");
    BOOL linkUp = FALSE;
    EXPECT_EQ(Ros_UserLan_IsLinkUp(USER_LAN2, &linkUp), -12);
    EXPECT_EQ(linkUp, TRUE);
}

TEST_F(PlatformLibTest, SecondInstanceIsDetected)
{
    // The order of the two calls is the test: the first takes the name and keeps a handle, the
    // second finds the name taken, returns TRUE and leaves the handle null.
    EXPECT_EQ(Ros_IsOtherInstanceRunning(), FALSE);
    EXPECT_NE(g_velarix2_singleInstanceMutex, nullptr);
    EXPECT_EQ(Ros_IsOtherInstanceRunning(), TRUE);
    EXPECT_EQ(g_velarix2_singleInstanceMutex, nullptr);
}

TEST_F(PlatformLibTest, OtherOpenFailureIsNoSecondInstance)
{
    // An open that fails for another reason than a taken name is answered like a first start.
    sim::failCall("semOpen");
    EXPECT_EQ(Ros_IsOtherInstanceRunning(), FALSE);
    // The name was never taken, so a later start still counts as the first.
    EXPECT_EQ(Ros_IsOtherInstanceRunning(), FALSE);
}

} // namespace
