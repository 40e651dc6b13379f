// Platform functions of the XRCE-DDS client: its lock hooks, its UDP socket calls and its heap,
// all on the controller's runtime. Visible to the whole client (and to the RMW's memory pools,
// which lock through the same hooks).
#ifndef XRCE_PORT_SHIMS_H
#define XRCE_PORT_SHIMS_H

#include <stddef.h>

#ifdef __cplusplus
extern "C"
{
#endif

    // One lock: a controller mutex semaphore, recursive for its owner.
    typedef struct uxrMutex
    {
        void* impl; // the SEM_ID
    } uxrMutex;

    void uxr_init_lock(uxrMutex* lock);
    void uxr_lock(uxrMutex* lock);
    void uxr_unlock(uxrMutex* lock);
    // Returns the semaphore to the controller; the lock must not be held. Safe on a lock that was
    // never initialised (impl null).
    void uxr_deinit_lock(uxrMutex* lock);

    // The UDP transport's socket calls. Addresses are the controller's BSD layout (a length byte,
    // then the family byte). Results as the controller's socket functions give them.
    int uxr_port_socket(int domain, int type, int protocol);
    int uxr_port_connect(int fd, const void* address, int address_length);
    int uxr_port_send(int fd, const void* buffer, size_t length, int flags);
    int uxr_port_recv(int fd, void* buffer, size_t length, int flags);
    int uxr_port_close(int fd);
    // How long uxr_port_recv waits for a datagram (0 = only take one already there).
    int uxr_port_set_receive_timeout(int fd, int timeout_ms);
    // 0 = recv's flags for "do not wait"
    int uxr_port_dontwait_flag(void);

    // Sleeps the calling task.
    void uxr_port_sleep_ms(int milliseconds);

    // The client's heap: the controller heap.
    void* uxr_port_malloc(size_t size);
    void uxr_port_free(void* block);

#ifdef __cplusplus
}
#endif

#endif
