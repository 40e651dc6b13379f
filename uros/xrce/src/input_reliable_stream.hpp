// Reliable input: messages are handed on strictly in sequence order. Those that arrive early
// wait in a ring of `history` slots; duplicates and messages beyond the window are dropped.
#pragma once

#include "port.hpp"
#include "seq_num.hpp"

#include <cstddef>
#include <cstdint>

namespace uxr
{

class InputReliableStream
{
public:
    enum class Arrival
    {
        InOrder,     // the next expected one: process it now, then drain next()
        Stored,      // early: kept until the gap before it is filled
        Duplicate,   // already handed on or already stored
        OutOfWindow, // too far ahead to keep
    };
    enum class Next
    {
        None,    // nothing more in order
        Message, // a stored message is next in order
        Gap,     // a message the agent gave up on was skipped
    };

    bool init(uint16_t history, size_t slot_capacity);
    void reset();

    Arrival receive(SeqNum seq, const uint8_t* message, size_t length);
    // Hands on what has become in order (stored messages, and gaps the agent skipped).
    // A returned message stays valid until the next call on this stream.
    Next next(const uint8_t*& message, size_t& length);
    // HEARTBEAT: the agent holds first..last; anything before first is never coming.
    void on_heartbeat(SeqNum first, SeqNum last);
    // ACKNACK contents: first not yet handed on, and bit i = first + i is missing.
    void acknack(SeqNum& first_unacked, uint16_t& nack_bitmap) const;

    SeqNum last_handled() const { return last_handled_; }

private:
    size_t index(SeqNum seq) const { return seq & (history_ - 1); }
    void advance_to(SeqNum seq);

    HeapArray<uint8_t> buffer_;
    HeapArray<uint16_t> lengths_; // 0 = empty slot
    uint16_t history_ = 0;
    size_t slot_capacity_ = 0;
    SeqNum last_handled_ = kSeqInitial;
    SeqNum last_announced_ = kSeqInitial;
    SeqNum skip_until_ = kSeqInitial; // heartbeat said nothing before this + 1 will come
};

} // namespace uxr
