// Host stand-in for the client's platform functions, used only while the simulator's runtime
// is not part of the build: recursive pthread mutexes, the C heap and host UDP sockets.
#include "XrcePortShims.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

// Puts the client's locks, sockets, sleeping and heap on POSIX and C library calls. The functions
// share no state: a lock lives behind its impl pointer, a socket behind its descriptor. A lock
// must be initialised before it is taken, and a socket must be connected before uxr_port_send,
// which passes no destination.
extern "C"
{

    void uxr_init_lock(uxrMutex* lock)
    {
        auto* m = static_cast<pthread_mutex_t*>(std::malloc(sizeof(pthread_mutex_t)));
        pthread_mutexattr_t attr;
        pthread_mutexattr_init(&attr);
        // Lets a thread that already holds the lock take it again; each uxr_lock then needs its
        // own uxr_unlock before another thread gets in.
        pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
        pthread_mutex_init(m, &attr);
        pthread_mutexattr_destroy(&attr);
        lock->impl = m;
    }

    void uxr_lock(uxrMutex* lock)
    {
        pthread_mutex_lock(static_cast<pthread_mutex_t*>(lock->impl));
    }
    void uxr_unlock(uxrMutex* lock)
    {
        pthread_mutex_unlock(static_cast<pthread_mutex_t*>(lock->impl));
    }

    void uxr_deinit_lock(uxrMutex* lock)
    {
        // Together with the reset to null below, this makes a second call do nothing. No thread
        // may still hold the lock here.
        if (lock->impl != nullptr)
        {
            pthread_mutex_destroy(static_cast<pthread_mutex_t*>(lock->impl));
            std::free(lock->impl);
            lock->impl = nullptr;
        }
    }

    int uxr_port_socket(int domain, int type, int protocol)
    {
        (void)domain;
        (void)type;
        // Every socket is IPv4 UDP whatever domain and type the caller passes; only the protocol
        // gets through.
        return socket(AF_INET, SOCK_DGRAM, protocol);
    }

    int uxr_port_connect(int fd, const void* address, int address_length)
    {
        // From the controller's layout (length byte, family byte) to the host's.
        const auto* bytes = static_cast<const uint8_t*>(address);
        // The port sits in bytes 2-3 and the IPv4 address in bytes 4-7, so a shorter address would
        // be read past its end.
        if (address_length < 8)
        {
            return -1;
        }
        sockaddr_in host{};
        host.sin_family = AF_INET;
        std::memcpy(&host.sin_port, bytes + 2, 2);
        std::memcpy(&host.sin_addr, bytes + 4, 4);
        return connect(fd, reinterpret_cast<sockaddr*>(&host), sizeof host);
    }

    int uxr_port_send(int fd, const void* buffer, size_t length, int flags)
    {
        return static_cast<int>(send(fd, buffer, length, flags));
    }

    int uxr_port_recv(int fd, void* buffer, size_t length, int flags)
    {
        return static_cast<int>(recv(fd, buffer, length, flags));
    }

    int uxr_port_close(int fd)
    {
        return close(fd);
    }

    int uxr_port_set_receive_timeout(int fd, int timeout_ms)
    {
        // 1500 ms becomes 1 s and 500000 us. A zero timeval switches the timeout off, so recv then
        // waits without limit.
        timeval tv{timeout_ms / 1000, (timeout_ms % 1000) * 1000};
        return setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }

    int uxr_port_dontwait_flag(void)
    {
        return MSG_DONTWAIT;
    }

    void uxr_port_sleep_ms(int milliseconds)
    {
        if (milliseconds > 0)
        {
            // 1500 ms becomes 1 s and 500000000 ns. A signal can end the sleep early, and the rest
            // is not made up.
            timespec ts{milliseconds / 1000, (milliseconds % 1000) * 1000000L};
            nanosleep(&ts, nullptr);
        }
    }

    void* uxr_port_malloc(size_t size)
    {
        return std::malloc(size);
    }
    void uxr_port_free(void* block)
    {
        std::free(block);
    }

} // extern "C"
