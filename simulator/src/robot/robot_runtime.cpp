// The process's robot cell: its start from a cell, its period thread, and its attachment to the
// runtime (parameter store, status-input providers, alarm observer, reset hook).
#include <time.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <type_traits>

#include "cell/parameters.hpp"
#include "robot/robot_cell.hpp"
#include "robot/robot_runtime.hpp"
#include "sim/runtime_hooks.hpp"

namespace sim::robot
{
namespace
{

// cell and announced are guarded by cellMutex. config is replaced just after the old period thread
// has been joined, which lets the new thread read it without the lock; stop is atomic because that
// thread polls it unlocked.
struct Holder
{
    std::unique_ptr<RobotCell> cell;
    cell::CellConfig config;
    uint64_t announced = 0; // periods completed, side effects applied
    std::atomic<bool> stop{false};
    std::thread thread;
    bool attached = false;
};

Holder& holder()
{
    static Holder h;
    return h;
}

// Status inputs the robot state computes, as address ranges.
const std::pair<uint32_t, uint32_t> kStatusRanges[] = {
    {50052, 50054}, {50070, 50071}, {50073, 50073}, {50727, 50727}, {80011, 80011},
    {80025, 80027}, {81702, 81703}, {15120, 15120}, {15124, 15125},
};

// The registrations outlast a single cell, so the flag keeps a second startRobotCell from adding
// them again. The callbacks look up the current cell on each call instead of capturing one, and so
// keep working after it is replaced.
void attachOnce()
{
    Holder& h = holder();
    if (h.attached)
        return;
    h.attached = true;
    for (const auto& r : kStatusRanges)
        addSignalProvider(r.first, r.second,
                          [](uint32_t address) -> std::optional<uint16_t>
                          {
                              // Reading one of these inputs takes cellMutex, so code that already
                              // holds it must not read them through the runtime.
                              std::lock_guard<std::mutex> lock(cellMutex());
                              RobotCell* c = currentCell();
                              return c ? c->statusInput(address) : std::nullopt;
                          });
    addAlarmObserver(
        [](AlarmEvent event, int)
        {
            std::lock_guard<std::mutex> lock(cellMutex());
            RobotCell* c = currentCell();
            if (!c)
                return;
            // An alarm drops servo power at once; an error only stops the job.
            if (event == AlarmEvent::AlarmRaised)
                c->forceServo(false);
            if (event == AlarmEvent::ErrorRaised)
                c->pauseForFault();
        });
    addResetHook([] { stopRobotCellThread(); });
}

// Speed-feedback registers: each axis's signed 32-bit speed in two 16-bit M registers, low word
// first, at the registers the parameters name (only while speed feedback is on).
void speedRegisterWrites(int groupNo, const std::array<int32_t, 8>& values, SignalWrites& writes)
{
    // Group numbers start at 0 here and at 1 in the parameter store, hence the + 1. A parameter
    // that cannot be read counts as feedback off.
    int32_t enabled = 0;
    if (!getSystemParameter(cell::kS1CxG, groupNo + 1, cell::kSpeedFeedbackParam, enabled) || enabled != 2)
        return;
    for (int i = 0; i < 8; ++i)
    {
        int32_t reg = 0;
        if (!getSystemParameter(cell::kS1CxG, groupNo + 1, cell::kSpeedRegisterParam + i, reg) || reg <= 0)
            continue;
        // The unsigned copy keeps the bit pattern of negative speeds. With reg = 100, a speed of
        // -2 is 0xFFFFFFFE, so 0xFFFE goes to 1000100 and 0xFFFF to 1000101.
        const uint32_t v = static_cast<uint32_t>(values[static_cast<size_t>(i)]);
        writes.emplace_back(1000000u + static_cast<uint32_t>(reg), static_cast<uint16_t>(v & 0xffffu));
        writes.emplace_back(1000001u + static_cast<uint32_t>(reg), static_cast<uint16_t>(v >> 16));
    }
}

// Sleeps to `when` on the host's monotonic clock by absolute deadlines, so a late wake-up does not
// shift the ticks after it. False when a stop came first; it is seen within one slice.
bool sleepUntilUnlessStopped(const Holder& h, SteadyTime when)
{
    // Bounds how long stopRobotCellThread waits in its join when the next deadline is far off.
    constexpr auto kSlice = std::chrono::milliseconds(20);
    // The deadline is handed to clock_nanosleep as a CLOCK_MONOTONIC time, so its epoch must be
    // that of steady_clock.
    static_assert(std::is_same_v<SteadyTime::clock, std::chrono::steady_clock>);
    for (;;)
    {
        if (h.stop.load())
            return false;
        const SteadyTime now = std::chrono::steady_clock::now();
        if (now >= when)
            return true;
        const auto wake = std::chrono::duration_cast<std::chrono::nanoseconds>(
                              std::min(when, now + kSlice).time_since_epoch())
                              .count();
        timespec at{};
        at.tv_sec = static_cast<time_t>(wake / 1000000000);
        at.tv_nsec = static_cast<long>(wake % 1000000000);
        ::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr); // a signal: go round again
    }
}

void periodLoop()
{
    Holder& h = holder();
    realTimeClock();
    const double tickMs = settings().tickMs > 0 ? settings().tickMs : 1.0;
    // Converts the period to whole ticks: 4 ms at 0.5 ms per tick gives 8. The minimum of 1 keeps
    // the division below from dividing by zero when the period rounds to nothing.
    const uint64_t periodTicks = std::max<uint64_t>(
        1, static_cast<uint64_t>(std::llround(h.config.runtime.interpolationPeriodMs / tickMs)));
    // The first multiple of the period strictly after now: with a period of 4, tick 10 gives 12
    // and tick 12 gives 16.
    uint64_t next = (ticks() / periodTicks + 1) * periodTicks;
    for (;;)
    {
        if (!sleepUntilUnlessStopped(h, timeOfTick(next)))
            return;
        const bool alarm = hasAlarm();
        const bool error = hasError();
        SignalWrites writes;
        std::vector<std::array<int32_t, 8>> speeds;
        {
            // The step and the speeds are taken under one lock, so they belong to the same period.
            // The register and signal calls follow after its release, because the status providers
            // take the same lock.
            std::lock_guard<std::mutex> lock(cellMutex());
            h.cell->step(alarm, error, writes);
            for (int g = 0; g < h.cell->groupCount(); ++g)
                speeds.push_back(h.cell->speedFeedbackValues(g));
        }
        for (size_t g = 0; g < speeds.size(); ++g)
            speedRegisterWrites(static_cast<int>(g), speeds[g], writes);
        for (const auto& w : writes)
            setSignal(w.first, w.second);
        {
            // The job state and the count change together, and after the signal writes. Raising
            // the count earlier would let a waiter go on before the outputs of its period are set.
            std::lock_guard<std::mutex> lock(cellMutex());
            h.cell->publishJobState();
            ++h.announced;
        }
        cycleCondition().notify_all();
        next += periodTicks;
        // After a long stall (a debugger, a loaded host) pick up the clock instead of racing it.
        if (timeOfTick(next) + std::chrono::milliseconds(100) < std::chrono::steady_clock::now())
            next = (ticks() / periodTicks + 1) * periodTicks;
    }
}

void fillParameters(const cell::CellConfig& cell)
{
    const cell::ParameterSet p = cell::deriveParameters(cell);
    for (const auto& v : p.values)
        setSystemParameter(std::get<0>(v.first), std::get<1>(v.first), std::get<2>(v.first), v.second);
    // The order must match the index order of p.tables, since the loop pairs the two by position.
    const ByteTable tables[] = {ByteTable::S1D, ByteTable::S2C, ByteTable::FD, ByteTable::RS};
    for (size_t t = 0; t < 4; ++t)
        for (size_t n = 0; n < cell::kTableSize && n < static_cast<size_t>(kByteTableSize); ++n)
            setTableByte(tables[t], static_cast<int>(n), p.tables[t][n]);
}

std::array<uint8_t, 6> parseMac(const std::string& text)
{
    std::array<uint8_t, 6> mac{};
    unsigned v[6];
    // Fewer than six fields throws. runtimeSettingsFor runs before start() in startCell, so a
    // malformed address stops the launch before the runtime is started.
    if (std::sscanf(text.c_str(), "%x:%x:%x:%x:%x:%x", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5]) != 6)
        throw std::runtime_error("malformed MAC address '" + text + "'");
    for (size_t i = 0; i < 6; ++i)
        mac[i] = static_cast<uint8_t>(v[i]);
    return mac;
}

