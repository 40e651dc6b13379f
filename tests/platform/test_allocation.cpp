// The driver's allocator over the controller heap: every edge of its four operations, the alarm it
// raises on exhaustion, and its installation as the ROS libraries' default allocator.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <optional>

#include <rcutils/allocator.h>

#include "quelvo.h"
#include "MemoryAllocation.h"
#include "sim/control.hpp"

namespace
{

// Exercises the four function pointers of g_velarix2_Allocator against the simulated controller
// heap. The fixture starts the simulator, installs the allocator and then records the free heap,
// so a test can prove that it gave everything back by comparing with that figure. Failures are
// injected with sim::failNextAllocations, and their trace is read from the alarm history, where
// the subcode tells the operations apart: 0 for allocate, 1 for zero_allocate and 2 for
// reallocate. The simulator is reset after each test, which keeps heap and alarms from leaking
// into the next.
class AllocationTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        sim::start();
        Ros_Allocation_Initialize(&g_velarix2_Allocator);
        // Taken after the installation, so that whatever the start and the installation use does
        // not count as a leak of the test.
        freeAtStart_ = sim::heapFreeBytes();
    }
    void TearDown() override { sim::reset(); }

    // Returns a copy of the first record with alarm number 8012, or nullopt if there is none. A
    // test that expects several such alarms has to walk the history itself.
    static std::optional<sim::AlarmRecord> outOfMemoryAlarm()
    {
        for (const sim::AlarmRecord& alarm : sim::alarmHistory())
        {
            if (alarm.number == 8012)
                return alarm;
        }
        return std::nullopt;
    }

    uint32_t freeAtStart_ = 0;
};

struct NullResultCase
{
    const char* name;
    size_t count;
    size_t size;
    // How many of the following heap allocations the simulator refuses; 0 leaves the heap working,
    // so a null result then comes from the arguments alone.
    int failAllocations;
    // nullopt means that the null result must come without an out-of-memory alarm, as for a
    // request of zero bytes.
    std::optional<int> alarmSubcode;
};

class ZeroAllocateNullTest : public AllocationTest, public ::testing::WithParamInterface<NullResultCase>
{
};

TEST_P(ZeroAllocateNullTest, ReturnsNullWithTheRightAlarm)
{
    const NullResultCase& c = GetParam();
    sim::failNextAllocations(c.failAllocations);

    EXPECT_EQ(g_velarix2_Allocator.zero_allocate(c.count, c.size, nullptr), nullptr);

    std::optional<sim::AlarmRecord> alarm = outOfMemoryAlarm();
    if (c.alarmSubcode)
    {
        ASSERT_TRUE(alarm.has_value());
        EXPECT_EQ(alarm->subcode, *c.alarmSubcode);
        EXPECT_EQ(alarm->text, "Velarix2 OUT OF MEMORY");
    }
    else
        EXPECT_FALSE(alarm.has_value());
    // A refused request must not keep any heap, whichever way it was refused.
    EXPECT_EQ(sim::heapFreeBytes(), freeAtStart_);
}

// With a 64-bit size_t, SIZE_MAX / 2 + 2 is 2^63 + 1, and doubling it wraps to 2. The next case
// multiplies to 2^32 without wrapping there, so it has to be refused for its size. The last asks
// for just 32 bytes and fails through the injected refusal.
INSTANTIATE_TEST_SUITE_P(
    Cases, ZeroAllocateNullTest,
    ::testing::Values(NullResultCase{"CountZero", 0, 16, 0, std::nullopt},
                      NullResultCase{"SizeZero", 16, 0, 0, std::nullopt},
                      // Wraps to a small product in 64 bits: must not hand out a short block.
                      NullResultCase{"ProductOverflows", SIZE_MAX / 2 + 2, 2, 0, 1},
                      NullResultCase{"ProductBeyondHeap", 0x10000, 0x10000, 0, 1},
                      NullResultCase{"HeapExhausted", 4, 8, 1, 1}),
    [](const ::testing::TestParamInfo<NullResultCase>& info) { return info.param.name; });

TEST_F(AllocationTest, ZeroAllocateFillsWithZeros)
{
    // A block freed dirty would be reused by the next allocation of the same size.
    void* dirty = g_velarix2_Allocator.allocate(64, nullptr);
    memset(dirty, 0xA5, 64);
    g_velarix2_Allocator.deallocate(dirty, nullptr);

    // 8 elements of 8 bytes make the same 64 bytes as the dirtied block, which gives the heap the
    // chance to hand that memory out again.
    auto* block = static_cast<uint8_t*>(g_velarix2_Allocator.zero_allocate(8, 8, nullptr));
    ASSERT_NE(block, nullptr);
    for (int i = 0; i < 64; i++)
        EXPECT_EQ(block[i], 0) << "byte " << i;
    g_velarix2_Allocator.deallocate(block, nullptr);
    EXPECT_EQ(sim::heapFreeBytes(), freeAtStart_);
    EXPECT_FALSE(outOfMemoryAlarm().has_value());
}

