// The cell file, the parameters the simulator derives from it, and the robot state as the status
// inputs show it.
#include "test_robot_fixture.hpp"

#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace
{

using robot_test::CellTest;
using robot_test::eventually;
using robot_test::readSignal;

// Reads in binary mode so that line endings survive for a byte-for-byte comparison. A file that
// cannot be opened yields an empty string, which shows up as a mismatch in the caller.
std::string fileText(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Reads one parameter through the library call. It uses EXPECT and not ASSERT because gtest's
// fatal assertions need a function returning void, so after a failed read the test goes on with
// whatever v holds.
int32_t prm(uint32_t kind, uint32_t grp, uint32_t no)
{
    QV_GET_SYS_PRM_SEND_DATA req{kind, grp, no};
    // An unlikely start value, so that a call which reports success without writing does not pass
    // for a parameter of 0.
    int32_t v = -12345;
    EXPECT_EQ(qvGetSystemPrm(&req, &v, 1), 0) << kind << "/" << grp << "/" << no;
    return v;
}

TEST(CellFile, BuiltInCellIsTheDefaultFileAndBothShippedCellsRead)
{
    // The built-in text and default.yaml must stay identical to the byte, so a change to one, even
    // in a comment, has to be made in the other.
    EXPECT_EQ(fileText(robot_test::cellFile("default.yaml")), sim::cell::defaultCellText());
    const auto multi = sim::cell::readCellFile(robot_test::cellFile("multi_group.yaml"));
    ASSERT_EQ(multi.groups.size(), 4u);
    EXPECT_EQ(multi.groups[2].kind, sim::cell::GroupKind::BaseAxis);
    EXPECT_EQ(multi.groups[2].modelCode, 70);
    EXPECT_EQ(multi.groups[3].id, 16);
    EXPECT_EQ(multi.calibrations.size(), 1u);
}

TEST(CellFile, FaultsNameTheirLine)
{
    // Each pair is a cell text and a part of the message it must produce. Lines count from 1: in
    // the first text the key axez stands on the fourth line, hence ":4:". The rows without a line
    // number check the wording alone.
    const std::pair<const char*, const char*> cases[] = {
        {"name: x\ngroups:\n  - kind: robot\n    axez: []\n", ":4: unknown key 'axez'"},
        {"groups:\n  - kind: arm\n    axes: [{}]\n", ":2: kind: must be robot, base or station"},
        {"groups:\n  - kind: robot\n    axes: [{gear: [1]}]\n",
         ":3: gear: expected [numerator, denominator]"},
        {"groups:\n  - kind: robot\n    axes: [{encoder: x}]\n", ":3: encoder: expected an integer"},
        {"groups:\n  - kind: robot\n    axes: []\n", "a group has 1 to 8 axes"},
        {"groups:\n  - {kind: base, id: 3, axes: [{}]}\n", "does not fit its kind"},
        {"controller: {tick_ms: 0}\ngroups: [{kind: robot, axes: [{}]}]\n",
         ":1: tick_ms: must be 0.1 to 100 ms"},
        {"groups: [\n", "did not find expected node content"},
        {"name: no groups\n", "at least one group"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.first);
        try
        {
            sim::cell::parseCellText(c.first, "cell.yaml");
            // ADD_FAILURE records the failure without throwing, so the loop still runs the
            // remaining cases. An exception of another type is not caught here and fails the test.
            ADD_FAILURE() << "accepted";
        }
        catch (const std::runtime_error& e)
        {
            EXPECT_NE(std::string(e.what()).find(c.second), std::string::npos) << e.what();
        }
    }
}

// Values no controller has, each refused with the file, the line and the key; the simulator builds its
// clock, heap and robot timing from them.
TEST(CellFile, ValuesNoControllerCouldHaveAreRefused)
{
    const std::string group = "groups: [{kind: robot, axes: [{}]}]\n";
    // Several rows sit just past a limit, such as tool 64 where 63 is the highest, or table value
    // 256 where 255 is. The heap size 4294967296 is 2 to the power 32 and would become 0 if cut to
    // 32 bits, so the range has to be checked on the wider value. The rows with inf and nan need a
    // check of their own, since comparisons with nan are false and a plain range test can let it
    // through.
    const std::pair<std::string, const char*> cases[] = {
        {"controller:\n  heap_bytes: -5\n" + group, ":2: heap_bytes: must be 65536 to 1073741824, got -5"},
        {"controller:\n  heap_bytes: 1000\n" + group, ":2: heap_bytes: must be 65536"},
        {"controller:\n  heap_bytes: 4294967296\n" + group, ":2: heap_bytes: must be 65536"},
        {"controller:\n  tick_ms: inf\n" + group, ":2: tick_ms: expected a finite number"},
        {"controller:\n  tick_ms: 0.01\n" + group, ":2: tick_ms: must be 0.1 to 100 ms"},
        {"controller:\n  tick_ms: 4\n  interpolation_period_ms: 2\n" + group,
         ":3: interpolation_period_ms: shorter than one tick"},
        {"controller:\n  interpolation_period_ms: 70000\n" + group,
         ":2: interpolation_period_ms: must be 1 to 1000"},
        {"controller:\n  lan1: {address: 300.0.0.1}\n" + group, ":2: address: expected an IPv4 address"},
        {"controller:\n  lan2:\n    netmask: 255.255.0\n" + group, ":3: netmask: expected an IPv4 address"},
        {"controller:\n  lan1: {mac: \"02:00:00:00:00:1ff\"}\n" + group, ":2: mac: expected six hex bytes"},
        {"controller:\n  lan1: {mac: \"02:00:00:00:01\"}\n" + group, ":2: mac: expected six hex bytes"},
        {"robot_state:\n  eco_mode: {timeout: -1}\n" + group, ":2: timeout: must be 1 to 65535, got -1"},
        {"robot_state:\n  servo_rise_ms: -10\n" + group, ":2: servo_rise_ms: must be 0 to 60000"},
        {"robot_state:\n  feedback_lag_cycles: 0\n" + group, ":2: feedback_lag_cycles: must be 1 to 1000"},
        {"groups:\n  - kind: robot\n    id: 40\n    axes: [{}]\n", ":3: id: must be 0 to 39"},
        {"groups:\n  - id: 3\n    kind: base\n    axes: [{}]\n",
         ":2: id: 3 does not fit its kind (base ids are 8 to 15)"},
        {"groups:\n  - kind: robot\n    governor: 150\n    axes: [{}]\n", ":3: governor: must be 0 to 100"},
        {"groups:\n  - kind: robot\n    tool: 64\n    axes: [{}]\n", ":3: tool: must be 0 to 63"},
        {"groups:\n  - kind: robot\n    axes:\n      - limits: [193000, -193000]\n",
         ":4: limits: the lower limit 193000 is above the upper limit -193000 (expected [lower, upper] in "
         "pulses)"},
        {"groups:\n  - kind: robot\n    axes: [{}]\n    dh:\n      - {d: nan}\n",
         ":5: d: expected a finite number"},
        {group + "tools:\n  - {number: 64, name: big}\n", ":3: number: must be 0 to 63"},
        {group + "calibration:\n  - file: 32\n", ":3: file: must be 0 to 31"},
        {group + "calibration:\n  - file: 0\n    robot: 99\n", ":4: robot: must be 0 to 39"},
        {group + "tables:\n  - {table: s1d, number: 4096, value: 1}\n", ":3: number: must be 0 to 4095"},
        {group + "tables:\n  - {table: s1d, number: 1, value: 256}\n", ":3: value: must be 0 to 255"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.first);
        try
        {
            sim::cell::parseCellText(c.first, "cell.yaml");
            ADD_FAILURE() << "accepted";
        }
        catch (const std::runtime_error& e)
        {
            // Joining the file name to the expected text makes the search cover name, line and key
            // as one run, for example "cell.yaml:2: heap_bytes: must be 65536".
            EXPECT_NE(std::string(e.what()).find(std::string("cell.yaml") + c.second), std::string::npos)
                << e.what();
        }
    }
    // Every shipped cell keeps within them.
    for (const char* name : {"default.yaml", "multi_group.yaml", "eight_groups.yaml"})
        EXPECT_NO_THROW(sim::cell::readCellFile(robot_test::cellFile(name))) << name;
}

// On Linux a file stream can open a directory and fail only when it is read, which could look like
// an empty file. The reader must give the folder its own message, compared here in full.
TEST(CellFile, AFolderIsNoCellFile)
{
    const std::string folder = std::filesystem::temp_directory_path().string();
    try
    {
        sim::cell::readCellFile(folder);
        ADD_FAILURE() << "accepted";
    }
    catch (const std::runtime_error& e)
    {
        EXPECT_EQ(std::string(e.what()), folder + ": a folder, not a cell file");
    }
}

TEST(CellFile, IdsAreAssignedByKind)
{
    // The second robot claims id 0 explicitly, although it comes later in the file. The first
    // robot must therefore get 1, which shows that given ids are set aside before free ones are
    // handed out. Bases start at 8 and stations at 16.
    const auto cell = sim::cell::parseCellText("groups:\n"
                                               "  - {kind: station, axes: [{}]}\n"
                                               "  - {kind: robot, axes: [{}]}\n"
                                               "  - {kind: robot, id: 0, axes: [{}]}\n"
                                               "  - {kind: base, axes: [{}]}\n");
    // The groups keep the order of the file and are not sorted by id, so the station with id 16
    // stays first.
    EXPECT_EQ(cell.groups[0].id, 16);
    EXPECT_EQ(cell.groups[1].id, 1);
    EXPECT_EQ(cell.groups[2].id, 0);
    EXPECT_EQ(cell.groups[3].id, 8);
    // The default name follows the id and not the position: id 1 gives "R2", although this is the
    // first robot in the file.
    EXPECT_EQ(cell.groups[1].name, "R2");
}

// Adds nothing to the fixture; a class of its own gives these tests their own suite name.
class ParameterTest : public CellTest
{
};

TEST_F(ParameterTest, TheCellBecomesTheParametersTheLibraryReads)
{
    // The fixture has already started a controller, so it is taken down before another cell is
    // started. gtest calls TearDown once more after the test, which then ends the controller
    // started here.
    TearDown();
    startWith(sim::cell::readCellFile(robot_test::cellFile("multi_group.yaml")));
    struct Row
    {
        uint32_t kind, grp, no;
        int32_t value;
        const char* what;
    };
    // Rows for one group count groups from 1 in file order, so R1 is 1, B1 is 3 and S1 is 4; group
    // 0 holds values shared by the controller. Masks have one bit per member: six axes give 0x3f,
    // two give 0x03. Per-axis values lie in consecutive numbers, so 1100 is the denominator of the
    // first axis and 1105 that of the sixth, while 1076 is the speed of a seventh slot that R1
    // does not have. Lengths are in micrometres, so 150000 is 150 mm.
    const Row rows[] = {
        {11, 0, 0, 0x0f, "group mask: four groups"},
        {11, 0, 1, 0x3f, "axis mask of R1"},
        {11, 0, 3, 0x01, "axis mask of B1"},
        {11, 0, 4, 0x03, "axis mask of S1"},
        {9, 0, 261, 4, "interpolation period"},
        {9, 0, 262, 1, "its factor"},
        {17, 1, 0, 20, "model code of R1"},
        {17, 3, 0, 70, "B1 moves along X"},
        {17, 1, 1090, 1, "gear numerator"},
        {17, 1, 1100, 100, "gear denominator"},
        {17, 1, 1105, 60, "T axis denominator"},
        {17, 3, 1090, 20000, "linear axis: micrometres per turn"},
        {17, 3, 1100, 0, "linear axis: no denominator"},
        {14, 1, 30, 4096, "encoder resolution"},
        {17, 1, 1070, 204800, "maximum speed"},
        {17, 1, 1076, 0, "a slot without axis cannot move"},
        {17, 1, 1030, 193000, "upper pulse limit"},
        {17, 1, 1040, -193000, "lower pulse limit"},
        {17, 1, 1, 150000, "link a0 in micrometres"},
        {17, 1, 2, 450000, "link d0"},
        {17, 1, 8, 640000, "link d3"},
        {18, 1, 31, 0, "link 1 offset beyond its fixed 90 degrees"},
        {18, 3, 2, 300000, "base offset z"},
        {0, 1, 335, 2, "speed feedback on"},
        {0, 1, 1280, 50, "R1 axis 0 register"},
        {0, 2, 1287, 80, "R2 axis 7 register"},
        {7, 1, 327, 0, "PFL function"},
        {11, 1, 353, 0, "PFL setting"},
        {1, 0, 752, 1, "eco mode enabled"},
        {1, 0, 1405, 0, "eco unit minutes"},
        {3, 0, 818, 10, "eco timeout"},
        {9, 0, 307, 16, "normal-priority tasks"},
    };
    for (const auto& r : rows)
        EXPECT_EQ(prm(r.kind, r.grp, r.no), r.value) << r.what;
    // These globals are a second view of the controller's settings, read directly as arrays and
    // not through qvGetSystemPrm, so they are checked separately.
    EXPECT_EQ(s1ds[305], 4);
    EXPECT_EQ(s1ds[308], 1);
    EXPECT_EQ(irs[0], 2);
    EXPECT_EQ(s2cs[1402], 3);
    EXPECT_EQ(s2cs[541], 0);
    EXPECT_EQ(fds[20], 0);
}

TEST_F(ParameterTest, CellOverridesReachTheStoreAndTheTables)
{
    TearDown();
    auto cell = sim::cell::defaultCell();
    // An explicit entry wins over the value derived from the cell: this one replaces the model
    // code of the first group.
    cell.parameters.push_back({17, 1, 0, 205});
    cell.tables.push_back({"s2c", 541, 1});
    cell.tables.push_back({"s1d", 305, 2});
    startWith(cell);
    EXPECT_EQ(prm(17, 1, 0), 205);
    EXPECT_EQ(s2cs[541], 1);
    EXPECT_EQ(s1ds[305], 2);
    // Setting 305 was overridden through the table s1d and is read here as parameter 9/0/305. Both
    // must give 2; if the two were separate copies, a change to one would leave the other stale.
    EXPECT_EQ(prm(9, 0, 305), 2) << "one setting through both views";
}

TEST_F(ParameterTest, ParameterFileRoundTrip)
{
    // Saving first gives a complete file in the controller's own format, so the test has to edit
    // just one line of it.
    ASSERT_EQ(qvSaveFile(1, "", "SC.PRM"), 0);
    const std::string text = sim::parameterFileText();
    EXPECT_NE(text.find("///S1C1G\r\n"), std::string::npos);
    // Speed feedback off in the file's section of group 1: loading it changes the parameter.
    const size_t marker = text.find("///S1C1G\r\n") + 10;
    size_t line = marker;
    // Each line holds ten values, so skipping 33 lines leads to the one with parameters 330 to
    // 339, where 335 is the sixth value.
    for (int i = 0; i < 33; ++i)
        line = text.find("\r\n", line) + 2;
    std::string edited = text;
    const size_t end = edited.find("\r\n", line);
    // Only the text of the line is replaced, up to its line end. Everything before it keeps its
    // place, so the offset stays valid for the second edit.
    edited.replace(line, end - line, "0,0,0,0,0,0,0,0,0,0");
    // This is the path under which the load call below finds SC.PRM, so the edited text takes the
    // place of the saved one.
    const int fd = qvCreate("QVRAM1:0\\SC.PRM", O_WRONLY);
    ASSERT_GE(fd, 0);
    qvWrite(fd, edited.data(), static_cast<int>(edited.size()));
    qvClose(fd);
    ASSERT_EQ(qvLoadFile(1, "", "SC.PRM"), 0);
    EXPECT_EQ(prm(0, 1, 335), 0);
    // A line with nine values is refused and changes nothing.
    edited.replace(line, 19, "2,2,2,2,2,2,2,2,2");
    const int fd2 = qvCreate("QVRAM1:0\\SC.PRM", O_WRONLY);
    qvWrite(fd2, edited.data(), static_cast<int>(edited.size()));
    qvClose(fd2);
    EXPECT_NE(qvLoadFile(1, "", "SC.PRM"), 0);
    EXPECT_EQ(prm(0, 1, 335), 0);
}

// Like ParameterTest, a plain subclass that gives the state tests a suite name.
class RobotStateTest : public CellTest
{
};

TEST_F(RobotStateTest, StatusInputsFollowTheState)
{
    struct Row
    {
        uint32_t address;
        uint16_t value;
    };
    // Checks a list of inputs and names the address in a failure, since the values 0 and 1 alone
    // would not say which input was wrong.
    auto expectInputs = [](std::initializer_list<Row> rows)
    {
        for (const Row& r : rows)
            EXPECT_EQ(readSignal(r.address), r.value) << r.address;
    };
    // The starting state, checked first so that the changes below are seen as real changes and not
    // as values that were there from the start.
    expectInputs({{50054, 1},
                  {50053, 0},
                  {80011, 1},
                  {50052, 1},
                  {50073, 0},
                  {50071, 0},
                  {80025, 1},
                  {80026, 1},
                  {80027, 1},
                  {50070, 0},
                  {50727, 0},
                  {81702, 0},
                  {15120, 0}});
    sim::setPlayMode(false);
    sim::setRemoteMode(false);
    sim::setContinuousCycle(false);
    sim::setExternalHold(true);
    sim::setEStopCircuit(2, false);
    // The mode inputs swap: 50054 falls and 50053 rises. Opening circuit 2 clears 80026 while
    // 80025, its neighbour, stays at 1, so each circuit has an input of its own.
    expectInputs({{50054, 0}, {50053, 1}, {80011, 0}, {50052, 0}, {50071, 1}, {80025, 1}, {80026, 0}});
    // Releasing the e-stop also closes the circuit that was opened singly, so 80026 is back at 1
    // below.
    sim::setEStop(false);
    sim::triggerPfl(sim::PflEvent::Avoidance);
    expectInputs({{80026, 1}, {15120, 1}, {15124, 1}});
}

TEST_F(RobotStateTest, ServoPowerRisesAfterItsDelayAndIsRefusedUnderFaults)
{
    QV_SERVO_POWER_SEND_DATA on{1, 0};
    QV_STD_RSP_DATA rsp{};
    // The call succeeds before the servos have power. Code that treats its return as "servos on"
    // would be wrong for the length of the rise time, so the input 50073 has to be watched.
    ASSERT_EQ(qvSetServoPower(&on, &rsp), 0);
    EXPECT_EQ(readSignal(50073), 0) << "not at once";
    EXPECT_TRUE(sim::robotStatus().servoRising);
    ASSERT_TRUE(eventually([] { return readSignal(50073) == 1; }));

    // Each fault is cleared before the next is raised: e-stop, then alarm, then error. A refusal
    // can then be put down to one cause, and the accepted command at the end shows that none of
    // them leaves a block behind.
    sim::setEStop(true);
    EXPECT_EQ(readSignal(50073), 0) << "an e-stop drops the servos";
    // A refusal shows in two places, the nonzero return value and the reason in rsp.errNo.
    EXPECT_NE(qvSetServoPower(&on, &rsp), 0);
    EXPECT_EQ(rsp.errNo, QV_ERR_ERROR_ALARM);
    sim::setEStop(false);

    sim::raiseAlarm(4100, 0, "overrun");
    EXPECT_NE(qvSetServoPower(&on, &rsp), 0);
    EXPECT_EQ(rsp.errNo, QV_ERR_ERROR_ALARM);
    sim::resetAlarms();
    sim::raiseError(2010);
    EXPECT_NE(qvSetServoPower(&on, &rsp), 0);
    sim::cancelError();
    EXPECT_EQ(qvSetServoPower(&on, &rsp), 0);
    EXPECT_EQ(rsp.errNo, 0);
}

TEST_F(RobotStateTest, EcoModeComesAfterTheIdleTimeAndGoesOnServoCommands)
{
    TearDown();
    auto cell = sim::cell::defaultCell();
    // The shortest idle time in the finest unit used here, so the test can wait for eco mode in
    // real time.
    cell.robot.ecoTimeUnit = 1; // seconds
    cell.robot.ecoTimeout = 1;
    startWith(cell);
    servoOn();
    // With a cycle of 4 ms, 150 cycles take 600 ms, well short of the 1 s idle time. A longer
    // cycle would need a smaller count here, or eco mode could start before the check.
    ASSERT_TRUE(sim::waitInterpolationCycles(150));
    EXPECT_EQ(readSignal(50727), 0) << "not before the idle time";
    ASSERT_TRUE(eventually([] { return readSignal(50727) == 1; }, std::chrono::seconds(2)));
    EXPECT_EQ(readSignal(50073), 1) << "servo power stays; eco mode only rests the servos";

    QV_SERVO_POWER_SEND_DATA off{0, 0};
    QV_STD_RSP_DATA rsp{};
    // Switching the servos off ends eco mode too, so both inputs must be 0 as soon as the call
    // returns.
    ASSERT_EQ(qvSetServoPower(&off, &rsp), 0);
    EXPECT_EQ(readSignal(50727), 0);
    EXPECT_EQ(readSignal(50073), 0);

    servoOn();
    // Enters eco mode directly, which saves a second idle wait. This time a power-on command must
    // end it, and that is polled for because it need not happen within the call.
    sim::enterEcoMode();
    QV_SERVO_POWER_SEND_DATA on{1, 0};
    ASSERT_EQ(qvSetServoPower(&on, &rsp), 0);
    ASSERT_TRUE(eventually([] { return readSignal(50727) == 0; }));
}

TEST_F(RobotStateTest, ControlCommands)
{
    // The rows share one controller and build on each other. "mode teach" is followed by the
    // refused "mode auto", and the later "robot" line must still say mode=teach.
    const std::pair<const char*, const char*> cases[] = {
        {"estop on", "ok"},
        {"estop maybe", "error: estop takes on or off"},
        {"estop off", "ok"},
        {"mode teach", "ok"},
        {"mode auto", "error: mode play|teach"},
        {"pfl clear", "ok"},
        {"inc refuse -3 2", "ok"},
        {"robot", "ok mode=teach remote=on cycle=continuous servo=off hold=off estop=off eco=off pfl=off "
                  "operating=off waiting=off job=- line=0"},
        {"pos 0", "ok cmd=0,0,0,0,0,0 fb=0,0,0,0,0,0"},
        {"pos 1", "error: no group 1 (the cell has groups 0 to 0)"},
        {"pos", "error: pos <group-no>"},
        {"pos x", "error: pos <group-no>"},
        {"no-such-command", "error: unknown command (try help, robot-help)"},
    };
    // executeCommand takes the commands of both halves, the robot's and the runtime's, and answers
    // with an error when neither knows the word.
    for (const auto& c : cases)
        EXPECT_EQ(sim::executeCommand(c.first), c.second) << c.first;
    EXPECT_EQ(readSignal(50053), 1);
    // Each half answers an unknown command with an empty string and not an error, so the caller
    // can tell "not mine" from "refused".
    EXPECT_EQ(sim::robotCommand("signal 11120"), "") << "runtime commands are not the robot's";
    const std::string help = sim::executeCommand("help");
    // The full help is the robot's list, a newline, then the runtime's list. A new command appears
    // in it once its own half lists it.
    EXPECT_EQ(help, sim::executeCommand("robot-help") + "\n" + sim::runtimeCommand("help"))
        << "help lists the commands of both halves";
    for (const char* command : {"estop on|off", "pos <group-no>", "alarm <no>", "signal <address>"})
        EXPECT_NE(help.find(command), std::string::npos) << command;
}

// Every state a control-socket command sets that can be read without using it up.
std::string observableState()
{
    // The tool number is read through the library call, so the text shows what an application
    // would see.
    QV_TOOL_NO_RSP_DATA tool{};
    EXPECT_EQ(qvGetToolNo(0, &tool), 0);
    std::ostringstream s;
    // The parts are set apart by " | ", which the search for "| tool 2 |" after the table relies
    // on. Comparing two of these texts works because the robot stands still between them; a moving
    // position would differ by itself.
    s << sim::executeCommand("robot") << " | " << sim::executeCommand("pos 0") << " | tool " << tool.toolNo
      << " | alarms " << sim::executeCommand("alarms") << " | links " << sim::linkUp(1) << sim::linkUp(2)
      << " | signal 11120 " << sim::getSignal(11120);
    return s.str();
}

// A mistyped command is refused with what it expects, never answered "ok" for a scenario that does not
// run, and a refused command changes nothing. The rows run in order: the probes after the table see
// what the refused rows left of the faults the good rows armed.
TEST_F(RobotStateTest, ControlCommandsRefuseWhatTheyCannotDo)
{
    // Installed in the order SHOWN, OTHER, while the refusal for an unknown job lists "OTHER,
    // SHOWN", so that list is sorted by name. An empty return value means the job was accepted.
    ASSERT_EQ(sim::installJob(robot_test::rosJobText("SHOWN")), "");
    ASSERT_EQ(sim::installJob(robot_test::rosJobText("OTHER")), "");
    struct Row
    {
        const char* name;
        const char* command;
        const char* answer; // the answer begins with it
    };
    // Good rows often prepare later ones: "mode teach" comes before the state line that must show
    // it, and an alarm and an error are raised before "alarms" lists both and the reset rows
    // remove them. A bad row usually follows a good one for the same command, so a change it made
    // by mistake would show. An empty expected answer fits whatever comes back and leaves just the
    // check that it is no error. Keep this order when adding rows.
    const Row rows[] = {
        {"estop good", "estop off", "ok"},
        {"estop bad word", "estop 1x", "error: estop takes on or off"},
        {"circuit good", "estop-circuit 2 closed", "ok"},
        {"circuit not a number", "estop-circuit 2x open",
         "error: estop-circuit <1-3> open|closed: the circuit must be a whole number from 1 to 3, got '2x'"},
        {"circuit out of range", "estop-circuit 4 open",
         "error: estop-circuit <1-3> open|closed: the circuit"},
        {"circuit extra word", "estop-circuit 2 open now",
         "error: estop-circuit <1-3> open|closed: unexpected 'now'"},
        {"hold good", "hold off", "ok"},
        {"hold bad word", "hold maybe", "error: hold takes on or off"},
        {"mode good", "mode teach", "ok"},
        {"mode bad word", "mode auto", "error: mode play|teach"},
        {"remote good", "remote on", "ok"},
        {"remote extra word", "remote on off", "error: remote takes on or off: unexpected 'off'"},
        {"cycle good", "cycle continuous", "ok"},
        {"cycle bad word", "cycle twice", "error: cycle continuous|single"},
        {"servo good", "servo off", "ok"},
        {"pfl good", "pfl clear", "ok"},
        {"pfl bad word", "pfl bump", "error: pfl collision|second|avoid|clear"},
        {"eco good", "eco", "ok"},
        {"eco extra word", "eco now", "error: eco takes no words: unexpected 'now'"},
        {"robot good", "robot", "ok mode=teach"},
        {"pos good", "pos 0", "ok cmd="},
        {"pos bad word", "pos 0x", "error: pos <group-no>"},
        {"pos no group", "pos 3", "error: no group 3 (the cell has groups 0 to 0)"},
        {"drop good", "inc drop 0", "ok"},
        {"drop not a number", "inc drop abc",
         "error: inc drop <n>: the count must be a whole number from 0 to 2147483647, got 'abc'"},
        {"drop negative", "inc drop -2", "error: inc drop <n>: the count must be"},
        {"drop missing", "inc drop",
         "error: inc drop <n>: the count must be a whole number from 0 to 2147483647, "
         "got nothing"},
        {"clamp good", "inc clamp 0", "ok"},
        {"clamp not a number", "inc clamp x",
         "error: inc clamp <pulses>: the pulses must be a whole number from 0 to 2147483647, got 'x'"},
        {"clamp beyond 32 bits", "inc clamp 4294967296", "error: inc clamp <pulses>: the pulses must be"},
        {"refuse good", "inc refuse -7 1", "ok"},
        {"refuse code not a number", "inc refuse x",
         "error: inc refuse <code> [<n>]: the code must be a whole number from -2147483648 to 2147483647, "
         "got 'x'"},
        {"refuse code that accepts", "inc refuse 0 1",
         "error: inc refuse <code> [<n>]: the code must not be 0"},
        {"refuse count not a number", "inc refuse 5 x",
         "error: inc refuse <code> [<n>]: the count must be a whole number from 0 to 2147483647, got 'x'"},
        {"refuse count negative", "inc refuse 5 -1", "error: inc refuse <code> [<n>]: the count must be"},
        {"inc unknown", "inc slow 3", "error: inc drop <n> | clamp <pulses> | refuse <code> [<n>]"},
        {"tool good", "tool 0 2", "ok"},
        {"tool group not a number", "tool foo 2",
         "error: tool <group-id> <tool>: no robot group has the id 'foo' (the cell's robot groups: 0 for "
         "R1)"},
        {"tool no such group", "tool 7 2", "error: tool <group-id> <tool>: no robot group has the id '7'"},
        {"tool group by name", "tool R1 3", "error: tool <group-id> <tool>: no robot group has the id 'R1'"},
        {"tool no such tool", "tool 0 99",
         "error: tool <group-id> <tool>: the tool must be a whole number from 0 to 63, got '99'"},
        {"tool missing", "tool 0",
         "error: tool <group-id> <tool>: the tool must be a whole number from 0 to 63, "
         "got nothing"},
        {"job good", "job SHOWN", "ok\n/JOB"},
        {"job missing", "job NONE", "error: no job NONE (the stored jobs: OTHER, SHOWN)"},
        {"job no name", "job", "error: job <name>"},
        {"alarm good", "alarm 4100 1 raised here", "ok"},
        {"alarm number not a number", "alarm 41x 1",
         "error: alarm <no> <subcode> [text]: the alarm number must be a whole number from 1 to 65535, got "
         "'41x'"},
        {"alarm subcode out of range", "alarm 4100 256",
         "error: alarm <no> <subcode> [text]: the subcode must be a whole number from 0 to 255, got '256'"},
        {"error good", "error 4020 3", "ok"},
        {"error subcode not a number", "error 4020 3x",
         "error: error <no> [subcode]: the subcode must be a whole number from 0 to 255, got '3x'"},
        {"error number zero", "error 0", "error: error <no> [subcode]: the error number must be"},
        {"alarms good", "alarms", "4100 1 raised here\nerror 4020"},
        {"reset-alarms good", "reset-alarms", "ok"},
        {"cancel-error good", "cancel-error", "ok"},
        {"cancel-error extra word", "cancel-error 4020",
         "error: cancel-error takes no words: unexpected '4020'"},
        {"link good", "link 2 up", "ok"},
        {"link port with a leading zero", "link 01 down", "ok"},
        {"link port not a number", "link 1x down",
         "error: link <1|2> <up|down>: the port must be a whole number from 1 to 2, got '1x'"},
        {"link port out of range", "link 3 up",
         "error: link <1|2> <up|down>: the port must be a whole number from 1 to 2, got '3'"},
        {"link bad state", "link 2 sideways", "error: link <1|2> <up|down>"},
        {"link extra word", "link 2 up now", "error: link <1|2> <up|down>: unexpected 'now'"},
        {"clear-failures good", "clear-failures", "ok"},
        {"fail good", "fail qvGetSysVersionNo 2 8336", "ok"},
        {"fail no such call", "fail qvFoo",
         "error: no call qvFoo in the simulated controller (the calls that can fail: "},
        {"fail a call that cannot fail", "fail qvGetRtc always",
         "error: qvGetRtc cannot fail in the simulated controller, it is only counted (the calls that can "
         "fail: "},
        {"fail a call that cannot fail once", "fail _qvExitUsrRoot",
         "error: _qvExitUsrRoot cannot fail in the simulated controller, it is only counted"},
        {"fail negative count", "fail qvGetCalendar -3",
         "error: fail <call> [times|always] [code]: times must be always or a whole number from 0 to "
         "2147483647, "
         "got '-3'"},
        {"fail code not a number", "fail qvGetCalendar 2 0x2090",
         "error: fail <call> [times|always] [code]: the code must be a whole number from -2147483648 to "
         "2147483647, got '0x2090'"},
        {"fail count not a number", "fail qvGetCalendar 2x",
         "error: fail <call> [times|always] [code]: times must"},
        {"fail missing call", "fail", "error: fail <call> [times|always] [code]"},
        {"calls good", "calls qvGetCalendar", "0"},
        {"calls no such call", "calls qvFoo",
         "error: no call qvFoo in the simulated controller (the calls that are counted: "},
        {"calls a call that cannot fail", "calls qvGetRtc", "0"},
        {"calls missing call", "calls", "error: calls <call>"},
        {"signal good write", "signal 11120 1", "ok"},
        {"signal good read", "signal 11120", "1"},
        {"signal address not a number", "signal 11120x",
         "error: signal <address> [value]: the address must be a whole number from 0 to 4294967295, got "
         "'11120x'"},
        {"signal no such signal", "signal 11128 1", "error: no such signal 11128 (the signals: 10 to 5127, "},
        {"signal value too big for a bit", "signal 11120 2",
         "error: signal <address> [value]: the value of 11120 must be a whole number from 0 to 1, got '2'"},
        {"signal value not a number", "signal 1000001 7x",
         "error: signal <address> [value]: the value of 1000001 must be a whole number from 0 to 65535, got "
         "'7x'"},
        {"heap good", "heap", ""},
        {"heap extra word", "heap now", "error: heap takes no words: unexpected 'now'"},
        {"tick good", "tick", ""},
        {"console good", "console", ""},
        {"help good", "help", "robot commands: "},
        {"help extra word", "help extra words", "error: help takes no words: unexpected 'extra'"},
        {"robot-help good", "robot-help", "robot commands: "},
        {"robot-help extra word", "robot-help extra", "error: robot-help takes no words: unexpected 'extra'"},
    };
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.name);
        // Taken anew for each row, since the good rows change the state and a single snapshot
        // before the loop would soon be out of date.
        const std::string before = observableState();
        const std::string answer = sim::executeCommand(row.command);
        // Compares just as many characters as the expected text has, so long lists and values at
        // the end of an answer may vary.
        EXPECT_EQ(answer.substr(0, std::strlen(row.answer)), row.answer) << row.command << " -> " << answer;
        // Searching backwards from position 0 can match only at the very start. That matters for
        // the "alarms" answer, which has "error 4020" on its second line and is still no refusal.
        const bool refusal = std::string(row.answer).rfind("error:", 0) == 0;
        if (refusal)
            EXPECT_EQ(observableState(), before) << row.command;
        else
            EXPECT_NE(answer.rfind("error", 0), 0u) << row.command << " -> " << answer;
    }
    // The closing bar keeps tool 20 or 23 from matching. The refused tool rows after the good one,
    // among them "tool R1 3", must have left the 2 in place.
    EXPECT_NE(observableState().find("| tool 2 |"), std::string::npos) << "the good tool row set the tool";

    // The port 01 is read as the number 1 and not refused, so the row really changed a link.
    EXPECT_FALSE(sim::linkUp(1)) << "link 01 down took port 1";
    EXPECT_TRUE(sim::linkUp(2));
    for (const char* help : {"help", "robot-help"})
        EXPECT_NE(sim::executeCommand(help).find("refuse <code> [<n>]"), std::string::npos)
            << help << " shows the count of inc refuse as optional";

    // fail names the calls that can fail, calls every call it counts.
    const std::string unknownFailure = sim::executeCommand("fail qvFoo");
    const std::string unknownCount = sim::executeCommand("calls qvFoo");
    // Looks for the whole name: a space before it and a comma or the closing bracket after it. A
    // plain search would also accept a name that is merely the start of a longer one, such as
    // qvSemTake in qvSemTake:forever.
    const auto lists = [](const std::string& refusal, const std::string& call)
    {
        return refusal.find(" " + call + ",") != std::string::npos ||
               refusal.find(" " + call + ")") != std::string::npos;
    };
    // A sample of names in different forms, with and without the usual prefix and with a suffix
    // after a colon. Calls that can fail are counted as well, so they must stand in both lists.
    for (const char* call :
         {"qvGetCalendar", "qvExRcsIncrementMove", "qvSemTake:forever", "Get_InterfaceName"})
    {
        EXPECT_TRUE(lists(unknownFailure, call)) << call << ": " << unknownFailure;
        EXPECT_TRUE(lists(unknownCount, call)) << call << ": " << unknownCount;
    }
    for (const char* counted : {"qvGetRtc", "_qvExitUsrRoot"})
    {
        // Here a plain search is the stricter test, as the name must not appear anywhere in the
        // refusal.
        EXPECT_EQ(unknownFailure.find(counted), std::string::npos) << counted << ": " << unknownFailure;
        EXPECT_TRUE(lists(unknownCount, counted)) << counted << ": " << unknownCount;
        // The function behind the command rejects such a call with an exception, so a test that
        // arms it by mistake stops at once and does not run without its failure.
        EXPECT_THROW(sim::failCall(counted), std::invalid_argument) << counted;
    }
    qvGetRtc();
    // The table read this count as 0, so exactly the one call above has been added.
    EXPECT_EQ(sim::executeCommand("calls qvGetRtc"), "1");

    // The refusal "inc refuse -7 1" armed is still the next move's answer, untouched by the refused rows.
    QV_INC_MOVE_SEND_DATA move{};
    move.ctrl_grp = 1;
    move.grp[0].axisConfig = 0x3f;
    move.grp[0].posType = QV_INC_MOVE_POS_TYPE_PULSE;
    // The row armed one refusal with code -7. Had "inc refuse 5 x" or "inc refuse 5 -1" taken
    // effect before its count was checked, the answer here would be 5.
    EXPECT_EQ(qvExRcsIncrementMove(&move), -7);
    // The count of 1 is used up by the first move, so the second gets the ordinary answer of a
    // robot that is not ready to move, the servos having been switched off in the table.
    EXPECT_EQ(qvExRcsIncrementMove(&move), QV_INC_MOVE_UNREADY);
    // No refused "fail" row armed its call; the good one did.
    QV_CALENDAR_RSP_DATA calendar{};
    // Three refused rows named this call with a bad count or code. If one had been applied before
    // all its words were checked, this call would fail.
    EXPECT_EQ(qvGetCalendar(&calendar), 0);
    QV_SYS_VERSION_NO_RSP_DATA version{};
    // The code is given in decimal in the command, as the hexadecimal form is refused; 8336 is the
    // same number as 0x2090.
    EXPECT_EQ(qvGetSysVersionNo(&version), 8336);

    // Deletes both jobs through the library call, which shows that jobs installed by the simulator
    // and jobs the application manages are the same store.
    for (const char* name : {"OTHER", "SHOWN"})
    {
        QV_DELETE_JOB_SEND_DATA job{};
        // Writes at most the size of the name field and always ends the text, within a request
        // that is zeroed beforehand.
        std::snprintf(job.cJobName, sizeof job.cJobName, "%s", name);
        QV_STD_RSP_DATA rsp{};
        ASSERT_EQ(qvDeleteJob(&job, &rsp), 0) << name;
    }
    // With the store empty the refusal has its own wording, and does not print a list with nothing
    // in it.
    EXPECT_EQ(sim::executeCommand("job SHOWN"), "error: no job SHOWN (no job is stored)");
}

} // namespace
