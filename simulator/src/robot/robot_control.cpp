// Robot controls for tests and the control socket.
#include <climits>
#include <cstdlib>
#include <functional>
#include <sstream>
#include <thread>

#include "core/command_words.hpp"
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
    // The lock is held for the whole of fn, and std::mutex is not recursive: fn must not call a
    // function that locks cellMutex() again, such as setPulses or robotStatus, or the thread
    // blocks on itself.
    Lock lock(robot::cellMutex());
    robot::RobotCell* c = robot::currentCell();
    // The void setters below drop this result, so a call made while no cell runs changes nothing
    // and is not kept for a later cell.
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

void setEStop(bool pressed)
{
    withCell(
        [&](robot::RobotCell& c)
        {
            // The flag means closed, hence the negation: pressed = true opens circuits 1, 2 and 3.
            // All three change under one lock, so nobody who reads under that lock sees only some
            // of them open.
            for (int i = 1; i <= 3; ++i)
                c.setEStopCircuit(i, !pressed);
        });
}

void setEStopCircuit(int circuit, bool closed)
{
    withCell([&](robot::RobotCell& c) { c.setEStopCircuit(circuit, closed); });
}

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

void setServoPower(bool on)
{
    withCell([&](robot::RobotCell& c) { c.forceServo(on); });
}

RobotStatus robotStatus()
{
    // Stays as default-constructed when no cell runs; the caller cannot tell that case from the
    // returned value.
    RobotStatus s;
    withCell([&](robot::RobotCell& c) { s = c.status(); });
    return s;
}

namespace
{
// One of a group's pulse records; all zero when there is no such group.
Pulses groupPulses(int groupNo, Pulses robot::GroupModel::*which)
{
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
    // The pointer to member chooses the record, so both accessors share one lookup. Each call
    // locks on its own: commanded and feedback pulses fetched one after the other may belong to
    // different periods.
    return groupPulses(groupNo, &robot::GroupModel::cmd);
}

Pulses feedbackPulses(int groupNo)
{
    return groupPulses(groupNo, &robot::GroupModel::fb);
}

void setPulses(int groupNo, const Pulses& pulses)
{
    withCell(
        [&](robot::RobotCell& c)
        {
            if (auto* g = group(c, groupNo))
                g->cmd = g->fb = pulses;
        });
}

// An answer of 0 means either that no cell runs or that the running cell has not completed a
// period yet.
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
    // The target counts from the moment of the call: with 100 periods announced and n = 5 the wait
    // ends at 105. With n = 0 it ends at once.
    const uint64_t target = robot::announcedCycles() + n;
    // The lock is released while waiting, so the count can advance. A cell that goes away also
    // ends the wait, rather than letting it use up the timeout; the second test, made with the
    // lock held again, turns that case into false.
    return robot::cycleCondition().wait_for(
               lock, timeout, [&] { return !robot::currentCell() || robot::announcedCycles() >= target; }) &&
           robot::currentCell() != nullptr;
}

// Settled means that fb equals cmd at the moment of the test, so a group already at rest returns
// true without waiting. A missing cell or group does not end the wait early: it runs until the
// timeout and then gives false.
bool waitFeedbackSettled(int groupNo, std::chrono::milliseconds timeout)
{
    std::unique_lock<std::mutex> lock(robot::cellMutex());
    return robot::cycleCondition().wait_for(lock, timeout,
                                            [&]
                                            {
                                                // Cell and group are looked up again at every
                                                // wake-up, because the lock was free in between and
                                                // an earlier pointer may no longer be valid.
                                                robot::RobotCell* c = robot::currentCell();
                                                robot::GroupModel* g = c ? c->groupByNo(groupNo) : nullptr;
                                                return g && g->fb == g->cmd;
                                            });
}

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

uint64_t acceptedIncrementMoves()
{
    // This start value is also the answer when no cell runs.
    uint64_t n = 0;
    withCell([&](robot::RobotCell& c) { n = c.acceptedMoves(); });
    return n;
}

bool hasJob(const std::string& name)
{
    bool found = false;
    // The pointer is only compared with null under the lock and never leaves it. The answer false
    // covers both an unknown job and a missing cell.
    withCell([&](robot::RobotCell& c) { found = c.job(name) != nullptr; });
    return found;
}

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
    // Survives only when no cell runs; otherwise the cell's own answer replaces it.
    std::string result = "no robot cell runs";
    withCell([&](robot::RobotCell& c) { result = c.installJob(jobFileText, true); });
    return result;
}

