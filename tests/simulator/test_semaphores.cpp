// Binary semaphores with tick time-outs, recursive mutexes and the named-semaphore guard.
#include <atomic>
#include <cerrno>
#include <chrono>
#include <thread>

#include "quelvo.h"
#include "runtime_fixture.hpp"

using namespace std::chrono_literals;

using SemaphoreTest = RuntimeTest;

// Checks binary semaphores, which any thread may give, and mutexes, which count the takes of their
// owner and accept a give from nobody else. Failing calls return ERROR or a null handle, and the
// reason is read with errnoGet straight afterwards. Helper threads report through atomics, and
// short sleeps let them reach a blocking call before the test goes on. A simulator reset treats
// the two kinds differently: binary semaphores are deleted, while mutexes are released and keep
// their handles.
TEST_F(SemaphoreTest, BinaryTakeHonoursNoWaitTicksAndForever)
{
    SEM_ID sem = qvSemBCreate(0, SEM_FULL);
    ASSERT_NE(sem, nullptr);
    EXPECT_EQ(qvSemTake(sem, NO_WAIT), OK) << "created available";
    // Without a wait the failure is "unavailable"; only a wait that ran out reports a time-out.
    EXPECT_EQ(qvSemTake(sem, NO_WAIT), ERROR);
    EXPECT_EQ(errnoGet(), S_objLib_OBJ_UNAVAILABLE);

    const auto begin = std::chrono::steady_clock::now();
    EXPECT_EQ(qvSemTake(sem, 20), ERROR);
    EXPECT_EQ(errnoGet(), S_objLib_OBJ_TIMEOUT);
    // The wait begins somewhere inside a tick, so 20 ticks of 1 ms may last only a little more
    // than 19 ms.
    EXPECT_GE(std::chrono::steady_clock::now() - begin, 19ms);

    // The delay makes it likely that the take below is already blocked when the give arrives from
    // this other thread.
    std::thread giver(
        [&]
        {
            std::this_thread::sleep_for(30ms);
            qvSemGive(sem);
        });
    EXPECT_EQ(qvSemTake(sem, WAIT_FOREVER), OK);
    giver.join();

    EXPECT_EQ(qvSemGive(sem), OK);
    EXPECT_EQ(qvSemGive(sem), OK) << "giving a full binary semaphore leaves it full";
    EXPECT_EQ(qvSemTake(sem, NO_WAIT), OK);
    EXPECT_EQ(qvSemTake(sem, NO_WAIT), ERROR);
    EXPECT_EQ(qvSemBCreate(0, 7), nullptr) << "initial state other than empty or full";
}

TEST_F(SemaphoreTest, DeleteWakesWaitersAndInvalidatesTheHandle)
{
    SEM_ID sem = qvSemBCreate(0, SEM_EMPTY);
    // The start value 1 is neither OK nor ERROR, so a result that was never written cannot pass.
    std::atomic<int> result{1};
    std::thread waiter([&] { result = qvSemTake(sem, WAIT_FOREVER); });
    // Without this pause the take could meet a semaphore already deleted and fail at once, and
    // waking a blocked waiter would go untested.
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(qvSemDelete(sem), OK);
    waiter.join();
    EXPECT_EQ(result, ERROR);
    EXPECT_EQ(qvSemGive(sem), ERROR);
    EXPECT_EQ(qvSemTake(sem, NO_WAIT), ERROR);
    EXPECT_EQ(qvSemDelete(sem), ERROR);
    EXPECT_EQ(qvSemTake(nullptr, NO_WAIT), ERROR);
}

