// Tasks and the interpolation clock on the host's real-time scheduler: the controller's order, the
// ways to turn it off, the watchdog against a task that never blocks, and the clock's schedule.
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "quelvo.h"
#include "runtime_fixture.hpp"
#include "sim/robot_control.hpp"

using namespace std::chrono_literals;

namespace
{

struct Scheduling
{
    int policy = -1;
    int priority = -1;
};

Scheduling schedulingOfThisThread()
{
    Scheduling s;
    sched_param param{};
    pthread_getschedparam(pthread_self(), &s.policy, &param);
    s.priority = param.sched_priority;
    return s;
}

void recordScheduling(QV_TASK_ARG out, QV_TASK_ARG, QV_TASK_ARG, QV_TASK_ARG, QV_TASK_ARG, QV_TASK_ARG,
                      QV_TASK_ARG, QV_TASK_ARG, QV_TASK_ARG, QV_TASK_ARG)
{
    *reinterpret_cast<Scheduling*>(out) = schedulingOfThisThread();
}

// The scheduling a task created with the controller priority runs under.
Scheduling schedulingOfTask(int controllerPriority)
{
    Scheduling seen;
    const int id = qvCreateTask(controllerPriority, 0, recordScheduling, reinterpret_cast<QV_TASK_ARG>(&seen),
                                0, 0, 0, 0, 0, 0, 0, 0, 0);
    EXPECT_GT(id, 0);
    EXPECT_TRUE(sim::waitForTaskEnd(id, 5s));
    return seen;
}

// The interpolation clock's thread, found by its name among this process's threads.
std::optional<Scheduling> schedulingOfClock()
{
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task"))
    {
        std::string name;
        std::getline(std::ifstream(entry.path() / "comm"), name);
        if (name != "interp-clock")
            continue;
        const pid_t tid = static_cast<pid_t>(std::stoi(entry.path().filename().string()));
        sched_param param{};
        Scheduling s;
        s.policy = sched_getscheduler(tid);
        sched_getparam(tid, &param);
        s.priority = param.sched_priority;
        return s;
    }
    return std::nullopt;
}

// Sets or clears an environment variable for one scope, restoring what was there.
class ScopedEnv
{
public:
    ScopedEnv(const char* name, const char* value) : name_(name)
    {
        if (const char* old = std::getenv(name))
            old_ = old;
        if (value)
            setenv(name, value, 1);
        else
            unsetenv(name);
    }
    ~ScopedEnv()
    {
        if (old_)
            setenv(name_, old_->c_str(), 1);
        else
            unsetenv(name_);
    }

private:
    const char* name_;
    std::optional<std::string> old_;
};

class TaskPriorities : public RuntimeTest
{
protected:
    void startCell(const std::string& controllerExtra)
    {
        std::string text = sim::cell::defaultCellText();
        const std::string key = "controller:\n";
        text.insert(text.find(key) + key.size(), controllerExtra);
        sim::startCell(sim::cell::parseCellText(text, "cell.yaml"), stateDir_);
    }
};

TEST_F(TaskPriorities, TasksRunInTheControllersOrderBelowTheClock)
{
    startCell("");
    if (!sim::realTimeTasks())
        GTEST_SKIP() << "tasks run without real-time priorities here";
    ASSERT_TRUE(sim::waitInterpolationCycles(2));
    const auto clock = schedulingOfClock();
    ASSERT_TRUE(clock.has_value());
    EXPECT_EQ(clock->policy, SCHED_FIFO);

    // Smaller controller values are the more urgent tasks; the increment task runs at 1.
    int above = clock->priority;
    for (int controllerPriority : {1, 2, 3, 10})
    {
        SCOPED_TRACE(controllerPriority);
        const Scheduling s = schedulingOfTask(controllerPriority);
        EXPECT_EQ(s.policy, SCHED_FIFO);
        EXPECT_LT(s.priority, above);
        EXPECT_GE(s.priority, 1);
        above = s.priority;
    }
}

TEST_F(TaskPriorities, OffInTheCellOrTheEnvironmentTasksAreOrdinaryThreadsAndTheConsoleSaysWhy)
{
    struct Case
    {
        const char* cellSetting;
        const char* environment;
        const char* reason;
    };
    // The line comes once for each change of reason: the cases alternate.
    const Case cases[] = {
        {"  real_time: false\n", nullptr, "real_time is off in the cell"},
        {"", "off", "VELARIX2_REAL_TIME is off"},
        {"  real_time: false\n", "0", "real_time is off in the cell"},
        {"  real_time: true\n", "0", "VELARIX2_REAL_TIME is off"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.reason);
        ScopedEnv env("VELARIX2_REAL_TIME", c.environment);
        testing::internal::CaptureStderr();
        startCell(c.cellSetting);
        const std::string said = testing::internal::GetCapturedStderr();
        EXPECT_FALSE(sim::realTimeTasks());
        EXPECT_NE(said.find(std::string("simulator: tasks run as ordinary threads without real-time "
                                        "priorities: ") +
                            c.reason),
                  std::string::npos)
            << said;
        EXPECT_EQ(schedulingOfTask(1).policy, SCHED_OTHER);
        ASSERT_TRUE(sim::waitInterpolationCycles(2));
        EXPECT_EQ(schedulingOfClock()->policy, SCHED_OTHER);
        sim::reset();
    }
}

TEST_F(TaskPriorities, TheCellSettingIsABoolean)
{
    EXPECT_TRUE(sim::cell::defaultCell().runtime.realTime);
    std::string text = sim::cell::defaultCellText();
    text.insert(text.find("controller:\n") + 12, "  real_time: sometimes\n");
    EXPECT_THROW(sim::cell::parseCellText(text, "cell.yaml"), std::runtime_error);
}

void spinForever(QV_TASK_ARG, QV_TASK_ARG, QV_TASK_ARG, QV_TASK_ARG, QV_TASK_ARG, QV_TASK_ARG, QV_TASK_ARG,
                 QV_TASK_ARG, QV_TASK_ARG, QV_TASK_ARG)
{
    for (volatile unsigned long n = 0;; n = n + 1)
    {
    }
}

#if defined(__SANITIZE_THREAD__)
constexpr bool kThreadSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
constexpr bool kThreadSanitizer = true;
#else
constexpr bool kThreadSanitizer = false;
#endif
#else
constexpr bool kThreadSanitizer = false;
#endif

// Bounded: the child spins one real-time core for the watchdog's second (two at most), no longer.
TEST_F(TaskPriorities, ATaskThatNeverBlocksEndsTheProgramWithAMessage)
{
    if (!sim::realTimeTasks())
        GTEST_SKIP() << "tasks run without real-time priorities here";
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto spinningTask = [this]
    {
        sim::start(settings_);
        qvCreateTask(3, 0, spinForever, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0);
        std::this_thread::sleep_for(10s);
        std::exit(0);
    };
    if (kThreadSanitizer)
    {
        // The sanitizer holds a signal back until the thread makes a call it watches, which a
        // spinning task never does: the hard limit ends the program a second later.
        EXPECT_EXIT(spinningTask(), testing::KilledBySignal(SIGKILL), "");
        return;
    }
    EXPECT_EXIT(spinningTask(), testing::ExitedWithCode(70),
                "a real-time task ran for more than 1000 ms without blocking");
}

// The clock keeps to the tick grid: after a while the cycles announced are the periods elapsed.
TEST_F(TaskPriorities, TheClockAnnouncesCyclesOnTheTickGrid)
{
    startCell("");
    const uint64_t periodTicks = 4; // interpolation_period_ms 4 at tick_ms 1
    ASSERT_TRUE(sim::waitInterpolationCycles(1));
    const uint64_t firstCycle = sim::interpolationCycles();
    const uint64_t firstTick = sim::ticks();
    std::this_thread::sleep_for(600ms);
    const uint64_t cycles = sim::interpolationCycles() - firstCycle;
    const uint64_t periods = (sim::ticks() - firstTick) / periodTicks;
    EXPECT_LE(cycles, periods + 1);
    EXPECT_GE(cycles + 2, periods);
}

} // namespace
