// Message memory for strings and sequences, laid out from the introspection tables: either taken
// from an allocator (dynamic) or carved out of a caller's buffer (static). Capacities come from the
// memory configuration: its three defaults, the bounds of bounded types, and rules that name a field
// by its dotted path from the top of the message ("goal.trajectory.points"); "<path>.data" sets the
// capacity of each string of a string sequence.
#include <cstring>

#include <rosidl_runtime_c/string.h>
#include <rosidl_typesupport_introspection_c/field_types.h>
#include <rosidl_typesupport_introspection_c/identifier.h>
#include <rosidl_typesupport_introspection_c/message_introspection.h>

#include "micro_ros_utilities/string_utilities.h"
#include "micro_ros_utilities/type_utilities.h"

namespace
{

using Members = rosidl_typesupport_introspection_c__MessageMembers;
using Member = rosidl_typesupport_introspection_c__MessageMember;

// The layout shared by rosidl_runtime_c__String and the generated sequence structs. The walker
// casts message fields to it, so the order and types of these three members must match those
// structs, or pointers and capacities would be written into the wrong places.
struct GenericSequence
{
    void* data;
    size_t size;
    // Counts elements, not bytes. Destruction relies on it to know how many elements to visit, so
    // it must still hold the created value when the message is released.
    size_t capacity;
};

// Static blocks are rounded so that every block starts aligned for the widest primitive.
constexpr size_t kStaticAlignment = 8;
// Includes the terminating zero, so the longest path that can be held has 255 characters.
constexpr size_t kMaxPathLength = 256;

// Turns a type support handle into its introspection table. The identifiers are compared as
// pointers; a handle of another kind is asked for its introspection counterpart. The result is
// null when the handle is null or has no such counterpart, and the public functions test for that
// before walking.
const Members* membersOf(const rosidl_message_type_support_t* ts)
{
    if (!ts)
    {
        return nullptr;
    }
    if (ts->typesupport_identifier != rosidl_typesupport_introspection_c__identifier)
    {
        ts = get_message_typesupport_handle(ts, rosidl_typesupport_introspection_c__identifier);
    }
    return ts ? static_cast<const Members*>(ts->data) : nullptr;
}

// Bytes per element for a sequence of primitives. Strings and nested messages never get here,
// because walkSequence takes their sizes from the string struct and the nested table.
size_t primitiveSize(uint8_t type_id)
{
    switch (type_id)
    {
    case rosidl_typesupport_introspection_c__ROS_TYPE_FLOAT:
    case rosidl_typesupport_introspection_c__ROS_TYPE_INT32:
    case rosidl_typesupport_introspection_c__ROS_TYPE_UINT32:
        return 4;
    case rosidl_typesupport_introspection_c__ROS_TYPE_DOUBLE:
    case rosidl_typesupport_introspection_c__ROS_TYPE_INT64:
    case rosidl_typesupport_introspection_c__ROS_TYPE_UINT64:
        return 8;
    case rosidl_typesupport_introspection_c__ROS_TYPE_LONG_DOUBLE:
        return sizeof(long double);
    case rosidl_typesupport_introspection_c__ROS_TYPE_INT16:
    case rosidl_typesupport_introspection_c__ROS_TYPE_UINT16:
    case rosidl_typesupport_introspection_c__ROS_TYPE_WCHAR:
        return 2;
    default:
        return 1; // char, bool, octet, int8, uint8
    }
}

// One traversal serves all five operations, so measuring and creating visit the same fields in the
// same order and agree on the bytes needed. Only handleBlock and the destroy branch of
// walkSequence tell them apart.
enum class Operation
{
    MeasureDynamic,
    MeasureStatic,
    CreateDynamic,
    CreateStatic,
    Destroy,
};

// Recursive traversal of a message: walk goes through the members, walkMember and walkSequence
// find the strings and sequences, and handleBlock measures, creates or releases the block behind
// each one. The running total, the failure flag and the current path are shared by all levels of
// the recursion and are not reset, so each walker serves a single top-level walk.
class MemoryWalker
{
public:
    MemoryWalker(const micro_ros_utilities_memory_conf_t& conf, Operation operation,
                 uint8_t* buffer = nullptr, size_t buffer_length = 0)
        : conf_(conf), operation_(operation), buffer_(buffer), buffer_length_(buffer_length)
    {
        // Without an allocator in the configuration, the process default at this moment is copied.
        // Creation and destruction each build their own walker, so the default must not be
        // replaced between the two, or blocks would go back to a different allocator.
        allocator_ = conf.allocator ? *conf.allocator : rcutils_get_default_allocator();
        path_[0] = '\0';
    }

