/*
 * Plays the agent's side of the protocol inside the client's own send call. Each datagram arrives
 * through the transport's responder, passes the drop and silence checks, is put in order if it
 * came on the reliable stream, and is then split into submessages whose answers are pushed back to
 * the transport. One mutex guards the state: public calls and on_datagram take it, while the
 * sending and parsing helpers expect it to be held. Reliable datagrams sent to the client are not
 * kept, so a lost one is not repeated.
 */
#include "mini_agent.hpp"

#include <cstring>

namespace xrce_test
{

namespace
{

void put_u16(Bytes& b, uint16_t v)
{
    b.push_back(uint8_t(v));
    b.push_back(uint8_t(v >> 8));
}

void subheader(Bytes& b, uint8_t id, uint8_t flags, size_t length)
{
    // Pads before the header, not after the payload, so a message's last submessage carries no
    // padding. Alignment counts from the start of b, which works for a body built separately
    // because the message header is itself 4 bytes.
    while (b.size() % 4 != 0)
        b.push_back(0);
    b.push_back(id);
    b.push_back(flags);
    put_u16(b, uint16_t(length));
}

} // namespace

MiniAgent::MiniAgent(FakeTransport& transport) : transport_(transport)
{
    // The lambda holds this, so the transport must outlive the agent, and the destructor unhooks
    // it.
    transport_.set_responder([this](const Bytes& d) { on_datagram(d); });
}

MiniAgent::~MiniAgent()
{
    transport_.set_responder(nullptr);
}

void MiniAgent::set_drop_rule(DropRule rule)
{
    // The rule later runs with this mutex held, so it must not call back into the agent's locking
    // methods.
    std::lock_guard<std::mutex> lock(mutex_);
    drop_ = std::move(rule);
}

void MiniAgent::set_silent(bool silent)
{
    std::lock_guard<std::mutex> lock(mutex_);
    silent_ = silent;
}

std::vector<MiniAgent::Write> MiniAgent::writes()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return writes_;
}

std::map<uint16_t, uint8_t> MiniAgent::created()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return created_;
}

size_t MiniAgent::datagrams_seen()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return seen_;
}

void MiniAgent::send_control(uint8_t id, const Bytes& payload)
{
    // Control answers go out on stream 0 with sequence 0, outside the reliable order, so they
    // leave out_seq_ alone.
    Bytes m = {session_id_, 0x00, 0x00, 0x00};
    subheader(m, id, 0x01, payload.size());
    m.insert(m.end(), payload.begin(), payload.end());
    transport_.push(m);
}

void MiniAgent::send_reliable(const Bytes& body)
{
    // Incremented before use: starting from 0xFFFF, the first datagram gets sequence 0. The body
    // must already contain its submessage headers.
    out_seq_ = uint16_t(out_seq_ + 1);
    Bytes m = {session_id_, 0x80, uint8_t(out_seq_), uint8_t(out_seq_ >> 8)};
    m.insert(m.end(), body.begin(), body.end());
    transport_.push(m);
}

// Missing: everything after the last delivered up to the newest seen or announced by a
// heartbeat that has not arrived, as the real agent reports it.
void MiniAgent::send_acknack()
{
    uint16_t first = uint16_t(last_delivered_ + 1);
    uint16_t bitmap = 0;
    uint16_t known = uint16_t(announced_ - last_delivered_);
    // Bit i stands for first + i. With 4 delivered, 7 announced and only 6 held early, first is 5,
    // known is 3 and the bitmap is 0x0005, for 5 and 7. A known of 0x8000 or more means announced_
    // lies behind, so nothing is missing.
    for (uint16_t i = 0; i < 16 && known < 0x8000 && i < known; ++i)
        if (early_.count(uint16_t(first + i)) == 0)
            bitmap |= uint16_t(1u << i);
    // The sequence number goes low byte first, the bitmap high byte first.
    send_control(0x0A, {uint8_t(first), uint8_t(first >> 8), uint8_t(bitmap >> 8), uint8_t(bitmap), 0x80});
}

void MiniAgent::announce(uint16_t seq)
{
    // Moves only forward, across the 16-bit wrap: from 0xFFFF, sequence 2 is 3 ahead and accepted.
    // An equal number wraps below zero and fails, as do those 0x8000 or more ahead.
    if (uint16_t(seq - announced_) - 1u < 0x7FFFu)
        announced_ = seq;
}

void MiniAgent::send_data(uint16_t request_id, uint16_t object_raw, const Bytes& data)
{
    std::lock_guard<std::mutex> lock(mutex_);
    Bytes sub;
    subheader(sub, 0x09, 0x01, 4 + data.size());
    sub.push_back(uint8_t(request_id >> 8));
    sub.push_back(uint8_t(request_id));
    sub.push_back(uint8_t(object_raw >> 8));
    sub.push_back(uint8_t(object_raw));
    sub.insert(sub.end(), data.begin(), data.end());
    // Each fragment needs 4 bytes of message header and 4 of submessage header. With an MTU of 512
    // the chunk is 504, so 1000 data bytes, 1008 with ids and header, make two fragments.
    size_t chunk = mtu_ - 4 - 4;
    if (sub.size() + 4 <= mtu_)
    {
        send_reliable(sub);
        return;
    }
    for (size_t off = 0; off < sub.size(); off += chunk)
    {
        size_t n = std::min(chunk, sub.size() - off);
        Bytes body;
        // Flag 0x02 marks the last fragment. The DATA header is cut up along with its payload, so
        // the receiver parses the joined bytes as an ordinary submessage.
        subheader(body, 0x0D, off + n == sub.size() ? 0x03 : 0x01, n);
        body.insert(body.end(), sub.begin() + off, sub.begin() + off + n);
        send_reliable(body);
    }
}

