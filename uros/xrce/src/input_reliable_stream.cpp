/*
 * Puts the messages of a reliable stream back into sequence order and glues fragmented submessages
 * together inside the same ring. A caller gives each arriving message to receive(), processes it
 * at once when it is in order, then drains next() until it returns None. on_heartbeat() lets
 * next() step over numbers that will not come, and acknack() reports what is still missing. They
 * share last_handled_, the newest number handed on; add_fragment() reads it too, so a fragment
 * must be added before a later message is handed on.
 */
#include "input_reliable_stream.hpp"

#include <algorithm>
#include <cstring>

namespace uxr
{

bool InputReliableStream::init(uint16_t history, size_t slot_capacity)
{
    // index() masks with history - 1, which works as a modulo just for powers of two; the upper
    // bound keeps the window within half the sequence range.
    if (history == 0 || (history & (history - 1)) != 0 || history > 0x8000)
    {
        return false;
    }
    history_ = history;
    slot_capacity_ = slot_capacity;
    // A slot is read only while its length says it holds a message.
    if (!buffer_.allocate_unfilled(size_t(history) * slot_capacity) || !lengths_.allocate(history))
    {
        return false;
    }
    reset();
    return true;
}

void InputReliableStream::reset()
{
    last_handled_ = kSeqInitial;
    last_announced_ = kSeqInitial;
    skip_until_ = kSeqInitial;
    turn_ = 0;
    end_assembly();
    for (size_t i = 0; i < history_; ++i)
    {
        lengths_[i] = 0;
    }
}

InputReliableStream::Arrival InputReliableStream::receive(SeqNum seq, const uint8_t* message, size_t length)
{
    if (!seq_less(last_handled_, seq))
    {
        return Arrival::Duplicate;
    }
    if (seq_distance(last_handled_, seq) > history_)
    {
        return Arrival::OutOfWindow;
    }
    // Raised even if the message is refused further down, so that acknack() asks for it again.
    if (seq_less(last_announced_, seq))
    {
        last_announced_ = seq;
    }
    if (seq == seq_add(last_handled_, 1))
    {
        advance_to(seq);
        // An earlier stored copy may still sit here; left in place, it would later pass for the
        // message one history further on, which shares the slot.
        lengths_[index(seq)] = 0;
        return Arrival::InOrder;
    }
    // With a history of 4 and the first fragment at 10, message 14 maps to the slot of 10, where
    // the glued bytes begin.
    if (under_glue(seq))
    {
        return Arrival::OutOfWindow;
    }
    if (lengths_[index(seq)] != 0)
    {
        return Arrival::Duplicate;
    }
    if (length == 0 || length > slot_capacity_)
    {
        return Arrival::OutOfWindow;
    }
    std::memcpy(slot(seq), message, length);
    lengths_[index(seq)] = static_cast<uint16_t>(length);
    return Arrival::Stored;
}

InputReliableStream::Next InputReliableStream::next(const uint8_t*& message, size_t& length)
{
    SeqNum seq = seq_add(last_handled_, 1);
    size_t i = index(seq);
    if (lengths_[i] != 0)
    {
        advance_to(seq);
        message = slot(seq);
        length = lengths_[i];
        lengths_[i] = 0;
        return Next::Message;
    }
    if (seq_less(last_handled_, skip_until_))
    {
        advance_to(seq);
        return Next::Gap;
    }
    return Next::None;
}

// skip_until_ never falls behind, so that serial comparisons with it stay meaningful.
void InputReliableStream::advance_to(SeqNum seq)
{
    last_handled_ = seq;
    if (!seq_less(last_handled_, skip_until_))
    {
        skip_until_ = last_handled_;
    }
}

void InputReliableStream::on_heartbeat(SeqNum first, SeqNum last)
{
    if (seq_less(last_handled_, last) && seq_distance(last_handled_, last) <= 0x7FFF &&
        seq_less(last_announced_, last))
    {
        last_announced_ = last;
    }
    SeqNum before_first = seq_sub(first, 1);
    if (!seq_less(last_handled_, before_first))
    {
        return;
    }
    if (seq_distance(last_handled_, before_first) > history_)
    {
        // Far beyond anything stored: the agent restarted its stream; start over from there.
        for (size_t i = 0; i < history_; ++i)
        {
            lengths_[i] = 0;
        }
        // One short of the gap's end, so next() reports a single Gap for the whole jump. With a
        // history of 4, last handled 10 and first = 100, this becomes 98; next() skips 99 and then
        // expects 100.
        last_handled_ = seq_sub(before_first, 1);
    }
    skip_until_ = before_first;
    if (seq_less(last_announced_, before_first))
    {
        last_announced_ = before_first;
    }
}

void InputReliableStream::acknack(SeqNum& first_unacked, uint16_t& nack_bitmap) const
{
    first_unacked = seq_add(last_handled_, 1);
    nack_bitmap = 0;
    uint16_t window = history_ < 16 ? history_ : 16;
    for (uint16_t i = 0; i < window; ++i)
    {
        SeqNum seq = seq_add(first_unacked, i);
        if (!seq_less_equal(seq, last_announced_))
        {
            break;
        }
        // With 10 handled on, 12 stored and 13 announced, first_unacked is 11 and bits 0 and 2 are
        // set, giving 5.
        bool stored = lengths_[index(seq)] != 0 && !under_glue(seq);
        if (!stored && !seq_less_equal(seq, skip_until_))
        {
            nack_bitmap = static_cast<uint16_t>(nack_bitmap | (1u << i));
        }
    }
}

// ============================================================================ reassembly

InputReliableStream::Assembly InputReliableStream::add_fragment(const uint8_t* chunk, size_t length,
                                                                bool last, size_t limit,
                                                                const uint8_t*& whole, size_t& whole_length)
{
    if (!assembling_)
    {
        assembling_ = true;
        discarding_ = false;
        assembly_first_ = last_handled_;
        assembly_length_ = 0;
    }
    // The glued bytes must stay in front of the next message's slot and inside the ring.
    size_t held = size_t(seq_distance(assembly_first_, last_handled_)) + 1;
    size_t end = assembly_length_ + length;
    if (!discarding_ && (end > limit || end > buffer_.size() || end > held * slot_capacity_))
    {
        // Stays set until the last fragment, so the remaining ones are swallowed instead of
        // starting a new submessage.
        discarding_ = true;
    }
    if (!discarding_)
    {
        // With 4 slots of 100 bytes, a first fragment in slot 3 and 180 glued bytes, the run would
        // end at 480, past the ring's 400.
        if (index(assembly_first_) * slot_capacity_ + end > buffer_.size())
        {
            turn_to_front(assembly_first_, chunk);
        }
        // The regions may overlap, because a fragment's payload can already lie in the slot it is
        // glued into.
        std::memmove(slot(assembly_first_) + assembly_length_, chunk, length);
        assembly_length_ = end;
    }
    if (!last)
    {
        return Assembly::Pending;
    }
    if (discarding_)
    {
        end_assembly();
        return Assembly::Dropped;
    }
    // assembling_ stays set, so receive() keeps refusing messages that map onto these bytes until
    // end_assembly().
    whole = slot(assembly_first_);
    whole_length = assembly_length_;
    return Assembly::Complete;
}

void InputReliableStream::end_assembly()
{
    assembling_ = false;
    discarding_ = false;
    assembly_length_ = 0;
}

// Turns the ring (bytes and lengths alike) so that seq's slot comes first; a chunk inside the
// ring moves with it.
void InputReliableStream::turn_to_front(SeqNum seq, const uint8_t*& chunk)
{
    size_t shift = index(seq);
    size_t bytes = shift * slot_capacity_;
    uint8_t* base = buffer_.data();
    if (chunk >= base && chunk < base + buffer_.size())
    {
        size_t at = size_t(chunk - base);
        // With 4 slots of 100 bytes and slot 3 turned to the front, a chunk at offset 12 moves to
        // (12 + 400 - 300) % 400 = 112.
        chunk = base + (at + buffer_.size() - bytes) % buffer_.size();
    }
    std::rotate(base, base + bytes, base + buffer_.size());
    std::rotate(lengths_.data(), lengths_.data() + shift, lengths_.data() + history_);
    turn_ = static_cast<uint16_t>(turn_ - shift);
}

} // namespace uxr