    // Walks one message record (null when only measuring). False when memory could not be had.
    bool walk(const Members* members, void* message)
    {
        // A failure at any depth clears ok_, which ends the loops at every level above it.
        for (uint32_t i = 0; i < members->member_count_ && ok_; ++i)
        {
            const Member& member = members->members_[i];
            // The path gets the field name but no element index, so one rule covers that field in
            // all elements of an enclosing array or sequence.
            size_t mark = pushPath(member.name_);
            uint8_t* field = message ? static_cast<uint8_t*>(message) + member.offset_ : nullptr;
            walkMember(member, field);
            popPath(mark);
        }
        return ok_;
    }

    size_t used() const { return used_; }
    bool ok() const { return ok_; }

private:
    bool isSequence(const Member& m) const
    {
        // A fixed array such as int32[3] has a size and no upper-bound flag, and lives inside the
        // record. int32[] has size 0 and int32[<=5] has the flag set; both are a separate struct
        // pointing to a block.
        return m.is_array_ && (m.array_size_ == 0 || m.is_upper_bound_);
    }
    bool isMessage(const Member& m) const
    {
        return m.type_id_ == rosidl_typesupport_introspection_c__ROS_TYPE_MESSAGE;
    }
    bool isString(const Member& m) const
    {
        return m.type_id_ == rosidl_typesupport_introspection_c__ROS_TYPE_STRING;
    }

    void walkMember(const Member& m, uint8_t* field)
    {
        if (isSequence(m))
        {
            walkSequence(m, reinterpret_cast<GenericSequence*>(field));
            return;
        }
        // A plain field is treated as an array of one. Primitives fall through the loop untouched,
        // as their storage is already part of the record.
        size_t count = m.is_array_ ? m.array_size_ : 1;
        for (size_t k = 0; k < count && ok_; ++k)
        {
            if (isString(m))
            {
                // The order of preference is a rule, then the declared bound, then the configured
                // default. For a fixed array of strings the rule names the field itself, without
                // the ".data" suffix used for string sequences.
                size_t capacity =
                    ruleFor(path_, m.string_upper_bound_ ? m.string_upper_bound_ : conf_.max_string_capacity);
                auto* element = field ? reinterpret_cast<GenericSequence*>(field) + k : nullptr;
                handleBlock(element, capacity, 1);
            }
            else if (isMessage(m))
            {
                const Members* nested = membersOf(m.members_);
                // Array elements lie size_of_ bytes apart. A null field stays null, because
                // offsetting it would make the measuring pass look as if it had a real record.
                walk(nested, field ? field + k * nested->size_of_ : nullptr);
            }
        }
    }

