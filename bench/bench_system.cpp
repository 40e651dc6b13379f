// Scenario figures of the whole driver: the simulated controller with the driver loaded, in this
// process, against the Python test agent on loopback.
//
//   bench_system              publish cadence, service round trips, goal acceptance, increment cycle
//   bench_system --soak SECS  goals, streamed points and reconnects with fault injection for SECS
//                             seconds; reports goals run, faults injected, heap drift, missed cycles
//   bench_system --lossy SECS [P]  the state topics while the agent drops a share P (default 0.1)
//                             of the session's datagrams each way for SECS seconds (pings outside
//                             the session are spared); fails below 80 % of the configured rate or
//                             on a gap over 100 ms
//   --cell FILE               the cell to run (default cells/default.yaml); every goal moves all of
//                             its joints
//   --load                    every core kept busy meanwhile by a spinning process at normal priority
//
// The increment task's cycle is timed by wrapping its two controller calls at link time
// (-Wl,--wrap): a cycle's work runs from the return of qvClkAnnounce to the return of
// qvExRcsIncrementMove.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "console_apart.hpp"
#include "sim/control.hpp"
#include "background_load.hpp"
#include "sim/robot_control.hpp"
#include "system_probe.hpp"
#include "velarix2_test_agent.hpp"

// Runs the simulated controller, the driver started through qvUsrRoot and a test agent process
// together, and turns what the agent observes into printed figures. main picks one of three modes;
// each builds a Rig, which brings the parts up in order and takes them down in its destructor, and
// waits for a session before measuring. Requests go to the agent as JSON commands, while faults
// are injected either through the agent or straight into the simulator. Cycle figures come from
// the shared CycleProbe, whose missed count is compared before and after a stretch of work.
// Failures travel as exceptions up to main, except in a soak, which tallies them and recovers.
extern "C" int qvUsrRoot(intptr_t, intptr_t, intptr_t, intptr_t, intptr_t, intptr_t, intptr_t, intptr_t,
                         intptr_t, intptr_t);

namespace fs = std::filesystem;
using velarix2::testagent::AgentProcess;
using velarix2::testagent::Json;
using Clock = std::chrono::steady_clock;

namespace
{

// The config that Rig writes does not set this period, so the default is what applies; if Rig ever
// sets it, this constant has to follow, since the publish ratios and the lossy verdict are
// computed from it.
constexpr int kConfiguredMonitorPeriodMs = 10; // the driver's default controller_status_monitor_period
constexpr int kIncMoveUnready = -1; // the controller's refusal of a move while not ready

// ---- small statistics ----------------------------------------------------------------------------

double percentile(std::vector<double> values, double p)
{
    // With no samples, as when all the calls failed, the figure becomes NAN and prints as such
    // instead of passing for a time of zero.
    if (values.empty())
        return NAN;
    std::sort(values.begin(), values.end());
    // The rank counts from 1, the index from 0. With 200 samples, p 99 gives rank 198 and index
    // 197; with 10 samples, p 50 gives index 4; p 100 gives the last index, the maximum.
    size_t index = static_cast<size_t>(std::ceil(p / 100.0 * values.size())) - 1;
    return values[std::min(index, values.size() - 1)];
}

// Mean interval in the unit of the times, taken from the first and last sample alone: 501 samples
// spanning 5.0 s give 5.0 / 500 = 0.010 s. A sample lost in between lowers the count and so
// lengthens the mean.
double meanGap(const Json& times)
{
    const auto& t = times.asArray();
    // A gap needs two samples; this also keeps the divisor below from being zero and front() and
    // back() from being called on an empty array.
    if (t.size() < 2)
        return NAN;
    return (t.back().asDouble() - t.front().asDouble()) / static_cast<double>(t.size() - 1);
}

// ---- log broadcast: the pass's memory line -------------------------------------------------------

// Every program on the host broadcasts its log to the same port: the lines of this process's
// driver are those from the sender that names this agent's port in its connection line.
class MemoryLines
{
public:
    explicit MemoryLines(int agentPort)
        : connectLine_("(at udp://127.0.0.1:" + std::to_string(agentPort) + ")")
    {
        fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
        // Both options must be set before bind, as they are what lets this socket share the port
        // with other listeners on the host.
        int on = 1;
        ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
        ::setsockopt(fd_, SOL_SOCKET, SO_REUSEPORT, &on, sizeof(on));
        // The 200 ms receive timeout brings the thread back to its loop condition even when no log
        // arrives; without it the join in the destructor could block forever.
        timeval tv{0, 200000};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(21789);
        address.sin_addr.s_addr = htonl(INADDR_ANY);
        // If the port cannot be had, no thread is started, values() stays empty and the soak
        // reports too few memory lines; the run itself goes on.
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0)
            std::fprintf(stderr, "bench: cannot listen to the log on port 21789; no heap drift figure\n");
        else
            thread_ = std::thread([this] { receive(); });
    }
    ~MemoryLines()
    {
        // The order matters: signal, join, then close, so that the thread is no longer receiving
        // on the descriptor when it is closed. joinable() is false when bind failed and no thread
        // exists.
        running_ = false;
        if (thread_.joinable())
            thread_.join();
        ::close(fd_);
    }
    std::vector<long long> values()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return values_;
    }

