// The robot cell model: control groups with commanded and feedback positions, the robot's state
// (modes, servo power, hold, e-stop, eco mode, PFL), the job store and its interpreter, and the
// motion rules of incremental moves. One instance per running controller, driven once per
// interpolation period by its own thread.
#pragma once

#include <array>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "cell/cell_config.hpp"
#include "quelvo_robot.h"
#include "robot/job.hpp"
#include "robot/kinematics.hpp"

namespace sim::robot
{

struct AxisModel
{
    bool present = false;
    bool linear = false;
    double pulsesPerUnit = 0; // per radian or per metre, as the parameter library computes it
    int32_t maxInc = 0;       // pulses per interpolation period
};

struct GroupModel
{
    cell::Group cfg;
    int no = 0;
    int id = 0;
    std::array<AxisModel, 8> axes{};
    uint8_t axisMask = 0;
    Pulses cmd{};
    Pulses fb{};
    std::array<int32_t, 8> speed{}; // feedback speed, pulses per second
    int tool = 0;
    bool moved = false; // the command or the feedback changed in the last period
};

// Signal writes collected under the cell lock and applied after it is released (the runtime's
// I/O image calls back into providers without its own lock).
using SignalWrites = std::vector<std::pair<uint32_t, uint16_t>>;

class RobotCell
{
public:
    explicit RobotCell(const cell::CellConfig& cell);

    const cell::CellConfig& config() const { return cell_; }
    int interpolationPeriodMs() const { return cell_.runtime.interpolationPeriodMs; }

    // ---- one interpolation period (cell lock held by the caller) ---------------------------------
    // alarm/error: the runtime's state, read before the lock was taken.
    void step(bool alarm, bool error, SignalWrites& writes);
    uint64_t cycle() const { return cycle_; }
    // Speed-feedback values of a group: per axis, 0.0001 degree/s or micrometre/s.
    std::array<int32_t, 8> speedFeedbackValues(int groupNo) const;

    // ---- groups ----------------------------------------------------------------------------------
    int groupCount() const { return static_cast<int>(groups_.size()); }
    GroupModel* groupByNo(int no);
    GroupModel* groupById(int id);

    // ---- status ----------------------------------------------------------------------------------
    std::optional<uint16_t> statusInput(uint32_t address) const;
    bool servoOn() const { return servoOn_; }
    bool estop() const;
    bool hold() const { return holdCommand_ || holdExternal_; }
    bool eco() const { return eco_; }
    bool pflActive() const;
    bool operating() const { return run_ == Run::Running; }
    bool jobWaiting() const;
    RobotStatus status() const;

    // ---- controller calls (cell lock held) -------------------------------------------------------
    uint16_t setServoPower(bool on, bool alarm, bool error); // error number, 0 accepted
    void setHold(bool on, bool external);
    uint16_t startJob(int taskNo, const std::string& name, bool alarm, bool error);
    uint16_t deleteJob(const std::string& name);
    int incrementMove(const QV_INC_MOVE_SEND_DATA& request, bool alarm, bool error);

    // ---- control ---------------------------------------------------------------------------------
    void setEStopCircuit(int circuit, bool closed);
    void setPlayMode(bool play);
    void setRemote(bool remote) { remote_ = remote; }
    void setContinuousCycle(bool continuous) { continuous_ = continuous; }
    void triggerPfl(PflEvent event);
    void enterEco();
    void forceServo(bool on);
    void pauseForFault() { pauseJob(); }
    // The job state as the outputs show it: called once the period's signal writes are applied.
    void publishJobState()
    {
        publishedWaiting_ = waiting_;
        publishedLine_ = pc_;
    }
    void dropMoves(int count) { dropMoves_ = count; }
    void clampMoves(int32_t maxPulses) { clampMoves_ = maxPulses; }
    void refuseMoves(int code, int count) { refuseCode_ = code, refuseMoves_ = count; }
    uint64_t acceptedMoves() const { return acceptedMoves_; }

    // ---- jobs ------------------------------------------------------------------------------------
    std::string installJob(const std::string& text, bool replace); // "" or the reason
    const Job* job(const std::string& name) const;
    std::vector<std::string> jobNames() const;
    const std::string& currentJob() const { return currentJob_; }

    // ---- tools, calibration, kinematics ----------------------------------------------------------
    std::optional<cell::Pose> toolPose(int toolNo) const;
    const cell::Calibration* calibration(int fileNo) const;
    // Controller slot order in, kinematic order of the links out.
    std::vector<double> kinematicOrder(const GroupModel& g, const double angle[8]) const;

    std::optional<std::string> parameterFileOverride;

private:
    enum class Run
    {
        Stopped,
        Running,
        Paused
    };

    void pauseJob();
    void runJob(SignalWrites& writes);
    void updateFeedback(GroupModel& g);
    void updateEco();
    uint64_t cyclesFor(double ms) const;

    cell::CellConfig cell_;
    std::vector<GroupModel> groups_;
    uint64_t cycle_ = 0;

    bool play_ = true, remote_ = true, continuous_ = true;
    bool servoOn_ = false;
    std::optional<uint64_t> servoRiseAt_;
    bool holdCommand_ = false, holdExternal_ = false;
    std::array<bool, 3> estopClosed_{true, true, true};
    bool eco_ = false;
    uint64_t idleCycles_ = 0;
    std::optional<uint64_t> ecoWakeAt_;
    bool pflEvent1_ = false, pflEvent2_ = false, pflAvoid_ = false, pflQualifier_ = false;

    std::map<std::string, Job> jobs_;
    std::string currentJob_;
    size_t pc_ = 0;
    Run run_ = Run::Stopped;
    uint64_t timerUntil_ = 0;
    bool inTimer_ = false;
    bool waiting_ = false;
    bool publishedWaiting_ = false; // waiting_ once the period's output writes are applied
    size_t publishedLine_ = 0;
    uint64_t jobCycles_ = 0;

    int dropMoves_ = 0;
    int32_t clampMoves_ = 0;
    int refuseCode_ = 0, refuseMoves_ = 0;
    uint64_t acceptedMoves_ = 0; // one a period: an int would wrap after 99 days at 4 ms
};

// ---- the one cell of the process -----------------------------------------------------------------
// Lock and condition variable outlive every cell (tasks may wait on them across a reset).
std::mutex& cellMutex();
std::condition_variable& cycleCondition();
RobotCell* currentCell(); // under cellMutex(); null when no cell runs

// Builds the ROS-style per-axis conversion of the parameter library from gear and encoder data.
AxisModel axisModel(const cell::Axis& axis, int periodMs);

} // namespace sim::robot
