/*
 * Converts between bytes and the framing and payload values of a message. Headers are written and
 * parsed at fixed offsets, and the walker then steps through the body one submessage at a time.
 * Writer sends its output through one bounds check and a routine that maps payload offsets to
 * memory, while Reader checks the remaining length before it touches data. Failures in the walker,
 * Writer and Reader are sticky, so a caller can run a series of calls and test the outcome once at
 * the end.
 */
#include "wire.hpp"

namespace uxr
{

size_t write_message_header(uint8_t* out, uint8_t session_id, uint8_t stream_id, uint16_t seq, uint32_t key)
{
    out[0] = session_id;
    out[1] = stream_id;
    out[2] = static_cast<uint8_t>(seq & 0xFF);
    out[3] = static_cast<uint8_t>(seq >> 8);
    // The id alone decides the header size: 0x81 gives 4 bytes, 0x01 gives 8 with the key. The
    // buffer must have room for that.
    if (session_id >= kSessionWithoutKey)
    {
        return 4;
    }
    out[4] = static_cast<uint8_t>(key >> 24);
    out[5] = static_cast<uint8_t>(key >> 16);
    out[6] = static_cast<uint8_t>(key >> 8);
    out[7] = static_cast<uint8_t>(key);
    return 8;
}

void write_subheader(uint8_t* out, uint8_t id, uint8_t flags, uint16_t length)
{
    out[0] = id;
    out[1] = flags;
    out[2] = static_cast<uint8_t>(length & 0xFF);
    out[3] = static_cast<uint8_t>(length >> 8);
}

bool read_message_header(const uint8_t* data, size_t length, MessageHeader& out)
{
    if (length < 4)
    {
        return false;
    }
    out.session_id = data[0];
    out.stream_id = data[1];
    out.seq = static_cast<uint16_t>(data[2] | (data[3] << 8));
    out.key = 0;
    out.size = header_size(out.session_id);
    if (length < out.size)
    {
        return false;
    }
    if (out.size == 8)
    {
        out.key = (uint32_t(data[4]) << 24) | (uint32_t(data[5]) << 16) | (uint32_t(data[6]) << 8) | data[7];
    }
    return true;
}

bool SubmessageWalker::next(Subheader& header, const uint8_t*& payload)
{
    if (failed_)
    {
        return false;
    }
    // Alignment counts from the message start, not the body start: with origin 4 and pos 5, 9
    // rounds up to 12, so the next header is at body offset 8.
    size_t start = align_up(origin_ + pos_, 4) - origin_;
    if (start + kSubheaderSize > length_)
    {
        return false;
    }
    const uint8_t* p = data_ + start;
    header.id = p[0];
    header.flags = p[1];
    header.length = static_cast<uint16_t>(p[2] | (p[3] << 8));
    if (start + kSubheaderSize + header.length > length_)
    {
        failed_ = true;
        return false;
    }
    payload = p + kSubheaderSize;
    pos_ = start + kSubheaderSize + header.length;
    return true;
}

Writer::Writer(const Pieces& pieces, size_t capacity) : pieces_(pieces), cap_(capacity) {}

Writer Writer::counter()
{
    // The null base makes put_at skip all copying, and the largest size_t as capacity lets pos_
    // simply add up.
    return Writer(nullptr, static_cast<size_t>(-1));
}

uint8_t* Writer::locate(size_t offset, size_t& room) const
{
    // With chunk 100 and skip 4, offset 250 becomes logical 254: chunk 2, 54 bytes in, 46 bytes of
    // room.
    size_t logical = offset + pieces_.skip;
    size_t chunk = logical / pieces_.chunk;
    size_t inside = logical % pieces_.chunk;
    room = pieces_.chunk - inside;
    size_t at = pieces_.first + chunk * pieces_.stride;
    if (pieces_.ring_size != 0)
    {
        // Only the chunk's start wraps; `inside` is added afterwards, so a chunk must not straddle
        // the ring's end.
        at %= pieces_.ring_size;
    }
    return pieces_.base + at + inside;
}

void Writer::put_at(size_t offset, const uint8_t* data, size_t length)
{
    while (length != 0 && pieces_.base != nullptr)
    {
        size_t room;
        uint8_t* out = locate(offset, room);
        size_t n = length < room ? length : room;
        if (data != nullptr)
        {
            std::memcpy(out, data, n);
            data += n;
        }
        else
        {
            std::memset(out, 0, n);
        }
        offset += n;
        length -= n;
    }
}

bool Writer::put(const uint8_t* data, size_t length)
{
    // pos_ never exceeds cap_, so subtracting cannot wrap, whereas pos_ + length could.
    if (!ok_ || cap_ - pos_ < length)
    {
        ok_ = false;
        return false;
    }
    put_at(pos_, data, length);
    pos_ += length;
    return true;
}

void Writer::align(size_t alignment)
{
    // Padding goes out as zeros: from position 5, aligning to 4 writes three.
    put(nullptr, align_up(pos_, alignment) - pos_);
}

void Writer::u8(uint8_t v)
{
    put(&v, 1);
}

void Writer::u16(uint16_t v)
{
    align(2);
    uint8_t b[2] = {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8)};
    put(b, 2);
}

