// The once-per-boot controller setup check: codes, alarm 8003, waiting for the clear, halting.
#include "test_parameters_fixture.hpp"

namespace
{

using gp_test::ControllerTest;
using gp_test::TaskRun;

// One setting that differs from the default cell. startCase() adds it to the system parameters if
// table is empty and otherwise to the named byte table, where the value is cast to uint8_t and so
// must lie in 0 to 255.
struct Override
{
    std::string table; // "s1d", "s2c", "fd", "rs", or "" for a system parameter
    int number;
    int value;
};

// One row of the setup table: the changes to the default cell and the expected result. An empty
// version keeps the version of the default cell. For code 0, text and continues are not compared.
struct SetupCase
{
    const char* name;
    std::vector<Override> overrides;
    std::string version;
    int code;
    const char* text;
    bool continues;
};

// Rows with two changes pin the order of the checks: S1D305=0 together with RS000=0 gives 102 and
// not 1, and an old PFL version together with RS000=0 gives 8. The version rows sit on the limits,
// QRT2.80 and QSU2.30. The minor number counts only when the major one is equal: QRT3.00 passes
// although 0 is below 80, and QRT1.99 fails although 99 is above it. Another test picks rows by
// index, so new rows belong at the end.
const std::vector<SetupCase> kCases = {
    {"all settings as needed", {}, "", 0, "", true},
    {"RS000", {{"rs", 0, 1}}, "", 1, "Config Err: Set RS000=2", true},
    {"S2C541", {{"s2c", 541, 1}}, "", 2, "Config Err: Set S2C541=0", true},
    {"S2C542", {{"s2c", 542, 3}}, "", 3, "Config Err: Set S2C542=0", true},
    {"S2C1100", {{"s2c", 1100, 0}}, "", 4, "Config Err: Set S2C1100=1", false},
    {"S2C1103", {{"s2c", 1103, 1}}, "", 5, "Config Err: Set S2C1103=2", false},
    {"S2C1119 is 2", {{"s2c", 1119, 2}}, "", 0, "", true},
    {"S2C1119 is 1", {{"s2c", 1119, 1}}, "", 7, "Config Err: Set S2C1119=0 or 2", true},
    {"S2C1102", {{"s2c", 1102, 0}}, "", 12, "Config Err: Set S2C1102=2", false},
    {"S2C1104", {{"s2c", 1104, 0}}, "", 13, "Config Err: Set S2C1104=2", false},
    {"S2C1250", {{"s2c", 1250, 0}}, "", 14, "Config Err: Set S2C1250=1", false},
    {"S2C1402", {{"s2c", 1402, 2}}, "", 15, "Config Err: Set S2C1402=3", false},
    {"output files", {{"s1d", 305, 2}}, "", 102, "Controller config invalid", false},
    {"high-priority tasks", {{"s1d", 306, 1}}, "", 103, "Controller config invalid", false},
    {"normal-priority tasks", {{"s1d", 307, 14}}, "", 104, "Controller config invalid", false},
    {"S1D308", {{"s1d", 308, 0}}, "", 105, "Controller config invalid", false},
    {"S1D320", {{"s1d", 320, 2}}, "", 106, "Controller config invalid", false},
    {"task counts come before the rest",
     {{"s1d", 305, 0}, {"rs", 0, 0}},
     "",
     102,
     "Controller config invalid",
     false},
    {"PFL robot, QRT2.80", {{"", 0, 205}}, "QRT2.80.00-00", 0, "", true},
    {"PFL robot, QRT3.00", {{"", 0, 205}}, "QRT3.00.00-00", 0, "", true},
    {"PFL robot, QRT2.79", {{"", 0, 205}}, "QRT2.79.01-00", 8, "PFL invalid controller version", false},
    {"PFL robot, QRT1.99", {{"", 0, 205}}, "QRT1.99", 8, "PFL invalid controller version", false},
    {"PFL robot, QSU2.30", {{"", 0, 205}}, "QSU2.30.00-00", 0, "", true},
    {"PFL robot, QSU2.29", {{"", 0, 205}}, "QSU2.29.00-00", 8, "PFL invalid controller version", false},
    {"PFL robot, another series",
     {{"", 0, 205}},
     "XYZ9.99.00-00",
     8,
     "PFL invalid controller version",
     false},
    {"PFL robot, 22 characters without end", {{"", 0, 205}}, "QRT2.80.00-00-ABCDEFGH", 0, "", true},
    {"PFL robot with conveyor tracking",
     {{"", 0, 205}, {"fd", 20, 1}},
     "QRT2.80.00-00",
     11,
     "ZR/Convey trking not compatible",
     false},
    {"another robot with conveyor tracking", {{"fd", 20, 1}}, "", 0, "", true},
    {"PFL version before the other settings",
     {{"", 0, 205}, {"rs", 0, 0}},
     "QSU1.99",
     8,
     "PFL invalid controller version",
     false},
};

class SetupCheckTest : public ControllerTest
{
protected:
    void startCase(const SetupCase& c)
    {
        // Each case starts from a fresh default cell, so changes made for one row cannot reach the
        // next.
        auto cell = sim::cell::defaultCell();
        if (!c.version.empty())
            cell.runtime.systemVersion = c.version;
        for (const auto& o : c.overrides)
        {
            if (o.table.empty())
                cell.parameters.push_back({17, 1, o.number, o.value});
            else
                cell.tables.push_back({o.table, o.number, static_cast<uint8_t>(o.value)});
        }
        // SetUp() or the previous row has already started a simulation, which must be reset before
        // the next start. startWith() then also clears the once-per-boot flags, so the setup check
        // is due again.
        TearDown();
        startWith(cell, true);
    }
};

TEST_F(SetupCheckTest, CodesTextsAndWhetherStartUpGoesOn)
{
    for (const auto& c : kCases)
    {
        SCOPED_TRACE(c.name);
        startCase(c);
        EXPECT_EQ(ValidateTorvaneDriverSetupParameters(), c.code);
        // Code 0 means nothing to report, so only real codes are looked up for their text and
        // their effect on start-up.
        if (c.code != 0)
        {
            EXPECT_STREQ(GP_SetupCodeText(c.code), c.text);
            EXPECT_EQ(GP_SetupCodeLetsStartupContinue(c.code), c.continues ? TRUE : FALSE);
        }
        EXPECT_TRUE(sim::activeAlarms().empty()) << "the validation only reads";
    }
    // No row of the table yields 16 or 9. They stand for codes without an entry: these get the
    // general text and halt, so continuing is the exception that a code has to be given
    // explicitly.
    EXPECT_STREQ(GP_SetupCodeText(16), "Controller config invalid");
    EXPECT_FALSE(GP_SetupCodeLetsStartupContinue(16)) << "codes the table does not name halt";
    EXPECT_FALSE(GP_SetupCodeLetsStartupContinue(9));
}

TEST_F(SetupCheckTest, TooOldPflSoftwareExplainsItselfOnTheConsole)
{
    // Expected console output for a version that is too old: the first line repeats the version
    // with the numbers parsed from it, the second names the oldest version accepted for that
    // series.
    struct Row
    {
        const char* version;
        const char* first;
        const char* second;
    };
    for (const Row& r :
         {Row{"QRT2.79.01-00",
              "Quelvo and PFL incompatible with version: QRT2.79.01-00 (Major 2, Minor 79)\r\n",
              "Install software version QRT2.80 or later.\r\n"},
          Row{"QSU1.99", "Quelvo and PFL incompatible with version: QSU1.99 (Major 1, Minor 99)\r\n",
              "Install software version QSU2.30 or later.\r\n"}})
    {
        SCOPED_TRACE(r.version);
        // startCase() reads only the overrides and the version, so the other fields are fillers
        // here. Parameter 0 set to 205 is what makes the check treat the robot as a PFL robot.
        startCase({"", {{"", 0, 205}}, r.version, 0, "", true});
        // Cleared after the start, so that only output of the validation itself is searched.
        sim::clearConsole();
        EXPECT_EQ(ValidateTorvaneDriverSetupParameters(), VELARIX_SETUP_NotCompatibleWithPFL);
        // The two texts are joined before the search, so the second line must follow the first
        // directly.
        EXPECT_NE(sim::consoleText().find(std::string(r.first) + r.second), std::string::npos)
            << sim::consoleText();
    }
    // The unknown series gets the same code as a version that is too old. Only the console tells
    // the two apart, because no minimum version can be named for it.
    startCase({"", {{"", 0, 205}}, "XYZ9.99", 0, "", true});
    sim::clearConsole();
    EXPECT_EQ(ValidateTorvaneDriverSetupParameters(), VELARIX_SETUP_NotCompatibleWithPFL);
    EXPECT_EQ(sim::consoleText().find("incompatible"), std::string::npos) << "another series prints nothing";
    // A version that cannot be read counts as an unknown series.
    startCase({"", {{"", 0, 205}}, "QRT3.00.00-00", 0, "", true});
    // QRT3.00 would pass if it were read, as the table above shows, so the code expected here can
    // only come from the failed read.
    sim::failCall("qvGetSysVersionNo", 1);
    EXPECT_EQ(ValidateTorvaneDriverSetupParameters(), VELARIX_SETUP_NotCompatibleWithPFL);
}

// A reply that fills all 22 characters carries no terminator, and the bytes behind it are not zero:
// the check reads the 22 characters and nothing beyond them.
TEST_F(SetupCheckTest, UnterminatedVersionReplyIsReadWithinItsCharacters)
{
    struct Row
    {
        const char* version; // 22 characters
        int code;
        const char* console; // "" when nothing is printed
    };
    // The last row has no dot after its digits: the major number is 2 and the minor number becomes
    // 0, which is below 2.80 and gives code 8. The first row shows that a full-length reply can
    // still pass.
    const Row rows[] = {
        {"QRT2.80.00-00-ABCDEFGH", 0, ""},
        {"QRT2.79.00-00-ABCDEFGH", 8,
         "Quelvo and PFL incompatible with version: QRT2.79.00-00-ABCDEFGH (Major 2, Minor 79)\r\n"},
        // Digits up to the last character: the major number ends there, not in the bytes after it.
        {"QRT0000000000000000002", 8,
         "Quelvo and PFL incompatible with version: QRT0000000000000000002 (Major 2, Minor 0)\r\n"},
    };
    for (const Row& r : rows)
    {
        SCOPED_TRACE(r.version);
        startCase({"", {{"", 0, 205}}, r.version, 0, "", true});
        // Switched after startCase(), which restarts the simulation, and before the validation
        // reads the version.
        sim::setVersionReplyTerminated(false);
        sim::clearConsole();
        EXPECT_EQ(ValidateTorvaneDriverSetupParameters(), r.code);
        if (r.console[0] != '\0')
        {
            EXPECT_NE(sim::consoleText().find(r.console), std::string::npos) << sim::consoleText();
        }
    }
}

// The whole check as the first interpolation-period read runs it, for one continuing code, one
// halting code and a clean setup.
TEST_F(SetupCheckTest, AlarmWaitForTheClearThenContinueOrHalt)
{
    struct Row
    {
        SetupCase setup;
        bool halts;
    };
    // Picked by position in kCases: index 2 is S2C541 with code 2, which lets start-up go on, and
    // index 12 is the output-file count with code 102, which halts. Inserting rows before them
    // changes what is tested here.
    const Row rows[] = {{kCases[2], false}, {kCases[12], true}};
    for (const Row& r : rows)
    {
        SCOPED_TRACE(r.setup.name);
        startCase(r.setup);
        const auto start = std::chrono::steady_clock::now();
        // The check blocks while its alarm is active and never returns for a halting code, so it
        // needs a task of its own. Leaving the loop body deletes a task that is still blocked.
        TaskRun run([] { GP_Controller_CheckSetup(); });
        ASSERT_TRUE(gp_test::eventually([] { return !sim::activeAlarms().empty(); }));
        const auto alarms = sim::activeAlarms();
        ASSERT_EQ(alarms.size(), 1u);
        EXPECT_EQ(alarms[0].number, 8003);
        // The setup code travels as the alarm's subcode, so the one alarm number 8003 covers all
        // the settings.
        EXPECT_EQ(alarms[0].subcode, r.setup.code);
        EXPECT_EQ(alarms[0].text, r.setup.text);
        // Still blocked after 2.3 s with the alarm set: the task waits for the clear and does not
        // merely raise the alarm and go on.
        std::this_thread::sleep_for(std::chrono::milliseconds(2300));
        EXPECT_FALSE(run.returned()) << "waits while the alarm is active";
        sim::resetAlarms();
        if (r.halts)
        {
            // The alarm is gone now, so a task that only waited for the clear would have time to
            // return. The flag staying FALSE shows that the check never counts as done.
            std::this_thread::sleep_for(std::chrono::milliseconds(2500));
            EXPECT_FALSE(run.returned()) << "a halting code never returns";
            EXPECT_FALSE(gpSetupValidationHasBeenPerformed);
        }
        else
        {
            // The clear is not noticed at once, so the task gets up to 4 s to return.
            ASSERT_TRUE(run.waitReturned(std::chrono::seconds(4)));
            EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
            EXPECT_TRUE(gpSetupValidationHasBeenPerformed);
            // A later read of the interpolation period checks nothing again.
            UINT16 period = 0;
            // The wrong setting is still in place, so a repeated check would raise a second alarm.
            // The history stays at one entry because the flag is set.
            EXPECT_EQ(GP_getInterpolationPeriod(&period), 0);
            EXPECT_EQ(sim::alarmHistory().size(), 1u);
        }
    }
}

TEST_F(SetupCheckTest, ShippedCellsPassTheCheck)
{
    for (const char* file : {"default.yaml", "multi_group.yaml"})
    {
        SCOPED_TRACE(file);
        // SetUp() has already started the default cell, which has to go before the cell from the
        // file is started.
        TearDown();
        startWith(sim::cell::readCellFile(gp_test::cellFile(file)));
        EXPECT_EQ(ValidateTorvaneDriverSetupParameters(), VELARIX_SETUP_OK);
    }
}

TEST_F(SetupCheckTest, CleanSetupPassesAtOnce)
{
    // newBoot() has left the flag FALSE, so this read is the one that runs the check.
    UINT16 period = 0;
    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(GP_getInterpolationPeriod(&period), 0);
    // The limit lies far below the seconds that the alarm path takes, so a clean setup cannot have
    // gone through that wait.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));
    EXPECT_TRUE(gpSetupValidationHasBeenPerformed);
    EXPECT_TRUE(sim::alarmHistory().empty());
}

} // namespace