    void walkSequence(const Member& m, GenericSequence* sequence)
    {
        const Members* nested = isMessage(m) ? membersOf(m.members_) : nullptr;
        // A string sequence stores string structs in its own block; their characters are separate
        // blocks, added by the loop below.
        size_t element_size = nested        ? nested->size_of_
                              : isString(m) ? sizeof(rosidl_runtime_c__String)
                                            : primitiveSize(m.type_id_);
        // For a bounded sequence array_size_ holds the bound. Strings have no nested table, so a
        // string sequence takes the basic-type default.
        size_t default_capacity = m.is_upper_bound_ ? m.array_size_
                                  : nested          ? conf_.max_ros2_type_sequence_capacity
                                                    : conf_.max_basic_type_sequence_capacity;
        size_t capacity = ruleFor(path_, default_capacity);
        if (operation_ == Operation::Destroy)
        {
            // The elements go first: their own pointers are stored inside the sequence's block and
            // would be lost once it is released. The count comes from the stored capacity, not
            // from the configuration.
            destroyElements(m, nested, sequence);
            handleBlock(sequence, 0, element_size);
            return;
        }
        handleBlock(sequence, capacity, element_size);
        // Elements are filled up to the capacity, not the size, so each slot is ready for use. On
        // a 64-bit target, two strings of capacity 10 measure 2*24 + 2*10 = 68 bytes dynamically
        // and 48 + 2*16 = 80 statically. Primitive elements need no further blocks, so the loop is
        // skipped for them.
        for (size_t k = 0; k < capacity && ok_ && (nested || isString(m)); ++k)
        {
            uint8_t* element = (sequence && sequence->data)
                                   ? static_cast<uint8_t*>(sequence->data) + k * element_size
                                   : nullptr;
            if (nested)
            {
                walk(nested, element);
            }
            else
            {
                size_t mark = pushPath("data");
                size_t string_capacity =
                    ruleFor(path_, m.string_upper_bound_ ? m.string_upper_bound_ : conf_.max_string_capacity);
                popPath(mark);
                handleBlock(reinterpret_cast<GenericSequence*>(element), string_capacity, 1);
            }
        }
    }

    void destroyElements(const Member& m, const Members* nested, GenericSequence* sequence)
    {
        if (!sequence || !sequence->data)
        {
            return;
        }
        // Covers the whole capacity, since creation gave memory to every slot whatever the size
        // says now.
        for (size_t k = 0; k < sequence->capacity; ++k)
        {
            if (nested)
            {
                walk(nested, static_cast<uint8_t*>(sequence->data) + k * nested->size_of_);
            }
            else if (isString(m))
            {
                handleBlock(static_cast<GenericSequence*>(sequence->data) + k, 0, 1);
            }
        }
    }

    // Gives `target` a block of `count` elements of `element_size` bytes (or releases it).
    void handleBlock(GenericSequence* target, size_t count, size_t element_size)
    {
        size_t bytes = count * element_size;
        switch (operation_)
        {
        case Operation::MeasureDynamic:
            // Measuring returns before target is touched, which is why it may be null here.
            used_ += bytes;
            return;
        case Operation::MeasureStatic:
            used_ += roundUp(bytes);
            return;
        case Operation::CreateDynamic:
            target->data = nullptr;
            if (bytes > 0)
            {
                target->data = allocator_.zero_allocate(count, element_size, allocator_.state);
                if (!target->data)
                {
                    // Returning early leaves the capacity at the zero the record was cleared to,
                    // so a later destroy finds nothing behind this field.
                    ok_ = false;
                    return;
                }
            }
            used_ += bytes;
            break;
        case Operation::CreateStatic:
            target->data = nullptr;
            // used_ never exceeds buffer_length_, because this test precedes each increase; the
            // subtraction therefore cannot wrap.
            if (roundUp(bytes) > buffer_length_ - used_)
            {
                ok_ = false;
                return;
            }
            if (bytes > 0)
            {
                // Offsets are multiples of kStaticAlignment, but the address is only aligned if
                // the caller's buffer starts on such a boundary itself.
                target->data = buffer_ + used_;
                // The caller's buffer may hold old data; clearing it gives the same starting state
                // as zero_allocate does in the dynamic case.
                memset(target->data, 0, bytes);
            }
            used_ += roundUp(bytes);
            break;
        case Operation::Destroy:
            if (target->data)
            {
                allocator_.deallocate(target->data, allocator_.state);
            }
            // Clearing the fields makes a second destroy of the same message find nothing to
            // release.
            target->data = nullptr;
            target->capacity = 0;
            target->size = 0;
            return;
        }
        // A created block is empty but has room: size counts elements in use, and the user of the
        // message raises it.
        target->size = 0;
        target->capacity = count;
    }

    // Rounds up to a multiple of 8: 13 becomes 20 with the low three bits cleared, which is 16,
    // while 16 stays 16 and 0 stays 0.
    size_t roundUp(size_t bytes) const { return (bytes + kStaticAlignment - 1) & ~(kStaticAlignment - 1); }

