// Reliable and best-effort streams on their own: ordering, loss, duplicates, windows, wrap.
#include "input_best_effort_stream.hpp"
#include "input_reliable_stream.hpp"
#include "output_reliable_stream.hpp"
#include "wire.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace uxr;

namespace
{

// A one-byte message whose content names its sequence number.
std::vector<uint8_t> message(SeqNum seq)
{
    // Bytes 2 and 3 hold the number low byte first, where drive reads it back from a buffered
    // message: 65000 is 0xFDE8 and goes in as 0xE8, 0xFD.
    return {0x81, 0x80, uint8_t(seq), uint8_t(seq >> 8), 0x42};
}

// One step of an input scenario. For 'm', a is the sequence number and b is ignored; for 'h', a
// and b are the two ends of the range that the heartbeat announces.
struct Arrival
{
    char kind; // 'm' message, 'h' heartbeat(first, last)
    SeqNum a;
    SeqNum b;
};

// Feeds arrivals; returns what was handed on in order ("g" for a skipped gap).
std::vector<std::string> drive(InputReliableStream& in, const std::vector<Arrival>& arrivals)
{
    std::vector<std::string> out;
    // Empties the stream of everything that has become deliverable. A gap doesn't end the loop,
    // since messages held behind it may follow at once; m is read only when next reports a
    // message.
    auto drain = [&]
    {
        const uint8_t* m;
        size_t n;
        for (;;)
        {
            InputReliableStream::Next next = in.next(m, n);
            if (next == InputReliableStream::Next::None)
                break;
            out.push_back(next == InputReliableStream::Next::Gap ? "g" : std::to_string(m[2] | (m[3] << 8)));
        }
    };
    for (const Arrival& a : arrivals)
    {
        if (a.kind == 'h')
        {
            in.on_heartbeat(a.a, a.b);
        }
        else
        {
            std::vector<uint8_t> msg = message(a.a);
            // A message that arrives in order is taken from the caller's own buffer and doesn't
            // come out of next as well, so it is recorded here. This has to happen before drain,
            // which adds the later messages it released: with 2 held, the arrival of 1 gives "1",
            // then "2".
            if (in.receive(a.a, msg.data(), msg.size()) == InputReliableStream::Arrival::InOrder)
                out.push_back(std::to_string(a.a));
        }
        // Draining after heartbeats matters too: a heartbeat can move the stream past numbers that
        // will not come, and that shows up only through next.
        drain();
    }
    return out;
}

} // namespace

// One scenario and the state expected after it. Bit i of ack_bitmap stands for the number
// ack_first + i and is set when that message is missing: first 1 with 0x0005 reports 1 and 3.
struct InputCase
{
    const char* name;
    uint16_t history;
    std::vector<Arrival> arrivals;
    std::vector<std::string> handed_on;
    SeqNum ack_first;
    uint16_t ack_bitmap;
};

class InputReliable : public ::testing::TestWithParam<InputCase>
{
};

TEST_P(InputReliable, HandsOnInOrderAndReportsWhatIsMissing)
{
    const InputCase& c = GetParam();
    InputReliableStream in;
    // The history is also the reach of the window. With 4 slots and 0 handed on, numbers 1 to 4
    // can be held; 6 is dropped and, as the expected bitmap of 0 shows, doesn't make the numbers
    // before it count as missing.
    ASSERT_TRUE(in.init(c.history, 64));
    EXPECT_EQ(drive(in, c.arrivals), c.handed_on);
    SeqNum first;
    uint16_t bitmap;
    // Asked only after the last arrival, so it describes the final state: what was handed on lies
    // below first, and messages held out of order show as clear bits among the set ones.
    in.acknack(first, bitmap);
    EXPECT_EQ(first, c.ack_first);
    EXPECT_EQ(bitmap, c.ack_bitmap);
}

