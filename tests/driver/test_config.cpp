// The configuration file: the event parser against a table of documents, the attempts around a
// missing or malformed file, the USB import, and the validation and printout of the settings.
#include <gtest/gtest.h>

#include <cstring>
#include <ctime>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "runtime_fixture.hpp"

#include "ConfigFile.h"

using namespace runtime_test;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace
{

// Hands out the one global settings object by reference, not a copy. What the parser and the
// validators store is therefore visible here at once, and a test that writes through it changes
// the input of the next call.
Ros_Configuration_Settings& cfg()
{
    return g_nodeConfigSettings;
}

// Base of the tests that work on the settings. The settings and the parser's state live outside
// the fixture object, so they survive from one test to the next unless SetUp resets them.
class ConfigTest : public RuntimeTest
{
protected:
    // The order matters: the runtime has to be up first because the default node name is built
    // from the LAN1 MAC. The defaults then overwrite what an earlier test left, and the parser
    // state is cleared so that no key is still selected when the first document starts.
    void SetUp() override
    {
        RuntimeTest::SetUp();
        Ros_ConfigFile_SetAllDefaultValues();
        Ros_ConfigFile_ResetParseState();
    }

    // Feeds text straight to the event parser, without the file attempts and without validation.
    // It resets nothing: a second call works on top of the settings left by the first, which the
    // test of overlong texts relies on.
    BOOL parse(const std::string& text) { return Ros_ConfigFile_ParseBuffer(text.data(), text.size()); }

    std::vector<std::string> jointNames(int group)
    {
        std::vector<std::string> names;
        for (int j = 0; j < MAX_CONFIG_JOINTS_PER_GROUP; j++)
            names.push_back(cfg().joint_names[group][j]);
        return names;
    }

    // Returns the first 8013 alarm with this subcode, or nullopt if there is none. It says nothing
    // about how many were raised; tests that care about the number count alarmsNumbered(8013)
    // instead.
    std::optional<sim::AlarmRecord> configAlarm(int subcode)
    {
        for (const sim::AlarmRecord& alarm : alarmsNumbered(8013))
        {
            if (alarm.subcode == subcode)
                return alarm;
        }
        return std::nullopt;
    }

    // The SRAM copy and the USB copy have the same file name, so the folder alone decides whether
    // a test addresses the active file or the one to be imported.
    std::string sramConfigPath() const { return sramFolder() + "/velarix2_config.yaml"; }
    std::string usbConfigPath() const { return usbFolder() + "/velarix2_config.yaml"; }
};

//-----------------------------------------------------------------------------
// Defaults and value kinds
//-----------------------------------------------------------------------------

TEST_F(ConfigTest, DefaultsTakeTheNodeNameFromLan1Mac)
{
    // The fixture's LAN1 MAC ends 1a:2b:3c.
    EXPECT_STREQ(cfg().node_name, "torvane_1a_2b_3c");
    EXPECT_EQ(cfg().ros_domain_id, 0);
    EXPECT_STREQ(cfg().agent_ip_address, "");
    EXPECT_STREQ(cfg().scriva_job_name, "INIT_ROS");
    EXPECT_EQ(cfg().sync_timeclock_with_agent, TRUE);
    EXPECT_EQ(cfg().publish_tf, TRUE);
    EXPECT_EQ(cfg().namespace_tf, TRUE);
    EXPECT_EQ(cfg().log_to_stdout, FALSE);
    // The three periods 10, 20 and 10 are also the values that the non-critical validation
    // restores when a configured period is out of range, so a changed default has to be changed in
    // the period cases too.
    EXPECT_EQ(cfg().executor_sleep_period, 10);
    EXPECT_EQ(cfg().action_feedback_publisher_period, 20);
    EXPECT_EQ(cfg().controller_status_monitor_period, 10);
    EXPECT_EQ(cfg().qos_robot_status, QOS_SENSOR_DATA);
    EXPECT_EQ(cfg().qos_joint_states, QOS_SENSOR_DATA);
    EXPECT_EQ(cfg().qos_tf, QOS_DEFAULT);
    EXPECT_EQ(cfg().stop_motion_on_disconnect, TRUE);
    EXPECT_EQ(cfg().allow_custom_scriva_job, FALSE);
    EXPECT_EQ(cfg().userlan_monitor_enabled, TRUE);
    // The value -1 asks for auto-detection: the non-critical validation later replaces it with 1
    // or 2, depending on which LAN port reaches the agent.
    EXPECT_EQ(cfg().userlan_monitor_port, -1);
    EXPECT_EQ(cfg().ignore_missing_calib_data, FALSE);
}

TEST_F(ConfigTest, UnreadableMacIsFatal)
{
    LogReceiver log;
    sim::failCall("qvNICData");
    // SetUp has already filled the defaults with a readable MAC, so only this second run meets the
    // failure. It runs in a controller task because the call ends in a fatal alarm, which the
    // outcome then carries back to the test.
    TaskOutcome outcome = runInControllerTask([] { Ros_ConfigFile_SetAllDefaultValues(); });
    ASSERT_TRUE(outcome.fatal.has_value());
    EXPECT_EQ(outcome.fatal->subcode, 60);
    EXPECT_EQ(outcome.fatal->text, "Must enable ETHERNET function");
    std::optional<std::string> line = log.waitFor("Ros_GetMacAddress", 1s);
    ASSERT_TRUE(line.has_value());
    EXPECT_EQ(stripStamp(*line),
              "Ros_ConfigFile_SetAllDefaultValues: Ros_GetMacAddress: iface: 1; error: -11");
}

// One row of the parser table: a document and the checks to run on the global settings once it has
// been parsed. The name becomes the suffix of the test's name, so googletest accepts only letters,
// digits and underscores in it.
struct DocumentCase
{
    const char* name;
    const char* yaml;
    std::function<void()> check;
};

class ConfigDocumentTest : public ConfigTest, public ::testing::WithParamInterface<DocumentCase>
{
};

// Each document is parsed on top of fresh defaults, so a check can also prove that a setting was
// left alone. Parsing must succeed for each row; documents that fail belong in
// SyntaxErrorFailsTheAttempt.
TEST_P(ConfigDocumentTest, Parses)
{
    ASSERT_TRUE(parse(GetParam().yaml));
    GetParam().check();
}

INSTANTIATE_TEST_SUITE_P(
    Documents, ConfigDocumentTest,
    ::testing::Values(
        DocumentCase{"EveryKind",
                     "ros_domain_id: 42\n"
                     "node_name: cell_a\n"
                     "node_namespace: /plant\n"
                     "remap_rules: \"a:=b c:=d\"\n"
                     "agent_ip_address: 127.0.0.5\n"
                     "agent_port_number: '8888'\n"
                     "sync_timeclock_with_agent: off\n"
                     "log_to_stdout: Yes\n"
                     "executor_sleep_period: 7ms\n"
                     "robot_status: default\n"
                     "joint_states: default\n"
                     "tf: sensor_data\n"
                     "userlan_monitor_port: USER_LAN2\n"
                     "ignore_missing_calib_data: 1\n",
                     []
                     {
                         EXPECT_EQ(cfg().ros_domain_id, 42);
                         EXPECT_STREQ(cfg().node_name, "cell_a");
                         EXPECT_STREQ(cfg().node_namespace, "/plant");
                         EXPECT_STREQ(cfg().remap_rules, "a:=b c:=d");
                         EXPECT_STREQ(cfg().agent_ip_address, "127.0.0.5");
                         EXPECT_STREQ(cfg().agent_port_number, "8888");
                         // Booleans come in several spellings: this document uses off, Yes and 1,
                         // and the other rows use true and false. Other words are refused and the
                         // old value stays, as InvalidBooleanKeepsValueWithAlarm shows.
                         EXPECT_EQ(cfg().sync_timeclock_with_agent, FALSE);
                         EXPECT_EQ(cfg().log_to_stdout, TRUE);
                         // The number is read up to the first character that is not a digit, so
                         // 7ms gives 7. The domain id is stricter: there 12abc is refused as a
                         // whole.
                         EXPECT_EQ(cfg().executor_sleep_period, 7);
                         EXPECT_EQ(cfg().qos_robot_status, QOS_DEFAULT);
                         EXPECT_EQ(cfg().qos_joint_states, QOS_DEFAULT);
                         EXPECT_EQ(cfg().qos_tf, QOS_SENSOR_DATA);
                         // The port is written as a word and stored as a number: USER_LAN2 becomes
                         // 2. Only the start of the word has to match, so USER_LAN1x still gives
                         // 1, while LAN1 gives -2.
                         EXPECT_EQ(cfg().userlan_monitor_port, 2);
                         EXPECT_EQ(cfg().ignore_missing_calib_data, TRUE);
                     }},
        DocumentCase{"NestedKeysAreFound",
                     "update_periods:\n"
                     "  executor_sleep_period: 3\n"
                     "  deeper:\n"
                     "    controller_status_monitor_period: 40\n"
                     "publisher_qos:\n"
                     "  tf: sensor_data\n",
                     []
                     {
                         // Keys are matched by their own name, whatever mapping encloses them. The
                         // status period sits two levels deep under a mapping the parser does not
                         // know and is found all the same.
                         EXPECT_EQ(cfg().executor_sleep_period, 3);
                         EXPECT_EQ(cfg().controller_status_monitor_period, 40);
                         EXPECT_EQ(cfg().qos_tf, QOS_SENSOR_DATA);
                     }},
        DocumentCase{"EmptyValueKeepsDefaultAndDeselects",
                     "node_namespace:\n"
                     "node_name: after_empty\n",
                     []
                     {
                         // The empty value must also end the selection of node_namespace. If the
                         // key stayed selected, the next scalar, the word node_name, would be
                         // stored as the namespace and after_empty would be lost.
                         EXPECT_STREQ(cfg().node_namespace, "");
                         EXPECT_STREQ(cfg().node_name, "after_empty");
                     }},
        DocumentCase{"UnknownKeysAndScalarsIgnored",
                     "colour: blue\n"
                     "list: [1, 2]\n"
                     "publish_tf: false\n",
                     []
                     {
                         // Neither the unknown scalar nor the unknown list may disturb what
                         // follows: publish_tf is still recognised as a key, and its default TRUE
                         // is replaced. Unknown keys raise no alarm either.
                         EXPECT_EQ(cfg().publish_tf, FALSE);
                         EXPECT_TRUE(sim::alarmHistory().empty());
                     }},
        DocumentCase{"EmptyDocument", "", [] { EXPECT_STREQ(cfg().node_name, "torvane_1a_2b_3c"); }},
        DocumentCase{"PortWordByPrefix", "userlan_monitor_port: USER_LAN1x\n",
                     [] { EXPECT_EQ(cfg().userlan_monitor_port, 1); }},
        DocumentCase{"PortWordUnknown", "userlan_monitor_port: LAN1\n",
                     [] { EXPECT_EQ(cfg().userlan_monitor_port, -2); }},
        DocumentCase{"TwoGroupsOfSix",
                     "joint_names:\n"
                     "- [a1, a2, a3, a4, a5, a6]\n"
                     "- [b1, b2, b3, b4, b5, b6]\n"
                     "log_to_stdout: true\n",
                     []
                     {
                         // Each inner list fills one group, and an entry's position gives its
                         // slot: a4 is the fourth entry of the first list and lands in
                         // joint_names[0][3].
                         for (int j = 0; j < 6; j++)
                         {
                             EXPECT_EQ(std::string(cfg().joint_names[0][j]), "a" + std::to_string(j + 1));
                             EXPECT_EQ(std::string(cfg().joint_names[1][j]), "b" + std::to_string(j + 1));
                         }
                         for (int g = 0; g < 2; g++)
                         {
                             // A group has eight slots, so six names leave slots 6 and 7 empty.
                             // The empty string is what marks a slot as unused.
                             EXPECT_STREQ(cfg().joint_names[g][6], "");
                             EXPECT_STREQ(cfg().joint_names[g][7], "");
                         }
                         EXPECT_STREQ(cfg().joint_names[2][0], "");
                         // The list closed, so the next key is read normally.
                         EXPECT_EQ(cfg().log_to_stdout, TRUE);
                     }},
        DocumentCase{"FlatListFillsGroupZero", "joint_names: [j1, j2, j3]\n",
                     []
                     {
                         // Without inner lists the group index never advances, so the names of a
                         // flat list all go to group 0.
                         EXPECT_STREQ(cfg().joint_names[0][0], "j1");
                         EXPECT_STREQ(cfg().joint_names[0][2], "j3");
                         EXPECT_STREQ(cfg().joint_names[1][0], "");
                     }},
        DocumentCase{"EmptyEntryIsSkipped", "joint_names:\n- [a1, '', a3]\n",
                     []
                     {
                         // An empty entry takes up no slot, so the later names move forward: a3 is
                         // third in the list but lands in slot 1. The position in the file and the
                         // slot agree only in lists without empty entries.
                         EXPECT_STREQ(cfg().joint_names[0][0], "a1");
                         EXPECT_STREQ(cfg().joint_names[0][1], "a3");
                         EXPECT_STREQ(cfg().joint_names[0][2], "");
                     }},
        DocumentCase{"ScalarInsteadOfListStaysSelected",
                     "joint_names: lonely\n"
                     "log_to_stdout: true\n",
                     []
                     {
                         // Only the end of a list deselects joint_names. With a scalar in its
                         // place the key stays selected, and the following scalars are taken as
                         // names, keys included: log_to_stdout goes to slot 1 and true to slot 2.
                         // The setting log_to_stdout itself therefore keeps its default FALSE.
                         EXPECT_STREQ(cfg().joint_names[0][0], "lonely");
                         EXPECT_STREQ(cfg().joint_names[0][1], "log_to_stdout");
                         EXPECT_STREQ(cfg().joint_names[0][2], "true");
                         EXPECT_EQ(cfg().log_to_stdout, FALSE);
                     }},
        DocumentCase{"SurplusNamesStayInsideTheTable",
                     "joint_names:\n"
                     "- [a1, a2, a3, a4, a5, a6, a7, a8, a9, a10]\n"
                     "- [g1]\n- [g2]\n- [g3]\n- [g4]\n- [g5]\n- [g6]\n- [g7]\n- [g8]\n- [g9]\n"
                     "node_name: still_read\n",
                     []
                     {
                         // The document has ten groups, and the first has ten names, while the
                         // table holds eight groups of eight. Names beyond slot 7 and groups
                         // beyond index 7 are dropped.
                         EXPECT_STREQ(cfg().joint_names[0][7], "a8");
                         // a9 and a10 have no slot in group 0 and do not spill into group 1.
                         EXPECT_STREQ(cfg().joint_names[1][0], "g1");
                         // Group 0 takes the a-names, so g1 to g7 fill groups 1 to 7, and g8 and
                         // g9 find no place. The two checks below look at settings outside the
                         // table: node_name is still read after the list, and node_namespace is
                         // still empty.
                         EXPECT_STREQ(cfg().joint_names[7][0], "g7");
                         EXPECT_STREQ(cfg().node_name, "still_read");
                         EXPECT_STREQ(cfg().node_namespace, "");
                     }},
        DocumentCase{
            "OverlongStringsAreRefused",
            "node_name: nnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnn"
            "nnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnn\n"
            "joint_names: [jjjjjjjjjjjjjjjjjjjjjjjjjjjjjjjjjjjjjjjjjjjj]\n",
            []
            {
                // Two different rules apply to long texts. A plain string setting refuses the
                // whole text and keeps its default, whereas a joint name is cut to its first 31
                // characters and stored.
                EXPECT_STREQ(cfg().node_name, "torvane_1a_2b_3c");
                EXPECT_EQ(std::string(cfg().joint_names[0][0]), std::string(31, 'j'));
            }}),
    [](const ::testing::TestParamInfo<DocumentCase>& info) { return info.param.name; });

TEST_F(ConfigTest, ShippedTemplateParsesToTheDefaultsWithTheAgentSet)
{
    // The template is located from the path of this source file, two folders up and then into
    // config, so the test does not depend on the working directory. It does need the source tree
    // to be present where the tests run.
    std::optional<std::string> text = readTextFile(
        (fs::path(__FILE__).parent_path() / ".." / ".." / "config" / "velarix2_config.yaml").string());
    ASSERT_TRUE(text.has_value());
    // A copy taken before the parse. It is turned into the expected result by setting the two
    // agent fields, so it has to be a value and not a reference to the live settings.
    Ros_Configuration_Settings defaults = cfg();
    ASSERT_TRUE(parse(*text));

    EXPECT_STREQ(cfg().agent_ip_address, "127.0.0.1");
    EXPECT_STREQ(cfg().agent_port_number, "8888");
    // Everything else is commented out at its default.
    strcpy(defaults.agent_ip_address, "127.0.0.1");
    strcpy(defaults.agent_port_number, "8888");
    // Comparing the whole struct means that a setting added later is covered without a new line
    // here: if the template gives it a value other than its default, the test fails. The bytes
    // behind the end of each string count as well.
    EXPECT_EQ(std::memcmp(&defaults, &cfg(), sizeof(defaults)), 0);
    EXPECT_TRUE(sim::alarmHistory().empty());
}

TEST_F(ConfigTest, InvalidBooleanKeepsValueWithAlarm)
{
    LogReceiver log;
    ASSERT_TRUE(parse("log_to_stdout: maybe\npublish_tf: nope\n"));
    // The first setting defaults to FALSE and the second to TRUE. Checking both shows that a bad
    // word leaves the value untouched rather than forcing it to one side.
    EXPECT_EQ(cfg().log_to_stdout, FALSE);
    EXPECT_EQ(cfg().publish_tf, TRUE);
    std::optional<sim::AlarmRecord> alarm = configAlarm(3);
    ASSERT_TRUE(alarm.has_value());
    EXPECT_EQ(alarm->text, "Invalid BOOL in velarix2_config");
    std::optional<std::string> line = log.waitFor("boolean", 1s);
    ASSERT_TRUE(line.has_value());
    EXPECT_EQ(stripStamp(*line), "'maybe' is not a valid boolean specifier");
}

TEST_F(ConfigTest, InvalidQosFallsBackToDefaultWithAlarm)
{
    LogReceiver log;
    ASSERT_TRUE(parse("robot_status: reliable\n"));
    // A bad profile name, unlike a bad boolean, does change the setting. The default of
    // robot_status is QOS_SENSOR_DATA, so finding QOS_DEFAULT here proves that the fallback was
    // written.
    EXPECT_EQ(cfg().qos_robot_status, QOS_DEFAULT);
    std::optional<sim::AlarmRecord> alarm = configAlarm(4);
    ASSERT_TRUE(alarm.has_value());
    EXPECT_EQ(alarm->text, "Invalid QOS in velarix2_config");
    std::optional<std::string> line = log.waitFor("Falling back", 1s);
    ASSERT_TRUE(line.has_value());
    EXPECT_EQ(stripStamp(*line),
              "Falling back to 'default' profile for 'robot_status': unrecognised profile: 'reliable'");
}

TEST_F(ConfigTest, UnknownPortWordIsReported)
{
    LogReceiver log;
    ASSERT_TRUE(parse("userlan_monitor_port: LAN1\n"));
    std::vector<std::string> lines;
    for (const std::string& line : log.drain(300ms))
        lines.push_back(stripStamp(line));
    // The count is asserted before the lines are indexed, and it also makes sure that nothing else
    // is logged for this one key within the 300 ms.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0],
              "Unrecognised value for 'userlan_monitor_port': 'LAN1'. Port monitoring will be disabled");
    // The log repeats the word from the file, not the stored number, which is -2 for an unknown
    // word. The non-critical validation later turns that -2 into alarm 13 and disables the
    // monitor.
    EXPECT_EQ(lines[1], "Config: userlan_monitor_port = LAN1");
}

