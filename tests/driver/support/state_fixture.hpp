// Fixtures of the controller-state tests: a simulated controller started from a cell in a temporary
// state directory, and the driver's controller record filled with that cell's groups the way the
// controller initialisation fills it (without the node and its publishers).
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "ConfigFile.h"
#include "ControllerStatusIO.h"
#include "CtrlGroup.h"
#include "MemoryAllocation.h"
#include "sim/control.hpp"
#include "sim/robot_control.hpp"

namespace state_test
{

inline std::string makeTempDir(const char* tag)
{
    std::string pattern =
        (std::filesystem::temp_directory_path() / (std::string("velarix2-") + tag + "-XXXXXX")).string();
    char* dir = mkdtemp(pattern.data());
    return dir ? std::string(dir) : std::string();
}

// The repository's cell with several groups (the tests run from the build tree).
inline std::string multiGroupCellFile()
{
    return (std::filesystem::path(__FILE__).parent_path() / "../../../cells/multi_group.yaml").string();
}

// Whether the controller raised this alarm since the last reset.
inline bool hadAlarm(int number, int subcode)
{
    for (const sim::AlarmRecord& a : sim::alarmHistory())
        if (a.number == number && a.subcode == subcode)
            return true;
    return false;
}

// Brings the controller record into the state a pass starts from.
inline void clearControllerRecord()
{
    g_Ros_Controller.interpolPeriod = 0;
    g_Ros_Controller.numGroup = 0;
    g_Ros_Controller.totalAxesCount = 0;
    for (CtrlGroup*& group : g_Ros_Controller.ctrlGroups)
        group = nullptr;
    for (int i = 0; i < IO_STATUS_MAX; i++)
    {
        g_Ros_Controller.ioStatusAddr[i].ulAddr = 0;
        g_Ros_Controller.ioStatus[i] = 0;
    }
    g_Ros_Controller.bStopMotion = FALSE;
    g_Ros_Controller.bPFLEnabled = FALSE;
    g_Ros_Controller.bPFLduringRosMove = FALSE;
    g_Ros_Controller.bIncMoveError = FALSE;
    g_Ros_Controller.bAlarmLatched = FALSE;
    g_Ros_Controller.tidIncMoveThread = -1;
}

// The simulator refuses to delete a task whose thread has not started yet; a test that tears down
// right after creating one waits for it first.
inline void waitUntilRunning(int taskId)
{
    if (taskId == -1)
        return;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < deadline)
    {
        std::optional<sim::TaskInfo> info = sim::task(taskId);
        if (!info || info->running || info->deleted)
            return;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// A simulated controller running `cell`, with the configuration defaults of a fresh boot.
class CellTest : public ::testing::Test
{
protected:
    void startCell(const sim::cell::CellConfig& cell)
    {
        stateDir_ = makeTempDir("state");
        ASSERT_FALSE(stateDir_.empty());
        sim::startCell(cell, stateDir_);
        // A new controller is a new boot: the parameter library's gear cache starts empty, or a cell of
        // another shape would be read with the previous cell's gears.
        memset(GP_bGearDataReady, 0, sizeof(GP_bGearDataReady));
        // As every pass of the driver does first: the ROS libraries allocate from the controller heap.
        Ros_Allocation_Initialize(&g_velarix2_Allocator);
        Ros_ConfigFile_SetAllDefaultValues();
        clearControllerRecord();
    }

    // The groups of the cell, created as the controller initialisation creates them.
    void createGroups()
    {
        UINT16 period = 0;
        ASSERT_EQ(GP_getInterpolationPeriod(&period), 0);
        g_Ros_Controller.interpolPeriod = period;
        g_Ros_Controller.numGroup = GP_getNumberOfGroups();
        ASSERT_GT(g_Ros_Controller.numGroup, 0);
        for (int g = 0; g < g_Ros_Controller.numGroup; g++)
        {
            CtrlGroup* group = Ros_CtrlGroup_Create(g, g == g_Ros_Controller.numGroup - 1, (float)period);
            ASSERT_NE(group, nullptr) << "group " << g;
            g_Ros_Controller.ctrlGroups[g] = group;
            g_Ros_Controller.totalAxesCount += group->numAxes;
        }
    }

    void TearDown() override
    {
        for (CtrlGroup*& group : g_Ros_Controller.ctrlGroups)
        {
            if (group == nullptr)
                continue;
            waitUntilRunning(group->tidAddToIncQueue);
            Ros_CtrlGrp_Cleanup(group);
            qvFree(group);
            group = nullptr;
        }
        clearControllerRecord();
        sim::reset();
        if (!stateDir_.empty())
            std::filesystem::remove_all(stateDir_);
    }

    std::string stateDir_;
};

// A group record made by hand, as Ros_CtrlGroup_Create would leave it, for tests that must not
// depend on the parameter library. Slots in `axisMask` hold axes; those in `linearMask` are linear.
// `factor` is the pulses per radian (or metre) of every axis.
inline CtrlGroup* makeGroup(int groupNo, int groupId, int numAxes, unsigned axisMask, double factor,
                            unsigned linearMask = 0)
{
    CtrlGroup* group = (CtrlGroup*)qvMalloc(sizeof(CtrlGroup));
    if (group == nullptr)
        return nullptr;
    memset((void*)group, 0, sizeof(CtrlGroup));
    group->groupNo = groupNo;
    group->groupId = groupId;
    group->numAxes = numAxes;
    group->tidAddToIncQueue = -1;
    group->baseTrackGroupId = -1;
    group->baseTrackGroupNo = -1;
    for (int i = 0; i < MAX_PULSE_AXES; i++)
    {
        bool present = (axisMask >> i) & 1;
        bool linear = (linearMask >> i) & 1;
        group->axisType.type[i] = !present ? AXIS_INVALID : linear ? AXIS_LINEAR : AXIS_ROTATION;
        group->pulseToRad.PtoR[i] = linear ? 0.0 : factor;
        group->pulseToMeter.PtoM[i] = linear ? factor : 0.0;
        group->maxInc.maxIncrement[i] = present ? 100 : 0;
    }
    group->incQueue.lock = qvSemBCreate(0, 1);
    return group;
}

inline sim::cell::Axis rotaryAxis(int32_t maxSpeed = 100000)
{
    sim::cell::Axis a;
    a.gearNumerator = 1;
    a.gearDenominator = 100;
    a.encoderResolution = 4096;
    a.maxSpeed = maxSpeed;
    a.upperLimit = 1000000;
    a.lowerLimit = -1000000;
    return a;
}

inline sim::cell::Axis linearAxis(int32_t maxSpeed = 100000)
{
    sim::cell::Axis a = rotaryAxis(maxSpeed);
    a.gearNumerator = 10000; // micrometres per turn
    a.gearDenominator = 0;
    return a;
}

inline sim::cell::Axis missingAxis()
{
    sim::cell::Axis a;
    a.present = false;
    return a;
}

} // namespace state_test
