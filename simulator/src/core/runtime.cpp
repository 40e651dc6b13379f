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

// The first caller constructs the Runtime, and the language makes threads that arrive meanwhile
// wait for it. Later calls return the same object, so a reference to it stays valid until the
// process ends.
Runtime& rt()
{
    // Never destroyed: tasks left behind by a reset, and the console reader, may still use it
    // while the process exits.
    static Runtime* runtime = new Runtime();
    return *runtime;
}

// errno belongs to a thread, so this must run on the thread whose code will read the value.
void setErrno(int value)
{
    errno = value;
}

// ---- call sites ----------------------------------------------------------------------------------
namespace
{
// Every call the simulated controller counts and can make fail, by the name its call site uses: the
// one list failCall and `fail` take names from (callCount and `calls` take the counted-only calls
// below as well). A call site whose name is not here stops the simulator at its first call, so the
// list cannot fall behind the call sites.
const char* const kFailableCalls[] = {"Get_InterfaceName",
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

// The calls that are counted but never fail: the controller gives qvGetRtc no failure value, and the
// driver hands the result of _qvExitUsrRoot back to the controller unread. Their sites are made by
// countedSite, held to this list as callSite is to the one above.
const char* const kCountedOnlyCalls[] = {"_qvExitUsrRoot", "qvGetRtc"};

// The array's length is deduced, so lists of different sizes share this scan. Comparing with a
// std::string compares the text, not the pointers.
template <size_t N> bool listed(const char* const (&calls)[N], const std::string& name)
{
    for (const char* call : calls)
        if (name == call)
            return true;
    return false;
}

bool isCountedOnlyCall(const std::string& name)
{
    return listed(kCountedOnlyCalls, name);
}

// Guards the map of sites only. The numbers inside a CallSite are atomics, so counting and failing
// a call need no lock once its site is known.
std::mutex& callSiteMutex()
{
    static std::mutex m;
    return m;
}
// Entries are never erased and each site has its own allocation, so a CallSite reference stays
// valid while the map grows. Call sites rely on this when they keep the reference in a static.
std::map<std::string, std::unique_ptr<CallSite>>& callSites()
{
    static auto* sites = new std::map<std::string, std::unique_ptr<CallSite>>();
    return *sites;
}
} // namespace

namespace
{
// Finds or creates the site for a name. The list is passed in as a test function so that failable
// and counted-only calls share one map and one lock.
CallSite& listedSite(const std::string& name, bool (*isListed)(const std::string&), const char* list)
{
    std::lock_guard<std::mutex> lock(callSiteMutex());
    // Indexing inserts a null pointer for a new name, which is how the first use of a name is
    // recognised.
    auto& slot = callSites()[name];
    if (!slot)
    {
        // Checked once per name: some sites are looked up on every call, the increment move's too.
        if (!isListed(name))
        {
            std::fprintf(stderr, "simulator: the call site %s is missing from the list of %s\n", name.c_str(),
                         list);
            std::abort();
        }
        slot = std::make_unique<CallSite>();
    }
    return *slot;
}
} // namespace

CallSite& callSite(const std::string& name)
{
    return listedSite(name, isFailableCall, "failable calls");
}

CallSite& countedSite(const std::string& name)
{
    return listedSite(name, isCountedOnlyCall, "calls that are only counted");
}

// Relaxed order is enough because no other data is published through the count; the increment
// itself still loses nothing between threads.
void count(CallSite& site)
{
    site.count.fetch_add(1, std::memory_order_relaxed);
}

// Gives a counted-only name its own wording, so the reader can tell a misspelt call from one that
// exists but has no failure to inject.
std::string refusedFailureText(const std::string& name)
{
    const std::string failable = " (the calls that can fail: " + joined(failableCalls()) + ")";
    if (isCountedOnlyCall(name))
        return name + " cannot fail in the simulated controller, it is only counted" + failable;
    return "no call " + name + " in the simulated controller" + failable;
}

std::string unknownCountText(const std::string& name)
{
    return "no call " + name +
           " in the simulated controller (the calls that are counted: " + joined(countedCalls()) + ")";
}

// Every call is counted, then uses up a pass if any is left, then a failure. With passFirst 2 and
// failRemaining 1, calls one and two return nothing, call three returns a code, and call four
// returns nothing again.
std::optional<int> consume(CallSite& site, int fallback)
{
    count(site);
    int pass = site.passFirst.load();
    while (pass > 0)
    {
        // A failed exchange reloads pass, so the loop retries with the current number, or ends if
        // other threads took the last passes. Two threads can't use the same pass.
        if (site.passFirst.compare_exchange_weak(pass, pass - 1))
        {
            return std::nullopt;
        }
    }
    int remaining = site.failRemaining.load();
    while (remaining != 0)
    {
        // A negative number short-circuits before the decrement, so "always" never runs out. A
        // positive one must be taken by the exchange, so exactly that many calls fail even when
        // threads compete.
        if (remaining < 0 || site.failRemaining.compare_exchange_weak(remaining, remaining - 1))
        {
            return site.hasCode.load() ? site.code.load() : fallback;
        }
    }
    return std::nullopt;
}

// Disarms the failures but keeps the counts. The old code value may stay behind, as consume reads
// it only while hasCode is set.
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
    // The sites are zeroed in place rather than erased, because call sites hold references to them
    // across resets.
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
    // Written as a negation so that NaN, for which each comparison is false, also falls back to 1
    // ms along with zero and negative lengths.
    if (!(tickMs > 0.0))
    {
        tickMs = 1.0;
    }
    tickMs_ = tickMs;
    // The tick length is kept as whole nanoseconds so that ticks and timeOfTick use the same
    // integer arithmetic: 4 ms becomes 4,000,000.
    tickNs_ = static_cast<int64_t>(std::llround(tickMs * 1e6));
    initialTick_ = initialTick;
    epochNs_ = std::chrono::steady_clock::now().time_since_epoch().count();
}

