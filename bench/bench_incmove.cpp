// The increment task's cycle with eight groups moving, on the simulated controller in this process
// (no node, no agent): the time from the return of qvClkAnnounce to the call of
// qvExRcsIncrementMove, as a fraction of the interpolation period.
//
//   bench_incmove [--cycles N] [--load]   N moving cycles per scenario (default 3000); --load keeps
//                                          every core busy with a spinning process meanwhile
//
// Two scenarios: the bench keeps every group's increment queue topped up itself (the interpolation
// tasks idle), and one trajectory armed on all groups whose eight interpolation tasks fill the
// queues while the increment task empties them. Both controller calls are wrapped at link time
// (-Wl,--wrap); the wrappers take one clock reading each and store it in memory reserved up front.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "CommunicationExecutor.h"
#include "ConfigFile.h"
#include "ControllerStatusIO.h"
#include "CtrlGroup.h"
#include "MemoryAllocation.h"
#include "MotionControl.h"
#include "ScrivaCheckerAndGenerator.h"
#include "background_load.hpp"
#include "getParameters.h"
#include "console_apart.hpp"
#include "sim/control.hpp"
#include "sim/robot_control.hpp"

#include <control_msgs/action/follow_joint_trajectory.h>
#include <rosidl_runtime_c/primitives_sequence_functions.h>
#include <rosidl_runtime_c/string_functions.h>

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace
{

constexpr int kGroups = 8;

// ---- the probe -------------------------------------------------------------------------------------

// Filled by the increment task through the two wrappers; read by the bench thread only while the
// task records nothing.
class CycleProbe
{
public:
    // Before the increment task exists: the task writes into this memory without a lock.
    void reserve(size_t samples) { latencyNs_.assign(samples, 0); }

    void start()
    {
        count_.store(0);
        missed_.store(0);
        recording_.store(true);
    }
    void stop() { recording_.store(false); }
    size_t count() const { return std::min(count_.load(), latencyNs_.size()); }
    bool full() const { return count_.load() >= latencyNs_.size(); }
    uint64_t missed() const { return missed_.load(); }
    std::vector<double> latenciesUs() const
    {
        std::vector<double> us;
        for (size_t i = 0; i < count(); i++)
            us.push_back((double)latencyNs_[i] / 1000.0);
        return us;
    }

    void announced()
    {
        const uint64_t cycle = sim::interpolationCycles();
        announcedAt_ = Clock::now();
        moveSeen_ = false;
        if (recording_.load(std::memory_order_relaxed) && lastCycle_ != 0 && cycle > lastCycle_ + 1)
            missed_.fetch_add(cycle - lastCycle_ - 1);
        lastCycle_ = cycle;
    }

    // Only the first move of a cycle counts: a refused move may be retried within the same cycle.
    void moving()
    {
        const Clock::time_point now = Clock::now();
        if (moveSeen_ || !recording_.load(std::memory_order_relaxed))
            return;
        moveSeen_ = true;
        size_t i = count_.load(std::memory_order_relaxed);
        if (i >= latencyNs_.size())
            return;
        latencyNs_[i] = std::chrono::duration_cast<std::chrono::nanoseconds>(now - announcedAt_).count();
        count_.store(i + 1);
    }

private:
    std::vector<int64_t> latencyNs_;
    std::atomic<size_t> count_{0};
    std::atomic<uint64_t> missed_{0};
    std::atomic<bool> recording_{false};
    // Touched by the increment task alone.
    Clock::time_point announcedAt_{};
    uint64_t lastCycle_ = 0;
    bool moveSeen_ = false;
};

CycleProbe g_probe; // the wrappers are C functions: the probe they feed cannot be handed to them

} // namespace

extern "C"
{
    int __real_qvClkAnnounce(int clkNo);
    int __real_qvExRcsIncrementMove(const QV_INC_MOVE_SEND_DATA* request);

    int __wrap_qvClkAnnounce(int clkNo)
    {
        int result = __real_qvClkAnnounce(clkNo);
        g_probe.announced();
        return result;
    }

    int __wrap_qvExRcsIncrementMove(const QV_INC_MOVE_SEND_DATA* request)
    {
        g_probe.moving();
        return __real_qvExRcsIncrementMove(request);
    }
}

