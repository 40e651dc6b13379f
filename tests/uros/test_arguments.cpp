// ROS argument parsing, remap rules and name expansion, against the behaviour of the ROS 2 client
// library: the accepted and refused vectors come from its own test suite.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <rcutils/types/string_map.h>

#include "rcl/arguments.h"
#include "rcl/error_handling.h"
#include "rcl/expand_topic_name.h"
#include "rcl/remap.h"
#include "rcl/validate_topic_name.h"
#include "rmw/validate_full_topic_name.h"
#include "rmw/validate_namespace.h"
#include "rmw/validate_node_name.h"

namespace
{

// Checks how command-line words become remap rules, how those rules rewrite names, and which names
// are accepted or expanded. The parsing tables go through parse(), which creates and frees one
// argument object per vector and hands back only the return code and the counts. The Remap fixture
// instead keeps its rules in args_ over several lookups, which all pass through result(), and
// frees them in TearDown(). The expansion and validation tests are tables of their own and need no
// parsed arguments.
struct Parsed
{
    rcl_ret_t ret;
    int unparsed_ros;
    int unparsed;
    int rules;
};

// Each call works on a fresh object, so one vector cannot influence the next. The checks inside
// are EXPECT ones because gtest's ASSERT macros need a function that returns void.
Parsed parse(const std::vector<const char*>& argv)
{
    rcl_arguments_t args = rcl_get_zero_initialized_arguments();
    rcl_ret_t ret = rcl_parse_arguments(static_cast<int>(argv.size()), argv.data(),
                                        rcutils_get_default_allocator(), &args);
    // The counts stay at -1, which no real count can be, when the vector is refused.
    Parsed out{ret, -1, -1, -1};
    if (ret == RCL_RET_OK)
    {
        out.unparsed_ros = rcl_arguments_get_count_unparsed_ros(&args);
        out.unparsed = rcl_arguments_get_count_unparsed(&args);
        out.rules = rcl_arguments_get_count_remap_rules(&args);
        // The counts are read from args, so it can be finalised only after them.
        EXPECT_EQ(RCL_RET_OK, rcl_arguments_fini(&args));
    }
    else
    {
        EXPECT_EQ(nullptr, args.impl) << "a refused vector must leave the output untouched";
    }
    // The error message is kept per thread; clearing it stops a refused vector from leaving its
    // message behind for the next case.
    rcl_reset_error();
    return out;
}

// Puts quotes around each word so that spaces inside one stay visible: {"-r", "f oo:=/bar"}
// becomes '-r' 'f oo:=/bar'. An empty vector gives an empty string.
std::string describe(const std::vector<const char*>& argv)
{
    std::string s;
    for (const char* a : argv)
    {
        s += std::string("'") + a + "' ";
    }
    return s;
}

// For a refused vector the second flag is not looked at, since there are no counts to compare;
// such rows carry false.
struct ArgsCase
{
    std::vector<const char*> argv;
    bool valid; // rcl_parse_arguments returns OK
    bool known; // ... and every ROS argument was understood
};

TEST(ParseArguments, AcceptsAndRefusesAsRclDoes)
{
    // The same text can fall into different groups depending on the flag before it:
    // __node:=node_name is a rule after -r, but without the flag it is accepted and counted as not
    // understood. One bad rule refuses the whole vector, as good:=rule followed by bad:= shows.
    // The row without words is valid too.
    const std::vector<ArgsCase> cases = {
        // remap rules
        {{"--ros-args", "-r", "__node:=node_name"}, true, true},
        {{"--ros-args", "-r", "old_name:__node:=node_name"}, true, true},
        {{"--ros-args", "-r", "old_name:__node:=nodename123"}, true, true},
        {{"--ros-args", "-r", "__name:=nodename123"}, true, true},
        {{"--ros-args", "-r", "__ns:=/foo/bar"}, true, true},
        {{"--ros-args", "-r", "__ns:=/"}, true, true},
        {{"--ros-args", "-r", "__ns:=/foo/"}, true, true},
        {{"--ros-args", "-r", "_:=kq"}, true, true},
        {{"--ros-args", "-r", "nodename:__ns:=/foobar"}, true, true},
        {{"--ros-args", "-r", "foo:=bar"}, true, true},
        {{"--ros-args", "--remap", "foo:=bar"}, true, true},
        {{"--ros-args", "-r", "~/foo:=~/bar"}, true, true},
        {{"--ros-args", "-r", "/foo/bar:=bar"}, true, true},
        {{"--ros-args", "-r", "foo:=/bar"}, true, true},
        {{"--ros-args", "-r", "/foo123:=/bar123"}, true, true},
        {{"--ros-args", "-r", "node:/foo123:=/bar123"}, true, true},
        {{"--ros-args", "-r", "rostopic:=/foo/bar"}, true, true},
        {{"--ros-args", "-r", "rosservice:=baz"}, true, true},
        {{"--ros-args", "-r", "rostopic://rostopic:=rosservice"}, true, true},
        {{"--ros-args", "-r", "rostopic:///rosservice:=rostopic"}, true, true},
        {{"--ros-args", "-r", "rostopic:///foo/bar:=baz"}, true, true},
        {{"--ros-args", "-r", "rosservice://foo:=bar", "--"}, true, true},
        {{"--ros-args", "-r", "a:=b", "-r", "c:=d", "--"}, true, true},
        {{"--ros-args", "--"}, true, true},
        {{"--ros-args"}, true, true},
        {{}, true, true},
        // other flags the parser understands
        {{"--ros-args", "-p", "foo:=bar"}, true, true},
        {{"--ros-args", "-p", "foo.bar:=bar"}, true, true},
        {{"--ros-args", "-p", "node:foo:=bar"}, true, true},
        {{"--ros-args", "-p", "fizz123:=buzz456"}, true, true},
        {{"--ros-args", "--log-config-file", "file.config"}, true, true},
        {{"--ros-args", "--log-level", "UNSET"}, true, true},
        {{"--ros-args", "--log-level", "DEBUG"}, true, true},
        {{"--ros-args", "--log-level", "Info"}, true, true},
        {{"--ros-args", "--log-level", "rcl:=debug"}, true, true},
        {{"--ros-args", "--enable-rosout-logs"}, true, true},
        {{"--ros-args", "--disable-stdout-logs"}, true, true},
        {{"--ros-args", "--disable-external-lib-logs"}, true, true},
        {{"--ros-args", "-e", "/enclave"}, true, true},
        // understood by nobody, yet no reason to fail
        {{"--ros-args", "--custom-ros-arg"}, true, false},
        {{"--ros-args", "__node:=node_name"}, true, false},
        {{"--ros-args", "old_name:__node:=node_name"}, true, false},
        {{"--ros-args", "/foo/bar:=bar"}, true, false},
        {{"--ros-args", "file_name.yaml"}, true, false},
        {{"--ros-args", "--log", "foo"}, true, false},
        {{"--ros-args", "stdout-logs"}, true, false},
        // refused
        {{"--ros-args", "-r"}, false, false},
        {{"--ros-args", "--remap"}, false, false},
        {{"--ros-args", "-r", ":"}, false, false},
        {{"--ros-args", "-r", "1"}, false, false},
        {{"--ros-args", "-r", "~"}, false, false},
        {{"--ros-args", "-r", ":="}, false, false},
        {{"--ros-args", "-r", "foo:="}, false, false},
        {{"--ros-args", "-r", ":=bar"}, false, false},
        {{"--ros-args", "-r", "::="}, false, false},
        {{"--ros-args", "-r", "1:="}, false, false},
        {{"--ros-args", "-r", "~:="}, false, false},
        {{"--ros-args", "-r", "__node:="}, false, false},
        {{"--ros-args", "-r", "__node:=/foo/bar"}, false, false},
        {{"--ros-args", "-r", "__ns:="}, false, false},
        {{"--ros-args", "-r", "__ns:=foo"}, false, false},
        {{"--ros-args", "-r", ":__node:=nodename"}, false, false},
        {{"--ros-args", "-r", "~:__node:=nodename"}, false, false},
        {{"--ros-args", "-r", "}foo:=/bar"}, false, false},
        {{"--ros-args", "-r", "f oo:=/bar"}, false, false},
        {{"--ros-args", "-r", "foo:=/b ar"}, false, false},
        {{"--ros-args", "-r", "f{oo:=/bar"}, false, false},
        {{"--ros-args", "-r", "foo:=/b}ar"}, false, false},
        {{"--ros-args", "-r", "rostopic://:=rosservice"}, false, false},
        {{"--ros-args", "-r", "rostopic::=rosservice"}, false, false},
        {{"--ros-args", "-r", "foo__bar:=baz"}, false, false},
        {{"--ros-args", "-r", "foo:=1bar"}, false, false},
        {{"--ros-args", "-r", "foo/:=bar"}, false, false},
        {{"--ros-args", "-r", "*:=bar"}, false, false},
        {{"--ros-args", "-r", "foo:=\\1"}, false, false},
        {{"--ros-args", "-r", "good:=rule", "-r", "bad:="}, false, false},
        {{"--ros-args", "-p"}, false, false},
        {{"--ros-args", "-p", ":="}, false, false},
        {{"--ros-args", "-p", "foo:="}, false, false},
        {{"--ros-args", "-p", ":=bar"}, false, false},
        {{"--ros-args", "-p", "1"}, false, false},
        {{"--ros-args", "-p", "__node:=/foo/bar"}, false, false},
        {{"--ros-args", "--param", "f oo:=/bar"}, false, false},
        {{"--ros-args", "-e"}, false, false},
        {{"--ros-args", "--enclave"}, false, false},
        {{"--ros-args", "--params-file"}, false, false},
        {{"--ros-args", "--log-config-file"}, false, false},
        {{"--ros-args", "--log-level"}, false, false},
        {{"--ros-args", "--log-level", "foo"}, false, false},
    };
    for (const ArgsCase& c : cases)
    {
        Parsed p = parse(c.argv);
        EXPECT_EQ(c.valid, p.ret == RCL_RET_OK) << describe(c.argv) << "returned " << p.ret;
        if (c.valid)
        {
            // Only the comparison with zero matters here, so a row need not say how many words
            // were left over.
            EXPECT_EQ(c.known, p.unparsed_ros == 0) << describe(c.argv);
        }
        else
        {
            // A refusal must carry this very code; a failure for another reason, such as a bad
            // argument, does not pass.
            EXPECT_EQ(RCL_RET_INVALID_ROS_ARGS, p.ret) << describe(c.argv);
        }
    }
}

TEST(ParseArguments, RefusesBadCallsAndCountsWhatItKeeps)
{
    // Has to stay zero-initialised through the two refused calls, because the successful parse
    // further down takes the same object.
    rcl_arguments_t args = rcl_get_zero_initialized_arguments();
    const char* argv[] = {"prog", "old:=new", "--ros-args", "-r", "a:=b", "--", "plain"};
    EXPECT_EQ(RCL_RET_INVALID_ARGUMENT,
              rcl_parse_arguments(-1, argv, rcutils_get_default_allocator(), &args));
    // A null array is refused when the count says there is a word to read.
    EXPECT_EQ(RCL_RET_INVALID_ARGUMENT,
              rcl_parse_arguments(1, nullptr, rcutils_get_default_allocator(), &args));
    rcl_reset_error();

    // Outside --ros-args a bare rule is still a rule (its old form); other words stay the program's.
    Parsed p = parse({argv, argv + 7});
    // Without success the counts would be -1 and the next two checks would say nothing about
    // counting.
    ASSERT_EQ(RCL_RET_OK, p.ret);
    // The two are old:=new, from before --ros-args, and a:=b, given with -r. The "--" ends the ROS
    // section, which is why "plain" belongs to the program again.
    EXPECT_EQ(2, p.rules);
    EXPECT_EQ(2, p.unparsed); // "prog" and "plain"

    // Parsed directly rather than through parse(), which would already have finalised the object
    // that the following steps need.
    ASSERT_EQ(RCL_RET_OK, rcl_parse_arguments(7, argv, rcutils_get_default_allocator(), &args));
    // The refusal must also leave the first result intact: the copy made from it below still has
    // to count two rules.
    EXPECT_EQ(RCL_RET_INVALID_ARGUMENT, rcl_parse_arguments(7, argv, rcutils_get_default_allocator(), &args))
        << "output that is not zero-initialised is refused";
    rcl_reset_error();
    // The target of a copy must start zero-initialised, just like the output of a parse.
    rcl_arguments_t copy = rcl_get_zero_initialized_arguments();
    ASSERT_EQ(RCL_RET_OK, rcl_arguments_copy(&args, &copy));
    EXPECT_EQ(2, rcl_arguments_get_count_remap_rules(&copy));
    EXPECT_EQ(RCL_RET_OK, rcl_arguments_fini(&copy));
    // Succeeds after the copy has been finalised, so each of the two owns its own storage.
    EXPECT_EQ(RCL_RET_OK, rcl_arguments_fini(&args));
    EXPECT_EQ(RCL_RET_ERROR, rcl_arguments_fini(&args)) << "finalising twice is reported";
    rcl_reset_error();
}

// Holds one set of parsed rules per test. A test calls rules() once and then looks names up; a
// second call would be refused, because args_ is no longer zero-initialised.
class Remap : public ::testing::Test
{
protected:
    void SetUp() override { args_ = rcl_get_zero_initialized_arguments(); }
    void TearDown() override
    {
        // Finalising an object that holds nothing is reported as an error, so a test whose rules
        // were never parsed must skip it.
        if (args_.impl)
        {
            EXPECT_EQ(RCL_RET_OK, rcl_arguments_fini(&args_));
        }
    }