void Writer::u32(uint32_t v)
{
    align(4);
    uint8_t b[4];
    for (int i = 0; i < 4; ++i)
    {
        b[i] = static_cast<uint8_t>(v >> (8 * i));
    }
    put(b, 4);
}

void Writer::u16_be(uint16_t v)
{
    // Unlike u16, this adds no padding.
    uint8_t b[2] = {static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
    put(b, 2);
}

void Writer::bytes(const void* data, size_t length)
{
    if (length != 0)
    {
        put(static_cast<const uint8_t*>(data), length);
    }
}

void Writer::string(const char* text, size_t max_length)
{
    if (text == nullptr)
    {
        text = "";
    }
    // Looking one byte past the limit reveals an overlong text without scanning all of it; such
    // text is refused, not truncated.
    size_t n = strnlen(text, max_length + 1);
    if (n > max_length)
    {
        ok_ = false;
        return;
    }
    u32(static_cast<uint32_t>(n + 1));
    bytes(text, n + 1);
}

void Writer::patch_u32(size_t offset, uint32_t v)
{
    // Only bytes already written can be patched, and pos_ stays put. The offset must be that of
    // the value itself, after any padding.
    if (ok_ && offset + 4 <= pos_)
    {
        uint8_t b[4];
        for (int i = 0; i < 4; ++i)
        {
            b[i] = static_cast<uint8_t>(v >> (8 * i));
        }
        put_at(offset, b, 4);
    }
}

bool Reader::take(size_t n)
{
    // Checks only; the caller advances pos_ after reading.
    if (!ok_ || len_ - pos_ < n)
    {
        ok_ = false;
        return false;
    }
    return true;
}

void Reader::align(size_t alignment)
{
    size_t target = align_up(pos_, alignment);
    if (target > len_)
    {
        ok_ = false;
        return;
    }
    if (ok_)
    {
        pos_ = target;
    }
}

uint8_t Reader::u8()
{
    // A failed read yields 0, which looks like real data until ok() is checked.
    return take(1) ? data_[pos_++] : 0;
}

uint16_t Reader::u16()
{
    align(2);
    if (!take(2))
    {
        return 0;
    }
    uint16_t v = little_ ? uint16_t(data_[pos_] | (data_[pos_ + 1] << 8))
                         : uint16_t((data_[pos_] << 8) | data_[pos_ + 1]);
    pos_ += 2;
    return v;
}

uint32_t Reader::u32()
{
    align(4);
    if (!take(4))
    {
        return 0;
    }
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i)
    {
        uint32_t b = data_[pos_ + i];
        // Bytes 01 02 03 04 give 0x04030201 when little endian, else 0x01020304.
        v |= little_ ? b << (8 * i) : b << (8 * (3 - i));
    }
    pos_ += 4;
    return v;
}

uint16_t Reader::u16_be()
{
    if (!take(2))
    {
        return 0;
    }
    uint16_t v = static_cast<uint16_t>((data_[pos_] << 8) | data_[pos_ + 1]);
    pos_ += 2;
    return v;
}

bool Reader::bytes(void* out, size_t length)
{
    if (!take(length))
    {
        return false;
    }
    std::memcpy(out, data_ + pos_, length);
    pos_ += length;
    return true;
}

bool Reader::skip(size_t length)
{
    if (!take(length))
    {
        return false;
    }
    pos_ += length;
    return true;
}

} // namespace uxr
