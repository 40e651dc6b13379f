// Figures of the XRCE-DDS client against the Python test agent on loopback: session memory and
// open time, reliable throughput, resends, and the time from a reliable write to its
// acknowledgement, each without loss and with 10 % of the datagrams lost each way (dropped on
// the client's side of the socket, so that any agent can be used).
//
//   bench_xrce                 every figure, one table
//   bench_xrce --quick         fewer messages (a smoke run)
//
// With VELARIX2_REAL_AGENT naming the real agent's binary, the same figures follow for it too; it
// runs inside private network and mount namespaces with nothing but loopback and a /dev/shm of
// their own (its DDS side talks on every interface and leaves shared memory behind).
#include "sim/control.hpp"
#include "uxr/client.hpp"
#include "velarix2_test_agent.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using uxr::ObjectId;
using uxr::ObjectKind;
using velarix2::testagent::AgentProcess;
using Clock = std::chrono::steady_clock;

namespace
{

double ms_since(Clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Nearest-rank percentile of an unsorted list, taken by value so that the sort leaves the caller's
// order alone. For p = 50 and 20 values the index is ceil(10) - 1 = 9, the tenth smallest, so the
// result is a measured value and not an interpolated one. An empty list gives NAN.
double percentile(std::vector<double> values, double p)
{
    if (values.empty())
        return NAN;
    std::sort(values.begin(), values.end());
    size_t index = static_cast<size_t>(std::ceil(p / 100.0 * double(values.size()))) - 1;
    return values[std::min(index, values.size() - 1)];
}

// Drops datagrams at random in both directions, on the client's side of the socket.
class LossyTransport final : public uxr::Transport
{
public:
    explicit LossyTransport(uxr::Transport& inner) : inner_(inner) {}
    void set_loss(double probability) { loss_ = probability; }

    bool send(const uint8_t* data, size_t length) override
    {
        // A dropped datagram is reported as sent, because a UDP send gives no notice of loss
        // either; the session has to find the gap through its own acknowledgements.
        if (lost())
            return true;
        return inner_.send(data, length);
    }
    int receive(uint8_t* buffer, size_t capacity, int timeout_ms) override
    {
        // The deadline is fixed once, so a drop neither shortens nor lengthens the caller's wait:
        // after one dropped 30 ms into a 100 ms timeout, the inner receive is called again with
        // about 70 ms.
        auto end = Clock::now() + std::chrono::milliseconds(timeout_ms);
        for (;;)
        {
            int left = static_cast<int>(std::max<long long>(
                0, std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count()));
            int n = inner_.receive(buffer, capacity, left);
            // A result of zero or less from the inner transport passes through unchanged and uses
            // up no random draw.
            if (n <= 0 || !lost())
                return n;
            if (left == 0)
                return 0;
        }
    }

private:
    // The test for a positive loss comes first, so loss-free phases draw no random numbers and the
    // sequence starts with the first datagram after set_loss.
    bool lost() { return loss_ > 0 && uniform_(rng_) < loss_; }

    uxr::Transport& inner_;
    double loss_ = 0;
    std::mt19937 rng_{20261227};
    std::uniform_real_distribution<double> uniform_{0.0, 1.0};
};

// The lossy transport holds a reference to the socket beside it, so udp is declared first, and the
// whole Link has to outlive the session built on it.
struct Link
{
    explicit Link(int port)
    {
        if (!udp.open("127.0.0.1", static_cast<uint16_t>(port)))
            throw std::runtime_error("cannot open the UDP socket");
    }
    uxr::UdpTransport udp;
    LossyTransport lossy{udp};
};

uxr::SessionConfig config_with(uint16_t history, uint32_t key)
{
    uxr::SessionConfig config;
    config.client_key = key;
    config.reliable_input_history = history;
    config.reliable_output_history = history;
    return config;
}

// A session with one reliable data writer on rt/bench.
class Writer
{
public:
    Writer(Link& link, uint32_t key) : session_(uxr::Session::create(link.lossy, config_with(256, key)))
    {
        if (session_ == nullptr || !session_->open(3, 1000))
            throw std::runtime_error("no session with the agent");
        // Both flags let the agent reuse or replace entities that an earlier session with the same
        // key left behind, instead of refusing the requests.
        const uint8_t mode = uxr::kCreationReuse | uxr::kCreationReplace;
        const auto s = uxr::kReliableStream;
        ObjectId participant{0, ObjectKind::Participant}, topic{0, ObjectKind::Topic},
            publisher{0, ObjectKind::Publisher};
        // The elements of a braced list are evaluated left to right, so the participant is
        // requested first and the data writer last, after the publisher and topic it refers to.
        // The four replies are collected together below.
        uint16_t requests[4] = {
            session_->create_participant(s, participant, 0, "bench", mode),
            session_->create_topic(s, topic, participant, "rt/bench", "std_msgs::msg::dds_::UInt8MultiArray_",
                                   mode),
            session_->create_publisher(s, publisher, participant, mode),
            session_->create_datawriter(s, writer_, publisher, topic, uxr::EndpointQos{}, mode),
        };
        uint8_t statuses[4];
        if (!session_->run_until_all_status(3000, requests, statuses, 4))
            throw std::runtime_error("the agent refused the bench entities");
    }
    ~Writer()
    {
        session_->close(500, 1);
        uxr::Session::destroy(session_);
    }

    // UInt8MultiArray: empty layout, then the bytes.
    static std::vector<uint8_t> sample(size_t bytes)
    {
        // Eight zero bytes are the layout: a dimension sequence of length 0 and a data offset of
        // 0, four bytes each.
        std::vector<uint8_t> b = {0, 0, 0, 0, 0, 0, 0, 0};
        uint32_t n = static_cast<uint32_t>(bytes);
        // The length goes in little-endian: 400 is 0x190 and gives 90 01 00 00, which makes the
        // whole sample 8 + 4 + 400 = 412 bytes.
        for (int i = 0; i < 4; ++i)
            b.push_back(uint8_t(n >> (8 * i)));
        for (size_t i = 0; i < bytes; ++i)
            b.push_back(uint8_t(i));
        return b;
    }

    // Writes `count` samples as fast as the history lets it; returns messages per second.
    double stream(size_t count, size_t bytes)
    {
        std::vector<uint8_t> data = sample(bytes);
        auto start = Clock::now();
        for (size_t i = 0; i < count; ++i)
        {
            // A write that is not accepted is tried again after the session has run for 1 ms, in
            // which acknowledgements can free places in the history.
            while (!session_->write_data(uxr::kReliableStream, writer_, data.data(), data.size()).ok())
                session_->run_until_timeout(1);
            // Handles what has already arrived without waiting, so acknowledgements are taken in
            // between writes and not just once the history is full.
            session_->run_until_timeout(0);
        }
        // The clock runs until the last acknowledgement, so the rate counts delivered messages and
        // not merely queued ones.
        if (!session_->run_until_confirm_delivery(60000))
            throw std::runtime_error("the transfer was not confirmed");
        return double(count) / (ms_since(start) / 1000.0);
    }

    // Each write waited for on its own: milliseconds to the acknowledgement.
    std::vector<double> confirmations(size_t count, size_t bytes)
    {
        std::vector<uint8_t> data = sample(bytes);
        std::vector<double> ms;
        for (size_t i = 0; i < count; ++i)
        {
            // One write is outstanding at a time, so the figure is a round trip plus any resends,
            // with no queueing behind earlier samples.
            auto start = Clock::now();
            uxr::WriteTicket t =
                session_->write_data(uxr::kReliableStream, writer_, data.data(), data.size());
            if (!t.ok() || !session_->wait_delivery(t, 2000))
                throw std::runtime_error("a write was not confirmed within 2 s");
            ms.push_back(ms_since(start));
        }
        return ms;
    }

    // The counter is not reset between transfers; callers subtract the value they read before one.
    uint32_t resends() const { return session_->counters().retransmissions; }

private:
    uxr::Session* session_;
    ObjectId writer_{0, ObjectKind::DataWriter};
};

void row(const char* figure, const std::string& value)
{
    std::printf("| %-58s | %s |\n", figure, value.c_str());
}

// Formats one to three doubles: snprintf ignores surplus arguments, so shorter formats work too.
// The conversions must be for double, which is why counts are passed through %.0f. Text beyond 199
// characters is cut.
std::string fmt(const char* format, double a, double b = 0, double c = 0)
{
    char text[200];
    std::snprintf(text, sizeof text, format, a, b, c);
    return text;
}

void session_figures(int port)
{
    for (uint16_t history : {uint16_t(8), uint16_t(256)})
    {
        std::vector<double> create_ms, open_ms;
        uint32_t bytes = 0;
        for (int k = 0; k < 20; ++k)
        {
            // A new socket and a distinct key in each round make the agent see 20 different
            // clients. The Link is built before the free heap is read, so its memory is not
            // counted as the session's.
            Link link(port);
            uint32_t before = sim::heapFreeBytes();
            auto start = Clock::now();
            uxr::Session* s = uxr::Session::create(link.lossy, config_with(history, 0x0B000000u + k));
            if (s == nullptr)
                throw std::runtime_error("session creation failed");
            // Both times count from the same start, so the create + open figure includes the
            // creation.
            create_ms.push_back(ms_since(start));
            // Read before open, so this is what creation alone takes. Each round overwrites it,
            // and the last round's value is printed.
            bytes = before - sim::heapFreeBytes();
            if (!s->open(3, 1000))
                throw std::runtime_error("no session with the agent");
            open_ms.push_back(ms_since(start));
            s->close(0, 1);
            uxr::Session::destroy(s);
        }
        std::string name = "histories " + std::to_string(history);
        row(("session bytes, " + name).c_str(), fmt("%.0f B", bytes));
        row(("session create / create + open (p50), " + name).c_str(),
            fmt("%.3f ms / %.3f ms", percentile(create_ms, 50), percentile(open_ms, 50)));
    }
}

void transfer_figures(int port, bool quick)
{
    size_t small = quick ? 2000 : 20000;
    size_t large = quick ? 200 : 2000;
    {
        Link link(port);
        Writer w(link, 0x0C000001);
        uint32_t r0 = w.resends();
        double rate = w.stream(small, 400);
        row(fmt("reliable 400 B, %.0f messages, no loss", double(small)).c_str(),
            fmt("%.0f msg/s, %.0f resends", rate, double(w.resends() - r0)));
        r0 = w.resends();
        rate = w.stream(large, 4096);
        // The rate in MB/s counts payload bytes without headers: 1000 msg/s of 4096 bytes prints
        // as 4.1 MB/s.
        row(fmt("reliable 4 KiB, %.0f messages, no loss", double(large)).c_str(),
            fmt("%.0f msg/s (%.1f MB/s), %.0f resends", rate, rate * 4096 / 1e6, double(w.resends() - r0)));
        std::vector<double> ms = w.confirmations(quick ? 200 : 1000, 400);
        row("write to confirmation, 400 B, no loss (p50 / p90 / p99)",
            fmt("%.3f ms / %.3f ms / %.3f ms", percentile(ms, 50), percentile(ms, 90), percentile(ms, 99)));
    }
    {
        Link link(port);
        Writer w(link, 0x0C000002);
        // Loss starts once the Writer is ready, so opening the session and creating the entities
        // are not disturbed. With 10 % each way, a datagram and its answer both get through with a
        // probability of 0.9 * 0.9 = 0.81.
        link.lossy.set_loss(0.10);
        uint32_t r0 = w.resends();
        size_t n = small / 10;
        double rate = w.stream(n, 400);
        row(fmt("reliable 400 B, %.0f messages, 10 %% loss each way", double(n)).c_str(),
            fmt("%.0f msg/s, %.0f resends", rate, double(w.resends() - r0)));
        r0 = w.resends();
        n = large / 10;
        rate = w.stream(n, 4096);
        row(fmt("reliable 4 KiB, %.0f messages, 10 %% loss each way", double(n)).c_str(),
            fmt("%.0f msg/s, %.0f resends", rate, double(w.resends() - r0)));
        std::vector<double> ms = w.confirmations(quick ? 100 : 500, 400);
        // This text reaches printf as an argument and not as a format, so its percent sign stands
        // single; the fmt calls above need it doubled.
        row("write to confirmation, 400 B, 10 % loss each way (p50 / p90 / p99)",
            fmt("%.3f ms / %.3f ms / %.3f ms", percentile(ms, 50), percentile(ms, 90), percentile(ms, 99)));
    }
}

constexpr int kRealAgentPort = 18890;
constexpr const char* kInnerFlag = "--inside-namespace";

// The real agent as a child process, its output thrown away.
class RealAgent
{
public:
    explicit RealAgent(const char* binary)
    {
        pid_ = fork();
        if (pid_ == 0)
        {
            std::freopen("/dev/null", "w", stdout);
            std::freopen("/dev/null", "w", stderr);
            std::string port = std::to_string(kRealAgentPort);
            execl(binary, binary, "udp4", "-p", port.c_str(), static_cast<char*>(nullptr));
            // Reached when the exec fails: _exit ends the child without running the exit handlers
            // it inherited from the parent.
            _exit(127);
        }
        // The agent needs time to bind its port, so it is pinged up to 40 times until the first
        // answer.
        for (int i = 0; i < 40; ++i)
            if (uxr::ping_agent("127.0.0.1", kRealAgentPort, 250, 1))
                return;
        throw std::runtime_error("the real agent never answered");
    }
    ~RealAgent()
    {
        kill(pid_, SIGTERM);
        int status;
        // waitpid returns 0 while the child is still running, so the loop gives it up to 40 * 50
        // ms = 2 s to end by itself.
        for (int i = 0; i < 40 && waitpid(pid_, &status, WNOHANG) == 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
    }

private:
    pid_t pid_ = -1;
};

int run_real_agent_outside(const char* self, bool quick)
{
    // The shell receives this program's path as $0 and replaces itself with it, the flag sending
    // main into its inner branch. The && chain keeps the figures from running when loopback or the
    // private /dev/shm could not be set up.
    std::string command =
        std::string("unshare -n -m sh -c 'ip link set lo up && mount -t tmpfs tmpfs /dev/shm && "
                    "exec \"$0\" ") +
        kInnerFlag + (quick ? " --quick" : "") + "' " + self;
    // Without the flush, a table still buffered for a pipe or file would come out after the
    // child's.
    std::fflush(stdout);
    return std::system(command.c_str()) == 0 ? 0 : 1;
}

} // namespace

int main(int argc, char** argv)
{
    bool inner = argc > 1 && std::strcmp(argv[1], kInnerFlag) == 0;
    int first_option = inner ? 2 : 1;
    bool quick = argc > first_option && std::strcmp(argv[first_option], "--quick") == 0;
    const char* real_agent = std::getenv("VELARIX2_REAL_AGENT");
    sim::RuntimeSettings settings;
    settings.captureConsole = false;
    sim::start(settings);
    int status = 0;
    try
    {
        if (inner)
        {
            // Built before the table header is printed: the forked child reopens its copy of
            // stdout, which would flush buffered table text a second time.
            RealAgent agent(real_agent);
            std::printf("\n| %-58s | %s |\n|---|---|\n", "figure (client against the real agent)", "value");
            session_figures(kRealAgentPort);
            transfer_figures(kRealAgentPort, quick);
        }
        else
        {
            {
                // The inner block ends the test agent before the run against the real one begins.
                AgentProcess agent;
                std::printf("| %-58s | %s |\n|---|---|\n", "figure (client against the test agent)", "value");
                session_figures(agent.udpPort());
                transfer_figures(agent.udpPort(), quick);
            }
            if (real_agent != nullptr && *real_agent != '\0')
            {
                char self[4096];
                // readlink adds no terminator, hence the spare byte and the line below, which also
                // turns a failure (-1) into an empty path.
                ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
                self[n > 0 ? n : 0] = '\0';
                status = run_real_agent_outside(self, quick);
            }
        }
    }
    catch (const std::exception& e)
    {
        std::fprintf(stderr, "bench_xrce: %s\n", e.what());
        status = 1;
    }
    sim::shutdown();
    return status;
}
