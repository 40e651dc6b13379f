/* CDR codec for any ROS 2 message, request or response, driven by its C introspection member table.
 *
 * Encoding: XCDR1 (classic CDR), little endian, no encapsulation header (the agent adds it towards
 * DDS and strips it from DDS). Every primitive is aligned to its own size (1, 2, 4 or 8), counted
 * from the first byte of the payload. bool is one byte 0 or 1. A string is a uint32 count of its
 * characters plus one, the characters and a zero; a string whose data is NULL travels as the empty
 * string. A sequence is a uint32 count followed by its elements, the first element aligned to its
 * own size when there is one; uint8, int8, char, octet and bool elements are raw bytes. Fixed arrays
 * have no count. Nested messages are encoded in place. Bounds of bounded strings and sequences are
 * checked on both sides.
 *
 * Decoding never allocates: it fills the memory that the message already holds (for instance
 * prepared with micro_ros_utilities or with the rosidl runtime's init/assign functions). What does
 * not fit the prepared capacity is handled by one rule:
 *   - a string longer than its capacity (capacity counts the terminating zero) arrives empty
 *     (size 0, first character 0) and decoding goes on past its bytes, so it never keeps the text of
 *     an earlier message and never reads from another field's bytes;
 *   - a sequence of a basic type (numbers, bool, char, octet) longer than its capacity arrives with
 *     size 0 and decoding goes on past its values;
 *   - a sequence of messages longer than its capacity arrives holding its first `capacity` elements
 *     and decoding goes on past the rest (a reader that must tell a cut sequence from a full one
 *     prepares one element more than it accepts);
 *   - a sequence of strings longer than its capacity makes decoding fail.
 * A string count of 0 (what some encoders send for a string without data) is read as the empty
 * string. Bytes left over after the last field are ignored (RTPS padding, or the trailing fields of
 * a peer's longer type). A count beyond a declared bound, input that ends early and a count that
 * runs past the end of the buffer make decoding fail without reading outside the buffer.
 * After a failure the message is still well formed (every size within its capacity, every string
 * terminated) but its contents are partly those of the rejected input.
 *
 * wstring, wchar and long double members are not supported: encoding and decoding fail and the
 * size functions return 0.
 */
#ifndef UROS_CDR_CDR_H
#define UROS_CDR_CDR_H

#include <rosidl_runtime_c/message_type_support_struct.h>
#include <rosidl_runtime_c/service_type_support_struct.h>
#include <rosidl_typesupport_introspection_c/message_introspection.h>
#include <rosidl_typesupport_introspection_c/service_introspection.h>

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef rosidl_typesupport_introspection_c__MessageMembers uros_cdr_members_t;
typedef rosidl_typesupport_introspection_c__ServiceMembers uros_cdr_service_members_t;

/* Resolves any message type support handle (our forwarding layer or an introspection handle) to its
   introspection member table; NULL when it has none. */
const uros_cdr_members_t* uros_cdr_members_of(const rosidl_message_type_support_t* ts);

/* The same for a service type support handle: the table that links the request and response
   member tables; NULL when it has none. */
const uros_cdr_service_members_t* uros_cdr_service_members_of(const rosidl_service_type_support_t* ts);

/* Bytes the message takes on the wire (alignment counted from the start of the payload); 0 when it
   cannot be encoded (an unsupported member, a bound violated, a sequence with a size but no data). */
size_t uros_cdr_serialized_size(const uros_cdr_members_t* members, const void* msg);

/* Encodes msg into buf[0..capacity); *written = bytes used. false when it does not fit or a bound is
   violated (then *written is 0). */
bool uros_cdr_serialize(const uros_cdr_members_t* members, const void* msg, uint8_t* buf,
                        size_t capacity, size_t* written);

/* Decodes buf[0..len) into the memory msg already holds (never allocates), by the rules above.
   Ignores whatever follows the last field; the placeholder byte of a structure without fields may
   hold any value. */
bool uros_cdr_deserialize(const uros_cdr_members_t* members, const uint8_t* buf, size_t len,
                          void* msg);

/* Upper bound of the serialized size; *is_bounded false when the type has unbounded strings or
   sequences (then the result counts only their uint32 counts, i.e. the size of the fixed part).
   is_bounded may be NULL. */
size_t uros_cdr_max_serialized_size(const uros_cdr_members_t* members, bool* is_bounded);

#ifdef __cplusplus
}
#endif

#endif /* UROS_CDR_CDR_H */
