/*
 * Spawns the agent script, learns its ports from the first line on its standard output, then talks
 * to it over a loopback TCP connection, one line out and one line back. A failed pipe, spawn, port
 * read or connect leaves controlFd_ at -1, so running() is false and command() returns an empty
 * string. The destructor asks the child to quit and reaps it, by force if it lingers.
 */
#include "runtime_agent.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <thread>

extern char** environ;

namespace runtime_test
{

namespace
{
std::string agentScript()
{
    return (std::filesystem::path(__FILE__).parent_path() / ".." / ".." / "agent" / "agent_server.py")
        .lexically_normal();
}

// Matches the field by pattern instead of parsing the JSON: {"udp_port": 45012} with the name
// udp_port gives 45012. A field that is missing or does not start with a digit gives 0.
int intField(const std::string& json, const std::string& name)
{
    std::smatch match;
    if (std::regex_search(json, match, std::regex("\"" + name + "\"\\s*:\\s*(\\d+)")))
        return std::stoi(match[1].str());
    return 0;
}
} // namespace

TestAgentProcess::TestAgentProcess()
{
    int pipeFds[2];
    if (pipe(pipeFds) != 0)
        return;

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // These actions run in the child in this order: the write end must become standard output
    // before both original descriptors are closed.
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, pipeFds[0]);
    posix_spawn_file_actions_addclose(&actions, pipeFds[1]);

    std::string script = agentScript();
    const char* argv[] = {"/usr/bin/python3", script.c_str(), "--port", "0", "--control-port", "0",
                          "--accept-timeout", "20",           nullptr};
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, const_cast<char**>(argv), environ) != 0)
        pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    // With the parent's copy of the write end closed, a child that dies early ends the read at
    // once instead of using up the 15 seconds.
    close(pipeFds[1]);
    stdoutFd_ = pipeFds[0];
    if (pid_ <= 0)
        return;

    std::optional<std::string> ports = readLine(stdoutFd_, stdoutPending_, 15000);
    if (!ports)
        return;
    udpPort_ = intField(*ports, "udp_port");
    int controlPort = intField(*ports, "control_port");

    controlFd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(controlPort));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(controlFd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0)
    {
        close(controlFd_);
        controlFd_ = -1;
    }
}

TestAgentProcess::~TestAgentProcess()
{
    if (controlFd_ >= 0)
    {
        std::string quit = "{\"cmd\": \"quit\"}\n";
        (void)!write(controlFd_, quit.data(), quit.size());
        close(controlFd_);
    }
    if (pid_ > 0)
    {
        // Polls for up to 50 x 50 ms, about 2.5 seconds, before resorting to SIGKILL.
        for (int i = 0; i < 50; i++)
        {
            if (waitpid(pid_, nullptr, WNOHANG) == pid_)
            {
                // Marks the child as reaped, so the kill below is skipped.
                pid_ = -1;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        if (pid_ > 0)
        {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    if (stdoutFd_ >= 0)
        close(stdoutFd_);
}

// Returns one line without its newline. Bytes after it stay in pending for the next call, so each
// descriptor needs its own buffer. A time-out, error or end of stream gives nullopt and keeps a
// partial line in pending.
std::optional<std::string> TestAgentProcess::readLine(int fd, std::string& pending, int timeoutMs)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;)
    {
        size_t end = pending.find('\n');
        if (end != std::string::npos)
        {
            std::string line = pending.substr(0, end);
            pending.erase(0, end + 1);
            return line;
        }
        // Recomputed on each pass, so a line arriving in pieces cannot stretch the total wait.
        int left = static_cast<int>(
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())
                .count());
        if (left <= 0)
            return std::nullopt;
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, left) <= 0)
            return std::nullopt;
        char buffer[4096];
        ssize_t n = read(fd, buffer, sizeof(buffer));
        if (n <= 0)
            return std::nullopt;
        pending.append(buffer, static_cast<size_t>(n));
    }
}

std::string TestAgentProcess::command(const std::string& json)
{
    if (controlFd_ < 0)
        return "";
    std::string line = json + "\n";
    if (write(controlFd_, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
        return "";
    return readLine(controlFd_, controlPending_, 60000).value_or("");
}

} // namespace runtime_test