// In the skipping case, 0 is handed on and 3 is held when the heartbeat says that 2 is the oldest
// still to be had. So 1 is given up as "g", first becomes 2, and the bitmap 0x0001 asks for 2
// alone because 3 is already here. Once 2 arrives, 2 and 3 both come out.
INSTANTIATE_TEST_SUITE_P(
    Cases, InputReliable,
    ::testing::Values(
        InputCase{"InOrder", 8, {{'m', 0, 0}, {'m', 1, 0}, {'m', 2, 0}}, {"0", "1", "2"}, 3, 0},
        InputCase{"Reordered", 8, {{'m', 2, 0}, {'m', 0, 0}, {'m', 1, 0}}, {"0", "1", "2"}, 3, 0},
        InputCase{"Duplicates",
                  8,
                  {{'m', 0, 0}, {'m', 0, 0}, {'m', 2, 0}, {'m', 2, 0}, {'m', 1, 0}},
                  {"0", "1", "2"},
                  3,
                  0},
        InputCase{"LostOneReportsIt", 8, {{'m', 0, 0}, {'m', 2, 0}, {'m', 3, 0}}, {"0"}, 1, 0x0001},
        InputCase{"LostTwoApart", 8, {{'m', 0, 0}, {'m', 2, 0}, {'m', 4, 0}}, {"0"}, 1, 0x0005},
        InputCase{"HeartbeatAnnouncesUnseen", 8, {{'m', 0, 0}, {'h', 1, 3}}, {"0"}, 1, 0x0007},
        InputCase{"BeyondWindowDropped", 4, {{'m', 0, 0}, {'m', 6, 0}}, {"0"}, 1, 0},
        InputCase{"LostThenResent", 8, {{'m', 0, 0}, {'m', 2, 0}, {'m', 1, 0}}, {"0", "1", "2"}, 3, 0},
        InputCase{"HeartbeatSkipsWhatTheAgentGaveUp",
                  8,
                  {{'m', 0, 0}, {'m', 3, 0}, {'h', 2, 3}},
                  {"0", "g"},
                  2,
                  0x0001},
        InputCase{"SkippedThenCompleted",
                  8,
                  {{'m', 0, 0}, {'m', 3, 0}, {'h', 2, 3}, {'m', 2, 0}},
                  {"0", "g", "2", "3"},
                  4,
                  0},
        InputCase{
            "StaleHeartbeatChangesNothing", 8, {{'m', 0, 0}, {'m', 1, 0}, {'h', 0, 1}}, {"0", "1"}, 2, 0}),
    [](const ::testing::TestParamInfo<InputCase>& info) { return info.param.name; });

TEST(InputReliableWrap, OrderSurvivesTheWrapOfSequenceNumbers)
{
    InputReliableStream in;
    ASSERT_TRUE(in.init(16, 64));
    std::vector<Arrival> run;
    // Stops after 65533, so the next four numbers, 65534, 65535, 0 and 1, straddle the wrap.
    for (uint32_t s = 0; s < 65534; ++s)
        run.push_back({'m', SeqNum(s), 0});
    drive(in, run);
    EXPECT_EQ(in.last_handled(), 65533);
    // Three of the four arrive ahead of 65534 and must wait. Plain integer comparison would sort 0
    // and 1 before 65534; the expected order holds only if numbers are compared by their distance
    // modulo 65536.
    EXPECT_EQ(drive(in, {{'m', 1, 0}, {'m', 65535, 0}, {'m', 0, 0}, {'m', 65534, 0}}),
              (std::vector<std::string>{"65534", "65535", "0", "1"}));
    SeqNum first;
    uint16_t bitmap;
    in.acknack(first, bitmap);
    EXPECT_EQ(first, 2);
    EXPECT_EQ(bitmap, 0);
    // After the wrap an old number is a duplicate, not a message from the future.
    std::vector<uint8_t> old = message(65000);
    // The last number handled is 1. From there 65000 is 64999 steps ahead but only 537 behind, and
    // the shorter way decides.
    EXPECT_EQ(in.receive(65000, old.data(), old.size()), InputReliableStream::Arrival::Duplicate);
}

TEST(InputBestEffort, OnlyNewerMessagesPassAcrossTheWrap)
{
    InputBestEffortStream in;
    EXPECT_TRUE(in.accept(0));
    EXPECT_FALSE(in.accept(0));
    EXPECT_TRUE(in.accept(5));
    EXPECT_FALSE(in.accept(3)) << "late";
    // Walks up one by one, because a single jump from 5 to 65535 would be 65530 steps forward but
    // only 6 back, and so would look old.
    for (SeqNum s = 6; s != 65535; ++s)
        in.accept(s);
    EXPECT_TRUE(in.accept(65535));
    // 0 has not been seen since the wrap, yet 1 passes: a best-effort stream doesn't wait for what
    // was skipped. After that 65534 is 3 behind and is refused.
    EXPECT_TRUE(in.accept(1)) << "past the wrap";
    EXPECT_FALSE(in.accept(65534));
}