namespace
{

// ---- the cell and the driver's state ---------------------------------------------------------------

void incMoveTaskEntry(QV_TASK_ARG, QV_TASK_ARG, QV_TASK_ARG, QV_TASK_ARG, QV_TASK_ARG, QV_TASK_ARG,
                      QV_TASK_ARG, QV_TASK_ARG, QV_TASK_ARG, QV_TASK_ARG)
{
    Ros_MotionControl_IncMoveLoopStart();
}

void require(bool ok, const std::string& what)
{
    if (!ok)
        throw std::runtime_error(what);
}

// The eight-group cell started in a temporary state folder, its groups created as the controller
// initialisation creates them, trajectory mode started with the robot job waiting, and the
// increment task running at its priority.
class EightGroupCell
{
public:
    EightGroupCell()
    {
        char pattern[] = "/tmp/velarix2-bench-incmove-XXXXXX";
        require(mkdtemp(pattern) != nullptr, "cannot create a temporary state folder");
        stateDir_ = pattern;
        sim::cell::CellConfig cell = sim::cell::readCellFile(VELARIX2_SOURCE_DIR "/cells/eight_groups.yaml");
        sim::startCell(cell, stateDir_);
        memset(GP_bGearDataReady, 0, sizeof(GP_bGearDataReady));
        Ros_Allocation_Initialize(&g_velarix2_Allocator);
        Ros_ConfigFile_SetAllDefaultValues();
        createGroups();
        useStatusInputs();
        Ros_ScrivaChecker_ValidateJob();
        require(Ros_MotionControl_StartMotionMode(MODE_TRAJECTORY), "trajectory mode did not start");
        g_Ros_Communication_AgentIsConnected = TRUE;
        tid_ = qvCreateTask(1, 0, incMoveTaskEntry, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0);
        require(tid_ > 0, "the increment task was not created");
        require(sim::waitInterpolationCycles(3), "the interpolation clock does not run");
    }

    ~EightGroupCell()
    {
        Ros_MotionControl_StopMotion(FALSE);
        qvDeleteTask(tid_);
        sim::waitForTaskEnd(tid_, std::chrono::seconds(2));
        g_Ros_Communication_AgentIsConnected = FALSE;
        for (CtrlGroup*& group : g_Ros_Controller.ctrlGroups)
        {
            if (group == nullptr)
                continue;
            Ros_CtrlGrp_Cleanup(group);
            qvFree(group);
            group = nullptr;
        }
        industrial_msgs__msg__RobotStatus__destroy(g_messages_RobotStatus);
        g_messages_RobotStatus = nullptr;
        sim::shutdown();
        std::error_code ignored;
        fs::remove_all(stateDir_, ignored);
    }

    EightGroupCell(const EightGroupCell&) = delete;
    EightGroupCell& operator=(const EightGroupCell&) = delete;

    CtrlGroup* group(int g) const { return g_Ros_Controller.ctrlGroups[g]; }

    std::vector<std::string> jointNames() const
    {
        std::vector<std::string> names;
        for (int g = 0; g < kGroups; g++)
            for (int k = 0; k < group(g)->numAxes; k++)
                names.push_back(g_nodeConfigSettings.joint_names[g][k]);
        return names;
    }

    // Commanded positions of every joint in ROS units, in the order of jointNames().
    std::vector<double> rosPositions() const
    {
        std::vector<double> out;
        for (int g = 0; g < kGroups; g++)
        {
            INT32 pulses[MAX_PULSE_AXES] = {0};
            Ros_CtrlGroup_GetPulsePosCmd(group(g), pulses);
            double ros[MAX_PULSE_AXES] = {0};
            Ros_CtrlGroup_ConvertToRosPos(group(g), pulses, ros);
            out.insert(out.end(), ros, ros + group(g)->numAxes);
        }
        return out;
    }

private:
    void createGroups()
    {
        UINT16 period = 0;
        require(GP_getInterpolationPeriod(&period) == 0 && period > 0, "no interpolation period");
        g_Ros_Controller.interpolPeriod = period;
        g_Ros_Controller.numGroup = GP_getNumberOfGroups();
        require(g_Ros_Controller.numGroup == kGroups, "the cell does not have eight groups");
        for (int g = 0; g < kGroups; g++)
        {
            CtrlGroup* group = Ros_CtrlGroup_Create(g, g == kGroups - 1, (float)period);
            require(group != nullptr, "group " + std::to_string(g) + " was not created");
            g_Ros_Controller.ctrlGroups[g] = group;
            g_Ros_Controller.totalAxesCount += group->numAxes;
            for (int k = 0; k < group->numAxes; k++)
                snprintf(g_nodeConfigSettings.joint_names[g][k], MAX_JOINT_NAME_LENGTH, "g%d_j%d", g, k);
            Ros_CtrlGroup_UpdateJointNamesInTorvOrder(group);
        }
    }

