// Reliable input: messages are handed on strictly in sequence order. Those that arrive early
// wait in a ring of `history` slots; duplicates and messages beyond the window are dropped.
//
// A submessage that comes in FRAGMENTs is glued together in the ring itself: each fragment's
// payload, as it is handed on, moves to the end of what the earlier ones left from the first
// fragment's slot on. A fragment never holds more than its slot, so the glued bytes never reach
// the slot of a message still waiting; when they would run past the end of the ring, the ring is
// turned so that the first fragment's slot comes first.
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
    enum class Assembly
    {
        Pending,  // more fragments to come
        Complete, // the whole submessage is ready
        Dropped,  // too large (or malformed): the whole sample is dropped; ends with its last fragment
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

    // The payload of a FRAGMENT in the message handed on last (from the receive buffer or its
    // slot). limit: the largest whole submessage taken. On Complete `whole` is valid until
    // end_assembly(), which the caller must call once it has read it.
    Assembly add_fragment(const uint8_t* chunk, size_t length, bool last, size_t limit, const uint8_t*& whole,
                          size_t& whole_length);
    // Ends a glued submessage, read or not (also after a gap cut it off).
    void end_assembly();
    bool assembling() const { return assembling_; }

    SeqNum last_handled() const { return last_handled_; }
    size_t ring_bytes() const { return buffer_.size(); }

private:
    size_t index(SeqNum seq) const { return static_cast<uint16_t>(seq + turn_) & (history_ - 1); }
    uint8_t* slot(SeqNum seq) { return buffer_.data() + index(seq) * slot_capacity_; }
    void advance_to(SeqNum seq);
    // A slot a history after the first fragment's lies under the glued fragments.
    bool under_glue(SeqNum seq) const
    {
        return assembling_ && !discarding_ && seq_distance(assembly_first_, seq) >= history_;
    }
    void turn_to_front(SeqNum seq, const uint8_t*& chunk);

    HeapArray<uint8_t> buffer_;
    HeapArray<uint16_t> lengths_; // 0 = empty slot
    uint16_t history_ = 0;
    uint16_t turn_ = 0; // slot of seq s is (s + turn_) mod history
    size_t slot_capacity_ = 0;
    SeqNum last_handled_ = kSeqInitial;
    SeqNum last_announced_ = kSeqInitial;
    SeqNum skip_until_ = kSeqInitial; // heartbeat said nothing before this + 1 will come
    bool assembling_ = false;
    bool discarding_ = false;
    SeqNum assembly_first_ = 0; // the message of the first fragment
    size_t assembly_length_ = 0;
};

} // namespace uxr
