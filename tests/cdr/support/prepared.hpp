// Messages prepared for the decoder the way an application prepares them: every string and every
// sequence gets a fixed capacity up front, since decoding never allocates.
#pragma once

#include <uros_cdr/cdr.h>

#include <cstddef>
#include <vector>

namespace cdr_test
{

// Gives every string of an initialised message room for string_capacity - 1 characters and every
// sequence room for sequence_capacity elements (each prepared the same way), all of them empty.
// The message's generated fini releases it all.
void prepare(const uros_cdr_members_t* members, void* msg, size_t string_capacity, size_t sequence_capacity);

// A message of the given type in its own zeroed, initialised memory, finalised on destruction.
class Message
{
public:
    explicit Message(const rosidl_message_type_support_t* ts);
    Message(const rosidl_message_type_support_t* ts, size_t string_capacity, size_t sequence_capacity);
    ~Message();
    Message(const Message&) = delete;
    Message& operator=(const Message&) = delete;

    const uros_cdr_members_t* members() const { return members_; }
    void* get() { return storage_.data(); }
    template <typename T> T& as() { return *static_cast<T*>(get()); }

private:
    const uros_cdr_members_t* members_;
    std::vector<unsigned char> storage_;
};

// The codec's bytes of a message (empty when encoding fails).
std::vector<uint8_t> encode(const uros_cdr_members_t* members, const void* msg);

} // namespace cdr_test
