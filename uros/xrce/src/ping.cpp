// Ping without a session: GET_INFO from a socket of its own, answered by any live agent.
#include "session_impl.hpp"

namespace uxr
{

namespace
{

constexpr uint8_t kSessionNoneWithoutKey = 0x80;
constexpr uint8_t kObjectKindAgent = 0x0D;

} // namespace

// The caller provides room for the header, the subheader and 8 payload bytes; the return value is
// the number of bytes to send. With the short keyless header that is 4 + 4 + 8 = 16, which exactly
// fills the array in ping_agent.
size_t build_get_info(uint8_t* out, uint8_t session_id, uint32_t key)
{
    size_t h = write_message_header(out, session_id, 0, 0, key);
    write_subheader(out + h, kSubGetInfo, kFlagLittleEndian, 8);
    // The request id goes out high byte first, as parse_info reads it back with u16_be, so a pong
    // can be matched to this request.
    uint8_t payload[8] = {0x00, kPingRequestId, 0xFF, 0xFD, 0x02, 0x00, 0x00, 0x00}; // info mask: activity
    for (size_t i = 0; i < sizeof payload; ++i)
    {
        out[h + kSubheaderSize + i] = payload[i];
    }
    return h + kSubheaderSize + sizeof payload;
}

// The return value says whether the payload could be read to its end; whether the agent is
// available comes back separately in pong. A well-formed INFO can therefore return true with pong
// false.
bool parse_info(const uint8_t* payload, size_t length, bool little, uint16_t& request_id,
                uint8_t& implementation_status, bool& pong)
{
    Reader r(payload, length, little);
    request_id = r.u16_be();
    r.u16_be(); // object id
    uint8_t result = r.u8();
    implementation_status = r.u8();
    pong = false;
    if (!r.ok())
    {
        return false;
    }
    if (r.boolean()) // configuration
    {
        uint8_t kind = r.u8();
        // The fields skipped below belong to the agent variant, so for another kind the parse
        // stops here and pong stays false.
        if (kind != kObjectKindAgent)
        {
            return r.ok();
        }
        r.skip(4 + 2 + 2); // cookie, version, vendor
        if (r.boolean())   // properties: name/value string pairs
        {
            uint32_t count = r.u32();
            // The count comes from the datagram, so r.ok() also bounds the loop: a count far
            // larger than the payload ends at the first failed read.
            for (uint32_t i = 0; i < count && r.ok(); ++i)
            {
                for (int s = 0; s < 2 && r.ok(); ++s)
                {
                    r.skip(r.u32());
                }
            }
        }
    }
    if (r.ok() && r.boolean()) // activity
    {
        uint8_t kind = r.u8();
        if (kind == kObjectKindAgent)
        {
            int16_t availability = r.i16();
            // An answer counts as a pong when the activity was read in full, the availability is
            // positive and the result code is 0.
            pong = r.ok() && availability > 0 && result == 0;
        }
    }
    return r.ok();
}

// Each attempt sends once and then listens until its own deadline, so the call can last about
// attempts * timeout_ms. With a time-out of 0 the request is sent but no answer is read.
bool ping_agent(Transport& transport, int timeout_ms, int attempts)
{
    uint8_t request[16];
    size_t request_length = build_get_info(request, kSessionNoneWithoutKey, 0);
    for (int attempt = 0; attempt < attempts; ++attempt)
    {
        if (!transport.send(request, request_length))
        {
            // A failed send still uses up the attempt's time; otherwise all attempts could be
            // spent within an instant.
            uxr_port_sleep_ms(timeout_ms);
            continue;
        }
        int64_t start = monotonic_millis();
        for (;;)
        {
            int64_t left = timeout_ms - (monotonic_millis() - start);
            if (left <= 0)
            {
                break;
            }
            uint8_t buffer[kMaxDatagram];
            int n = transport.receive(buffer, sizeof buffer, static_cast<int>(left));
            if (n <= 0)
            {
                continue;
            }
            MessageHeader h;
            // Datagrams with another session id are passed over without ending the attempt; the
            // deadline keeps running.
            if (!read_message_header(buffer, size_t(n), h) || h.session_id != kSessionNoneWithoutKey)
            {
                continue;
            }
            SubmessageWalker walker(buffer + h.size, size_t(n) - h.size, h.size);
            Subheader sub;
            const uint8_t* payload;
            while (walker.next(sub, payload))
            {
                uint16_t request_id;
                uint8_t implementation_status;
                bool pong;
                // The order of the tests matters: request_id and pong are uninitialised until
                // parse_info has filled them in.
                if (sub.id == kSubInfo &&
                    parse_info(payload, sub.length, (sub.flags & kFlagLittleEndian) != 0, request_id,
                               implementation_status, pong) &&
                    request_id == kPingRequestId && pong)
                {
                    return true;
                }
            }
        }
    }
    return false;
}

bool ping_agent(const char* ip, uint16_t port, int timeout_ms, int attempts)
{
    UdpTransport transport;
    if (!transport.open(ip, port))
    {
        return false;
    }
    return ping_agent(transport, timeout_ms, attempts);
}

} // namespace uxr
