// Encoder and exact size, one walk over the member tables with two kinds of output.
#include "layout.hpp"

#include <cstring>
#include <limits>

namespace uros_cdr
{
namespace
{

// Counts the bytes an encoding takes without writing them.
class CountingSink
{
public:
    // Cannot fail, since there is no buffer to run out of; the padding is simply added to the
    // count.
    bool align(size_t alignment)
    {
        offset_ = align_up(offset_, alignment);
        return true;
    }
    bool put(const void*, size_t n)
    {
        offset_ += n;
        return true;
    }
    bool put_bools(const uint8_t*, size_t n) { return put(nullptr, n); }
    size_t offset() const { return offset_; }

private:
    size_t offset_ = 0;
};

// Writes the encoding into a caller's buffer; refuses to go past its end.
class BufferSink
{
public:
    BufferSink(uint8_t* buf, size_t capacity) : buf_(buf), capacity_(capacity) {}

    bool align(size_t alignment)
    {
        const size_t aligned = align_up(offset_, alignment);
        // Checked before anything is written, so a failed call leaves offset_ where it was.
        if (aligned > capacity_)
        {
            return false;
        }
        if (aligned != offset_)
        {
            // Padding is zeroed so that old buffer contents do not reach the wire. At offset 5
            // with alignment 4, bytes 5 to 7 become 0 and offset_ moves to 8.
            std::memset(buf_ + offset_, 0, aligned - offset_);
            offset_ = aligned;
        }
        return true;
    }
    bool put(const void* bytes, size_t n)
    {
        // offset_ stays at or below capacity_, so this subtraction cannot wrap, whereas offset_ +
        // n could for a huge n.
        if (n > capacity_ - offset_)
        {
            return false;
        }
        // A string without data arrives here as a null pointer with n 0, and memcpy must not be
        // given a null pointer even for zero bytes.
        if (n != 0)
        {
            std::memcpy(buf_ + offset_, bytes, n);
        }
        offset_ += n;
        return true;
    }
    // bool in memory may hold any non-zero value for true; the wire takes 0 or 1.
    bool put_bools(const uint8_t* values, size_t n)
    {
        if (n > capacity_ - offset_)
        {
            return false;
        }
        for (size_t i = 0; i < n; ++i)
        {
            buf_[offset_ + i] = values[i] != 0 ? 1 : 0;
        }
        offset_ += n;
        return true;
    }
    size_t offset() const { return offset_; }

private:
    uint8_t* buf_;
    size_t capacity_;
    size_t offset_ = 0;
};

// Declared ahead because encode_elements calls it for nested messages, which makes the walk
// recursive.
template <typename Sink> bool encode_struct(Sink& sink, const Members* members, const uint8_t* msg);

template <typename Sink> bool encode_count(Sink& sink, size_t count)
{
    // The wire count has 32 bits; a larger size_t would be silently truncated by the cast below.
    if (count > std::numeric_limits<uint32_t>::max())
    {
        return false;
    }
    const uint32_t wire = static_cast<uint32_t>(count);
    return sink.align(4) && sink.put(&wire, sizeof wire);
}

template <typename Sink> bool encode_string(Sink& sink, const Member& member, const String& text)
{
    size_t chars = 0;
    if (text.data != nullptr)
    {
        // A string filled by hand may carry a stale size; the text up to its zero is what counts.
        chars = text.capacity != 0 ? strnlen(text.data, text.capacity) : std::strlen(text.data);
    }
    if (string_bound_exceeded(member, chars))
    {
        return false;
    }
    const uint8_t zero = 0;
    // The count includes the terminator: "abc" gives 4, then three characters and a zero, 8 bytes
    // after alignment. Null data gives count 1 and a lone zero.
    return encode_count(sink, chars + 1) && sink.put(text.data, chars) && sink.put(&zero, 1);
}

// count elements lying back to back from first.
template <typename Sink>
bool encode_elements(Sink& sink, const Member& member, const uint8_t* first, size_t count)
{
    // Returning before align() matters: an empty sequence of doubles ends right after its count,
    // with no padding. It also keeps a null data pointer out of the code below.
    if (count == 0)
    {
        return true;
    }
    switch (kind_of(member))
    {
    case Kind::Primitive:
    {
        const size_t size = primitive_size(member);
        // Guards count * size below against wrapping to a small number that would pass the sink's
        // capacity check.
        if (count > std::numeric_limits<size_t>::max() / size)
        {
            return false;
        }
        if (is_bool(member))
        {
            return sink.put_bools(first, count);
        }
        // Aligning the first element is enough, because each element is as long as its alignment
        // and the next one falls into place.
        return sink.align(size) && sink.put(first, count * size);
    }
    case Kind::String:
        return all_elements(first, sizeof(String), count,
                            [&](const uint8_t* text)
                            { return encode_string(sink, member, *reinterpret_cast<const String*>(text)); });
    case Kind::Message:
    {
        const Members* nested = nested_members(member);
        // Elements are size_of_ bytes apart in memory. They share the caller's sink, so alignment
        // keeps counting from the start of the payload, not from the nested message.
        return nested != nullptr &&
               all_elements(first, nested->size_of_, count,
                            [&](const uint8_t* element) { return encode_struct(sink, nested, element); });
    }
    case Kind::Unsupported:
        break;
    }
    return false;
}

template <typename Sink> bool encode_member(Sink& sink, const Member& member, const uint8_t* field)
{
    switch (shape_of(member))
    {
    case Shape::Single:
        return encode_elements(sink, member, field, 1);
    case Shape::FixedArray:
        return encode_elements(sink, member, field, member.array_size_);
    case Shape::Sequence:
    {
        const Sequence& seq = *reinterpret_cast<const Sequence*>(field);
        if (sequence_bound_exceeded(member, seq.size) || (seq.size != 0 && seq.data == nullptr))
        {
            return false;
        }
        // The count and the elements align separately. One double in a sequence at offset 0 puts
        // the count in bytes 0 to 3, padding in 4 to 7 and the value in 8 to 15.
        return encode_count(sink, seq.size) &&
               encode_elements(sink, member, static_cast<const uint8_t*>(seq.data), seq.size);
    }
    }
    return false;
}

template <typename Sink> bool encode_struct(Sink& sink, const Members* members, const uint8_t* msg)
{
    return all_members(members, msg,
                       [&](const Member& member, const uint8_t* field)
                       { return encode_member(sink, member, field); });
}

} // namespace
} // namespace uros_cdr

extern "C" size_t uros_cdr_serialized_size(const uros_cdr_members_t* members, const void* msg)
{
    if (members == nullptr || msg == nullptr)
    {
        return 0;
    }
    uros_cdr::CountingSink sink;
    if (!uros_cdr::encode_struct(sink, members, static_cast<const uint8_t*>(msg)))
    {
        return 0;
    }
    // Exact, because uros_cdr_serialize runs the same walk; a buffer of this size holds the
    // message as long as it is not changed in between.
    return sink.offset();
}

extern "C" bool uros_cdr_serialize(const uros_cdr_members_t* members, const void* msg, uint8_t* buf,
                                   size_t capacity, size_t* written)
{
    if (written != nullptr)
    {
        *written = 0;
    }
    if (members == nullptr || msg == nullptr || (buf == nullptr && capacity != 0))
    {
        return false;
    }
    uros_cdr::BufferSink sink(buf, capacity);
    // On failure buf may already hold the members encoded before the one that failed.
    if (!uros_cdr::encode_struct(sink, members, static_cast<const uint8_t*>(msg)))
    {
        return false;
    }
    if (written != nullptr)
    {
        *written = sink.offset();
    }
    return true;
}
