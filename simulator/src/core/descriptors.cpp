// One numbering for files and sockets (qvClose closes either): the host's descriptors, tracked so
// that the application can close only what it opened, and a reset closes all of it.
#include "core/runtime.hpp"

#include <sys/socket.h>
#include <unistd.h>

namespace sim::detail
{

void Descriptors::add(int fd, DescriptorKind kind)
{
    std::lock_guard<std::mutex> lock(mutex_);
    kinds_[fd] = kind;
    if (kind == DescriptorKind::Socket)
    {
        sockets_[fd] = SocketState{};
    }
}

std::optional<DescriptorKind> Descriptors::kind(int fd)
{
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = kinds_.find(fd);
    if (it == kinds_.end())
    {
        return std::nullopt;
    }
    return it->second;
}

bool Descriptors::remove(int fd)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (kinds_.erase(fd) == 0)
    {
        return false;
    }
    sockets_.erase(fd);
    return true;
}

void Descriptors::setPeer(int fd, uint32_t address)
{
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = sockets_.find(fd);
    if (it != sockets_.end())
    {
        it->second.connected = true;
        it->second.peerAddress = address;
    }
}

std::optional<uint32_t> Descriptors::peer(int fd)
{
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = sockets_.find(fd);
    if (it == sockets_.end() || !it->second.connected)
    {
        return std::nullopt;
    }
    return it->second.peerAddress;
}

void Descriptors::shutdownSockets()
{
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& [fd, state] : sockets_)
    {
        ::shutdown(fd, SHUT_RDWR); // wakes a task blocked in a receive, even on a datagram socket
    }
}

void Descriptors::closeAll()
{
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& [fd, kind] : kinds_)
    {
        ::close(fd);
    }
    kinds_.clear();
    sockets_.clear();
}

} // namespace sim::detail