// --- output ------------------------------------------------------------------------------

namespace
{

struct Sent
{
    SeqNum seq;
    std::vector<uint8_t> bytes;
};

// Sends until the stream holds back, either because nothing is left or because in_flight messages
// are unacknowledged. The bytes are copied into each Sent, so a test can compare them after the
// stream has moved on.
std::vector<Sent> send_all(OutputReliableStream& out, uint16_t in_flight)
{
    std::vector<Sent> sent;
    const uint8_t* data;
    size_t length;
    while (out.next_to_send(in_flight, data, length))
        sent.push_back({SeqNum(data[2] | (data[3] << 8)), std::vector<uint8_t>(data, data + length)});
    return sent;
}

// Appends the payload as one WRITE_DATA submessage. On success last is the number of the message
// that holds its end, which for a fragmented write is the last fragment.
bool append_bytes(OutputReliableStream& out, const std::vector<uint8_t>& payload, SeqNum& last)
{
    Span part{payload.data(), payload.size()};
    return out.append(kSubWriteData, 0x01, &part, 1, last);
}

// Concatenates FRAGMENT payloads as the receiving side does.
std::vector<uint8_t> reassemble(const std::vector<Sent>& sent)
{
    std::vector<uint8_t> whole;
    for (const Sent& s : sent)
    {
        EXPECT_EQ(s.bytes[4], kSubFragment);
        // A message header of 4 bytes comes first, then the submessage header: id at 4, flags at
        // 5, length at 6 and 7, low byte first. Only the first submessage of each message is read,
        // so this suits streams that hold one fragment per message.
        size_t len = s.bytes[6] | (s.bytes[7] << 8);
        whole.insert(whole.end(), s.bytes.begin() + 8, s.bytes.begin() + 8 + len);
    }
    return whole;
}

} // namespace

TEST(OutputReliable, SmallSubmessagesShareOneMessageUntilItIsSent)
{
    OutputReliableStream out;
    ASSERT_TRUE(out.init(8, 64, 0x81, 0, 0x80));
    SeqNum last = 99;
    std::vector<uint8_t> five(5, 0xAA);
    ASSERT_TRUE(append_bytes(out, five, last));
    EXPECT_EQ(last, 0);
    ASSERT_TRUE(append_bytes(out, five, last));
    EXPECT_EQ(last, 0) << "packed behind the first, 4-aligned";
    std::vector<Sent> sent = send_all(out, 16);
    ASSERT_EQ(sent.size(), 1u);
    // Message header 4, then submessage header 4 and payload 5 make 13; 3 bytes of padding align
    // the second submessage at 16, and its 4 + 5 end the message at 25. Nothing is padded after
    // the last one.
    EXPECT_EQ(sent[0].bytes.size(), 4u + 4 + 5 + 3 + 4 + 5);
    ASSERT_TRUE(append_bytes(out, five, last));
    EXPECT_EQ(last, 1) << "a sent message takes nothing more";
}

TEST(OutputReliable, InFlightWindowHoldsBackUntilAcknowledged)
{
    OutputReliableStream out;
    ASSERT_TRUE(out.init(16, 64, 0x81, 0, 0x80));
    SeqNum last;
    // 4 + 4 + 40 bytes take 48 of the 64, and a second submessage of 44 can't fit behind them, so
    // each append opens a new message.
    std::vector<uint8_t> p(40, 1); // one per message
    for (int i = 0; i < 5; ++i)
        ASSERT_TRUE(append_bytes(out, p, last));
    EXPECT_EQ(send_all(out, 2).size(), 2u);
    EXPECT_EQ(send_all(out, 2).size(), 0u);
    // The first argument is the lowest number not yet acknowledged, so 1 confirms only message 0.
    // That frees one of the two places in flight, and message 2 goes out.
    out.on_acknack(1, 0, [](const uint8_t*, size_t) {});
    std::vector<Sent> more = send_all(out, 2);
    ASSERT_EQ(more.size(), 1u);
    EXPECT_EQ(more[0].seq, 2);
    EXPECT_FALSE(out.all_acknowledged());
    out.on_acknack(3, 0, [](const uint8_t*, size_t) {});
    EXPECT_EQ(send_all(out, 2).size(), 2u);
    out.on_acknack(5, 0, [](const uint8_t*, size_t) {});
    EXPECT_TRUE(out.all_acknowledged());
}

