// The controller heap: one fixed arena, boundary-tagged chunks, segregated free lists, coalescing,
// one short lock. A chunk's 16-byte header holds its size (in-use bit in bit 0) and the size of the
// chunk before it, so a freed chunk merges with both neighbours in constant time; a free chunk
// keeps its list links in its first 16 payload bytes.
#include "core/runtime.hpp"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "quelvo.h"

namespace sim::detail
{
namespace
{
// Serves qvMalloc and qvFree from one arena in which chunks lie end to end, so a chunk's offset
// plus its size gives the next one. allocate finds a free chunk through the bins, takes it off its
// list and splits off a large enough rest; release checks the header, merges with free neighbours
// and files the result again. Offsets from base_ stand in for pointers, with kNone as the null
// link. Headers and lists change under lock_, and init must run before an allocation can succeed.
constexpr uint64_t kHeader = 16;
constexpr uint64_t kAlign = 16;
constexpr uint64_t kInUse = 1;
constexpr uint64_t kMinChunk = kHeader + kAlign; // a split leaves no smaller free chunk
constexpr uint64_t kNone = ~uint64_t{0};

uint64_t roundUp(uint64_t value)
{
    return (value + kAlign - 1) & ~(kAlign - 1);
}
} // namespace

size_t Heap::blockCost(size_t requested)
{
    // A request of 0 is charged as 1, so each block has a payload of at least 16 bytes, enough for
    // the two list links once it is free. 100 bytes cost 112 + 16 = 128.
    return static_cast<size_t>(roundUp(requested == 0 ? 1 : requested) + kHeader);
}

// Below 1024 each multiple of 16 has a bin of its own, so 128 goes to bin 8. From there a bin
// spans a power of two: 1024 to 2047 share bin kExactBins, and the last bin also takes whatever
// lies beyond.
int Heap::binOf(uint64_t size)
{
    if (size < 1024)
    {
        return static_cast<int>(size / kAlign);
    }
    int log2 = 63 - __builtin_clzll(size);
    return std::min(kExactBins + (log2 - 10), kBins - 1);
}

void Heap::init(uint32_t size)
{
    std::lock_guard<SpinLock> lock(lock_);
    uint64_t usable = size & ~(kAlign - 1);
    if (usable < kMinChunk)
    {
        usable = kMinChunk;
    }
    raw_.reset(new unsigned char[usable + kAlign]);
    const auto address = reinterpret_cast<uintptr_t>(raw_.get());
    base_ = raw_.get() + ((kAlign - address % kAlign) % kAlign);
    size_ = static_cast<uint32_t>(usable);
    std::fill(std::begin(binHead_), std::end(binHead_), kNone);
    binMap_[0] = binMap_[1] = 0;
    Header* first = at(0);
    first->sizeAndUse = usable;
    first->prevSize = 0;
    insertFree(0, usable);
    freeBytes_ = size_;
    faults_ = 0;
}

void Heap::insertFree(uint64_t offset, uint64_t size)
{
    const int bin = binOf(size);
    Header* chunk = at(offset);
    chunk->prev = kNone;
    chunk->next = binHead_[bin];
    if (chunk->next != kNone)
    {
        at(chunk->next)->prev = offset;
    }
    binHead_[bin] = offset;
    binMap_[bin / 64] |= uint64_t{1} << (bin % 64);
}

// The size must be the one the chunk was filed under, since it picks the bin; release therefore
// calls this before it writes a merged size.
void Heap::eraseFree(uint64_t offset, uint64_t size)
{
    const int bin = binOf(size);
    Header* chunk = at(offset);
    if (chunk->prev != kNone)
    {
        at(chunk->prev)->next = chunk->next;
    }
    else
    {
        binHead_[bin] = chunk->next;
    }
    if (chunk->next != kNone)
    {
        at(chunk->next)->prev = chunk->prev;
    }
    // findFree takes the head of a marked bin unchecked, so the mark has to go with the last
    // chunk.
    if (binHead_[bin] == kNone)
    {
        binMap_[bin / 64] &= ~(uint64_t{1} << (bin % 64));
    }
}

// Keeps the next chunk's prevSize equal to this chunk's size, which release relies on to step back
// and to check a header. The last chunk in the arena has no next one.
void Heap::setPrevOfNext(uint64_t offset, uint64_t size)
{
    if (offset + size < size_)
    {
        at(offset + size)->prevSize = size;
    }
}

// Good fit: the own bin (exact for small sizes, first fit within a range bin), then the first
// non-empty larger bin, whose every chunk fits.
std::optional<uint64_t> Heap::findFree(uint64_t need)
{
    const int bin = binOf(need);
    for (uint64_t offset = binHead_[bin]; offset != kNone; offset = at(offset)->next)
    {
        if ((at(offset)->sizeAndUse & ~kInUse) >= need)
        {
            return offset;
        }
    }
    for (int word = (bin + 1) / 64; word < 2; ++word)
    {
        uint64_t bits = binMap_[word];
        if (word == (bin + 1) / 64)
        {
            // Masks out the bins up to and including the own one: for bin 8 the shift is 9, so the
            // lowest set bit left belongs to bin 9 or higher.
            const int shift = (bin + 1) % 64;
            bits = shift == 0 ? bits : bits & (~uint64_t{0} << shift);
        }
        if (bits != 0)
        {
            return binHead_[word * 64 + __builtin_ctzll(bits)];
        }
    }
    return std::nullopt;
}

void* Heap::allocate(size_t requested)
{
    // Comes before blockCost, whose rounding would wrap round for sizes near the top of size_t.
    if (requested > size_)
    {
        return nullptr;
    }
    const uint64_t need = blockCost(requested);
    std::lock_guard<SpinLock> lock(lock_);
    auto found = base_ != nullptr ? findFree(need) : std::nullopt;
    if (!found)
    {
        return nullptr;
    }
    const uint64_t offset = *found;
    const uint64_t chunkSize = at(offset)->sizeAndUse;
    eraseFree(offset, chunkSize);
    uint64_t used = chunkSize;
    // A rest below 32 bytes could not stand as a free chunk, so the caller gets it too: with a
    // need of 128, a chunk of 160 is split and one of 144 is handed out whole.
    if (chunkSize - need >= kMinChunk)
    {
        used = need;
        const uint64_t restOffset = offset + need;
        const uint64_t restSize = chunkSize - need;
        Header* rest = at(restOffset);
        rest->sizeAndUse = restSize;
        rest->prevSize = need;
        setPrevOfNext(restOffset, restSize);
        insertFree(restOffset, restSize);
    }
    at(offset)->sizeAndUse = used | kInUse;
    freeBytes_ -= static_cast<uint32_t>(used);
    return base_ + offset + kHeader;
}

void Heap::release(void* block)
{
    if (block == nullptr)
    {
        return;
    }
    bool refused = false;
    {
        std::lock_guard<SpinLock> lock(lock_);
        auto* p = static_cast<unsigned char*>(block);
        const bool inside = base_ != nullptr && p >= base_ + kHeader && p < base_ + size_ &&
                            static_cast<uint64_t>(p - base_) % kAlign == 0;
        const uint64_t offset = inside ? static_cast<uint64_t>(p - base_) - kHeader : 0;
        Header* header = inside ? at(offset) : nullptr;
        const uint64_t size = header ? header->sizeAndUse & ~kInUse : 0;
        // `!inside` stands first because header is null in that case. The other tests want the
        // in-use bit set, a plausible size and a next chunk whose prevSize agrees; if one fails,
        // chunks and lists stay as they are.
        refused = !inside || !(header->sizeAndUse & kInUse) || size < kMinChunk || size % kAlign != 0 ||
                  offset + size > size_ || (offset + size < size_ && at(offset + size)->prevSize != size);
        if (!refused)
        {
            freeBytes_ += static_cast<uint32_t>(size);
            // Free chunks do not touch between calls, so one look each way is enough. With a free
            // chunk of 64 at 192 and one of 32 at 384, freeing 128 at 256 leaves a single chunk of
            // 224 at 192.
            uint64_t start = offset;
            uint64_t merged = size;
            if (start + merged < size_)
            {
                Header* next = at(start + merged);
                if (!(next->sizeAndUse & kInUse))
                {
                    eraseFree(start + merged, next->sizeAndUse);
                    merged += next->sizeAndUse;
                }
            }
            if (start > 0)
            {
                const uint64_t prevOffset = start - header->prevSize;
                Header* prev = at(prevOffset);
                if (!(prev->sizeAndUse & kInUse))
                {
                    eraseFree(prevOffset, prev->sizeAndUse);
                    merged += prev->sizeAndUse;
                    start = prevOffset;
                }
            }
            at(start)->sizeAndUse = merged;
            setPrevOfNext(start, merged);
            insertFree(start, merged);
        }
    }
    if (refused)
    {
        ++faults_;
        char line[96];
        std::snprintf(line, sizeof line, "qvFree: %p is not a live heap block; ignored", block);
        rt().console.print(line);
    }
}

} // namespace sim::detail