TEST_F(ConfigTest, SyntaxErrorFailsTheAttempt)
{
    LogReceiver log;
    // The list is never closed, so the document is not valid YAML. The parser reports this by
    // returning FALSE and does not raise a fatal alarm; whether to try again is left to
    // Ros_ConfigFile_Parse.
    EXPECT_FALSE(parse("node_name: [unclosed\n"));
    std::optional<std::string> line = log.waitFor("Failed to parse", 1s);
    ASSERT_TRUE(line.has_value());
}

//-----------------------------------------------------------------------------
// Reading attempts (Ros_ConfigFile_Parse)
//-----------------------------------------------------------------------------

const char* const kValidConfig = "agent_ip_address: %s\nagent_port_number: '8888'\n";

// Builds a small document with an agent address on the fixture's own LAN and a valid port. The
// extra text is appended afterwards as a string, so its length is not limited by the local buffer;
// it has to bring its own line ends.
std::string validConfig(const std::string& extra = "")
{
    char text[256];
    snprintf(text, sizeof(text), kValidConfig, privateLan().address.c_str());
    return text + extra;
}

TEST_F(ConfigTest, MissingFileIsWaitedFor)
{
    LogReceiver log;
    // Ros_ConfigFile_Parse does not return while there is no usable file. A task that is neither
    // finished nor fatal after 500 ms is therefore the expected state, and it keeps running in the
    // background for the rest of the test.
    TaskOutcome outcome = runInControllerTask([&] { Ros_ConfigFile_Parse(); }, 500ms);
    ASSERT_FALSE(outcome.finished);
    ASSERT_FALSE(outcome.fatal.has_value());

    // Two attempts 3 s apart (by their stamps), one alarm for the whole boot.
    std::optional<std::string> first = log.waitFor("Checking configuration file: velarix2_config.yaml", 1s);
    ASSERT_TRUE(first.has_value());
    std::optional<std::string> second = log.waitFor("Checking configuration file: velarix2_config.yaml", 4s);
    ASSERT_TRUE(second.has_value());
    // The interval is taken from the stamps inside the log lines, not from when they reach the
    // test, so slow delivery of a line does not distort the 3 s.
    EXPECT_NEAR(stampSeconds(*second) - stampSeconds(*first), 3.0, 0.1);
    // Two attempts have been made by now, but the alarm count is still one: the repeated attempts
    // must not fill the alarm history.
    EXPECT_EQ(alarmsNumbered(8013).size(), 1u);
    ASSERT_TRUE(configAlarm(0).has_value());
    EXPECT_EQ(configAlarm(0)->text, "Missing Velarix2 cfg file");

    // The attempt that logged the second line may be reading right now: the file appears whole.
    writeTextFile(sramConfigPath() + ".part", validConfig("node_name: appeared\n"));
    fs::rename(sramConfigPath() + ".part", sramConfigPath());
    // The 5 s limit covers the 3 s pause before the next attempt, with some time left for reading
    // and printing the settings.
    ASSERT_TRUE(log.waitFor("Config: node_name = 'appeared'", 5s).has_value());
}

