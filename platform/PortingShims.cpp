#include "PortingShims.h"

#include <errno.h>
#include <limits.h>
#include <string.h>
#include <time.h>

#include "MemoryAllocation.h"

void* Ros_Shim_malloc(size_t size)
{
    return Ros_Allocation_HeapAlloc(size);
}

void Ros_Shim_free(void* block)
{
    Ros_Allocation_HeapFree(block);
}

void* Ros_Shim_realloc(void* block, size_t size)
{
    return Ros_Allocation_HeapRealloc(block, size);
}

void* Ros_Shim_calloc(size_t count, size_t size)
{
    return Ros_Allocation_HeapZeroAlloc(count, size);
}

size_t Ros_Shim_strnlen(const char* s, size_t maxlen)
{
    size_t n = 0;
    while (n < maxlen && s[n] != '\0')
        n++;
    return n;
}

// The controller has no process environment to change.
int Ros_Shim_setenv(const char* name, const char* value, int overwrite)
{
    errno = ENOMEM;
    return -1;
}

int Ros_Shim_unsetenv(const char* name)
{
    errno = 0;
    return -1;
}

long long Ros_Shim_llabs(long long value)
{
    // The most negative value has no positive counterpart and is returned as it is.
    if (value == LLONG_MIN)
        return value;
    return value < 0 ? -value : value;
}

int Ros_Shim_usleep(unsigned int microseconds)
{
    if (microseconds == 0)
        return 0;
    struct timespec request;
    struct timespec remaining;
    memset(&remaining, 0, sizeof(remaining));
    request.tv_sec = microseconds / 1000000;
    request.tv_nsec = (long)(microseconds % 1000000) * 1000;
    return clock_nanosleep(CLOCK_REALTIME, 0, &request, &remaining);
}

void* Ros_Yaml_malloc(size_t size)
{
    return Ros_Shim_malloc(size);
}

void Ros_Yaml_free(void* block)
{
    Ros_Shim_free(block);
}

void* Ros_Yaml_realloc(void* block, size_t size)
{
    return Ros_Shim_realloc(block, size);
}

char* Ros_Yaml_strdup(const char* s)
{
    size_t length = strlen(s);
    char* copy = (char*)Ros_Shim_malloc(length + 1);
    if (copy != NULL)
        memcpy(copy, s, length + 1);
    return copy;
}
