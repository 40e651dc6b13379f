// The porting shims: heap stand-ins (also inside the private libyaml copy), environment, absolute
// value and the microsecond sleep.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstring>

#include <yaml.h>

#include "quelvo.h"
#include "PortingShims.h"
#include "sim/control.hpp"

namespace
{

// Takes the free heap right after the start as the baseline. Tests that allocate compare with it
// at their end, so a block that was not given back shows up as a difference.
class ShimsTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        sim::start();
        freeAtStart_ = sim::heapFreeBytes();
    }
    void TearDown() override { sim::reset(); }
    uint32_t freeAtStart_ = 0;
};

TEST_F(ShimsTest, HeapShimsUseTheControllerHeap)
{
    auto* block = static_cast<char*>(Ros_Shim_malloc(100));
    ASSERT_NE(block, nullptr);
    // Strictly less than the baseline minus 100: the block costs more than the bytes asked for.
    EXPECT_LT(sim::heapFreeBytes(), freeAtStart_ - 100);
    strcpy(block, "keep");

    block = static_cast<char*>(Ros_Shim_realloc(block, 2000));
    ASSERT_NE(block, nullptr);
    EXPECT_STREQ(block, "keep");

    sim::failNextAllocations(1);
    // The result must not be assigned to block: a failed realloc returns null and leaves the old
    // block valid, and overwriting the pointer would leak it.
    EXPECT_EQ(Ros_Shim_realloc(block, 4000), nullptr);
    EXPECT_STREQ(block, "keep");

    Ros_Shim_free(block);
    // Freeing null must be accepted without counting as a heap fault, which the fault counter
    // below confirms.
    Ros_Shim_free(nullptr);
    EXPECT_EQ(sim::heapFreeBytes(), freeAtStart_);
    EXPECT_EQ(sim::heapFaults(), 0);
    // The shims are silent: exhaustion is reported by the null result only.
    EXPECT_TRUE(sim::alarmHistory().empty());
}

TEST_F(ShimsTest, CallocRefusesZeroAndOverflow)
{
    EXPECT_EQ(Ros_Shim_calloc(0, 8), nullptr);
    EXPECT_EQ(Ros_Shim_calloc(8, 0), nullptr);
    // SIZE_MAX / 4 + 1 is a quarter of the size_t range, so eight times that is twice the range
    // and wraps to 0. The size must be checked before it is multiplied.
    EXPECT_EQ(Ros_Shim_calloc(SIZE_MAX / 4 + 1, 8), nullptr);
    EXPECT_EQ(sim::heapFreeBytes(), freeAtStart_);

    auto* block = static_cast<uint8_t*>(Ros_Shim_calloc(10, 10));
    ASSERT_NE(block, nullptr);
    for (int i = 0; i < 100; i++)
        EXPECT_EQ(block[i], 0);
    Ros_Shim_free(block);
}

TEST_F(ShimsTest, EnvironmentCannotChange)
{
    // errno is seeded with a value other than the expected one in both halves, so the 12 after
    // setenv and the 0 after unsetenv must have been written by the shims. Both calls return -1
    // even though unsetenv leaves errno at 0.
    errno = 0;
    EXPECT_EQ(Ros_Shim_setenv("ROS_DOMAIN_ID", "3", 1), -1);
    EXPECT_EQ(errno, 12);
    errno = 5;
    EXPECT_EQ(Ros_Shim_unsetenv("ROS_DOMAIN_ID"), -1);
    EXPECT_EQ(errno, 0);
}

TEST_F(ShimsTest, AbsoluteValueAndBoundedLength)
{
    EXPECT_EQ(Ros_Shim_llabs(-42), 42);
    EXPECT_EQ(Ros_Shim_llabs(42), 42);
    // The smallest value has no positive counterpart in long long and comes back unchanged, so a
    // caller can still get a negative result.
    EXPECT_EQ(Ros_Shim_llabs(LLONG_MIN), LLONG_MIN);
    EXPECT_EQ(Ros_Shim_strnlen("abcdef", 4), 4u);
    EXPECT_EQ(Ros_Shim_strnlen("ab", 4), 2u);
    EXPECT_EQ(Ros_Shim_strnlen("", 4), 0u);
}

TEST_F(ShimsTest, UsleepSplitsSecondsAndNanoseconds)
{
    using clock = std::chrono::steady_clock;
    auto start = clock::now();
    EXPECT_EQ(Ros_Shim_usleep(0), 0);
    EXPECT_LT(clock::now() - start, std::chrono::milliseconds(5));

    // Whole seconds and the rest in nanoseconds: 1.25 s must not become 1 s or 0.25 s.
    start = clock::now();
    EXPECT_EQ(Ros_Shim_usleep(1250000), 0);
    auto slept = std::chrono::duration_cast<std::chrono::milliseconds>(clock::now() - start).count();
    // 1,250,000 microseconds are 1 s and 250,000,000 ns. The lower limit catches a lost part, the
    // upper one leaves 250 ms for scheduling.
    EXPECT_GE(slept, 1250);
    EXPECT_LT(slept, 1500);
}

TEST_F(ShimsTest, LibyamlAllocatesFromTheControllerHeap)
{
    const char* document = "a: [1, 2, 3]\nb: {c: d}\n";
    yaml_parser_t parser;
    ASSERT_TRUE(yaml_parser_initialize(&parser));
    // Initialising the parser already allocates its buffers. The drop in free heap shows that
    // libyaml's own allocations come from the controller heap.
    EXPECT_LT(sim::heapFreeBytes(), freeAtStart_);
    yaml_parser_set_input_string(&parser, reinterpret_cast<const unsigned char*>(document), strlen(document));

    yaml_event_t event;
    int scalars = 0;
    do
    {
        ASSERT_TRUE(yaml_parser_parse(&parser, &event));
        if (event.type == YAML_SCALAR_EVENT)
            scalars++;
        // Copied first, because yaml_event_delete() clears the event along with its type, and the
        // loop still needs the type to recognise the end of the stream.
        yaml_event_type_t type = event.type;
        yaml_event_delete(&event);
        if (type == YAML_STREAM_END_EVENT)
            break;
    } while (true);
    yaml_parser_delete(&parser);

    // Keys count as scalars too: a, 1, 2, 3, b, c and d make seven.
    EXPECT_EQ(scalars, 7);
    EXPECT_EQ(sim::heapFreeBytes(), freeAtStart_);
    EXPECT_EQ(sim::heapFaults(), 0);
}

} // namespace
