/*
 * Turns a finalized cell into the numbered parameters and byte tables of a controller.
 * deriveParameters drives it: it derives each group, marks the unused group slots as empty, adds
 * the robot-wide and setup values, and then applies the cell's overrides. Later writes replace
 * earlier ones, so this order decides which value wins. Groups are numbered by their place in the
 * cell, not by their id.
 */
#include "parameters.hpp"

#include <cmath>
#include <stdexcept>

namespace sim::cell
{

// A parameter that was never set reads as 0, so the result cannot tell it from one set to 0. Using
// find keeps a read from adding an entry.
int32_t ParameterSet::get(int kind, int grpNo, int prmNo) const
{
    auto it = values.find(ParamKey{kind, grpNo, prmNo});
    return it == values.end() ? 0 : it->second;
}

// groupNo counts from 0. Each group has eight even numbers in a row: group 0 has 50 to 64 and
// group 1 starts at 66, so groups do not overlap while axis stays below 8.
int32_t defaultSpeedRegister(int groupNo, int axis)
{
    return 2 * (8 * groupNo + axis + 25);
}

namespace
{

// Rounds to the nearest, because a product that lands just below a whole number would lose one
// unit if it were cut off. 450 mm gives 450000.
int32_t micrometres(double mm)
{
    return static_cast<int32_t>(std::lround(mm * 1000.0));
}
int32_t millidegrees(double deg)
{
    return static_cast<int32_t>(std::lround(deg * 1000.0));
}

// Selects the link layout in deriveLinks; every other model code gets the six-link one.
bool isSevenAxisModel(int model)
{
    return model == 164 || model == 165 || model == 171;
}

// Writes the link table in the layout a robot model of this code keeps it: RCxG 1-16 hold the link
// lengths (micrometres), ROxG 30-37 the joint angle offsets (0.001 degree).
void deriveLinks(const Group& g, int prm, ParameterSet& p)
{
    // A link missing from the list reads as a default DhLink, so a short or empty `dh` still fills
    // every number without reading past the end.
    auto link = [&](size_t i) { return i < g.dh.size() ? g.dh[i] : DhLink{}; };
    if (isSevenAxisModel(g.modelCode))
    {
        p.set(kRCxG, prm, 2, micrometres(link(0).d));
        // Here the d of link i goes to number 2i, so links 2 to 5 fill 4, 6, 8 and 10.
        for (int i = 2; i <= 5; ++i)
            p.set(kRCxG, prm, 2 * i, micrometres(link(i).d));
        for (int i = 0; i <= 6; ++i)
            p.set(kRCxG, prm, 2 * i + 1, micrometres(link(i).a));
        // The d of the last link has its place among the angle offsets instead of the lengths.
        p.set(kROxG, prm, 14, micrometres(link(6).d));
        for (int i = 0; i <= 6; ++i)
        {
            // These joints have 90 degrees built into the model, so only the difference is stored.
            const double fixed = (i == 1 || i == 3) ? 90.0 : 0.0;
            p.set(kROxG, prm, 30 + i, millidegrees(link(i).theta - fixed));
        }
        return;
    }
    // Each link takes an odd number for a and the next even one for d. In the default cell, link 0
    // writes 150000 to 1 and 450000 to 2.
    for (int i = 0; i <= 5; ++i)
    {
        p.set(kRCxG, prm, 2 * i + 1, micrometres(link(i).a));
        p.set(kRCxG, prm, 2 * i + 2, micrometres(link(i).d));
        // The second link's theta of 90 in the default cell thus becomes an offset of 0.
        const double fixed = i == 1 ? 90.0 : 0.0;
        p.set(kROxG, prm, 30 + i, millidegrees(link(i).theta - fixed));
    }
}

void deriveGroup(const CellConfig& cell, size_t groupNo, ParameterSet& p)
{
    const Group& g = cell.groups[groupNo];
    // Group parameters count from 1, so the first group in the list is 1 whatever its id.
    const int prm = static_cast<int>(groupNo) + 1;
    // A controller has every parameter of a group, whatever the group uses of them.
    for (int n = 0; n <= 16; ++n)
        p.set(kRCxG, prm, n, 0);
    for (int n = 84; n <= 107; ++n)
        p.set(kRCxG, prm, n, 0);
    for (int base : {1030, 1040, 1070, 1090, 1100})
        for (int n = base; n < base + 10; ++n)
            p.set(kRCxG, prm, n, 0);
    for (int n : {0, 1, 2, 3, 4, 5, 14, 30, 31, 32, 33, 34, 35, 36, 37})
        p.set(kROxG, prm, n, 0);
    for (int n = kEncoderParam; n < kEncoderParam + 8; ++n)
        p.set(kEncoder, prm, n, 0);
    // Bit s stands for axis s: six present axes give 63, and without the third it is 59.
    int32_t axisMask = 0;
    for (size_t s = 0; s < g.axes.size(); ++s)
    {
        const Axis& a = g.axes[s];
        const int i = static_cast<int>(s);
        if (a.present)
            axisMask |= 1 << i;
        p.set(kRCxG, prm, kGearNumeratorParam + i, a.gearNumerator);
        p.set(kRCxG, prm, kGearDenominatorParam + i, a.gearDenominator);
        p.set(kEncoder, prm, kEncoderParam + i, a.encoderResolution);
        p.set(kRCxG, prm, kMaxSpeedParam + i, a.present ? a.maxSpeed : 0);
        p.set(kRCxG, prm, 1030 + i, a.upperLimit);
        p.set(kRCxG, prm, 1040 + i, a.lowerLimit);
    }
    p.set(kS3D, 0, prm, axisMask);
    p.set(kRCxG, prm, kModelCodeParam, g.modelCode);
    p.set(kRCxG, prm, 147, g.governor);
    // Each of the three blocks is eight numbers wide; a ninth source would land on 92, the first
    // correction axis.
    for (size_t c = 0; c < g.corrections.size() && c < 8; ++c)
    {
        const int i = static_cast<int>(c);
        p.set(kRCxG, prm, 84 + i, g.corrections[c].sourceAxis);
        p.set(kRCxG, prm, 92 + i, g.corrections[c].correctionAxis);
        p.set(kRCxG, prm, 100 + i, g.corrections[c].ratio);
    }
    if (g.kind == GroupKind::Robot)
        deriveLinks(g, prm, p);
    if (g.kind == GroupKind::BaseAxis)
    {
        const Pose& o = g.baseOffset;
        const int32_t offset[6] = {o.x, o.y, o.z, o.rx, o.ry, o.rz};
        for (int i = 0; i < 6; ++i)
            p.set(kROxG, prm, i, offset[i]);
    }
    p.set(kS1CxG, prm, kSpeedFeedbackParam, cell.robot.speedFeedback ? 2 : 0);
    // All eight registers are written, even for axes that the group lacks, and are 0 when feedback
    // is off.
    for (int i = 0; i < 8; ++i)
        p.set(kS1CxG, prm, kSpeedRegisterParam + i,
              cell.robot.speedFeedback ? defaultSpeedRegister(static_cast<int>(groupNo), i) : 0);
}

// The settings the driver's setup check wants; a cell overrides them through `tables`.
void deriveSetupTables(const CellConfig& cell, ParameterSet& p)
{
    p.setByte(ParamTable::S1D, 305, 4);
    p.setByte(ParamTable::S1D, 306, 4);
    p.setByte(ParamTable::S1D, 307, 16);
    p.setByte(ParamTable::S1D, 308, 1);
    p.setByte(ParamTable::S1D, 320, 1);
    p.setByte(ParamTable::RS, 0, 2);
    p.setByte(ParamTable::S2C, 1100, 1);
    p.setByte(ParamTable::S2C, 1103, 2);
    p.setByte(ParamTable::S2C, 1102, 2);
    p.setByte(ParamTable::S2C, 1104, 2);
    p.setByte(ParamTable::S2C, 1250, 1);
    p.setByte(ParamTable::S2C, 1402, 3);
    p.setByte(ParamTable::FD, 20, cell.robot.conveyorTracking ? 1 : 0);
}

ParamTable tableByName(const std::string& name)
{
    if (name == "s1d")
        return ParamTable::S1D;
    if (name == "s2c")
        return ParamTable::S2C;
    if (name == "fd")
        return ParamTable::FD;
    if (name == "rs")
        return ParamTable::RS;
    throw std::runtime_error("unknown parameter table '" + name + "'");
}

} // namespace

ParameterSet deriveParameters(const CellConfig& cell)
{
    ParameterSet p;
    // One bit per group in list order, so two groups give 3. Number 0 holds this mask, and numbers
    // 1 to 8 hold the axis mask of each group.
    int32_t groupMask = 0;
    for (size_t g = 0; g < cell.groups.size(); ++g)
    {
        groupMask |= 1 << g;
        deriveGroup(cell, g, p);
    }
    p.set(kS3D, 0, 0, groupMask);
    for (size_t g = cell.groups.size(); g < 8; ++g)
    {
        // Absent groups: no axes and no model, which is also what the dual-arm tests read.
        p.set(kS3D, 0, static_cast<int>(g) + 1, 0);
        p.set(kRCxG, static_cast<int>(g) + 1, kModelCodeParam, 0);
    }
    p.set(kS3D, 1, 353, cell.robot.pflEnabled ? 1 : 0);
    p.set(kFD, 1, 327, cell.robot.pflEnabled ? 1 : 0);
    p.set(kMFxG, 3, 138, 0);
    p.set(kMFxG, 4, 138, 0);
    p.set(kS1D, 0, 261, cell.runtime.interpolationPeriodMs);
    p.set(kS1D, 0, 262, 1);
    deriveSetupTables(cell, p);
    p.set(kEcoFamily1, 0, 752, cell.robot.ecoEnabled ? 1 : 0);
    p.set(kEcoFamily1, 0, 1405, cell.robot.ecoTimeUnit);
    p.set(kEcoFamily3, 0, 818, static_cast<int32_t>(cell.robot.ecoTimeout));

    // Must follow deriveSetupTables, which would otherwise overwrite these entries. The range is
    // checked again because a cell need not come from readTable.
    for (const auto& t : cell.tables)
    {
        if (t.number < 0 || static_cast<size_t>(t.number) >= kTableSize)
            throw std::runtime_error("table parameter " + std::to_string(t.number) + " out of range");
        p.setByte(tableByName(t.table), t.number, t.value);
    }
    // The task counts are one setting seen through both the table and the parameter read.
    for (int n : {305, 306, 307})
        p.set(kS1D, 0, n, p.byte(ParamTable::S1D, n));
    // Last of all, so a raw parameter also replaces the task counts copied just above.
    for (const auto& o : cell.parameters)
        p.set(o.kind, o.groupNo, o.number, o.value);
    return p;
}

} // namespace sim::cell
