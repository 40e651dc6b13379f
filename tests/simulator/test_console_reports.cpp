// The captured console, the application report, calendar and version, and the text commands.
#include <cstdio>
#include <cstring>

#include "quelvo.h"
#include "runtime_fixture.hpp"

using ConsoleTest = RuntimeTest;

// Both printf and puts must land in one captured text. puts adds its own newline, so the second
// search ends in one although the call does not pass it.
TEST_F(ConsoleTest, WhatTheApplicationPrintsIsCaptured)
{
    std::printf("Velarix2: %s\n", "boot line");
    std::puts("Speed Feedback registers enabled (OK).");
    const std::string text = sim::consoleText();
    EXPECT_NE(text.find("Velarix2: boot line\n"), std::string::npos);
    EXPECT_NE(text.find("Speed Feedback registers enabled (OK).\n"), std::string::npos);
    sim::clearConsole();
    EXPECT_EQ(sim::consoleText(), "");
}

TEST_F(ConsoleTest, PrintsFromTasksAreSeenByWaitForConsole)
{
    const int id = qvCreateTask(
        3, 0,
        [](QV_TASK_ARG, QV_TASK_ARG, QV_TASK_ARG, QV_TASK_ARG, QV_TASK_ARG, QV_TASK_ARG, QV_TASK_ARG,
           QV_TASK_ARG, QV_TASK_ARG, QV_TASK_ARG)
        {
            // The delay makes it likely that waitForConsole is already waiting when the text
            // arrives, so the wait itself is tested and not just a search of old output.
            qvTaskDelay(20);
            std::printf("from a task\n");
        },
        0, 0, 0, 0, 0, 0, 0, 0, 0, 0);
    ASSERT_GT(id, 0);
    EXPECT_TRUE(sim::waitForConsole("from a task", std::chrono::milliseconds(2000)));
    // A text that never comes costs the full 50 ms, which is why this limit is short while the one
    // above is generous.
    EXPECT_FALSE(sim::waitForConsole("never printed", std::chrono::milliseconds(50)));
}

TEST_F(ConsoleTest, ApplicationInfoIsRecordedFromItsFixedFields)
{
    QV_APPLICATION_INFO_SEND_DATA info;
    std::memset(&info, 0x7A, sizeof info); // unwritten bytes must not leak into the texts
    std::snprintf(info.name, sizeof info.name, "%s", "Velarix2");
    std::snprintf(info.version, sizeof info.version, "%s", "0.1.3pre");
    std::snprintf(info.comment, sizeof info.comment, "%s", "Ver. 0.1.3pre (humble)");
    // errNo starts at 0xFFFF so that the 0 checked below must have been written by the call.
    QV_STD_RSP_DATA rsp{0xFFFF, 0};
    ASSERT_EQ(qvApplicationInfoNotify(&info, &rsp), 0);
    EXPECT_EQ(rsp.errNo, 0);
    ASSERT_EQ(sim::applicationInfoReports().size(), 1u);
    EXPECT_EQ(sim::applicationInfoReports()[0].name, "Velarix2");
    EXPECT_EQ(sim::applicationInfoReports()[0].version, "0.1.3pre");
    EXPECT_EQ(sim::applicationInfoReports()[0].comment, "Ver. 0.1.3pre (humble)");
    EXPECT_EQ(_qvExitUsrRoot(), 0);
    EXPECT_EQ(sim::exitUsrRootCalls(), 1);
}