// Empty fields in the cell file keep the default, so a cell needs to name just what differs.
NicSettings nicSettings(const cell::Nic& n, const NicSettings& defaults)
{
    NicSettings s = defaults;
    if (!n.address.empty())
        s.address = n.address;
    if (!n.netmask.empty())
        s.netmask = n.netmask;
    if (!n.gateway.empty())
        s.gateway = n.gateway;
    if (!n.mac.empty())
        s.mac = parseMac(n.mac);
    return s;
}

} // namespace

RobotCell* currentCell()
{
    return holder().cell.get();
}

uint64_t announcedCycles()
{
    return holder().announced;
}

// The join happens without cellMutex, because the loop takes that lock in each period and could
// not finish otherwise. The cell is destroyed after the join, since the loop uses it without a
// null check. Must not be called from the period thread, which cannot join itself. With no thread
// running it is harmless to call.
void stopRobotCellThread()
{
    Holder& h = holder();
    h.stop = true;
    if (h.thread.joinable())
        h.thread.join();
    {
        std::lock_guard<std::mutex> lock(cellMutex());
        h.cell.reset();
        h.stop = false;
    }
    // Wakes tasks waiting for a period, whose conditions then see that the cell is gone.
    cycleCondition().notify_all();
}

void waitForNextPeriod()
{
    Holder& h = holder();
    std::unique_lock<std::mutex> lock(cellMutex());
    if (!h.cell)
    {
        // Released before sleeping, so that another thread can start a cell meanwhile.
        lock.unlock();
        // No cell: the default period of 4 ticks keeps a caller's loop paced all the same.
        blockingSleepUntil(timeOfTick((ticks() / 4 + 1) * 4));
        return;
    }
    // Compared for inequality, so a count set back to 0 by a new cell also ends the wait, as does
    // the removal of the cell.
    const uint64_t seen = h.announced;
    blockingWait(
        lock, cycleCondition(), [&] { return h.announced != seen || !h.cell; }, std::nullopt);
}

} // namespace sim::robot

