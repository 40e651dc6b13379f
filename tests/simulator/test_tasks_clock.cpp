// Tasks, task deletion at blocking calls, and the controller clock.
#include <atomic>
#include <chrono>
#include <thread>

#include "quelvo.h"
#include "runtime_fixture.hpp"
#include "sim/runtime_hooks.hpp"

using namespace std::chrono_literals;

namespace
{

// Runs small task bodies and checks where deletion and reset stop them, then checks how the tick
// clock counts and wraps. Most blocking bodies set g_stage when they begin, make one blocking call
// and set g_passedBlockingCall behind it. A test waits for the stage, deletes the task and expects
// that flag to be still false. The globals are shared by the tests, so TaskTest::SetUp puts them
// back before each one. A deletion takes effect at a blocking call and does not cut into code that
// the task is running itself.
std::atomic<int> g_stage{0};
std::atomic<bool> g_passedBlockingCall{false};
SEM_ID g_sem = nullptr;

void noop(QV_TASK_ARG, QV_TASK_ARG, QV_TASK_ARG, QV_TASK_ARG, QV_TASK_ARG, QV_TASK_ARG, QV_TASK_ARG,
          QV_TASK_ARG, QV_TASK_ARG, QV_TASK_ARG)
{
}

void recordArgs(QV_TASK_ARG a1, QV_TASK_ARG a2, QV_TASK_ARG a3, QV_TASK_ARG a4, QV_TASK_ARG a5,
                QV_TASK_ARG a6, QV_TASK_ARG a7, QV_TASK_ARG a8, QV_TASK_ARG a9, QV_TASK_ARG a10)
{
    // The first argument does two jobs: it is the address to write to and one of the ten values to
    // check. The array has to live until the task has ended.
    auto* out = reinterpret_cast<std::array<intptr_t, 10>*>(a1);
    *out = {a1, a2, a3, a4, a5, a6, a7, a8, a9, a10};
}

void blockInDelay(QV_TASK_ARG, QV_TASK_ARG, QV_TASK_ARG, QV_TASK_ARG, QV_TASK_ARG, QV_TASK_ARG, QV_TASK_ARG,
                  QV_TASK_ARG, QV_TASK_ARG, QV_TASK_ARG)
{
    g_stage = 1;
    // A million ticks far outlast the test, so only a deletion or a reset can end this delay.
    qvTaskDelay(1000000);
    g_passedBlockingCall = true;
}

void blockInSemTake(QV_TASK_ARG, QV_TASK_ARG, QV_TASK_ARG, QV_TASK_ARG, QV_TASK_ARG, QV_TASK_ARG, QV_TASK_ARG,
                    QV_TASK_ARG, QV_TASK_ARG, QV_TASK_ARG)
{
    g_stage = 1;
    qvSemTake(g_sem, WAIT_FOREVER);
    g_passedBlockingCall = true;
}

std::mutex g_hookMutex;
std::condition_variable g_hookCv;
void blockInHook(QV_TASK_ARG, QV_TASK_ARG, QV_TASK_ARG, QV_TASK_ARG, QV_TASK_ARG, QV_TASK_ARG, QV_TASK_ARG,
                 QV_TASK_ARG, QV_TASK_ARG, QV_TASK_ARG)
{
    g_stage = 1;
    std::unique_lock<std::mutex> lock(g_hookMutex);
    // The condition is never true and there is no time limit, so only the simulator can end this
    // wait, by stopping the task.
    sim::blockingWait(
        lock, g_hookCv, [] { return false; }, std::nullopt);
    g_passedBlockingCall = true;
}

// Busy in its own code when deleted: must finish that stretch, then stop at the next delay.
void busyThenDelay(QV_TASK_ARG, QV_TASK_ARG, QV_TASK_ARG, QV_TASK_ARG, QV_TASK_ARG, QV_TASK_ARG, QV_TASK_ARG,
                   QV_TASK_ARG, QV_TASK_ARG, QV_TASK_ARG)
{
    g_stage = 1;
    // The test ends this stretch itself by setting the stage to 2, which keeps the task busy for
    // as long as the test needs.
    while (g_stage.load() != 2)
    {
        std::this_thread::yield(); // no controller call: deletion cannot land here
    }
    g_stage = 3;
    // One tick is short on purpose: if the deletion missed this call, the flag below would soon be
    // set.
    qvTaskDelay(1);
    g_passedBlockingCall = true;
}

std::atomic<bool> g_destructorRan{false};
// The flag is set only if the task's stack is unwound; a thread that was simply cut off would
// leave it false.
struct MarksUnwinding
{
    ~MarksUnwinding() { g_destructorRan = true; }
};
void deletesItself(QV_TASK_ARG, QV_TASK_ARG, QV_TASK_ARG, QV_TASK_ARG, QV_TASK_ARG, QV_TASK_ARG, QV_TASK_ARG,
                   QV_TASK_ARG, QV_TASK_ARG, QV_TASK_ARG)
{
    MarksUnwinding guard;
    // Zero stands for the calling task, and the call does not return to it.
    qvDeleteTask(0);
    g_passedBlockingCall = true;
}

bool waitFor(const std::function<bool()>& condition, std::chrono::milliseconds timeout = 2000ms)
{
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (!condition())
    {
        // The condition is tested before the time, so one that came true during the last sleep
        // still counts after the limit has passed.
        if (std::chrono::steady_clock::now() > until)
        {
            return false;
        }
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

int create(QV_TASK_ENTRY entry, int priority = 3)
{
    return qvCreateTask(priority, 0, entry, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0);
}

class TaskTest : public RuntimeTest
{
protected:
    void SetUp() override
    {
        // The base set-up comes first because the semaphore below belongs to the runtime it
        // starts. A semaphore from an earlier test could not be kept, since a reset deletes it.
        RuntimeTest::SetUp();
        g_stage = 0;
        g_passedBlockingCall = false;
        g_destructorRan = false;
        g_sem = qvSemBCreate(0, SEM_EMPTY);
    }
};

} // namespace

TEST_F(TaskTest, CreatePassesTenPointerSizedArgumentsAndRecordsPriority)
{
    std::array<intptr_t, 10> seen{};
    const intptr_t first = reinterpret_cast<intptr_t>(&seen);
    // The extreme values and the negative one show that arguments keep their full width and sign
    // on the way to the task.
    const int id = qvCreateTask(1, 0, recordArgs, first, -2, 3, INTPTR_MAX, 5, 6, 7, 8, 9, INTPTR_MIN);
    ASSERT_GT(id, 0);
    // The array is on this stack and the task writes to it, so the task must have ended before it
    // is read or goes out of scope.
    ASSERT_TRUE(sim::waitForTaskEnd(id, 2000ms));
    EXPECT_EQ(seen, (std::array<intptr_t, 10>{first, -2, 3, INTPTR_MAX, 5, 6, 7, 8, 9, INTPTR_MIN}));
    auto info = sim::task(id);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->priority, 1);
    // The record outlives the task. A task that returned by itself is neither running nor deleted,
    // which sets it apart from one that was stopped.
    EXPECT_FALSE(info->running);
    EXPECT_FALSE(info->deleted);
}

TEST_F(TaskTest, CreateFailsForNullEntryAndInjectedFailure)
{
    EXPECT_EQ(qvCreateTask(3, 0, nullptr, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0), -1);
    sim::failCall("qvCreateTask");
    EXPECT_EQ(create(noop), -1);
    EXPECT_GT(create(noop), 0);
}

struct BlockedCase
{
    const char* name;
    QV_TASK_ENTRY entry;
};

// The same test body runs once for each kind of blocking call, with the task entry taken from the
// parameter.
class DeletionAtBlockingCall : public TaskTest, public ::testing::WithParamInterface<BlockedCase>
{
};

TEST_P(DeletionAtBlockingCall, StopsTheBlockedTaskForGood)
{
    const int id = create(GetParam().entry);
    ASSERT_TRUE(waitFor([] { return g_stage == 1; }));
    // The stage is set just before the blocking call, so seeing 1 does not yet prove that the task
    // is waiting.
    std::this_thread::sleep_for(20ms); // let it reach the blocking call
    EXPECT_EQ(qvDeleteTask(id), OK);
    // No further wait is needed, because the deletion returns only after the task has stopped.
    auto info = sim::task(id);
    ASSERT_TRUE(info);
    EXPECT_FALSE(info->running);
    EXPECT_TRUE(info->deleted);
    qvSemGive(g_sem); // would release the semaphore case if it were still waiting
    std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(g_passedBlockingCall);
    EXPECT_EQ(qvDeleteTask(id), ERROR) << "an ended task cannot be deleted again";
}

// The last argument turns each case name into a test name, so names must be unique and made of
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Tasks, DeletionAtBlockingCall,
                         ::testing::Values(BlockedCase{"TaskDelay", blockInDelay},
                                           BlockedCase{"SemTakeForever", blockInSemTake},
                                           BlockedCase{"SimulatorBlockingPoint", blockInHook}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(TaskTest, DeletionOfABusyTaskLandsAtItsNextBlockingCall)
{
    const int id = create(busyThenDelay);
    ASSERT_TRUE(waitFor([] { return g_stage == 1; }));
    std::atomic<bool> deleteReturned{false};
    // The deletion needs a thread of its own: it blocks until the task stops, and the task goes on
    // only when this test sets the stage to 2. Called from here directly, it would never return.
    std::thread deleter(
        [&]
        {
            EXPECT_EQ(qvDeleteTask(id), OK);
            deleteReturned = true;
        });
    std::this_thread::sleep_for(30ms);
    EXPECT_FALSE(deleteReturned) << "qvDeleteTask returns only once the task has stopped";
    g_stage = 2;
    deleter.join();
    // The task itself stores 3 after it sees the 2, so the pending deletion did not cut its
    // stretch short.
    EXPECT_EQ(g_stage, 3) << "the task ran its own code up to the blocking call";
    EXPECT_FALSE(g_passedBlockingCall);
}

TEST_F(TaskTest, DeleteZeroEndsTheCallerAndUnwindsItsStack)
{
    const int id = create(deletesItself);
    ASSERT_TRUE(sim::waitForTaskEnd(id, 2000ms));
    EXPECT_TRUE(g_destructorRan);
    EXPECT_FALSE(g_passedBlockingCall);
    EXPECT_TRUE(sim::task(id)->deleted);
    EXPECT_EQ(qvDeleteTask(0), ERROR) << "outside a task there is no caller to end";
    EXPECT_EQ(qvDeleteTask(123456), ERROR);
}

SEM_ID g_heldMutex = nullptr;
std::atomic<bool> g_gotMutex{false};
void blockOnMutex(QV_TASK_ARG, QV_TASK_ARG, QV_TASK_ARG, QV_TASK_ARG, QV_TASK_ARG, QV_TASK_ARG, QV_TASK_ARG,
                  QV_TASK_ARG, QV_TASK_ARG, QV_TASK_ARG)
{
    semTake(g_heldMutex, WAIT_FOREVER); // not a deletion point, but a reset stops every wait
    g_gotMutex = true;
}

TEST_F(TaskTest, ResetStopsEveryTaskWhereverItWaits)
{
    g_heldMutex = semMCreate(0);
    g_gotMutex = false;
    // The test thread holds the mutex throughout, so the second task can do nothing but wait for
    // it.
    ASSERT_EQ(semTake(g_heldMutex, WAIT_FOREVER), OK);
    create(blockInDelay);
    const int onMutex = create(blockOnMutex);
    ASSERT_TRUE(waitFor([] { return g_stage == 1; }));
    // Only the delay task reports a stage; this pause gives the other one time to block on the
    // mutex.
    std::this_thread::sleep_for(20ms);
    EXPECT_TRUE(sim::task(onMutex)->running);
    const auto begin = std::chrono::steady_clock::now();
    sim::reset();
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 2s);
    EXPECT_TRUE(sim::tasks().empty());
    EXPECT_FALSE(g_passedBlockingCall);
    // A reset releases mutexes too, yet the waiting task must be stopped and not handed the mutex.
    EXPECT_FALSE(g_gotMutex);
}

TEST_F(TaskTest, TaskDelayZeroYieldsAndNegativeFails)
{
    EXPECT_EQ(qvTaskDelay(0), OK);
    EXPECT_EQ(qvTaskDelay(-1), ERROR);
}

class ClockTest : public RuntimeTest
{
protected:
    void adjust(sim::RuntimeSettings& s) override
    {
        // A tick of 2 ms makes a mix-up of ticks and milliseconds visible.
        s.tickMs = 2.0;
        s.initialTick = 0xFFFFFF00u; // about half a second before the 32-bit count wraps
    }
};

TEST_F(ClockTest, TickLengthIsReportedAndTickGetWraps)
{
    EXPECT_FLOAT_EQ(qvGetRtc(), 2.0f);
    const ULONG before = tickGet();
    // Had the start taken more than about half a second, the count would have wrapped already and
    // the test would prove nothing.
    ASSERT_GE(before, 0xFFFFFF00u);
    // 256 ticks reach the wrap from the initial count, and two more go safely past it.
    ASSERT_EQ(qvTaskDelay(0x100 + 2), OK);
    const ULONG after = tickGet();
    EXPECT_GE(sim::ticks(), 0x100000000ull) << "the controller's own count does not wrap";
    EXPECT_LT(after, 0x100u) << "the 32-bit count wrapped";
    // Unsigned subtraction carries across the wrap: from 0xFFFFFF05 to 0x00000007 it gives 0x102,
    // or 258 ticks.
    EXPECT_GE(static_cast<ULONG>(after - before), 0x101u) << "wrap-safe difference";
    EXPECT_LT(static_cast<ULONG>(after - before), 0x200u);
}

TEST_F(ClockTest, TicksCountWholeElapsedTicksOnly)
{
    // A delay of n ticks ends at the n-th tick boundary: between n-1 and n tick lengths.
    const auto begin = std::chrono::steady_clock::now();
    const uint64_t first = sim::ticks();
    ASSERT_EQ(qvTaskDelay(5), OK);
    const auto elapsed = std::chrono::steady_clock::now() - begin;
    EXPECT_GE(sim::ticks(), first + 5);
    // Five ticks of 2 ms contain at least four whole ones, 8 ms; the first may be almost over when
    // the delay begins.
    EXPECT_GE(elapsed, 8ms);
    EXPECT_LT(elapsed, 500ms);
}
