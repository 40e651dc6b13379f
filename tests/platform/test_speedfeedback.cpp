// Speed-feedback registers: reading their addresses, and switching the function on by rewriting
// and reloading the controller's parameter file.
#include "test_parameters_fixture.hpp"

#include <fstream>
#include <sstream>

#include "SpeedFeedback.h"

namespace
{

using gp_test::ControllerTest;
using gp_test::TaskRun;

// Builds one line of a parameter file: ten consecutive numbers with commas between them and a CR
// LF end. valueLine(330) gives 330 to 339.
std::string valueLine(int first)
{
    std::string line;
    for (int k = 0; k < 10; ++k)
        line += (k ? "," : "") + std::to_string(first + k);
    return line + "\r\n";
}

// A parameter file whose S1CxG values are their own numbers (group 2: plus 100000).
std::string section(int groupNumber, int base, int lines = 150)
{
    // Line k holds base + 10k to base + 10k + 9, so parameter n stands in line n / 10, column n %
    // 10, both counted from 0. The default 150 lines reach parameter 1499 and so include 335 and
    // 1280 to 1287.
    std::string s = "///S1C" + std::to_string(groupNumber) + "G\r\n";
    for (int k = 0; k < lines; ++k)
        s += valueLine(base + 10 * k);
    return s;
}

// These constants are built from one another and initialised from top to bottom, so their order in
// the file must stay.
const std::string kHead = "//SYSTEM PARAMETER\r\n///VERSION 1\r\n///S1D\r\n" + valueLine(0);
const std::string kTail = "///RS\r\n2,0,0,0,0,0,0,0,0,0\r\n//END\r\n";
const std::string kBefore = kHead + section(1, 0) + section(2, 100000) + kTail;

// Replaces a text that must occur exactly once. The uniqueness check keeps a golden file from
// being edited in the wrong section, and the line breaks in the search texts tie the match to the
// start of a line.
std::string replaced(std::string text, const std::string& from, const std::string& to)
{
    const size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    EXPECT_EQ(text.find(from, at + 1), std::string::npos) << "unique: " << from;
    return text.replace(at, from.size(), to);
}

// The expected rewrites: the activation value in column 5 of line 33, the eight register numbers
// from column 0 of line 128; nothing else changes.
const std::string kAfterGroup0 =
    replaced(replaced(kBefore, "\n330,331,332,333,334,335,336", "\n330,331,332,333,334,2,336"),
             "\n1280,1281,1282,1283,1284,1285,1286,1287,1288", "\n50,52,54,56,58,60,62,64,1288");
// Group index 1 edits the second section, ///S1C2G. Its eight registers run on from those of group
// 0 in steps of two: 50 to 64 for the first group, 66 to 80 for this one.
const std::string kAfterGroup1 =
    replaced(replaced(kBefore, "\n100330,100331,100332,100333,100334,100335,",
                      "\n100330,100331,100332,100333,100334,2,"),
             "\n101280,101281,101282,101283,101284,101285,101286,101287,", "\n66,68,70,72,74,76,78,80,");

// Runs the parameter-file rewrite against a simulated controller, which tests steer through
// replaced files and failing calls. They judge it by the failure code on the console, the files
// left behind and the parameters loaded, so the console is captured from the first start on.
class SpeedFeedbackTest : public ControllerTest
{
protected:
    void SetUp() override { startWith(sim::cell::defaultCell(), true); }
    // Restarts the simulation with speed feedback off, in the default cell or in the named cell
    // file. The parameter hides the function of the same name, hence the qualified call. Calling
    // it also clears the activation flag, because startWith() begins a new boot.
    void startSpeedFeedbackOff(const std::string& cellFile = "")
    {
        auto cell = cellFile.empty() ? sim::cell::defaultCell()
                                     : sim::cell::readCellFile(gp_test::cellFile(cellFile));
        cell.robot.speedFeedback = false;
        TearDown();
        startWith(cell, true);
    }
    std::string fileText(const std::string& controllerPath)
    {
        auto host = sim::hostPath(controllerPath);
        // A path that cannot be mapped opens nothing and gives an empty text, so a comparison
        // fails instead of crashing. Binary mode keeps the CR LF line ends exact.
        std::ifstream in(host.value_or(""), std::ios::binary);
        std::ostringstream s;
        s << in.rdbuf();
        return s.str();
    }
    bool fileExists(const std::string& controllerPath)
    {
        auto host = sim::hostPath(controllerPath);
        return host && std::filesystem::exists(*host);
    }
    void expectWorkingFilesRemoved()
    {
        EXPECT_FALSE(fileExists("QVRAM1:0\\SC.PRM"));
        EXPECT_FALSE(fileExists("QVRAM1:0\\SC_TEMP.PRM"));
    }
    int32_t prm(int grp, int no)
    {
        // The output starts at -1, so a failed read is not mistaken for a parameter that is 0.
        int32_t v = -1;
        EXPECT_TRUE(sim::getSystemParameter(0, grp, no, v));
        return v;
    }
    bool consoleHasFailureCode(int code)
    {
        // The code is searched with its quotes and the sentence around it, so '1' does not match a
        // longer number.
        return sim::consoleText().find(
                   "Failed to activate the Speed Feedback registers. Contact Ostavix, tell them "
                   "your application and also error code '" +
                   std::to_string(code) + "'.") != std::string::npos;
    }
};

TEST(SpeedFeedbackNumbers, OlderParameterNumbersMapToBlocksOfTen)
{
    // Numbers below 400 stay. From 400 on, each block of eight old numbers maps to the start of a
    // block of ten, from 800 upward: 408 is one block on and gives 810, and 784 is (784 - 400) / 8
    // = 48 blocks on and gives 800 + 480 = 1280. The position within the block is dropped, so 407
    // gives 800 like 400.
    const std::pair<int, int> rows[] = {{0, 0},     {335, 335}, {399, 399}, {400, 800},
                                        {407, 800}, {408, 810}, {784, 1280}};
    for (const auto& r : rows)
        EXPECT_EQ(GP_translateS1cxgParameterFromKq2ToWv1(r.first), r.second) << r.first;
}

TEST_F(SpeedFeedbackTest, EnabledGroupGivesItsRegisterAddresses)
{
    JOINT_FEEDBACK_SPEED_ADDRESSES a{};
    // The first flag allows switching the function on where it is off, the second marks the last
    // group, after which a pending reboot is requested.
    ASSERT_EQ(GP_getFeedbackSpeedMRegisterAddresses(0, TRUE, TRUE, &a), 0);
    EXPECT_TRUE(a.bFeedbackSpeedEnabled);
    for (int i = 0; i < 8; ++i)
    {
        // Two consecutive addresses for each axis: axis 0 gets 1000050 and 1000051, axis 7 gets
        // 1000064 and 1000065. They follow from the register numbers 50, 52 and so on up to 64 in
        // the parameters.
        EXPECT_EQ(a.cioAddressForAxis[i][0], 1000050u + 2 * i);
        EXPECT_EQ(a.cioAddressForAxis[i][1], 1000051u + 2 * i);
    }
    EXPECT_NE(sim::consoleText().find("Speed Feedback registers enabled (OK)."), std::string::npos);
    EXPECT_TRUE(sim::alarmHistory().empty()) << "nothing switched on: no reboot request";
}

TEST_F(SpeedFeedbackTest, DisabledGroupWithoutActivation)
{
    startSpeedFeedbackOff();
    JOINT_FEEDBACK_SPEED_ADDRESSES a{};
    // A leftover value in the output, to show that the call clears the addresses when the group is
    // off.
    a.cioAddressForAxis[3][1] = 99;
    ASSERT_EQ(GP_getFeedbackSpeedMRegisterAddresses(0, FALSE, FALSE, &a), 0);
    EXPECT_FALSE(a.bFeedbackSpeedEnabled);
    EXPECT_EQ(a.cioAddressForAxis[3][1], 0u);
    EXPECT_NE(sim::consoleText().find("Speed Feedback registers NOT enabled."), std::string::npos);
    sim::failCall("qvGetSystemPrm", 1);
    // A group that is switched off is a normal result and gives 0. Only a parameter that cannot be
    // read gives 1.
    EXPECT_EQ(GP_getFeedbackSpeedMRegisterAddresses(0, FALSE, FALSE, &a), 1);
}

TEST_F(SpeedFeedbackTest, RewriteMatchesTheGoldenFileForGroups0And1)
{
    const std::pair<int, const std::string*> rows[] = {{0, &kAfterGroup0}, {1, &kAfterGroup1}};
    for (const auto& r : rows)
    {
        SCOPED_TRACE(r.first);
        // Both rounds begin with the unedited file, so the second golden file contains only the
        // edits of group 1.
        sim::overrideParameterFile(kBefore);
        // A refused load leaves the rewritten file as the diagnosis copy on the USB drive.
        sim::failCall("qvLoadFile", 1);
        sim::clearConsole();
        EXPECT_FALSE(GP_activateSpeedFeedbackParameters(r.first));
        EXPECT_TRUE(consoleHasFailureCode(7));
        EXPECT_EQ(fileText("QVUSB0\\DebugSCPrm.txt"), *r.second);
        expectWorkingFilesRemoved();
    }
}

TEST_F(SpeedFeedbackTest, NoDiagnosisCopyWithoutAUsbDrive)
{
    // With the drive folder gone, the diagnosis copy has nowhere to go. The failure must still be
    // reported as code 7, without a long wait and with the working files removed.
    std::filesystem::remove_all(sim::driveFolder("QVUSB0"));
    sim::overrideParameterFile(kBefore);
    sim::failCall("qvLoadFile", 1);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(GP_activateSpeedFeedbackParameters(0));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
    EXPECT_TRUE(consoleHasFailureCode(7));
    EXPECT_FALSE(fileExists("QVUSB0\\DebugSCPrm.txt"));
    expectWorkingFilesRemoved();
    // Free heap equal to the whole heap means that nothing at all is still allocated.
    EXPECT_EQ(sim::heapFreeBytes(), sim::heapSize());
}

TEST_F(SpeedFeedbackTest, ActivationLoadsTheFileAndFillsTheAddressesForTheNextBoot)
{
    startSpeedFeedbackOff("multi_group.yaml");
    const std::string file = sim::parameterFileText();
    JOINT_FEEDBACK_SPEED_ADDRESSES a{};
    // Not the last group: the new setting waits for the restart, the addresses are known now.
    ASSERT_EQ(GP_getFeedbackSpeedMRegisterAddresses(1, TRUE, FALSE, &a), 0);
    EXPECT_FALSE(a.bFeedbackSpeedEnabled);
    EXPECT_EQ(a.cioAddressForAxis[0][0], 1000000u) << "from the values read before the activation";
    EXPECT_NE(sim::consoleText().find("Attempting to activate Speed Feedback registers..."),
              std::string::npos);
    // The file numbers its sections from 1, so group index 1 is parameter group 2. The last of its
    // eight registers is 66 + 2 * 7 = 80.
    EXPECT_EQ(prm(2, 335), 2);
    EXPECT_EQ(prm(2, 1280), 66);
    EXPECT_EQ(prm(2, 1287), 80);
    EXPECT_EQ(prm(1, 335), 0) << "other groups keep their setting";
    // This flag carries the need for a restart to the call for the last group, which raises the
    // alarm. No alarm may appear before that.
    EXPECT_TRUE(GP_bSpeedFeedbackActivatedThisBoot);
    expectWorkingFilesRemoved();
    EXPECT_TRUE(sim::alarmHistory().empty());
}

TEST_F(SpeedFeedbackTest, BusyParameterFileIsSavedOnceMoreAfterOneSecond)
{
    sim::overrideParameterFile(kBefore);
    // Only this result makes the save run again. The count of 2 is the failed call and its one
    // repeat.
    sim::failCall("qvSaveFile", 1, 0x2090);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(GP_activateSpeedFeedbackParameters(0));
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1000));
    EXPECT_EQ(sim::callCount("qvSaveFile"), 2u);
    // Any other result is not retried.
    sim::failCall("qvSaveFile", 1, 0x2091);
    EXPECT_FALSE(GP_activateSpeedFeedbackParameters(0)) << "nothing saved: the rename fails";
    EXPECT_TRUE(consoleHasFailureCode(1));
    // The counter runs on through the test, so 3 means that a single call was added and nothing
    // was repeated.
    EXPECT_EQ(sim::callCount("qvSaveFile"), 3u);
}

