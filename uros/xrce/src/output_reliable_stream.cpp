#include "output_reliable_stream.hpp"

#include <cstring>

namespace uxr
{

size_t gather(uint8_t* out, const Span* parts, size_t count);
size_t total_length(const Span* parts, size_t count);

bool OutputReliableStream::init(uint16_t history, size_t slot_capacity, uint8_t session_id, uint32_t key,
                                uint8_t stream_raw)
{
    if (history == 0 || (history & (history - 1)) != 0 || history > 0x8000)
    {
        return false;
    }
    history_ = history;
    slot_capacity_ = slot_capacity;
    session_id_ = session_id;
    key_ = key;
    stream_raw_ = stream_raw;
    header_size_ = header_size(session_id);
    if (!buffer_.allocate(size_t(history) * slot_capacity) || !lengths_.allocate(history) ||
        !resent_in_round_.allocate(history))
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
    for (size_t i = 0; i < resent_in_round_.size(); ++i)
    {
        resent_in_round_[i] = 0;
    }
}

uint16_t OutputReliableStream::free_slots() const
{
    return static_cast<uint16_t>(history_ - seq_distance(last_acked_, last_written_));
}

bool OutputReliableStream::open_slot()
{
    if (free_slots() == 0)
    {
        return false;
    }
    last_written_ = seq_add(last_written_, 1);
    uint8_t* s = slot(last_written_);
    write_message_header(s, session_id_, stream_raw_, last_written_, key_);
    lengths_[last_written_ & (history_ - 1)] = static_cast<uint16_t>(header_size_);
    resent_in_round_[last_written_ & (history_ - 1)] = 0;
    newest_open_ = true;
    return true;
}

bool OutputReliableStream::append(uint8_t id, uint8_t flags, const Span* parts, size_t count,
                                  SeqNum& last_seq)
{
    size_t payload = total_length(parts, count);
    if (header_size_ + kSubheaderSize + payload > slot_capacity_)
    {
        return append_fragmented(id, flags, parts, count, last_seq);
    }
    uint16_t& used = lengths_[last_written_ & (history_ - 1)];
    size_t start = newest_open_ ? align_up(used, 4) : 0;
    if (!newest_open_ || start + kSubheaderSize + payload > slot_capacity_)
    {
        if (!open_slot())
        {
            return false;
        }
        start = header_size_;
    }
    uint8_t* s = slot(last_written_);
    uint16_t& length = lengths_[last_written_ & (history_ - 1)];
    std::memset(s + length, 0, start - length);
    write_subheader(s + start, id, flags, static_cast<uint16_t>(payload));
    gather(s + start + kSubheaderSize, parts, count);
    length = static_cast<uint16_t>(start + kSubheaderSize + payload);
    last_seq = last_written_;
    return true;
}

// The whole submessage, header included, is cut into chunks; the receiver glues the FRAGMENT
// payloads together and reads the result as a message body.
bool OutputReliableStream::append_fragmented(uint8_t id, uint8_t flags, const Span* parts, size_t count,
                                             SeqNum& last_seq)
{
    size_t payload = total_length(parts, count);
    uint16_t length_field = 0;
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
    size_t fragments = (total + chunk - 1) / chunk;
    // A fresh slot for the first fragment: the open one (if any) is left as it is.
    if (fragments > free_slots())
    {
        return false;
    }
    uint8_t subheader[kSubheaderSize];
    write_subheader(subheader, id, flags, length_field);

    size_t part = 0;       // index into parts; -1 stands for the subheader
    size_t part_off = 0;   // offset inside the current source
    bool in_header = true; // the subheader goes first
    for (size_t f = 0; f < fragments; ++f)
    {
        open_slot();
        newest_open_ = false;
        uint8_t* s = slot(last_written_);
        size_t n = (f + 1 == fragments) ? total - f * chunk : chunk;
        uint8_t fragment_flags =
            static_cast<uint8_t>(kFlagLittleEndian | (f + 1 == fragments ? kFlagLastFragment : 0));
        write_subheader(s + header_size_, kSubFragment, fragment_flags, static_cast<uint16_t>(n));
        uint8_t* out = s + header_size_ + kSubheaderSize;
        size_t filled = 0;
        while (filled < n)
        {
            const uint8_t* src;
            size_t avail;
            if (in_header)
            {
                src = subheader + part_off;
                avail = kSubheaderSize - part_off;
            }
            else
            {
                src = parts[part].data + part_off;
                avail = parts[part].length - part_off;
            }
            size_t take = avail < n - filled ? avail : n - filled;
            if (take != 0)
            {
                std::memcpy(out + filled, src, take);
            }
            filled += take;
            part_off += take;
            if (part_off == (in_header ? kSubheaderSize : parts[part].length))
            {
                if (in_header)
                {
                    in_header = false;
                }
                else
                {
                    ++part;
                }
                part_off = 0;
                while (!in_header && part < count && parts[part].length == 0)
                {
                    ++part;
                }
            }
        }
        lengths_[last_written_ & (history_ - 1)] = static_cast<uint16_t>(header_size_ + kSubheaderSize + n);
    }
    last_seq = last_written_;
    return true;
}

bool OutputReliableStream::next_to_send(uint16_t max_in_flight, const uint8_t*& data, size_t& length)
{
    if (last_sent_ == last_written_)
    {
        return false;
    }
    SeqNum next = seq_add(last_sent_, 1);
    if (seq_distance(last_acked_, next) > max_in_flight)
    {
        return false;
    }
    last_sent_ = next;
    if (next == last_written_)
    {
        newest_open_ = false;
    }
    data = slot(next);
    length = lengths_[next & (history_ - 1)];
    return true;
}

bool OutputReliableStream::unacked_range(SeqNum& first, SeqNum& last) const
{
    if (last_acked_ == last_sent_)
    {
        return false;
    }
    first = seq_add(last_acked_, 1);
    last = last_sent_;
    return true;
}

} // namespace uxr