TEST_F(ConfigTest, SyntaxErrorFixedLaterStartsFromDefaults)
{
    LogReceiver log;
    // The broken file sets a value before the error; the fixed file does not mention it.
    writeTextFile(sramConfigPath(),
                  validConfig("ros_domain_id: 7\njoint_names: [x1, x2]\nnode_name: [oops\n"));
    TaskOutcome outcome = runInControllerTask([&] { Ros_ConfigFile_Parse(); }, 500ms);
    ASSERT_FALSE(outcome.finished);
    ASSERT_TRUE(log.waitFor("Failed to parse", 2s).has_value());

    writeTextFile(sramConfigPath(), validConfig("joint_names: [y1]\n"));
    // This setting is the last one in the printout, so its line shows that the corrected file was
    // read and the settings were printed in full.
    ASSERT_TRUE(log.waitFor("Config: ignore_missing_calib_data", 5s).has_value());
    // The settings are read once the parsing task has ended, not merely logged its last line.
    ASSERT_TRUE(sim::waitForTaskEnd(outcome.taskId, 5s));
    // The broken file had already stored 7 here before its error was reached. Finding 0 again
    // proves that the settings go back to their defaults between attempts.
    EXPECT_EQ(cfg().ros_domain_id, 0);
    EXPECT_STREQ(cfg().joint_names[0][0], "y1");
    // The first attempt had put x2 in this slot. The corrected list has one name only, so a
    // leftover x2 would show up here as a joint that nobody configured.
    EXPECT_STREQ(cfg().joint_names[0][1], "");
    // A malformed file is only logged. Alarm 8013 with subcode 0 is raised for a missing file, as
    // MissingFileIsWaitedFor shows.
    EXPECT_TRUE(alarmsNumbered(8013).empty());
}