TEST_F(SpeedFeedbackTest, FilesThatCannotBeRewrittenAreNeverLoaded)
{
    std::string shortSection = kHead + section(1, 0, 20) + kTail;
    std::string nineValues = replaced(kBefore, "\n330,331,332,333,334,335,336,337,338,339\r\n",
                                      "\n330,331,332,333,334,335,336,337,338\r\n");
    // 50000 bytes without a line end: the search must stay within the bytes read.
    std::string noTerminator(50000, 'x');
    // The marker so near the end of the first 50000 bytes that the register line lies beyond them.
    std::string late = std::string(46000, ' ') + "\r\n" + section(1, 0) + kTail;
    struct Row
    {
        const char* what;
        std::string file;
        int code;
    };
    const Row rows[] = {
        {"no section of the group", kHead + section(2, 100000) + kTail, 5},
        {"no terminator", noTerminator, 5},
        {"section ends before the edited lines", shortSection, 6},
        {"edited line with nine values", nineValues, 6},
        {"edited lines beyond the bytes read", late, 6},
    };
    for (const Row& r : rows)
    {
        SCOPED_TRACE(r.what);
        sim::overrideParameterFile(r.file);
        sim::clearConsole();
        // Call counts add up over the rows, so each row compares with the count taken just before
        // it. An unchanged count proves that the controller never got the file.
        const uint64_t loads = sim::callCount("qvLoadFile");
        EXPECT_FALSE(GP_activateSpeedFeedbackParameters(0));
        EXPECT_TRUE(consoleHasFailureCode(r.code)) << sim::consoleText();
        EXPECT_EQ(sim::callCount("qvLoadFile"), loads);
        expectWorkingFilesRemoved();
    }
}

