// A loopback TCP socket that runs the simulator's text commands, one line in, one answer out.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace velarix2
{

// Each command line is answered by the command's text, then a line holding a single ".".
class ControlSocket
{
public:
    using Executor = std::function<std::string(const std::string&)>;

    ControlSocket(uint16_t port, Executor executor);
    ~ControlSocket();
    ControlSocket(const ControlSocket&) = delete;
    ControlSocket& operator=(const ControlSocket&) = delete;

    uint16_t port() const { return port_; }
    // Serves connections until the time-out passes without activity.
    void poll(int timeoutMs);

private:
    struct Client
    {
        int fd;
        std::string pending;
    };

    void accept();
    bool serve(Client& client);
    void answer(Client& client, const std::string& line);

    Executor executor_;
    int listenFd_ = -1;
    uint16_t port_ = 0;
    std::vector<Client> clients_;
};

} // namespace velarix2
