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

#include <chrono>
#include <cstdio>
#include <cstdlib>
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

// The agent on 127.0.0.1:kPort as a child process; what it printed goes to our output when it is
// destroyed, whatever the outcome.
class Process
{
public:
    Process() : log_path_("/tmp/velarix2-real-agent-" + std::to_string(getpid()) + ".log")
    {
        pid_ = fork();
        if (pid_ == 0)
        {
            prctl(PR_SET_PDEATHSIG, SIGKILL); // never outlives its test
            int fd = open(log_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            dup2(fd, 1);
            dup2(fd, 2);
            std::string port = std::to_string(kPort);
            execl(binary(), binary(), "udp4", "-p", port.c_str(), "-v", "4", static_cast<char*>(nullptr));
            std::perror("cannot run the agent named by VELARIX2_REAL_AGENT");
            _exit(127);
        }
    }
    ~Process()
    {
        stop();
        std::ifstream log(log_path_);
        std::cout << "[real agent] its output:\n" << log.rdbuf() << std::endl;
        std::remove(log_path_.c_str());
    }
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    // Pings without a session until the agent answers, for up to about five seconds.
    bool waitUntilUp() const
    {
        for (int i = 0; i < 20; ++i)
            if (uxr::ping_agent("127.0.0.1", kPort, 250, 1))
                return true;
        return false;
    }

    void stop()
    {
        if (pid_ > 0)
        {
            kill(pid_, SIGTERM);
            int status;
            bool ended = false;
            for (int i = 0; i < 40 && !(ended = waitpid(pid_, &status, WNOHANG) == pid_); ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            if (!ended)
            {
                kill(pid_, SIGKILL);
                waitpid(pid_, &status, 0);
            }
            pid_ = -1;
        }
    }

private:
    std::string log_path_;
    pid_t pid_ = -1;
};

} // namespace real_agent