// Finds the group by its id, not by the group number that setPulses and the pulse readers take.
// The tool number is stored as given; toolCommand does its own checks of range and group kind.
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
    // The optional is tested, not its text, so an override holding an empty string still replaces
    // the generated file. Generating needs only the group count and therefore runs after the lock
    // is released.
    return overridden ? *overridden : robot::generatedParameterFile(groups);
}

void overrideParameterFile(std::optional<std::string> text)
{
    // Passing nullopt removes the override and brings the generated file back. Moving from the
    // captured parameter is fine because withCell runs the lambda at most once.
    withCell([&](robot::RobotCell& c) { c.parameterFileOverride = std::move(text); });
}

// ---- control socket ----------------------------------------------------------------------------------

namespace
{

std::string onOff(bool v)
{
    return v ? "on" : "off";
}

// Matches exactly and with regard to case: "on" and "1" give true, while "ON" or an empty word
// gives nullopt, which flagCommand refuses.
std::optional<bool> parseOnOff(const std::string& word)
{
    if (word == "on" || word == "1" || word == "true")
        return true;
    if (word == "off" || word == "0" || word == "false")
        return false;
    return std::nullopt;
}

// Builds one line of key=value fields separated by blanks. An idle cell's line may end in "job=-
// line=0": the dash keeps the job field from being empty for whoever splits the line.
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

std::string pulsesText(const Pulses& p, size_t axes)
{
    std::ostringstream out;
    // Stops at the shorter of the two lengths, so an axis count larger than the record cannot read
    // past it. With axes = 3 and pulses 10, 20, 30, 0 the text is "10,20,30".
    for (size_t i = 0; i < axes && i < p.size(); ++i)
        out << (i ? "," : "") << p[i];
    return out.str();
}

// The pulses of the group's own axis slots, read under one lock so that both lists are of one moment.
std::string positionCommand(const std::string& groupText)
{
    char* end = nullptr;
    const long groupNo = std::strtol(groupText.c_str(), &end, 10);
    // strtol turns an empty word into 0 with end at the terminator, which would pass for group 0,
    // hence the separate test. A word like "1x" leaves end at the x and is refused too.
    if (groupText.empty() || *end != '\0')
        return "error: pos <group-no>";
    std::string answer;
    int groups = 0;
    withCell(
        [&](robot::RobotCell& c)
        {
            groups = c.groupCount();
            // The range is tested on the long before the cast, so a huge number cannot be cut down
            // to a valid group number. A negative one such as -1 parses, fails here and gets the
            // "no group" answer.
            if (const auto* g =
                    groupNo >= 0 && groupNo < groups ? group(c, static_cast<int>(groupNo)) : nullptr)
            {
                const size_t axes = g->cfg.axes.size();
                answer = "ok cmd=" + pulsesText(g->cmd, axes) + " fb=" + pulsesText(g->fb, axes);
            }
        });
    // An empty answer marks a group that was not found; a successful one starts with "ok".
    if (answer.empty())
        return "error: no group " + groupText + " (the cell has groups 0 to " + std::to_string(groups - 1) +
               ")";
    return answer;
}

// What `inc` takes, in the help and in the refusal of a word it does not know.
const char kIncUsage[] = "inc drop <n> | clamp <pulses> | refuse <code> [<n>]";

std::string robotHelp()
{
    return std::string("robot commands: estop on|off, estop-circuit <1-3> open|closed, hold on|off, "
                       "mode play|teach, remote on|off, cycle continuous|single, servo on|off, "
                       "pfl collision|second|avoid|clear, eco, robot, pos <group-no>, ") +
           kIncUsage + ", tool <group-id> <tool>, job <name>";
}

} // namespace

