// Remap rules turned into an argument vector: its layout, its limits, and that a refused vector
// leaves nothing allocated and no null entry behind.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "runtime_fixture.hpp"

#include "FauxCommandLineArgs.h"
#include "MemoryAllocation.h"

using namespace runtime_test;

namespace
{

class FauxArgsTest : public RuntimeTest
{
protected:
    std::vector<std::string> entries(char** argv, int argc)
    {
        std::vector<std::string> out;
        for (int i = 0; i < argc; i++)
            out.push_back(argv[i] ? argv[i] : "<null>");
        return out;
    }
};

struct VectorCase
{
    const char* name;
    const char* rules;
    size_t room;
    std::vector<std::string> expected; // empty: -1
};

class FauxArgsVectorTest : public FauxArgsTest, public ::testing::WithParamInterface<VectorCase>
{
};

TEST_P(FauxArgsVectorTest, BuildsTheVectorOrRefusesItWhole)
{
    const VectorCase& c = GetParam();
    uint32_t freeBefore = sim::heapFreeBytes();
    std::vector<char*> argv(c.room + 1, nullptr);
    char sentinel[] = "sentinel";
    argv[c.room] = sentinel;

    int argc = Ros_ConstructFauxArgv(c.rules, argv.data(), c.room);

    EXPECT_EQ(argv[c.room], sentinel) << "written past the room";
    if (c.expected.empty())
    {
        EXPECT_EQ(argc, -1);
        for (size_t i = 0; i < c.room; i++)
            EXPECT_EQ(argv[i], nullptr) << "entry " << i;
    }
    else
    {
        ASSERT_EQ(argc, static_cast<int>(c.expected.size()));
        EXPECT_EQ(entries(argv.data(), argc), c.expected);
        Ros_CleanupFauxArgv(argv.data(), argc);
    }
    EXPECT_EQ(sim::heapFreeBytes(), freeBefore);
}

const std::string r = "-r";
INSTANTIATE_TEST_SUITE_P(
    Cases, FauxArgsVectorTest,
    ::testing::Values(
        VectorCase{"Empty", "", 16, {"--ros-args", "--"}},
        VectorCase{"OneRule", "joint_states:=js", 16, {"--ros-args", r, "joint_states:=js", "--"}},
        VectorCase{
            "TwoRulesWithExtraBlanks", " a:=b   c:=d ", 16, {"--ros-args", r, "a:=b", r, "c:=d", "--"}},
        VectorCase{"SevenRulesFillSixteen",
                   "a:=1 b:=2 c:=3 d:=4 e:=5 f:=6 g:=7",
                   16,
                   {"--ros-args", r, "a:=1", r, "b:=2", r, "c:=3", r, "d:=4", r, "e:=5", r, "f:=6", r, "g:=7",
                    "--"}},
        // An eighth rule has no room: dropping it would remap the node differently than configured.
        VectorCase{"EightRulesRefused", "a:=1 b:=2 c:=3 d:=4 e:=5 f:=6 g:=7 h:=8", 16, {}},
        VectorCase{"NoRoomForEnd", "a:=1", 3, {}}, VectorCase{"RoomBelowTwo", "", 1, {}}),
    [](const ::testing::TestParamInfo<VectorCase>& info) { return info.param.name; });

// Fails the given occurrence of an allocation of the given size made through the driver's allocator.
// (The split's own word copies are never failed: the ROS utility crashes on that itself.)
size_t g_failSize = 0;
int g_failOccurrence = 0;
int g_sizeSeen = 0;
void* failingAllocate(size_t size, void* state)
{
    if (size == g_failSize && ++g_sizeSeen == g_failOccurrence)
        return nullptr;
    return __quelvo_allocate(size, state);
}

struct CopyFailureCase
{
    const char* name;
    size_t size;
    int occurrence;
};

class FauxArgsCopyFailureTest : public FauxArgsTest, public ::testing::WithParamInterface<CopyFailureCase>
{
};

TEST_P(FauxArgsCopyFailureTest, FailedCopyNeverReachesTheParser)
{
    rcutils_allocator_t saved = g_velarix2_Allocator;
    g_velarix2_Allocator.allocate = failingAllocate;
    g_failSize = GetParam().size;
    g_failOccurrence = GetParam().occurrence;
    g_sizeSeen = 0;
    uint32_t freeBefore = sim::heapFreeBytes();

    // The rules have different lengths, so each copy has a size of its own: "a:=b" 5, "cc:=dd" 7.
    char* argv[16] = {};
    int argc = Ros_ConstructFauxArgv("a:=b cc:=dd", argv, 16);
    g_velarix2_Allocator = saved;

    ASSERT_GE(g_sizeSeen, g_failOccurrence) << "the allocation to fail was never made";
    EXPECT_EQ(argc, -1);
    for (int i = 0; i < 16; i++)
        EXPECT_EQ(argv[i], nullptr) << "entry " << i;
    EXPECT_EQ(sim::heapFreeBytes(), freeBefore);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FauxArgsCopyFailureTest,
    ::testing::Values(CopyFailureCase{"Begin", 11, 1}, CopyFailureCase{"FirstRemapFlag", 3, 1},
                      CopyFailureCase{"FirstRule", 5, 1}, CopyFailureCase{"SecondRemapFlag", 3, 2},
                      CopyFailureCase{"SecondRule", 7, 1}, CopyFailureCase{"End", 3, 3}),
    [](const ::testing::TestParamInfo<CopyFailureCase>& info) { return info.param.name; });

TEST_F(FauxArgsTest, CleanupFreesOnlyWhatTheCountCovers)
{
    char* argv[16] = {};
    int argc = Ros_ConstructFauxArgv("a:=b", argv, 16);
    ASSERT_EQ(argc, 4);
    uint32_t freeBuilt = sim::heapFreeBytes();

    Ros_CleanupFauxArgv(argv, 0);
    Ros_CleanupFauxArgv(argv, -1);
    EXPECT_EQ(sim::heapFreeBytes(), freeBuilt);

    // Null entries are skipped.
    char* held = argv[2];
    argv[2] = nullptr;
    Ros_CleanupFauxArgv(argv, 16);
    g_velarix2_Allocator.deallocate(held, nullptr);
    EXPECT_EQ(sim::heapFaults(), 0);
}

} // namespace
