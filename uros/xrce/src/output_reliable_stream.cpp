/*
 * Keeps written messages in a ring of slots until they are acknowledged, and times when to ask for
 * that acknowledgement. append() and reserve() fill slots, joining small submessages in the newest
 * unsent one and cutting large ones into fragments; next_to_send() then releases them in sequence
 * order. The state is three sequence numbers, last_acked_, last_sent_ and last_written_, which
 * never overtake one another in that order and span at most history_ messages. The timer turns
 * round-trip samples into the wait after which heartbeat_due() fires. init() has to succeed before
 * the stream is used.
 */
#include "output_reliable_stream.hpp"

#include <cstring>

namespace uxr
{

size_t total_length(const Span* parts, size_t count);

// ============================================================================ time-out

void RetransmitTimer::configure(uint32_t min_us, uint32_t max_us)
{
    min_us_ = min_us;
    // A maximum below the minimum is raised to it, so the clamp in rto_us() always has a valid
    // range.
    max_us_ = max_us < min_us ? min_us : max_us;
    reset();
}

void RetransmitTimer::reset()
{
    srtt_ = 0;
    rttvar_ = 0;
    measured_ = false;
    backed_off_us_ = 0;
}

// SRTT and RTTVAR with gains 1/8 and 1/4; the first sample sets SRTT = R, RTTVAR = R / 2.
void RetransmitTimer::sample(uint32_t rtt_us)
{
    if (!measured_)
    {
        srtt_ = rtt_us;
        rttvar_ = rtt_us / 2;
        measured_ = true;
        return;
    }
    // Taken against the old srtt_, so it has to precede the update below. With srtt_ 20000,
    // rttvar_ 10000 and a sample of 28000, the deviation is 8000, rttvar_ becomes 9500 and srtt_
    // 21000.
    uint32_t deviation = srtt_ > rtt_us ? srtt_ - rtt_us : rtt_us - srtt_;
    rttvar_ = rttvar_ - rttvar_ / 4 + deviation / 4;
    srtt_ = srtt_ - srtt_ / 8 + rtt_us / 8;
}

// Before the first sample the longest wait, as a link of unknown speed needs.
uint32_t RetransmitTimer::rto_us() const
{
    if (!measured_)
    {
        return max_us_;
    }
    // Summed in 64 bits because four times rttvar_ can overflow 32. A first sample of 20000 gives
    // 20000 + 4 * 10000 = 60000 before clamping.
    uint64_t rto = uint64_t(srtt_) + 4 * uint64_t(rttvar_);
    return rto < min_us_ ? min_us_ : (rto > max_us_ ? max_us_ : static_cast<uint32_t>(rto));
}

uint32_t RetransmitTimer::wait_us() const
{
    // Zero means no back-off is in force; otherwise the backed-off wait overrides the estimate,
    // even after new samples.
    return backed_off_us_ != 0 ? backed_off_us_ : rto_us();
}

void RetransmitTimer::back_off()
{
    // Grows by half each time, 100000 to 150000 to 225000, until max_us_ stops it.
    uint64_t wait = uint64_t(wait_us()) * 3 / 2;
    backed_off_us_ = wait > max_us_ ? max_us_ : static_cast<uint32_t>(wait);
}

// ============================================================================ stream

bool OutputReliableStream::init(uint16_t history, size_t slot_capacity, uint8_t session_id, uint32_t key,
                                uint8_t stream_raw)
{
    // The history must be a power of two for slot indexing. The capacity stays below kResent
    // because that flag shares the lengths_ entries with the message length.
    if (history == 0 || (history & (history - 1)) != 0 || history > 0x8000 || slot_capacity >= kResent)
    {
        return false;
    }
    history_ = history;
    slot_capacity_ = slot_capacity;
    session_id_ = session_id;
    key_ = key;
    stream_raw_ = stream_raw;
    header_size_ = header_size(session_id);
    // Every slot is written before it is sent; its metadata is set when it is opened.
    if (!buffer_.allocate_unfilled(size_t(history) * slot_capacity) || !lengths_.allocate_unfilled(history) ||
        !sent_at_.allocate_unfilled(history))
    {
        return false;
    }
    reset();
    return true;
}

void OutputReliableStream::reset()
{
    last_written_ = kSeqInitial;
    last_sent_ = kSeqInitial;
    last_acked_ = kSeqInitial;
    newest_open_ = false;
    heartbeat_unpassed_ = false;
    // Not the timer's reset(), which would also discard the round-trip estimate.
    timer_.clear_back_off();
}

uint16_t OutputReliableStream::free_slots() const
{
    // Sent but unacknowledged messages still occupy their slots: with history 4, last_acked_ 10
    // and last_written_ 13, one is free.
    return static_cast<uint16_t>(history_ - seq_distance(last_acked_, last_written_));
}

bool OutputReliableStream::open_slot()
{
    if (free_slots() == 0)
    {
        return false;
    }
    last_written_ = seq_add(last_written_, 1);
    write_message_header(slot(last_written_), session_id_, stream_raw_, last_written_, key_);
    // Overwrites the whole entry, which also drops a kResent mark left by the slot's previous
    // message.
    lengths_[index(last_written_)] = static_cast<uint16_t>(header_size_);
    newest_open_ = true;
    return true;
}

bool OutputReliableStream::append(uint8_t id, uint8_t flags, const Span* parts, size_t count,
                                  SeqNum& last_seq)
{
    // A placeholder that reserve() replaces with a writer over one slot or over several fragments,
    // so the copy loop below is the same for both.
    Writer writer(nullptr, 0);
    if (!reserve(id, flags, total_length(parts, count), writer, last_seq))
    {
        return false;
    }
    for (size_t i = 0; i < count; ++i)
    {
        writer.bytes(parts[i].data, parts[i].length);
    }
    return true;
}

bool OutputReliableStream::reserve(uint8_t id, uint8_t flags, size_t payload, Writer& writer,
                                   SeqNum& last_seq)
{
    if (header_size_ + kSubheaderSize + payload > slot_capacity_)
    {
        uint16_t length_field;
        size_t fragments;
        if (!open_fragments(id, flags, payload, length_field, fragments))
        {
            return false;
        }
        // Counted back from the newest slot: last_written_ 9 with 3 fragments gives 7.
        SeqNum first = seq_sub(last_written_, static_cast<uint16_t>(fragments - 1));
        size_t chunk = slot_capacity_ - header_size_ - kSubheaderSize;
        writer = Writer(Writer::Pieces{buffer_.data(), buffer_.size(),
                                       index(first) * slot_capacity_ + header_size_ + kSubheaderSize,
                                       slot_capacity_, chunk, kSubheaderSize},
                        payload);
        last_seq = last_written_;
        return true;
    }
    // Submessages start on multiples of 4: after 21 used bytes the next starts at 24, and the
    // memset below zeroes the 3 between.
    size_t start = newest_open_ ? align_up(length(last_written_), 4) : 0;
    if (!newest_open_ || start + kSubheaderSize + payload > slot_capacity_)
    {
        if (!open_slot())
        {
            return false;
        }
        start = header_size_;
    }
    uint8_t* s = slot(last_written_);
    size_t used = length(last_written_);
    std::memset(s + used, 0, start - used);
    write_subheader(s + start, id, flags, static_cast<uint16_t>(payload));
    // The length already covers the payload, so the caller has to fill it before the message is
    // sent.
    lengths_[index(last_written_)] = static_cast<uint16_t>(start + kSubheaderSize + payload);
    writer = Writer(s + start + kSubheaderSize, payload);
    last_seq = last_written_;
    return true;
}

// The whole submessage, header included, is cut into chunks, one FRAGMENT per fresh slot (the
// open one, if any, is left as it is); the receiver glues the FRAGMENT payloads together and
// reads the result as a message body. Opens the slots with their headers; the payload bytes
// after the first chunk's submessage header are the caller's to fill.
bool OutputReliableStream::open_fragments(uint8_t id, uint8_t flags, size_t payload, uint16_t& length_field,
                                          size_t& count)
{
    length_field = 0;
    if (payload <= 0xFFFF)
    {
        length_field = static_cast<uint16_t>(payload);
    }
    else if (id != kSubWriteData) // only WRITE_DATA may leave its length to the reassembled size
    {
        return false;
    }
    size_t chunk = slot_capacity_ - header_size_ - kSubheaderSize;
    size_t total = kSubheaderSize + payload;
    // Rounds up: a total of 1204 with chunks of 504 takes 3 slots, the last holding 196 bytes.
    count = (total + chunk - 1) / chunk;
    // Checked before any slot is opened, so a submessage is buffered whole or not at all and
    // open_slot() below cannot fail.
    if (count > free_slots())
    {
        return false;
    }
    for (size_t f = 0; f < count; ++f)
    {
        open_slot();
        // Closes the slot at once so that no later submessage is joined behind a fragment.
        newest_open_ = false;
        uint8_t* s = slot(last_written_);
        size_t n = (f + 1 == count) ? total - f * chunk : chunk;
        uint8_t fragment_flags =
            static_cast<uint8_t>(kFlagLittleEndian | (f + 1 == count ? kFlagLastFragment : 0));
        write_subheader(s + header_size_, kSubFragment, fragment_flags, static_cast<uint16_t>(n));
        if (f == 0)
        {
            write_subheader(s + header_size_ + kSubheaderSize, id, flags, length_field);
        }
        lengths_[index(last_written_)] = static_cast<uint16_t>(header_size_ + kSubheaderSize + n);
    }
    return true;
}

void OutputReliableStream::transmitted(SeqNum seq, uint32_t now_us, bool again)
{
    sent_at_[index(seq)] = now_us;
    if (again)
    {
        // Marks the message as sent more than once while keeping its length in the same entry.
        lengths_[index(seq)] = static_cast<uint16_t>(lengths_[index(seq)] | kResent);
        arm(now_us);
    }
}

bool OutputReliableStream::next_to_send(uint16_t max_in_flight, const uint8_t*& data, size_t& length_out,
                                        uint32_t now_us)
{
    if (last_sent_ == last_written_)
    {
        return false;
    }
    SeqNum next = seq_add(last_sent_, 1);
    // With last_acked_ 100 and a limit of 16, message 116 may go but 117 waits for an
    // acknowledgement.
    if (seq_distance(last_acked_, next) > max_in_flight)
    {
        return false;
    }
    if (last_acked_ == last_sent_)
    {
        arm(now_us); // nothing was waiting: the wait starts with this one
    }
    last_sent_ = next;
    if (next == last_written_)
    {
        // Once sent, a message must not change, so the next submessage opens a new slot.
        newest_open_ = false;
    }
    transmitted(next, now_us, false);
    // Points into the ring without copying; the slot is not reused until the message is
    // acknowledged.
    data = slot(next);
    length_out = length(next);
    return true;
}

int64_t OutputReliableStream::until_heartbeat(uint32_t now_us) const
{
    if (last_acked_ == last_sent_)
    {
        return -1;
    }
    // The unsigned 32-bit subtraction stays right when the microsecond clock wraps: armed at
    // 0xFFFFFF00 and now 0x100 gives 512.
    int64_t left = int64_t(timer_.wait_us()) - int64_t(uint32_t(now_us - armed_at_));
    return left < 0 ? 0 : left;
}

bool OutputReliableStream::heartbeat_due(uint32_t now_us, SeqNum& first, SeqNum& last)
{
    // Covers both the remaining time and the -1 for nothing outstanding.
    if (until_heartbeat(now_us) != 0)
    {
        return false;
    }
    first = seq_add(last_acked_, 1);
    last = first;
    // Searches back from the newest for a message old enough that its acknowledgement could have
    // come. With 11 to 14 outstanding and 13 and 14 too recent, the range is 11 to 12; if none
    // qualifies, it is just the first.
    for (SeqNum seq = last_sent_; seq != last_acked_; seq = seq_sub(seq, 1))
    {
        if (now_us - sent_at_[index(seq)] >= timer_.smoothed_us())
        {
            last = seq;
            break;
        }
    }
    // Backs off before re-arming, so unanswered heartbeats come at growing intervals.
    timer_.back_off();
    arm(now_us);
    sent_before_heartbeat_ = last_sent_;
    heartbeat_unpassed_ = true;
    return true;
}

bool OutputReliableStream::unacked_range(SeqNum& first, SeqNum& last) const
{
    // Compares with last_sent_, so messages written but not yet sent do not count; on false the
    // outputs are left untouched.
    if (last_acked_ == last_sent_)
    {
        return false;
    }
    first = seq_add(last_acked_, 1);
    last = last_sent_;
    return true;
}

} // namespace uxr
