// The process's robot cell as the controller calls see it.
#pragma once

#include <cstdint>

namespace sim::robot
{

class RobotCell;

// Stops the period thread and drops the cell (reset hook, and before a new cell starts).
void stopRobotCellThread();
// Blocks the calling task until the next interpolation period has been completed (a blocking
// point: a deleted task unwinds from here).
void waitForNextPeriod();
// Periods completed since the cell started (read under cellMutex()).
uint64_t announcedCycles();

} // namespace sim::robot