TEST(OutputReliable, AcknackResendsExactlyTheReportedOnes)
{
    OutputReliableStream out;
    ASSERT_TRUE(out.init(16, 64, 0x81, 0, 0x80));
    out.timer().configure(3000, 100000);
    // A first sample of 1000 gives a variation of 500, and 1000 + 4 * 500 is the 3000.
    out.timer().sample(1000); // time-out 3 ms
    SeqNum last;
    std::vector<uint8_t> p(40, 1);
    for (int i = 0; i < 6; ++i)
        ASSERT_TRUE(append_bytes(out, p, last));
    std::vector<Sent> first;
    const uint8_t* data;
    size_t length;
    while (out.next_to_send(16, data, length, 1000))
        first.push_back({SeqNum(data[2] | (data[3] << 8)), std::vector<uint8_t>(data, data + length)});
    ASSERT_EQ(first.size(), 6u);
    std::vector<SeqNum> resent;
    // Acknowledged up to 1; 2 and 4 missing (bits 0 and 2); 3 and 5 arrived.
    int n = out.on_acknack(
        2, 0x0005,
        [&](const uint8_t* d, size_t len)
        {
            resent.push_back(SeqNum(d[2] | (d[3] << 8)));
            // Indexing by the low byte of the number works because this stream starts at 0 and
            // sends only six messages. A resent copy has to be identical to the first one.
            EXPECT_EQ(std::vector<uint8_t>(d, d + len), first[d[2]].bytes);
        },
        1200);
    EXPECT_EQ(n, 2);
    EXPECT_EQ(resent, (std::vector<SeqNum>{2, 4}));
    EXPECT_EQ(out.last_acked(), 1);
    auto resend_list = [&](SeqNum first_unacked, uint16_t bitmap, uint32_t now)
    {
        std::vector<SeqNum> seqs;
        out.on_acknack(
            first_unacked, bitmap,
            [&](const uint8_t* d, size_t) { seqs.push_back(SeqNum(d[2] | (d[3] << 8))); }, now);
        return seqs;
    };
    // The agent acknowledges every message it gets: the same report comes again and again
    // before a resent copy can have arrived, also when the acknowledgement moves on.
    EXPECT_TRUE(resend_list(2, 0x0005, 1300).empty()) << "the same report again: already resent";
    // Moving first to 3 shifts the bitmap: 4 was bit 2 and is now bit 1. It is still missing, but
    // its copy left only 200 us ago.
    EXPECT_TRUE(resend_list(3, 0x0002, 1400).empty()) << "progress alone resends nothing";
    EXPECT_EQ(resend_list(3, 0x0002, 1200 + 5000), (std::vector<SeqNum>{4}))
        << "still missing a time-out after the resend";
    SeqNum a, b;
    ASSERT_TRUE(out.unacked_range(a, b));
    EXPECT_EQ(a, 3);
    // The range runs up to the newest message sent, so it includes 5 even though the bitmap didn't
    // report it missing.
    EXPECT_EQ(b, 5);
}

TEST(OutputReliable, GarbageOrStaleAcknacksChangeNothing)
{
    OutputReliableStream out;
    ASSERT_TRUE(out.init(16, 64, 0x81, 0, 0x80));
    SeqNum last;
    std::vector<uint8_t> p(40, 1);
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(append_bytes(out, p, last));
    send_all(out, 16);
    int resent = 0;
    auto count = [&](const uint8_t*, size_t) { ++resent; };
    // Only 0 to 2 were sent, and 40 would confirm everything up to 39. Accepting it would release
    // messages that may still have to be resent.
    EXPECT_EQ(out.on_acknack(40, 0xFFFF, count), 0) << "acknowledges what was never sent";
    EXPECT_EQ(out.last_acked(), kSeqInitial);
    out.on_acknack(2, 0, count);
    // 0 and 1 are already confirmed, so a report starting at 1 is out of date, and its full bitmap
    // must not trigger any resend.
    EXPECT_EQ(out.on_acknack(1, 0xFFFF, count), 0) << "older than what is known";
    EXPECT_EQ(out.last_acked(), 1);
    EXPECT_EQ(resent, 0);
}