    // Puts -r before each word, so {"a:=b", "c:=d"} is parsed as --ros-args -r a:=b -r c:=d. The
    // order is kept, and it decides which rule wins when several match.
    void rules(std::vector<const char*> words)
    {
        std::vector<const char*> argv{"--ros-args"};
        for (const char* w : words)
        {
            argv.push_back("-r");
            argv.push_back(w);
        }
        ASSERT_EQ(RCL_RET_OK, rcl_parse_arguments(static_cast<int>(argv.size()), argv.data(),
                                                  rcutils_get_default_allocator(), &args_));
    }

    // The remapped name, or "" when no rule applies.
    template <typename F> std::string result(F call)
    {
        // A lookup without a matching rule still returns OK and leaves this null, so the return
        // code tells errors apart from "no rule". A real name is not empty, which lets "" stand
        // for the second case.
        char* out = nullptr;
        EXPECT_EQ(RCL_RET_OK, call(&out));
        std::string s = out ? out : "";
        rcutils_allocator_t a = rcutils_get_default_allocator();
        // The text was copied into s first, since this frees it. The allocator is the same default
        // one the lookups pass in, and it accepts null.
        a.deallocate(out, a.state);
        return s;
    }

    // The name must already be fully expanded; node and ns serve to expand the rules it is
    // compared with. The null in second place means there are no global arguments, so only args_
    // decides.
    std::string topic(const char* name, const char* node, const char* ns)
    {
        return result(
            [&](char** out) {
                return rcl_remap_topic_name(&args_, nullptr, name, node, ns, rcutils_get_default_allocator(),
                                            out);
            });
    }
    std::string service(const char* name, const char* node, const char* ns)
    {
        return result(
            [&](char** out) {
                return rcl_remap_service_name(&args_, nullptr, name, node, ns,
                                              rcutils_get_default_allocator(), out);
            });
    }
    // Takes no namespace, because a __node rule is chosen by the node's current name alone.
    std::string nodeName(const char* node)
    {
        return result(
            [&](char** out)
            { return rcl_remap_node_name(&args_, nullptr, node, rcutils_get_default_allocator(), out); });
    }
    std::string nodeNamespace(const char* node)
    {
        return result(
            [&](char** out) {
                return rcl_remap_node_namespace(&args_, nullptr, node, rcutils_get_default_allocator(), out);
            });
    }

