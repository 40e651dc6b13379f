/*
 * Forks processes that do nothing but burn CPU, and remembers their pids so that stop() can end
 * them. The constructor and the destructor share stop(), which leaves the list empty. A separate
 * function prints how the simulator's tasks are scheduled.
 */
#include "background_load.hpp"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <stdexcept>
#include <thread>

#include "sim/control.hpp"

namespace velarix2::bench
{
namespace
{

[[noreturn]] void spin(int boundSeconds)
{
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    rlimit cpu{static_cast<rlim_t>(boundSeconds), static_cast<rlim_t>(boundSeconds)};
    ::setrlimit(RLIMIT_CPU, &cpu); // past it the kernel ends the spinner
    // The volatile counter keeps the compiler from removing the otherwise empty loop.
    for (volatile unsigned long n = 0;; n = n + 1)
    {
    }
}

} // namespace

int BackgroundLoad::cores()
{
    const unsigned n = std::thread::hardware_concurrency();
    return n > 0 ? static_cast<int>(n) : 1;
}

BackgroundLoad::BackgroundLoad(int processes, int boundSeconds)
{
    for (int k = 0; k < processes; k++)
    {
        const pid_t pid = ::fork();
        if (pid < 0)
        {
            // The destructor does not run after a throwing constructor, so the children already
            // forked are ended here.
            stop();
            throw std::runtime_error("cannot start the background load");
        }
        if (pid == 0)
            spin(boundSeconds);
        spinners_.push_back(pid);
    }
    std::printf("background load: %d spinning processes at normal priority (at most %d s of CPU each)\n",
                processes, boundSeconds);
    std::fflush(stdout);
}

BackgroundLoad::~BackgroundLoad()
{
    stop();
}

void BackgroundLoad::stop()
{
    for (pid_t pid : spinners_)
        ::kill(pid, SIGKILL);
    // Signalling all of them first lets them die in parallel; waiting then reaps each one, so no
    // zombies stay behind.
    for (pid_t pid : spinners_)
        ::waitpid(pid, nullptr, 0);
    spinners_.clear();
}

void printTaskScheduling()
{
    std::printf("tasks: %s\n", sim::realTimeTasks() ? "real-time priorities (SCHED_FIFO)"
                                                    : "ordinary threads, no real-time priorities");
    std::fflush(stdout);
}

} // namespace velarix2::bench
