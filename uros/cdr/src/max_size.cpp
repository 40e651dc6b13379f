// Upper bound of the encoded size, from the member tables alone.
#include "layout.hpp"

namespace uros_cdr
{
namespace
{

// Once a variable-length item has passed, the real offset is unknown, so each later alignment
// counts its worst case.
class MaxSize
{
public:
    // While the offset is exact, the padding is too: offset 5 aligned to 4 becomes 8. Afterwards
    // the worst padding is charged whatever the offset: 8 becomes 11 for alignment 4, and
    // alignment 1 adds nothing.
    void align(size_t alignment)
    {
        if (exact_)
        {
            offset_ = align_up(offset_, alignment);
        }
        else
        {
            offset_ += alignment - 1;
        }
    }
    void add(size_t n) { offset_ += n; }
    void variable() { exact_ = false; }
    // Clears exact_ as well, because whatever follows content of unknown length has no known
    // offset either.
    void unbounded()
    {
        bounded_ = false;
        exact_ = false;
    }
    void unsupported() { supported_ = false; }

    size_t offset() const { return offset_; }
    bool bounded() const { return bounded_; }
    bool supported() const { return supported_; }

private:
    size_t offset_ = 0;
    bool exact_ = true;
    bool bounded_ = true;
    bool supported_ = true;
};

void add_struct(MaxSize& max, const Members* members);

void add_string(MaxSize& max, const Member& member)
{
    // A string is a 4-byte length, then its characters and a terminator. With a bound of 10 at
    // offset 0 that makes 4 + 11 = 15.
    max.align(4);
    max.add(4);
    if (member.string_upper_bound_ != 0)
    {
        max.add(member.string_upper_bound_ + 1);
        // Must follow the add: the string may turn out shorter than its bound, so only the items
        // after it lose their exact offset.
        max.variable();
    }
    else
    {
        max.unbounded();
    }
}

void add_elements(MaxSize& max, const Member& member, size_t count)
{
    // No elements means no element alignment either, so a bounded sequence with a bound of 0 costs
    // just its count.
    if (count == 0)
    {
        return;
    }
    switch (kind_of(member))
    {
    case Kind::Primitive:
    {
        const size_t size = primitive_size(member);
        // One alignment serves the whole run, since each element's size equals its alignment.
        // Three 8-byte values from offset 4 start at 8 and end at 32.
        max.align(size);
        max.add(count * size);
        return;
    }
    case Kind::String:
        for (size_t i = 0; i < count; ++i)
        {
            add_string(max, member);
        }
        return;
    case Kind::Message:
    {
        const Members* nested = nested_members(member);
        if (nested == nullptr)
        {
            max.unsupported();
            return;
        }
        // Walked one by one instead of multiplied, because the padding inside a nested message
        // depends on the offset at which it starts.
        for (size_t i = 0; i < count; ++i)
        {
            add_struct(max, nested);
        }
        return;
    }
    case Kind::Unsupported:
        max.unsupported();
        return;
    }
}

void add_member(MaxSize& max, const Member& member)
{
    switch (shape_of(member))
    {
    case Shape::Single:
        add_elements(max, member, 1);
        return;
    case Shape::FixedArray:
        add_elements(max, member, member.array_size_);
        return;
    case Shape::Sequence:
        max.align(4);
        max.add(4);
        if (member.is_upper_bound_)
        {
            add_elements(max, member, member.array_size_);
            // The elements are counted at the full bound first; a shorter sequence would shift
            // what comes next, so exactness ends here.
            max.variable();
        }
        else
        {
            // Only the 4-byte count is added; the elements have no limit to add.
            max.unbounded();
        }
        return;
    }
}

void add_struct(MaxSize& max, const Members* members)
{
    for (uint32_t i = 0; i < members->member_count_ && max.supported(); ++i)
    {
        add_member(max, members->members_[i]);
    }
}

} // namespace
} // namespace uros_cdr

// A return of 0 with is_bounded false means a null table or an unsupported member, while a message
// without members gives 0 with is_bounded true. For an unbounded message the result leaves out the
// contents that have no limit, so it must not be used as a buffer size.
extern "C" size_t uros_cdr_max_serialized_size(const uros_cdr_members_t* members, bool* is_bounded)
{
    if (is_bounded != nullptr)
    {
        *is_bounded = false;
    }
    if (members == nullptr)
    {
        return 0;
    }
    uros_cdr::MaxSize max;
    uros_cdr::add_struct(max, members);
    if (!max.supported())
    {
        return 0;
    }
    if (is_bounded != nullptr)
    {
        *is_bounded = max.bounded();
    }
    return max.offset();
}
