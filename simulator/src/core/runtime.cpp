// The controller's life cycle (start, reset, shutdown), its clock, call counting and failure
// injection, and the hooks other parts of the simulator register.
#include "core/runtime.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <stdexcept>

#include "core/command_words.hpp"

namespace sim::detail
{

Runtime& rt()
{
    // Never destroyed: tasks left behind by a reset, and the console reader, may still use it
    // while the process exits.
    static Runtime* runtime = new Runtime();
    return *runtime;
}

void setErrno(int value)
{
    errno = value;
}

// ---- call sites ----------------------------------------------------------------------------------
namespace
{
// Every call the simulated controller counts and can make fail, by the name its call site uses: the
// one list failCall, callCount and the control socket take names from. A call site whose name is not
// here stops the simulator at its first call, so the list cannot fall behind the call sites.
const char* const kFailableCalls[] = {"Get_InterfaceName",
                                      "_qvExitUsrRoot",
                                      "ifFlagGet",
                                      "qvApplicationInfoNotify",
                                      "qvCancelError",
                                      "qvClkAnnounce",
                                      "qvClose",
                                      "qvConnect",
                                      "qvConvAxesToCartPos",
                                      "qvConvPulseToAngle",
                                      "qvCreate",
                                      "qvCreateTask",
                                      "qvDeleteJob",
                                      "qvDeleteTask",
                                      "qvExRcsIncrementMove",
                                      "qvFree",
                                      "qvFstat",
                                      "qvGetAlarmCode",
                                      "qvGetCalendar",
                                      "qvGetCurJob",
                                      "qvGetEncoderTemp",
                                      "qvGetFBPulsePos",
                                      "qvGetPulsePos",
                                      "qvGetRobotCalibrationData",
                                      "qvGetRtc",
                                      "qvGetSysVersionNo",
                                      "qvGetSystemPrm",
                                      "qvGetToolData",
                                      "qvGetToolNo",
                                      "qvHold",
                                      "qvInetAddr",
                                      "qvLoadFile",
                                      "qvLseek",
                                      "qvMalloc",
                                      "qvNICData",
                                      "qvNumBytesFree",
                                      "qvOpen",
                                      "qvRead",
                                      "qvReadIO",
                                      "qvRecv",
                                      "qvRemove",
                                      "qvRename",
                                      "qvResetAlarm",
                                      "qvSaveFile",
                                      "qvSemBCreate",
                                      "qvSemDelete",
                                      "qvSemGive",
                                      "qvSemTake",
                                      "qvSemTake:forever",
                                      "qvSend",
                                      "qvSendTo",
                                      "qvSetAlarm",
                                      "qvSetServoPower",
                                      "qvSocket",
                                      "qvStartJob",
                                      "qvSvsGetVelTrqFb",
                                      "qvTaskDelay",
                                      "qvWrite",
                                      "qvWriteIO",
                                      "semMCreate",
                                      "semOpen",
                                      "setsockopt"};

std::mutex& callSiteMutex()
{
    static std::mutex m;
    return m;
}
std::map<std::string, std::unique_ptr<CallSite>>& callSites()
{
    static auto* sites = new std::map<std::string, std::unique_ptr<CallSite>>();
    return *sites;
}
} // namespace

CallSite& callSite(const std::string& name)
{
    std::lock_guard<std::mutex> lock(callSiteMutex());
    auto& slot = callSites()[name];
    if (!slot)
    {
        // Checked once per name: some sites are looked up on every call, the increment move's too.
        if (!isFailableCall(name))
        {
            std::fprintf(stderr, "simulator: the call site %s is missing from the list of failable calls\n",
                         name.c_str());
            std::abort();
        }
        slot = std::make_unique<CallSite>();
    }
    return *slot;
}

std::string unknownCallText(const std::string& name)
{
    return "no call " + name + " in the simulated controller (the calls that can fail and be counted: " +
           joined(failableCalls()) + ")";
}

std::optional<int> consume(CallSite& site, int fallback)
{
    site.count.fetch_add(1, std::memory_order_relaxed);
    int pass = site.passFirst.load();
    while (pass > 0)
    {
        if (site.passFirst.compare_exchange_weak(pass, pass - 1))
        {
            return std::nullopt;
        }
    }
    int remaining = site.failRemaining.load();
    while (remaining != 0)
    {
        if (remaining < 0 || site.failRemaining.compare_exchange_weak(remaining, remaining - 1))
        {
            return site.hasCode.load() ? site.code.load() : fallback;
        }
    }
    return std::nullopt;
}

void resetCallSitesFailuresOnly()
{
    std::lock_guard<std::mutex> lock(callSiteMutex());
    for (auto& [name, site] : callSites())
    {
        site->failRemaining = 0;
        site->passFirst = 0;
        site->hasCode = false;
    }
}

void resetCallSites()
{
    std::lock_guard<std::mutex> lock(callSiteMutex());
    for (auto& [name, site] : callSites())
    {
        site->count = 0;
        site->failRemaining = 0;
        site->passFirst = 0;
        site->hasCode = false;
    }
}

// ---- clock ---------------------------------------------------------------------------------------
void Clock::restart(double tickMs, uint32_t initialTick)
{
    if (!(tickMs > 0.0))
    {
        tickMs = 1.0;
    }
    tickMs_ = tickMs;
    tickNs_ = static_cast<int64_t>(std::llround(tickMs * 1e6));
    initialTick_ = initialTick;
    epochNs_ = std::chrono::steady_clock::now().time_since_epoch().count();
}

uint64_t Clock::ticks() const
{
    const int64_t elapsed = std::chrono::steady_clock::now().time_since_epoch().count() - epochNs_.load();
    return initialTick_.load() + static_cast<uint64_t>(elapsed > 0 ? elapsed / tickNs_.load() : 0);
}

SteadyTime Clock::timeOfTick(uint64_t tick) const
{
    const uint64_t first = initialTick_.load();
    const int64_t offset = tick > first ? static_cast<int64_t>(tick - first) * tickNs_.load() : 0;
    return SteadyTime(std::chrono::nanoseconds(epochNs_.load() + offset));
}

double Clock::nowMs() const
{
    const int64_t elapsed = std::chrono::steady_clock::now().time_since_epoch().count() - epochNs_.load();
    return static_cast<double>(elapsed) / 1e6;
}

namespace
{

void stopEverything(Runtime& r)
{
    r.tasks.requestStopAll();
    r.descriptors.shutdownSockets(); // wakes tasks blocked in a receive
    r.tasks.waitAll(std::chrono::seconds(5));
    r.descriptors.closeAll();
}

void reinitialise(Runtime& r)
{
    r.clock.restart(r.settings.tickMs, r.settings.initialTick);
    r.heap.init(r.settings.heapBytes);
    resetSemaphores();
    r.alarms.reset();
    r.alarms.showOnPendant(r.settings.pendantOnStderr);
    r.io.reset();
    r.parameters.reset();
    for (auto table : {ByteTable::S1D, ByteTable::S2C, ByteTable::FD, ByteTable::RS})
    {
        std::fill(byteTable(table), byteTable(table) + kByteTableSize, 0);
    }
    r.network.reset(r.settings);
    r.reports.reset();
    resetCallSites();
    if (!r.settings.stateDir.empty())
    {
        createDriveFolders(r.settings.stateDir);
    }
    r.console.clear();
}

void runResetHooks(Runtime& r)
{
    std::vector<std::function<void()>> hooks;
    {
        std::lock_guard<std::mutex> lock(r.hooksMutex);
        for (auto& [id, hook] : r.resetHooks)
        {
            hooks.push_back(hook);
        }
    }
    for (auto& hook : hooks)
    {
        hook();
    }
}

} // namespace

} // namespace sim::detail

