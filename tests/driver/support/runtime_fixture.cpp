/*
 * Gives each test a fresh simulated controller and the means to watch it from outside. SetUp
 * derives the LAN1 subnet from the process id and LogReceiver listens on the same subnet's
 * broadcast address, so the two must keep using privateLan(). Driver code runs in a controller
 * task while the test thread polls a shared TaskBody and the alarm history, since a task halted by
 * the fatal check does not come back to report. TearDown resets the simulator and then deletes the
 * state directory.
 */
#include "runtime_fixture.hpp"

#include "sim/robot_control.hpp"

#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "quelvo.h"
#include "CommunicationExecutor.h"
#include "ConfigFile.h"
#include "Debug.h"
#include "MemoryAllocation.h"

namespace runtime_test
{

namespace fs = std::filesystem;

PrivateLan privateLanFor(uint32_t pid)
{
    // Linux hands a datagram sent to a loopback address to only one of the sockets bound to it, so
    // two test programs sharing a subnet would take each other's log lines. One /30 per pid, from
    // 2^21 of them in 127.64.0.0-127.191.255.255 (away from the cells' 127.0/16 and from
    // 127.255.255.255, where every program run from a cell file sends its log).
    uint32_t subnet = (127u << 24) + (64u << 16) + ((pid & 0x1fffffu) << 2);
    auto dotted = [](uint32_t a)
    {
        return std::to_string(a >> 24) + "." + std::to_string((a >> 16) & 0xff) + "." +
               std::to_string((a >> 8) & 0xff) + "." + std::to_string(a & 0xff);
    };
    return {dotted(subnet + 1), "255.255.255.252", dotted(subnet + 3)};
}

PrivateLan privateLan()
{
    return privateLanFor(static_cast<uint32_t>(getpid()));
}

LogReceiver::LogReceiver() : receiver_(21789, privateLan().broadcast) {}

std::optional<std::string> LogReceiver::next(std::chrono::milliseconds timeout)
{
    return receiver_.receive(timeout);
}

// The time-out covers the whole search, however many lines are skipped. Skipped lines are consumed
// and cannot be read again.
std::optional<std::string> LogReceiver::waitFor(const std::string& text, std::chrono::milliseconds timeout)
{
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;)
    {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                          std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return std::nullopt;
        std::optional<std::string> line = receiver_.receive(left);
        if (!line)
            return std::nullopt;
        if (line->find(text) != std::string::npos)
            return line;
    }
}

// The quiet time starts again after every line, so the call lasts as long as lines keep arriving
// within it.
std::vector<std::string> LogReceiver::drain(std::chrono::milliseconds quiet)
{
    std::vector<std::string> lines;
    while (std::optional<std::string> line = receiver_.receive(quiet))
        lines.push_back(*line);
    return lines;
}

// Unlike drain, a silent spell does not end this early: it returns when the full duration has
// passed.
std::vector<std::string> LogReceiver::collect(std::chrono::milliseconds duration)
{
    std::vector<std::string> lines;
    auto deadline = std::chrono::steady_clock::now() + duration;
    for (;;)
    {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                          std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return lines;
        if (std::optional<std::string> line = receiver_.receive(left))
            lines.push_back(*line);
    }
}

std::string stripStamp(const std::string& line)
{
    // "YYYY-MM-DD HH:MM:SS.uuuuuu " is 27 characters.
    if (line.size() >= 27 && line[4] == '-' && line[10] == ' ' && line[19] == '.' && line[26] == ' ')
        return line.substr(27);
    return line;
}

// Reads fixed columns: hours at 11, minutes at 14, seconds with their fraction at 17. A stamp of
// 01:02:03.500000 gives 3723.5. The line must carry a stamp, and the value starts again from 0 at
// midnight.
double stampSeconds(const std::string& line)
{
    return std::stoi(line.substr(11, 2)) * 3600.0 + std::stoi(line.substr(14, 2)) * 60.0 +
           std::stod(line.substr(17, 9));
}

struct TaskBody
{
    std::function<void()> fn;
    // Set after fn returns. The atomic store makes what fn wrote visible to a thread that reads
    // true here.
    std::atomic<bool> finished{false};
};

namespace
{

// The task and the waiter share the body: a task halted for good holds it on its stack until it is
// deleted (the stack unwinds), a finished one lets go at once, and the waiter when it returns.
void taskEntry(QV_TASK_ARG share, QV_TASK_ARG, QV_TASK_ARG, QV_TASK_ARG, QV_TASK_ARG, QV_TASK_ARG,
               QV_TASK_ARG, QV_TASK_ARG, QV_TASK_ARG, QV_TASK_ARG)
{
    std::unique_ptr<std::shared_ptr<TaskBody>> handed(reinterpret_cast<std::shared_ptr<TaskBody>*>(share));
    std::shared_ptr<TaskBody> body = std::move(*handed);
    // Frees the heap holder before fn runs, leaving the local body as the task's one reference.
    handed.reset();
    body->fn();
    body->finished = true;
}
} // namespace

