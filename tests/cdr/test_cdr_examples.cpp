// Byte-exact encodings of the driver's own result codes, requests and responses.
#include "support/prepared.hpp"

#include <velarix2_interfaces/msg/motion_ready_enum.h>
#include <velarix2_interfaces/msg/queue_result_enum.h>
#include <velarix2_interfaces/msg/selection_result_codes.h>
#include <velarix2_interfaces/srv/queue_traj_point.h>
#include <velarix2_interfaces/srv/read_group_io.h>
#include <velarix2_interfaces/srv/read_m_register.h>
#include <velarix2_interfaces/srv/read_single_io.h>
#include <velarix2_interfaces/srv/reset_error.h>
#include <velarix2_interfaces/srv/select_motion_tool.h>
#include <velarix2_interfaces/srv/start_point_queue_mode.h>
#include <velarix2_interfaces/srv/start_traj_mode.h>
#include <velarix2_interfaces/srv/write_group_io.h>
#include <velarix2_interfaces/srv/write_m_register.h>
#include <velarix2_interfaces/srv/write_single_io.h>

#include <rosidl_runtime_c/string_functions.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace
{

using cdr_test::Message;

// Both macros need the bare type name, as the rosidl macro pastes it into a symbol name.
#define V2_MSG(Type) ROSIDL_GET_MSG_TYPE_SUPPORT(velarix2_interfaces, msg, Type)
#define V2_SRV(Type) ROSIDL_GET_MSG_TYPE_SUPPORT(velarix2_interfaces, srv, Type)

// Turns spaced hex text into bytes: "72 00" gives 0x72, 0x00. Spaces are skipped one at a time and
// digits are taken in pairs, so each byte needs two digits. A lone digit at the end is dropped,
// because the loop needs two characters left.
std::vector<uint8_t> hex(const std::string& text)
{
    std::vector<uint8_t> out;
    for (size_t i = 0; i + 1 < text.size();)
    {
        if (text[i] == ' ')
        {
            ++i;
            continue;
        }
        out.push_back(static_cast<uint8_t>(std::stoul(text.substr(i, 2), nullptr, 16)));
        i += 2;
    }
    return out;
}

// Returns void because ASSERT_TRUE requires it; a failure ends only this helper, while the calling
// test goes on.
void set(rosidl_runtime_c__String& s, const char* text)
{
    ASSERT_TRUE(rosidl_runtime_c__String__assign(&s, text));
}

// One row of the encoding table. fill receives the raw memory of a message of type ts, so the cast
// inside it must match that type; nothing checks this.
struct Example
{
    const char* name;
    const rosidl_message_type_support_t* ts;
    std::function<void(void*)> fill;
    std::string bytes;
};

// gtest finds this through the argument's namespace and prints the row's name in place of a dump
// of the struct's bytes.
void PrintTo(const Example& ex, std::ostream* os)
{
    *os << ex.name;
}

class EncodingExamples : public ::testing::TestWithParam<Example>
{
};

// The codec must produce exactly these bytes, and decoding them must give the same message back.
TEST_P(EncodingExamples, EncodesToTheseBytesAndBack)
{
    const Example& ex = GetParam();
    // Initialised but not prepared: fill assigns its strings through rosidl, which allocates what
    // they need.
    Message msg(ex.ts);
    ex.fill(msg.get());
    const std::vector<uint8_t> expected = hex(ex.bytes);

    // Checked apart from encode(), which returns an empty vector on failure and would not show
    // which of the two codec functions was wrong.
    EXPECT_EQ(uros_cdr_serialized_size(msg.members(), msg.get()), expected.size());
    EXPECT_EQ(cdr_test::encode(msg.members(), msg.get()), expected);

    // A fresh target with room for 127 characters per string, so nothing can be carried over from
    // msg.
    Message decoded(ex.ts, 128, 8);
    ASSERT_TRUE(uros_cdr_deserialize(decoded.members(), expected.data(), expected.size(), decoded.get()));
    // Encoding the decoded message again compares all encoded fields without a comparison written
    // for each type.
    EXPECT_EQ(cdr_test::encode(decoded.members(), decoded.get()), expected);
}

// The byte strings are little-endian, string counts include the NUL, and padding bytes are written
// out as 00.
const Example kExamples[] = {
    {"MotionReadyEnum114", V2_MSG(MotionReadyEnum),
     [](void* m)
     {
         // 114 is 0x72, sent as a two-byte value.
         static_cast<velarix2_interfaces__msg__MotionReadyEnum*>(m)->value =
             velarix2_interfaces__msg__MotionReadyEnum__NOT_READY_OTHER_TRAJ_MODE_ACTIVE;
     },
     "72 00"},
    {"MotionReadyEnumWithoutConstant", V2_MSG(MotionReadyEnum),
     [](void* m) { static_cast<velarix2_interfaces__msg__MotionReadyEnum*>(m)->value = 110; }, "6e 00"},
    {"SelectionResultCodes401", V2_MSG(SelectionResultCodes),
     [](void* m)
     {
         // 401 is 0x191, so the four bytes start with 91 01.
         static_cast<velarix2_interfaces__msg__SelectionResultCodes*>(m)->value =
             velarix2_interfaces__msg__SelectionResultCodes__INVALID_CONTROL_GROUP;
     },
     "91 01 00 00"},
    {"QueueResultEnum5", V2_MSG(QueueResultEnum),
     [](void* m)
     {
         // A one-byte value, so nothing follows the 05.
         static_cast<velarix2_interfaces__msg__QueueResultEnum*>(m)->value =
             velarix2_interfaces__msg__QueueResultEnum__INVALID_JOINT_LIST;
     },
     "05"},
    {"StartTrajModeResponseReady", V2_SRV(StartTrajMode_Response),
     [](void* m)
     {
         auto* r = static_cast<velarix2_interfaces__srv__StartTrajMode_Response*>(m);
         // The two-byte code is followed by 2 bytes of padding so that the string count starts at
         // offset 4. "Ready" counts 6 with its NUL: 4 + 4 + 6 = 14 bytes.
         r->result_code.value = velarix2_interfaces__msg__MotionReadyEnum__READY;
         set(r->message, velarix2_interfaces__msg__MotionReadyEnum__READY_STR);
     },
     "01 00 00 00 06 00 00 00 52 65 61 64 79 00"},
    {"QueueTrajPointResponseSuccess", V2_SRV(QueueTrajPoint_Response),
     [](void* m)
     {
         auto* r = static_cast<velarix2_interfaces__srv__QueueTrajPoint_Response*>(m);
         // The code is a single byte here, so 3 bytes of padding bring the count to offset 4. The
         // success text is expected to be empty, which still travels as count 1 and a NUL.
         r->result_code.value = velarix2_interfaces__msg__QueueResultEnum__SUCCESS;
         set(r->message, velarix2_interfaces__msg__QueueResultEnum__SUCCESS_STR);
     },
     "01 00 00 00 01 00 00 00 00"},
    {"SelectMotionToolResponseOk", V2_SRV(SelectMotionTool_Response),
     [](void* m)
     {
         auto* r = static_cast<velarix2_interfaces__srv__SelectMotionTool_Response*>(m);
         r->result_code.value = velarix2_interfaces__msg__SelectionResultCodes__OK;
         set(r->message, "");
         // A bool needs no alignment and follows the NUL directly, at offset 9.
         r->success = true;
     },
     "00 00 00 00 01 00 00 00 00 01"},
    {"SelectMotionToolRequest", V2_SRV(SelectMotionTool_Request),
     [](void* m)
     {
         auto* r = static_cast<velarix2_interfaces__srv__SelectMotionTool_Request*>(m);
         r->group_number = 1;
         // 62 is 0x3e.
         r->tool_number = 62;
     },
     "01 00 00 00 3e 00 00 00"},
    {"EmptyRequestPlaceholder", V2_SRV(ResetError_Request),
     [](void* m) {
         // C has no empty structs, so rosidl adds this member to a request without fields, and it
         // travels as one byte.
         static_cast<velarix2_interfaces__srv__ResetError_Request*>(m)->structure_needs_at_least_one_member =
             0;
     },
     "00"},
    {"ReadSingleIOResponseOk", V2_SRV(ReadSingleIO_Response),
     [](void* m)
     {
         auto* r = static_cast<velarix2_interfaces__srv__ReadSingleIO_Response*>(m);
         r->result_code = 0;
         set(r->message, "Success");
         r->success = true;
         // The text "Success" ends at offset 16, where the bool sits; the four-byte value then
         // skips 3 bytes to offset 20, for 24 bytes in all.
         r->value = 1;
     },
     "00 00 00 00 08 00 00 00 53 75 63 63 65 73 73 00 01 00 00 00 01 00 00 00"},
    {"ReadSingleIORequest", V2_SRV(ReadSingleIO_Request),
     [](void* m) { static_cast<velarix2_interfaces__srv__ReadSingleIO_Request*>(m)->address = 10010; },
     "1a 27 00 00"},
    {"WriteSingleIORequestNegative", V2_SRV(WriteSingleIO_Request),
     [](void* m)
     {
         auto* r = static_cast<velarix2_interfaces__srv__WriteSingleIO_Request*>(m);
         r->address = 27010;
         // 27010 is 0x6982 and gives 82 69 00 00; -1 in two's complement is four ff bytes.
         r->value = -1;
     },
     "82 69 00 00 ff ff ff ff"},
    {"WriteGroupIORequest", V2_SRV(WriteGroupIO_Request),
     [](void* m)
     {
         auto* r = static_cast<velarix2_interfaces__srv__WriteGroupIO_Request*>(m);
         r->address = 1001;
         // A one-byte value straight after the address, so the request has 5 bytes and no padding
         // at the end.
         r->value = 0xA5;
     },
     "e9 03 00 00 a5"},
    {"WriteMRegisterRequest", V2_SRV(WriteMRegister_Request),
     [](void* m)
     {
         auto* r = static_cast<velarix2_interfaces__srv__WriteMRegister_Request*>(m);
         r->address = 10;
         // The largest 16-bit value; offset 4 is already even, so no padding comes before it.
         r->value = 65535;
     },
     "0a 00 00 00 ff ff"},
};

// The row names become test names, so they must be unique and made of characters gtest accepts,
// without spaces or dashes.
INSTANTIATE_TEST_SUITE_P(Driver, EncodingExamples, ::testing::ValuesIn(kExamples),
                         [](const auto& info) { return std::string(info.param.name); });

// A response's length follows from its message text; the trailing value of a read response lands
// at the next offset its own size divides.
TEST(ResponseSizes, FollowTheMessageLength)
{
    struct Row
    {
        const char* name;
        const rosidl_message_type_support_t* ts;
        size_t message_offset; // of the member 'message' in the record
        // Gives the expected encoded size for a message text of n characters.
        std::function<size_t(size_t)> size_for;
    };
    // Result code with padding 4, count 4, text n and NUL 1 make 9 + n; a success flag makes it 10
    // + n, and a one-byte value 11 + n. ReadMRegister rounds 10 + n up to an even offset before
    // its 2 bytes: n = 1 gives 11, then 12, then 14. ReadSingleIO rounds up to a multiple of 4
    // before its 4 bytes: n = 7 gives 17, then 20, then 24.
    const Row rows[] = {
        {"StartTrajMode", V2_SRV(StartTrajMode_Response),
         offsetof(velarix2_interfaces__srv__StartTrajMode_Response, message), [](size_t n) { return 9 + n; }},
        {"StartPointQueueMode", V2_SRV(StartPointQueueMode_Response),
         offsetof(velarix2_interfaces__srv__StartPointQueueMode_Response, message),
         [](size_t n) { return 9 + n; }},
        {"ResetError", V2_SRV(ResetError_Response),
         offsetof(velarix2_interfaces__srv__ResetError_Response, message), [](size_t n) { return 9 + n; }},
        {"QueueTrajPoint", V2_SRV(QueueTrajPoint_Response),
         offsetof(velarix2_interfaces__srv__QueueTrajPoint_Response, message),
         [](size_t n) { return 9 + n; }},
        {"SelectMotionTool", V2_SRV(SelectMotionTool_Response),
         offsetof(velarix2_interfaces__srv__SelectMotionTool_Response, message),
         [](size_t n) { return 10 + n; }},
        {"WriteSingleIO", V2_SRV(WriteSingleIO_Response),
         offsetof(velarix2_interfaces__srv__WriteSingleIO_Response, message),
         [](size_t n) { return 10 + n; }},
        {"WriteGroupIO", V2_SRV(WriteGroupIO_Response),
         offsetof(velarix2_interfaces__srv__WriteGroupIO_Response, message), [](size_t n) { return 10 + n; }},
        {"WriteMRegister", V2_SRV(WriteMRegister_Response),
         offsetof(velarix2_interfaces__srv__WriteMRegister_Response, message),
         [](size_t n) { return 10 + n; }},
        {"ReadGroupIO", V2_SRV(ReadGroupIO_Response),
         offsetof(velarix2_interfaces__srv__ReadGroupIO_Response, message), [](size_t n) { return 11 + n; }},
        {"ReadMRegister", V2_SRV(ReadMRegister_Response),
         offsetof(velarix2_interfaces__srv__ReadMRegister_Response, message),
         [](size_t n) { return (10 + n + 1) / 2 * 2 + 2; }},
        {"ReadSingleIO", V2_SRV(ReadSingleIO_Response),
         offsetof(velarix2_interfaces__srv__ReadSingleIO_Response, message),
         [](size_t n) { return (10 + n + 3) / 4 * 4 + 4; }},
    };
    for (const Row& row : rows)
    {
        // Lengths 0 to 3 cover each remainder modulo 4, so each possible amount of padding before
        // the trailing value occurs.
        for (size_t n : {0, 1, 2, 3, 4, 7, 50})
        {
            Message msg(row.ts);
            // The loop does not know the concrete type, so it reaches the string through its
            // offset; message_offset must belong to the same type as ts.
            auto& text = *reinterpret_cast<rosidl_runtime_c__String*>(static_cast<unsigned char*>(msg.get()) +
                                                                      row.message_offset);
            set(text, std::string(n, 'x').c_str());
            EXPECT_EQ(uros_cdr_serialized_size(msg.members(), msg.get()), row.size_for(n))
                << row.name << " with a message of " << n << " characters";
            EXPECT_EQ(cdr_test::encode(msg.members(), msg.get()).size(), row.size_for(n)) << row.name;
        }
    }
}

// Fixed-size types declare their exact size as the maximum; the rest are unbounded.
TEST(MaxSerializedSize, BoundedExactlyForFixedTypes)
{
    struct Row
    {
        const char* name;
        const rosidl_message_type_support_t* ts;
        bool bounded;
        size_t max; // checked for bounded types only
    };
    // The maxima add up from the fields: two 4-byte numbers make 8, an address with a one-byte
    // value 5, an address with a two-byte value 6. Requests without fields count their placeholder
    // byte as 1. One string or unbounded sequence is enough to make a type unbounded.
    const Row rows[] = {
        {"MotionReadyEnum", V2_MSG(MotionReadyEnum), true, 2},
        {"QueueResultEnum", V2_MSG(QueueResultEnum), true, 1},
        {"SelectionResultCodes", V2_MSG(SelectionResultCodes), true, 4},
        {"StartTrajMode_Request", V2_SRV(StartTrajMode_Request), true, 1},
        {"StartPointQueueMode_Request", V2_SRV(StartPointQueueMode_Request), true, 1},
        {"ResetError_Request", V2_SRV(ResetError_Request), true, 1},
        {"SelectMotionTool_Request", V2_SRV(SelectMotionTool_Request), true, 8},
        {"ReadSingleIO_Request", V2_SRV(ReadSingleIO_Request), true, 4},
        {"ReadGroupIO_Request", V2_SRV(ReadGroupIO_Request), true, 4},
        {"ReadMRegister_Request", V2_SRV(ReadMRegister_Request), true, 4},
        {"WriteSingleIO_Request", V2_SRV(WriteSingleIO_Request), true, 8},
        {"WriteGroupIO_Request", V2_SRV(WriteGroupIO_Request), true, 5},
        {"WriteMRegister_Request", V2_SRV(WriteMRegister_Request), true, 6},
        {"StartTrajMode_Response", V2_SRV(StartTrajMode_Response), false, 0},
        {"SelectMotionTool_Response", V2_SRV(SelectMotionTool_Response), false, 0},
        {"ReadSingleIO_Response", V2_SRV(ReadSingleIO_Response), false, 0},
        {"WriteGroupIO_Response", V2_SRV(WriteGroupIO_Response), false, 0},
        {"QueueTrajPoint_Request", V2_SRV(QueueTrajPoint_Request), false, 0},
    };
    for (const Row& row : rows)
    {
        // Starts as the opposite of what is expected, so a call that leaves the flag unset fails
        // the check.
        bool bounded = !row.bounded;
        const size_t max = uros_cdr_max_serialized_size(uros_cdr_members_of(row.ts), &bounded);
        EXPECT_EQ(bounded, row.bounded) << row.name;
        if (row.bounded)
        {
            EXPECT_EQ(max, row.max) << row.name;
        }
    }
}

// The one byte of an empty request may hold anything; the request decodes all the same.
TEST(EmptyRequest, AnyPlaceholderByteDecodes)
{
    // These three requests have no fields of their own, only the placeholder byte.
    for (const auto* ts :
         {V2_SRV(StartTrajMode_Request), V2_SRV(StartPointQueueMode_Request), V2_SRV(ResetError_Request)})
    {
        Message msg(ts);
        for (uint8_t byte : {0x00, 0x01, 0x7f, 0xff})
        {
            EXPECT_TRUE(uros_cdr_deserialize(msg.members(), &byte, 1, msg.get()));
        }
        // The placeholder is still required: input of zero length is refused, though its value is
        // free.
        EXPECT_FALSE(uros_cdr_deserialize(msg.members(), nullptr, 0, msg.get()));
    }
}

} // namespace