namespace
{

using detail::answeredOk;
using detail::bareCommand;
using detail::CommandWords;

// A command taking on or off (or 1|0, true|false).
std::string flagCommand(CommandWords& words, void (*set)(bool))
{
    words.expect(words.verb() + " takes on or off");
    const auto on = parseOnOff(words.word());
    // refuse must not return: the call to set below dereferences the optional without another
    // test.
    if (!on)
        words.refuse();
    // Comes before set, so a line refused for its surplus words has not changed the cell.
    words.end();
    set(*on);
    return "ok";
}

// A command of one word from a fixed choice, its usage naming them.
std::string choiceCommand(CommandWords& words, const std::string& usage,
                          std::initializer_list<const char*> choices,
                          const std::function<void(const std::string&)>& act)
{
    words.expect(usage);
    const std::string choice = words.word();
    // Only a listed word gets past this test, so act may compare with one choice and take the
    // remaining one for granted, as the mode and cycle commands do.
    bool known = false;
    for (const char* c : choices)
        known = known || choice == c;
    if (!known)
        words.refuse();
    words.end();
    act(choice);
    return "ok";
}

std::string estopCircuitCommand(CommandWords& words)
{
    words.expect("estop-circuit <1-3> open|closed");
    const auto circuit = static_cast<int>(words.number("the circuit", 1, 3));
    const std::string state = words.word();
    if (state != "open" && state != "closed")
        words.refuse();
    words.end();
    // The flag is true for closed, the opposite sense of the estop command: "estop on" opens all
    // circuits, while "estop-circuit 2 open" opens just the second.
    setEStopCircuit(circuit, state == "closed");
    return "ok";
}

std::string incCommand(CommandWords& words)
{
    const std::string what = words.word();
    if (what == "drop")
    {
        // The usage is narrowed once the second word is known, so that a refusal shows the form of
        // this subcommand and not the whole list.
        words.expect("inc drop <n>");
        // The upper limit of INT32_MAX keeps the cast to int from losing anything. A count of 0 is
        // accepted.
        const auto count = static_cast<int>(words.number("the count", 0, INT32_MAX));
        words.end();
        dropIncrementMoves(count);
        return "ok";
    }
    if (what == "clamp")
    {
        words.expect("inc clamp <pulses>");
        const auto pulses = static_cast<int32_t>(words.number("the pulses", 0, INT32_MAX));
        words.end();
        clampIncrementMoves(pulses);
        return "ok";
    }
    if (what == "refuse")
    {
        words.expect("inc refuse <code> [<n>]");
        const auto code = static_cast<int>(words.number("the code", INT32_MIN, INT32_MAX));
        if (code == QV_INC_MOVE_OK)
            words.refuse("the code must not be 0, the answer of an accepted move");
        // The count may be left out and is then 1: "inc refuse 5" passes code 5 with count 1, "inc
        // refuse 5 3" passes count 3.
        const auto count = static_cast<int>(words.more() ? words.number("the count", 0, INT32_MAX) : 1);
        words.end();
        refuseIncrementMoves(code, count);
        return "ok";
    }
    words.expect(kIncUsage);
    // There is no return after this call, so the function relies on refuse never coming back.
    words.refuse();
}

// The cell's robot groups as "0 for R1, 1 for R2"; only they have a tool.
std::string robotGroupIds(robot::RobotCell& c)
{
    std::vector<std::string> ids;
    for (int no = 0; no < c.groupCount(); ++no)
        if (const auto* g = c.groupByNo(no); g && g->cfg.kind == cell::GroupKind::Robot)
            ids.push_back(std::to_string(g->id) + " for " + g->cfg.name);
    return detail::joined(ids);
}

// The group is looked up and its tool set under one lock, so that what was checked is what is set.
std::string toolCommand(CommandWords& words)
{
    words.expect("tool <group-id> <tool>");
    const std::string groupWord = words.word();
    const std::string toolWord = words.word();
    words.end();
    long long id = -1;
    long long tool = -1;
    // Both words are parsed here but neither is refused yet, since the group is reported first:
    // when the group is unknown and the tool is out of range as well, the answer names the group.
    const bool idIsNumber = detail::wholeNumber(groupWord, 0, INT32_MAX, id);
    const bool toolInRange = detail::wholeNumber(toolWord, 0, cell::kHighestToolNumber, tool);
    bool found = false;
    std::string groups;
    withCell(
        [&](robot::RobotCell& c)
        {
            auto* g = idIsNumber ? c.groupById(static_cast<int>(id)) : nullptr;
            found = g && g->cfg.kind == cell::GroupKind::Robot;
            groups = robotGroupIds(c);
            // Writes only when both words hold good, so a refused command leaves the tool as it
            // was.
            if (found && toolInRange)
                g->tool = static_cast<int>(tool);
        });
    // The refusals wait until withCell has returned, so the lock is already free. The list of
    // groups was collected under that same lock and matches the lookup that failed.
    if (!found)
        words.refuse("no robot group has the id '" + groupWord + "' (the cell's robot groups: " + groups +
                     ")");
    if (!toolInRange)
        words.refuseNumber("the tool", toolWord, 0, cell::kHighestToolNumber);
    return "ok";
}

std::string jobCommand(CommandWords& words)
{
    words.expect("job <name>");
    const std::string name = words.word();
    if (name.empty())
        words.refuse();
    words.end();
    std::optional<std::string> text;
    std::vector<std::string> stored;
    withCell(
        [&](robot::RobotCell& c)
        {
            if (const robot::Job* j = c.job(name))
                text = j->fileText;
            // Taken under the same lock as the lookup, so the list in the error cannot name the
            // job that was just not found.
            stored = c.jobNames();
        });
    // The first line is "ok" and the job text follows unchanged from the second line on.
    if (text)
        return "ok\n" + *text;
    return "error: no job " + name +
           (stored.empty() ? " (no job is stored)" : " (the stored jobs: " + detail::joined(stored) + ")");
}

std::string robotAnswer(CommandWords& words)
{
    const std::string& verb = words.verb();
    if (verb == "estop")
        return flagCommand(words, setEStop);
    if (verb == "hold")
        return flagCommand(words, setExternalHold);
    if (verb == "remote")
        return flagCommand(words, setRemoteMode);
    if (verb == "servo")
        return flagCommand(words, setServoPower);
    if (verb == "estop-circuit")
        return estopCircuitCommand(words);
    if (verb == "mode")
        return choiceCommand(words, "mode play|teach", {"play", "teach"},
                             [](const std::string& m) { setPlayMode(m == "play"); });
    if (verb == "cycle")
        return choiceCommand(words, "cycle continuous|single", {"continuous", "single"},
                             [](const std::string& m) { setContinuousCycle(m == "continuous"); });
    if (verb == "pfl")
        return choiceCommand(words, "pfl collision|second|avoid|clear",
                             {"collision", "second", "avoid", "clear"},
                             [](const std::string& e)
                             {
                                 // Clear needs no test of its own: choiceCommand lets only the
                                 // four listed words through, so what is left here is "clear".
                                 triggerPfl(e == "collision" ? PflEvent::Collision
                                            : e == "second"  ? PflEvent::SecondCollision
                                            : e == "avoid"   ? PflEvent::Avoidance
                                                             : PflEvent::Clear);
                             });
    if (verb == "eco")
        return bareCommand(words, answeredOk(enterEcoMode));
    if (verb == "robot")
        return bareCommand(words, [] { return describe(robotStatus()); });
    if (verb == "pos")
    {
        words.expect("pos <group-no>");
        const std::string groupText = words.word();
        words.end();
        return positionCommand(groupText);
    }
    if (verb == "inc")
        return incCommand(words);
    if (verb == "tool")
        return toolCommand(words);
    if (verb == "job")
        return jobCommand(words);
    // Reached for a verb with no branch above. A new verb needs both an entry in kVerbs and a
    // branch here; with the entry alone it ends in this empty answer.
    return "";
}

std::string everyCommandsHelp()
{
    return robotHelp() + "\n" + runtimeCommand("help");
}

} // namespace

