// The Python test agent (tests/agent/agent_server.py) as a child process on loopback ports, driven
// through its JSON-lines control connection.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

namespace runtime_test
{

class TestAgentProcess
{
public:
    TestAgentProcess();
    ~TestAgentProcess();
    TestAgentProcess(const TestAgentProcess&) = delete;
    TestAgentProcess& operator=(const TestAgentProcess&) = delete;

    bool running() const { return pid_ > 0 && controlFd_ >= 0; }
    int udpPort() const { return udpPort_; }
    // Sends one command object (JSON text) and returns the response line.
    std::string command(const std::string& json);
    // True when the response says "ok": true.
    bool commandOk(const std::string& json)
    {
        return command(json).find("\"ok\": true") != std::string::npos;
    }

private:
    std::optional<std::string> readLine(int fd, std::string& pending, int timeoutMs);

    pid_t pid_ = -1;
    int stdoutFd_ = -1;
    int controlFd_ = -1;
    int udpPort_ = 0;
    std::string stdoutPending_;
    std::string controlPending_;
};

} // namespace runtime_test