namespace sim
{

uint32_t heapSize()
{
    return detail::rt().heap.size();
}

uint32_t heapFreeBytes()
{
    return detail::rt().heap.freeBytes();
}

size_t heapBlockCost(size_t requestedBytes)
{
    return detail::Heap::blockCost(requestedBytes);
}

void failNextAllocations(int count)
{
    failCall("qvMalloc", count);
}

int heapFaults()
{
    return detail::rt().heap.faults();
}

} // namespace sim

extern "C"
{

    void* qvMalloc(size_t size)
    {
        static auto& site = sim::detail::callSite("qvMalloc");
        if (sim::detail::consume(site, 0))
        {
            return nullptr;
        }
        return sim::detail::rt().heap.allocate(size);
    }

    void qvFree(void* block)
    {
        static auto& site = sim::detail::callSite("qvFree");
        // There is no result to replace with a failure code, so the call is only counted and
        // consume is not asked.
        site.count.fetch_add(1, std::memory_order_relaxed);
        sim::detail::rt().heap.release(block);
    }

    UINT32 qvNumBytesFree(void)
    {
        static auto& site = sim::detail::callSite("qvNumBytesFree");
        site.count.fetch_add(1, std::memory_order_relaxed);
        return sim::detail::rt().heap.freeBytes();
    }

} // extern "C"
