// The real XRCE-DDS agent for the interoperability tests, header only. VELARIX2_REAL_AGENT names
// the agent's binary. Its DDS side multicasts on every interface and leaves shared memory behind,
// so a test program re-runs itself inside private network and mount namespaces that have nothing
// but loopback and a /dev/shm of their own, and that inner run starts the agent there:
//
//     TEST(RealAgent, RunsInsideAPrivateNetworkNamespace)           // the outer run
//     {
//         real_agent::runInnerTests("RealAgentInner.*", std::chrono::seconds(90));
//     }
//     // in a RealAgentInner test, only when real_agent::inside():
//     real_agent::Process agent;                                     // on 127.0.0.1:real_agent::kPort
//     ASSERT_TRUE(agent.waitUntilUp());
#pragma once

#include "uxr/client.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

namespace real_agent
{

// Alone in its network namespace, the agent can have any port.
constexpr uint16_t kPort = 18888;
constexpr const char* kInnerMarker = "VELARIX2_REAL_AGENT_INNER";
// The skip message without an agent (ctest's SKIP_REGULAR_EXPRESSION matches it).
constexpr const char* kNotNamed =
    "set VELARIX2_REAL_AGENT to the agent binary to run the interoperability test";

// The agent binary named by VELARIX2_REAL_AGENT, or nullptr.
inline const char* binary()
{
    const char* path = std::getenv("VELARIX2_REAL_AGENT");
    return path != nullptr && *path != '\0' ? path : nullptr;
}

// Whether this is the run inside the namespaces.
inline bool inside()
{
    return std::getenv(kInnerMarker) != nullptr;
}

inline std::string selfPath()
{
    char buf[4096];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    return n > 0 ? std::string(buf, size_t(n)) : std::string();
}

// Runs argv with a deadline; returns the exit status (-1 when it had to be killed).
inline int runWithDeadline(const std::vector<std::string>& args, std::chrono::seconds deadline)
{
    pid_t pid = fork();
    if (pid == 0)
    {
        prctl(PR_SET_PDEATHSIG, SIGKILL); // a killed test takes its inner run with it
        std::vector<char*> argv;
        for (const std::string& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execvp(argv[0], argv.data());
        std::perror(("cannot run " + args[0]).c_str());
        _exit(127);
    }
    if (pid < 0)
    {
        std::perror("fork");
        return -1;
    }
    auto end = std::chrono::steady_clock::now() + deadline;
    int status = 0;
    while (waitpid(pid, &status, WNOHANG) == 0)
    {
        if (std::chrono::steady_clock::now() > end)
        {
            std::cerr << "[real agent] the run inside the namespace took longer than " << deadline.count()
                      << " s: killed\n";
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Re-runs this program with `gtest_filter` inside new network and mount namespaces with only
// loopback up and a tmpfs on /dev/shm; returns its exit status (0: every test inside passed).
inline int runInsideNamespaces(const std::string& gtest_filter, std::chrono::seconds deadline)
{
    std::cout.flush(); // the inner run's output follows ours
    setenv(kInnerMarker, "1", 1);
    int rc = runWithDeadline({"unshare", "-n", "-m", "sh", "-c",
                              "ip link set lo up && mount -t tmpfs tmpfs /dev/shm && exec \"$0\" "
                              "--gtest_filter=\"$1\"",
                              selfPath(), gtest_filter},
                             deadline);
    unsetenv(kInnerMarker);
    return rc;
}

// The outer run's test: skipped without an agent, and in the inner run itself; otherwise the tests
// that `gtest_filter` names run inside the namespaces and must all pass.
inline void runInnerTests(const std::string& gtest_filter, std::chrono::seconds deadline)
{
    if (binary() == nullptr)
        GTEST_SKIP() << kNotNamed;
    if (inside())
        GTEST_SKIP() << "inner run";
    EXPECT_EQ(runInsideNamespaces(gtest_filter, deadline), 0)
        << "the run inside the namespace failed (see its output above)";
}

// How a child ended, from its wait status.
inline std::string describeEnd(int status)
{
    if (WIFEXITED(status))
        return "exited with status " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status))
        return "was killed by signal " + std::to_string(WTERMSIG(status)) + " (" +
               strsignal(WTERMSIG(status)) + ")";
    return "ended with wait status " + std::to_string(status);
}

// The agent on 127.0.0.1:kPort as a child process; what it printed goes to our output when it is
// destroyed, whatever the outcome. A name without a slash is looked up in PATH.
class Process
{
public:
    explicit Process(const char* agent = binary())
        : log_path_("/tmp/velarix2-real-agent-" + std::to_string(getpid()) + ".log")
    {
        start(agent);
    }
    ~Process()
    {
        stop();
        std::ifstream log(log_path_);
        std::cout << "[real agent] its output:\n";
        if (log.peek() != std::ifstream::traits_type::eof()) // an empty rdbuf() would fail std::cout
            std::cout << log.rdbuf();
        std::cout << std::endl;
        std::remove(log_path_.c_str());
    }
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    // Pings without a session until the agent answers, for up to about five seconds; an agent
    // that could not be started or has ended fails it at once, saying why.
    ::testing::AssertionResult waitUntilUp()
    {
        if (!start_error_.empty())
            return ::testing::AssertionFailure() << start_error_;
        for (int i = 0; i < kPings && !ended(); ++i)
            if (uxr::ping_agent("127.0.0.1", kPort, kPingMs, 1))
                return ::testing::AssertionSuccess();
        if (ended())
            return ::testing::AssertionFailure()
                   << "the agent " << describeEnd(end_status_) << " before it answered GET_INFO";
        return ::testing::AssertionFailure()
               << "the agent is running but never answered GET_INFO on 127.0.0.1:" << kPort << " in "
               << kPings * kPingMs << " ms";
    }

    void stop()
    {
        if (pid_ <= 0)
            return;
        kill(pid_, SIGTERM);
        for (int i = 0; i < 40 && !ended(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        if (!ended())
        {
            kill(pid_, SIGKILL);
            waitpid(pid_, &end_status_, 0);
        }
        pid_ = -1;
    }

private:
    static constexpr int kPings = 50;
    static constexpr int kPingMs = 100;

    // The child reports a failed exec through a close-on-exec pipe: end of file means the agent
    // is running, an errno means it never started.
    void start(const char* agent)
    {
        if (agent == nullptr)
        {
            start_error_ = kNotNamed;
            return;
        }
        int log = open(log_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (log < 0)
        {
            start_error_ = "cannot create the agent's log " + log_path_ + ": " + std::strerror(errno);
            return;
        }
        int report[2];
        if (pipe2(report, O_CLOEXEC) != 0)
        {
            start_error_ = std::string("cannot make a pipe to start the agent: ") + std::strerror(errno);
            close(log);
            return;
        }
        std::string port = std::to_string(kPort);
        pid_ = fork();
        if (pid_ == 0)
            execAgent(agent, port.c_str(), log, report[1]);
        int fork_errno = errno;
        close(log);
        close(report[1]);
        if (pid_ < 0)
            start_error_ = std::string("cannot fork to start the agent: ") + std::strerror(fork_errno);
        else
            readExecError(agent, report[0]);
        close(report[0]);
    }

    // In the child of a test that may have other threads: nothing that allocates or locks.
    [[noreturn]] static void execAgent(const char* agent, const char* port, int log, int report)
    {
        prctl(PR_SET_PDEATHSIG, SIGKILL); // never outlives its test
        dup2(log, 1);
        dup2(log, 2);
        execlp(agent, agent, "udp4", "-p", port, "-v", "4", static_cast<char*>(nullptr));
        int exec_errno = errno;
        ssize_t ignored = write(report, &exec_errno, sizeof exec_errno);
        (void)ignored;
        _exit(127);
    }

    void readExecError(const char* agent, int report)
    {
        int exec_errno = 0;
        ssize_t n;
        while ((n = read(report, &exec_errno, sizeof exec_errno)) < 0 && errno == EINTR)
        {
        }
        if (n != sizeof exec_errno)
            return;
        start_error_ = std::string("cannot run the agent \"") + agent + "\"" +
                       (std::strchr(agent, '/') == nullptr ? " (looked up in PATH)" : "") + ": " +
                       std::strerror(exec_errno);
    }

    // Reaps the agent if it has ended, keeping how.
    bool ended()
    {
        if (pid_ > 0 && waitpid(pid_, &end_status_, WNOHANG) == pid_)
            pid_ = -1;
        return pid_ <= 0;
    }

    std::string log_path_;
    std::string start_error_;
    pid_t pid_ = -1;
    int end_status_ = 0;
};

} // namespace real_agent
