// How the C introspection tables describe a member, and how the generated C structs lay it out.
#pragma once

#include <uros_cdr/cdr.h>

#include <rosidl_runtime_c/string.h>
#include <rosidl_typesupport_introspection_c/field_types.h>

#include <cstddef>
#include <cstdint>

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__,
              "the codec copies numbers as they lie in memory, which is the wire order only on a "
              "little-endian host");

namespace uros_cdr
{

using Member = rosidl_typesupport_introspection_c__MessageMember;
using Members = uros_cdr_members_t;
using String = rosidl_runtime_c__String;

// Every generated C sequence (rosidl_runtime_c__*__Sequence and <pkg>__msg__<Type>__Sequence) has
// this layout.
struct Sequence
{
    void* data;
    size_t size;
    size_t capacity;
};

enum class Kind
{
    Primitive,
    String,
    Message,
    Unsupported
};
enum class Shape
{
    Single,
    FixedArray,
    Sequence
};

// Wire size and alignment of a primitive member (1, 2, 4 or 8); 0 when it is not a primitive.
inline size_t primitive_size(const Member& member)
{
    switch (member.type_id_)
    {
    case rosidl_typesupport_introspection_c__ROS_TYPE_BOOLEAN:
    case rosidl_typesupport_introspection_c__ROS_TYPE_OCTET:
    case rosidl_typesupport_introspection_c__ROS_TYPE_CHAR:
    case rosidl_typesupport_introspection_c__ROS_TYPE_UINT8:
    case rosidl_typesupport_introspection_c__ROS_TYPE_INT8:
        return 1;
    case rosidl_typesupport_introspection_c__ROS_TYPE_UINT16:
    case rosidl_typesupport_introspection_c__ROS_TYPE_INT16:
        return 2;
    case rosidl_typesupport_introspection_c__ROS_TYPE_FLOAT:
    case rosidl_typesupport_introspection_c__ROS_TYPE_UINT32:
    case rosidl_typesupport_introspection_c__ROS_TYPE_INT32:
        return 4;
    case rosidl_typesupport_introspection_c__ROS_TYPE_DOUBLE:
    case rosidl_typesupport_introspection_c__ROS_TYPE_UINT64:
    case rosidl_typesupport_introspection_c__ROS_TYPE_INT64:
        return 8;
    default:
        return 0;
    }
}

inline Kind kind_of(const Member& member)
{
    switch (member.type_id_)
    {
    case rosidl_typesupport_introspection_c__ROS_TYPE_STRING:
        return Kind::String;
    case rosidl_typesupport_introspection_c__ROS_TYPE_MESSAGE:
        return Kind::Message;
    default:
        return primitive_size(member) != 0 ? Kind::Primitive : Kind::Unsupported;
    }
}

inline Shape shape_of(const Member& member)
{
    if (!member.is_array_)
    {
        return Shape::Single;
    }
    if (member.array_size_ != 0 && !member.is_upper_bound_)
    {
        return Shape::FixedArray;
    }
    return Shape::Sequence;
}

// The member table of a nested message; nullptr when the table has not been linked.
inline const Members* nested_members(const Member& member)
{
    if (member.members_ == nullptr)
    {
        return nullptr;
    }
    return static_cast<const Members*>(member.members_->data);
}

inline bool is_bool(const Member& member)
{
    return member.type_id_ == rosidl_typesupport_introspection_c__ROS_TYPE_BOOLEAN;
}

// Only sequences and strings with a declared bound are checked against it.
inline bool sequence_bound_exceeded(const Member& member, size_t count)
{
    return member.is_upper_bound_ && count > member.array_size_;
}
inline bool string_bound_exceeded(const Member& member, size_t chars)
{
    return member.string_upper_bound_ != 0 && chars > member.string_upper_bound_;
}

// Runs `step` on each of `count` elements lying `stride` bytes apart from `first`; stops at the
// first that fails.
template <typename Byte, typename Step> bool all_elements(Byte* first, size_t stride, size_t count, Step step)
{
    for (size_t i = 0; i < count; ++i)
    {
        if (!step(first + i * stride))
        {
            return false;
        }
    }
    return true;
}

// Runs `step` on every member of a message with the address of its field; stops at the first that
// fails.
template <typename Byte, typename Step> bool all_members(const Members* members, Byte* msg, Step step)
{
    for (uint32_t i = 0; i < members->member_count_; ++i)
    {
        const Member& member = members->members_[i];
        if (!step(member, msg + member.offset_))
        {
            return false;
        }
    }
    return true;
}

constexpr size_t align_up(size_t offset, size_t alignment)
{
    return (offset + alignment - 1) / alignment * alignment;
}

} // namespace uros_cdr
