// The controller's task priorities on the host's real-time scheduler. On the controller the
// increment task is never delayed by lower tasks or by anything else on the machine; on a busy
// host only SCHED_FIFO gives the same. Where the host refuses it, or the cell or the environment
// turns it off, tasks stay ordinary threads and one console line says so.
//
// A real-time thread that never blocks would own its core: every thread switched here must block
// in its period. RLIMIT_RTTIME bounds the CPU time one may use without blocking to
// kRunWithoutBlockingMs; past it the program ends with a message (SIGXCPU), and the hard limit
// kills it if even that cannot run.
#pragma once

#include <atomic>
#include <mutex>
#include <string>

namespace sim::detail
{

class RealTime
{
public:
    static constexpr int kRunWithoutBlockingMs = 1000;
    static constexpr int kClockPriority = 40; // SCHED_FIFO priority of the interpolation clock
    static constexpr const char* kClockThreadName = "interp-clock";

    // For the next start: `wanted` is the cell's setting; VELARIX2_REAL_TIME=off overrides it.
    void configure(bool wanted);
    bool active() const { return active_.load(); }

    // Switch the calling thread (no-op while inactive). Lower controller priority values are the
    // more urgent ones; all of them sit below the clock, in the same order.
    void enterTask(int controllerPriority) const;
    void enterClock() const;
    static int fifoPriorityOf(int controllerPriority);

private:
    static bool wantedByEnvironment();
    // Empty when the host lets this process run SCHED_FIFO threads under the watchdog; else why not.
    std::string hostRefusal();
    void say(const std::string& line);

    std::mutex mutex_;
    std::atomic<bool> active_{false};
    bool probed_ = false;
    std::string refusal_;
    std::string lastLine_;
};

// Makes a mutex that real-time and ordinary threads share lend its holder the priority of the
// highest waiter, so that the clock is not held up by an ordinary thread that a busy host has
// preempted inside a short critical section. Call before the mutex is first used.
void inheritPriority(std::mutex& mutex);

} // namespace sim::detail
