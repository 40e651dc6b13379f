/*
 * Takes newline-terminated commands over loopback TCP and runs each through the executor, on the
 * thread that calls poll(). One poll() pass waits on the listener and the clients together, lets
 * serve() read from those with events, then accepts at most one new connection. serve() gathers
 * bytes in the client's pending text and hands each complete line to answer(), which writes the
 * reply before the next line is taken.
 */
#include "control_socket.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace velarix2
{

namespace
{
constexpr size_t kMaxLineLength = 4096;

bool sendAll(int fd, const std::string& text)
{
    size_t sent = 0;
    while (sent < text.size())
    {
        // send() may take only part of the text, so the loop resumes at `sent`. MSG_NOSIGNAL turns
        // a closed peer into an error return instead of SIGPIPE.
        ssize_t n = ::send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        sent += static_cast<size_t>(n);
    }
    return true;
}
} // namespace

ControlSocket::ControlSocket(uint16_t port, Executor executor) : executor_(std::move(executor))
{
    listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listenFd_ < 0)
        throw std::runtime_error(std::string("control socket: ") + std::strerror(errno));
    int reuse = 1;
    ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof(reuse));

    // Loopback only: the commands can press e-stop and inject faults.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        ::listen(listenFd_, 4) != 0)
    {
        // Read errno before close(), which may overwrite it. The close is needed here because the
        // destructor does not run when a constructor throws.
        std::string reason = std::strerror(errno);
        ::close(listenFd_);
        throw std::runtime_error("control socket on 127.0.0.1:" + std::to_string(port) + ": " + reason);
    }
    // With port 0 the kernel picks a free port, so the real number has to be read back after
    // bind().
    socklen_t length = sizeof(address);
    ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
}

ControlSocket::~ControlSocket()
{
    for (Client& client : clients_)
        ::close(client.fd);
    if (listenFd_ >= 0)
        ::close(listenFd_);
}

void ControlSocket::poll(int timeoutMs)
{
    std::vector<pollfd> fds;
    fds.push_back({listenFd_, POLLIN, 0});
    for (const Client& client : clients_)
        fds.push_back({client.fd, POLLIN, 0});

    if (::poll(fds.data(), fds.size(), timeoutMs) <= 0)
        return;

    // Clients first: accepting appends to clients_, which the indices below refer to.
    for (size_t i = fds.size() - 1; i >= 1; i--)
    {
        if (fds[i].revents == 0)
            continue;
        // Slot 0 is the listener, so fds[i] belongs to clients_[i - 1]. Going backwards, an erase
        // shifts only clients already handled.
        if (!serve(clients_[i - 1]))
        {
            ::close(clients_[i - 1].fd);
            clients_.erase(clients_.begin() + static_cast<long>(i - 1));
        }
    }
    if (fds[0].revents & POLLIN)
        accept();
}

void ControlSocket::accept()
{
    int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0)
        clients_.push_back({fd, {}});
}

bool ControlSocket::serve(Client& client)
{
    char buffer[1024];
    ssize_t n = ::recv(client.fd, buffer, sizeof(buffer), 0);
    // 0 means the peer has closed, and an unfinished line is then dropped. An interrupted read
    // keeps the client.
    if (n <= 0)
        return n < 0 && errno == EINTR;
    client.pending.append(buffer, static_cast<size_t>(n));

    size_t end;
    // One read may hold several lines or a fragment: "a\nb\nc" answers a and b and leaves c
    // pending.
    while ((end = client.pending.find('\n')) != std::string::npos)
    {
        std::string line = client.pending.substr(0, end);
        client.pending.erase(0, end + 1);
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        answer(client, line);
    }
    // Checked after the complete lines are taken out, so only the unfinished tail counts: 4096
    // bytes may wait, 4097 end the connection.
    if (client.pending.size() > kMaxLineLength)
    {
        sendAll(client.fd, "error: line too long\n.\n");
        return false;
    }
    return true;
}

void ControlSocket::answer(Client& client, const std::string& line)
{
    std::string reply;
    try
    {
        reply = executor_(line);
    }
    catch (const std::exception& e)
    {
        reply = std::string("error: ") + e.what();
    }
    // The final "." must stand on its own line: "ok" goes out as "ok\n.\n", an empty reply as
    // ".\n".
    if (!reply.empty() && reply.back() != '\n')
        reply += '\n';
    sendAll(client.fd, reply + ".\n");
}

} // namespace velarix2