TEST_F(SemaphoreTest, MutexIsRecursiveForItsOwnerOnly)
{
    SEM_ID m = semMCreate(0);
    ASSERT_NE(m, nullptr);
    ASSERT_EQ(semTake(m, WAIT_FOREVER), OK);
    ASSERT_EQ(semTake(m, WAIT_FOREVER), OK) << "the owner takes it again";

    std::atomic<int> otherTake{1};
    std::atomic<int> otherGive{0};
    std::atomic<bool> otherHasIt{false};
    std::thread other(
        [&]
        {
            otherGive = semGive(m); // not the owner
            otherTake = semTake(m, NO_WAIT);
            if (semTake(m, WAIT_FOREVER) == OK)
            {
                otherHasIt = true;
                semGive(m);
            }
        });
    // In this time the other thread finishes its two immediate calls and blocks in the third, so
    // both results can be read while it waits.
    std::this_thread::sleep_for(30ms);
    EXPECT_EQ(otherGive, ERROR);
    EXPECT_EQ(otherTake, ERROR);
    EXPECT_EQ(semGive(m), OK);
    std::this_thread::sleep_for(30ms);
    EXPECT_FALSE(otherHasIt) << "one give of two leaves the owner holding it";
    EXPECT_EQ(semGive(m), OK);
    other.join();
    EXPECT_TRUE(otherHasIt);
    // The other thread has given the mutex back before it ended, so this give comes from a thread
    // that does not own it.
    EXPECT_EQ(semGive(m), ERROR) << "nobody holds it now";
    EXPECT_EQ(errnoGet(), S_semLib_INVALID_OPERATION);
}

TEST_F(SemaphoreTest, MutexSerialisesManyThreads)
{
    SEM_ID m = semMCreate(0);
    // A plain long on purpose: the mutex is its only protection, and lost increments would show as
    // a total below 4 * 2000.
    long counter = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
    {
        threads.emplace_back(
            [&]
            {
                for (int i = 0; i < 2000; ++i)
                {
                    // Taking it twice tests the recursion while other threads compete; the mutex
                    // is free again only after the second give.
                    semTake(m, WAIT_FOREVER);
                    semTake(m, WAIT_FOREVER);
                    ++counter;
                    semGive(m);
                    semGive(m);
                }
            });
    }
    for (auto& t : threads)
    {
        t.join();
    }
    EXPECT_EQ(counter, 8000);
}

TEST_F(SemaphoreTest, NamedSemaphoreTakenTwiceReportsTheNameClash)
{
    const char* name = "/qv_usr_velarix2_singleton_named_mutex";
    const int createExclusive = OM_CREATE | OM_EXCL;
    ASSERT_EQ(createExclusive, 0x30000000);
    SEM_ID first = semOpen(name, SEM_TYPE_MUTEX, 0, 0, createExclusive, nullptr);
    ASSERT_NE(first, nullptr);

    // Cleared first, so that the code found in errno below must come from the failed open.
    errno = 0;
    SEM_ID second = semOpen(name, SEM_TYPE_MUTEX, 0, 0, createExclusive, nullptr);
    EXPECT_EQ(second, nullptr);
    EXPECT_EQ(errnoGet(), 0x3D0008);
    EXPECT_EQ(errno, 0x3D0008);

    EXPECT_EQ(semOpen(name, SEM_TYPE_MUTEX, 0, 0, OM_CREATE, nullptr), first)
        << "without exclusive: the same one";
    EXPECT_EQ(semOpen("/other", SEM_TYPE_MUTEX, 0, 0, 0, nullptr), nullptr);
    EXPECT_EQ(errnoGet(), S_objLib_OBJ_NOT_FOUND);

    sim::reset();
    EXPECT_NE(semOpen(name, SEM_TYPE_MUTEX, 0, 0, createExclusive, nullptr), nullptr)
        << "a reset frees the name";
}

TEST_F(SemaphoreTest, ResetReleasesMutexesAndDeletesBinarySemaphores)
{
    SEM_ID m = semMCreate(0);
    SEM_ID b = qvSemBCreate(0, SEM_FULL);
    ASSERT_EQ(semTake(m, WAIT_FOREVER), OK);
    // The reset is called while this thread still owns the mutex and the binary semaphore is full.
    sim::reset();
    std::atomic<int> taken{1};
    // The take has to come from another thread: this one, as the owner, could take the mutex again
    // even if the reset had not released it.
    std::thread other([&] { taken = semTake(m, NO_WAIT); });
    other.join();
    EXPECT_EQ(taken, OK) << "mutex handles survive a reset, released";
    EXPECT_EQ(qvSemTake(b, NO_WAIT), ERROR);
}
