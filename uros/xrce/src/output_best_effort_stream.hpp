// Best-effort output: one message buffer; each flush sends it with the next sequence number.
#pragma once

#include "port.hpp"
#include "seq_num.hpp"
#include "wire.hpp"

namespace uxr
{

class OutputBestEffortStream
{
public:
    bool init(size_t message_capacity, uint8_t session_id, uint32_t key, uint8_t stream_raw);
    void reset();

    // Appends one submessage whose payload is the concatenation of `parts`. false when it does
    // not fit behind what is already buffered (flush and retry) or not even alone.
    bool append(uint8_t id, uint8_t flags, const Span* parts, size_t count);
    // Room for one submessage of `payload` bytes that the caller writes in place through `writer`.
    bool reserve(uint8_t id, uint8_t flags, size_t payload, Writer& writer);
    bool fits_alone(size_t payload_length) const;
    bool empty() const { return length_ <= header_size_; }

    // The buffered message with its header stamped; the buffer restarts empty. false if empty.
    bool take(const uint8_t*& data, size_t& length);
    SeqNum last_sent() const { return last_sent_; }

private:
    HeapArray<uint8_t> buffer_;
    size_t header_size_ = 4;
    size_t length_ = 4;
    uint8_t session_id_ = 0;
    uint8_t stream_raw_ = 0;
    uint32_t key_ = 0;
    SeqNum last_sent_ = kSeqInitial;
};

// Copies the parts back to back; returns the byte count.
size_t gather(uint8_t* out, const Span* parts, size_t count);
size_t total_length(const Span* parts, size_t count);

} // namespace uxr