private:
    // Thread body. It first looks for the datagram that names this agent's port, then remembers
    // that sender's address and port and takes memory lines from there alone. Datagrams that come
    // before the connection line are dropped.
    void receive()
    {
        // The single capture group is the byte count, with an optional minus sign; it is what
        // values() later returns.
        static const std::regex line(R"(Shutdown complete\. Available memory: \((-?\d+)\) bytes)");
        char buffer[2048];
        bool senderKnown = false;
        sockaddr_in sender{};
        while (running_)
        {
            sockaddr_in from{};
            socklen_t length = sizeof(from);
            ssize_t n =
                ::recvfrom(fd_, buffer, sizeof(buffer), 0, reinterpret_cast<sockaddr*>(&from), &length);
            // Covers the timeout, which returns -1, as well as errors and empty datagrams; the
            // loop then tests running_ again.
            if (n <= 0)
                continue;
            // Built from the received length, because a datagram carries no terminating zero.
            std::string text(buffer, static_cast<size_t>(n));
            if (!senderKnown)
            {
                if (text.find(connectLine_) == std::string::npos)
                    continue;
                // There is no continue after this, so the datagram that identifies the sender is
                // itself searched for a memory line too.
                sender = from;
                senderKnown = true;
            }
            if (from.sin_addr.s_addr != sender.sin_addr.s_addr || from.sin_port != sender.sin_port)
                continue;
            std::smatch match;
            if (std::regex_search(text, match, line))
            {
                std::lock_guard<std::mutex> lock(mutex_);
                values_.push_back(std::stoll(match[1].str()));
            }
        }
    }

    std::string connectLine_;
    int fd_ = -1;
    std::atomic<bool> running_{true};
    std::thread thread_;
    std::mutex mutex_;
    std::vector<long long> values_;
};

// ---- the driver and the agent --------------------------------------------------------------------

Json durationOf(double seconds)
{
    const long long sec = static_cast<long long>(std::floor(seconds));
    return Json{{"sec", sec}, {"nanosec", static_cast<long long>(std::llround((seconds - sec) * 1e9))}};
}

// Owns one running system: agent process, simulated cell, driver and a temporary state folder.
// Member order matters: agent_ is already up when the constructor body asks for its port, and
// still exists while the destructor body shuts the controller down.
class Rig
{
public:
    explicit Rig(const std::string& cellFile)
    {
        // mkdtemp replaces the X characters in place, so this has to be a writable array and not a
        // pointer to a literal; the folder's final name is then read from it.
        char pattern[] = "/tmp/velarix2-bench-XXXXXX";
        if (!::mkdtemp(pattern))
            throw std::runtime_error("cannot make a state folder");
        stateDir_ = pattern;
        sim::startCellFile(cellFile, stateDir_);
        velarix2::bench::printTaskScheduling();
        // Written after the cell has started and before the driver is, to the drive folder of the
        // simulated controller. The port comes from the agent at run time, so it cannot be a fixed
        // file.
        std::ofstream config(fs::path(sim::driveFolder("QVSRAM1:0")) / "velarix2_config.yaml");
        config << "agent_ip_address: 127.0.0.1\nagent_port_number: \"" << agent_.udpPort() << "\"\n";
        // The joint state of every group of a big cell does not fit one best-effort datagram; a
        // reliable stream carries it in fragments.
        if (sim::currentCellConfig().groups.size() > 1)
            config << "publisher_qos:\n  joint_states: default\n";
        // The explicit close flushes the buffered text, so the whole file is on disk before
        // qvUsrRoot starts the driver; left to the destructor, it would be flushed only after that
        // call.
        config.close();
        qvUsrRoot(0, 0, 0, 0, 0, 0, 0, 0, 0, 0);
    }
    ~Rig()
    {
        // The controller stops before its folder is removed, so nothing of it is still using the
        // files. The error_code overload keeps remove_all from throwing for a file system error
        // out of a destructor.
        sim::shutdown();
        std::error_code ignored;
        fs::remove_all(stateDir_, ignored);
    }