namespace sim
{

RuntimeSettings runtimeSettingsFor(const cell::CellConfig& cell, const std::string& stateDir)
{
    RuntimeSettings s;
    s.tickMs = cell.runtime.tickMs;
    s.heapBytes = cell.runtime.heapBytes;
    s.systemVersion = cell.runtime.systemVersion;
    s.lan1 = robot::nicSettings(cell.runtime.lan1, s.lan1);
    s.lan2 = robot::nicSettings(cell.runtime.lan2, s.lan2);
    s.stateDir = stateDir;
    s.realTime = cell.runtime.realTime;
    return s;
}

void startCell(const cell::CellConfig& cell, const std::string& stateDir)
{
    start(runtimeSettingsFor(cell, stateDir));
    startRobotCell(cell);
}

void startCellFile(const std::string& cellFile, const std::string& stateDir)
{
    startCell(cell::readCellFile(cellFile), stateDir);
}

void startRobotCell(const cell::CellConfig& cell)
{
    using namespace robot;
    // The old thread must be gone before the parameters and config are replaced. The new thread
    // starts last, because periodLoop reads config and cell at once and expects both to be set.
    attachOnce();
    stopRobotCellThread();
    robot::fillParameters(cell);
    Holder& h = holder();
    {
        std::lock_guard<std::mutex> lock(cellMutex());
        h.config = cell;
        h.cell = std::make_unique<RobotCell>(cell);
        h.announced = 0;
    }
    h.thread = std::thread(periodLoop);
}

void stopRobotCell()
{
    robot::stopRobotCellThread();
}

bool robotCellRunning()
{
    std::lock_guard<std::mutex> lock(robot::cellMutex());
    return robot::currentCell() != nullptr;
}

// Refers to the holder's own copy, which the next startRobotCell overwrites in place. It remains
// filled after a stop, since that resets just the cell object.
const cell::CellConfig& currentCellConfig()
{
    return robot::holder().config;
}

} // namespace sim
