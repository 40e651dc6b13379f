// The system parameters: values by (family, group, number) for qvGetSystemPrm, and the four byte
// tables the controller exports. Whoever starts the controller fills both (the robot cell from its
// cell file, tests directly); a parameter nobody set does not exist and fails the read.
#include "core/runtime.hpp"

#include "quelvo.h"

namespace sim::detail
{
unsigned char g_byteTables[4][kByteTableSize];

unsigned char* byteTable(ByteTable table)
{
    return g_byteTables[static_cast<int>(table)];
}

void Parameters::reset()
{
    std::lock_guard<std::mutex> lock(mutex_);
    values_.clear();
}

void Parameters::set(int kind, int groupNo, int number, int32_t value)
{
    std::lock_guard<std::mutex> lock(mutex_);
    values_[{kind, groupNo, number}] = value;
}

bool Parameters::get(int kind, int groupNo, int number, int32_t& value)
{
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = values_.find({kind, groupNo, number});
    if (it == values_.end())
    {
        return false;
    }
    value = it->second;
    return true;
}

} // namespace sim::detail

namespace sim
{

void setSystemParameter(int kind, int groupNo, int number, int32_t value)
{
    detail::rt().parameters.set(kind, groupNo, number, value);
}

bool getSystemParameter(int kind, int groupNo, int number, int32_t& value)
{
    return detail::rt().parameters.get(kind, groupNo, number, value);
}

void clearSystemParameters()
{
    detail::rt().parameters.reset();
}

void setTableByte(ByteTable table, int number, uint8_t value)
{
    if (number >= 0 && number < kByteTableSize)
    {
        detail::byteTable(table)[number] = value;
    }
}

uint8_t tableByte(ByteTable table, int number)
{
    return number >= 0 && number < kByteTableSize ? detail::byteTable(table)[number] : 0;
}

} // namespace sim

extern "C"
{

    UCHAR* s1ds = sim::detail::g_byteTables[0];
    UCHAR* s2cs = sim::detail::g_byteTables[1];
    UCHAR* fds = sim::detail::g_byteTables[2];
    UCHAR* irs = sim::detail::g_byteTables[3];

    int qvGetSystemPrm(const QV_GET_SYS_PRM_SEND_DATA* requests, INT32* values, int count)
    {
        static auto& site = sim::detail::callSite("qvGetSystemPrm");
        if (auto code = sim::detail::consume(site, ERROR))
        {
            return *code;
        }
        if (count < 0 || (count > 0 && (requests == nullptr || values == nullptr)))
        {
            return ERROR;
        }
        // All or nothing: a failed read leaves the caller's values as they were.
        std::vector<int32_t> read(static_cast<size_t>(count));
        auto& store = sim::detail::rt().parameters;
        for (int i = 0; i < count; ++i)
        {
            if (!store.get(static_cast<int>(requests[i].PrmKind), static_cast<int>(requests[i].PrmGrpNo),
                           static_cast<int>(requests[i].PrmNo), read[i]))
            {
                return ERROR;
            }
        }
        std::copy(read.begin(), read.end(), values);
        return OK;
    }

} // extern "C"
