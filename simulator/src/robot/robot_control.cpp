// Robot controls for tests and the control socket.
#include <cstdlib>
#include <sstream>
#include <thread>

#include "robot/robot_cell.hpp"
#include "robot/robot_runtime.hpp"
#include "sim/robot_control.hpp"
#include "sim/runtime_hooks.hpp"

namespace sim
{
namespace
{

using Lock = std::lock_guard<std::mutex>;

// Runs fn on the cell under its lock; false when no cell runs.
template <typename Fn> bool withCell(Fn&& fn)
{
    // The lock stays held for the whole of fn. The mutex is not recursive, so fn must not call
    // withCell or another function that takes cellMutex, or the thread deadlocks.
    Lock lock(robot::cellMutex());
    robot::RobotCell* c = robot::currentCell();
    if (!c)
        return false;
    fn(*c);
    return true;
}

robot::GroupModel* group(robot::RobotCell& c, int groupNo)
{
    return c.groupByNo(groupNo);
}

} // namespace

// Changes circuits 1 to 3 under a single lock, so the period thread cannot run a step with just
// some of them switched.
void setEStop(bool pressed)
{
    withCell(
        [&](robot::RobotCell& c)
        {
            for (int i = 1; i <= 3; ++i)
                c.setEStopCircuit(i, !pressed);
        });
}

void setEStopCircuit(int circuit, bool closed)
{
    withCell([&](robot::RobotCell& c) { c.setEStopCircuit(circuit, closed); });
}

// Passes true to select the external hold, which the cell keeps apart from the commanded one.
// RobotCell::hold() is the OR of both, so releasing this one leaves the robot held while the other
// is set.
void setExternalHold(bool on)
{
    withCell([&](robot::RobotCell& c) { c.setHold(on, true); });
}

void setPlayMode(bool play)
{
    withCell([&](robot::RobotCell& c) { c.setPlayMode(play); });
}

void setRemoteMode(bool remote)
{
    withCell([&](robot::RobotCell& c) { c.setRemote(remote); });
}

void setContinuousCycle(bool continuous)
{
    withCell([&](robot::RobotCell& c) { c.setContinuousCycle(continuous); });
}

void triggerPfl(PflEvent event)
{
    withCell([&](robot::RobotCell& c) { c.triggerPfl(event); });
}

void enterEcoMode()
{
    withCell([](robot::RobotCell& c) { c.enterEco(); });
}

// Goes through forceServo, which takes no alarm or error state and returns no error number, unlike
// the cell's own setServoPower.
void setServoPower(bool on)
{
    withCell([&](robot::RobotCell& c) { c.forceServo(on); });
}

RobotStatus robotStatus()
{
    // Stays default-constructed when no cell runs; the caller gets no other sign of that.
    RobotStatus s;
    withCell([&](robot::RobotCell& c) { s = c.status(); });
    return s;
}

namespace
{
// One of a group's pulse records; all zero when there is no such group.
Pulses groupPulses(int groupNo, Pulses robot::GroupModel::*which)
{
    // The member pointer picks the record, so the commanded and feedback getters share this
    // lookup. The copy is made under the lock, because the period thread changes both records.
    Pulses p{};
    withCell(
        [&](robot::RobotCell& c)
        {
            if (auto* g = group(c, groupNo))
                p = g->*which;
        });
    return p;
}
} // namespace

Pulses commandedPulses(int groupNo)
{
    return groupPulses(groupNo, &robot::GroupModel::cmd);
}

Pulses feedbackPulses(int groupNo)
{
    return groupPulses(groupNo, &robot::GroupModel::fb);
}

// Writes the command and the feedback together, so no distance is left between them to travel and
// waitFeedbackSettled finds the group settled. An unknown group is ignored.
void setPulses(int groupNo, const Pulses& pulses)
{
    withCell(
        [&](robot::RobotCell& c)
        {
            if (auto* g = group(c, groupNo))
                g->cmd = g->fb = pulses;
        });
}

// Returns the count that periodLoop raises after a period's signal writes are applied, not the
// cell's own cycle(). A caller that sees it rise can therefore rely on that period's outputs being
// set.
uint64_t interpolationCycles()
{
    Lock lock(robot::cellMutex());
    return robot::currentCell() ? robot::announcedCycles() : 0;
}

bool waitInterpolationCycles(uint64_t n, std::chrono::milliseconds timeout)
{
    std::unique_lock<std::mutex> lock(robot::cellMutex());
    if (!robot::currentCell())
        return false;
    // The target is relative to the periods already announced: at 100 with n = 3 the wait ends at
    // 103. The first of the three may be a period already under way, so the time waited can be
    // shorter than three full periods. With n = 0 the condition holds at once.
    const uint64_t target = robot::announcedCycles() + n;
    // A vanished cell also ends the wait, so a stop does not leave the caller blocked until the
    // timeout. The check after it then turns that case into false.
    return robot::cycleCondition().wait_for(
               lock, timeout, [&] { return !robot::currentCell() || robot::announcedCycles() >= target; }) &&
           robot::currentCell() != nullptr;
}

bool waitFeedbackSettled(int groupNo, std::chrono::milliseconds timeout)
{
    std::unique_lock<std::mutex> lock(robot::cellMutex());
    // Needs exact equality of feedback and command, without a tolerance, and is tested again after
    // each period's notification. A missing cell or group counts as not settled, so the call then
    // runs to its timeout and returns false.
    return robot::cycleCondition().wait_for(lock, timeout,
                                            [&]
                                            {
                                                robot::RobotCell* c = robot::currentCell();
                                                robot::GroupModel* g = c ? c->groupByNo(groupNo) : nullptr;
                                                return g && g->fb == g->cmd;
                                            });
}

// This setting, like the clamp and the refusal below, is a member of the cell object, so it is
// lost when startRobotCell builds a new one.
void dropIncrementMoves(int count)
{
    withCell([&](robot::RobotCell& c) { c.dropMoves(count); });
}

void clampIncrementMoves(int32_t maxPulses)
{
    withCell([&](robot::RobotCell& c) { c.clampMoves(maxPulses); });
}

void refuseIncrementMoves(int code, int count)
{
    withCell([&](robot::RobotCell& c) { c.refuseMoves(code, count); });
}

int acceptedIncrementMoves()
{
    // Zero is also the answer when no cell runs, so it does not prove that a running cell accepted
    // no moves.
    int n = 0;
    withCell([&](robot::RobotCell& c) { n = c.acceptedMoves(); });
    return n;
}

bool hasJob(const std::string& name)
{
    bool found = false;
    withCell([&](robot::RobotCell& c) { found = c.job(name) != nullptr; });
    return found;
}

// Copies the text while the lock is held, because the Job belongs to the cell and its pointer must
// not be used afterwards. No cell and no such job both give nullopt.
std::optional<std::string> jobText(const std::string& name)
{
    std::optional<std::string> text;
    withCell(
        [&](robot::RobotCell& c)
        {
            if (const robot::Job* j = c.job(name))
                text = j->fileText;
        });
    return text;
}

std::string installJob(const std::string& jobFileText)
{
    // Preset to a reason, which the cell's own result overwrites. An empty string means success
    // here, and true lets the new job replace an installed one.
    std::string result = "no robot cell runs";
    withCell([&](robot::RobotCell& c) { result = c.installJob(jobFileText, true); });
    return result;
}

// Looks the group up by its id, whereas the pulse functions take a group number. An unknown id
// changes nothing.
void setToolNo(int groupId, int tool)
{
    withCell(
        [&](robot::RobotCell& c)
        {
            if (auto* g = c.groupById(groupId))
                g->tool = tool;
        });
}

namespace robot
{
std::string generatedParameterFile(int groups);
}

// Takes the override and the group count in one locked step and generates the text after the lock
// is released. Presence of the override decides, so an empty override text still replaces the
// generated file.
std::string parameterFileText()
{
    std::optional<std::string> overridden;
    int groups = 0;
    withCell(
        [&](robot::RobotCell& c)
        {
            overridden = c.parameterFileOverride;
            groups = c.groupCount();
        });
    return overridden ? *overridden : robot::generatedParameterFile(groups);
}

// Passing nullopt removes the override, and parameterFileText then generates the file again.
void overrideParameterFile(std::optional<std::string> text)
{
    withCell([&](robot::RobotCell& c) { c.parameterFileOverride = std::move(text); });
}

// ---- control socket ----------------------------------------------------------------------------------

namespace
{

std::string onOff(bool v)
{
    return v ? "on" : "off";
}

// Words are matched exactly and in lower case; anything else, including a missing word, gives
// nullopt so that the caller can report it instead of assuming off.
std::optional<bool> parseOnOff(const std::string& word)
{
    if (word == "on" || word == "1" || word == "true")
        return true;
    if (word == "off" || word == "0" || word == "false")
        return false;
    return std::nullopt;
}

// Writes space-separated key=value words on one line. An empty job name becomes "-" so that its
// key still has a value.
std::string describe(const RobotStatus& s)
{
    std::ostringstream out;
    out << "ok mode=" << (s.play ? "play" : "teach") << " remote=" << onOff(s.remote)
        << " cycle=" << (s.continuousCycle ? "continuous" : "single") << " servo=" << onOff(s.servoOn)
        << " hold=" << onOff(s.hold) << " estop=" << onOff(s.estop) << " eco=" << onOff(s.eco)
        << " pfl=" << onOff(s.pflActive) << " operating=" << onOff(s.operating)
        << " waiting=" << onOff(s.jobWaiting) << " job=" << (s.currentJob.empty() ? "-" : s.currentJob)
        << " line=" << s.jobLine;
    return out.str();
}

// Joins with commas and no spaces, so a list stays one word of the answer: 100 and -20 with axes =
// 2 give "100,-20". The axis count leaves out unused slots.
std::string pulsesText(const Pulses& p, size_t axes)
{
    std::ostringstream out;
    for (size_t i = 0; i < axes && i < p.size(); ++i)
        out << (i ? "," : "") << p[i];
    return out.str();
}

// The pulses of the group's own axis slots, read under one lock so that both lists are of one moment.
std::string positionCommand(const std::string& groupText)
{
    char* end = nullptr;
    const long groupNo = std::strtol(groupText.c_str(), &end, 10);
    // The whole word must be a number: "1x" stops strtol at the x and is refused. Empty text needs
    // its own test, since there strtol also leaves end at the terminator.
    if (groupText.empty() || *end != '\0')
        return "error: pos <group-no>";
    std::string answer;
    int groups = 0;
    withCell(
        [&](robot::RobotCell& c)
        {
            // The range is checked on the long before the cast to int, so an oversized number
            // cannot wrap round to an existing group. If no group matches, answer stays empty and
            // the error below is built from the count.
            groups = c.groupCount();
            if (const auto* g =
                    groupNo >= 0 && groupNo < groups ? group(c, static_cast<int>(groupNo)) : nullptr)
            {
                const size_t axes = g->cfg.axes.size();
                answer = "ok cmd=" + pulsesText(g->cmd, axes) + " fb=" + pulsesText(g->fb, axes);
            }
        });
    if (answer.empty())
        return "error: no group " + groupText + " (the cell has groups 0 to " + std::to_string(groups - 1) +
               ")";
    return answer;
}

const char* kHelp = "robot commands: estop on|off, estop-circuit <1-3> open|closed, hold on|off, "
                    "mode play|teach, remote on|off, cycle continuous|single, servo on|off, "
                    "pfl collision|second|avoid|clear, eco, robot, pos <group-no>, "
                    "inc drop <n> | clamp <pulses> | refuse <code> <n>, tool <group-id> <tool>, job <name>";

} // namespace

// An empty answer means that the verb is not a robot command, and executeCommand then offers the
// line to runtimeCommand. Handled commands must therefore return some text, even if it is just
// "ok".
std::string robotCommand(const std::string& line)
{
    std::istringstream in(line);
    std::string verb, a, b;
    in >> verb >> a >> b;
    auto needCell = []
    { return robotCellRunning() ? std::string() : std::string("error: no robot cell runs"); };
    // Shared by the on/off verbs. The setter takes the cell lock itself, so it is called here
    // without it.
    auto flag = [&](void (*set)(bool))
    {
        auto v = parseOnOff(a);
        if (!v)
            return std::string("error: ") + verb + " takes on or off";
        set(*v);
        return std::string("ok");
    };
    // A new verb needs an entry here as well as a branch below. Without the entry it is passed on
    // as foreign; without the branch it falls through to the final empty return, with the same
    // effect.
    static const char* const kVerbs[] = {"estop", "estop-circuit", "hold", "mode", "remote",
                                         "cycle", "servo",         "pfl",  "eco",  "robot",
                                         "pos",   "inc",           "tool", "job",  "robot-help"};
    bool mine = false;
    for (const char* v : kVerbs)
        mine = mine || verb == v;
    // Tested before the cell check, so that runtime commands still get through when no robot cell
    // runs.
    if (!mine)
        return "";
    if (verb == "robot-help")
        return kHelp;
    // The setters do nothing when there is no cell, so without this check such a command would
    // still answer "ok".
    if (auto e = needCell(); !e.empty())
        return e;
    if (verb == "estop")
        return flag(setEStop);
    if (verb == "hold")
        return flag(setExternalHold);
    if (verb == "remote")
        return flag(setRemoteMode);
    if (verb == "servo")
        return flag(setServoPower);
    if (verb == "estop-circuit")
    {
        // atoi gives 0 for a missing or non-numeric word, which the range check then refuses.
        const int circuit = std::atoi(a.c_str());
        if (circuit < 1 || circuit > 3 || (b != "open" && b != "closed"))
            return "error: estop-circuit <1-3> open|closed";
        setEStopCircuit(circuit, b == "closed");
        return "ok";
    }
    if (verb == "mode")
    {
        if (a != "play" && a != "teach")
            return "error: mode play|teach";
        setPlayMode(a == "play");
        return "ok";
    }
    if (verb == "cycle")
    {
        if (a != "continuous" && a != "single")
            return "error: cycle continuous|single";
        setContinuousCycle(a == "continuous");
        return "ok";
    }
    if (verb == "pfl")
    {
        if (a == "collision")
            triggerPfl(PflEvent::Collision);
        else if (a == "second")
            triggerPfl(PflEvent::SecondCollision);
        else if (a == "avoid")
            triggerPfl(PflEvent::Avoidance);
        else if (a == "clear")
            triggerPfl(PflEvent::Clear);
        else
            return "error: pfl collision|second|avoid|clear";
        return "ok";
    }
    if (verb == "eco")
    {
        enterEcoMode();
        return "ok";
    }
    if (verb == "robot")
        return describe(robotStatus());
    if (verb == "pos")
        return positionCommand(a);
    if (verb == "inc")
    {
        if (a == "drop")
        {
            dropIncrementMoves(std::atoi(b.c_str()));
            return "ok";
        }
        if (a == "clamp")
        {
            clampIncrementMoves(std::atoi(b.c_str()));
            return "ok";
        }
        if (a == "refuse")
        {
            // The count is a fourth word, read just for this command. "inc refuse 5 2" passes code
            // 5 and count 2, while "inc refuse 5" passes count 1.
            std::string n;
            in >> n;
            refuseIncrementMoves(std::atoi(b.c_str()), n.empty() ? 1 : std::atoi(n.c_str()));
            return "ok";
        }
        return "error: inc drop <n> | clamp <pulses> | refuse <code> <n>";
    }
    if (verb == "tool")
    {
        setToolNo(std::atoi(a.c_str()), std::atoi(b.c_str()));
        return "ok";
    }
    if (verb == "job")
    {
        auto text = jobText(a);
        return text ? "ok\n" + *text : "error: no job " + a;
    }
    return "";
}

// Robot commands come first, so a verb known to both sides goes to the robot. "help" is caught
// before either, to join the two command lists.
std::string executeCommand(const std::string& line)
{
    std::istringstream in(line);
    std::string verb;
    in >> verb;
    if (verb == "help")
        return std::string(kHelp) + "\n" + runtimeCommand("help");
    std::string answer = robotCommand(line);
    if (!answer.empty())
        return answer;
    answer = runtimeCommand(line);
    if (!answer.empty())
        return answer;
    return "error: unknown command (try help, robot-help)";
}

} // namespace sim