    // The first rule with exactly this path wins, even over a declared bound. A rule of size 0 is
    // honoured and gives an empty field.
    size_t ruleFor(const char* path, size_t fallback) const
    {
        for (size_t r = 0; r < conf_.n_rules && conf_.rules; ++r)
        {
            if (conf_.rules[r].rule && strcmp(conf_.rules[r].rule, path) == 0)
            {
                return conf_.rules[r].size;
            }
        }
        return fallback;
    }

    // Appends a field name and returns the old length, which popPath needs to restore the path.
    // With "goal" and "points" the mark is 4 and the path becomes "goal.points"; cutting at 4
    // gives "goal" again. Every push must be paired with a pop before the next sibling is visited.
    size_t pushPath(const char* name)
    {
        size_t mark = strlen(path_);
        size_t needed = mark + (mark ? 1 : 0) + strlen(name);
        if (needed >= kMaxPathLength)
        {
            // Deeper than any rule can name: no rule will match below here.
            return mark;
        }
        if (mark)
        {
            path_[mark] = '.';
            strcpy(path_ + mark + 1, name);
        }
        else
        {
            strcpy(path_, name);
        }
        return mark;
    }

    void popPath(size_t mark) { path_[mark] = '\0'; }

    // A copy of the struct, but the rules array and its strings still belong to the caller and
    // must outlive the walk.
    micro_ros_utilities_memory_conf_t conf_;
    Operation operation_;
    uint8_t* buffer_;
    size_t buffer_length_;
    rcutils_allocator_t allocator_;
    size_t used_ = 0;
    bool ok_ = true;
    char path_[kMaxPathLength];
};

// Zero capacities in the configuration's three defaults mean "use the library default".
micro_ros_utilities_memory_conf_t effective(const micro_ros_utilities_memory_conf_t& conf)
{
    // The allocator and the rules are carried over unchanged; only the three capacities may be
    // replaced.
    micro_ros_utilities_memory_conf_t out = conf;
    const micro_ros_utilities_memory_conf_t& d = micro_ros_utilities_memory_conf_default;
    if (out.max_string_capacity == 0)
    {
        out.max_string_capacity = d.max_string_capacity;
    }
    if (out.max_ros2_type_sequence_capacity == 0)
    {
        out.max_ros2_type_sequence_capacity = d.max_ros2_type_sequence_capacity;
    }
    if (out.max_basic_type_sequence_capacity == 0)
    {
        out.max_basic_type_sequence_capacity = d.max_basic_type_sequence_capacity;
    }
    return out;
}

// Walks with a null record, so only the type tables and capacities count. The total covers the
// blocks behind strings and sequences, not the message record itself. An unresolved type gives 0,
// the same as a message that needs no blocks.
size_t measure(const rosidl_message_type_support_t* ts, const micro_ros_utilities_memory_conf_t& conf,
               Operation operation)
{
    const Members* members = membersOf(ts);
    if (!members)
    {
        return 0;
    }
    MemoryWalker walker(effective(conf), operation);
    walker.walk(members, nullptr);
    return walker.used();
}

} // namespace

