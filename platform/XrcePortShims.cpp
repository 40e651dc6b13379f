// The XRCE-DDS client's platform functions on the controller runtime.
#include "XrcePortShims.h"

#include "quelvo.h"

extern "C"
{

    // Options 0 select first-in, first-out queueing of waiting tasks. This must run before the
    // first uxr_lock, which hands impl straight to semTake.
    void uxr_init_lock(uxrMutex* lock)
    {
        lock->impl = semMCreate(0);
    }

    void uxr_lock(uxrMutex* lock)
    {
        (void)semTake(static_cast<SEM_ID>(lock->impl), WAIT_FOREVER);
    }

    void uxr_unlock(uxrMutex* lock)
    {
        (void)semGive(static_cast<SEM_ID>(lock->impl));
    }

    void uxr_deinit_lock(uxrMutex* lock)
    {
        if (lock->impl != nullptr)
        {
            (void)semDelete(static_cast<SEM_ID>(lock->impl));
            // Clearing the handle makes a second call do nothing instead of deleting the semaphore
            // twice.
            lock->impl = nullptr;
        }
    }

    int uxr_port_socket(int domain, int type, int protocol)
    {
        return qvSocket(domain, type, protocol);
    }

    int uxr_port_connect(int fd, const void* address, int address_length)
    {
        return qvConnect(fd, static_cast<const struct sockaddr*>(address), address_length);
    }

    int uxr_port_send(int fd, const void* buffer, size_t length, int flags)
    {
        // The length is narrowed to int for the controller call, so it must not exceed INT_MAX.
        return qvSend(fd, buffer, static_cast<int>(length), flags);
    }

    int uxr_port_recv(int fd, void* buffer, size_t length, int flags)
    {
        return qvRecv(fd, buffer, static_cast<int>(length), flags);
    }

    int uxr_port_close(int fd)
    {
        return qvClose(fd);
    }

    int uxr_port_set_receive_timeout(int fd, int timeout_ms)
    {
        struct timeval_vx timeout;
        // Split into whole seconds and a remainder in microseconds: 1500 ms gives 1 s and 500000
        // us.
        timeout.tv_sec = timeout_ms / 1000;
        timeout.tv_usec = (timeout_ms % 1000) * 1000;
        return vx_setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    }

    int uxr_port_dontwait_flag(void)
    {
        return MSG_DONTWAIT;
    }

    void uxr_port_sleep_ms(int milliseconds)
    {
        // A zero or negative time returns at once, which also keeps negative fields out of the
        // timespec.
        if (milliseconds <= 0)
        {
            return;
        }
        // The remainder goes into nanoseconds and stays below one second: 1500 ms gives 1 s and
        // 500000000 ns.
        struct timespec request = {milliseconds / 1000, (milliseconds % 1000) * 1000000L};
        struct timespec remainder = {0, 0};
        (void)clock_nanosleep(CLOCK_REALTIME, 0, &request, &remainder);
    }

    void* uxr_port_malloc(size_t size)
    {
        return qvMalloc(size);
    }

    void uxr_port_free(void* block)
    {
        qvFree(block);
    }

} // extern "C"