TEST_F(AllocationTest, AllocateRaisesAlarmOnEveryExhaustion)
{
    // Two refusals for two calls: the second alarm shows that reporting is not limited to the
    // first exhaustion.
    sim::failNextAllocations(2);
    EXPECT_EQ(g_velarix2_Allocator.allocate(32, nullptr), nullptr);
    EXPECT_EQ(g_velarix2_Allocator.allocate(32, nullptr), nullptr);

    int raised = 0;
    for (const sim::AlarmRecord& alarm : sim::alarmHistory())
    {
        if (alarm.number == 8012)
        {
            EXPECT_EQ(alarm.subcode, 0);
            raised++;
        }
    }
    EXPECT_EQ(raised, 2);
}

TEST_F(AllocationTest, ReallocateNullBlockActsAsAllocation)
{
    void* block = g_velarix2_Allocator.reallocate(nullptr, 40, nullptr);
    ASSERT_NE(block, nullptr);
    g_velarix2_Allocator.deallocate(block, nullptr);

    sim::failNextAllocations(1);
    EXPECT_EQ(g_velarix2_Allocator.reallocate(nullptr, 40, nullptr), nullptr);
    std::optional<sim::AlarmRecord> alarm = outOfMemoryAlarm();
    ASSERT_TRUE(alarm.has_value());
    // Subcode 2 shows that a null block is still reported as a reallocation, although it acts like
    // a plain allocate.
    EXPECT_EQ(alarm->subcode, 2);
}

struct ResizeCase
{
    const char* name;
    size_t from;
    size_t to;
};

class ReallocateResizeTest : public AllocationTest, public ::testing::WithParamInterface<ResizeCase>
{
};

TEST_P(ReallocateResizeTest, KeepsTheCommonBytes)
{
    const ResizeCase& c = GetParam();
    auto* block = static_cast<uint8_t*>(g_velarix2_Allocator.allocate(c.from, nullptr));
    ASSERT_NE(block, nullptr);
    // Neighbouring bytes differ, so shifted or partly copied data shows up. The value wraps at
    // 256: index 36 gives 253 and index 37 gives 4.
    for (size_t i = 0; i < c.from; i++)
        block[i] = static_cast<uint8_t>(i * 7 + 1);

    auto* resized = static_cast<uint8_t*>(g_velarix2_Allocator.reallocate(block, c.to, nullptr));
    ASSERT_NE(resized, nullptr);
    // Bytes past the smaller size are either gone or unspecified, so growing from 24 to 300
    // compares just the first 24.
    for (size_t i = 0; i < std::min(c.from, c.to); i++)
        ASSERT_EQ(resized[i], static_cast<uint8_t>(i * 7 + 1)) << "byte " << i;
    // Only the new pointer is freed; after a successful reallocation the old one no longer belongs
    // to the caller.
    g_velarix2_Allocator.deallocate(resized, nullptr);
    EXPECT_EQ(sim::heapFreeBytes(), freeAtStart_);
}

INSTANTIATE_TEST_SUITE_P(Cases, ReallocateResizeTest,
                         ::testing::Values(ResizeCase{"Grow", 24, 300}, ResizeCase{"Shrink", 300, 24},
                                           ResizeCase{"SameSize", 64, 64}),
                         [](const ::testing::TestParamInfo<ResizeCase>& info) { return info.param.name; });

TEST_F(AllocationTest, FailedReallocationLeavesOldBlockIntact)
{
    auto* block = static_cast<char*>(g_velarix2_Allocator.allocate(16, nullptr));
    ASSERT_NE(block, nullptr);
    // The text takes 11 bytes with its terminator and so fits the block of 16.
    strcpy(block, "still mine");

    sim::failNextAllocations(1);
    EXPECT_EQ(g_velarix2_Allocator.reallocate(block, 4096, nullptr), nullptr);
    EXPECT_STREQ(block, "still mine");
    ASSERT_TRUE(outOfMemoryAlarm().has_value());
    EXPECT_EQ(outOfMemoryAlarm()->subcode, 2);

    // After a failed reallocation the caller still owns the old block and has to free it; the
    // fault count below confirms that this was a valid free.
    g_velarix2_Allocator.deallocate(block, nullptr);
    EXPECT_EQ(sim::heapFreeBytes(), freeAtStart_);
    EXPECT_EQ(sim::heapFaults(), 0);
}

TEST_F(AllocationTest, InstalledAsDefaultAllocatorOfTheRosLibraries)
{
    EXPECT_EQ(g_velarix2_Allocator.state, nullptr);
    rcutils_allocator_t installed = rcutils_get_default_allocator();
    EXPECT_EQ(installed.allocate, &__quelvo_allocate);
    EXPECT_EQ(installed.deallocate, &__quelvo_deallocate);
    EXPECT_EQ(installed.reallocate, &__quelvo_reallocate);
    EXPECT_EQ(installed.zero_allocate, &__quelvo_zero_allocate);

    // Installing again changes nothing and allocates from the controller heap.
    Ros_Allocation_Initialize(&g_velarix2_Allocator);
    void* block = rcutils_get_default_allocator().allocate(1000, nullptr);
    // Strictly less than 1000 bytes below the start, so the heap has to account for more than the
    // bytes requested. It also proves that the default allocator draws on this heap.
    EXPECT_LT(sim::heapFreeBytes(), freeAtStart_ - 1000);
    rcutils_get_default_allocator().deallocate(block, nullptr);
    EXPECT_EQ(sim::heapFreeBytes(), freeAtStart_);
}

} // namespace
