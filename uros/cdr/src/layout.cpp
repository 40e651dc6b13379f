/*
 * Answers the questions the codec asks of introspection tables: where a type's table is, and what
 * each member looks like. A handle is resolved to its table first; the member functions then work
 * on that table's entries. What an element is and how many there are get classified separately, so
 * the encoder and decoder can switch on shape first and on kind afterwards. Nothing here allocates
 * or keeps state, and the returned tables still belong to the type support.
 */
#include "layout.hpp"

#include <cstring>

namespace uros_cdr
{
namespace
{

constexpr const char* kIntrospectionId = "rosidl_typesupport_introspection_c";

bool has_introspection_id(const char* identifier)
{
    // Compares the text, not the pointer, since separate libraries can each hold their own copy of
    // the identifier.
    return identifier != nullptr && std::strcmp(identifier, kIntrospectionId) == 0;
}

// Written once for message and service handles, which share the field names used here; the callers
// cast the untyped result to the matching table.
template <typename Handle> const void* introspection_data(const Handle* ts)
{
    if (ts == nullptr || ts->typesupport_identifier == nullptr)
    {
        return nullptr;
    }
    if (has_introspection_id(ts->typesupport_identifier))
    {
        return ts->data;
    }
    // A dispatching handle knows its implementations by identifier.
    if (ts->func == nullptr)
    {
        return nullptr;
    }
    const Handle* impl = ts->func(ts, kIntrospectionId);
    // The answer is checked again before its data is used, because the callers cast it blindly to
    // an introspection table.
    if (impl == nullptr || impl == ts || !has_introspection_id(impl->typesupport_identifier))
    {
        return nullptr;
    }
    return impl->data;
}

} // namespace

Kind kind_of(const Member& member)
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

Shape shape_of(const Member& member)
{
    if (!member.is_array_)
    {
        return Shape::Single;
    }
    // array_size_ alone does not decide: int32[3] and int32[<=3] both store 3, but the second sets
    // is_upper_bound_ and is a sequence. A plain int32[] stores 0.
    if (member.array_size_ != 0 && !member.is_upper_bound_)
    {
        return Shape::FixedArray;
    }
    return Shape::Sequence;
}

size_t primitive_size(const Member& member)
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
        // 0 marks everything that is not a basic type, strings and messages included, so check the
        // kind before dividing by this size.
        return 0;
    }
}

// The distance between elements in memory, not on the wire: a string counts as its whole String
// struct, whatever its text.
size_t element_stride(const Member& member)
{
    switch (kind_of(member))
    {
    case Kind::Primitive:
        return primitive_size(member);
    case Kind::String:
        return sizeof(String);
    case Kind::Message:
    {
        const Members* nested = nested_members(member);
        return nested != nullptr ? nested->size_of_ : 0;
    }
    case Kind::Unsupported:
        break;
    }
    return 0;
}

const Members* nested_members(const Member& member)
{
    if (member.members_ == nullptr)
    {
        return nullptr;
    }
    return static_cast<const Members*>(member.members_->data);
}

} // namespace uros_cdr

extern "C" const uros_cdr_members_t* uros_cdr_members_of(const rosidl_message_type_support_t* ts)
{
    return static_cast<const uros_cdr_members_t*>(uros_cdr::introspection_data(ts));
}

extern "C" const uros_cdr_service_members_t*
uros_cdr_service_members_of(const rosidl_service_type_support_t* ts)
{
    return static_cast<const uros_cdr_service_members_t*>(uros_cdr::introspection_data(ts));
}
