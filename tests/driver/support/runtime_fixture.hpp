// Shared fixture of the runtime-module tests: a simulated controller with a temporary state
// directory, a private LAN1 subnet whose log broadcasts only this program receives, and helpers to
// run driver code inside a controller task (the fatal check halts the task that fails it).
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sim/control.hpp"

namespace runtime_test
{

// LAN1 address, mask and broadcast of this test program's private subnet (a /30 of 127/8).
struct PrivateLan
{
    std::string address;
    std::string netmask;
    std::string broadcast;
};
PrivateLan privateLan();
PrivateLan privateLanFor(uint32_t pid);

// Receives the driver's log datagrams (port 21789, this program's subnet only).
class LogReceiver
{
public:
    LogReceiver();
    std::optional<std::string> next(std::chrono::milliseconds timeout);
    // Skips lines until one contains the text; returns it.
    std::optional<std::string> waitFor(const std::string& text, std::chrono::milliseconds timeout);
    // Lines received until the time-out passes without a line.
    std::vector<std::string> drain(std::chrono::milliseconds quiet);
    // Lines received within the given time.
    std::vector<std::string> collect(std::chrono::milliseconds duration);

private:
    sim::UdpReceiver receiver_;
};

// The message of a log line without its time stamp (when it has one).
std::string stripStamp(const std::string& line);
// Seconds of the day of a log line's stamp ("YYYY-MM-DD HH:MM:SS.uuuuuu ...").
double stampSeconds(const std::string& line);

struct TaskBody;
struct TaskOutcome
{
    bool finished = false;                 // the function returned
    std::optional<sim::AlarmRecord> fatal; // alarm 8011 was raised (the task halted)
    int taskId = -1;
    std::shared_ptr<TaskBody> body; // for waitForReturn
};
// Runs fn in a controller task and waits until it returns or the fatal check raises 8011.
TaskOutcome runInControllerTask(std::function<void()> fn,
                                std::chrono::milliseconds timeout = std::chrono::milliseconds(3000));
// Waits until the function of a task that had not returned by then returns. What the function wrote
// may be read after a TRUE answer; a log line it sent does not order the reads after its writes.
bool waitForReturn(const TaskOutcome& outcome, std::chrono::milliseconds timeout);

std::optional<sim::AlarmRecord> findAlarm(int number);
std::vector<sim::AlarmRecord> alarmsNumbered(int number);

void writeTextFile(const std::string& path, const std::string& text);
std::optional<std::string> readTextFile(const std::string& path);

class RuntimeTest : public ::testing::Test
{
protected:
    void SetUp() override;
    void TearDown() override;
    // Override to change the controller's settings before it starts.
    virtual void configure(sim::RuntimeSettings& settings) {}
    // Override to start the default robot cell too (parameters, robot state, jobs).
    virtual bool withRobotCell() const { return false; }

    std::string stateDir_;
    std::string sramFolder() const { return sim::driveFolder("QVSRAM1:0"); }
    std::string usbFolder() const { return sim::driveFolder("QVUSB0"); }
};

} // namespace runtime_test