    // The controller's status inputs as the status initialisation addresses them, and a robot
    // status message for the status update to fill (it has no publisher: nothing is sent).
    static void useStatusInputs()
    {
        static const UINT32 address[IO_STATUS_MAX] = {50010, 50011, 50012, 50013, 50014, 50054, 50053, 80011,
                                                      50070, 50071, 50073, 80025, 80026, 80027, 11120, 50727,
                                                      50052, 81702, 81703, 15120, 15124, 15125};
        for (int i = 0; i < IO_STATUS_MAX; i++)
            g_Ros_Controller.ioStatusAddr[i].ulAddr = address[i];
        g_messages_RobotStatus = industrial_msgs__msg__RobotStatus__create();
        rosidl_runtime_c__int32__Sequence__init(&g_messages_RobotStatus->error_codes, 5);
        g_publishers_RobotStatus = rcl_get_zero_initialized_publisher();
    }

    velarix2::bench::ConsoleToStderr console_; // first in, last out: around the whole controller
    std::string stateDir_;
    int tid_ = -1;
};

// ---- scenarios -------------------------------------------------------------------------------------

struct Figures
{
    std::string scenario;
    std::vector<double> latencyUs;
    uint64_t missed = 0;
    long long heapChange = 0;
    uint64_t logLines = 0;
    int groupsMoved = 0;
};

// What the scenarios share: the window in which the probe records, the heap and the log around it.
class Window
{
public:
    Window()
    {
        heapFree_ = sim::heapFreeBytes();
        logSends_ = sim::callCount("qvSendTo"); // every log line is also broadcast
        g_probe.start();
    }