struct FileFaultCase
{
    const char* name;
    const char* failingCall;
};

class ConfigFileFaultTest : public ConfigTest, public ::testing::WithParamInterface<FileFaultCase>
{
};

TEST_P(ConfigFileFaultTest, FailedReadIsAFailedAttempt)
{
    LogReceiver log;
    writeTextFile(sramConfigPath(), validConfig("node_name: from_file\n"));
    // Just one call fails. The first attempt runs into it, and the next one reads the same,
    // unchanged file with working calls, so a successful end proves that the attempt was repeated.
    sim::failCall(GetParam().failingCall, 1);
    // The 1000 ms lie well inside the 3 s pause between attempts. If the task had already finished
    // by then, the first attempt would have passed in spite of the failing call.
    TaskOutcome outcome = runInControllerTask([&] { Ros_ConfigFile_Parse(); }, 1000ms);
    EXPECT_FALSE(outcome.finished) << "the first attempt must fail";
    ASSERT_TRUE(log.waitFor("Config: node_name = 'from_file'", 5s).has_value());
}

INSTANTIATE_TEST_SUITE_P(Cases, ConfigFileFaultTest,
                         ::testing::Values(FileFaultCase{"Fstat", "qvFstat"}, FileFaultCase{"Read", "qvRead"},
                                           FileFaultCase{"Malloc", "qvMalloc"}),
                         [](const ::testing::TestParamInfo<FileFaultCase>& info) { return info.param.name; });

TEST_F(ConfigTest, OversizedFileIsRefused)
{
    LogReceiver log;
    // The padding is a YAML comment, so the document stays well formed and only its size can be
    // the reason for refusing it.
    writeTextFile(sramConfigPath(), validConfig() + "# " + std::string(70000, 'x') + "\n");
    TaskOutcome outcome = runInControllerTask([&] { Ros_ConfigFile_Parse(); }, 500ms);
    EXPECT_FALSE(outcome.finished);
    // The total depends on the length of the agent address: 70003 characters of padding plus about
    // 55 for the two settings. Only the leading digits 70 are compared for that reason.
    ASSERT_TRUE(log.waitFor("Configuration file size (70", 2s).has_value());
}

//-----------------------------------------------------------------------------
// USB import
//-----------------------------------------------------------------------------

class ConfigUsbTest : public ConfigTest
{
protected:
    // Prepares an old file in SRAM, a new one on USB and a fixed clock. The base SetUp has to run
    // first because it provides the folders' environment and the settings.
    void SetUp() override
    {
        ConfigTest::SetUp();
        std::tm calendar{};
        calendar.tm_year = 2026 - 1900;
        // The month counts from 0 and the year from 1900, so 11 is December and 2026 - 1900 gives
        // 126. Together with the time this yields the suffix 20261227_090503 expected by
        // stampedUsbPath.
        calendar.tm_mon = 11;
        calendar.tm_mday = 27;
        calendar.tm_hour = 9;
        calendar.tm_min = 5;
        calendar.tm_sec = 3;
        sim::setCalendar(calendar);
        writeTextFile(sramConfigPath(), "old: file\n");
        // Larger than one copy chunk, so that the copy takes several reads and writes.
        newFile_ = "node_name: from_usb\n# " + std::string(3000, 'u') + "\n";
        writeTextFile(usbConfigPath(), newFile_);
    }

    std::string stampedUsbPath() const { return usbFolder() + "/velarix2_config.yaml.20261227_090503"; }
    std::string newFile_;
};