TEST(OutputReliable, FullHistoryRefusesUntilAcknowledged)
{
    OutputReliableStream out;
    ASSERT_TRUE(out.init(4, 64, 0x81, 0, 0x80));
    SeqNum last;
    std::vector<uint8_t> p(40, 1);
    for (int i = 0; i < 4; ++i)
        ASSERT_TRUE(append_bytes(out, p, last));
    EXPECT_FALSE(append_bytes(out, p, last));
    send_all(out, 16);
    // Sending alone frees no slot; confirming message 0 does. The append that follows gets number
    // 4, so the refused one before it used up no number.
    out.on_acknack(1, 0, [](const uint8_t*, size_t) {});
    EXPECT_TRUE(append_bytes(out, p, last));
    EXPECT_EQ(last, 4);
    // 256 bytes and their 4-byte header need five fragments of at most 56 bytes, more than the
    // four slots of the whole history.
    std::vector<uint8_t> big(64 * 4, 2);
    EXPECT_FALSE(append_bytes(out, big, last)) << "a fragmented write needs all its slots at once";
    EXPECT_EQ(out.last_written(), 4) << "and leaves nothing half-written";
}

TEST(OutputReliable, FragmentsReassembleToTheWholeSubmessage)
{
    const size_t chunk = 64 - 4 - 4;
    // A chunk is 56 bytes. Payloads up to 56 fill a message to at most 64 bytes and go whole; 57
    // is the first to be split, into 56 + 5 bytes once its own header is counted. 30000 takes 536
    // fragments, which the history of 1024 can hold unacknowledged.
    for (size_t size : {chunk - 4 - 3, chunk - 3, chunk - 4, chunk, chunk + 1, 3 * chunk, size_t(30000)})
    {
        SCOPED_TRACE("payload " + std::to_string(size));
        OutputReliableStream out;
        ASSERT_TRUE(out.init(1024, 64, 0x81, 0, 0x80));
        std::vector<uint8_t> payload(size);
        for (size_t i = 0; i < size; ++i)
            payload[i] = uint8_t(i * 7);
        SeqNum last;
        ASSERT_TRUE(append_bytes(out, payload, last));
        std::vector<Sent> sent = send_all(out, 1024);
        ASSERT_EQ(last, sent.back().seq);
        if (4 + 4 + size <= 64)
        {
            ASSERT_EQ(sent.size(), 1u);
            EXPECT_EQ(sent[0].bytes[4], kSubWriteData);
            continue;
        }
        std::vector<uint8_t> whole = reassemble(sent);
        // The fragments carry the original submessage including its 4-byte header, so the payload
        // starts at offset 4 of the reassembled bytes.
        ASSERT_EQ(whole.size(), 4 + size);
        EXPECT_EQ(whole[0], kSubWriteData);
        EXPECT_EQ(size_t(whole[2] | (whole[3] << 8)), size);
        EXPECT_TRUE(std::equal(payload.begin(), payload.end(), whole.begin() + 4));
        // Bit 0x02 marks the last fragment and must be set on that one only, since it tells the
        // receiver that the submessage is complete.
        for (size_t i = 0; i < sent.size(); ++i)
            EXPECT_EQ(sent[i].bytes[5], i + 1 == sent.size() ? 0x03 : 0x01);
    }
}