    Figures close(const std::string& scenario, int groupsMoved) const
    {
        g_probe.stop();
        Figures f;
        f.scenario = scenario;
        f.latencyUs = g_probe.latenciesUs();
        f.missed = g_probe.missed();
        f.heapChange = (long long)sim::heapFreeBytes() - (long long)heapFree_;
        f.logLines = sim::callCount("qvSendTo") - logSends_;
        f.groupsMoved = groupsMoved;
        return f;
    }

private:
    uint32_t heapFree_ = 0;
    uint64_t logSends_ = 0;
};

// Which groups were seen away from where they stood when the watch began.
class MovementWatch
{
public:
    MovementWatch()
    {
        for (int g = 0; g < kGroups; g++)
            start_[g] = sim::commandedPulses(g);
    }
    void look()
    {
        for (int g = 0; g < kGroups; g++)
            moved_[g] = moved_[g] || sim::commandedPulses(g) != start_[g];
    }
    int groupsMoved() const { return (int)std::count(std::begin(moved_), std::end(moved_), true); }

private:
    sim::Pulses start_[kGroups]{};
    bool moved_[kGroups]{};
};

// Runs until the probe holds the cycles asked for or the deadline passes.
void watchWindow(MovementWatch& watch, Clock::time_point deadline, const std::function<void()>& eachPass)
{
    while (!g_probe.full() && Clock::now() < deadline)
    {
        if (eachPass)
            eachPass();
        watch.look();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    watch.look();
}

// The bench thread keeps every queue topped up with one entry per period; each axis goes forward
// and back so that no axis runs into a limit however long the scenario is.
Figures fedQueues(EightGroupCell& cell, size_t cycles)
{
    const UINT64 period = g_Ros_Controller.interpolPeriod;
    MovementWatch watch;
    UINT64 next[kGroups];
    for (int g = 0; g < kGroups; g++)
    {
        cell.group(g)->lastSentTime = 0;
        // A queue takes increments only for a group that has data to process; no trajectory is
        // armed, so the interpolation tasks stay idle all the same.
        cell.group(g)->hasDataToProcess = TRUE;
        next[g] = period;
    }
    auto topUp = [&]()
    {
        for (int g = 0; g < kGroups; g++)
        {
            CtrlGroup* group = cell.group(g);
            while (Ros_MotionControl_GetQueueCnt(g) < Q_SIZE - 10)
            {
                IncrementEntry e;
                memset(&e, 0, sizeof(e));
                e.time = next[g];
                e.posType = POS_TYPE_PULSE_INCREMENT;
                const INT32 step = ((next[g] / period - 1) / 200) % 2 == 0 ? 4 : -4;
                for (int s = 0; s < group->numAxes; s++)
                    e.pulseInc[s] = step;
                require(Ros_MotionControl_AddPulseIncPointToQ(group, &e), "an increment was refused");
                next[g] += period;
            }
        }
    };

    topUp();
    const Window window;
    watchWindow(watch, Clock::now() + std::chrono::milliseconds(cycles * period * 3 + 5000), topUp);
    Figures f = window.close("queues fed by the bench", watch.groupsMoved());
    Ros_MotionControl_ClearQ_All();
    // The next trajectory starts where the robot stands: the feedback must have caught up.
    for (int g = 0; g < kGroups; g++)
        require(sim::waitFeedbackSettled(g),
                "the feedback of group " + std::to_string(g) + " did not settle");
    return f;
}

void fillPoint(trajectory_msgs__msg__JointTrajectoryPoint* point, const std::vector<double>& pos, int64_t ms)
{
    rosidl_runtime_c__float64__Sequence__init(&point->positions, pos.size());
    rosidl_runtime_c__float64__Sequence__init(&point->velocities, pos.size());
    for (size_t i = 0; i < pos.size(); i++)
    {
        point->positions.data[i] = pos[i];
        point->velocities.data[i] = 0.0;
    }
    point->time_from_start.sec = (int32_t)(ms / 1000);
    point->time_from_start.nanosec = (uint32_t)((ms % 1000) * 1000000);
}

// One trajectory on all 30 joints, long enough for the cycles asked for; the groups' own
// interpolation tasks fill the queues.
Figures armedTrajectory(EightGroupCell& cell, size_t cycles)
{
    const int64_t durationMs = (int64_t)(cycles * g_Ros_Controller.interpolPeriod) + 2000;
    std::vector<std::string> names = cell.jointNames();
    std::vector<double> from = cell.rosPositions();
    std::vector<double> to = from;
    for (double& v : to)
        v += 0.2; // radians, or metres on the base axes: well inside every limit and speed

    auto* request = control_msgs__action__FollowJointTrajectory_SendGoal_Request__create();
    rosidl_runtime_c__String__Sequence__init(&request->goal.trajectory.joint_names, names.size());
    for (size_t i = 0; i < names.size(); i++)
        rosidl_runtime_c__String__assign(&request->goal.trajectory.joint_names.data[i], names[i].c_str());
    trajectory_msgs__msg__JointTrajectoryPoint__Sequence__init(&request->goal.trajectory.points, 2);
    fillPoint(&request->goal.trajectory.points.data[0], from, 0);
    fillPoint(&request->goal.trajectory.points.data[1], to, durationMs);

    MovementWatch watch;
    const int result = Ros_MotionControl_InitTrajectory(request);
    control_msgs__action__FollowJointTrajectory_SendGoal_Request__destroy(request);
    require(result == TRAJ_INIT_OK, "the trajectory was refused: " + std::to_string(result));

    // Every interpolation task has started stepping before the window opens.
    const auto until = Clock::now() + std::chrono::seconds(2);
    while (Ros_MotionControl_HasDataInQueue() == 0 && Clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    sim::waitInterpolationCycles(5);

    const Window window;
    watchWindow(watch, Clock::now() + std::chrono::milliseconds(durationMs + 5000), nullptr);
    Figures f = window.close("trajectory armed on all groups", watch.groupsMoved());
    Ros_MotionControl_StopMotion(FALSE);
    return f;
}

// ---- report ----------------------------------------------------------------------------------------

double percentile(std::vector<double> values, double p)
{
    if (values.empty())
        return NAN;
    std::sort(values.begin(), values.end());
    size_t index = (size_t)std::ceil(p / 100.0 * (double)values.size());
    return values[std::min(index == 0 ? 0 : index - 1, values.size() - 1)];
}

void printTable(const std::vector<Figures>& rows, double periodUs)
{
    std::printf(
        "\nincrement cycle, %d groups moving: return of qvClkAnnounce to the call of qvExRcsIncrementMove\n"
        "(fractions of the %.0f us interpolation period, microseconds in brackets)\n\n",
        kGroups, periodUs);
    std::printf("%-32s %7s %18s %18s %18s %7s %8s %6s %7s\n", "scenario", "cycles", "p50", "p99", "max",
                "missed", "heap", "log", "groups");
    for (const Figures& f : rows)
    {
        const double p50 = percentile(f.latencyUs, 50), p99 = percentile(f.latencyUs, 99),
                     max = percentile(f.latencyUs, 100);
        char c50[32], c99[32], cmax[32];
        std::snprintf(c50, sizeof(c50), "%.4f (%.1f)", p50 / periodUs, p50);
        std::snprintf(c99, sizeof(c99), "%.4f (%.1f)", p99 / periodUs, p99);
        std::snprintf(cmax, sizeof(cmax), "%.4f (%.1f)", max / periodUs, max);
        std::printf("%-32s %7zu %18s %18s %18s %7llu %+8lld %6llu %4d/%d\n", f.scenario.c_str(),
                    f.latencyUs.size(), c50, c99, cmax, (unsigned long long)f.missed, f.heapChange,
                    (unsigned long long)f.logLines, f.groupsMoved, kGroups);
    }
    std::printf(
        "\nmissed: interpolation periods the task did not wait for; heap: change of the controller heap's "
        "free bytes over the window; log: log lines sent over the window\n");
}

} // namespace

int main(int argc, char** argv)
{
    size_t cycles = 3000;
    bool load = false;
    for (int i = 1; i < argc; i++)
    {
        if (std::strcmp(argv[i], "--cycles") == 0 && i + 1 < argc)
            cycles = (size_t)std::strtoul(argv[++i], nullptr, 10);
        else if (std::strcmp(argv[i], "--load") == 0)
            load = true;
        else
        {
            std::fprintf(stderr, "usage: %s [--cycles N] [--load]\n", argv[0]);
            return 2;
        }
    }
    if (cycles == 0)
    {
        std::fprintf(stderr, "bench_incmove: --cycles needs a positive number\n");
        return 2;
    }

    try
    {
        g_probe.reserve(cycles);
        std::vector<Figures> rows;
        double periodUs = 0;
        // Two scenarios of `cycles` periods each, with margin for the set-up.
        const int loadSeconds = 60 + static_cast<int>(cycles / 100);
        std::optional<velarix2::bench::BackgroundLoad> background;
        if (load)
            background.emplace(velarix2::bench::BackgroundLoad::cores(), loadSeconds);
        {
            EightGroupCell cell;
            velarix2::bench::printTaskScheduling();
            periodUs = g_Ros_Controller.interpolPeriod * 1000.0;
            rows.push_back(fedQueues(cell, cycles));
            rows.push_back(armedTrajectory(cell, cycles));
            g_probe.stop();
        }
        background.reset();
        printTable(rows, periodUs);
        for (const Figures& f : rows)
            if (f.latencyUs.size() < cycles || f.groupsMoved != kGroups)
            {
                std::fprintf(stderr, "bench_incmove: %s: %zu of %zu cycles measured, %d of %d groups moved\n",
                             f.scenario.c_str(), f.latencyUs.size(), cycles, f.groupsMoved, kGroups);
                return 1;
            }
    }
    catch (const std::exception& e)
    {
        std::fprintf(stderr, "bench_incmove: %s\n", e.what());
        return 1;
    }
    return 0;
}