    // Filled by rules(), read by the lookups and released in TearDown().
    rcl_arguments_t args_;
};

TEST_F(Remap, TopicAndServiceRulesMatchExpandedNames)
{
    // Both sides of a rule are expanded for the asking node before use. For driver in /ns,
    // joint_states becomes /ns/joint_states and its replacement /ns/robot1/joint_states, while
    // ~/private becomes /ns/driver/private and public becomes /ns/public.
    rules({"joint_states:=robot1/joint_states", "rosservice:///ns/reset_error:=/other/reset",
           "rostopic://tf:=/tf_static", "other_node:status:=ignored", "~/private:=public"});
    EXPECT_EQ("/ns/robot1/joint_states", topic("/ns/joint_states", "driver", "/ns"));
    EXPECT_EQ("/ns/robot1/joint_states", service("/ns/joint_states", "driver", "/ns"))
        << "plain rules apply to both";
    EXPECT_EQ("/other/reset", service("/ns/reset_error", "driver", "/ns"));
    EXPECT_EQ("", topic("/ns/reset_error", "driver", "/ns")) << "a service rule leaves topics alone";
    // The replacement is absolute, so the namespace of the original name is dropped.
    EXPECT_EQ("/tf_static", topic("/ns/tf", "driver", "/ns"));
    EXPECT_EQ("", service("/ns/tf", "driver", "/ns")) << "a topic rule leaves services alone";
    EXPECT_EQ("", topic("/ns/status", "driver", "/ns")) << "a rule for another node does not apply";
    EXPECT_EQ("/ns/public", topic("/ns/driver/private", "driver", "/ns"));
    // The last part is the same, but the rule stands for /ns/joint_states, so a name in another
    // namespace does not match.
    EXPECT_EQ("", topic("/elsewhere/joint_states", "driver", "/ns"));
}

TEST_F(Remap, FirstMatchingRuleWins)
{
    // Both rules match /a, and only their order on the command line separates them.
    rules({"a:=first", "a:=second"});
    EXPECT_EQ("/first", topic("/a", "n", "/"));
}

TEST_F(Remap, NodeNameAndNamespaceRules)
{
    // Rules for one node stand before the general ones on purpose. "other" matches both __node
    // rules and gets not_me because that one comes first; in the reverse order it would become
    // renamed.
    rules({"other:__node:=not_me", "__node:=renamed", "driver:__ns:=/cell", "__ns:=/fallback"});
    EXPECT_EQ("renamed", nodeName("driver"));
    EXPECT_EQ("not_me", nodeName("other"));
    // Matched by the name passed in: the rule that renames driver has no effect on this lookup.
    EXPECT_EQ("/cell", nodeNamespace("driver"));
    // No namespace rule names this node, so the general one applies.
    EXPECT_EQ("/fallback", nodeNamespace("renamed"));
}

// A null in the last field marks a row that must fail, where only the return code is compared.
struct ExpandCase
{
    const char* input;
    const char* node;
    const char* ns;
    rcl_ret_t ret;
    const char* expected;
};

TEST(ExpandTopicName, RelativeAbsolutePrivateAndSubstitutions)
{
    // {ns} is replaced by the whole namespace with its leading slash, so "/{ns}/x" in /robot gives
    // "//robot/x"; the doubled slash is left in the result. The root namespace adds no second
    // slash: joint_states in "/" becomes /joint_states. The last two rows have a valid topic and
    // fail on the node name or the namespace.
    const ExpandCase cases[] = {
        {"joint_states", "driver", "/", RCL_RET_OK, "/joint_states"},
        {"joint_states", "driver", "/robot", RCL_RET_OK, "/robot/joint_states"},
        {"ctrl_groups/robot_1/joint_states", "driver", "/robot", RCL_RET_OK,
         "/robot/ctrl_groups/robot_1/joint_states"},
        {"/tf", "driver", "/robot", RCL_RET_OK, "/tf"},
        {"~", "driver", "/robot", RCL_RET_OK, "/robot/driver"},
        {"~/status", "driver", "/", RCL_RET_OK, "/driver/status"},
        {"~/status", "driver", "/robot", RCL_RET_OK, "/robot/driver/status"},
        {"{node}/status", "driver", "/robot", RCL_RET_OK, "/robot/driver/status"},
        {"/{ns}/x", "driver", "/robot", RCL_RET_OK, "//robot/x"},
        {"{unknown}/x", "driver", "/", RCL_RET_UNKNOWN_SUBSTITUTION, nullptr},
        {"", "driver", "/", RCL_RET_TOPIC_NAME_INVALID, nullptr},
        {"trailing/", "driver", "/", RCL_RET_TOPIC_NAME_INVALID, nullptr},
        {"9lives", "driver", "/", RCL_RET_TOPIC_NAME_INVALID, nullptr},
        {"a/~b", "driver", "/", RCL_RET_TOPIC_NAME_INVALID, nullptr},
        {"~ab", "driver", "/", RCL_RET_TOPIC_NAME_INVALID, nullptr},
        {"a-b", "driver", "/", RCL_RET_TOPIC_NAME_INVALID, nullptr},
        {"x", "9driver", "/", RCL_RET_NODE_INVALID_NAME, nullptr},
        {"x", "driver", "robot", RCL_RET_NODE_INVALID_NAMESPACE, nullptr},
    };
    rcutils_allocator_t a = rcutils_get_default_allocator();
    rcutils_string_map_t substitutions = rcutils_get_zero_initialized_string_map();
    // The map stays empty: {node} and {ns} are known without it, and {unknown} fails because
    // nothing defines it.
    ASSERT_EQ(RCUTILS_RET_OK, rcutils_string_map_init(&substitutions, 0, a));
    for (const ExpandCase& c : cases)
    {
        // Starts as null in each round, so the release at the end of the loop is harmless when a
        // case produces no name.
        char* out = nullptr;
        rcl_ret_t ret = rcl_expand_topic_name(c.input, c.node, c.ns, &substitutions, a, &out);
        EXPECT_EQ(c.ret, ret) << "'" << c.input << "' in " << c.ns << " of " << c.node;
        if (c.expected)
        {
            EXPECT_STREQ(c.expected, out) << c.input;
        }
        a.deallocate(out, a.state);
        // Several rows fail on purpose, and their message must not be left for the next call.
        rcl_reset_error();
    }
    EXPECT_EQ(RCUTILS_RET_OK, rcutils_string_map_fini(&substitutions));
}

TEST(ValidateNames, FullTopicNamesNamespacesAndNodeNames)
{
    // One string with the verdict expected from each of the three validators, since a name can be
    // right for one kind and wrong for another.
    struct Case
    {
        const char* name;
        int topic;
        int ns;
        int node;
    };
    // The slash comes on top of the maximum number of letters, so the name is exactly one
    // character too long.
    const std::string long_topic = "/" + std::string(RMW_TOPIC_MAX_NAME_LENGTH, 'a');
    // One letter over the limit. Both strings must outlive the table below, which keeps only
    // pointers to their text.
    const std::string long_node(RMW_NODE_NAME_MAX_NAME_LENGTH + 1, 'a');
    // Where a name breaks several rules, the row shows which one is reported: "1node" as a topic
    // is not absolute, not a token starting with a number, and the long node name as a topic is
    // not absolute either. A lone "/" is valid as a namespace only.
    const Case cases[] = {
        {"/", RMW_TOPIC_INVALID_ENDS_WITH_FORWARD_SLASH, RMW_NAMESPACE_VALID,
         RMW_NODE_NAME_INVALID_CONTAINS_UNALLOWED_CHARACTERS},
        {"/robot/joint_states", RMW_TOPIC_VALID, RMW_NAMESPACE_VALID,
         RMW_NODE_NAME_INVALID_CONTAINS_UNALLOWED_CHARACTERS},
        {"driver_01", RMW_TOPIC_INVALID_NOT_ABSOLUTE, RMW_NAMESPACE_INVALID_NOT_ABSOLUTE,
         RMW_NODE_NAME_VALID},
        {"", RMW_TOPIC_INVALID_IS_EMPTY_STRING, RMW_NAMESPACE_INVALID_IS_EMPTY_STRING,
         RMW_NODE_NAME_INVALID_IS_EMPTY_STRING},
        {"/a/", RMW_TOPIC_INVALID_ENDS_WITH_FORWARD_SLASH, RMW_NAMESPACE_INVALID_ENDS_WITH_FORWARD_SLASH,
         RMW_NODE_NAME_INVALID_CONTAINS_UNALLOWED_CHARACTERS},
        {"/a//b", RMW_TOPIC_INVALID_CONTAINS_REPEATED_FORWARD_SLASH,
         RMW_NAMESPACE_INVALID_CONTAINS_REPEATED_FORWARD_SLASH,
         RMW_NODE_NAME_INVALID_CONTAINS_UNALLOWED_CHARACTERS},
        {"/a/1b", RMW_TOPIC_INVALID_NAME_TOKEN_STARTS_WITH_NUMBER,
         RMW_NAMESPACE_INVALID_NAME_TOKEN_STARTS_WITH_NUMBER,
         RMW_NODE_NAME_INVALID_CONTAINS_UNALLOWED_CHARACTERS},
        {"1node", RMW_TOPIC_INVALID_NOT_ABSOLUTE, RMW_NAMESPACE_INVALID_NOT_ABSOLUTE,
         RMW_NODE_NAME_INVALID_STARTS_WITH_NUMBER},
        {"/a~b", RMW_TOPIC_INVALID_CONTAINS_UNALLOWED_CHARACTERS,
         RMW_NAMESPACE_INVALID_CONTAINS_UNALLOWED_CHARACTERS,
         RMW_NODE_NAME_INVALID_CONTAINS_UNALLOWED_CHARACTERS},
        {long_topic.c_str(), RMW_TOPIC_INVALID_TOO_LONG, RMW_NAMESPACE_INVALID_TOO_LONG,
         RMW_NODE_NAME_INVALID_CONTAINS_UNALLOWED_CHARACTERS},
        {long_node.c_str(), RMW_TOPIC_INVALID_NOT_ABSOLUTE, RMW_NAMESPACE_INVALID_NOT_ABSOLUTE,
         RMW_NODE_NAME_INVALID_TOO_LONG},
    };
    for (const Case& c : cases)
    {
        // The codes for a valid name are zero, so starting at -1 keeps a verdict that was never
        // written from passing as valid.
        int topic = -1, ns = -1, node = -1;
        // The return code only says that the check ran; the verdict is in the output argument. The
        // null means that the position of the offending character is not asked for.
        ASSERT_EQ(RMW_RET_OK, rmw_validate_full_topic_name(c.name, &topic, nullptr));
        ASSERT_EQ(RMW_RET_OK, rmw_validate_namespace(c.name, &ns, nullptr));
        ASSERT_EQ(RMW_RET_OK, rmw_validate_node_name(c.name, &node, nullptr));
        EXPECT_EQ(c.topic, topic) << c.name;
        EXPECT_EQ(c.ns, ns) << c.name;
        EXPECT_EQ(c.node, node) << c.name;
    }
}

} // namespace
