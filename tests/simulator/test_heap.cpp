// The controller heap: exact free-byte accounting, failure injection, refused frees, and use
// from many tasks at once.
#include <algorithm>
#include <cstring>
#include <random>
#include <thread>

#include "quelvo.h"
#include "runtime_fixture.hpp"

class HeapTest : public RuntimeTest
{
protected:
    // 1 MiB, set before the controller starts. It is small enough for a test to fill the heap
    // completely.
    void adjust(sim::RuntimeSettings& s) override { s.heapBytes = 1u << 20; }
};

TEST_F(HeapTest, FreeBytesFollowEachBlockExactlyAndReturnToTheStart)
{
    const UINT32 start = qvNumBytesFree();
    EXPECT_EQ(start, 1u << 20);
    struct Case
    {
        size_t size;
        size_t cost;
    };
    // A block costs its size plus 16 bytes, rounded up to a multiple of 16, and at least 32. So 17
    // gives 33 and then 48, 100 gives 116 and then 128, 4096 gives exactly 4112, and 0 is raised
    // from 16 to 32.
    const Case cases[] = {{0, 32}, {1, 32}, {16, 32}, {17, 48}, {100, 128}, {4096, 4112}};
    std::vector<void*> blocks;
    UINT32 expected = start;
    for (const auto& c : cases)
    {
        EXPECT_EQ(sim::heapBlockCost(c.size), c.cost) << c.size;
        void* p = qvMalloc(c.size);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 16, 0u);
        expected -= static_cast<UINT32>(c.cost);
        EXPECT_EQ(qvNumBytesFree(), expected) << "after allocating " << c.size;
        blocks.push_back(p);
    }
    for (void* p : blocks)
    {
        qvFree(p);
    }
    EXPECT_EQ(qvNumBytesFree(), start);
}

TEST_F(HeapTest, CoalescingLetsTheWholeHeapBeAllocatedAgain)
{
    // The fixed seed makes each run allocate and free in the same order, so a failure can be
    // repeated.
    std::mt19937 random(7);
    std::vector<void*> blocks;
    // Sizes run from 1 to 3000 bytes, and the loop ends when a request no longer fits. A block
    // costs at most 3024 bytes, so 1 MiB holds well over the 100 blocks expected below.
    while (void* p = qvMalloc(1 + random() % 3000))
    {
        std::memset(p, 0xAB, 1);
        blocks.push_back(p);
    }
    EXPECT_GT(blocks.size(), 100u);
    // Freeing in shuffled order leaves gaps on either side of live blocks, so a chunk has to merge
    // with its lower and its upper neighbour.
    std::shuffle(blocks.begin(), blocks.end(), random);
    for (void* p : blocks)
    {
        qvFree(p);
    }
    EXPECT_EQ(qvNumBytesFree(), sim::heapSize());
    // The largest possible request: with its 16 bytes of bookkeeping it fills the heap exactly, so
    // it succeeds only if a single free chunk is left, and then not even one more byte fits.
    void* all = qvMalloc(sim::heapSize() - 16);
    EXPECT_NE(all, nullptr) << "every free chunk merged back into one";
    EXPECT_EQ(qvMalloc(1), nullptr);
    qvFree(all);
    EXPECT_EQ(qvMalloc(sim::heapSize()), nullptr) << "no room for the bookkeeping";
    // Adding 16 to the largest size_t would wrap round to 15, so the size has to be refused before
    // the cost is calculated.
    EXPECT_EQ(qvMalloc(size_t(-1)), nullptr);
}

TEST_F(HeapTest, FailNextAllocationsFailsExactlyThatMany)
{
    sim::failNextAllocations(2);
    const UINT32 before = qvNumBytesFree();
    EXPECT_EQ(qvMalloc(10), nullptr);
    EXPECT_EQ(qvMalloc(10), nullptr);
    // An injected failure must not change the free-byte count.
    EXPECT_EQ(qvNumBytesFree(), before);
    void* p = qvMalloc(10);
    EXPECT_NE(p, nullptr);
    qvFree(p);
}

TEST_F(HeapTest, FreeOfNullIsHarmlessAndForeignOrDoubleFreesAreRefused)
{
    const UINT32 before = qvNumBytesFree();
    qvFree(nullptr);
    EXPECT_EQ(sim::heapFaults(), 0);

    int onTheStack = 0;
    qvFree(&onTheStack);
    char* p = static_cast<char*>(qvMalloc(64));
    qvFree(p + 16); // inside a block
    qvFree(p + 3);  // not even aligned
    qvFree(p);
    qvFree(p); // twice
    // The four faults are the stack address, p + 16, p + 3 and the second free of p. The null
    // pointer is not counted, and the refused frees leave the block intact, so the one valid free
    // restores the count.
    EXPECT_EQ(sim::heapFaults(), 4);
    EXPECT_EQ(qvNumBytesFree(), before);
    EXPECT_NE(sim::consoleText().find("is not a live heap block"), std::string::npos);
}

TEST_F(HeapTest, ManyTasksAllocateAndFreeAtOnce)
{
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int t = 0; t < 6; ++t)
    {
        threads.emplace_back(
            [&, t]
            {
                std::mt19937 random(t);
                std::vector<unsigned char*> mine;
                for (int i = 0; i < 3000; ++i)
                {
                    // Below 20 blocks a thread always allocates, so there is something to pick
                    // when freeing; above that it allocates or frees with equal chance.
                    if (mine.size() < 20 || random() % 2)
                    {
                        const size_t size = 1 + random() % 500;
                        auto* p = static_cast<unsigned char*>(qvMalloc(size));
                        if (p == nullptr)
                        {
                            ++failures;
                            continue;
                        }
                        // Each thread fills its blocks with its own number. If the heap gave the
                        // same memory to two threads, the check of the first byte before freeing
                        // could find the other number.
                        std::memset(p, t, size);
                        mine.push_back(p);
                    }
                    else
                    {
                        const size_t k = random() % mine.size();
                        if (mine[k][0] != static_cast<unsigned char>(t))
                        {
                            ++failures; // someone else's data in my block
                        }
                        qvFree(mine[k]);
                        mine.erase(mine.begin() + static_cast<long>(k));
                    }
                }
                // The remaining blocks have to go back, or the final comparison with the full heap
                // size would not hold.
                for (auto* p : mine)
                {
                    qvFree(p);
                }
            });
    }
    for (auto& t : threads)
    {
        t.join();
    }
    EXPECT_EQ(failures, 0);
    EXPECT_EQ(qvNumBytesFree(), sim::heapSize());
}

TEST_F(HeapTest, StartWithAnotherSizeGivesAFreshHeap)
{
    // This block is deliberately left allocated: starting again replaces the heap, and the full 4
    // MiB being free shows that nothing of the old accounting is carried over.
    void* p = qvMalloc(100);
    ASSERT_NE(p, nullptr);
    sim::RuntimeSettings s = settings_;
    s.heapBytes = 4u * 1024 * 1024;
    sim::start(s);
    EXPECT_EQ(qvNumBytesFree(), 4u * 1024 * 1024);
    EXPECT_EQ(sim::heapSize(), 4u * 1024 * 1024);
}
