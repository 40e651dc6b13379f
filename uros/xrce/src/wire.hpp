// Message and submessage framing, and the little CDR reader/writer the payloads use.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace uxr
{

// Submessage ids.
enum SubmessageId : uint8_t
{
    kSubCreateClient = 0,
    kSubCreate = 1,
    kSubGetInfo = 2,
    kSubDelete = 3,
    kSubStatusAgent = 4,
    kSubStatus = 5,
    kSubInfo = 6,
    kSubWriteData = 7,
    kSubReadData = 8,
    kSubData = 9,
    kSubAcknack = 10,
    kSubHeartbeat = 11,
    kSubReset = 12,
    kSubFragment = 13,
    kSubTimestamp = 14,
    kSubTimestampReply = 15,
};

constexpr uint8_t kFlagLittleEndian = 0x01;
constexpr uint8_t kFlagLastFragment = 0x02;

constexpr uint8_t kSessionWithoutKey = 0x80; // session ids from here on carry no key in headers
constexpr size_t kSubheaderSize = 4;
constexpr size_t kMaxHeaderSize = 8;

constexpr uint16_t kRequestLogin = 1;
constexpr uint16_t kRequestLogout = 2;
constexpr uint16_t kFirstRequestId = 10;
constexpr uint16_t kPingRequestId = 10;
constexpr uint16_t kAgentObjectRaw = 0xFFFD;
constexpr uint16_t kClientObjectRaw = 0xFFFE;

// A piece of a payload that is gathered from several buffers.
struct Span
{
    const uint8_t* data;
    size_t length;
};

inline size_t header_size(uint8_t session_id)
{
    return session_id < kSessionWithoutKey ? 8 : 4;
}
inline size_t align_up(size_t value, size_t alignment)
{
    return (value + alignment - 1) / alignment * alignment;
}

// Writes a message header; returns its size. The key goes out most significant byte first.
size_t write_message_header(uint8_t* out, uint8_t session_id, uint8_t stream_id, uint16_t seq, uint32_t key);
// Writes a submessage header (length always little endian).
void write_subheader(uint8_t* out, uint8_t id, uint8_t flags, uint16_t length);

struct MessageHeader
{
    uint8_t session_id;
    uint8_t stream_id;
    uint16_t seq;
    uint32_t key;
    size_t size;
};
// false when the buffer is too short for the header.
bool read_message_header(const uint8_t* data, size_t length, MessageHeader& out);

struct Subheader
{
    uint8_t id;
    uint8_t flags;
    uint16_t length;
};

// Walks the submessages of a message body (the bytes after the header): each submessage header
// sits at a multiple of 4 counted from `origin_offset` (the body's offset in its message).
// A tail shorter than a header ends the walk; a length running past the end is an error.
class SubmessageWalker
{
public:
    SubmessageWalker(const uint8_t* data, size_t length, size_t origin_offset)
        : data_(data), length_(length), origin_(origin_offset)
    {
    }
    // true with the next submessage; false at the end or on error (see failed()).
    bool next(Subheader& header, const uint8_t*& payload);
    bool failed() const { return failed_; }

private:
    const uint8_t* data_;
    size_t length_;
    size_t origin_;
    size_t pos_ = 0;
    bool failed_ = false;
};

// Bounded CDR writer; alignment counts from the payload start. Any overflow sets !ok() and
// writes nothing more. The payload is one buffer, or chunks spread over a ring of slots (a
// fragmented message built where it will be sent), or nowhere at all (counting its size).
class Writer
{
public:
    // Payload byte i lies at base + (first + k * stride) mod ring_size + r, where k and r are the
    // quotient and remainder of (i + skip) / chunk. ring_size 0: no wrap.
    struct Pieces
    {
        uint8_t* base;
        size_t ring_size;
        size_t first;
        size_t stride;
        size_t chunk;
        size_t skip;
    };

    Writer(uint8_t* buffer, size_t capacity)
        : pieces_{buffer, 0, 0, 0, capacity == 0 ? 1 : capacity, 0}, cap_(capacity)
    {
    }
    Writer(const Pieces& pieces, size_t capacity);
    // Writes nothing, only counts.
    static Writer counter();

    void align(size_t alignment);
    void u8(uint8_t v);
    void boolean(bool v) { u8(v ? 1 : 0); }
    void u16(uint16_t v);
    void i16(int16_t v) { u16(static_cast<uint16_t>(v)); }
    void u32(uint32_t v);
    void i32(int32_t v) { u32(static_cast<uint32_t>(v)); }
    void u16_be(uint16_t v);
    void bytes(const void* data, size_t length);
    // CDR string: aligned u32 length counting the NUL, then the text and the NUL.
    void string(const char* text, size_t max_length);

    // Overwrites a u32 written earlier (a length known only afterwards).
    void patch_u32(size_t offset, uint32_t v);

    bool ok() const { return ok_; }
    size_t size() const { return pos_; }

private:
    bool put(const uint8_t* data, size_t length); // data nullptr: zeros
    void put_at(size_t offset, const uint8_t* data, size_t length);
    uint8_t* locate(size_t offset, size_t& room) const;

    Pieces pieces_;
    size_t cap_;
    size_t pos_ = 0;
    bool ok_ = true;
};

// Bounded CDR reader in the payload's endianness; alignment counts from the buffer start.
class Reader
{
public:
    Reader(const uint8_t* data, size_t length, bool little_endian = true)
        : data_(data), len_(length), little_(little_endian)
    {
    }

    void align(size_t alignment);
    uint8_t u8();
    bool boolean() { return u8() != 0; }
    uint16_t u16();
    int16_t i16() { return static_cast<int16_t>(u16()); }
    uint32_t u32();
    int32_t i32() { return static_cast<int32_t>(u32()); }
    uint16_t u16_be();
    bool bytes(void* out, size_t length);
    bool skip(size_t length);

    bool ok() const { return ok_; }
    size_t position() const { return pos_; }
    size_t remaining() const { return ok_ ? len_ - pos_ : 0; }
    const uint8_t* cursor() const { return data_ + pos_; }

private:
    bool take(size_t n);

    const uint8_t* data_;
    size_t len_;
    bool little_;
    size_t pos_ = 0;
    bool ok_ = true;
};

} // namespace uxr