    Json command(const std::string& name, Json args = Json::object())
    {
        return agent_.command(name, std::move(args));
    }

    // Waits for a session newer than `after` and for the pass's services; the session number.
    long long waitNode(long long after, double timeoutS = 60)
    {
        Json session = command("wait_client", {{"timeout", timeoutS}, {"after", after}});
        if (!session["ok"].asBool())
            throw std::runtime_error("no session: " + session["error"].asString());
        // A session alone does not show that the services answer, so one call is made as a probe.
        // Just the success of the call is tested, not the result code in its response.
        Json probe = command("call", {{"service", "select_motion_tool"},
                                      {"request", Json{{"group_number", 0}, {"tool_number", 0}}},
                                      {"timeout", timeoutS}});
        if (!probe["ok"].asBool())
            throw std::runtime_error("the pass has no services: " + probe["error"].asString());
        return session["number"].asInt();
    }

    Json call(const std::string& service, Json request = Json::object(), double timeoutS = 20)
    {
        return command("call",
                       {{"service", service}, {"request", std::move(request)}, {"timeout", timeoutS}});
    }

    // Filled by position() in the same order as the values it returns, so names[i] belongs to
    // element i. It is empty until position() has been called.
    std::vector<std::string> names;
    std::vector<double> position()
    {
        // Asks for a fresh sample, as goals and streamed points are built on this as the robot's
        // present position; an old one would put the first point somewhere else.
        Json s = command("take", {{"topic", "joint_states"}, {"timeout", 5}, {"fresh", true}});
        if (!s["ok"].asBool())
            throw std::runtime_error("no joint states: " + s["error"].asString());
        names.clear();
        for (const Json& n : s["message"]["name"].asArray())
            names.push_back(n.asString());
        std::vector<double> p;
        for (const Json& v : s["message"]["position"].asArray())
            p.push_back(v.asDouble());
        return p;
    }

    // A rest-to-rest goal from the current position.
    Json goal(double offset, double seconds, int points)
    {
        // Has to come before the loop over names, which this call refills.
        std::vector<double> start = position();
        Json jointNames = Json::array();
        for (const auto& n : names)
            jointNames.push(n);
        Json list = Json::array();
        for (int k = 0; k < points; k++)
        {
            // u runs from 0 at the first point to 1 at the last and is both the curve's parameter
            // and the share of the duration.
            const double u = static_cast<double>(k) / (points - 1);
            // s goes from 0 to 1 with zero slope at both ends, and ds is its derivative over time.
            // For offset 0.2 in 2 s, halfway (u = 0.5) gives s = 0.5 and ds = 1.5 / 2 = 0.75, so
            // the position is start + 0.1 and the velocity 0.15.
            const double s = 3 * u * u - 2 * u * u * u;
            const double ds = (6 * u - 6 * u * u) / seconds;
            Json positions = Json::array(), velocities = Json::array();
            for (double p : start)
            {
                positions.push(p + offset * s);
                // The first and last velocities are written as plain zeros, so the trajectory
                // starts and ends at rest whatever the rounding of ds.
                velocities.push(k == 0 || k == points - 1 ? 0.0 : offset * ds);
            }
            list.push(Json{{"positions", positions},
                           {"velocities", velocities},
                           {"time_from_start", durationOf(u * seconds)}});
        }
        return Json{{"trajectory", Json{{"joint_names", jointNames}, {"points", list}}}};
    }

    int udpPort() const { return agent_.udpPort(); }

private:
    velarix2::bench::ConsoleToStderr console_; // first in, last out: around the whole controller
    AgentProcess agent_;
    std::string stateDir_;
};

// True when the agent carried out the command. This says nothing of the result code or goal status
// inside the answer, which callers check separately where it matters.
bool ok(const Json& answer)
{
    return answer["ok"].asBool();
}

// ---- bench -----------------------------------------------------------------------------------------

struct Row
{
    std::string figure;
    std::string value;
};

// Formats up to three numbers. Formats that use fewer leave the rest at their default 0, which
// printf-style functions ignore; text beyond 159 characters is cut off.
std::string fmt(const char* format, double a, double b = 0, double c = 0)
{
    char text[160];
    std::snprintf(text, sizeof(text), format, a, b, c);
    return text;
}