TEST_F(ConfigUsbTest, ImportReplacesSramFileAndStampsTheUsbFile)
{
    LogReceiver log;
    Ros_ConfigFile_CheckUsbForNewConfigFile();
    // readTextFile returns an optional, and an empty one is unequal to any string, so a missing
    // file fails this check without a separate test for existence.
    EXPECT_EQ(readTextFile(sramConfigPath()), newFile_);
    // After the import the USB file carries a time stamp in its name. Under the plain name it is
    // gone, so the next check of the same drive does not find it as a new file.
    EXPECT_FALSE(fs::exists(usbConfigPath()));
    EXPECT_EQ(readTextFile(stampedUsbPath()), newFile_);
    ASSERT_TRUE(log.waitFor("Configuration file updated from CX417 USB drive.", 1s).has_value());
    EXPECT_TRUE(sim::alarmHistory().empty());
    // No temporary copy is left behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(sramFolder()), fs::directory_iterator()), 1);
}

// One row of the import faults: which call fails, and how many calls of that name succeed before
// it. The alarm subcode is the one to look for among the 8013 alarms.
struct ImportFaultCase
{
    const char* name;
    const char* failingCall;
    int alarmSubcode;   // -1: none
    int succeeding = 0; // calls of that name that go through before the failure
};

class ConfigUsbFaultTest : public ConfigUsbTest, public ::testing::WithParamInterface<ImportFaultCase>
{
};

