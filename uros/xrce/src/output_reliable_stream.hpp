// Reliable output: a ring of `history` message slots. A slot accepts submessages until it is
// sent; a submessage too large for one slot is cut into FRAGMENTs, one per fresh slot. Slots
// stay until the agent acknowledges them and are resent when it reports them missing.
//
// Loss recovery follows the link rather than a fixed period: the acknowledgements' round trips
// give a retransmission time-out (smoothed round trip plus four deviations, bounded), and a
// HEARTBEAT goes out only when the oldest unacknowledged message has waited that long since the
// acknowledgement last advanced. Each unanswered heartbeat makes the wait half as long again: on
// a lossy link most go unanswered because one datagram of the two was lost, not because the
// agent is gone, and a doubling wait would turn three such losses into a long stall. Times are microseconds
// of a monotonic clock modulo 2^32.
#pragma once

#include "port.hpp"
#include "seq_num.hpp"
#include "wire.hpp"

namespace uxr
{

// Retransmission time-out from round-trip samples, the way TCP computes it.
class RetransmitTimer
{
public:
    void configure(uint32_t min_us, uint32_t max_us);
    void reset();
    void sample(uint32_t rtt_us);
    // The time-out without back-off.
    uint32_t rto_us() const;
    // The time-out with the back-off of unanswered heartbeats.
    uint32_t wait_us() const;
    void back_off();
    void clear_back_off() { backed_off_us_ = 0; }
    uint32_t smoothed_us() const { return srtt_; }

private:
    uint32_t min_us_ = 2000;
    uint32_t max_us_ = 100000;
    uint32_t srtt_ = 0;
    uint32_t rttvar_ = 0;
    bool measured_ = false;
    uint32_t backed_off_us_ = 0; // 0: no heartbeat unanswered
};

class OutputReliableStream
{
public:
    bool init(uint16_t history, size_t slot_capacity, uint8_t session_id, uint32_t key, uint8_t stream_raw);
    void reset();
    RetransmitTimer& timer() { return timer_; }

    // Buffers one submessage (payload = concatenation of parts). last_seq gets the sequence
    // number of the slot holding its last byte. false when the history has no room for it.
    bool append(uint8_t id, uint8_t flags, const Span* parts, size_t count, SeqNum& last_seq);

    // Room for one submessage of `payload` bytes that the caller writes in place: where its
    // payload goes (a Writer over one slot, or over the chunks of fresh FRAGMENT slots). The
    // slots count as written at once; the caller fills them before anything else touches the
    // stream. false when the history has no room.
    bool reserve(uint8_t id, uint8_t flags, size_t payload, Writer& writer, SeqNum& last_seq);

    // The next written slot not yet sent, while fewer than max_in_flight are unacknowledged.
    bool next_to_send(uint16_t max_in_flight, const uint8_t*& data, size_t& length, uint32_t now_us = 0);

    // ACKNACK from the agent: frees everything before first_unacked and resends what the bitmap
    // reports missing. A message sent once is resent at the first report; the agent acknowledges
    // every message it gets, so one loss is reported by many ACKNACKs in a row, and a message
    // already resent goes again only once a time-out has passed since. Returns how many went.
    template <typename Resend>
    int on_acknack(SeqNum first_unacked, uint16_t nack_bitmap, Resend&& resend, uint32_t now_us = 0);

    // A HEARTBEAT is due: first = oldest unacknowledged, last = newest sent at least a round trip
    // ago (newer ones are still on their way; announcing them would get them reported missing).
    bool heartbeat_due(uint32_t now_us, SeqNum& first, SeqNum& last);
    // Microseconds until the next heartbeat would be due; -1 when nothing waits.
    int64_t until_heartbeat(uint32_t now_us) const;

    // Sent but unacknowledged range. false when everything sent is acknowledged.
    bool unacked_range(SeqNum& first, SeqNum& last) const;

    bool all_acknowledged() const { return last_acked_ == last_written_; }
    bool is_acknowledged(SeqNum seq) const { return seq_less_equal(seq, last_acked_); }
    SeqNum last_written() const { return last_written_; }
    SeqNum last_sent() const { return last_sent_; }
    SeqNum last_acked() const { return last_acked_; }
    uint16_t free_slots() const;

private:
    static constexpr uint16_t kResent = 0x8000; // in lengths_: the slot went out more than once

    size_t index(SeqNum seq) const { return seq & (history_ - 1); }
    uint8_t* slot(SeqNum seq) { return buffer_.data() + index(seq) * slot_capacity_; }
    uint16_t length(SeqNum seq) const { return static_cast<uint16_t>(lengths_[index(seq)] & ~kResent); }
    bool open_slot();
    bool open_fragments(uint8_t id, uint8_t flags, size_t payload, uint16_t& length_field, size_t& count);
    void transmitted(SeqNum seq, uint32_t now_us, bool again);
    void arm(uint32_t now_us) { armed_at_ = now_us; }

    HeapArray<uint8_t> buffer_;
    HeapArray<uint16_t> lengths_; // message length, kResent once resent
    HeapArray<uint32_t> sent_at_; // last transmission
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
    RetransmitTimer timer_;
    uint32_t armed_at_ = 0;          // the heartbeat wait counts from here
    // Slots up to this one were sent before the last heartbeat: their acknowledgement may answer
    // the heartbeat rather than them, so it is no round trip. Compared by sequence number, and
    // only until the acknowledgement has passed it, as a time would wrap.
    SeqNum sent_before_heartbeat_ = kSeqInitial;
    bool heartbeat_unpassed_ = false;
};

template <typename Resend>
int OutputReliableStream::on_acknack(SeqNum first_unacked, uint16_t nack_bitmap, Resend&& resend,
                                     uint32_t now_us)
{
    SeqNum acked = seq_sub(first_unacked, 1);
    // An acknowledgement of something never sent is garbage; an old one changes nothing.
    if (!seq_less_equal(acked, last_sent_) ||
        seq_distance(last_acked_, last_sent_) < seq_distance(acked, last_sent_))
    {
        return 0;
    }
    timer_.clear_back_off(); // the agent answers
    if (acked != last_acked_)
    {
        // Karn: a resent message's acknowledgement may answer either copy; and one sent before
        // the last heartbeat may be acknowledged only because the heartbeat asked.
        uint16_t info = lengths_[index(acked)];
        uint16_t advance = seq_distance(last_acked_, acked);
        uint16_t to_heartbeat = seq_distance(last_acked_, sent_before_heartbeat_);
        if ((info & kResent) == 0 && (!heartbeat_unpassed_ || advance > to_heartbeat))
        {
            timer_.sample(now_us - sent_at_[index(acked)]);
        }
        if (advance >= to_heartbeat)
        {
            heartbeat_unpassed_ = false;
        }
        last_acked_ = acked;
        arm(now_us);
    }
    int resent = 0;
    for (uint16_t i = 0; i < 16; ++i)
    {
        if ((nack_bitmap & (1u << i)) == 0)
        {
            continue;
        }
        SeqNum seq = seq_add(first_unacked, i);
        if (!seq_less(last_acked_, seq) || !seq_less_equal(seq, last_sent_))
        {
            continue;
        }
        bool once = (lengths_[index(seq)] & kResent) == 0;
        if (once || now_us - sent_at_[index(seq)] >= timer_.rto_us())
        {
            resend(slot(seq), length(seq));
            transmitted(seq, now_us, true);
            ++resent;
        }
    }
    return resent;
}

} // namespace uxr
