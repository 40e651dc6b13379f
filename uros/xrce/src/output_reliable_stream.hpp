// Reliable output: a ring of `history` message slots. A slot accepts submessages until it is
// sent; a submessage too large for one slot is cut into FRAGMENTs, one per fresh slot. Slots
// stay until the agent acknowledges them and are resent when it reports them missing.
#pragma once

#include "port.hpp"
#include "seq_num.hpp"
#include "wire.hpp"

namespace uxr
{

class OutputReliableStream
{
public:
    bool init(uint16_t history, size_t slot_capacity, uint8_t session_id, uint32_t key, uint8_t stream_raw);
    void reset();

    // Buffers one submessage (payload = concatenation of parts). last_seq gets the sequence
    // number of the slot holding its last byte. false when the history has no room for it.
    bool append(uint8_t id, uint8_t flags, const Span* parts, size_t count, SeqNum& last_seq);

    // The next written slot not yet sent, while fewer than max_in_flight are unacknowledged.
    bool next_to_send(uint16_t max_in_flight, const uint8_t*& data, size_t& length);

    // ACKNACK from the agent: frees everything before first_unacked; `resend` is called for each
    // sent slot the bitmap reports missing. Returns how many were resent. The agent acknowledges
    // every message it gets, so one loss is reported by many ACKNACKs in a row: a slot is resent
    // once per round, and a round ends when the acknowledgement advances or a HEARTBEAT goes out.
    template <typename Resend> int on_acknack(SeqNum first_unacked, uint16_t nack_bitmap, Resend&& resend);

    // round_ + 1 is stored as the mark; it never wraps to 0, the "not resent" mark.
    void new_round() { round_ = static_cast<uint16_t>(round_ == 0xFFFE ? 0 : round_ + 1); }

    // Sent but unacknowledged range, for a HEARTBEAT. false when everything sent is acknowledged.
    bool unacked_range(SeqNum& first, SeqNum& last) const;

    bool all_acknowledged() const { return last_acked_ == last_written_; }
    bool is_acknowledged(SeqNum seq) const { return seq_less_equal(seq, last_acked_); }
    SeqNum last_written() const { return last_written_; }
    SeqNum last_sent() const { return last_sent_; }
    SeqNum last_acked() const { return last_acked_; }
    uint16_t free_slots() const;

private:
    uint8_t* slot(SeqNum seq) { return buffer_.data() + size_t(seq & (history_ - 1)) * slot_capacity_; }
    bool open_slot();
    bool append_fragmented(uint8_t id, uint8_t flags, const Span* parts, size_t count, SeqNum& last_seq);

    HeapArray<uint8_t> buffer_;
    HeapArray<uint16_t> lengths_;
    HeapArray<uint16_t> resent_in_round_; // round + 1 of the last resend, 0 = not resent
    uint16_t round_ = 0;
    uint16_t history_ = 0;
    size_t slot_capacity_ = 0;
    size_t header_size_ = 4;
    uint8_t session_id_ = 0;
    uint8_t stream_raw_ = 0;
    uint32_t key_ = 0;
    SeqNum last_written_ = kSeqInitial;
    SeqNum last_sent_ = kSeqInitial;
    SeqNum last_acked_ = kSeqInitial;
    bool newest_open_ = false; // the newest written slot is unsent and takes more submessages
};

template <typename Resend>
int OutputReliableStream::on_acknack(SeqNum first_unacked, uint16_t nack_bitmap, Resend&& resend)
{
    SeqNum acked = seq_sub(first_unacked, 1);
    // An acknowledgement of something never sent is garbage; an old one changes nothing.
    if (!seq_less_equal(acked, last_sent_) ||
        seq_distance(last_acked_, last_sent_) < seq_distance(acked, last_sent_))
    {
        return 0;
    }
    if (acked != last_acked_)
    {
        new_round();
    }
    last_acked_ = acked;
    int resent = 0;
    for (uint16_t i = 0; i < 16; ++i)
    {
        if ((nack_bitmap & (1u << i)) == 0)
        {
            continue;
        }
        SeqNum seq = seq_add(first_unacked, i);
        uint16_t& mark = resent_in_round_[seq & (history_ - 1)];
        if (seq_less(last_acked_, seq) && seq_less_equal(seq, last_sent_) && mark != uint16_t(round_ + 1))
        {
            mark = static_cast<uint16_t>(round_ + 1);
            resend(slot(seq), lengths_[seq & (history_ - 1)]);
            ++resent;
        }
    }
    return resent;
}

} // namespace uxr
