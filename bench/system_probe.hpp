// Timing of the driver's increment task, fed by link-time wrappers of its two controller calls
// (system_probe.cpp; link with -Wl,--wrap=qvClkAnnounce -Wl,--wrap=qvExRcsIncrementMove).
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <vector>

namespace velarix2::bench
{

class CycleProbe
{
public:
    static CycleProbe& instance();

    void announced(uint64_t interpolationCycle, int taskId); // qvClkAnnounce has returned
    void moved();                                            // qvExRcsIncrementMove has returned

    // While recording, the work of every cycle with a move is kept (microseconds from the return
    // of qvClkAnnounce to the return of qvExRcsIncrementMove).
    void record(bool on);
    std::vector<double> work();
    // Interpolation periods that passed while the task was not waiting for them.
    uint64_t missed();
    uint64_t announces();

private:
    using Clock = std::chrono::steady_clock;
    std::mutex mutex_;
    Clock::time_point cycleStart_{};
    int taskId_ = 0;
    uint64_t lastCycle_ = 0;
    uint64_t missed_ = 0;
    uint64_t announces_ = 0;
    bool recording_ = false;
    std::vector<double> workUs_;
};

} // namespace velarix2::bench