// The rule under test is all or nothing. Wherever the import breaks off, SRAM must hold the old
// file under its proper name, the USB file must remain unstamped so that it can be imported again,
// and no temporary file may be left over.
TEST_P(ConfigUsbFaultTest, FailedCopyKeepsBothFiles)
{
    const ImportFaultCase& c = GetParam();
    LogReceiver log;
    // Lets the given number of calls pass and then fails exactly one. In FinalRenameFails the
    // first rename sets the old file aside, the second, which should put the copy in its place,
    // fails, and the third succeeds again and brings the old file back.
    sim::failCallAfter(c.failingCall, c.succeeding, 1);
    Ros_ConfigFile_CheckUsbForNewConfigFile();
    sim::clearCallFailures();

    EXPECT_EQ(readTextFile(sramConfigPath()), "old: file\n");
    EXPECT_EQ(readTextFile(usbConfigPath()), newFile_);
    EXPECT_FALSE(fs::exists(stampedUsbPath()));
    // One entry in the folder means the old file and nothing else, neither the partial copy nor
    // the file that was set aside.
    EXPECT_EQ(std::distance(fs::directory_iterator(sramFolder()), fs::directory_iterator()), 1);
    for (const std::string& line : log.drain(300ms))
        EXPECT_EQ(line.find("updated"), std::string::npos) << line;
    // A negative subcode means that no particular alarm is looked for. It does not assert that the
    // history is empty.
    if (c.alarmSubcode >= 0)
    {
        std::optional<sim::AlarmRecord> alarm = configAlarm(c.alarmSubcode);
        ASSERT_TRUE(alarm.has_value());
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, ConfigUsbFaultTest,
                         ::testing::Values(ImportFaultCase{"CreateFails", "qvCreate", 1},
                                           ImportFaultCase{"WriteFails", "qvWrite", 2},
                                           ImportFaultCase{"ReadFails", "qvRead", -1},
                                           ImportFaultCase{"RenameFails", "qvRename", 2},
                                           // The old file is set aside, the copy cannot take its
                                           // place: the old file is put back.
                                           ImportFaultCase{"FinalRenameFails", "qvRename", 2, 1}),
                         [](const ::testing::TestParamInfo<ImportFaultCase>& info)
                         { return info.param.name; });

TEST_F(ConfigTest, NoUsbFileIsNoImport)
{
    LogReceiver log;
    writeTextFile(sramConfigPath(), "old: file\n");
    Ros_ConfigFile_CheckUsbForNewConfigFile();
    EXPECT_EQ(readTextFile(sramConfigPath()), "old: file\n");
    ASSERT_TRUE(log.waitFor("No new configuration file found on CX417 USB drive.", 1s).has_value());
}

//-----------------------------------------------------------------------------
// Validation
//-----------------------------------------------------------------------------

class ConfigValidationTest : public ConfigTest
{
protected:
    void configure(sim::RuntimeSettings& settings) override
    {
        settings.lan2.address = "127.1.2.1";
        settings.lan2.netmask = "255.255.255.0";
        settings.lan2.gateway = "0.0.0.0";
    }
    // The defaults have no agent address, and the critical validation refuses that with subcode
    // 16. The address and port are therefore filled in after the base SetUp, which would otherwise
    // empty them again.
    void SetUp() override
    {
        ConfigTest::SetUp();
        strcpy(cfg().agent_ip_address, privateLan().address.c_str());
        strcpy(cfg().agent_port_number, "8888");
    }
    // A critical failure ends in a fatal alarm instead of a return value, so the validation runs
    // in a controller task whose outcome records either the alarm or a normal finish.
    TaskOutcome validateCritical()
    {
        return runInControllerTask([] { Ros_ConfigFile_ValidateCriticalSettings(); });
    }
};

// Each row makes one change to a configuration that otherwise passes, so the expected subcode and
// message can be traced to that change alone.
struct CriticalCase
{
    const char* name;
    std::function<void()> change;
    int subcode; // -1: passes
    const char* message;
};

class ConfigCriticalTest : public ConfigValidationTest, public ::testing::WithParamInterface<CriticalCase>
{
};

TEST_P(ConfigCriticalTest, StopsOnTheFirstFailure)
{
    const CriticalCase& c = GetParam();
    c.change();
    TaskOutcome outcome = validateCritical();
    if (c.subcode < 0)
    {
        EXPECT_TRUE(outcome.finished);
        // The message reads outcome.fatal only if the expectation fails, that is, when there is an
        // alarm to read. googletest does not evaluate the streamed text otherwise.
        EXPECT_FALSE(outcome.fatal.has_value()) << outcome.fatal->text;
        return;
    }
    ASSERT_TRUE(outcome.fatal.has_value());
    EXPECT_EQ(outcome.fatal->subcode, c.subcode);
    EXPECT_EQ(outcome.fatal->text, c.message);
}

// Most limits are tested from both sides. Domain 101 passes and 102 does not; ports 1 and 65535
// pass, 0 and 65536 do not. A job name may have 32 characters but no path separator, drive colon
// or line end.
INSTANTIATE_TEST_SUITE_P(
    Cases, ConfigCriticalTest,
    ::testing::Values(
        CriticalCase{"Defaults", [] {}, -1, ""},
        CriticalCase{"Domain101", [] { cfg().ros_domain_id = 101; }, -1, ""},
        CriticalCase{"Domain102", [] { cfg().ros_domain_id = 102; }, 15, "Domain ID (102) invalid"},
        CriticalCase{"DomainMinus1", [] { cfg().ros_domain_id = -1; }, 15, "Domain ID (-1) invalid"},
        CriticalCase{"NoAgentAddress", [] { cfg().agent_ip_address[0] = '\0'; }, 16, "Missing Agent IP/Port"},
        CriticalCase{"NoAgentPort", [] { cfg().agent_port_number[0] = '\0'; }, 16, "Missing Agent IP/Port"},
        CriticalCase{"PortNotANumber", [] { strcpy(cfg().agent_port_number, "abc"); }, 16,
                     "Agent port invalid"},
        CriticalCase{"PortWithTrailingText", [] { strcpy(cfg().agent_port_number, "8888x"); }, 16,
                     "Agent port invalid"},
        CriticalCase{"Port0", [] { strcpy(cfg().agent_port_number, "0"); }, 16, "Agent port invalid"},
        CriticalCase{"Port65536", [] { strcpy(cfg().agent_port_number, "65536"); }, 16, "Agent port invalid"},
        CriticalCase{"Port99999", [] { strcpy(cfg().agent_port_number, "99999"); }, 16, "Agent port invalid"},
        CriticalCase{"PortNegative", [] { strcpy(cfg().agent_port_number, "-1"); }, 16, "Agent port invalid"},
        CriticalCase{"Port1", [] { strcpy(cfg().agent_port_number, "1"); }, -1, ""},
        CriticalCase{"Port65535", [] { strcpy(cfg().agent_port_number, "65535"); }, -1, ""},
        CriticalCase{"UnreadableAgentAddress", [] { strcpy(cfg().agent_ip_address, "agent.local"); }, 16,
                     "Agent IP address unreadable"},
        CriticalCase{"AgentOnLan2", [] { strcpy(cfg().agent_ip_address, "127.1.2.77"); }, -1, ""},
        CriticalCase{"AgentOnNeither", [] { strcpy(cfg().agent_ip_address, "127.1.3.77"); }, 17,
                     "Agent IP on wrong subnet"},
        CriticalCase{"Lan1Unreadable", [] { sim::failCall("qvNICData", 1); }, 59, "Host on NIC check 1"},
        CriticalCase{"EmptyNodeName", [] { cfg().node_name[0] = '\0'; }, 21, "Must specify node name"},
        CriticalCase{"EmptyJobName", [] { cfg().scriva_job_name[0] = '\0'; }, 22,
                     "Must specify SCRIVA job name"},
        CriticalCase{"JobNameWithSeparator", [] { strcpy(cfg().scriva_job_name, "..\\SYS"); }, 22,
                     "Invalid SCRIVA job name"},
        CriticalCase{"JobNameWithDriveColon", [] { strcpy(cfg().scriva_job_name, "QVUSB0:JOB"); }, 22,
                     "Invalid SCRIVA job name"},
        CriticalCase{"JobNameWithLineEnd", [] { strcpy(cfg().scriva_job_name, "JOB\nEND"); }, 22,
                     "Invalid SCRIVA job name"},
        CriticalCase{"JobName32Characters",
                     [] { strcpy(cfg().scriva_job_name, std::string(32, 'J').c_str()); }, -1, ""}),
    [](const ::testing::TestParamInfo<CriticalCase>& info) { return info.param.name; });

TEST_F(ConfigValidationTest, OverlongJobNameInFileIsCritical)
{
    // Parsing itself reports success; it is the validation that stops with subcode 22. One
    // character fewer passes, as the row JobName32Characters shows.
    ASSERT_TRUE(parse("scriva_job_name: " + std::string(33, 'J') + "\n"));
    TaskOutcome outcome = validateCritical();
    ASSERT_TRUE(outcome.fatal.has_value());
    EXPECT_EQ(outcome.fatal->subcode, 22);
}

// A domain id that is not a whole number is as invalid as one out of range.
struct DomainCase
{
    const char* name;
    const char* text;
    int subcode; // -1: passes
    const char* message;
    // Compared only in the rows that pass. In the others the 0 is a filler, because the validation
    // stops before the id is used.
    int id;
};

class ConfigDomainTest : public ConfigValidationTest, public ::testing::WithParamInterface<DomainCase>
{
};

TEST_P(ConfigDomainTest, FromTheFile)
{
    const DomainCase& c = GetParam();
    // The id goes through the parser here, unlike in ConfigCriticalTest, which sets the number
    // directly. Only this way can text such as 12abc reach the validation.
    ASSERT_TRUE(parse(std::string("ros_domain_id: ") + c.text + "\n"));
    TaskOutcome outcome = validateCritical();
    if (c.subcode < 0)
    {
        EXPECT_TRUE(outcome.finished);
        EXPECT_FALSE(outcome.fatal.has_value()) << outcome.fatal->text;
        EXPECT_EQ(cfg().ros_domain_id, c.id);
        return;
    }
    ASSERT_TRUE(outcome.fatal.has_value());
    EXPECT_EQ(outcome.fatal->subcode, c.subcode);
    EXPECT_EQ(outcome.fatal->text, c.message);
}

// The alarm quotes the text as written, so 12abc appears in full and not as 12. 99999999999 is all
// digits but exceeds 2147483647, the largest 32-bit int, and is refused too. An empty value counts
// as not given and leaves the default 0.
INSTANTIATE_TEST_SUITE_P(
    Cases, ConfigDomainTest,
    ::testing::Values(DomainCase{"Letters", "abc", 15, "Domain ID (abc) invalid", 0},
                      DomainCase{"TrailingLetters", "12abc", 15, "Domain ID (12abc) invalid", 0},
                      DomainCase{"BeyondInt", "99999999999", 15, "Domain ID (99999999999) invalid", 0},
                      DomainCase{"Negative", "-1", 15, "Domain ID (-1) invalid", 0},
                      DomainCase{"Empty", "''", -1, "", 0}, DomainCase{"Seven", "7", -1, "", 7},
                      DomainCase{"Highest", "101", -1, "", 101}),
    [](const ::testing::TestParamInfo<DomainCase>& info) { return info.param.name; });

// A text longer than its field keeps the field's default and raises 8013 naming the key; the longest
// text that fits is taken whole.
TEST_F(ConfigTest, OverlongTextsKeepTheirDefaultWithAnAlarm)
{
    struct Row
    {
        const char* key;
        char* field;
        size_t size;
    };
    // Each row points into the global settings and takes its size from the field itself, so the
    // lengths tested below follow the struct when a field is resized.
    const Row rows[] = {
        {"node_name", cfg().node_name, sizeof(cfg().node_name)},
        {"node_namespace", cfg().node_namespace, sizeof(cfg().node_namespace)},
        {"remap_rules", cfg().remap_rules, sizeof(cfg().remap_rules)},
        {"agent_ip_address", cfg().agent_ip_address, sizeof(cfg().agent_ip_address)},
        {"agent_port_number", cfg().agent_port_number, sizeof(cfg().agent_port_number)},
        {"tf_frame_prefix", cfg().tf_frame_prefix, sizeof(cfg().tf_frame_prefix)},
        {"scriva_job_name", cfg().scriva_job_name, sizeof(cfg().scriva_job_name)},
    };
    for (const Row& r : rows)
    {
        SCOPED_TRACE(r.key);
        // Starts each row from the defaults, because the row before has replaced its field with a
        // long text. The alarm history is not cleared, which is why the counts below are relative
        // to alarmsBefore.
        Ros_ConfigFile_SetAllDefaultValues();
        Ros_ConfigFile_ResetParseState();
        const std::string before = r.field;
        size_t alarmsBefore = alarmsNumbered(8013).size();
        // A text of exactly the field's size is the shortest one that does not fit, since the
        // terminating zero needs a byte as well. In a field of 32 bytes, 32 characters are refused
        // and 31 are taken.
        ASSERT_TRUE(parse(std::string(r.key) + ": " + std::string(r.size, 'v') + "\n"));
        EXPECT_EQ(std::string(r.field), before);
        std::vector<sim::AlarmRecord> alarms = alarmsNumbered(8013);
        ASSERT_EQ(alarms.size(), alarmsBefore + 1);
        EXPECT_EQ(alarms.back().subcode, 17);
        EXPECT_EQ(alarms.back().text, std::string("Too long: ") + r.key);

        // One character less, parsed without a reset in between: the refusal must not block a
        // later valid text for the same key, and the alarm count must stay where it was.
        ASSERT_TRUE(parse(std::string(r.key) + ": " + std::string(r.size - 1, 'w') + "\n"));
        EXPECT_EQ(std::string(r.field), std::string(r.size - 1, 'w'));
        EXPECT_EQ(alarmsNumbered(8013).size(), alarmsBefore + 1);
    }
}

struct HostCase
{
    const char* name;
    const char* address;
    const char* netmask;
    const char* gateway;
    const char* host;
    bool onNetwork;
};

// Derives from RuntimeTest and not from ConfigTest because the function under test gets the host
// and the port as arguments and the network data from the simulated LAN2. The settings play no
// part.
class HostOnNetworkTest : public RuntimeTest, public ::testing::WithParamInterface<HostCase>
{
protected:
    void configure(sim::RuntimeSettings& settings) override
    {
        settings.lan2.address = GetParam().address;
        settings.lan2.netmask = GetParam().netmask;
        settings.lan2.gateway = GetParam().gateway;
    }
};

TEST_P(HostOnNetworkTest, Answers)
{
    // Starts with the opposite of the expected answer, so a call that returns 0 without writing
    // the result fails the test.
    BOOL onNetwork = !GetParam().onNetwork;
    ASSERT_EQ(Ros_ConfigFile_HostOnNetworkInterface(GetParam().host, USER_LAN2, &onNetwork), 0);
    EXPECT_EQ(onNetwork, GetParam().onNetwork ? TRUE : FALSE);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HostOnNetworkTest,
    ::testing::Values(
        HostCase{"SameSubnet", "127.1.2.1", "255.255.255.0", "0.0.0.0", "127.1.2.200", true},
        HostCase{"OtherSubnet", "127.1.2.1", "255.255.255.0", "0.0.0.0", "127.1.3.200", false},
        HostCase{"InsideGatewaySubnet", "127.1.2.1", "255.255.255.0", "127.1.9.1", "127.1.9.33", true},
        HostCase{"OutsideGatewaySubnet", "127.1.2.1", "255.255.255.0", "127.1.9.1", "127.1.8.33", false},
        HostCase{"PortWithoutAddress", "0.0.0.0", "255.255.255.0", "0.0.0.0", "0.0.0.7", false},
        HostCase{"PortWithoutMask", "127.1.2.1", "0.0.0.0", "0.0.0.0", "10.0.0.1", false}),
    [](const ::testing::TestParamInfo<HostCase>& info) { return info.param.name; });

TEST_F(ConfigValidationTest, HostCheckReportsUnreadablePort)
{
    sim::failCall("qvNICData", 1, 5);
    BOOL onNetwork = TRUE;
    EXPECT_NE(Ros_ConfigFile_HostOnNetworkInterface("127.1.2.3", USER_LAN2, &onNetwork), 0);
    // On an error the result is left as it was, here TRUE, so a caller has to look at the return
    // code before it uses the answer.
    EXPECT_EQ(onNetwork, TRUE);
}

// The setting is named by a function that returns its address, which lets one test body change and
// check three different periods.
struct PeriodCase
{
    const char* name;
    int* (*field)();
    int value;
    int expected;
    int alarmSubcode; // -1: none
};

int* executorPeriod()
{
    return &cfg().executor_sleep_period;
}
int* feedbackPeriod()
{
    return &cfg().action_feedback_publisher_period;
}
int* statusPeriod()
{
    return &cfg().controller_status_monitor_period;
}

class ConfigPeriodTest : public ConfigValidationTest, public ::testing::WithParamInterface<PeriodCase>
{
};

TEST_P(ConfigPeriodTest, OutOfRangeRevertsWithAlarm)
{
    const PeriodCase& c = GetParam();
    // With the monitor off, the port selection adds no alarm of its own and cannot end in its
    // fatal alarm 59. What is counted below then comes from the periods, and the call can run
    // without a controller task.
    cfg().userlan_monitor_enabled = FALSE;
    *c.field() = c.value;
    LogReceiver log;
    Ros_ConfigFile_ValidateNonCriticalSettings();
    EXPECT_EQ(*c.field(), c.expected);
    if (c.alarmSubcode < 0)
    {
        EXPECT_TRUE(sim::alarmHistory().empty());
        return;
    }
    ASSERT_EQ(alarmsNumbered(8013).size(), 1u);
    EXPECT_EQ(alarmsNumbered(8013)[0].subcode, c.alarmSubcode);
    std::optional<std::string> line = log.waitFor("is invalid; reverting to default of", 1s);
    ASSERT_TRUE(line.has_value());
    // The log must show both the refused and the restored value; for Executor101 that is " value
    // 101 is invalid; reverting to default of 10".
    EXPECT_NE(line->find(" value " + std::to_string(c.value) + " is invalid; reverting to default of " +
                         std::to_string(c.expected)),
              std::string::npos)
        << *line;
}

// The rows for the executor period test both ends of the range: 1 and 100 are kept, 0 and 101 go
// back to 10. Each period has its own default and its own subcode, 5, 6 or 7.
INSTANTIATE_TEST_SUITE_P(Cases, ConfigPeriodTest,
                         ::testing::Values(PeriodCase{"Executor0", executorPeriod, 0, 10, 5},
                                           PeriodCase{"Executor101", executorPeriod, 101, 10, 5},
                                           PeriodCase{"Executor1", executorPeriod, 1, 1, -1},
                                           PeriodCase{"Executor100", executorPeriod, 100, 100, -1},
                                           PeriodCase{"FeedbackNegative", feedbackPeriod, -5, 20, 6},
                                           PeriodCase{"Status101", statusPeriod, 101, 10, 7}),
                         [](const ::testing::TestParamInfo<PeriodCase>& info) { return info.param.name; });

// One row of the monitor's port selection, before and after the validation. Ports 1 and 2 are the
// LAN ports, -1 asks for detection, and -2 is what the parser stores for a word it does not know.
struct PortCase
{
    const char* name;
    BOOL enabled;
    int port;
    const char* agent;
    BOOL enabledAfter;
    int portAfter;
    int alarmSubcode;
};

class ConfigPortTest : public ConfigValidationTest, public ::testing::WithParamInterface<PortCase>
{
};

TEST_P(ConfigPortTest, SelectsTheMonitoredPort)
{
    const PortCase& c = GetParam();
    cfg().userlan_monitor_enabled = c.enabled;
    cfg().userlan_monitor_port = c.port;
    // An empty agent stands for the fixture's own LAN1 address. That address is asked for at run
    // time, so it cannot be written into the table as a constant.
    strcpy(cfg().agent_ip_address, c.agent[0] ? c.agent : privateLan().address.c_str());
    TaskOutcome outcome = runInControllerTask([] { Ros_ConfigFile_ValidateNonCriticalSettings(); });
    ASSERT_TRUE(outcome.finished);
    EXPECT_EQ(cfg().userlan_monitor_enabled, c.enabledAfter);
    EXPECT_EQ(cfg().userlan_monitor_port, c.portAfter);
    if (c.alarmSubcode < 0)
        EXPECT_TRUE(sim::alarmHistory().empty());
    else
    {
        ASSERT_EQ(alarmsNumbered(8013).size(), 1u);
        EXPECT_EQ(alarmsNumbered(8013)[0].subcode, c.alarmSubcode);
    }
}

// Detection writes the port that reaches the agent. If neither does, or the value is -2, the
// monitor is switched off with alarm 14 or 13, and the port number stays as it was. With the
// monitor already off, -1 remains and nothing is detected.
INSTANTIATE_TEST_SUITE_P(Cases, ConfigPortTest,
                         ::testing::Values(PortCase{"DetectLan1", TRUE, -1, "", TRUE, 1, -1},
                                           PortCase{"DetectLan2", TRUE, -1, "127.1.2.9", TRUE, 2, -1},
                                           PortCase{"DetectNone", TRUE, -1, "127.1.3.9", FALSE, -1, 14},
                                           PortCase{"Configured2", TRUE, 2, "", TRUE, 2, -1},
                                           PortCase{"Unrecognised", TRUE, -2, "", FALSE, -2, 13},
                                           PortCase{"DisabledUntouched", FALSE, -1, "", FALSE, -1, -1}),
                         [](const ::testing::TestParamInfo<PortCase>& info) { return info.param.name; });

TEST_F(ConfigValidationTest, AutoDetectStopsWhenLan1Unreadable)
{
    sim::failCall("qvNICData", 1);
    TaskOutcome outcome = runInControllerTask([] { Ros_ConfigFile_ValidateNonCriticalSettings(); });
    ASSERT_TRUE(outcome.fatal.has_value());
    EXPECT_EQ(outcome.fatal->subcode, 59);
    // The critical validation raises the same subcode 59 for an unreadable LAN1. The added word
    // auto-detect is what tells the two places apart.
    EXPECT_EQ(outcome.fatal->text, "Host on NIC check 1 auto-detect");
}

//-----------------------------------------------------------------------------
// Printout and QoS
//-----------------------------------------------------------------------------

TEST_F(ConfigTest, PrintoutMatchesGoldenText)
{
    ASSERT_TRUE(parse(validConfig("node_namespace: /plant\nremap_rules: 'a:=b'\n"
                                  "joint_names:\n- [j1, j2]\n- [k1]\n"
                                  "userlan_monitor_port: USER_LAN2\n")));
    // Opened only after the parse, which logs lines of its own for some keys. The exact comparison
    // at the end allows nothing but the printout.
    LogReceiver log;
    Ros_ConfigFile_PrintActiveConfiguration(&g_nodeConfigSettings);
    std::vector<std::string> lines;
    for (const std::string& line : log.drain(300ms))
        lines.push_back(stripStamp(line));

    std::vector<std::string> golden = {
        "Config: ros_domain_id = 0",
        "Config: node_name = 'torvane_1a_2b_3c'",
        "Config: node_namespace = '/plant'",
        "Config: remap_rules = 'a:=b'",
        "Config: agent_ip_address = '" + privateLan().address + "'",
        "Config: agent_port_number = '8888'",
        "Config: sync_timeclock_with_agent = 1",
        "Config: namespace_tf = 1",
        "Config: publish_tf = 1",
        "List of configured joint names:",
    };
    // The printout shows the whole table, eight groups of eight, including those that are not
    // configured. A separator precedes each group, and an unused slot appears as a bare x, so it
    // cannot be confused with a joint named 'x'.
    for (int group = 0; group < 8; group++)
    {
        golden.push_back("---");
        for (int joint = 0; joint < 8; joint++)
        {
            if (group == 0 && joint < 2)
                golden.push_back(joint == 0 ? "'j1'" : "'j2'");
            else if (group == 1 && joint == 0)
                golden.push_back("'k1'");
            else
                golden.push_back("x");
        }
    }
    std::vector<std::string> tail = {
        "---",
        "Config: logging.log_to_stdout = 0",
        "Config: update_periods.executor_sleep_period = 10",
        "Config: update_periods.action_feedback_publisher_period = 20",
        "Config: update_periods.controller_status_monitor_period = 10",
        "Config: publisher_qos.robot_status = 'sensor_data'",
        "Config: publisher_qos.joint_states = 'sensor_data'",
        "Config: publisher_qos.tf = 'default'",
        "Config: tf_frame_prefix = ''",
        "Config: stop_motion_on_disconnect = 1",
        "Config: scriva_job_name = 'INIT_ROS'",
        "Config: allow_custom_scriva_job = 0",
        "Config: userlan_monitor_enabled = 1",
        "Config: userlan_monitor_port = 2",
        "Config: ignore_missing_calib_data = 0",
    };
    golden.insert(golden.end(), tail.begin(), tail.end());
    // Checks the expected text itself: 10 lines before the table, 8 groups of 9 lines each, which
    // is 72, and 15 lines after it add up to 97. A new setting in the printout changes this number
    // too.
    ASSERT_EQ(golden.size(), 97u);
    EXPECT_EQ(lines, golden);
}

// Needs no fixture, since both functions depend only on their argument and use neither the
// settings nor the runtime.
TEST(ConfigQosTest, SettingsMapToStandardProfiles)
{
    struct Case
    {
        // Held as a plain int so that the table can also contain 0 and 7, which match no profile.
        // Both must give the unknown profile and its name rather than a null pointer.
        int setting;
        const rmw_qos_profile_t* profile;
        const char* name;
    };
    const Case cases[] = {
        {QOS_SENSOR_DATA, &rmw_qos_profile_sensor_data, "sensor_data"},
        {QOS_PARAMETERS, &rmw_qos_profile_parameters, "parameters"},
        {QOS_DEFAULT, &rmw_qos_profile_default, "default"},
        {QOS_SERVICES_DEFAULT, &rmw_qos_profile_services_default, "services"},
        {QOS_PARAMETER_EVENTS, &rmw_qos_profile_parameter_events, "parameter_events"},
        {QOS_SYSTEM_DEFAULT, &rmw_qos_profile_system_default, "system_default"},
        {0, &rmw_qos_profile_unknown, "unknown"},
        {7, &rmw_qos_profile_unknown, "unknown"},
    };
    for (const Case& c : cases)
    {
        auto setting = static_cast<Rmw_Qos_ProfileSetting>(c.setting);
        // The standard profiles are constants defined in the header, one copy per translation unit.
        const rmw_qos_profile_t* profile = Ros_ConfigFile_To_Rmw_Qos_Profile(setting);
        // Asserted rather than expected, because the comparison on the next line reads through the
        // pointer.
        ASSERT_NE(profile, nullptr);
        EXPECT_EQ(std::memcmp(profile, c.profile, sizeof(rmw_qos_profile_t)), 0) << c.setting;
        EXPECT_STREQ(Ros_ConfigFile_Rmw_Qos_ProfileSetting_ToString(setting), c.name) << c.setting;
    }
}

} // namespace
