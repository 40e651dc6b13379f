// Decoder into prepared memory: never allocates, never reads outside the input.
#include "layout.hpp"

#include <cstring>

namespace uros_cdr
{
namespace
{

class Reader
{
public:
    Reader(const uint8_t* buf, size_t len) : buf_(buf), len_(len) {}

    bool align(size_t alignment)
    {
        const size_t aligned = align_up(offset_, alignment);
        if (aligned > len_)
        {
            return false;
        }
        offset_ = aligned;
        return true;
    }
    // Hands out the next n bytes, or fails when fewer are left.
    bool take(size_t n, const uint8_t** bytes)
    {
        if (n > len_ - offset_)
        {
            return false;
        }
        *bytes = buf_ + offset_;
        offset_ += n;
        return true;
    }
    bool count(uint32_t* value)
    {
        const uint8_t* bytes = nullptr;
        if (!align(4) || !take(4, &bytes))
        {
            return false;
        }
        std::memcpy(value, bytes, 4);
        return true;
    }
    size_t remaining() const { return len_ - offset_; }

private:
    const uint8_t* buf_;
    size_t len_;
    size_t offset_ = 0;
};

bool decode_struct(Reader& in, const Members* members, uint8_t* msg);

void copy_primitives(const Member& member, uint8_t* dst, const uint8_t* src, size_t count)
{
    if (is_bool(member))
    {
        for (size_t i = 0; i < count; ++i)
        {
            dst[i] = src[i] != 0 ? 1 : 0;
        }
    }
    else
    {
        std::memcpy(dst, src, count * primitive_size(member));
    }
}

// The values of count primitives, aligned as the first of them needs; fails when they run past
// the input.
bool take_primitives(Reader& in, const Member& member, size_t count, const uint8_t** values)
{
    const size_t size = primitive_size(member);
    if (count == 0)
    {
        *values = nullptr;
        return true;
    }
    if (!in.align(size) || count > in.remaining() / size)
    {
        return false;
    }
    return in.take(count * size, values);
}

void make_empty(String& text)
{
    if (text.data != nullptr && text.capacity != 0)
    {
        text.data[0] = '\0';
    }
    text.size = 0;
}

bool decode_string(Reader& in, const Member& member, String& text)
{
    uint32_t count = 0;
    if (!in.count(&count))
    {
        return false;
    }
    // Some encoders send a count of 0 for a string without data.
    if (count == 0)
    {
        make_empty(text);
        return true;
    }
    const size_t chars = count - 1;
    const uint8_t* bytes = nullptr;
    if (string_bound_exceeded(member, chars) || !in.take(count, &bytes))
    {
        return false;
    }
    if (text.data == nullptr || text.capacity < count)
    {
        make_empty(text);
        return true;
    }
    std::memcpy(text.data, bytes, chars);
    text.data[chars] = '\0';
    text.size = chars;
    return true;
}

bool decode_elements(Reader& in, const Member& member, uint8_t* first, size_t count)
{
    switch (kind_of(member))
    {
    case Kind::Primitive:
    {
        const uint8_t* values = nullptr;
        if (!take_primitives(in, member, count, &values))
        {
            return false;
        }
        if (count != 0)
        {
            copy_primitives(member, first, values, count);
        }
        return true;
    }
    case Kind::String:
        return all_elements(first, sizeof(String), count,
                            [&](uint8_t* text)
                            { return decode_string(in, member, *reinterpret_cast<String*>(text)); });
    case Kind::Message:
    {
        const Members* nested = nested_members(member);
        return nested != nullptr &&
               all_elements(first, nested->size_of_, count,
                            [&](uint8_t* element) { return decode_struct(in, nested, element); });
    }
    case Kind::Unsupported:
        break;
    }
    return false;
}

// A basic-type sequence that does not fit its capacity arrives empty and its values are skipped.
bool decode_primitive_sequence(Reader& in, const Member& member, Sequence& seq, size_t count)
{
    const uint8_t* values = nullptr;
    if (!take_primitives(in, member, count, &values))
    {
        return false;
    }
    if (count == 0 || seq.data == nullptr || count > seq.capacity)
    {
        seq.size = 0;
        return true;
    }
    copy_primitives(member, static_cast<uint8_t*>(seq.data), values, count);
    seq.size = count;
    return true;
}

bool skip_member(Reader& in, const Member& member);

// Walks over count elements without storing them (the surplus of a cut message sequence).
bool skip_elements(Reader& in, const Member& member, size_t count)
{
    switch (kind_of(member))
    {
    case Kind::Primitive:
    {
        const uint8_t* values = nullptr;
        return take_primitives(in, member, count, &values);
    }
    case Kind::String:
        for (size_t i = 0; i < count; ++i)
        {
            uint32_t length = 0;
            const uint8_t* bytes = nullptr;
            if (!in.count(&length))
            {
                return false;
            }
            if (length != 0 && (string_bound_exceeded(member, length - 1) || !in.take(length, &bytes)))
            {
                return false;
            }
        }
        return true;
    case Kind::Message:
    {
        const Members* nested = nested_members(member);
        if (nested == nullptr)
        {
            return false;
        }
        for (size_t i = 0; i < count; ++i)
        {
            for (uint32_t m = 0; m < nested->member_count_; ++m)
            {
                if (!skip_member(in, nested->members_[m]))
                {
                    return false;
                }
            }
        }
        return true;
    }
    case Kind::Unsupported:
        break;
    }
    return false;
}

bool skip_member(Reader& in, const Member& member)
{
    switch (shape_of(member))
    {
    case Shape::Single:
        return skip_elements(in, member, 1);
    case Shape::FixedArray:
        return skip_elements(in, member, member.array_size_);
    case Shape::Sequence:
    {
        uint32_t count = 0;
        if (!in.count(&count) || sequence_bound_exceeded(member, count))
        {
            return false;
        }
        return skip_elements(in, member, count);
    }
    }
    return false;
}

bool decode_sequence(Reader& in, const Member& member, Sequence& seq)
{
    uint32_t count = 0;
    if (!in.count(&count) || sequence_bound_exceeded(member, count))
    {
        return false;
    }
    if (kind_of(member) == Kind::Primitive)
    {
        return decode_primitive_sequence(in, member, seq, count);
    }
    const size_t room = seq.data == nullptr ? 0 : seq.capacity;
    // A message sequence keeps what fits and the rest is walked over: a reader that prepares one
    // element more than it accepts can tell a cut sequence from a full one.
    if (kind_of(member) == Kind::Message && count > room)
    {
        seq.size = room;
        return decode_elements(in, member, static_cast<uint8_t*>(seq.data), room) &&
               skip_elements(in, member, count - room);
    }
    // Strings are decoded one by one into prepared elements; without room for all of them the
    // sample cannot be delivered.
    if (count > room)
    {
        return false;
    }
    seq.size = count;
    return decode_elements(in, member, static_cast<uint8_t*>(seq.data), count);
}

bool decode_member(Reader& in, const Member& member, uint8_t* field)
{
    switch (shape_of(member))
    {
    case Shape::Single:
        return decode_elements(in, member, field, 1);
    case Shape::FixedArray:
        return decode_elements(in, member, field, member.array_size_);
    case Shape::Sequence:
        return decode_sequence(in, member, *reinterpret_cast<Sequence*>(field));
    }
    return false;
}

bool decode_struct(Reader& in, const Members* members, uint8_t* msg)
{
    return all_members(
        members, msg, [&](const Member& member, uint8_t* field) { return decode_member(in, member, field); });
}

} // namespace
} // namespace uros_cdr

extern "C" bool uros_cdr_deserialize(const uros_cdr_members_t* members, const uint8_t* buf, size_t len,
                                     void* msg)
{
    if (members == nullptr || msg == nullptr || (buf == nullptr && len != 0))
    {
        return false;
    }
    // What follows the last member is not looked at: RTPS padding, or the fields a peer's longer
    // version of the type adds at its end.
    uros_cdr::Reader in(buf, len);
    return uros_cdr::decode_struct(in, members, static_cast<uint8_t*>(msg));
}
