// Keeps the controller console out of a benchmark's tables: while one lives, standard output is
// standard error, so the console the simulator captures (and passes on) goes to standard error;
// the tables, printed after the controller has shut down, have standard output to themselves.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

namespace velarix2::bench
{

class ConsoleToStderr
{
public:
    ConsoleToStderr()
    {
        std::fflush(stdout);
        savedStdout_ = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
        if (savedStdout_ >= 0)
            ::dup2(STDERR_FILENO, STDOUT_FILENO);
    }
    ~ConsoleToStderr()
    {
        if (savedStdout_ < 0)
            return;
        std::fflush(stdout);
        ::dup2(savedStdout_, STDOUT_FILENO);
        ::close(savedStdout_);
    }
    ConsoleToStderr(const ConsoleToStderr&) = delete;
    ConsoleToStderr& operator=(const ConsoleToStderr&) = delete;

private:
    int savedStdout_ = -1;
};

} // namespace velarix2::bench
