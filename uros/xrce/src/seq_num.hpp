// 16-bit sequence numbers compared with serial-number arithmetic.
#pragma once

#include <cstdint>

namespace uxr
{

using SeqNum = uint16_t;

// The value a stream's "last" counters start from, so that the first message is 0.
constexpr SeqNum kSeqInitial = 0xFFFF;

inline SeqNum seq_add(SeqNum seq, uint16_t increment)
{
    return static_cast<SeqNum>(seq + increment);
}
inline SeqNum seq_sub(SeqNum seq, uint16_t decrement)
{
    return static_cast<SeqNum>(seq - decrement);
}
// How far b lies after a (modulo 65536).
inline uint16_t seq_distance(SeqNum a, SeqNum b)
{
    return static_cast<uint16_t>(b - a);
}
// a < b when b is 1..32767 steps after a.
inline bool seq_less(SeqNum a, SeqNum b)
{
    uint16_t d = seq_distance(a, b);
    return d != 0 && d < 0x8000;
}
inline bool seq_less_equal(SeqNum a, SeqNum b)
{
    return a == b || seq_less(a, b);
}

} // namespace uxr