TEST_F(ConsoleTest, CalendarAndVersionText)
{
    std::tm fixed{};
    // std::tm counts years from 1900 and months from 0, so 126 and 11 must come back as 2026 and
    // 12. A missing conversion shows in either field.
    fixed.tm_year = 2026 - 1900;
    fixed.tm_mon = 11;
    fixed.tm_mday = 27;
    fixed.tm_hour = 9;
    fixed.tm_min = 5;
    fixed.tm_sec = 7;
    sim::setCalendar(fixed);
    QV_CALENDAR_RSP_DATA cal{};
    ASSERT_EQ(qvGetCalendar(&cal), 0);
    EXPECT_EQ(cal.usYear, 2026);
    EXPECT_EQ(cal.usMonth, 12);
    EXPECT_EQ(cal.usDay, 27);
    EXPECT_EQ(cal.usHour, 9);
    EXPECT_EQ(cal.usMin, 5);
    EXPECT_EQ(cal.usSec, 7);
    // Without a fixed calendar the date is no longer known to the test, so a lower bound on the
    // year is all that can be checked.
    sim::setCalendar(std::nullopt);
    ASSERT_EQ(qvGetCalendar(&cal), 0);
    EXPECT_GE(cal.usYear, 2024);

    QV_SYS_VERSION_NO_RSP_DATA version;
    // Filled with 'x', the buffer holds no terminator, so the string comparison passes only if the
    // call writes one after the text.
    std::memset(&version, 'x', sizeof version);
    ASSERT_EQ(qvGetSysVersionNo(&version), 0);
    EXPECT_STREQ(version.sys_version, "QRT3.10.00-00");
}

TEST_F(ConsoleTest, FailCallInjectsOnceManyOrAlways)
{
    QV_CALENDAR_RSP_DATA cal{};
    // A count of 2 fails the next two calls and the third succeeds again. No code is given here,
    // so the test asks just for a nonzero result.
    sim::failCall("qvGetCalendar", 2);
    EXPECT_NE(qvGetCalendar(&cal), 0);
    EXPECT_NE(qvGetCalendar(&cal), 0);
    EXPECT_EQ(qvGetCalendar(&cal), 0);
    // A count of -1 keeps failing until clearCallFailures, here with a chosen return code.
    sim::failCall("qvGetCalendar", -1, 0x2090);
    for (int i = 0; i < 5; ++i)
    {
        EXPECT_EQ(qvGetCalendar(&cal), 0x2090);
    }
    sim::clearCallFailures();
    EXPECT_EQ(qvGetCalendar(&cal), 0);
    // Failed calls are counted too: 2 failed, 1 good, 5 failed and 1 good make 9.
    EXPECT_EQ(sim::callCount("qvGetCalendar"), 9u);
}

TEST_F(ConsoleTest, TextCommandsDriveTheRuntime)
{
    EXPECT_EQ(sim::runtimeCommand("alarm 8011 3 Velarix2 fatal"), "ok");
    EXPECT_EQ(sim::runtimeCommand("alarms"), "8011 3 Velarix2 fatal");
    EXPECT_EQ(sim::runtimeCommand("signal 50010"), "1");
    EXPECT_EQ(sim::runtimeCommand("reset-alarms"), "ok");
    EXPECT_EQ(sim::runtimeCommand("alarms"), "none");
    EXPECT_EQ(sim::runtimeCommand("link 1 down"), "ok");
    EXPECT_FALSE(sim::linkUp(1));
    EXPECT_EQ(sim::runtimeCommand("signal 11120 1"), "ok");
    EXPECT_EQ(sim::getSignal(11120), 1);
    // The first 48 characters end right after "10 to ", so the rest of the list of signals can
    // change without breaking this test.
    EXPECT_EQ(sim::runtimeCommand("signal 11128 1").substr(0, 48),
              "error: no such signal 11128 (the signals: 10 to ");
    EXPECT_EQ(sim::runtimeCommand("fail qvReadIO always"), "ok");
    QV_IO_INFO info{11120};
    UINT16 value = 0;
    EXPECT_NE(qvReadIO(&info, &value, 1), 0);
    EXPECT_EQ(sim::runtimeCommand("clear-failures"), "ok");
    EXPECT_EQ(qvReadIO(&info, &value, 1), 0);
    EXPECT_EQ(sim::runtimeCommand("heap"), "4194304 of 4194304 bytes free");
    // An empty answer means the command was not recognised, as opposed to "error: ..." for one
    // that was recognised but refused.
    EXPECT_EQ(sim::runtimeCommand("jog 1"), "") << "not a runtime command";
}
