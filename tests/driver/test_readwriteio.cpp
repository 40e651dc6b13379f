// The six I/O services: which requests reach the controller, with which I/O call, and what they answer.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "ServiceReadWriteIO.h"
#include "state_fixture.hpp"

#include <velarix2_interfaces/msg/io_result_codes.h>

namespace
{
// Picks the trigger function and message types in call(), and tells the test whether the response
// has a value to compare.
enum class Service
{
    ReadSingle,
    ReadGroup,
    ReadMRegister,
    WriteSingle,
    WriteGroup,
    WriteMRegister
};

using Writes = std::vector<std::pair<uint32_t, uint16_t>>;

const UINT32 IO_OK = velarix2_interfaces__msg__IoResultCodes__OK;
const UINT32 IO_READ_ADDRESS_INVALID = velarix2_interfaces__msg__IoResultCodes__READ_ADDRESS_INVALID;
const UINT32 IO_WRITE_ADDRESS_INVALID = velarix2_interfaces__msg__IoResultCodes__WRITE_ADDRESS_INVALID;
const UINT32 IO_WRITE_VALUE_INVALID = velarix2_interfaces__msg__IoResultCodes__WRITE_VALUE_INVALID;
const UINT32 IO_READ_API_ERROR = velarix2_interfaces__msg__IoResultCodes__READ_API_ERROR;
const UINT32 IO_WRITE_API_ERROR = velarix2_interfaces__msg__IoResultCodes__WRITE_API_ERROR;

// A group address whose ten-fold wraps around 2^32 onto signal 10 (readable) or 10010 (writable).
const UINT32 GROUP_WRAPPING_TO_10 = 2147483649u;
// Ten times this is 21474846490 = 5 * 2^32 + 10010, and ten times the constant above is 5 * 2^32 +
// 10. A range check made after a 32-bit multiplication would take both for valid signals, so they
// must be refused.
const UINT32 GROUP_WRAPPING_TO_10010 = 2147484649u;

// One request with the state it meets, the answer it must get and the controller calls it may
// cause.
struct IoCase
{
    const char* name;
    Service service;
    UINT32 address;
    int64_t value;           // request value of a write
    Writes preset;           // controller signals before the call
    const char* failingCall; // a controller call made to fail, or nullptr
    UINT32 expectedCode;
    int64_t expectedValue; // response value of a read
    // Zero for a refused address: the request must be turned down before it reaches the
    // controller. A call that is made to fail still counts.
    int expectedReads;     // qvReadIO calls made
    // Empty for refused requests, and also when qvWriteIO fails, since nothing is written then.
    Writes expectedWrites; // what qvWriteIO wrote, in order
};

// The eight single writes expected for a group, lowest bit at the lowest address. For first =
// 10010 and bits = 5, signals 10010 and 10012 get 1 and the other six get 0; the zeros are written
// too.
Writes groupWrites(uint32_t first, unsigned bits)
{
    Writes w;
    for (int i = 0; i < 8; i++)
        w.push_back({first + i, (uint16_t)((bits >> i) & 1)});
    return w;
}

// The table is a local static, built at the first call and then shared, so the returned reference
// stays valid.
const std::vector<IoCase>& cases()
{
    // Values follow the field order of IoCase. Group g covers signals 10g to 10g + 7, so last
    // digits 8 and 9 name no signal. In readGroup1 the signals 10, 12 and 17 set bits 0, 2 and 7:
    // 1 + 4 + 128 = 0x85, fetched with a single read. M register n is signal 1000000 + n, and both
    // forms are accepted for reading. Registers up to 999 can be read but just those up to 559
    // written, which the pairs 999/1000 and 559/560 pin down.
    static const std::vector<IoCase> table = {
        {"readSingle10", Service::ReadSingle, 10, 0, {{10, 1}}, nullptr, IO_OK, 1, 1, {}},
        {"readSingleEnding8", Service::ReadSingle, 18, 0, {}, nullptr, IO_READ_ADDRESS_INVALID, 0, 0, {}},
        {"readSingleEnding9", Service::ReadSingle, 19, 0, {}, nullptr, IO_READ_ADDRESS_INVALID, 0, 0, {}},
        {"readSingleOutOfRange",
         Service::ReadSingle,
         9000,
         0,
         {},
         nullptr,
         IO_READ_ADDRESS_INVALID,
         0,
         0,
         {}},
        // A single-signal request also reaches an M register whose number ends in 0 to 7.
        {"readSingleOnMRegister",
         Service::ReadSingle,
         1000010,
         0,
         {{1000010, 4321}},
         nullptr,
         IO_OK,
         4321,
         1,
         {}},
        {"readGroup1", Service::ReadGroup, 1, 0, {{10, 1}, {12, 1}, {17, 1}}, nullptr, IO_OK, 0x85, 1, {}},
        {"readGroup512", Service::ReadGroup, 512, 0, {{5120, 1}, {5127, 1}}, nullptr, IO_OK, 0x81, 1, {}},
        {"readGroup513", Service::ReadGroup, 513, 0, {}, nullptr, IO_READ_ADDRESS_INVALID, 0, 0, {}},
        {"readGroupWrapping",
         Service::ReadGroup,
         GROUP_WRAPPING_TO_10,
         0,
         {{10, 1}},
         nullptr,
         IO_READ_ADDRESS_INVALID,
         0,
         0,
         {}},
        {"readMRegister999",
         Service::ReadMRegister,
         999,
         0,
         {{1000999, 65535}},
         nullptr,
         IO_OK,
         65535,
         1,
         {}},
        {"readMRegister1000",
         Service::ReadMRegister,
         1000,
         0,
         {},
         nullptr,
         IO_READ_ADDRESS_INVALID,
         0,
         0,
         {}},
        {"readMRegisterByIoNumber",
         Service::ReadMRegister,
         1000010,
         0,
         {{1000010, 77}},
         nullptr,
         IO_OK,
         77,
         1,
         {}},
        {"readMRegisterByNumber", Service::ReadMRegister, 10, 0, {{1000010, 77}}, nullptr, IO_OK, 77, 1, {}},
        {"readFails", Service::ReadSingle, 10, 0, {{10, 1}}, "qvReadIO", IO_READ_API_ERROR, 0, 1, {}},

        {"writeSingle", Service::WriteSingle, 10010, 1, {}, nullptr, IO_OK, 0, 0, {{10010, 1}}},
        {"writeSingleTwo", Service::WriteSingle, 10010, 2, {}, nullptr, IO_WRITE_VALUE_INVALID, 0, 0, {}},
        {"writeSingleNegative",
         Service::WriteSingle,
         10010,
         -1,
         {},
         nullptr,
         IO_WRITE_VALUE_INVALID,
         0,
         0,
         {}},
        // The address is judged before the value.
        {"writeSingleReadOnly", Service::WriteSingle, 10, 2, {}, nullptr, IO_WRITE_ADDRESS_INVALID, 0, 0, {}},
        {"writeSingleEnding9",
         Service::WriteSingle,
         10019,
         1,
         {},
         nullptr,
         IO_WRITE_ADDRESS_INVALID,
         0,
         0,
         {}},
        {"writeJobRelease", Service::WriteSingle, 11121, 1, {}, nullptr, IO_OK, 0, 0, {{11121, 1}}},
        {"writeGroup1001", Service::WriteGroup, 1001, 5, {}, nullptr, IO_OK, 0, 0, groupWrites(10010, 5)},
        {"writeGroupBelowRange",
         Service::WriteGroup,
         6000,
         255,
         {},
         nullptr,
         IO_WRITE_ADDRESS_INVALID,
         0,
         0,
         {}},
        {"writeGroup6001", Service::WriteGroup, 6001, 255, {}, nullptr, IO_OK, 0, 0, groupWrites(60010, 255)},
        {"writeGroupWrapping",
         Service::WriteGroup,
         GROUP_WRAPPING_TO_10010,
         255,
         {},
         nullptr,
         IO_WRITE_ADDRESS_INVALID,
         0,
         0,
         {}},
        {"writeMRegister559",
         Service::WriteMRegister,
         559,
         65535,
         {},
         nullptr,
         IO_OK,
         0,
         0,
         {{1000559, 65535}}},
        {"writeMRegister560",
         Service::WriteMRegister,
         560,
         1,
         {},
         nullptr,
         IO_WRITE_ADDRESS_INVALID,
         0,
         0,
         {}},
        {"writeFails", Service::WriteSingle, 10010, 1, {}, "qvWriteIO", IO_WRITE_API_ERROR, 0, 0, {}},
    };
    return table;
}

// A copy of the response fields the test compares, with the message as a std::string, so it stays
// valid after the response is finalised.
struct Answer
{
    UINT32 code;
    bool success;
    std::string message;
    int64_t value;
};

using Trigger = void (*)(const void* request, void* response);

// A read over a fresh response whose value starts at a mark a read must overwrite.
template <typename Request, typename Response>
Answer askRead(Trigger trigger, bool (*init)(Response*), void (*fini)(Response*), UINT32 address)
{
    // Callers name the request type; the response type is deduced from the init function, which
    // keeps init, fini and response matched.
    Request req{};
    Response resp;
    init(&resp);
    // Set after init, which would otherwise reset it. A failed or refused read must answer 0, and
    // a trigger that leaves the value alone would return 99.
    resp.value = 99;
    req.address = address;
    trigger(&req, &resp);
    // Copied before fini, which frees the message text.
    Answer a{resp.result_code, resp.success, resp.message.data, resp.value};
    fini(&resp);
    return a;
}

template <typename Request, typename Response>
Answer askWrite(Trigger trigger, bool (*init)(Response*), void (*fini)(Response*), UINT32 address,
                int64_t value)
{
    Request req{};
    Response resp;
    init(&resp);
    req.address = address;
    // The write services' value fields differ in type, so the cast follows the field of the
    // request at hand. The table holds int64_t so that one column can carry -1 as well as 65535.
    req.value = static_cast<decltype(req.value)>(value);
    trigger(&req, &resp);
    // The 0 is a filler: the test compares values just for the three read services.
    Answer a{resp.result_code, resp.success, resp.message.data, 0};
    fini(&resp);
    return a;
}

// Maps a service to its trigger and its matching request and response types, so that one table can
// drive all six. The value is ignored for reads.
Answer call(Service service, UINT32 address, int64_t value)
{
    switch (service)
    {
    case Service::ReadSingle:
        return askRead<velarix2_interfaces__srv__ReadSingleIO_Request>(
            Ros_ServiceReadSingleIO_Trigger, velarix2_interfaces__srv__ReadSingleIO_Response__init,
            velarix2_interfaces__srv__ReadSingleIO_Response__fini, address);
    case Service::ReadGroup:
        return askRead<velarix2_interfaces__srv__ReadGroupIO_Request>(
            Ros_ServiceReadGroupIO_Trigger, velarix2_interfaces__srv__ReadGroupIO_Response__init,
            velarix2_interfaces__srv__ReadGroupIO_Response__fini, address);
    case Service::ReadMRegister:
        return askRead<velarix2_interfaces__srv__ReadMRegister_Request>(
            Ros_ServiceReadMRegister_Trigger, velarix2_interfaces__srv__ReadMRegister_Response__init,
            velarix2_interfaces__srv__ReadMRegister_Response__fini, address);
    case Service::WriteSingle:
        return askWrite<velarix2_interfaces__srv__WriteSingleIO_Request>(
            Ros_ServiceWriteSingleIO_Trigger, velarix2_interfaces__srv__WriteSingleIO_Response__init,
            velarix2_interfaces__srv__WriteSingleIO_Response__fini, address, value);
    case Service::WriteGroup:
        return askWrite<velarix2_interfaces__srv__WriteGroupIO_Request>(
            Ros_ServiceWriteGroupIO_Trigger, velarix2_interfaces__srv__WriteGroupIO_Response__init,
            velarix2_interfaces__srv__WriteGroupIO_Response__fini, address, value);
    case Service::WriteMRegister:
        return askWrite<velarix2_interfaces__srv__WriteMRegister_Request>(
            Ros_ServiceWriteMRegister_Trigger, velarix2_interfaces__srv__WriteMRegister_Response__init,
            velarix2_interfaces__srv__WriteMRegister_Response__fini, address, value);
    }
    // Reached just for a value outside the enumeration, since each case returns.
    return Answer{};
}

class IoServices : public state_test::CellTest
{
protected:
    void SetUp() override { startCell(sim::cell::defaultCell()); }
};

// Runs the rows one after another in the same cell, so each row measures its own calls and undoes
// its presets and failures.
TEST_F(IoServices, AnswersAndControllerCalls)
{
    for (const IoCase& c : cases())
    {
        SCOPED_TRACE(c.name);
        for (const auto& [address, value] : c.preset)
            sim::setSignal(address, value);
        // The write log and the call counter keep growing over the rows; the starting points let
        // the row's own share be worked out below.
        size_t writesBefore = sim::signalWrites().size();
        uint64_t readsBefore = sim::callCount("qvReadIO");
        // Armed after the counters are taken and for one call, the one the request makes.
        if (c.failingCall != nullptr)
            sim::failCall(c.failingCall, 1);

        Answer a = call(c.service, c.address, c.value);
        // A failure that was not used up must not reach the next row.
        sim::clearCallFailures();

        EXPECT_EQ(a.code, c.expectedCode);
        // The success flag and the text must both follow from the result code: success goes with
        // IO_OK and no other code.
        EXPECT_EQ(a.success, c.expectedCode == IO_OK);
        EXPECT_EQ(a.message, Ros_IoServer_ResultCodeToStr(c.expectedCode));
        bool isRead = c.service == Service::ReadSingle || c.service == Service::ReadGroup ||
                      c.service == Service::ReadMRegister;
        if (isRead)
        {
            EXPECT_EQ(a.value, c.expectedValue);
        }
        EXPECT_EQ(sim::callCount("qvReadIO") - readsBefore, (uint64_t)c.expectedReads);

        std::vector<sim::SignalWrite> all = sim::signalWrites();
        Writes written;
        // Skips the writes of earlier rows; the rest must match in address, value and order.
        for (size_t i = writesBefore; i < all.size(); i++)
            written.push_back({all[i].address, all[i].value});
        EXPECT_EQ(written, c.expectedWrites);
        // Signals such as 10 are preset in several rows, so an override left in place could change
        // a later answer.
        for (const auto& [address, value] : c.preset)
            sim::clearSignalOverride(address);
    }
}

TEST(IoResultTexts, EveryCodeHasItsText)
{
    EXPECT_STREQ(Ros_IoServer_ResultCodeToStr(IO_OK), "Success");
    EXPECT_STREQ(Ros_IoServer_ResultCodeToStr(IO_READ_ADDRESS_INVALID),
                 "Address cannot be read from (out of readable range)");
    EXPECT_STREQ(Ros_IoServer_ResultCodeToStr(IO_WRITE_API_ERROR),
                 "The Quelvo function qvWriteIO returned -1. No further information is available");
    // 4711 stands for a code outside the known set, which must get the general text and not a null
    // pointer.
    EXPECT_STREQ(Ros_IoServer_ResultCodeToStr(4711),
                 "Unknown error accessing I/O. No further information is available");
}

TEST(IoAddressRules, RangeEndsAndKinds)
{
    // Calls the address rules directly, at the ends of the ranges. The kind changes the verdict
    // for the same number: 1000009 is a valid M register, but as a single signal it is refused for
    // its last digit, 9. Group 1512 ends at signal 15127, the same end as in the single-signal
    // row. Group 8720 and registers from 1000560 to 1000999 can be read but not written.
    struct
    {
        UINT32 address;
        IoElementKind kind;
        bool readable, writable;
    } cases[] = {
        {10, IO_ELEMENT_SINGLE, true, false},
        {5127, IO_ELEMENT_SINGLE, true, false},
        {5130, IO_ELEMENT_SINGLE, false, false},
        {15127, IO_ELEMENT_SINGLE, true, true},
        {1000559, IO_ELEMENT_MREGISTER, true, true},
        {1000560, IO_ELEMENT_MREGISTER, true, false},
        {1000999, IO_ELEMENT_MREGISTER, true, false},
        {1001000, IO_ELEMENT_MREGISTER, false, false},
        {1000009, IO_ELEMENT_MREGISTER, true, true},
        {1000009, IO_ELEMENT_SINGLE, false, false},
        {1512, IO_ELEMENT_GROUP, true, true},
        {8720, IO_ELEMENT_GROUP, true, false},
        {0xFFFFFFFFu, IO_ELEMENT_GROUP, false, false},
        {GROUP_WRAPPING_TO_10010, IO_ELEMENT_GROUP, false, false},
    };
    for (const auto& c : cases)
    {
        // The result is cast to bool so that it compares with the table's true and false; the
        // address is printed to identify a failing row.
        EXPECT_EQ((bool)Ros_IoServer_IsValidReadAddress(c.address, c.kind), c.readable) << c.address;
        EXPECT_EQ((bool)Ros_IoServer_IsValidWriteAddress(c.address, c.kind), c.writable) << c.address;
    }
    // The largest accepted value follows the width of the element: one bit gives 1, eight signals
    // give 255 and a 16-bit register gives 65535. The next number up is refused in each case.
    EXPECT_TRUE(Ros_IoServer_IsValidWriteValue(1, IO_ELEMENT_SINGLE));
    EXPECT_FALSE(Ros_IoServer_IsValidWriteValue(2, IO_ELEMENT_SINGLE));
    EXPECT_TRUE(Ros_IoServer_IsValidWriteValue(255, IO_ELEMENT_GROUP));
    EXPECT_FALSE(Ros_IoServer_IsValidWriteValue(256, IO_ELEMENT_GROUP));
    EXPECT_TRUE(Ros_IoServer_IsValidWriteValue(65535, IO_ELEMENT_MREGISTER));
    EXPECT_FALSE(Ros_IoServer_IsValidWriteValue(65536, IO_ELEMENT_MREGISTER));
}
} // namespace