std::string robotCommand(const std::string& line)
{
    static const char* const kVerbs[] = {"estop", "estop-circuit", "hold", "mode", "remote",
                                         "cycle", "servo",         "pfl",  "eco",  "robot",
                                         "pos",   "inc",           "tool", "job",  "robot-help"};
    CommandWords words(line);
    bool mine = false;
    for (const char* v : kVerbs)
        mine = mine || words.verb() == v;
    // An empty answer tells the caller that the verb is not a robot command, which lets
    // executeCommand go on to the runtime commands.
    if (!mine)
        return "";
    // Answered ahead of the cell test, so the help is available without a running cell.
    if (words.verb() == "robot-help")
        return detail::answerOrRefusal([&] { return bareCommand(words, robotHelp); });
    if (!robotCellRunning())
        return "error: no robot cell runs";
    return detail::answerOrRefusal([&] { return robotAnswer(words); });
}

std::string executeCommand(const std::string& line)
{
    CommandWords words(line);
    const std::string verb = words.verb();
    if (verb == "help")
        return detail::answerOrRefusal([&] { return bareCommand(words, everyCommandsHelp); });
    // Robot verbs are tried before runtime verbs, so a verb known to both would be handled by the
    // robot side. robotCommand parses the line anew and does not use the words read here.
    std::string answer = robotCommand(line);
    if (!answer.empty())
        return answer;
    // A runtime command may answer nothing: the console text before anything was printed.
    if (detail::isRuntimeVerb(verb))
        return runtimeCommand(line);
    return "error: unknown command (try help, robot-help)";
}

} // namespace sim