// Measures in sequence on one rig: publishing while idle, then service calls, then goals. Rows are
// collected and printed at the end. It returns 0 whatever the figures are; failures to set up are
// thrown.
int runBench(const std::string& cellFile)
{
    std::vector<Row> rows;
    {
        // Scoped to the inner block, so the controller and agent are gone before the table is
        // printed.
        Rig rig(cellFile);
        rig.waitNode(-1);

        // Drops what was collected during start-up, so the following 5 s are a window of steady
        // publishing.
        for (const char* topic : {"robot_status", "joint_states", "tf"})
            rig.command("clear", {{"topic", topic}});
        std::this_thread::sleep_for(std::chrono::seconds(5));
        for (const char* topic : {"robot_status", "joint_states", "tf"})
        {
            Json times = rig.command("sample_times", {{"topic", topic}})["times"];
            // Sample times are in seconds, the figure in milliseconds. A mean of 0.0102 s prints
            // as 10.20 ms / 10 ms = 1.020; above 1 means slower than configured.
            const double period = meanGap(times) * 1000.0;
            rows.push_back({std::string("publish period ") + topic + " (measured / configured)",
                            fmt("%.2f ms / %.0f ms = %.3f", period, kConfiguredMonitorPeriodMs,
                                period / kConfiguredMonitorPeriodMs)});
        }

        for (const auto& [service, request] : std::vector<std::pair<std::string, Json>>{
                 {"read_single_io", Json{{"address", 10010}}},
                 {"select_motion_tool", Json{{"group_number", 0}, {"tool_number", 0}}}})
        {
            std::vector<double> ms;
            for (int k = 0; k < 200; k++)
            {
                // Calls run one after another, so each time is that of a lone request. Failed
                // calls are left out of the percentiles, and the call count in the row shows how
                // many remained.
                Json answer = rig.call(service, request, 10);
                if (ok(answer))
                    ms.push_back(answer["time"].asDouble() * 1000.0);
            }
            rows.push_back(
                {"service round trip " + service + " (p50 / p99, " + std::to_string(ms.size()) + " calls)",
                 fmt("%.2f ms / %.2f ms", percentile(ms, 50), percentile(ms, 99))});
        }

        if (!ok(rig.call("start_traj_mode")))
            throw std::runtime_error("start_traj_mode failed");
        std::vector<double> acceptMs;
        int succeeded = 0;
        const int goals = 10;
        // Recording covers the goals alone, so the work percentiles are not thinned out by idle
        // cycles. The missed counter runs on across scenarios, hence the difference from
        // missedBefore.
        velarix2::bench::CycleProbe::instance().record(true);
        const uint64_t missedBefore = velarix2::bench::CycleProbe::instance().missed();
        for (int k = 0; k < goals; k++)
        {
            // Offsets alternate between +0.2 and -0.2, so the ten goals go back and forth instead
            // of drifting towards a joint limit. Each has 200 points over 2 s.
            Json sent = rig.command("send_goal", {{"action", "follow_joint_trajectory"},
                                                  {"goal", rig.goal(k % 2 == 0 ? 0.2 : -0.2, 2.0, 200)},
                                                  {"timeout", 10}});
            // A goal that was not accepted adds no acceptance time but still counts in the total
            // of the succeeded row.
            if (!ok(sent))
                continue;
            acceptMs.push_back(sent["time"].asDouble() * 1000.0);
            // Waiting for the result before the next turn keeps goals from overlapping and lets
            // the next one start from where this one ended.
            Json result = rig.command("result", {{"goal_id", sent["goal_id"]}, {"timeout", 20}});
            if (ok(result) && result["status"].asInt() == 4)
                succeeded++;
        }
        velarix2::bench::CycleProbe::instance().record(false);
        const uint64_t missed = velarix2::bench::CycleProbe::instance().missed() - missedBefore;
        rows.push_back(
            {"goal acceptance, 200 points (p50 / max, " + std::to_string(acceptMs.size()) + " goals)",
             fmt("%.2f ms / %.2f ms", percentile(acceptMs, 50), percentile(acceptMs, 100))});
        rows.push_back({"goals succeeded", fmt("%.0f of %.0f", succeeded, goals)});

        // The period is configured in milliseconds and the work is measured in microseconds: 4 ms
        // would become 4000 us.
        const double periodUs = 1000.0 * sim::currentCellConfig().runtime.interpolationPeriodMs;
        std::vector<double> work = velarix2::bench::CycleProbe::instance().work();
        rows.push_back(
            {"increment cycle work p99 / interpolation period (" + std::to_string(work.size()) + " cycles)",
             fmt("%.1f us / %.0f us = %.4f", percentile(work, 99), periodUs,
                 percentile(work, 99) / periodUs)});
        rows.push_back({"increment cycle work max", fmt("%.1f us", percentile(work, 100))});
        rows.push_back(
            {"missed interpolation cycles during the goals", fmt("%.0f", static_cast<double>(missed))});
    }

    size_t width = 0;
    for (const Row& r : rows)
        width = std::max(width, r.figure.size());
    std::printf("\n%-*s  %s\n", static_cast<int>(width), "figure", "value");
    std::printf("%s  %s\n", std::string(width, '-').c_str(), std::string(32, '-').c_str());
    for (const Row& r : rows)
        std::printf("%-*s  %s\n", static_cast<int>(width), r.figure.c_str(), r.value.c_str());
    return 0;
}