// Counts whole ticks since the restart on top of the initial tick. With an initial tick of 100 and
// 4 ms ticks, 10 ms after the restart gives 100 + 2 = 102.
uint64_t Clock::ticks() const
{
    const int64_t elapsed = std::chrono::steady_clock::now().time_since_epoch().count() - epochNs_.load();
    // A restart on another thread can move the epoch past the time just read. A negative span
    // counts as zero, since it would turn into a huge number when made unsigned.
    return initialTick_.load() + static_cast<uint64_t>(elapsed > 0 ? elapsed / tickNs_.load() : 0);
}

// The inverse of ticks: it gives the moment a tick begins. With an initial tick of 100 and 4 ms
// ticks, tick 102 begins 8 ms after the epoch.
SteadyTime Clock::timeOfTick(uint64_t tick) const
{
    const uint64_t first = initialTick_.load();
    // Ticks up to the initial one map to the epoch itself; without the test the unsigned
    // subtraction would wrap.
    const int64_t offset = tick > first ? static_cast<int64_t>(tick - first) * tickNs_.load() : 0;
    return SteadyTime(std::chrono::nanoseconds(epochNs_.load() + offset));
}

// Measures from the last restart and leaves the initial tick and the tick length out, so 2,500,000
// ns reads as 2.5 whatever the tick settings are.
double Clock::nowMs() const
{
    const int64_t elapsed = std::chrono::steady_clock::now().time_since_epoch().count() - epochNs_.load();
    return static_cast<double>(elapsed) / 1e6;
}

namespace
{

// The order matters: tasks are asked to stop before their sockets are shut down, so a task woken
// from a receive finds the request already made.
void stopEverything(Runtime& r)
{
    r.tasks.requestStopAll();
    r.descriptors.shutdownSockets(); // wakes tasks blocked in a receive
    r.tasks.waitAll(std::chrono::seconds(5));
    // Closing waits until the tasks have had their time to stop, because the system may give a
    // closed descriptor's number to something else while a task still uses it.
    r.descriptors.closeAll();
}

// Expects stopEverything to have run and r.settings to hold the values for the new run, as the
// clock, heap, pendant, network and drive folders are all set up from them.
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
    // With no state directory there are no drives: nothing is created here, and translatePath
    // refuses every path.
    if (!r.settings.stateDir.empty())
    {
        createDriveFolders(r.settings.stateDir);
    }
    // Comes after the other steps so that text captured during them is dropped too. The reset
    // hooks run later, so what they print is kept.
    r.console.clear();
}

