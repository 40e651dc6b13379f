// The job store, the controller files of jobs, and the interpreter that runs the driver's job.
#include "test_robot_fixture.hpp"

#include <cstring>

namespace
{

using robot_test::CellTest;
using robot_test::eventually;
using robot_test::readSignal;
using robot_test::rosJobText;
using robot_test::writeSignal;

// The file and job helpers use the controller's own calls, so that the tests take the same path as
// the driver. The tests also rely on servoOn, startJob and makeReady from CellTest.
class JobTest : public CellTest
{
protected:
    void writeDramFile(const std::string& name, const std::string& text)
    {
        const int fd = qvCreate(("QVRAM1:0\\" + name).c_str(), O_WRONLY);
        // A failed ASSERT leaves only this helper; the calling test continues.
        ASSERT_GE(fd, 0);
        ASSERT_EQ(qvWrite(fd, text.data(), static_cast<int>(text.size())), static_cast<int>(text.size()));
        qvClose(fd);
    }
    std::string readDramFile(const std::string& name)
    {
        const int fd = qvOpen(("QVRAM1:0\\" + name).c_str(), O_RDONLY, 0);
        // ASSERT cannot be used in a function that returns a value. The loop tests fd again, so
        // nothing is read after a failed open and the text stays empty.
        EXPECT_GE(fd, 0);
        std::string text;
        char buf[512];
        for (int n; fd >= 0 && (n = qvRead(fd, buf, sizeof buf)) > 0;)
            text.append(buf, static_cast<size_t>(n));
        qvClose(fd);
        return text;
    }
    std::string currentJob()
    {
        QV_CUR_JOB_SEND_DATA send{};
        QV_CUR_JOB_RSP_DATA rsp{};
        EXPECT_EQ(qvGetCurJob(&send, &rsp), 0);
        return rsp.cJobName;
    }
    // Returns the controller's error number, 0 on success, so a test can compare the reason and
    // not just the failure.
    uint16_t deleteJob(const std::string& name)
    {
        QV_DELETE_JOB_SEND_DATA send{};
        // Copying one byte less than the field into a zeroed structure keeps the name terminated,
        // however long it is.
        std::strncpy(send.cJobName, name.c_str(), sizeof send.cJobName - 1);
        QV_STD_RSP_DATA rsp{};
        qvDeleteJob(&send, &rsp);
        return rsp.errNo;
    }
};

TEST_F(JobTest, GeneratedJobIsLoadedSavedRunToItsWaitAndReleasedByOutput11121)
{
    const std::string text = rosJobText("INIT_ROS");
    writeDramFile("INIT_ROS.JQD", text);
    ASSERT_EQ(qvLoadFile(1, "", "INIT_ROS.JQD"), 0);
    EXPECT_NE(qvLoadFile(1, "", "INIT_ROS.JQD"), 0) << "a job of that name is already in memory";

    // Without this the read below could find the text written at the start and would prove nothing
    // about saving.
    qvRemove("QVRAM1:0\\INIT_ROS.JQD");
    ASSERT_EQ(qvSaveFile(1, "", "INIT_ROS.JQD"), 0);
    EXPECT_EQ(readDramFile("INIT_ROS.JQD"), text) << "saving gives back the file as loaded";

    writeSignal(11121, 1); // left over from an earlier release: the job clears it first
    servoOn();
    ASSERT_EQ(startJob("INIT_ROS"), 0);
    EXPECT_EQ(currentJob(), "INIT_ROS");
    ASSERT_TRUE(eventually([] { return sim::robotStatus().jobWaiting; }));
    EXPECT_EQ(readSignal(50070), 1) << "operating";
    EXPECT_EQ(readSignal(11120), 1) << "the job shows that it waits";
    EXPECT_EQ(readSignal(11121), 0);
    // Lines count from 0 at the first instruction, so the WAIT is the sixth one.
    EXPECT_EQ(sim::robotStatus().jobLine, 5) << "on its WAIT line";

    ASSERT_TRUE(sim::waitInterpolationCycles(5));
    EXPECT_TRUE(sim::robotStatus().jobWaiting) << "it keeps waiting without the release";

    writeSignal(11121, 1);
    // jobCycles counts finished runs; it is checked first because jobWaiting may still be true
    // from the wait that was just released.
    ASSERT_TRUE(eventually([] { return sim::robotStatus().jobCycles >= 1; }));
    // In continuous cycle the job begins again and comes back to its wait with both outputs it
    // cleared on the way.
    ASSERT_TRUE(eventually([] { return sim::robotStatus().jobWaiting; }));
    EXPECT_EQ(readSignal(11121), 0);
}

TEST_F(JobTest, SingleCycleJobEndsAfterItsRelease)
{
    // Set before the job starts, so that its first run is also its last.
    sim::setContinuousCycle(false);
    makeReady();
    // The release must come after makeReady: the job clears 11121 on its way to the wait, so an
    // earlier release would be lost.
    writeSignal(11121, 1);
    ASSERT_TRUE(eventually([] { return !sim::robotStatus().operating; }));
    EXPECT_EQ(readSignal(11120), 0);
    EXPECT_EQ(readSignal(11121), 0);
    EXPECT_EQ(readSignal(50070), 0);
    EXPECT_EQ(currentJob(), "INIT_ROS") << "the master task keeps its job";
}

TEST_F(JobTest, HoldStopsTheJobAndAStartResumesItOnItsWait)
{
    makeReady();
    QV_HOLD_SEND_DATA hold{1, 0};
    QV_STD_RSP_DATA rsp{};
    ASSERT_EQ(qvHold(&hold, &rsp), 0);
    ASSERT_TRUE(eventually([] { return !sim::robotStatus().operating; }));
    EXPECT_EQ(readSignal(50071), 1);
    // The hold refuses a start until it is taken back. Taking it back does not set the job going;
    // it needs the start below.
    EXPECT_EQ(startJob("INIT_ROS"), QV_ERR_HOLD_COMMAND);
    hold.sHold = 0;
    ASSERT_EQ(qvHold(&hold, &rsp), 0);
    EXPECT_EQ(readSignal(50071), 0);
    EXPECT_EQ(startJob(""), 0) << "an empty name restarts the master task's job";
    ASSERT_TRUE(eventually([] { return sim::robotStatus().jobWaiting; }));
    EXPECT_EQ(sim::robotStatus().jobLine, 5);
}

TEST_F(JobTest, StartRefusalsCarryTheControllerErrorNumbers)
{
    struct Case
    {
        const char* name;
        // A plain function pointer; lambdas without captures convert to it. Null means that
        // nothing has to be arranged.
        void (*arrange)();
        std::string job;
        uint16_t errNo;
    };
    // The state is ready for a start except for what the row arranges. An e-stop is reported as
    // servo off, since it drops the servos, although qvSetServoPower answers the same e-stop with
    // the alarm number.
    const Case cases[] = {
        {"unknown job", nullptr, "NO_SUCH_JOB", QV_ERR_JOB_NOT_FOUND},
        {"alarm", [] { sim::raiseAlarm(4100, 0, "overrun"); }, "INIT_ROS", QV_ERR_ERROR_ALARM},
        {"error", [] { sim::raiseError(2010); }, "INIT_ROS", QV_ERR_ERROR_ALARM},
        {"servo off", [] { sim::setServoPower(false); }, "INIT_ROS", QV_ERR_SERVO_OFF},
        {"e-stop", [] { sim::setEStop(true); }, "INIT_ROS", QV_ERR_SERVO_OFF},
        {"external hold", [] { sim::setExternalHold(true); }, "INIT_ROS", QV_ERR_HOLD_EXTERNAL},
        {"teach mode", [] { sim::setPlayMode(false); }, "INIT_ROS", QV_ERR_WRONG_MODE},
        {"not remote", [] { sim::setRemoteMode(false); }, "INIT_ROS", QV_ERR_WRONG_MODE},
        {"already running", [] {}, "", QV_ERR_IN_OPERATION},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        // Restarts the simulator for each row, so an alarm, a hold or a mode does not carry over
        // into the next.
        TearDown();
        SetUp();
        ASSERT_EQ(sim::installJob(rosJobText("INIT_ROS")), "");
        servoOn();
        // This row needs a running job before the start under test; its own request has an empty
        // name, which stands for the master task's job.
        if (std::string(c.name) == "already running")
        {
            ASSERT_EQ(startJob("INIT_ROS"), 0);
        }
        if (c.arrange)
            c.arrange();
        QV_START_JOB_SEND_DATA send{};
        std::strncpy(send.cJobName, c.job.c_str(), sizeof send.cJobName - 1);
        QV_STD_RSP_DATA rsp{};
        EXPECT_NE(qvStartJob(&send, &rsp), 0);
        EXPECT_EQ(rsp.errNo, c.errNo);
    }
}

TEST_F(JobTest, DeleteJobAndMissingJobs)
{
    EXPECT_NE(qvSaveFile(1, "", "INIT_ROS.JQD"), 0) << "a job that does not exist cannot be saved";
    EXPECT_EQ(deleteJob("INIT_ROS"), QV_ERR_JOB_NOT_FOUND);
    makeReady();
    EXPECT_EQ(deleteJob("INIT_ROS"), QV_ERR_IN_OPERATION) << "not while it runs";
    // Dropping the servos stops the job, and the job can then be deleted.
    sim::setServoPower(false);
    EXPECT_EQ(deleteJob("INIT_ROS"), 0);
    EXPECT_FALSE(sim::hasJob("INIT_ROS"));
    EXPECT_EQ(currentJob(), "INIT_ROS") << "the selection stays until another job runs";
}

TEST_F(JobTest, MalformedJobFilesAreRefused)
{
    const std::pair<const char*, std::string> cases[] = {
        {"no /JOB line", "//NAME X\r\nNOP\r\nEND\r\n"},
        {"no name", "/JOB\r\n//POS\r\nNOP\r\nEND\r\n"},
        {"name too long", "/JOB\r\n//NAME " + std::string(33, 'A') + "\r\nNOP\r\nEND\r\n"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.first);
        writeDramFile("BAD.JQD", c.second);
        EXPECT_NE(qvLoadFile(1, "", "BAD.JQD"), 0);
    }
    EXPECT_NE(qvLoadFile(1, "", "MISSING.JQD"), 0);
    EXPECT_NE(qvLoadFile(5, "", "BAD.JQD"), 0) << "no such drive";
}

TEST_F(JobTest, UnknownInstructionStopsTheJob)
{
    ASSERT_EQ(sim::installJob("/JOB\r\n//NAME ODD\r\n//INST\r\nNOP\r\nMOVJ VJ=10.00\r\nEND\r\n"), "");
    servoOn();
    ASSERT_EQ(startJob("ODD"), 0);
    // Stopped on the line it cannot execute (the line shows with the period's end).
    ASSERT_TRUE(eventually([] { return !sim::robotStatus().operating && sim::robotStatus().jobLine == 1; }));
    // Three more periods show that the job stays on that line and does not go on to END.
    ASSERT_TRUE(sim::waitInterpolationCycles(3));
    EXPECT_EQ(sim::robotStatus().jobLine, 1);
    EXPECT_FALSE(sim::robotStatus().operating);
}

TEST_F(JobTest, InjectedSaveResultIsReturned)
{
    makeReady();
    // The 1 limits the injected result to one call: the first save returns 0x2090 and the second
    // works normally.
    sim::failCall("qvSaveFile", 1, 0x2090);
    EXPECT_EQ(qvSaveFile(1, "", "INIT_ROS.JQD"), 0x2090);
    EXPECT_EQ(qvSaveFile(1, "", "INIT_ROS.JQD"), 0);
}

} // namespace