void MiniAgent::on_datagram(const Bytes& d)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // Counted before any check, so dropped and ignored datagrams are included, and the rule gets a
    // zero-based index.
    size_t n = seen_++;
    if ((drop_ && drop_(d, n)) || silent_ || d.size() < 8)
        return;
    uint8_t stream = d[1];
    uint16_t seq = uint16_t(d[2] | (d[3] << 8));
    if (d[0] == 0x80 && d[4] == 0x00) // CREATE_CLIENT
    {
        session_id_ = d[20];
        mtu_ = uint16_t(d[22] | (d[23] << 8));
        // 0xFFFF is the number before 0, so both directions start again at sequence 0. Recorded
        // writes and created objects survive a new session.
        last_delivered_ = 0xFFFF;
        announced_ = 0xFFFF;
        out_seq_ = 0xFFFF;
        early_.clear();
        reassembly_.clear();
        transport_.push(
            {session_id_, 0, 0, 0, 0x04, 0x01, 0x0B, 0x00, 0x00, 0x00, 'X', 'R', 'C', 'E', 1, 0, 1, 0x0F, 0});
        return;
    }
    if (stream == 0x80)
    {
        uint16_t ahead = uint16_t(seq - last_delivered_);
        // Repeats and old numbers wrap to a large distance, and anything over 16 is beyond the
        // window. They are still acknowledged, so that the client learns what has been delivered.
        if (ahead == 0 || ahead > 16)
        {
            send_acknack();
            return;
        }
        early_[seq] = d;
        announce(seq);
        while (early_.count(uint16_t(last_delivered_ + 1)))
        {
            // Advanced before the body is parsed, because a heartbeat inside it sends an acknack
            // that must already count this datagram.
            last_delivered_ = uint16_t(last_delivered_ + 1);
            Bytes m = early_[last_delivered_];
            early_.erase(last_delivered_);
            process_body(m.data() + 4, m.size() - 4, true);
        }
        send_acknack();
        return;
    }
    process_body(d.data() + 4, d.size() - 4, stream == 0x80);
}

void MiniAgent::process_body(const uint8_t* body, size_t length, bool reliable)
{
    size_t pos = 0;
    while (pos + 4 <= length)
    {
        uint8_t id = body[pos];
        uint8_t flags = body[pos + 1];
        size_t len = body[pos + 2] | (body[pos + 3] << 8);
        const uint8_t* p = body + pos + 4;
        // A submessage claiming more bytes than remain ends the parsing; those before it have
        // already taken effect.
        if (pos + 4 + len > length)
            return;
        switch (id)
        {
        case 0x01: // CREATE
        case 0x03: // DELETE
        {
            uint16_t object = uint16_t((p[2] << 8) | p[3]);
            // Keeps the flags of the latest CREATE for each object, so a repeated CREATE
            // overwrites the earlier entry.
            if (id == 0x01)
                created_[object] = flags;
            else if (object == 0xFFFE)
            {
                // Deleting 0xFFFE erases nothing from created_ and is answered on stream 0 instead
                // of the reliable stream.
                send_control(0x05, {p[0], p[1], p[2], p[3], 0x00, 0x00});
                break;
            }
            else
                created_.erase(object);
            Bytes status;
            subheader(status, 0x05, 0x01, 6);
            status.insert(status.end(), {p[0], p[1], p[2], p[3], 0x00, 0x00});
            send_reliable(status);
            break;
        }
        case 0x02: // GET_INFO
            send_control(0x06,
                         {p[0], p[1], 0xFF, 0xFD, 0x00, 0x01, 0x01, 0x0D, 'X',  'R',  'C',  'E',  1,   0, 1,
                          0x0F, 0x00, 0x01, 0x0D, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00});
            break;
        case 0x07: // WRITE_DATA
            writes_.push_back(
                {uint16_t((p[0] << 8) | p[1]), uint16_t((p[2] << 8) | p[3]), Bytes(p + 4, p + len)});
            break;
        case 0x0B: // HEARTBEAT
            if (len >= 5)
                announce(uint16_t(p[2] | (p[3] << 8)));
            // Answered even when nothing is missing, since the acknack also confirms what was
            // delivered.
            send_acknack();
            break;
        case 0x0D: // FRAGMENT
            // Relies on the reliable stream delivering in sequence: fragments are joined in the
            // order they arrive.
            reassembly_.insert(reassembly_.end(), p, p + len);
            if (flags & 0x02)
            {
                Bytes whole;
                // Empties the buffer before the joined message is parsed, so the next fragment
                // starts a new one.
                whole.swap(reassembly_);
                // A WRITE_DATA whose length did not fit 16 bits carries 0: the rest is its payload.
                if (whole.size() >= 4 && whole[0] == 0x07 && whole[2] == 0 && whole[3] == 0 &&
                    whole.size() > 8)
                {
                    uint16_t req = uint16_t((whole[4] << 8) | whole[5]);
                    uint16_t obj = uint16_t((whole[6] << 8) | whole[7]);
                    writes_.push_back({req, obj, Bytes(whole.begin() + 8, whole.end())});
                }
                else
                {
                    process_body(whole.data(), whole.size(), reliable);
                }
            }
            break;
        case 0x0E: // TIMESTAMP
        {
            // The client's 8-byte time is returned three times, making a 24-byte payload, so the
            // agent needs no clock of its own.
            Bytes reply(p, p + 8);
            Bytes out = reply;
            out.insert(out.end(), reply.begin(), reply.end());
            out.insert(out.end(), reply.begin(), reply.end());
            send_control(0x0F, out);
            break;
        }
        default:
            break;
        }
        pos = (pos + 4 + len + 3) / 4 * 4;
    }
}

} // namespace xrce_test