TEST(OutputReliable, WriteDataBeyond64KiBLeavesItsLengthToTheReassembly)
{
    OutputReliableStream out;
    ASSERT_TRUE(out.init(256, 512, 0x81, 0, 0x80));
    std::vector<uint8_t> payload(70000, 3);
    SeqNum last;
    ASSERT_TRUE(append_bytes(out, payload, last));
    std::vector<uint8_t> whole = reassemble(send_all(out, 256));
    ASSERT_EQ(whole.size(), 70004u);
    // 70000 doesn't fit the 16-bit length field. Cut down to 16 bits it would read 4464, a
    // plausible but false length, so the field holds 0 and the size follows from the fragments.
    EXPECT_EQ(whole[2] | (whole[3] << 8), 0);
    Span part{payload.data(), payload.size()};
    EXPECT_FALSE(out.append(kSubCreate, 0x01, &part, 1, last)) << "only WRITE_DATA may do that";
}

TEST(OutputReliable, AcknowledgementAndResendWorkAcrossTheWrap)
{
    OutputReliableStream out;
    ASSERT_TRUE(out.init(8, 64, 0x81, 0, 0x80));
    SeqNum last;
    std::vector<uint8_t> p(40, 1);
    for (uint32_t i = 0; i < 65534; ++i)
    {
        ASSERT_TRUE(append_bytes(out, p, last));
        send_all(out, 8);
        // Confirming each message at once keeps the history of 8 from filling while the numbers
        // climb to 65533.
        out.on_acknack(SeqNum(last + 1), 0, [](const uint8_t*, size_t) {});
    }
    EXPECT_EQ(out.last_acked(), 65533);
    for (int i = 0; i < 4; ++i)
        ASSERT_TRUE(append_bytes(out, p, last));
    EXPECT_EQ(last, 1);
    ASSERT_EQ(send_all(out, 8).size(), 4u);
    std::vector<SeqNum> resent;
    // Confirms 65534 and reports bits 0 and 2, which are 65535 and, two steps on across the wrap,
    // 1. Message 0 lies between them and is not resent.
    out.on_acknack(65535, 0x0005,
                   [&](const uint8_t* d, size_t) { resent.push_back(SeqNum(d[2] | (d[3] << 8))); });
    EXPECT_EQ(out.last_acked(), 65534);
    EXPECT_EQ(resent, (std::vector<SeqNum>{65535, 1}));
    out.on_acknack(2, 0, [](const uint8_t*, size_t) {});
    EXPECT_TRUE(out.all_acknowledged());
}

// Round trips on a lossless link after a heartbeat, with a synthetic clock: the messages the
// heartbeat asks about are acknowledged one at a time, then ten more messages go, each acknowledged
// a round trip after it went. Only acknowledgements of messages first sent after the heartbeat may
// be samples, however long after it they go, every one of them is, and never one of a resent
// message.
struct RoundTripCase
{
    const char* name;
    SeqNum first_seq;         // sequence number of the message the heartbeat asks about
    uint16_t unanswered;      // messages unanswered at the heartbeat
    uint32_t after_heartbeat; // microseconds from the heartbeat to the first of the ten
    uint32_t later_rtt_us;    // round trip of the nine after the first (500 us)
    bool resent;              // each of the ten is reported missing once before its acknowledgement
    uint32_t srtt_us;         // learnt: 0 when nothing was
    uint32_t rto_us;
};

// GoogleTest finds this overload through the type's namespace and shows the case by name instead
// of dumping its bytes.
void PrintTo(const RoundTripCase& c, std::ostream* os)
{
    *os << c.name;
}

class OutputReliableRoundTrip : public ::testing::TestWithParam<RoundTripCase>
{
};

