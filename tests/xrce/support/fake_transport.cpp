/*
 * Carries datagrams between a test and the client through two queues guarded by one mutex, and
 * turns captures into bytes that tests can replay or compare. What the client sends is recorded
 * and then handed to the responder, whose pushed answers land in the inbox that receive() waits
 * on. The text helpers keep no state of their own.
 */
#include "fake_transport.hpp"

#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace xrce_test
{

bool FakeTransport::send(const uint8_t* data, size_t length)
{
    Bytes datagram(data, data + length);
    Responder responder;
    {
        // The responder is copied under the lock but called after its release, because it may call
        // push(), which takes the same non-recursive mutex and would otherwise deadlock.
        std::lock_guard<std::mutex> lock(mutex_);
        sent_.push_back(datagram);
        responder = responder_;
    }
    if (responder)
    {
        responder(datagram);
    }
    return true;
}

int FakeTransport::receive(uint8_t* buffer, size_t capacity, int timeout_ms)
{
    std::unique_lock<std::mutex> lock(mutex_);
    // A negative timeout counts as 0 and just polls the inbox. The predicate covers spurious
    // wakeups and datagrams queued before the wait began.
    if (!cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms < 0 ? 0 : timeout_ms),
                      [this] { return !inbox_.empty(); }))
    {
        return 0;
    }
    Bytes datagram = std::move(inbox_.front());
    inbox_.pop_front();
    // As with UDP, one call consumes one whole datagram; bytes beyond capacity are lost, not kept
    // for the next call.
    size_t n = datagram.size() < capacity ? datagram.size() : capacity;
    std::memcpy(buffer, datagram.data(), n);
    return static_cast<int>(n);
}

void FakeTransport::push(const Bytes& datagram)
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        inbox_.push_back(datagram);
    }
    cv_.notify_all();
}

std::vector<Bytes> FakeTransport::sent()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return sent_;
}

std::vector<Bytes> FakeTransport::take_sent()
{
    std::lock_guard<std::mutex> lock(mutex_);
    // Swapping under the lock hands over the list and empties it in one step, so no datagram is
    // lost or returned twice.
    std::vector<Bytes> out;
    out.swap(sent_);
    return out;
}

void FakeTransport::set_responder(Responder responder)
{
    std::lock_guard<std::mutex> lock(mutex_);
    responder_ = std::move(responder);
}

Bytes hex(const char* text)
{
    Bytes out;
    int nibble = -1;
    for (const char* p = text; *p != '\0'; ++p)
    {
        int v;
        if (*p >= '0' && *p <= '9')
            v = *p - '0';
        else if (*p >= 'a' && *p <= 'f')
            v = *p - 'a' + 10;
        else if (*p >= 'A' && *p <= 'F')
            v = *p - 'A' + 10;
        else
            continue;
        // Digits pair up across separators, so "81 0A" and "810A" both give 0x81, 0x0A. A last
        // unpaired digit is dropped.
        if (nibble < 0)
        {
            nibble = v;
        }
        else
        {
            out.push_back(static_cast<uint8_t>(nibble * 16 + v));
            nibble = -1;
        }
    }
    return out;
}

std::string to_hex(const Bytes& bytes)
{
    static const char* digits = "0123456789ABCDEF";
    std::string out;
    for (size_t i = 0; i < bytes.size(); ++i)
    {
        if (i != 0)
            out += ' ';
        out += digits[bytes[i] >> 4];
        out += digits[bytes[i] & 0xF];
    }
    return out;
}

std::vector<CaptureEntry> load_capture(const std::string& file_name)
{
    std::string path = std::string(XRCE_FIXTURE_DIR) + "/" + file_name;
    std::ifstream in(path);
    if (!in)
    {
        throw std::runtime_error("cannot open capture " + path);
    }
    std::vector<CaptureEntry> entries;
    std::string line;
    while (std::getline(in, line))
    {
        // A line such as "#12 client->agent client_port=5000" starts a new entry; the data lines
        // after it append to that entry.
        if (line.size() > 1 && line[0] == '#' && line[1] >= '0' && line[1] <= '9')
        {
            CaptureEntry e{};
            e.frame = std::stoi(line.substr(1));
            e.from_client = line.find("client->agent") != std::string::npos;
            size_t port = line.find("client_port=");
            e.client_port = port == std::string::npos ? 0 : std::stoi(line.substr(port + 12));
            entries.push_back(e);
        }
        else if (!entries.empty() && line.size() > 8 && line.compare(0, 2, "  ") == 0 && line[6] == ':')
        {
            // Data lines look like "  0000: 81 80", with the bytes after the colon at index 6. Any
            // hex digit after it counts as data, so no text column may follow.
            Bytes b = hex(line.substr(7).c_str());
            entries.back().bytes.insert(entries.back().bytes.end(), b.begin(), b.end());
        }
    }
    return entries;
}

std::vector<uint8_t> submessage_ids(const Bytes& d)
{
    std::vector<uint8_t> ids;
    if (d.size() < 4)
        return ids;
    size_t pos = d[0] < 0x80 ? 8 : 4;
    while (pos + 4 <= d.size())
    {
        ids.push_back(d[pos]);
        size_t len = d[pos + 2] | (d[pos + 3] << 8);
        // Submessages start on 4-byte boundaries: at pos 4 with length 11 the end is 19, and the
        // next one starts at 20.
        pos = (pos + 4 + len + 3) / 4 * 4;
    }
    return ids;
}

} // namespace xrce_test