// ---- lossy link -----------------------------------------------------------------------------------

int runLossy(double seconds, double probability, const std::string& cellFile)
{
    Rig rig(cellFile);
    rig.waitNode(-1);
    const char* topics[] = {"robot_status", "joint_states"};
    // A probability of 0 leaves the loss off, which gives a reference run over a clean link.
    if (!ok(rig.command("drop", {{"on", probability > 0},
                                 {"probability", probability},
                                 {"direction", "both"},
                                 {"sessionless", false}})))
        throw std::runtime_error("the agent refused the loss");
    for (const char* topic : topics)
        rig.command("clear", {{"topic", topic}});
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    int status = 0;
    std::printf("\n%-14s  %-24s  %-12s  %s\n", "topic", "rate (measured / conf.)", "longest gap", "verdict");
    for (const char* topic : topics)
    {
        const Json answer = rig.command("sample_times", {{"topic", topic}});
        const auto& times = answer["times"].asArray();
        double gap = 0;
        int over50 = 0;
        // Starts at 1 because it compares neighbours. With no samples the gap stays 0, and it is
        // then the rate of 0 that fails the topic.
        for (size_t i = 1; i < times.size(); i++)
        {
            const double g = times[i].asDouble() - times[i - 1].asDouble();
            gap = std::max(gap, g);
            over50 += g > 0.050 ? 1 : 0;
        }
        // With a 10 ms period the configured rate is 100 per second, so a 30 s run needs at least
        // 2400 samples, and no gap above 0.100 s, to pass.
        const double rate = static_cast<double>(times.size()) / seconds;
        const double configured = 1000.0 / kConfiguredMonitorPeriodMs;
        const bool good = rate >= 0.8 * configured && gap <= 0.100;
        // Combined with or, so that a later good topic cannot clear the failure of an earlier one.
        status |= good ? 0 : 1;
        std::printf("%-14s  %7.1f/s / %5.1f/s = %.2f  %8.1f ms   %s (%d gaps over 50 ms)\n", topic, rate,
                    configured, rate / configured, gap * 1000.0, good ? "ok" : "BELOW TARGET", over50);
    }
    Json counters = rig.command("status");
    std::printf("datagrams dropped by the agent: %lld in, %lld out\n",
                static_cast<long long>(counters["dropped_in"].asInt()),
                static_cast<long long>(counters["dropped_out"].asInt()));
    rig.command("drop", {{"on", false}});
    return status;
}

// ---- soak -----------------------------------------------------------------------------------------

class Soak
{
public:
    Soak(double seconds, std::string cellFile) : seconds_(seconds), cellFile_(std::move(cellFile)) {}

    int run()
    {
        std::vector<long long> memory;
        const auto start = Clock::now();
        // Tested between scenarios only, so the soak overruns by whatever the last one takes; the
        // report prints the time that really elapsed.
        const auto deadline = start + std::chrono::duration<double>(seconds_);
        uint64_t missedInMotion = 0;
        {
            Rig rig(cellFile_);
            MemoryLines lines(rig.udpPort());
            rig_ = &rig;
            session_ = rig.waitNode(-1);
            // The fixed seed makes the series of random draws repeat from run to run.
            std::mt19937 random(0x5658);
            int step = 0;
            while (Clock::now() < deadline)
            {
                const uint64_t missedBefore = velarix2::bench::CycleProbe::instance().missed();
                try
                {
                    // In four steps: goals, streamed points, goals, one fault. Normal motion
                    // therefore follows each fault and shows whether the driver came back.
                    switch (step++ % 4)
                    {
                    case 0:
                    case 2:
                        goals(random);
                        break;
                    case 1:
                        streamPoints();
                        break;
                    default:
                        fault(random);
                    }
                }
                catch (const std::exception& e)
                {
                    // Errors are counted by message, so repeats of one failure share a line in the
                    // report. An exception thrown by recover() itself is not caught here and ends
                    // the soak.
                    errors_[e.what()]++;
                    recover();
                }
                // Adds the misses of this scenario, its recovery included, and so leaves out those
                // from before the loop, such as during start-up.
                missedInMotion += velarix2::bench::CycleProbe::instance().missed() - missedBefore;
            }
            rig_ = nullptr;
            // Copied while the rig still stands, so the line from the final shutdown is not among
            // the values.
            memory = lines.values();
        }
        report(memory, missedInMotion, std::chrono::duration<double>(Clock::now() - start).count());
        return 0;
    }

private:
    // Turns a failed command into an exception labelled with the step, which run() counts and
    // recovers from.
    Json must(Json answer, const std::string& what)
    {
        if (!ok(answer))
            throw std::runtime_error(what + ": " + answer["error"].asString());
        return answer;
    }

