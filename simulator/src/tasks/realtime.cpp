/*
 * Moves the calling thread to SCHED_FIFO when the cell, the environment and the host all allow it.
 * configure makes that decision and stores it in active_; enterTask and enterClock read it when a
 * thread starts, so configure has to run before the threads it is meant for. The host is tested
 * once, after a CPU-time watchdog has been armed, and the answer is kept for later calls. A
 * refusal is not an error: threads stay ordinary and the reason goes to stderr.
 */
#include "tasks/realtime.hpp"

#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <type_traits>

namespace sim::detail
{
namespace
{

// Fixed text, because the signal handler cannot format a message.
constexpr char kWatchdogMessage[] =
    "simulator: a real-time task ran for more than 1000 ms without blocking; the program ends so that "
    "it cannot lock the host\n";
static_assert(RealTime::kRunWithoutBlockingMs == 1000, "the watchdog message names the bound");

extern "C" void onRunWithoutBlocking(int)
{
    // Only async-signal-safe calls here.
    ssize_t ignored = ::write(STDERR_FILENO, kWatchdogMessage, sizeof(kWatchdogMessage) - 1);
    (void)ignored;
    ::_exit(70);
}

// The soft limit raises SIGXCPU; the hard one, a second later, kills the process outright.
std::string armWatchdog()
{
    struct sigaction action;
    std::memset(&action, 0, sizeof(action));
    action.sa_handler = onRunWithoutBlocking;
    sigemptyset(&action.sa_mask);
    // The handler is installed before the limit is set; otherwise SIGXCPU could end the process by
    // its default action, without the message.
    if (::sigaction(SIGXCPU, &action, nullptr) != 0)
        return std::string("cannot catch SIGXCPU: ") + std::strerror(errno);
    rlimit limit{};
    if (::getrlimit(RLIMIT_RTTIME, &limit) != 0)
        return std::string("cannot read RLIMIT_RTTIME: ") + std::strerror(errno);
    // RLIMIT_RTTIME counts microseconds: 1000 ms becomes 1,000,000, and the hard limit 2,000,000.
    const rlim_t soft = static_cast<rlim_t>(RealTime::kRunWithoutBlockingMs) * 1000;
    const rlim_t hard = 2 * soft;
    if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < soft)
        return "RLIMIT_RTTIME's hard limit is below the watchdog's bound";
    limit.rlim_cur = soft;
    // The hard limit is only ever lowered. One of 1,500,000 is kept, as it still lies above the
    // soft limit.
    if (limit.rlim_max == RLIM_INFINITY || limit.rlim_max > hard)
        limit.rlim_max = hard;
    if (::setrlimit(RLIMIT_RTTIME, &limit) != 0)
        return std::string("cannot set RLIMIT_RTTIME: ") + std::strerror(errno);
    return {};
}

// Returns the error number directly, 0 on success; pthread calls do not report through errno.
int switchTo(int fifoPriority)
{
    sched_param param{};
    param.sched_priority = fifoPriority;
    return ::pthread_setschedparam(::pthread_self(), SCHED_FIFO, &param);
}

} // namespace

void inheritPriority(std::mutex& mutex)
{
    static_assert(std::is_same_v<std::mutex::native_handle_type, pthread_mutex_t*>);
    pthread_mutexattr_t attributes;
    ::pthread_mutexattr_init(&attributes);
    ::pthread_mutexattr_setprotocol(&attributes, PTHREAD_PRIO_INHERIT);
    ::pthread_mutex_init(mutex.native_handle(), &attributes);
    ::pthread_mutexattr_destroy(&attributes);
}

// Priority 10 becomes 30. The ends are clamped: 0 would give 40, the clock's own priority, and
// becomes 39, and 100 becomes 1. Values of 39 and above therefore all share priority 1.
int RealTime::fifoPriorityOf(int controllerPriority)
{
    return std::clamp(kClockPriority - controllerPriority, 1, kClockPriority - 1);
}

bool RealTime::wantedByEnvironment()
{
    const char* value = std::getenv("VELARIX2_REAL_TIME");
    if (value == nullptr)
        return true;
    const std::string v = value;
    // The match is exact and case-sensitive, so OFF does not turn it off.
    return !(v == "0" || v == "off" || v == "false" || v == "no");
}

std::string RealTime::hostRefusal()
{
    if (probed_)
        return refusal_;
    probed_ = true;
    refusal_ = armWatchdog();
    if (!refusal_.empty())
        return refusal_;
    // The one sure test is to try: capabilities, cgroup budgets and container limits all decide.
    int result = 0;
    // Tried on a thread of its own so that the caller's scheduling stays unchanged.
    std::thread probe([&] { result = switchTo(1); });
    probe.join();
    if (result != 0)
        refusal_ = std::string("the host refuses SCHED_FIFO (") + std::strerror(result) + ")";
    return refusal_;
}

void RealTime::say(const std::string& line)
{
    if (line == lastLine_)
        return;
    lastLine_ = line;
    std::fprintf(stderr, "%s\n", line.c_str());
    std::fflush(stderr);
}

void RealTime::configure(bool wanted)
{
    std::lock_guard<std::mutex> lock(mutex_);
    std::string why;
    if (!wanted)
        why = "real_time is off in the cell";
    else if (!wantedByEnvironment())
        why = "VELARIX2_REAL_TIME is off";
    else
        why = hostRefusal();
    // Affects threads that start from now on; running ones keep their scheduling.
    active_ = why.empty();
    if (!why.empty())
        say("simulator: tasks run as ordinary threads without real-time priorities: " + why);
    else
        lastLine_.clear();
}

void RealTime::enterTask(int controllerPriority) const
{
    if (active_.load())
        switchTo(fifoPriorityOf(controllerPriority)); // a refusal leaves an ordinary thread
}

void RealTime::enterClock() const
{
    ::pthread_setname_np(::pthread_self(), kClockThreadName);
    if (active_.load())
        switchTo(kClockPriority);
}

} // namespace sim::detail