TEST_F(SpeedFeedbackTest, FailedWritesAreNeverLoaded)
{
    // The part before the marker, and a later write (a file that starts with its marker).
    for (const std::string& file : {kBefore, section(1, 0) + kTail})
    {
        sim::overrideParameterFile(file);
        // Only the first write fails. Which part of the file that hits depends on whether anything
        // stands before the marker, yet both cases must end with code 6 and without a load.
        sim::failCall("qvWrite", 1);
        sim::clearConsole();
        const uint64_t loads = sim::callCount("qvLoadFile");
        EXPECT_FALSE(GP_activateSpeedFeedbackParameters(0));
        EXPECT_TRUE(consoleHasFailureCode(6));
        EXPECT_EQ(sim::callCount("qvLoadFile"), loads);
        expectWorkingFilesRemoved();
    }
}

TEST_F(SpeedFeedbackTest, OpenCreateAndBufferFailures)
{
    struct Row
    {
        const char* call;
        int code;
    };
    // The codes follow the order of the steps: rename the saved file, open it, create the new one,
    // allocate the buffer. Each row lets one step fail, so a changed order or code shows up here.
    for (const Row& r : {Row{"qvRename", 1}, Row{"qvOpen", 2}, Row{"qvCreate", 3}, Row{"qvMalloc", 4}})
    {
        SCOPED_TRACE(r.call);
        sim::overrideParameterFile(kBefore);
        // Allocation failures have their own switch in the simulation, so this row does not go
        // through failCall().
        if (std::string(r.call) == "qvMalloc")
            sim::failNextAllocations(1);
        else
            sim::failCall(r.call, 1);
        sim::clearConsole();
        EXPECT_FALSE(GP_activateSpeedFeedbackParameters(0));
        EXPECT_TRUE(consoleHasFailureCode(r.code)) << sim::consoleText();
        // From the create step on, a failure must leave no half-made output file behind.
        if (r.code >= 3)
        {
            EXPECT_FALSE(fileExists("QVRAM1:0\\SC_TEMP.PRM"));
        }
        // Clears the working files between rows, so that what one failure leaves cannot change the
        // result of the next. Either file may already be gone.
        qvRemove("QVRAM1:0\\SC.PRM");
        qvRemove("QVRAM1:0\\SC_TEMP.PRM");
    }
    EXPECT_EQ(sim::heapFreeBytes(), sim::heapSize()) << "the buffer is freed on every path";
}

