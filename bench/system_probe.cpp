/*
 * Measures how long the increment task works in each interpolation cycle and how many cycles it
 * misses. The linker sends the two controller calls to the __wrap_ functions, which make the real
 * call first and then report to the one shared CycleProbe. announced() opens a cycle and moved()
 * closes it; one mutex guards the state, so another thread can read the figures meanwhile.
 */
#include "system_probe.hpp"

#include "quelvo_robot.h"
#include "sim/control.hpp"
#include "sim/robot_control.hpp"

namespace velarix2::bench
{

CycleProbe& CycleProbe::instance()
{
    static CycleProbe probe;
    return probe;
}

void CycleProbe::announced(uint64_t interpolationCycle, int taskId)
{
    std::lock_guard<std::mutex> lock(mutex_);
    cycleStart_ = Clock::now();
    // Each connection pass has its own increment task; the time between two of them is no miss.
    if (taskId != taskId_)
    {
        taskId_ = taskId;
        lastCycle_ = 0;
    }
    // Zero means there is no earlier cycle to compare with. Going from cycle 100 to 103 adds 103 -
    // 100 - 1 = 2 missed periods.
    if (lastCycle_ != 0 && interpolationCycle > lastCycle_ + 1)
        missed_ += interpolationCycle - lastCycle_ - 1;
    lastCycle_ = interpolationCycle;
    announces_++;
}

void CycleProbe::moved()
{
    // The time is taken before the lock, so waiting for a reader does not count as work.
    const auto now = Clock::now();
    std::lock_guard<std::mutex> lock(mutex_);
    if (recording_)
        workUs_.push_back(std::chrono::duration<double, std::micro>(now - cycleStart_).count());
}

void CycleProbe::record(bool on)
{
    std::lock_guard<std::mutex> lock(mutex_);
    recording_ = on;
}

std::vector<double> CycleProbe::work()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return workUs_;
}

uint64_t CycleProbe::missed()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return missed_;
}

uint64_t CycleProbe::announces()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return announces_;
}

} // namespace velarix2::bench

extern "C"
{
    int __real_qvClkAnnounce(int clkNo);
    int __real_qvExRcsIncrementMove(const QV_INC_MOVE_SEND_DATA* request);

    int __wrap_qvClkAnnounce(int clkNo)
    {
        int result = __real_qvClkAnnounce(clkNo);
        velarix2::bench::CycleProbe::instance().announced(sim::interpolationCycles(), sim::currentTaskId());
        return result;
    }

    int __wrap_qvExRcsIncrementMove(const QV_INC_MOVE_SEND_DATA* request)
    {
        int result = __real_qvExRcsIncrementMove(request);
        velarix2::bench::CycleProbe::instance().moved();
        return result;
    }
}
