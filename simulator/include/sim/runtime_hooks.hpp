// Hooks through which the rest of the simulator (the robot cell) attaches to the runtime.
//
// Providers, observers and reset hooks stay registered across reset(); the parameter store is
// cleared by reset() and refilled by whoever starts the controller.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "sim/control.hpp"

namespace sim
{

// ---- system parameters ---------------------------------------------------------------------------
void setSystemParameter(int kind, int groupNo, int number, int32_t value);
bool getSystemParameter(int kind, int groupNo, int number, int32_t& value);
void clearSystemParameters();

enum class ByteTable
{
    S1D, // s1ds
    S2C, // s2cs
    FD,  // fds
    RS   // irs
};
constexpr int kByteTableSize = 4096;
void setTableByte(ByteTable table, int number, uint8_t value);
uint8_t tableByte(ByteTable table, int number);

// ---- I/O image -----------------------------------------------------------------------------------
// A provider computes the signals of an address range from simulator state (nullopt: the stored
// value holds). Called from the reading task, with no runtime lock held.
using SignalProvider = std::function<std::optional<uint16_t>(uint32_t address)>;
int addSignalProvider(uint32_t first, uint32_t last, SignalProvider provider);
void removeSignalProvider(int id);
// Called after every successful write (qvWriteIO or setSignal), with no runtime lock held.
using SignalObserver = std::function<void(uint32_t address, uint16_t value)>;
int addSignalObserver(SignalObserver observer);
void removeSignalObserver(int id);

// ---- alarms --------------------------------------------------------------------------------------
enum class AlarmEvent
{
    AlarmRaised,
    AlarmsReset,
    ErrorRaised,
    ErrorCancelled
};
// Called after the change, with no runtime lock held.
int addAlarmObserver(std::function<void(AlarmEvent event, int number)> observer);
void removeAlarmObserver(int id);

// ---- clock and blocking points -------------------------------------------------------------------
using SteadyTime = std::chrono::steady_clock::time_point;
SteadyTime timeOfTick(uint64_t tick); // when the given tick (as ticks() counts) begins

// Thrown through a deleted task's stack from its blocking call; caught where the task began.
struct TaskDeleted
{
};

// The one way a blocking controller call waits: until ready() (returns true) or the deadline
// (returns false), with `lock` (on cv's mutex) held around ready(). When the calling task is
// deleted meanwhile it throws TaskDeleted. The mutex and cv must outlive every task that waits.
bool blockingWait(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                  const std::function<bool()>& ready, std::optional<SteadyTime> deadline);
// Sleeps until the time (a blocking point as above).
void blockingSleepUntil(SteadyTime until);
// Throws TaskDeleted when the calling task has been deleted.
void deletionPoint();
// The calling thread becomes the interpolation clock: above every task while tasks run real-time.
void realTimeClock();

// ---- failure injection ---------------------------------------------------------------------------
// Counts the call and tells whether it is to fail now; the code given to failCall, if any.
bool shouldFail(const char* callName);
std::optional<int> injectedFailure(const char* callName); // nullopt: do not fail

// ---- reset ---------------------------------------------------------------------------------------
// Runs inside reset(), after every task has stopped.
int addResetHook(std::function<void()> hook);
void removeResetHook(int id);

// ---- console -------------------------------------------------------------------------------------
// A line on the controller console (captured like the application's output).
void consolePrint(const std::string& text);

} // namespace sim
