// The fatal check (outputs, alarm 8011, the halted task and its repeated log line) and the two text
// tables.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "runtime_fixture.hpp"

#include "quelvo.h"
#include "ErrorHandling.h"

using namespace runtime_test;
using namespace std::chrono_literals;

namespace
{

// Adds nothing to RuntimeTest; it gives the fatal check a suite of its own, apart from the two
// text tables below, which are plain functions and use TEST without a fixture.
class FatalCheckTest : public RuntimeTest
{
};

TEST_F(FatalCheckTest, TrueConditionDoesNothing)
{
    // The receiver exists before the task starts, so a line sent at once by the failing check
    // would still be caught.
    LogReceiver log;
    TaskOutcome outcome = runInControllerTask(
        []
        {
            velarixAssert(TRUE, 5);
            velarixAssert_withMsg(TRUE, 17, "never %d", 1);
        });
    EXPECT_TRUE(outcome.finished);
    EXPECT_TRUE(sim::alarmHistory().empty());
    EXPECT_TRUE(sim::signalWrites().empty());
    // Silence can be shown only by waiting, so a passing run spends the full 200 ms here.
    EXPECT_FALSE(log.next(200ms).has_value());
}

TEST_F(FatalCheckTest, FailureMarksOutputsRaisesAlarmAndHaltsTheTask)
{
    LogReceiver log;
    // The formatted -7 stands beyond the cut and reaches neither the alarm text nor the log. The
    // 31st character kept is the blank after "control", which is why the expected text ends in a
    // blank.
    TaskOutcome outcome = runInControllerTask(
        [] { velarixAssert_withMsg(FALSE, 0x12B, "Failed creating motion control executor (%d)", -7); });
    // An assertion rather than an expectation, because the lines below dereference outcome.fatal.
    ASSERT_TRUE(outcome.fatal.has_value());
    EXPECT_FALSE(outcome.finished);

    // Cut to the 31 characters the controller shows; the subcode to its low 8 bits.
    EXPECT_EQ(outcome.fatal->text, "Failed creating motion control ");
    // 0x12B is 299; its low 8 bits are 0x2B, or 43. The alarm carries the short value, while the
    // log line below still shows the full 299.
    EXPECT_EQ(outcome.fatal->subcode, 0x2B);

    std::vector<sim::SignalWrite> writes = sim::signalWrites();
    // The count is asserted before indexing. The order matters too: 11127 is set first, then 11122
    // is cleared.
    ASSERT_EQ(writes.size(), 2u);
    EXPECT_EQ(writes[0].address, 11127u);
    EXPECT_EQ(writes[0].value, 1);
    EXPECT_EQ(writes[1].address, 11122u);
    EXPECT_EQ(writes[1].value, 0);

    std::optional<std::string> line = log.waitFor("velarixAssert", 2s);
    ASSERT_TRUE(line.has_value());
    // The two blanks before the bracket are correct: one is the last character of the cut text,
    // the other belongs to the log format.
    EXPECT_EQ(stripStamp(*line), "velarixAssert: Failed creating motion control  (subcode: 299)");

    // A halted task stays alive instead of ending, so it must still be listed as running some time
    // after the failure was reported.
    std::this_thread::sleep_for(300ms);
    std::optional<sim::TaskInfo> task = sim::task(outcome.taskId);
    ASSERT_TRUE(task.has_value());
    EXPECT_TRUE(task->running);
}

TEST_F(FatalCheckTest, MessageRepeatsEveryFiveSeconds)
{
    LogReceiver log;
    TaskOutcome outcome = runInControllerTask([] { velarixAssert(FALSE, 13); });
    ASSERT_TRUE(outcome.fatal.has_value());
    // Without a message of its own the check uses this fixed text, and 13 fits in 8 bits, so alarm
    // and log show the same subcode.
    EXPECT_EQ(outcome.fatal->text, "Velarix2: Fatal Error");
    EXPECT_EQ(outcome.fatal->subcode, 13);

    ASSERT_TRUE(log.waitFor("velarixAssert: Velarix2: Fatal Error (subcode: 13)", 2s).has_value());
    auto first = std::chrono::steady_clock::now();
    // The first wait has taken the first line, so this one needs a repetition. Its 7 s limit lies
    // above the 6000 ms bound below, so a somewhat late line fails on the interval with a measured
    // value.
    ASSERT_TRUE(log.waitFor("velarixAssert: Velarix2: Fatal Error (subcode: 13)", 7s).has_value());
    auto interval = std::chrono::steady_clock::now() - first;
    EXPECT_GE(interval, 4800ms);
    EXPECT_LE(interval, 6000ms);
    // Only one alarm: the repetition is in the log.
    EXPECT_EQ(alarmsNumbered(8011).size(), 1u);
}

struct ErrNoCase
{
    int errNo;
    const char* text;
};

TEST(ErrorTextsTest, ControllerErrorNumbers)
{
    // The last three rows take the fallback text: 0, the negative -1, and 0x2020, which lies in a
    // gap between two known numbers.
    const ErrNoCase cases[] = {
        {0x2010, "Robot is in operation"},
        {0x2030, "In HOLD status (PP)"},
        {0x2040, "In HOLD status (External)"},
        {0x2050, "In HOLD status (Command)"},
        {0x2060, "In ERROR/ALARM status"},
        {0x2070, "In SERVO OFF status"},
        {0x2080, "Wrong operation mode"},
        {0x3040, "The home position is not registered"},
        {0x3050, "Out of range (ABSO data)"},
        {0x3400, "Cannot operate MASTER JOB"},
        {0x3410, "The JOB name is already registered in another task"},
        {0x4040, "Specified JOB not found"},
        {0x5200, "Over data range"},
        {0, "Unspecified reason"},
        {0x2020, "Unspecified reason"},
        {-1, "Unspecified reason"},
    };
    for (const ErrNoCase& c : cases)
        EXPECT_STREQ(Ros_ErrorHandling_ErrNo_ToString(c.errNo), c.text) << std::hex << c.errNo;
}

struct ReadyCase
{
    uint32_t code;
    const char* text;
};

TEST(ErrorTextsTest, MotionReadyCodes)
{
    const char* unspecified = "Unspecified";
    // The unspecified rows probe the edges and gaps of the known codes: 0 and 2 around 1, 100 and
    // 116 around the block, 110 inside it, and the largest 32-bit value.
    const ReadyCase cases[] = {
        {1, "Ready"},
        {100, unspecified},
        {101, "The controller has an active Alarm"},
        {102, "The controller has an active Error"},
        {103, "The controller is in E-Stop"},
        {104, "The teach pendant must not be in TEACH mode"},
        {105, "The teach pendant must be in REMOTE mode"},
        {106, "Servo power is OFF. Please call start_traj_mode or start_point_queue_mode service"},
        {107, "The controller is in HOLD"},
        {108, "The INIT_ROS job has not started. Please call start_traj_mode or start_point_queue_mode "
              "service"},
        {109, "Scriva job is not on a WAIT command. Check the format of INIT_ROS"},
        {110, unspecified},
        {111, "A PFL event has occurred. Please return the robot to a safe state"},
        {112, "The controller is in an error state. Please call reset_error to attempt to clear the error"},
        {113, "Controller is running another job"},
        {114, "Another trajectory mode is already active. Please call stop_traj_mode service"},
        {115, "Continuous cycle mode not set. Please set the cycle mode to continuous"},
        {116, unspecified},
        {0, unspecified},
        {2, unspecified},
        {0xFFFFFFFFu, unspecified},
    };
    for (const ReadyCase& c : cases)
        EXPECT_STREQ(Ros_ErrorHandling_MotionNotReadyCode_ToString(c.code), c.text) << c.code;
}

} // namespace
