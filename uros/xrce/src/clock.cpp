/*
 * Reads the POSIX clocks: monotonic time for measuring intervals, realtime for the date.
 */
#include "port.hpp"

#include <time.h>

namespace uxr
{

int64_t monotonic_millis()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

uint32_t monotonic_micros()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // The cast wraps about every 71.6 minutes (2^32 microseconds), so compare readings by unsigned
    // difference.
    return static_cast<uint32_t>(uint64_t(ts.tv_sec) * 1000000u + uint64_t(ts.tv_nsec) / 1000u);
}

int64_t realtime_nanos()
{
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return int64_t(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

} // namespace uxr
