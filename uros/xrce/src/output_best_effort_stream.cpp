/*
 * Collects submessages in a single buffer and hands them out as one message, with no copy kept for
 * resending. Space for the message header is left free at the front from reset() on; append() and
 * reserve() fill the buffer behind it, and take() stamps the header with the next sequence number
 * and starts over. Bytes returned by take() are overwritten by later submessages, so they must be
 * sent first.
 */
#include "output_best_effort_stream.hpp"

#include <cstring>

namespace uxr
{

size_t total_length(const Span* parts, size_t count)
{
    size_t n = 0;
    for (size_t i = 0; i < count; ++i)
    {
        n += parts[i].length;
    }
    return n;
}

size_t gather(uint8_t* out, const Span* parts, size_t count)
{
    size_t n = 0;
    for (size_t i = 0; i < count; ++i)
    {
        // An empty part may carry a null pointer, which memcpy must not be given even for zero
        // bytes.
        if (parts[i].length != 0)
        {
            std::memcpy(out + n, parts[i].data, parts[i].length);
            n += parts[i].length;
        }
    }
    return n;
}

bool OutputBestEffortStream::init(size_t message_capacity, uint8_t session_id, uint32_t key,
                                  uint8_t stream_raw)
{
    session_id_ = session_id;
    key_ = key;
    stream_raw_ = stream_raw;
    header_size_ = header_size(session_id);
    if (!buffer_.allocate_unfilled(message_capacity))
    {
        return false;
    }
    reset();
    return true;
}

void OutputBestEffortStream::reset()
{
    length_ = header_size_;
    last_sent_ = kSeqInitial;
}

bool OutputBestEffortStream::fits_alone(size_t payload_length) const
{
    return header_size_ + kSubheaderSize + payload_length <= buffer_.size() && payload_length <= 0xFFFF;
}

bool OutputBestEffortStream::append(uint8_t id, uint8_t flags, const Span* parts, size_t count)
{
    Writer writer(nullptr, 0);
    if (!reserve(id, flags, total_length(parts, count), writer))
    {
        return false;
    }
    for (size_t i = 0; i < count; ++i)
    {
        writer.bytes(parts[i].data, parts[i].length);
    }
    return true;
}

bool OutputBestEffortStream::reserve(uint8_t id, uint8_t flags, size_t payload, Writer& writer)
{
    // Submessages start on 4-byte boundaries: with 13 bytes used, the next one starts at 16 and
    // bytes 13 to 15 are zeroed. On failure nothing has changed yet.
    size_t start = align_up(length_, 4);
    if (payload > 0xFFFF || start + kSubheaderSize + payload > buffer_.size())
    {
        return false;
    }
    std::memset(buffer_.data() + length_, 0, start - length_);
    write_subheader(buffer_.data() + start, id, flags, static_cast<uint16_t>(payload));
    writer = Writer(buffer_.data() + start + kSubheaderSize, payload);
    length_ = start + kSubheaderSize + payload;
    return true;
}

bool OutputBestEffortStream::take(const uint8_t*& data, size_t& length)
{
    if (empty())
    {
        return false;
    }
    last_sent_ = seq_add(last_sent_, 1);
    write_message_header(buffer_.data(), session_id_, stream_raw_, last_sent_, key_);
    data = buffer_.data();
    length = length_;
    // Marks the buffer empty without touching its bytes, which the caller still has to read
    // through data.
    length_ = header_size_;
    return true;
}

} // namespace uxr
