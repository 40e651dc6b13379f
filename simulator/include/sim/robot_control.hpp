// The robot cell of the simulated controller: the cell file records, starting a controller from a
// cell, and the robot controls for tests and the velarix2 program's control socket (e-stop, hold,
// modes, PFL, eco mode, motion test hooks, jobs, positions).
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "sim/control.hpp"

namespace sim::cell
{

enum class GroupKind
{
    Robot,
    BaseAxis,
    Station
};

struct Axis
{
    bool present = true;           // false: the slot exists in the list but has no axis
    int32_t gearNumerator = 0;     // rotary: motor turns side; linear: micrometres per turn
    int32_t gearDenominator = 0;   // 0 or equal to the numerator: a linear axis
    int32_t encoderResolution = 0; // pulses per motor turn
    int32_t maxSpeed = 0;          // pulses per second
    int32_t upperLimit = 0;        // pulses
    int32_t lowerLimit = 0;        // pulses
    int32_t offset = 0;            // joint angle offset, 0.001 degree (DH theta offset)
};

struct DhLink
{
    double theta = 0; // degrees, added to the joint angle
    double d = 0;     // millimetres
    double a = 0;     // millimetres
    double alpha = 0; // degrees
};

struct FeedbackCorrection
{
    int sourceAxis = 0;     // 1-8
    int correctionAxis = 0; // 1-8
    int ratio = 0;          // the correction is source pulses * 1000 / ratio
};

struct Pose
{
    int32_t x = 0, y = 0, z = 0;    // micrometres
    int32_t rx = 0, ry = 0, rz = 0; // 0.0001 degree
};

struct Group
{
    std::string name;
    GroupKind kind = GroupKind::Robot;
    int id = -1;            // controller group id; -1: the next free id of its kind
    int modelCode = 0;      // RCxG 0
    int governor = 100;     // RCxG 147, percent
    int tool = 0;           // current tool of a robot
    std::vector<Axis> axes; // slot order, at most 8
    std::vector<DhLink> dh; // robot links, kinematic order
    std::vector<FeedbackCorrection> corrections;
    Pose baseOffset;                     // base axis groups: robot origin relative to the base (ROxG 0-5)
    int32_t extraLinkOffset = 0;         // ROxG 14, the 7-axis robot's last link
    std::array<int32_t, 8> homePulses{}; // position at start
};

constexpr int kHighestToolNumber = 63; // every controller has the tools 0 to 63

struct Tool
{
    int number = 0;
    std::string name;
    Pose pose;
};

struct Calibration
{
    int file = 0; // 0-31
    int referenceGroupId = 0;
    int robotGroupId = 0; // the robot whose base pose the file gives
    Pose pose;
};

struct Nic
{
    std::string address;
    std::string netmask;
    std::string gateway;
    std::string mac;
};

struct ParameterOverride
{
    int kind = 0;
    int groupNo = 0;
    int number = 0;
    int32_t value = 0;
};

struct TableOverride
{
    std::string table; // "s1d", "s2c", "fd", "rs"
    int number = 0;
    uint8_t value = 0;
};

struct Runtime
{
    double tickMs = 1.0;
    int interpolationPeriodMs = 4;
    uint32_t heapBytes = 4u * 1024 * 1024;
    std::string systemVersion = "QRT2.80.00-00";
    Nic lan1{"127.0.0.1", "255.0.0.0", "0.0.0.0", "02:00:00:00:00:01"};
    Nic lan2{"127.0.0.2", "255.0.0.0", "0.0.0.0", "02:00:00:00:00:02"};
    bool realTime = true; // tasks at real-time priorities where the host allows it
};

struct Robot
{
    bool pflEnabled = false;
    bool ecoEnabled = false;
    int ecoTimeUnit = 0; // 0 minutes, 1 seconds
    uint32_t ecoTimeout = 10;
    bool speedFeedback = true;
    bool conveyorTracking = false;
    int feedbackLagCycles = 2; // feedback follows the command with this time constant
    int servoRiseMs = 100;
    bool playMode = true;
    bool remoteMode = true;
    bool continuousCycle = true;
    std::string masterJob; // job selected in the master task at start
};

struct CellConfig
{
    std::string name;
    Runtime runtime;
    Robot robot;
    std::vector<Group> groups; // group-number order
    std::vector<Tool> tools;
    std::vector<Calibration> calibrations;
    std::vector<ParameterOverride> parameters;
    std::vector<TableOverride> tables;
};

// Reads a cell file; throws std::runtime_error with the file, line and reason on a fault.
CellConfig readCellFile(const std::string& path);
CellConfig parseCellText(const std::string& text, const std::string& origin = "<text>");
// The built-in cell: equal to cells/default.yaml (a single 6-axis robot).
CellConfig defaultCell();
const char* defaultCellText();

// Assigns the ids left at -1 and checks the limits (at most 8 groups, 8 axes, unique ids).
void finalizeCell(CellConfig& cell);

} // namespace sim::cell