// The outcome tells three endings apart: finished is set when fn returned, fatal when alarm 8011
// was found, and neither on a time-out or when no task could be created (taskId is then -1). After
// a time-out fn may still be running, so whatever it captured by reference must outlive it.
TaskOutcome runInControllerTask(std::function<void()> fn, std::chrono::milliseconds timeout)
{
    auto body = std::make_shared<TaskBody>();
    body->fn = std::move(fn);
    // A task argument is a plain integer, so the shared pointer travels as the address of a heap
    // copy that the task takes over.
    auto* share = new std::shared_ptr<TaskBody>(body);
    TaskOutcome outcome;
    outcome.body = body;
    outcome.taskId =
        qvCreateTask(3, 0, taskEntry, reinterpret_cast<QV_TASK_ARG>(share), 0, 0, 0, 0, 0, 0, 0, 0, 0);
    if (outcome.taskId == -1)
    {
        // No task exists to take the holder over, so it is released here.
        delete share;
        return outcome;
    }

    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline)
    {
        if (body->finished)
        {
            outcome.finished = true;
            return outcome;
        }
        // The assignment is intended: it stores the alarm and tests whether there was one. It
        // searches the whole history, so an 8011 raised earlier in the same test counts too.
        if ((outcome.fatal = findAlarm(8011)))
            return outcome;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return outcome;
}

// An outcome without a body gives false at once. One whose task was never created has a body that
// never finishes, so it gives false after the time-out.
bool waitForReturn(const TaskOutcome& outcome, std::chrono::milliseconds timeout)
{
    if (!outcome.body)
        return false;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!outcome.body->finished)
    {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// Returns the first match in history order, whatever its subcode; alarmsNumbered below returns all
// of them for tests that count.
std::optional<sim::AlarmRecord> findAlarm(int number)
{
    for (const sim::AlarmRecord& alarm : sim::alarmHistory())
    {
        if (alarm.number == number)
            return alarm;
    }
    return std::nullopt;
}

std::vector<sim::AlarmRecord> alarmsNumbered(int number)
{
    std::vector<sim::AlarmRecord> found;
    for (const sim::AlarmRecord& alarm : sim::alarmHistory())
    {
        if (alarm.number == number)
            found.push_back(alarm);
    }
    return found;
}

void writeTextFile(const std::string& path, const std::string& text)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

// Gives nullopt when the file cannot be opened and an empty string when it is empty, so a test can
// tell the two apart.
std::optional<std::string> readTextFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return std::nullopt;
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

void RuntimeTest::SetUp()
{
    // A writable array, because mkdtemp replaces the X characters in place.
    char pattern[] = "/tmp/velarix2-runtime-XXXXXX";
    const char* dir = mkdtemp(pattern);
    ASSERT_NE(dir, nullptr);
    stateDir_ = dir;

    sim::cell::CellConfig cell = sim::cell::defaultCell();
    sim::RuntimeSettings settings =
        withRobotCell() ? sim::runtimeSettingsFor(cell, stateDir_) : sim::RuntimeSettings{};
    // Needed for the branch without a robot cell, whose settings start from defaults.
    settings.stateDir = stateDir_;
    PrivateLan lan = privateLan();
    settings.lan1.address = lan.address;
    settings.lan1.netmask = lan.netmask;
    settings.lan1.mac = {0x02, 0x51, 0x56, 0x1a, 0x2b, 0x3c};
    // Runs after the defaults are filled in and before the start, so an override has the last
    // word, as when CycleTest moves LAN2 to 127.0.0.2.
    configure(settings);
    sim::start(settings);
    if (withRobotCell())
        sim::startRobotCell(cell);

    // Module state that outlives a controller restart inside one test program.
    ros_DebugSocket = -1;
    // Opened now, so that a failure injected by a test hits the call under test, not the log.
    Ros_Debug_Init();
    g_Ros_Communication_AgentIsConnected = FALSE;
    // Leaves every configuration field zero, so a test sets the ones it depends on, such as
    // userlan_monitor_port.
    memset(&g_nodeConfigSettings, 0, sizeof(g_nodeConfigSettings));
    Ros_Allocation_Initialize(&g_velarix2_Allocator);
}

void RuntimeTest::TearDown()
{
    // The simulator is reset before its state directory disappears. The error_code overload keeps
    // a failed removal from throwing out of the teardown.
    sim::reset();
    std::error_code error;
    fs::remove_all(stateDir_, error);
}

} // namespace runtime_test
