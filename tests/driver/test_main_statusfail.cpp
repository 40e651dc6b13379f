// A failed status read during a pass: not a lost agent, but a halt with the agent output left set.
#include <gtest/gtest.h>

#include <algorithm>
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

TEST_F(CycleTest, FailedStatusReadHaltsWithAgentOutputStillSet)
{
    TestAgentProcess agent;
    ASSERT_TRUE(agent.running());
    writeConfig(agent.udpPort());
    qvUsrRoot(0, 0, 0, 0, 0, 0, 0, 0, 0, 0);
    ASSERT_TRUE(log_.waitFor("Initialization complete.", 30s).has_value());

    // Injected only after initialization is complete, so the failure hits a running pass and not
    // its boot.
    sim::failCall("qvReadIO", -1);
    std::vector<std::string> lines;
    for (const std::string& line : log_.collect(4s))
        lines.push_back(stripStamp(line));
    // Matches a whole line without its stamp and yields lines.size() when there is none, so a
    // missing line counts as later than every line found.
    auto position = [&](const std::string& text)
    { return std::find(lines.begin(), lines.end(), text) - lines.begin(); };
    const long failed = position("main: IoStatusUpdate failed, forcing disconnect/shutdown");
    ASSERT_LT(failed, static_cast<long>(lines.size())) << ::testing::PrintToString(lines);
    // Both executor tasks end as on a lost agent.
    EXPECT_GT(position("Terminating I/O Executor Task"), failed) << ::testing::PrintToString(lines);
    // A missing I/O line would pass the check above, but not this one: its position, lines.size(),
    // is never below another. With the bound on the timer line below, all three lines must be
    // present and in order.
    EXPECT_LT(position("Terminating I/O Executor Task"), position("Cleanup timer for ping"))
        << ::testing::PrintToString(lines);
    EXPECT_LT(position("Cleanup timer for ping"), static_cast<long>(lines.size()))
        << ::testing::PrintToString(lines);
    sim::clearCallFailures();

    std::optional<sim::AlarmRecord> fatal = findAlarm(8011);
    ASSERT_TRUE(fatal.has_value());
    EXPECT_EQ(fatal->subcode, 13);
    EXPECT_EQ(sim::getSignal(11127), 1);
    EXPECT_EQ(sim::getSignal(11122), 0);
    // Unlike a lost agent, where the teardown brings this output to 0, the halt leaves it at 1
    // while 11122 is already cleared.
    EXPECT_EQ(sim::getSignal(11124), 1);
    EXPECT_FALSE(log_.waitFor("Shutdown complete", 3s).has_value());
}

} // namespace
