/*
 * Walks a message's introspection table and gives its strings and sequences zeroed buffers of a
 * fixed capacity. prepare() goes over the members, and the helpers handle one member or one
 * element, calling prepare() again for a nested message, so the recursion follows the nesting of
 * the type. Message looks up the table, zeroes its storage and runs init before any preparing,
 * since prepare() reads the pointers init leaves behind. encode() asks the codec for the size
 * first and then serializes into a buffer of just that size.
 */
#include "prepared.hpp"

#include <rcutils/allocator.h>
#include <rosidl_runtime_c/string.h>
#include <rosidl_typesupport_introspection_c/field_types.h>

#include <cstring>
#include <stdexcept>

namespace cdr_test
{
namespace
{

using Member = rosidl_typesupport_introspection_c__MessageMember;

// Shared layout of the generated C sequence structs, so one code path serves sequences of
// differing element types; the element size comes from stride().
struct Sequence
{
    void* data;
    size_t size;
    size_t capacity;
};

const uros_cdr_members_t* nested(const Member& m)
{
    return static_cast<const uros_cdr_members_t*>(m.members_->data);
}

void* allocate_zeroed(size_t count, size_t size)
{
    rcutils_allocator_t allocator = rcutils_get_default_allocator();
    void* p = allocator.zero_allocate(count, size, allocator.state);
    if (p == nullptr)
    {
        throw std::bad_alloc();
    }
    return p;
}

// Frees the buffer init allocated before replacing it. Zeroed memory with size 0 is already a
// terminated empty string, and capacity counts the terminator.
void prepare_string(rosidl_runtime_c__String& s, size_t capacity)
{
    rcutils_allocator_t allocator = rcutils_get_default_allocator();
    if (s.data != nullptr)
    {
        allocator.deallocate(s.data, allocator.state);
    }
    s.data = static_cast<char*>(allocate_zeroed(capacity, 1));
    s.size = 0;
    s.capacity = capacity;
}

size_t primitive_size(uint8_t type_id)
{
    switch (type_id)
    {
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
        return 1;
    }
}

// Distance between neighbouring elements in memory, not on the wire: a string counts as its
// struct, whatever its text.
size_t stride(const Member& m)
{
    switch (m.type_id_)
    {
    case rosidl_typesupport_introspection_c__ROS_TYPE_STRING:
        return sizeof(rosidl_runtime_c__String);
    case rosidl_typesupport_introspection_c__ROS_TYPE_MESSAGE:
        return nested(m)->size_of_;
    default:
        return primitive_size(m.type_id_);
    }
}

void prepare_element(const Member& m, unsigned char* element, size_t string_capacity,
                     size_t sequence_capacity)
{
    if (m.type_id_ == rosidl_typesupport_introspection_c__ROS_TYPE_STRING)
    {
        prepare_string(*reinterpret_cast<rosidl_runtime_c__String*>(element), string_capacity);
    }
    else if (m.type_id_ == rosidl_typesupport_introspection_c__ROS_TYPE_MESSAGE)
    {
        prepare(nested(m), element, string_capacity, sequence_capacity);
    }
}

void prepare_member(const Member& m, unsigned char* field, size_t string_capacity, size_t sequence_capacity)
{
    // A bounded sequence also has a nonzero array_size_: int16[<=3] has size 3 with
    // is_upper_bound_ set and is a sequence, while int16[3] is stored inline.
    const bool is_sequence = m.is_array_ && (m.array_size_ == 0 || m.is_upper_bound_);
    if (!m.is_array_)
    {
        prepare_element(m, field, string_capacity, sequence_capacity);
    }
    else if (!is_sequence)
    {
        for (size_t i = 0; i < m.array_size_; ++i)
        {
            prepare_element(m, field + i * stride(m), string_capacity, sequence_capacity);
        }
    }
    else
    {
        Sequence& seq = *reinterpret_cast<Sequence*>(field);
        // Overwriting the pointer would leak the old elements, so a message with sequences can be
        // prepared only once.
        if (seq.data != nullptr)
        {
            throw std::logic_error("prepare expects empty sequences");
        }
        const bool is_primitive = m.type_id_ != rosidl_typesupport_introspection_c__ROS_TYPE_STRING &&
                                  m.type_id_ != rosidl_typesupport_introspection_c__ROS_TYPE_MESSAGE;
        const size_t size = stride(m);
        seq.data = allocate_zeroed(sequence_capacity, size);
        seq.capacity = sequence_capacity;
        seq.size = 0;
        // All slots up to capacity are prepared although size stays 0, because decoding fills them
        // without allocating.
        for (size_t i = 0; i < sequence_capacity && !is_primitive; ++i)
        {
            unsigned char* element = static_cast<unsigned char*>(seq.data) + i * size;
            if (m.type_id_ == rosidl_typesupport_introspection_c__ROS_TYPE_MESSAGE)
            {
                // Init has to come first: it sets up the element's own strings, which
                // prepare_element() then replaces.
                nested(m)->init_function(element, ROSIDL_RUNTIME_C_MSG_INIT_ALL);
            }
            prepare_element(m, element, string_capacity, sequence_capacity);
        }
    }
}

} // namespace

void prepare(const uros_cdr_members_t* members, void* msg, size_t string_capacity, size_t sequence_capacity)
{
    for (uint32_t i = 0; i < members->member_count_; ++i)
    {
        const Member& m = members->members_[i];
        prepare_member(m, static_cast<unsigned char*>(msg) + m.offset_, string_capacity, sequence_capacity);
    }
}

Message::Message(const rosidl_message_type_support_t* ts) : members_(uros_cdr_members_of(ts))
{
    if (members_ == nullptr)
    {
        throw std::invalid_argument("type support without introspection");
    }
    storage_.assign(members_->size_of_, 0);
    members_->init_function(get(), ROSIDL_RUNTIME_C_MSG_INIT_ALL);
}

// The delegated constructor has finished by the time prepare() runs, so if prepare() throws, the
// destructor still runs and finalises the message.
Message::Message(const rosidl_message_type_support_t* ts, size_t string_capacity, size_t sequence_capacity)
    : Message(ts)
{
    prepare(members_, get(), string_capacity, sequence_capacity);
}

Message::~Message()
{
    members_->fini_function(get());
}

std::vector<uint8_t> encode(const uros_cdr_members_t* members, const void* msg)
{
    std::vector<uint8_t> out(uros_cdr_serialized_size(members, msg));
    size_t written = 0;
    // The byte count must match the computed size too, so a disagreement between the two codec
    // functions shows up as an empty result.
    if (!uros_cdr_serialize(members, msg, out.data(), out.size(), &written) || written != out.size())
    {
        return {};
    }
    return out;
}

} // namespace cdr_test
