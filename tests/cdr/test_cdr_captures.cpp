// Payloads from real captures between the reference XRCE-DDS client, the agent and a plain DDS
// publisher (shared/reference/xrce-capture-reference-client.txt, frames #32 and #89): the sample
// type of the reference examples is { uint32 index; string message; }.
#include <uros_cdr/cdr.h>

#include <rosidl_runtime_c/string_functions.h>
#include <rosidl_typesupport_introspection_c/field_types.h>

#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

namespace
{

struct HelloWorld
{
    uint32_t index;
    rosidl_runtime_c__String message;
};

void hello_init(void* p, enum rosidl_runtime_c__message_initialization)
{
    auto* h = static_cast<HelloWorld*>(p);
    h->index = 0;
    rosidl_runtime_c__String__init(&h->message);
}

void hello_fini(void* p)
{
    rosidl_runtime_c__String__fini(&static_cast<HelloWorld*>(p)->message);
}

class Captures : public ::testing::Test
{
protected:
    Captures()
    {
        fields_[0].name_ = "index";
        fields_[0].type_id_ = rosidl_typesupport_introspection_c__ROS_TYPE_UINT32;
        fields_[0].offset_ = offsetof(HelloWorld, index);
        fields_[1].name_ = "message";
        fields_[1].type_id_ = rosidl_typesupport_introspection_c__ROS_TYPE_STRING;
        fields_[1].offset_ = offsetof(HelloWorld, message);
        members_ = {"reference__msg", "HelloWorld", 2, sizeof(HelloWorld), fields_, hello_init, hello_fini};
        hello_init(&msg_, ROSIDL_RUNTIME_C_MSG_INIT_ALL);
        // Room for 39 characters, as an application prepares it.
        rosidl_runtime_c__String__assign(&msg_.message, std::string(39, ' ').c_str());
    }
    ~Captures() override { hello_fini(&msg_); }

    rosidl_typesupport_introspection_c__MessageMember fields_[2] = {};
    uros_cdr_members_t members_;
    HelloWorld msg_;
};

// WRITE_DATA payload of the reference client: no padding behind the string.
const std::vector<uint8_t> kFromXrceClient = {0x01, 0x00, 0x00, 0x00, 0x11, 0x00, 0x00, 0x00, 0x48,
                                              0x65, 0x6C, 0x6C, 0x6F, 0x20, 0x44, 0x44, 0x53, 0x20,
                                              0x77, 0x6F, 0x72, 0x6C, 0x64, 0x21, 0x00};

// DATA payload the agent forwarded from a plain DDS publisher: RTPS padding to a multiple of 4.
const std::vector<uint8_t> kFromDdsPeer = {0x04, 0x00, 0x00, 0x00, 0x1A, 0x00, 0x00, 0x00, 0x48,
                                           0x65, 0x6C, 0x6C, 0x6F, 0x20, 0x66, 0x72, 0x6F, 0x6D,
                                           0x20, 0x70, 0x6C, 0x61, 0x69, 0x6E, 0x20, 0x46, 0x61,
                                           0x73, 0x74, 0x20, 0x44, 0x44, 0x53, 0x00, 0x00, 0x00};

TEST_F(Captures, DecodesTheReferenceClientsSampleAndEncodesItAlike)
{
    ASSERT_TRUE(uros_cdr_deserialize(&members_, kFromXrceClient.data(), kFromXrceClient.size(), &msg_));
    EXPECT_EQ(msg_.index, 1u);
    EXPECT_STREQ(msg_.message.data, "Hello DDS world!");

    std::vector<uint8_t> out(uros_cdr_serialized_size(&members_, &msg_));
    size_t written = 0;
    ASSERT_TRUE(uros_cdr_serialize(&members_, &msg_, out.data(), out.size(), &written));
    EXPECT_EQ(out, kFromXrceClient);
}

TEST_F(Captures, DecodesAPaddedSampleOfADdsPeer)
{
    ASSERT_TRUE(uros_cdr_deserialize(&members_, kFromDdsPeer.data(), kFromDdsPeer.size(), &msg_));
    EXPECT_EQ(msg_.index, 4u);
    EXPECT_STREQ(msg_.message.data, "Hello from plain Fast DDS");
    EXPECT_EQ(msg_.message.size, 25u);
}

} // namespace
