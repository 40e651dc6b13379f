// A busy host for the benchmarks: one spinning process per core at normal priority, started and
// stopped by the benchmark itself, and how the driver's tasks were scheduled.
#pragma once

#include <sys/types.h>

#include <vector>

namespace velarix2::bench
{

class BackgroundLoad
{
public:
    // Each spinner ends by itself after `boundSeconds` of CPU time and when the benchmark dies.
    BackgroundLoad(int processes, int boundSeconds);
    ~BackgroundLoad();
    BackgroundLoad(const BackgroundLoad&) = delete;
    BackgroundLoad& operator=(const BackgroundLoad&) = delete;

    static int cores();

private:
    void stop();
    std::vector<pid_t> spinners_;
};

// One line: whether the tasks of the running controller have real-time priorities.
void printTaskScheduling();

} // namespace velarix2::bench