namespace sim
{

// ---- starting a controller from a cell -------------------------------------------------------------
// The runtime settings a cell asks for (tick, heap, NICs, version text), with the state directory.
RuntimeSettings runtimeSettingsFor(const cell::CellConfig& cell, const std::string& stateDir);
// start() with those settings, then fills the parameter store from the cell and starts the robot.
void startCell(const cell::CellConfig& cell, const std::string& stateDir);
void startCellFile(const std::string& cellFile, const std::string& stateDir);
// Only the robot half (the runtime already runs): parameters and robot state from the cell.
void startRobotCell(const cell::CellConfig& cell);
void stopRobotCell();
bool robotCellRunning();
const cell::CellConfig& currentCellConfig();

// ---- robot state ------------------------------------------------------------------------------------
void setEStop(bool pressed);                    // opens (or closes) all three circuits
void setEStopCircuit(int circuit, bool closed); // circuit 1-3
void setExternalHold(bool on);
void setPlayMode(bool play); // false: teach mode
void setRemoteMode(bool remote);
void setContinuousCycle(bool continuous);
enum class PflEvent
{
    Collision,
    SecondCollision,
    Avoidance,
    Clear
};
void triggerPfl(PflEvent event);
void enterEcoMode();
void setServoPower(bool on); // as the pendant would: no refusal checks, no rise delay

struct RobotStatus
{
    bool play = false, teach = false, remote = false, continuousCycle = false;
    bool servoOn = false, servoRising = false, hold = false, estop = false, eco = false;
    bool pflActive = false;
    bool operating = false;  // a job runs
    bool jobWaiting = false; // the running job executes a WAIT
    std::string currentJob;
    int jobLine = 0;        // index of the next instruction
    uint64_t jobCycles = 0; // completed passes of the current job
};
RobotStatus robotStatus();

// ---- motion -----------------------------------------------------------------------------------------
using Pulses = std::array<int32_t, 8>;
Pulses commandedPulses(int groupNo);
Pulses feedbackPulses(int groupNo);                // without the feedback-correction coupling
void setPulses(int groupNo, const Pulses& pulses); // command and feedback at once
uint64_t interpolationCycles();                    // completed interpolation periods since the cell started
// Waits for n more periods; false when the cell stops or the wait takes longer than timeout.
bool waitInterpolationCycles(uint64_t n, std::chrono::milliseconds timeout = std::chrono::seconds(5));
bool waitFeedbackSettled(int groupNo, std::chrono::milliseconds timeout = std::chrono::seconds(5));
// Test hooks on accepted incremental moves: the next `count` are acknowledged but not applied;
// every accepted increment is cut to at most `maxPulses` per axis (0: no cut).
void dropIncrementMoves(int count);
void clampIncrementMoves(int32_t maxPulses);
// Refuse the next `count` incremental moves with `code` (-1, -2, -3, -19, -20, ...).
void refuseIncrementMoves(int code, int count);
uint64_t acceptedIncrementMoves(); // since the cell started

// ---- jobs and tools ----------------------------------------------------------------------------------
bool hasJob(const std::string& name);
std::optional<std::string> jobText(const std::string& name);
// Stores a job file text (the format the driver generates); "" on success, else the reason.
std::string installJob(const std::string& jobFileText);
void setToolNo(int groupId, int tool);
// The controller's parameter file as qvSaveFile writes it; an override replaces it (tests of
// malformed files), nullopt returns to the generated one.
std::string parameterFileText();
void overrideParameterFile(std::optional<std::string> text);

// ---- control socket ---------------------------------------------------------------------------------
// One robot command ("estop on", "hold off", "mode teach", "pfl collision", "pos 0", "robot", ...);
// "" when the command is not a robot command.
std::string robotCommand(const std::string& line);
// Robot commands first, then the runtime's; an error text for a command neither knows.
std::string executeCommand(const std::string& line);

} // namespace sim