    // A result code of 1 means the mode was entered. The answers to the reset and stop calls are
    // not checked, since the second attempt decides.
    void startMode(const char* service)
    {
        Json answer = must(rig_->call(service), service);
        if (answer["response"]["result_code"]["value"].asInt() != 1)
        {
            // A fault injected earlier may still stand: reset once and try again.
            rig_->call("reset_error");
            rig_->call("stop_traj_mode");
            answer = must(rig_->call(service), service);
            if (answer["response"]["result_code"]["value"].asInt() != 1)
                throw std::runtime_error(std::string(service) + " answered not ready");
        }
    }

    void goals(std::mt19937& random)
    {
        startMode("start_traj_mode");
        waitStill();
        std::uniform_real_distribution<double> offset(0.02, 0.15);
        for (int k = 0; k < 3; k++)
        {
            // Keeps the first joint in a band: from 0.28 a step of at most 0.15 leads to 0.43, and
            // from there, being above 0.3, the next goes down. The other joints take the same
            // offset.
            const double sign = position0() > 0.3 ? -1.0 : 1.0;
            Json sent = must(rig_->command("send_goal", {{"action", "follow_joint_trajectory"},
                                                         {"goal", rig_->goal(sign * offset(random), 1.0, 50)},
                                                         {"timeout", 10}}),
                             "send_goal");
            Json result =
                must(rig_->command("result", {{"goal_id", sent["goal_id"]}, {"timeout", 20}}), "result");
            goalsRun_++;
            // Goals that end with an error code are tallied by code and not treated as scenario
            // errors.
            goalOutcomes_[result["result"]["error_code"].asInt()]++;
        }
        must(rig_->call("stop_traj_mode"), "stop_traj_mode");
    }

    double position0() { return rig_->position()[0]; }

    void streamPoints()
    {
        startMode("start_point_queue_mode");
        waitStill(); // the first point must be where the robot is
        // This call also refreshes rig_->names, which the loop below pairs with start by index.
        std::vector<double> start = rig_->position();
        const double sign = start[0] > 0.3 ? -1.0 : 1.0;
        const int count = 11;
        for (int k = 0; k < count; k++)
        {
            // Eleven points over 2 s are 0.2 s apart, on the same curve as Rig::goal. Point 5 has
            // u = 0.5, s = 0.5 and ds = 0.75: half of the 0.1 move, velocity 0.075, at 1.0 s.
            const double u = static_cast<double>(k) / (count - 1), total = 2.0;
            const double s = 3 * u * u - 2 * u * u * u, ds = (6 * u - 6 * u * u) / total;
            Json names = Json::array(), positions = Json::array(), velocities = Json::array();
            for (size_t j = 0; j < start.size(); j++)
            {
                names.push(rig_->names[j]);
                positions.push(start[j] + sign * 0.1 * s);
                velocities.push(sign * 0.1 * ds);
            }
            Json request{{"joint_names", names},
                         {"point", Json{{"positions", positions},
                                        {"velocities", velocities},
                                        {"time_from_start", durationOf(u * total)}}}};
            for (;;)
            {
                Json answer = must(rig_->call("queue_traj_point", request, 10), "queue_traj_point");
                const long long code = answer["response"]["result_code"]["value"].asInt();
                // On code 4 the same point is sent again after 10 ms, so the points go in order
                // with none left out. Code 1 moves on to the next, and other codes end the
                // scenario.
                if (code == 4)
                {
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
                    continue;
                }
                if (code != 1)
                    throw std::runtime_error("queue_traj_point answered " + std::to_string(code));
                pointsStreamed_++;
                break;
            }
        }
        // Lets the streamed motion run out before the mode is stopped.
        waitStill();
        must(rig_->call("stop_traj_mode"), "stop_traj_mode");
    }

    // Still means that commanded and feedback pulses of group 0 agree. After 10 s it returns
    // without an error, so callers cannot take stillness for granted.
    void waitStill()
    {
        const auto until = Clock::now() + std::chrono::seconds(10);
        while (Clock::now() < until && sim::commandedPulses(0) != sim::feedbackPulses(0))
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }

    void reconnect()
    {
        // Passing the last known number makes the wait ignore the session that was lost; the new
        // number is kept for the next reconnect and for recover().
        session_ = rig_->waitNode(session_, 90);
        reconnects_++;
    }

    // Injects one of six faults and brings the system back. A fault is counted at the end of its
    // case, so one whose recovery throws shows up among the scenario errors instead.
    void fault(std::mt19937& random)
    {
        const int kind = static_cast<int>(random() % 6);
        switch (kind)
        {
        case 0: // e-stop during a goal
        {
            startMode("start_traj_mode");
            Json sent = must(
                rig_->command("send_goal", {{"action", "follow_joint_trajectory"},
                                            {"goal", rig_->goal(position0() > 0.3 ? -0.2 : 0.2, 2.0, 50)},
                                            {"timeout", 10}}),
                "send_goal");
            // Half a second into a 2 s goal, the robot is under way when the stop comes.
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
            sim::setEStop(true);
            // Not wrapped in must(), so that a missing result does not skip the release of the
            // e-stop and the reset below.
            Json result = rig_->command("result", {{"goal_id", sent["goal_id"]}, {"timeout", 20}});
            goalsRun_++;
            if (ok(result))
                goalOutcomes_[result["result"]["error_code"].asInt()]++;
            // The e-stop is released before the reset is asked for, as the reset is required to
            // succeed.
            sim::setEStop(false);
            must(rig_->call("reset_error"), "reset_error");
            rig_->call("stop_traj_mode");
            faults_["e-stop during a goal"]++;
            break;
        }
        case 1: // an alarm, reset through the service
            sim::raiseAlarm(4100, 1, "soak alarm", sim::AlarmClass::Minor);
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            must(rig_->call("reset_error"), "reset_error");
            faults_["alarm"]++;
            break;
        case 2: // user-LAN link drop
            sim::setLinkUp(1, false);
            std::this_thread::sleep_for(std::chrono::seconds(2));
            sim::setLinkUp(1, true);
            // The session is expected to be replaced after the link drop, so this waits for a
            // newer one; if none came, it would throw.
            reconnect();
            faults_["LAN link drop"]++;
            break;
        case 3: // the agent dies and comes back
            must(rig_->command("disappear"), "disappear");
            std::this_thread::sleep_for(std::chrono::seconds(12));
            must(rig_->command("reappear"), "reappear");
            reconnect();
            faults_["agent lost"]++;
            break;
        case 4: // a lossy link for a while, with traffic
            must(rig_->command("drop", {{"on", true}, {"probability", 0.2}}), "drop");
            // Answers are not checked, as calls may well fail under loss. With a 5 s timeout each,
            // the twenty calls can take up to about 100 s.
            for (int k = 0; k < 20; k++)
                rig_->call("read_single_io", Json{{"address", 10010}}, 5);
            must(rig_->command("drop", {{"on", false}}), "drop");
            faults_["20% datagram loss"]++;
            break;
        default: // refused incremental moves during a goal
        {
            startMode("start_traj_mode");
            // Armed before the goal is sent, so the refusal is already in place when the goal's
            // motion begins.
            sim::refuseIncrementMoves(kIncMoveUnready, 1);
            Json sent = must(
                rig_->command("send_goal", {{"action", "follow_joint_trajectory"},
                                            {"goal", rig_->goal(position0() > 0.3 ? -0.1 : 0.1, 1.0, 30)},
                                            {"timeout", 10}}),
                "send_goal");
            Json result = rig_->command("result", {{"goal_id", sent["goal_id"]}, {"timeout", 20}});
            goalsRun_++;
            if (ok(result))
                goalOutcomes_[result["result"]["error_code"].asInt()]++;
            rig_->call("reset_error");
            rig_->call("stop_traj_mode");
            faults_["refused incremental moves"]++;
        }
        }
    }

    // Run after a scenario threw, at a point that is not known, so it undoes each lasting fault
    // whether or not it was the one injected.
    void recover()
    {
        sim::setEStop(false);
        sim::setLinkUp(1, true);
        rig_->command("reappear");
        rig_->command("drop", {{"on", false}});
        Json status = rig_->command("status");
        bool alive = false;
        // If the known session is still listed, waiting for a newer one would just run into the
        // timeout. A failed status command leaves alive false and leads to a reconnect.
        if (ok(status))
            for (const Json& s : status["sessions"].asArray())
                alive = alive || s["number"].asInt() == session_;
        if (!alive)
            reconnect();
        rig_->call("reset_error");
        rig_->call("stop_traj_mode");
    }