TEST_F(SpeedFeedbackTest, LastGroupActivationRequestsTheRebootForGood)
{
    startSpeedFeedbackOff();
    JOINT_FEEDBACK_SPEED_ADDRESSES a{};
    // This call does not return, so it runs in a task. The address structure is declared before
    // run and is therefore destroyed after it, so the task is deleted while the structure it
    // writes to still exists.
    TaskRun run([&] { GP_getFeedbackSpeedMRegisterAddresses(0, TRUE, TRUE, &a); });
    ASSERT_TRUE(gp_test::eventually([] { return !sim::activeAlarms().empty(); }));
    const auto alarms = sim::activeAlarms();
    EXPECT_EQ(alarms[0].number, 8001);
    EXPECT_EQ(alarms[0].subcode, 10);
    EXPECT_EQ(alarms[0].text, "Speed FB enabled, reboot now.");
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(run.returned());
}

TEST_F(SpeedFeedbackTest, RebootIsRequestedAfterTheLastGroupWhenAnEarlierOneWasSwitchedOn)
{
    auto cell = sim::cell::readCellFile(gp_test::cellFile("multi_group.yaml"));
    TearDown();
    startWith(cell, true);
    // The cell has four groups, index 0 to 3. Parameter 335 set to 0 in group 1 switches off index
    // 0 only, so that call alone performs an activation.
    sim::setSystemParameter(0, 1, 335, 0); // only R1 lacks speed feedback
    JOINT_FEEDBACK_SPEED_ADDRESSES a{};
    ASSERT_EQ(GP_getFeedbackSpeedMRegisterAddresses(0, TRUE, FALSE, &a), 0);
    for (int g = 1; g < 3; ++g)
        ASSERT_EQ(GP_getFeedbackSpeedMRegisterAddresses(g, TRUE, FALSE, &a), 0);
    EXPECT_TRUE(sim::alarmHistory().empty());
    // The last group already has speed feedback and needs no activation. The request can only come
    // from the flag that the call for group 0 has set.
    TaskRun run([&] { GP_getFeedbackSpeedMRegisterAddresses(3, TRUE, TRUE, &a); });
    ASSERT_TRUE(gp_test::eventually([] { return !sim::activeAlarms().empty(); }));
    EXPECT_EQ(sim::activeAlarms()[0].number, 8001);
    EXPECT_FALSE(run.returned());
}