// Hooks run in the order of their ids, on a copy taken under the lock, so a hook may add or remove
// hooks without locking hooksMutex twice. One added meanwhile first runs at the next reset. The
// callers hold controlMutex, so a hook must not call start, reset or shutdown.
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
    // Replaced only after the tasks were told to stop and waited for, since they read the settings
    // without a lock, for instance when translating a path.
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

// Starts over with the settings of the last start; console capture also stays as it was.
void reset()
{
    auto& r = rt();
    std::lock_guard<std::mutex> lock(r.controlMutex);
    detail::stopEverything(r);
    detail::reinitialise(r);
    detail::runResetHooks(r);
}

// Does a full reset, hooks included, before capture ends. reset releases controlMutex on return,
// so stopCapture runs without it.
void shutdown()
{
    reset();
    rt().console.stopCapture();
}

// Returns the live object, not a copy. A later start overwrites it in place, so a kept reference
// shows the new values, and it must not be read while start is running.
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
    return detail::listed(detail::kFailableCalls, name);
}

std::vector<std::string> countedCalls()
{
    std::vector<std::string> calls = failableCalls();
    calls.insert(calls.end(), std::begin(detail::kCountedOnlyCalls), std::end(detail::kCountedOnlyCalls));
    // The counted-only names were appended at the end; sorting puts them among the others. By
    // character code, _qvExitUsrRoot lands between Get_InterfaceName and ifFlagGet.
    std::sort(calls.begin(), calls.end());
    return calls;
}

bool isCountedCall(const std::string& name)
{
    return isFailableCall(name) || detail::isCountedOnlyCall(name);
}

namespace
{
// A test that arms a call no site can fail would wait for a failure that never comes.
detail::CallSite& failableSite(const std::string& name)
{
    // Checked before callSite, which would abort the process on an unlisted name. A wrong name
    // passed to the control functions thus ends in an exception the caller can catch.
    if (!isFailableCall(name))
        throw std::invalid_argument(detail::refusedFailureText(name));
    return detail::callSite(name);
}
} // namespace

// Zero times disarms the call, and any negative number becomes -1, for always. passFirst is left
// alone, so passes still open from failCallAfter are used up first.
void failCall(const std::string& name, int times, std::optional<int> code)
{
    auto& site = failableSite(name);
    site.hasCode = code.has_value();
    site.code = code.value_or(0);
    // Set last, so that on a site not yet armed, a call that sees the failure also sees its code.
    site.failRemaining = times < 0 ? -1 : times;
}

void failCallAfter(const std::string& name, int succeeding, int times, std::optional<int> code)
{
    auto& site = failableSite(name);
    // The passes are stored before the failures are armed; in the other order a call running in
    // between could fail too early.
    site.passFirst = succeeding < 0 ? 0 : succeeding;
    failCall(name, times, code);
}

void clearCallFailures()
{
    detail::resetCallSitesFailuresOnly();
}

uint64_t callCount(const std::string& name)
{
    if (!isCountedCall(name))
        throw std::invalid_argument(detail::unknownCountText(name));
    // The name decides which lookup is used, as the wrong one would abort. A listed call that was
    // never made gets its site here and reports 0.
    return (isFailableCall(name) ? detail::callSite(name) : detail::countedSite(name)).count.load();
}

// Asking has effects: it counts the call and uses up a pass or a failure, so a call site must ask
// once per call. The -1 is only a placeholder, as just the presence of a value matters here.
bool shouldFail(const char* callName)
{
    return detail::consume(detail::callSite(callName), -1).has_value();
}

// Has the same effects as shouldFail but hands over the code itself, or -1 when the failure was
// armed without one.
std::optional<int> injectedFailure(const char* callName)
{
    return detail::consume(detail::callSite(callName), -1);
}

// Ids count up from 1 and are not reused, so the map's order is the order of registration.
int addResetHook(std::function<void()> hook)
{
    auto& r = rt();
    std::lock_guard<std::mutex> lock(r.hooksMutex);
    const int id = r.nextHook++;
    r.resetHooks[id] = std::move(hook);
    return id;
}

// An unknown id is ignored. A reset that has already copied the hooks may still run this one after
// the removal returns.
void removeResetHook(int id)
{
    auto& r = rt();
    std::lock_guard<std::mutex> lock(r.hooksMutex);
    r.resetHooks.erase(id);
}

} // namespace sim