extern "C"
{

    size_t micro_ros_utilities_get_dynamic_size(const rosidl_message_type_support_t* type_support,
                                                const micro_ros_utilities_memory_conf_t conf)
    {
        return measure(type_support, conf, Operation::MeasureDynamic);
    }

    size_t micro_ros_utilities_get_static_size(const rosidl_message_type_support_t* type_support,
                                               const micro_ros_utilities_memory_conf_t conf)
    {
        return measure(type_support, conf, Operation::MeasureStatic);
    }

    // Each block goes to the configured allocator, so this suits messages from the dynamic create
    // function, with the same allocator as then. Capacities and rules in conf do not affect what
    // is released.
    bool micro_ros_utilities_destroy_message_memory(const rosidl_message_type_support_t* type_support,
                                                    void* ros_msg,
                                                    const micro_ros_utilities_memory_conf_t conf)
    {
        const Members* members = membersOf(type_support);
        if (!members || !ros_msg)
        {
            return false;
        }
        MemoryWalker walker(effective(conf), Operation::Destroy);
        walker.walk(members, ros_msg);
        // Resets the primitive fields too, so the whole record ends up as zeros.
        memset(ros_msg, 0, members->size_of_);
        return true;
    }

    bool micro_ros_utilities_create_message_memory(const rosidl_message_type_support_t* type_support,
                                                   void* ros_msg,
                                                   const micro_ros_utilities_memory_conf_t conf)
    {
        const Members* members = membersOf(type_support);
        if (!members || !ros_msg)
        {
            return false;
        }
        // Overwrites whatever the record held without releasing it, so it must not own memory yet.
        // The zeros also let the cleanup below tell fields that were never reached from those that
        // got a block.
        memset(ros_msg, 0, members->size_of_);
        MemoryWalker walker(effective(conf), Operation::CreateDynamic);
        if (!walker.walk(members, ros_msg))
        {
            // Hand back what was taken before the allocator gave up.
            micro_ros_utilities_destroy_message_memory(type_support, ros_msg, conf);
            return false;
        }
        return true;
    }

    bool micro_ros_utilities_create_static_message_memory(const rosidl_message_type_support_t* type_support,
                                                          void* ros_msg,
                                                          const micro_ros_utilities_memory_conf_t conf,
                                                          uint8_t* buffer, size_t buffer_len)
    {
        const Members* members = membersOf(type_support);
        if (!members || !ros_msg || !buffer)
        {
            return false;
        }
        // Comparing the full size first means a buffer that is too small is refused before the
        // message or the buffer is changed.
        if (micro_ros_utilities_get_static_size(type_support, conf) > buffer_len)
        {
            return false;
        }
        memset(ros_msg, 0, members->size_of_);
        MemoryWalker walker(effective(conf), Operation::CreateStatic, buffer, buffer_len);
        if (!walker.walk(members, ros_msg))
        {
            // Nothing has to be released, as the blocks are part of the caller's buffer; only the
            // pointers into it are dropped.
            memset(ros_msg, 0, members->size_of_);
            return false;
        }
        return true;
    }

    // Takes size characters plus one for the terminator, all zero, so the result is a valid empty
    // C string. If the allocation fails, data is null and the capacity 0.
    rosidl_runtime_c__String micro_ros_string_utilities_init_with_size(const size_t size)
    {
        rcutils_allocator_t a = rcutils_get_default_allocator();
        rosidl_runtime_c__String s{nullptr, 0, 0};
        s.data = static_cast<char*>(a.zero_allocate(size + 1, 1, a.state));
        if (s.data)
        {
            s.capacity = size + 1;
        }
        return s;
    }

    // For "abc" the size is 3 and the capacity 4; the terminator is already there from the zeroed
    // allocation. Null is treated like an empty text and still gets a one-byte block.
    rosidl_runtime_c__String micro_ros_string_utilities_init(const char* data)
    {
        size_t length = data ? strlen(data) : 0;
        rosidl_runtime_c__String s = micro_ros_string_utilities_init_with_size(length);
        if (s.data && length)
        {
            memcpy(s.data, data, length);
            s.size = length;
        }
        return s;
    }

    // The old block is released before data is read, so data must not point into str. The struct
    // is passed by value: the caller has to store the returned string over its own, whose pointer
    // is no longer valid.
    rosidl_runtime_c__String micro_ros_string_utilities_set(const rosidl_runtime_c__String str,
                                                            const char* data)
    {
        rosidl_runtime_c__String old = str;
        micro_ros_string_utilities_destroy(&old);
        return micro_ros_string_utilities_init(data);
    }

    // The pointer is borrowed from the string and lasts only until the string is set or destroyed.
    const char* micro_ros_string_utilities_get_c_str(const rosidl_runtime_c__String str)
    {
        return str.data;
    }

    void micro_ros_string_utilities_destroy(rosidl_runtime_c__String* const str)
    {
        if (!str)
        {
            return;
        }
        // Uses the process default allocator, not one from a memory configuration, so the block
        // must have come from that same allocator.
        rcutils_allocator_t a = rcutils_get_default_allocator();
        if (str->data)
        {
            a.deallocate(str->data, a.state);
        }
        str->data = nullptr;
        str->size = 0;
        str->capacity = 0;
    }

} // extern "C"