namespace sim
{
using detail::rt;

void start(const RuntimeSettings& settings)
{
    auto& r = rt();
    std::lock_guard<std::mutex> lock(r.controlMutex);
    detail::stopEverything(r);
    r.settings = settings;
    r.realTime.configure(settings.realTime);
    if (settings.captureConsole)
    {
        r.console.startCapture(settings.echoConsole);
    }
    else
    {
        r.console.stopCapture();
    }
    detail::reinitialise(r);
    detail::runResetHooks(r);
}

void reset()
{
    auto& r = rt();
    std::lock_guard<std::mutex> lock(r.controlMutex);
    detail::stopEverything(r);
    detail::reinitialise(r);
    detail::runResetHooks(r);
}

void shutdown()
{
    reset();
    rt().console.stopCapture();
}

const RuntimeSettings& settings()
{
    return rt().settings;
}

uint64_t ticks()
{
    return rt().clock.ticks();
}

double nowMs()
{
    return rt().clock.nowMs();
}

SteadyTime timeOfTick(uint64_t tick)
{
    return rt().clock.timeOfTick(tick);
}

std::vector<std::string> failableCalls()
{
    return {std::begin(detail::kFailableCalls), std::end(detail::kFailableCalls)};
}

bool isFailableCall(const std::string& name)
{
    for (const char* call : detail::kFailableCalls)
        if (name == call)
            return true;
    return false;
}

namespace
{
// A test that names a call no site has would wait for a failure that never comes.
detail::CallSite& namedCallSite(const std::string& name)
{
    if (!isFailableCall(name))
        throw std::invalid_argument(detail::unknownCallText(name));
    return detail::callSite(name);
}
} // namespace

void failCall(const std::string& name, int times, std::optional<int> code)
{
    auto& site = namedCallSite(name);
    site.hasCode = code.has_value();
    site.code = code.value_or(0);
    site.failRemaining = times < 0 ? -1 : times;
}

void failCallAfter(const std::string& name, int succeeding, int times, std::optional<int> code)
{
    auto& site = namedCallSite(name);
    site.passFirst = succeeding < 0 ? 0 : succeeding;
    failCall(name, times, code);
}

void clearCallFailures()
{
    detail::resetCallSitesFailuresOnly();
}

uint64_t callCount(const std::string& name)
{
    return namedCallSite(name).count.load();
}

bool shouldFail(const char* callName)
{
    return detail::consume(detail::callSite(callName), -1).has_value();
}

std::optional<int> injectedFailure(const char* callName)
{
    return detail::consume(detail::callSite(callName), -1);
}

int addResetHook(std::function<void()> hook)
{
    auto& r = rt();
    std::lock_guard<std::mutex> lock(r.hooksMutex);
    const int id = r.nextHook++;
    r.resetHooks[id] = std::move(hook);
    return id;
}

void removeResetHook(int id)
{
    auto& r = rt();
    std::lock_guard<std::mutex> lock(r.hooksMutex);
    r.resetHooks.erase(id);
}

} // namespace sim
