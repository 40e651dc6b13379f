// The controller's system parameters as a cell makes them: the numbers the parameter library reads.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <tuple>
#include <vector>

#include "cell_config.hpp"

namespace sim::cell
{

// Parameter families (PrmKind of a system-parameter request).
enum ParamKind : int
{
    kS1CxG = 0,
    kEcoFamily1 = 1,
    kEcoFamily3 = 3,
    kFD = 7,
    kS1D = 9,
    kS3D = 11,
    kEncoder = 14,
    kRCxG = 17,
    kROxG = 18,
    kMFxG = 21,
};

// The byte tables the controller exports: one unsigned byte per parameter number.
enum class ParamTable
{
    S1D,
    S2C,
    FD,
    RS
};
constexpr size_t kTableSize = 4096;

// Parameter numbers that the simulator itself works from.
constexpr int kSpeedFeedbackParam = 335;    // S1CxG: 2 = speed feedback on
constexpr int kSpeedRegisterParam = 1280;   // S1CxG 1280-1287: first M register of each axis
constexpr int kModelCodeParam = 0;          // RCxG
constexpr int kMaxSpeedParam = 1070;        // RCxG 1070-1077, pulses per second
constexpr int kGearNumeratorParam = 1090;   // RCxG 1090-1097
constexpr int kGearDenominatorParam = 1100; // RCxG 1100-1107
constexpr int kEncoderParam = 30;           // family 14, 30-37

using ParamKey = std::tuple<int, int, int>; // kind, PrmGrpNo, PrmNo

struct ParameterSet
{
    std::map<ParamKey, int32_t> values;
    std::array<std::array<uint8_t, kTableSize>, 4> tables{};

    void set(int kind, int grpNo, int prmNo, int32_t value) { values[ParamKey{kind, grpNo, prmNo}] = value; }
    // Unset parameters read as 0 (a controller has every parameter).
    int32_t get(int kind, int grpNo, int prmNo) const;
    void setByte(ParamTable t, int prmNo, uint8_t v)
    {
        tables[static_cast<size_t>(t)].at(static_cast<size_t>(prmNo)) = v;
    }
    uint8_t byte(ParamTable t, int prmNo) const
    {
        return tables[static_cast<size_t>(t)].at(static_cast<size_t>(prmNo));
    }
};

// The M register numbers that speed feedback of group number g uses when it is switched on.
int32_t defaultSpeedRegister(int groupNo, int axis);

ParameterSet deriveParameters(const CellConfig& cell);

} // namespace sim::cell