TEST_P(OutputReliableRoundTrip, SamplesOnlyMessagesFirstSentAfterTheLastHeartbeat)
{
    const RoundTripCase& c = GetParam();
    OutputReliableStream out;
    ASSERT_TRUE(out.init(16, 64, 0x81, 0, 0x80));
    out.timer().configure(3000, 100000);
    SeqNum last;
    std::vector<uint8_t> p(40, 1); // one per message
    // Brings the stream to the wanted sequence number with nothing outstanding, so that the
    // message the heartbeat asks about gets exactly first_seq.
    for (SeqNum seq = 0; seq != c.first_seq; ++seq)
    {
        ASSERT_TRUE(append_bytes(out, p, last));
        send_all(out, 16);
        out.on_acknack(SeqNum(last + 1), 0, [](const uint8_t*, size_t) {});
    }
    out.timer().reset(); // what getting there taught it is not the point

    uint32_t now = 0xFFFF0000u; // the microsecond clock wraps on the way, too
    const uint8_t* data;
    size_t length;
    for (uint16_t i = 0; i < c.unanswered; ++i)
    {
        ASSERT_TRUE(append_bytes(out, p, last));
        ASSERT_TRUE(out.next_to_send(16, data, length, now));
    }
    // From 0xFFFF0000 this passes the end of the 32-bit clock and lands on 34464. The heartbeat is
    // due only if elapsed time is taken as an unsigned difference.
    now += 100000; // unanswered for the whole initial time-out
    SeqNum first, newest;
    ASSERT_TRUE(out.heartbeat_due(now, first, newest));
    ASSERT_EQ(first, c.first_seq);
    for (uint16_t i = 1; i <= c.unanswered; ++i)
    {
        out.on_acknack(
            SeqNum(c.first_seq + i), 0, [](const uint8_t*, size_t) {}, now + 300 + 100 * i);
        ASSERT_EQ(out.timer().smoothed_us(), 0u)
            << "acknowledgement " << i << " answers the heartbeat: no sample";
    }
    ASSERT_TRUE(out.all_acknowledged());

    // With 0x80000000 + 1000 the distance from the heartbeat exceeds half the clock range, so a
    // signed comparison of the two times would place the new messages before the heartbeat and
    // lose their samples.
    now += c.after_heartbeat;
    int resends = 0;
    auto count = [&](const uint8_t*, size_t) { ++resends; };
    for (int i = 0; i < 10; ++i, now += 1000)
    {
        ASSERT_TRUE(append_bytes(out, p, last));
        ASSERT_TRUE(out.next_to_send(16, data, length, now));
        if (c.resent)
        {
            // Reports the message just sent as missing. A first report is answered at once,
            // without waiting for a time-out, which is why ten resends are counted. An
            // acknowledgement after that could belong to either copy, so it gives no round trip.
            out.on_acknack(last, 0x0001, count, now + 200);
        }
        // The cast brings last + 1, computed as int, back to 16 bits: after 65535 the next number
        // has to be 0.
        out.on_acknack(SeqNum(last + 1), 0, count, now + (i == 0 ? 500 : c.later_rtt_us));
        ASSERT_TRUE(out.all_acknowledged());
    }
    EXPECT_EQ(resends, c.resent ? 10 : 0);
    EXPECT_EQ(out.timer().smoothed_us(), c.srtt_us);
    // A first sample of 500 gives 500 + 4 * 250 = 1500, which is raised to the configured minimum
    // of 3000. Without any sample the initial 100000 stays.
    EXPECT_EQ(out.timer().rto_us(), c.rto_us);
}

// 500 us, then nine of 2000 us: SRTT 1551, RTTVAR 695, time-out 4331 us; the first alone would give
// 500 and 3000.
INSTANTIATE_TEST_SUITE_P(
    Cases, OutputReliableRoundTrip,
    ::testing::Values(RoundTripCase{"SentOneMillisecondAfterTheHeartbeat", 0, 1, 1000, 500, false, 500, 3000},
                      RoundTripCase{"SentHalfTheClockRangeAfterTheHeartbeat", 0, 1, 0x80000000u + 1000, 500,
                                    false, 500, 3000},
                      RoundTripCase{"SentAcrossTheSequenceNumberWrap", 65530, 1, 1000, 500, false, 500, 3000},
                      RoundTripCase{"SentAcrossTheWrapHalfTheClockRangeLater", 65530, 1, 0x80000000u + 1000,
                                    500, false, 500, 3000},
                      RoundTripCase{"ResentBeforeItsAcknowledgement", 0, 1, 1000, 500, true, 0, 100000},
                      RoundTripCase{"TwoUnansweredAcknowledgedOneAtATime", 0, 2, 1000, 500, false, 500, 3000},
                      RoundTripCase{"EveryLaterRoundTripIsASample", 0, 1, 1000, 2000, false, 1551, 4331},
                      RoundTripCase{"TwoUnansweredAcrossTheWrapThenSlowerRoundTrips", 65535, 2, 1000, 2000,
                                    false, 1551, 4331}),
    [](const ::testing::TestParamInfo<RoundTripCase>& info) { return std::string(info.param.name); });
