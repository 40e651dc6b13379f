// Decoding into prepared memory, and input the decoder must refuse.
#include "golden_vectors.h"
#include "support/prepared.hpp"

#include <sensor_msgs/msg/joint_state.h>
#include <tf2_msgs/msg/tf_message.h>
#include <velarix2_interfaces/srv/queue_traj_point.h>

#include <rosidl_runtime_c/primitives_sequence_functions.h>
#include <rosidl_runtime_c/string_functions.h>
#include <rosidl_typesupport_introspection_c/field_types.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace
{

using cdr_test::Message;

const rosidl_message_type_support_t* queue_request_ts()
{
    return ROSIDL_GET_MSG_TYPE_SUPPORT(velarix2_interfaces, srv, QueueTrajPoint_Request);
}

// The queue_traj_point service prepares its request once: 64 names of up to 33 characters and
// 64 values per array.
constexpr size_t kNames = 64;
// Counts the terminating NUL, so 34 leaves room for 33 characters.
constexpr size_t kNameCapacity = 34;

// request() builds a separate source message and encodes it; decode() reads the bytes into
// prepared_. gtest makes a new fixture for each test, but within one test prepared_ is reused, so
// a second decode meets what the first one left behind.
class QueueTrajPointDecode : public ::testing::Test
{
protected:
    using Request = velarix2_interfaces__srv__QueueTrajPoint_Request;

    // Encodes a request with the given names and positions (velocities 1.0, 2.0, ... one per name).
    std::vector<uint8_t> request(const std::vector<std::string>& names, size_t positions)
    {
        // Left unprepared on purpose: the rosidl sequence init functions below overwrite the data
        // pointer without freeing it, so prepared buffers would leak.
        Message src(queue_request_ts());
        Request& r = src.as<Request>();
        EXPECT_TRUE(rosidl_runtime_c__String__Sequence__init(&r.joint_names, names.size()));
        for (size_t i = 0; i < names.size(); ++i)
        {
            EXPECT_TRUE(rosidl_runtime_c__String__assign(&r.joint_names.data[i], names[i].c_str()));
        }
        // The number of positions is independent of the number of names, so a test can overflow
        // one of them alone.
        EXPECT_TRUE(rosidl_runtime_c__double__Sequence__init(&r.point.positions, positions));
        for (size_t i = 0; i < positions; ++i)
        {
            // Position i is i / 2, so index 2 holds 1.0, the value the too-long-name test looks
            // for.
            r.point.positions.data[i] = 0.5 * static_cast<double>(i);
        }
        EXPECT_TRUE(rosidl_runtime_c__double__Sequence__init(&r.point.velocities, names.size()));
        for (size_t i = 0; i < names.size(); ++i)
        {
            // The last velocity equals the number of names, which expect_point_after_names()
            // relies on.
            r.point.velocities.data[i] = 1.0 + static_cast<double>(i);
        }
        EXPECT_TRUE(rosidl_runtime_c__double__Sequence__init(&r.point.effort, 1));
        r.point.effort.data[0] = -3.0;
        r.point.time_from_start.sec = 7;
        r.point.time_from_start.nanosec = 8;
        return cdr_test::encode(src.members(), src.get());
    }

    // Makes names j0, j1 and so on, padded with underscores to the given length: "j0_____" for the
    // default of 7. The resize would also cut a longer name, so a short length can produce
    // duplicates.
    static std::vector<std::string> names(size_t count, size_t length = 7)
    {
        std::vector<std::string> out;
        for (size_t i = 0; i < count; ++i)
        {
            std::string name = "j" + std::to_string(i);
            name.resize(length, '_');
            out.push_back(name);
        }
        return out;
    }

    // Returns the codec's verdict and overwrites prepared_, including anything reached earlier
    // through got().
    bool decode(const std::vector<uint8_t>& bytes)
    {
        return uros_cdr_deserialize(prepared_.members(), bytes.data(), bytes.size(), prepared_.get());
    }
    Request& got() { return prepared_.as<Request>(); }

    // Checks the fields encoded behind names and positions; they only come out right if the
    // decoder resumed at the correct byte. Needs count of at least 1, because it reads element
    // count - 1: for 64 names, velocities.data[63] must be 64.0.
    void expect_point_after_names(size_t count)
    {
        ASSERT_EQ(got().point.velocities.size, count);
        EXPECT_EQ(got().point.velocities.data[count - 1], static_cast<double>(count));
        ASSERT_EQ(got().point.effort.size, 1u);
        EXPECT_EQ(got().point.effort.data[0], -3.0);
        EXPECT_EQ(got().point.accelerations.size, 0u);
        EXPECT_EQ(got().point.time_from_start.sec, 7);
        EXPECT_EQ(got().point.time_from_start.nanosec, 8u);
    }

    // The same two capacities apply to each string and sequence of the request, so the number
    // arrays also hold 64 elements.
    Message prepared_{queue_request_ts(), kNameCapacity, kNames};
};

// Exactly 64 names fit. One more makes the whole decode fail, unlike an oversized array of
// numbers, which is emptied while the decode succeeds.
TEST_F(QueueTrajPointDecode, AsManyNamesAsPreparedDecodeOneMoreFails)
{
    ASSERT_TRUE(decode(request(names(kNames), kNames)));
    EXPECT_EQ(got().joint_names.size, kNames);
    EXPECT_STREQ(got().joint_names.data[63].data, names(kNames)[63].c_str());
    EXPECT_EQ(got().point.positions.size, kNames);
    expect_point_after_names(kNames);

    // Only 6 positions are sent here. The 65 velocities exceed their room as well, but that alone
    // would not fail the decode, as the array test below shows.
    EXPECT_FALSE(decode(request(names(kNames + 1), 6)));
    // The prepared memory is untouched by the refusal: no string grew beyond its room.
    for (size_t i = 0; i < kNames; ++i)
    {
        EXPECT_EQ(got().joint_names.data[i].capacity, kNameCapacity);
        EXPECT_LT(got().joint_names.data[i].size, kNameCapacity);
    }
}

TEST_F(QueueTrajPointDecode, NameOfFullCapacityArrivesWhole)
{
    // 33 characters plus the NUL fill the capacity of 34 to the last byte.
    const std::string longest(33, 'n');
    ASSERT_TRUE(decode(request({"a", longest, "c"}, 3)));
    EXPECT_EQ(got().joint_names.data[1].size, 33u);
    EXPECT_EQ(std::string(got().joint_names.data[1].data), longest);
}

// A name that cannot be copied arrives empty, never with the text of an earlier request, and the
// fields behind it are read from their own bytes.
TEST_F(QueueTrajPointDecode, NameTooLongArrivesEmptyAndTheRestDecodes)
{
    // Leaves text in slot 1 first, so that a stale name would show after the next decode.
    ASSERT_TRUE(decode(request({"a", "earlier_name", "c"}, 3)));
    // 34 characters need 35 bytes with the NUL, one more than the slot has.
    ASSERT_TRUE(decode(request({"a", std::string(34, 'n'), "c"}, 3)));
    EXPECT_EQ(got().joint_names.size, 3u);
    EXPECT_EQ(got().joint_names.data[1].size, 0u);
    EXPECT_STREQ(got().joint_names.data[1].data, "");
    EXPECT_STREQ(got().joint_names.data[2].data, "c");
    ASSERT_EQ(got().point.positions.size, 3u);
    EXPECT_EQ(got().point.positions.data[2], 1.0);
    expect_point_after_names(3);
}

// The first decode fills all 64 positions, so a size of 0 after the second shows that the old
// count was reset rather than kept. The velocities, one per name, stay within their room and must
// still arrive.
TEST_F(QueueTrajPointDecode, ArrayBeyondCapacityArrivesEmptyAndTheRestDecodes)
{
    ASSERT_TRUE(decode(request(names(6), kNames)));
    ASSERT_TRUE(decode(request(names(6), kNames + 1)));
    EXPECT_EQ(got().joint_names.size, 6u);
    EXPECT_EQ(got().point.positions.size, 0u);
    expect_point_after_names(6);
}

// Every byte of these samples is needed: each shorter prefix fails. Bytes behind the last member
// (padding, or fields a peer's longer type adds at its end) are ignored, however many.
TEST(DecodeRefuses, TruncatedAndOversizedInput)
{
    struct Row
    {
        const char* name;
        const rosidl_message_type_support_t* ts;
        const std::vector<uint8_t>& bytes;
    };
    const Row rows[] = {
        {"JointState", ROSIDL_GET_MSG_TYPE_SUPPORT(sensor_msgs, msg, JointState), golden::kJointState},
        {"TFMessage", ROSIDL_GET_MSG_TYPE_SUPPORT(tf2_msgs, msg, TFMessage), golden::kTfMessage},
        {"QueueTrajPoint", queue_request_ts(), golden::kQueueTrajPointRequest},
    };
    for (const Row& row : rows)
    {
        // One message serves all prefixes and paddings of a row, so a refused decode must leave it
        // fit for the next attempt.
        Message msg(row.ts, 64, 16);
        // Starts at 0 to include empty input and stops one short of the full sample.
        for (size_t len = 0; len < row.bytes.size(); ++len)
        {
            // A copy of exactly len bytes, so that a read past its end is a read past the allocation.
            std::vector<uint8_t> prefix(row.bytes.begin(), row.bytes.begin() + len);
            EXPECT_FALSE(uros_cdr_deserialize(msg.members(), prefix.data(), prefix.size(), msg.get()))
                << row.name << " cut to " << len << " bytes";
        }
        // The amounts include ones that are not multiples of 4, so acceptance cannot depend on the
        // tail being alignment padding.
        for (size_t extra : {1, 3, 4, 6, 64})
        {
            // A nonzero fill shows that the contents of the tail do not matter, not just its
            // length.
            for (uint8_t fill : {0x00, 0xAB})
            {
                std::vector<uint8_t> padded = row.bytes;
                padded.resize(padded.size() + extra, fill);
                EXPECT_TRUE(uros_cdr_deserialize(msg.members(), padded.data(), padded.size(), msg.get()))
                    << row.name << " with " << extra << " trailing bytes of " << int(fill);
            }
        }
    }
}

// Counts that promise more than the input holds.
TEST(DecodeRefuses, CountsRunningPastTheInput)
{
    struct Row
    {
        const char* name;
        std::vector<uint8_t> bytes;
    };
    // Little-endian sec = 1 and nanosec = 2. These 8 bytes leave each tail starting at an aligned
    // offset, so its first four bytes are the frame_id count.
    const std::vector<uint8_t> stamp = {1, 0, 0, 0, 2, 0, 0, 0};
    auto js = [&](std::vector<uint8_t> tail)
    {
        std::vector<uint8_t> out = stamp;
        out.insert(out.end(), tail.begin(), tail.end());
        return out;
    };
    // In a tail, {1, 0, 0, 0, 0} is an empty frame_id (the count includes the NUL), followed by
    // three bytes of padding, the name count and the position count. A position count of 2^29
    // times 8 bytes is 2^32, which wraps to 0 in 32-bit arithmetic, so a length check done by
    // multiplying in 32 bits would let it through. The last row has one name that claims 9 bytes
    // where 2 remain.
    const Row rows[] = {
        {"frame_id count 2^32-1", js({0xff, 0xff, 0xff, 0xff, 'a', 0})},
        {"frame_id count one beyond", js({3, 0, 0, 0, 'a', 0})},
        {"name count 2^31", js({1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x80})},
        {"position count 2^29", js({1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x20})},
        {"position count 2^32-1 beyond capacity",
         js({1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 0xff, 0xff, 0, 0, 0, 0})},
        {"name string count beyond", js({1, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 9, 0, 0, 0, 'x', 0})},
    };
    // Room for only 4 elements: counts above that would be emptied or cut if their bytes were
    // present, and this must not hide that the bytes are missing.
    Message msg(ROSIDL_GET_MSG_TYPE_SUPPORT(sensor_msgs, msg, JointState), 16, 4);
    for (const Row& row : rows)
    {
        EXPECT_FALSE(uros_cdr_deserialize(msg.members(), row.bytes.data(), row.bytes.size(), msg.get()))
            << row.name;
    }
}

// A message sequence longer than its room keeps what fits; the surplus elements, strings and
// nested sequences included, are walked over so the fields after them still decode.
TEST(DecodeLimits, MessageSequenceBeyondCapacityIsCut)
{
    // Serves as the reference: with room for 8 transforms it is compared with the copy that has
    // room for one.
    Message full(ROSIDL_GET_MSG_TYPE_SUPPORT(tf2_msgs, msg, TFMessage), 64, 8);
    ASSERT_TRUE(uros_cdr_deserialize(full.members(), golden::kTfMessage.data(), golden::kTfMessage.size(),
                                     full.get()));
    const size_t all = full.as<tf2_msgs__msg__TFMessage>().transforms.size;
    // With fewer than two transforms there would be no surplus to walk over.
    ASSERT_GE(all, 2u);

    Message cut(ROSIDL_GET_MSG_TYPE_SUPPORT(tf2_msgs, msg, TFMessage), 64, 1);
    ASSERT_TRUE(
        uros_cdr_deserialize(cut.members(), golden::kTfMessage.data(), golden::kTfMessage.size(), cut.get()));
    const tf2_msgs__msg__TFMessage& msg = cut.as<tf2_msgs__msg__TFMessage>();
    ASSERT_EQ(msg.transforms.size, 1u);
    const tf2_msgs__msg__TFMessage& ref = full.as<tf2_msgs__msg__TFMessage>();
    EXPECT_STREQ(msg.transforms.data[0].child_frame_id.data, ref.transforms.data[0].child_frame_id.data);
    EXPECT_EQ(msg.transforms.data[0].transform.rotation.w, ref.transforms.data[0].transform.rotation.w);

    // The walk over the surplus still refuses input that ends inside it.
    std::vector<uint8_t> shortened(golden::kTfMessage.begin(), golden::kTfMessage.end() - 9);
    // Nine bytes remove the final 8-byte double and one byte of the double before it, so the input
    // ends inside the last transform, which is part of the surplus.
    EXPECT_FALSE(uros_cdr_deserialize(cut.members(), shortened.data(), shortened.size(), cut.get()));
}

TEST(DecodeRefuses, NullArguments)
{
    Message msg(ROSIDL_GET_MSG_TYPE_SUPPORT(sensor_msgs, msg, JointState));
    const uint8_t byte = 0;
    EXPECT_FALSE(uros_cdr_deserialize(nullptr, &byte, 1, msg.get()));
    EXPECT_FALSE(uros_cdr_deserialize(msg.members(), &byte, 1, nullptr));
    // A null pointer with a claimed length of 5 must be refused before it is read.
    EXPECT_FALSE(uros_cdr_deserialize(msg.members(), nullptr, 5, msg.get()));
    // Starts at a value the call cannot leave by accident, so the 0 checked below has to have been
    // written by the refused call.
    size_t written = 99;
    EXPECT_FALSE(uros_cdr_serialize(msg.members(), msg.get(), nullptr, 0, &written));
    EXPECT_EQ(written, 0u);
    EXPECT_EQ(uros_cdr_members_of(nullptr), nullptr);
}

// A dispatching handle (identifier "rosidl_typesupport_c") is asked for its introspection
// implementation; a handle that has none gives no table.
const rosidl_message_type_support_t* dispatch(const rosidl_message_type_support_t* handle, const char* id)
{
    // Ignores which handle asks and compares only the identifier, so getting this table back shows
    // that introspection was the implementation requested.
    const rosidl_message_type_support_t* impl = ROSIDL_GET_MSG_TYPE_SUPPORT(sensor_msgs, msg, JointState);
    return std::strcmp(id, impl->typesupport_identifier) == 0 ? impl : nullptr;
}
const rosidl_message_type_support_t* no_impl(const rosidl_message_type_support_t*, const char*)
{
    return nullptr;
}

// Comparing data pointers checks that the very table of the type is returned, whether directly or
// through a dispatching handle.
TEST(MembersOf, AsksADispatchingHandleForIntrospection)
{
    const rosidl_message_type_support_t dispatching = {"rosidl_typesupport_c", nullptr, dispatch};
    const rosidl_message_type_support_t other = {"rosidl_typesupport_microxrcedds_c", nullptr, no_impl};
    // Its function would hand out a table if asked, so the null result expected below is due to
    // the missing identifier.
    const rosidl_message_type_support_t unset = {nullptr, nullptr, dispatch};
    const auto* js = ROSIDL_GET_MSG_TYPE_SUPPORT(sensor_msgs, msg, JointState);
    EXPECT_EQ(uros_cdr_members_of(&dispatching), js->data);
    EXPECT_EQ(uros_cdr_members_of(js), js->data);
    EXPECT_EQ(uros_cdr_members_of(&other), nullptr);
    EXPECT_EQ(uros_cdr_members_of(&unset), nullptr);
}

// Tries each capacity from 0 to one below the needed size; each refusal must also report 0 bytes
// written. The exact size then succeeds.
TEST(Encode, RefusesABufferTooSmall)
{
    // The room must hold the golden sample completely: a field emptied or cut for lack of space
    // would encode shorter, and the final size check would fail.
    Message msg(ROSIDL_GET_MSG_TYPE_SUPPORT(sensor_msgs, msg, JointState), 16, 4);
    ASSERT_TRUE(uros_cdr_deserialize(msg.members(), golden::kJointState.data(), golden::kJointState.size(),
                                     msg.get()));
    std::vector<uint8_t> buf(golden::kJointState.size());
    size_t written = 0;
    for (size_t cap = 0; cap < buf.size(); ++cap)
    {
        EXPECT_FALSE(uros_cdr_serialize(msg.members(), msg.get(), buf.data(), cap, &written)) << cap;
        EXPECT_EQ(written, 0u);
    }
    EXPECT_TRUE(uros_cdr_serialize(msg.members(), msg.get(), buf.data(), buf.size(), &written));
    EXPECT_EQ(written, buf.size());
}

// A string left with NULL data (never initialised) still travels as the empty string.
TEST(Encode, NullStringTravelsEmpty)
{
    Message msg(ROSIDL_GET_MSG_TYPE_SUPPORT(sensor_msgs, msg, JointState));
    auto& frame = msg.as<sensor_msgs__msg__JointState>().header.frame_id;
    // Releases the buffer made by init before the pointer is dropped. Size and capacity must be 0
    // along with the NULL data, because the message's destructor finalises this string again and
    // rosidl accepts a NULL string only in that state.
    rosidl_runtime_c__String__fini(&frame);
    frame = rosidl_runtime_c__String{nullptr, 0, 0};
    // 8 bytes of stamp, count 1 with its NUL and 3 bytes of padding, then four zero counts for
    // name, position, velocity and effort: 8 + 8 + 16 = 32. The empty double arrays add no padding
    // to 8.
    const std::vector<uint8_t> expected = {0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0,
                                           0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(cdr_test::encode(msg.members(), msg.get()), expected);
}

// A hand-made member table with what the standard packages do not have: bounded strings and
// sequences, fixed arrays of numbers and bools, 8-byte integers.
struct Fixture
{
    // A single byte ahead of an int64 forces 7 bytes of padding in the encoding.
    bool flag;
    int64_t big;
    float ratio;
    rosidl_runtime_c__String label;            // string<=4
    rosidl_runtime_c__int16__Sequence samples; // int16[<=3]
    uint16_t fixed[3];
    bool flags[2];
};

// Treats the memory as raw and clears it without freeing, so it must not run on a fixture that
// still owns a string or samples.
void fixture_init(void* p, enum rosidl_runtime_c__message_initialization)
{
    auto* f = static_cast<Fixture*>(p);
    std::memset(f, 0, sizeof *f);
    rosidl_runtime_c__String__init(&f->label);
    rosidl_runtime_c__int16__Sequence__init(&f->samples, 0);
}

void fixture_fini(void* p)
{
    auto* f = static_cast<Fixture*>(p);
    rosidl_runtime_c__String__fini(&f->label);
    rosidl_runtime_c__int16__Sequence__fini(&f->samples);
}

// Builds one table entry. The defaults describe a plain scalar; array_size with upper_bound set
// makes a bounded sequence, without it a fixed array. Members not set here stay zero from the
// value initialisation.
rosidl_typesupport_introspection_c__MessageMember field(const char* name, uint8_t type, uint32_t offset,
                                                        bool is_array = false, size_t array_size = 0,
                                                        bool upper_bound = false, size_t string_bound = 0)
{
    rosidl_typesupport_introspection_c__MessageMember m{};
    m.name_ = name;
    m.type_id_ = type;
    m.string_upper_bound_ = string_bound;
    m.is_array_ = is_array;
    m.array_size_ = array_size;
    m.is_upper_bound_ = upper_bound;
    m.offset_ = offset;
    return m;
}

// value_ is the message that gets encoded and decoded_ the prepared target. members_ points into
// fields_, so the table is usable only while the fixture lives.
class BoundsAndArrays : public ::testing::Test
{
protected:
    BoundsAndArrays()
    {
        fields_[0] =
            field("flag", rosidl_typesupport_introspection_c__ROS_TYPE_BOOLEAN, offsetof(Fixture, flag));
        fields_[1] = field("big", rosidl_typesupport_introspection_c__ROS_TYPE_INT64, offsetof(Fixture, big));
        fields_[2] =
            field("ratio", rosidl_typesupport_introspection_c__ROS_TYPE_FLOAT, offsetof(Fixture, ratio));
        fields_[3] = field("label", rosidl_typesupport_introspection_c__ROS_TYPE_STRING,
                           offsetof(Fixture, label), false, 0, false, 4);
        fields_[4] = field("samples", rosidl_typesupport_introspection_c__ROS_TYPE_INT16,
                           offsetof(Fixture, samples), true, 3, true);
        fields_[5] = field("fixed", rosidl_typesupport_introspection_c__ROS_TYPE_UINT16,
                           offsetof(Fixture, fixed), true, 3);
        fields_[6] = field("flags", rosidl_typesupport_introspection_c__ROS_TYPE_BOOLEAN,
                           offsetof(Fixture, flags), true, 2);
        // The 7 must match the entries filled above, and their order in the table is the order on
        // the wire.
        members_ = {"test__msg", "Fixture", 7, sizeof(Fixture), fields_, fixture_init, fixture_fini};
        fixture_init(&value_, ROSIDL_RUNTIME_C_MSG_INIT_ALL);
        fixture_init(&decoded_, ROSIDL_RUNTIME_C_MSG_INIT_ALL);
        // Four characters give the label exactly the room its bound allows, 5 bytes with the NUL.
        rosidl_runtime_c__String__assign(&decoded_.label, "xxxx");
        // Finalised before the second init, since init replaces the pointer without freeing what
        // was there.
        rosidl_runtime_c__int16__Sequence__fini(&decoded_.samples);
        rosidl_runtime_c__int16__Sequence__init(&decoded_.samples, 3);
    }
    ~BoundsAndArrays() override
    {
        fixture_fini(&value_);
        fixture_fini(&decoded_);
    }

    // Can be called repeatedly, as the old label and samples are released or reused. At most 4
    // samples, the length of the values table, which is one above the bound of 3. The asserts
    // return from this helper only, not from the test.
    void fill(const char* label, size_t samples)
    {
        *reinterpret_cast<uint8_t*>(&value_.flag) = 2; // true as C code may leave it
        value_.big = -2;
        value_.ratio = 1.5f;
        ASSERT_TRUE(rosidl_runtime_c__String__assign(&value_.label, label));
        rosidl_runtime_c__int16__Sequence__fini(&value_.samples);
        ASSERT_TRUE(rosidl_runtime_c__int16__Sequence__init(&value_.samples, samples));
        const int16_t values[] = {1, -1, 7, 9};
        for (size_t i = 0; i < samples; ++i)
        {
            value_.samples.data[i] = values[i];
        }
        value_.fixed[0] = 1;
        value_.fixed[1] = 2;
        value_.fixed[2] = 3;
        value_.flags[0] = true;
        value_.flags[1] = false;
    }

    rosidl_typesupport_introspection_c__MessageMember fields_[7];
    uros_cdr_members_t members_;
    Fixture value_;
    Fixture decoded_;
};

// Offsets: flag 0, big 8, ratio 16, label count 20, label text 24, samples count 32, samples 36,
// fixed 42, flags 48, 50 bytes in all. The label count of 5 includes the NUL.
// RefusesBeyondTheBounds patches bytes 20 and 32, so a change in layout must be carried over
// there.
const std::vector<uint8_t> kFixtureBytes = {0x01, 0,    0,    0,    0,    0,    0,    0, // flag, padding to 8
                                            0xfe, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,    // big
                                            0x00, 0x00, 0xc0, 0x3f,                            // ratio
                                            5,    0,    0,    0,    'a',  'b',  'c',  'd',  0, // label
                                            0,    0,    0,                                     // padding to 4
                                            3,    0,    0,    0,    0x01, 0x00, 0xff, 0xff, 0x07,
                                            0x00,                               // samples
                                            0x01, 0x00, 0x02, 0x00, 0x03, 0x00, // fixed
                                            0x01, 0x00};                        // flags

TEST_F(BoundsAndArrays, EncodesAtTheBounds)
{
    fill("abcd", 3);
    // The flag is stored as 2 in memory but must be encoded as 1.
    EXPECT_EQ(cdr_test::encode(&members_, &value_), kFixtureBytes);
    ASSERT_TRUE(uros_cdr_deserialize(&members_, kFixtureBytes.data(), kFixtureBytes.size(), &decoded_));
    EXPECT_TRUE(decoded_.flag);
    EXPECT_EQ(decoded_.big, -2);
    EXPECT_STREQ(decoded_.label.data, "abcd");
    ASSERT_EQ(decoded_.samples.size, 3u);
    EXPECT_EQ(decoded_.samples.data[1], -1);
    EXPECT_EQ(decoded_.fixed[2], 3);
    EXPECT_TRUE(decoded_.flags[0]);
    EXPECT_FALSE(decoded_.flags[1]);

    bool bounded = false;
    // Checks only that the maximum is large enough, not that it is tight; it is bounded because
    // the string and the sequence both have limits.
    EXPECT_GE(uros_cdr_max_serialized_size(&members_, &bounded), kFixtureBytes.size());
    EXPECT_TRUE(bounded);
}

TEST_F(BoundsAndArrays, RefusesBeyondTheBounds)
{
    // Far larger than the 50 bytes of the valid sample, so a refusal is down to the bounds and not
    // to lack of room.
    uint8_t buf[128];
    size_t written = 0;
    fill("abcde", 3);
    EXPECT_FALSE(uros_cdr_serialize(&members_, &value_, buf, sizeof buf, &written));
    // A message that cannot be encoded reports size 0.
    EXPECT_EQ(uros_cdr_serialized_size(&members_, &value_), 0u);
    fill("abcd", 4);
    EXPECT_FALSE(uros_cdr_serialize(&members_, &value_, buf, sizeof buf, &written));

    std::vector<uint8_t> long_label = kFixtureBytes;
    long_label[20] = 6; // claims 5 characters; the bytes behind still parse as far as they go
    // A count of 6 ends at offset 30 and the padding still reaches 32, so the later fields keep
    // their places. Lack of room alone would give an empty string, so the refusal comes from the
    // bound.
    EXPECT_FALSE(uros_cdr_deserialize(&members_, long_label.data(), long_label.size(), &decoded_));
    std::vector<uint8_t> many_samples = kFixtureBytes;
    // Low byte of the samples count: 4 where the bound is 3.
    many_samples[32] = 4;
    EXPECT_FALSE(uros_cdr_deserialize(&members_, many_samples.data(), many_samples.size(), &decoded_));
}

TEST_F(BoundsAndArrays, AnyNonZeroBoolByteDecodesAsTrue)
{
    std::vector<uint8_t> bytes = kFixtureBytes;
    // 0x80 has its lowest bit clear, so a decoder that tested just that bit would read false. The
    // last byte, changed below, covers a bool inside an array.
    bytes[0] = 0x80;
    bytes[bytes.size() - 1] = 0x02;
    ASSERT_TRUE(uros_cdr_deserialize(&members_, bytes.data(), bytes.size(), &decoded_));
    // Reads the raw byte because comparing as bool could hide a stored 0x80; the decoder must
    // normalise it to 1.
    EXPECT_EQ(*reinterpret_cast<const uint8_t*>(&decoded_.flag), 1);
    EXPECT_EQ(*reinterpret_cast<const uint8_t*>(&decoded_.flags[1]), 1);
}

} // namespace
