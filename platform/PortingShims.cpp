/*
 * Builds malloc-style functions on the controller heap, plus small replacements for string,
 * environment and sleep calls. Each heap block carries a hidden header with its requested size,
 * which reallocation needs to know how much to copy. The Ros_Yaml_ functions call the Ros_Shim_
 * ones, which call the Ros_Allocation_ ones, so blocks from all three families have the same
 * layout and may be freed through any of them.
 */
#include "PortingShims.h"

#include <errno.h>
#include <stdint.h>
#include <limits.h>
#include <string.h>
#include <time.h>

#include "quelvo.h"

// Room in front of each block for its size; 16 keeps the payload as aligned as the heap's own blocks.
static const size_t HEAP_BLOCK_HEADER = 16;

typedef struct
{
    size_t size;
} HeapBlockHeader;

// Valid only for a pointer that Ros_Allocation_HeapAlloc returned; for another pointer the bytes
// in front are not a header.
static HeapBlockHeader* Ros_Allocation_HeaderOf(const void* block)
{
    return (HeapBlockHeader*)((uint8_t*)block - HEAP_BLOCK_HEADER);
}

void* Ros_Allocation_HeapAlloc(size_t size)
{
    // The size plus header must fit the int that qvMalloc takes, so the largest request is
    // 2147483631 bytes. A request of 0 passes and yields a block with no payload.
    if (size > (size_t)INT32_MAX - HEAP_BLOCK_HEADER)
        return NULL;
    uint8_t* raw = (uint8_t*)qvMalloc((int)(size + HEAP_BLOCK_HEADER));
    if (raw == NULL)
        return NULL;
    ((HeapBlockHeader*)raw)->size = size;
    return raw + HEAP_BLOCK_HEADER;
}

void Ros_Allocation_HeapFree(void* block)
{
    if (block == NULL)
        return;
    qvFree(Ros_Allocation_HeaderOf(block));
}

size_t Ros_Allocation_HeapBlockSize(const void* block)
{
    return block == NULL ? 0 : Ros_Allocation_HeaderOf(block)->size;
}

// Moves the contents to a new block even when shrinking, so old pointers into the block become
// invalid on success.
void* Ros_Allocation_HeapRealloc(void* block, size_t size)
{
    void* newBlock = Ros_Allocation_HeapAlloc(size);
    if (newBlock == NULL)
        return NULL;
    if (block != NULL)
    {
        size_t oldSize = Ros_Allocation_HeapBlockSize(block);
        // The smaller size bounds the copy: growing from 10 to 40 bytes copies 10, shrinking from
        // 40 to 10 also copies 10.
        memcpy(newBlock, block, oldSize < size ? oldSize : size);
        Ros_Allocation_HeapFree(block);
    }
    return newBlock;
}

void* Ros_Allocation_HeapZeroAlloc(size_t count, size_t size)
{
    // Tested here because Ros_Allocation_HeapAlloc would hand out a block for size 0.
    if (count == 0 || size == 0)
        return NULL;
    size_t total = 0;
    if (__builtin_mul_overflow(count, size, &total))
        return NULL;
    void* block = Ros_Allocation_HeapAlloc(total);
    if (block != NULL)
        memset(block, 0, total);
    return block;
}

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
    // The limit is tested before the byte is read, so s[maxlen] is not touched.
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
    // Nanoseconds must stay below one second, hence the split: 2500000 microseconds become 2 s and
    // 500000000 ns.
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
    // One byte more for the terminator, which the copy below includes.
    char* copy = (char*)Ros_Shim_malloc(length + 1);
    if (copy != NULL)
        memcpy(copy, s, length + 1);
    return copy;
}