// The restart is requested at the last group whatever befalls that group itself.
TEST_F(SpeedFeedbackTest, RebootIsRequestedAfterAnEarlierActivationWhateverTheLastGroupGives)
{
    // The two failures hit the last group at different points: reading its parameters, and
    // activating it. Neither may swallow the request owed to the first group.
    for (const char* lastGroupFailure : {"qvGetSystemPrm", "qvRename"})
    {
        SCOPED_TRACE(lastGroupFailure);
        auto cell = sim::cell::readCellFile(gp_test::cellFile("multi_group.yaml"));
        // A full restart for each round also clears the activation flag, so the alarm of the
        // second round must come from its own activation.
        TearDown();
        startWith(cell, true);
        sim::setSystemParameter(0, 1, 335, 0); // R1 lacks speed feedback
        sim::setSystemParameter(0, 4, 335, 0); // and so does the last group
        JOINT_FEEDBACK_SPEED_ADDRESSES a{};
        ASSERT_EQ(GP_getFeedbackSpeedMRegisterAddresses(0, TRUE, FALSE, &a), 0);
        // Armed only after group 0 has finished, so the single failure falls on the last group.
        sim::failCall(lastGroupFailure, 1);
        TaskRun run([&] { GP_getFeedbackSpeedMRegisterAddresses(3, TRUE, TRUE, &a); });
        ASSERT_TRUE(gp_test::eventually([] { return !sim::activeAlarms().empty(); }));
        EXPECT_EQ(sim::activeAlarms()[0].number, 8001);
        EXPECT_EQ(sim::activeAlarms()[0].subcode, 10);
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        EXPECT_FALSE(run.returned());
    }
}

TEST_F(SpeedFeedbackTest, FailedActivationIsAFailureWithoutAddresses)
{
    startSpeedFeedbackOff();
    sim::failCall("qvRename", 1);
    JOINT_FEEDBACK_SPEED_ADDRESSES a;
    // The structure is filled with a non-zero pattern, so the zeros and the cleared flag checked
    // below must have been written by the failing call.
    std::memset(&a, 0x5a, sizeof a);
    EXPECT_EQ(GP_getFeedbackSpeedMRegisterAddresses(0, TRUE, FALSE, &a), 1);
    EXPECT_TRUE(consoleHasFailureCode(1));
    EXPECT_FALSE(a.bFeedbackSpeedEnabled);
    for (int i = 0; i < 8; ++i)
    {
        EXPECT_EQ(a.cioAddressForAxis[i][0], 0u) << i;
        EXPECT_EQ(a.cioAddressForAxis[i][1], 0u) << i;
    }
    // Nothing was loaded, so the flag stays FALSE and a later call for the last group has no
    // restart to request on this account.
    EXPECT_FALSE(GP_bSpeedFeedbackActivatedThisBoot);
    EXPECT_TRUE(sim::alarmHistory().empty());
}

TEST_F(SpeedFeedbackTest, NoRebootWhenNothingWasSwitchedOn)
{
    JOINT_FEEDBACK_SPEED_ADDRESSES a{};
    // Same arguments as the call that blocks for good when speed feedback is off. Here the group
    // is already enabled, so the call must come back without an alarm. The task keeps a blocked
    // call from hanging the test.
    TaskRun run([&] { GP_getFeedbackSpeedMRegisterAddresses(0, TRUE, TRUE, &a); });
    EXPECT_TRUE(run.waitReturned(std::chrono::seconds(2)));
    EXPECT_TRUE(sim::alarmHistory().empty());
}

} // namespace