    void report(const std::vector<long long>& memory, uint64_t missedInMotion, double elapsed)
    {
        std::printf("\nsoak: %.0f s\n", elapsed);
        std::printf("goals run                 %d\n", goalsRun_);
        for (const auto& [code, n] : goalOutcomes_)
            std::printf("  error_code %-9lld    %d\n", code, n);
        std::printf("points streamed           %d\n", pointsStreamed_);
        int faults = 0;
        for (const auto& [name, n] : faults_)
            faults += n;
        std::printf("faults injected           %d\n", faults);
        for (const auto& [name, n] : faults_)
            std::printf("  %-24s %d\n", name.c_str(), n);
        std::printf("reconnects                %d\n", reconnects_);
        // A drift needs two values. They are amounts of available memory, so a negative drift
        // means less heap is free: first 5000, last 4800 gives -200. The range is taken over all
        // values and also shows dips in between.
        if (memory.size() >= 2)
        {
            const auto [lo, hi] = std::minmax_element(memory.begin(), memory.end());
            std::printf("heap after each pass      first %lld, last %lld, drift %+lld bytes (range %lld over "
                        "%zu passes)\n",
                        memory.front(), memory.back(), memory.back() - memory.front(), *hi - *lo,
                        memory.size());
        }
        else
            std::printf("heap after each pass      %zu memory lines seen (too few for a drift)\n",
                        memory.size());
        // The first two figures cover the probe's whole count, the last one just the scenarios and
        // their recoveries.
        std::printf("missed interpolation cycles %llu of %llu (%llu during scenarios)\n",
                    static_cast<unsigned long long>(velarix2::bench::CycleProbe::instance().missed()),
                    static_cast<unsigned long long>(velarix2::bench::CycleProbe::instance().announces()),
                    static_cast<unsigned long long>(missedInMotion));
        for (const auto& [what, n] : errors_)
            std::printf("scenario errors           %d x %s\n", n, what.c_str());
    }

    double seconds_;
    std::string cellFile_;
    Rig* rig_ = nullptr;
    long long session_ = -1;
    int goalsRun_ = 0;
    int pointsStreamed_ = 0;
    int reconnects_ = 0;
    std::map<long long, int> goalOutcomes_;
    std::map<std::string, int> faults_;
    std::map<std::string, int> errors_;
};

} // namespace

// Exit status: 2 for bad arguments, 1 for an exception or a failed lossy run, otherwise 0. A soak
// returns 0 even when it lists scenario errors.
int main(int argc, char** argv)
{
    std::string cellFile = std::string(VELARIX2_SOURCE_DIR) + "/cells/default.yaml";
    std::optional<double> soakSeconds;
    std::optional<double> lossySeconds;
    double lossyShare = 0.1;
    bool load = false;
    for (int i = 1; i < argc; i++)
    {
        const std::string a = argv[i];
        // An option that lacks its value fails this test and falls through to the usage message.
        if (a == "--soak" && i + 1 < argc)
            soakSeconds = std::atof(argv[++i]);
        else if (a == "--lossy" && i + 1 < argc)
        {
            lossySeconds = std::atof(argv[++i]);
            // The share is optional: in "--lossy 30 0.2" the 0.2 is consumed, while in "--lossy 30
            // --load" the leading dash leaves the argument for the next turn.
            if (i + 1 < argc && argv[i + 1][0] != '-')
                lossyShare = std::atof(argv[++i]);
        }
        else if (a == "--cell" && i + 1 < argc)
            cellFile = argv[++i];
        else if (a == "--load")
            load = true;
        else
        {
            std::fprintf(stderr, "usage: %s [--soak SECONDS | --lossy SECONDS [SHARE]] [--cell FILE] [--load]\n",
                         argv[0]);
            return 2;
        }
    }
    try
    {
        // Declared outside the if so that the load lives until the chosen mode has returned.
        std::optional<velarix2::bench::BackgroundLoad> background;
        // The bench takes a few minutes; a soak its length and the last scenario's.
        const int loadSeconds = static_cast<int>(soakSeconds.value_or(0)) + 600;
        if (load)
            background.emplace(velarix2::bench::BackgroundLoad::cores(), loadSeconds);
        // A soak takes precedence if both --soak and --lossy are given.
        if (soakSeconds)
            return Soak(*soakSeconds, cellFile).run();
        if (lossySeconds)
            return runLossy(*lossySeconds, lossyShare, cellFile);
        return runBench(cellFile);
    }
    catch (const std::exception& e)
    {
        std::fprintf(stderr, "bench_system: %s\n", e.what());
        return 1;
    }
}
