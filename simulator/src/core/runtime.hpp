// The simulated controller's central state: one object per runtime family, owned by one
// process-wide Runtime. Internal to the simulator; tests use sim/control.hpp.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "sim/control.hpp"
#include "sim/runtime_hooks.hpp"
#include "tasks/realtime.hpp"

namespace sim::detail
{

// ---- failure injection and call counts ----------------------------------------------------------
struct CallSite
{
    std::atomic<uint64_t> count{0};
    std::atomic<int> failRemaining{0}; // -1: always
    std::atomic<int> passFirst{0};     // calls that succeed before the failures begin
    std::atomic<bool> hasCode{false};
    std::atomic<int> code{0};
};
CallSite& callSite(const std::string& name); // stops the simulator on a name not in failableCalls()
// The site of a call that is counted and never fails; stops the simulator on any other name.
CallSite& countedSite(const std::string& name);
// The refusal to arm a call no site can fail, listing those that can.
std::string refusedFailureText(const std::string& name);
// The refusal to count a call no site has, listing those that are counted.
std::string unknownCountText(const std::string& name);
void count(CallSite& site);
// Counts the call; a value when it is to fail (the injected code, or `fallback`).
std::optional<int> consume(CallSite& site, int fallback);
void resetCallSites();
void resetCallSitesFailuresOnly();
void resetSemaphores(); // every binary and named semaphore is deleted, every mutex released

// ---- clock ---------------------------------------------------------------------------------------
class Clock
{
public:
    void restart(double tickMs, uint32_t initialTick);
    uint64_t ticks() const;
    SteadyTime timeOfTick(uint64_t tick) const;
    double tickMs() const { return tickMs_.load(); }
    double nowMs() const;

private:
    std::atomic<int64_t> epochNs_{std::chrono::steady_clock::now().time_since_epoch().count()};
    std::atomic<int64_t> tickNs_{1000000};
    std::atomic<double> tickMs_{1.0};
    std::atomic<uint64_t> initialTick_{0};
};

// ---- tasks ---------------------------------------------------------------------------------------
class Tasks
{
public:
    struct Task;
    int create(int priority, int stackSize,
               void (*entry)(intptr_t, intptr_t, intptr_t, intptr_t, intptr_t, intptr_t, intptr_t, intptr_t,
                             intptr_t, intptr_t),
               const std::array<intptr_t, 10>& args);
    // 0/own id: throws TaskDeleted (or returns false outside a task). Other ids: true once stopped.
    bool remove(int id);
    // Asks every task to stop and waits for them (tasks that do not stop in time are left behind).
    void requestStopAll();
    void waitAll(std::chrono::milliseconds each);
    std::vector<TaskInfo> list();
    std::optional<TaskInfo> info(int id);
    bool waitForEnd(int id, std::chrono::milliseconds timeout);

    bool wait(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
              const std::function<bool()>& ready, std::optional<SteadyTime> deadline, bool deletionPoint);
    void sleepUntil(SteadyTime until);
    void deletionPoint();
    int currentId() const;

private:
    std::shared_ptr<Task> find(int id);
    void reapFinished();
    static void run(std::shared_ptr<Task> task);
    static void wake(Task& task);

    std::mutex mutex_;
    std::vector<std::shared_ptr<Task>> tasks_;
    std::vector<std::shared_ptr<Task>> abandoned_; // did not stop at a reset; kept alive
    bool accepting_ = true;                        // false while a reset stops the tasks
    int nextId_ = 100;
};

// ---- heap ----------------------------------------------------------------------------------------
// A lock for short critical sections under contention: spins briefly, then yields, then sleeps.
// A real-time task yields only to its equals, so waiting for a preempted ordinary holder must end
// in a sleep, or the task would spin on its core until the holder runs elsewhere.
class SpinLock
{
public:
    void lock()
    {
        for (int spins = 0; flag_.exchange(true, std::memory_order_acquire); ++spins)
        {
            while (flag_.load(std::memory_order_relaxed))
            {
                if (++spins > 1024)
                {
                    std::this_thread::sleep_for(std::chrono::microseconds(50));
                }
                else if (spins > 64)
                {
                    std::this_thread::yield();
                }
            }
        }
    }
    void unlock() { flag_.store(false, std::memory_order_release); }

private:
    std::atomic<bool> flag_{false};
};

class Heap
{
public:
    void init(uint32_t size);
    void* allocate(size_t size);
    void release(void* block);
    uint32_t freeBytes() const { return freeBytes_.load(); }
    uint32_t size() const { return size_; }
    int faults() const { return faults_.load(); }
    static size_t blockCost(size_t requested);

private:
    struct Header
    {
        uint64_t sizeAndUse; // chunk size (header included) | 1 while in use
        uint64_t prevSize;   // size of the chunk just before, 0 for the first
        uint64_t next;       // free chunks only: the neighbours in their bin's list
        uint64_t prev;
    };
    static constexpr int kExactBins = 64; // sizes below 1024 bytes, one bin per 16 bytes
    static constexpr int kBins = kExactBins + 23;
    static int binOf(uint64_t size);
    Header* at(uint64_t offset) { return reinterpret_cast<Header*>(base_ + offset); }
    void insertFree(uint64_t offset, uint64_t size);
    void eraseFree(uint64_t offset, uint64_t size);
    void setPrevOfNext(uint64_t offset, uint64_t size);
    std::optional<uint64_t> findFree(uint64_t need);

    SpinLock lock_;
    std::unique_ptr<unsigned char[]> raw_;
    unsigned char* base_ = nullptr; // 16-byte aligned start inside raw_
    uint32_t size_ = 0;
    std::atomic<uint32_t> freeBytes_{0};
    std::atomic<int> faults_{0};
    uint64_t binHead_[kBins];
    uint64_t binMap_[2] = {0, 0}; // bit b set: bin b is not empty
};

// ---- alarms --------------------------------------------------------------------------------------
class Alarms
{
public:
    Alarms() { inheritPriority(mutex_); }
    void reset();
    void raise(int number, uint8_t subcode, const std::string& text, size_t requestedLength, AlarmClass kind);
    void raiseError(int number, uint8_t subcode);
    void resetAll();
    void cancelError();
    bool hasAlarm();
    bool hasError();
    std::vector<AlarmRecord> active();
    std::vector<AlarmRecord> history();
    struct Error
    {
        int number = 0;
        uint8_t subcode = 0;
    };
    std::optional<Error> error();
    std::optional<uint16_t> signal(uint32_t address); // 50010-50014
    int addObserver(std::function<void(AlarmEvent, int)> observer);
    void removeObserver(int id);
    void showOnPendant(bool on) { pendant_ = on; }

private:
    void notify(AlarmEvent event, int number);
    std::atomic<bool> pendant_{false};
    std::mutex mutex_;
    std::vector<AlarmRecord> active_;
    std::vector<AlarmRecord> history_;
    std::optional<Error> error_;
    std::map<int, std::function<void(AlarmEvent, int)>> observers_;
    int nextObserver_ = 1;
};

// ---- I/O image -----------------------------------------------------------------------------------
class IoImage
{
public:
    IoImage() { inheritPriority(mutex_); }
    void reset();
    static bool exists(uint32_t address);
    static std::string addressesText(); // the addresses that exist, for a person to read
    static bool writable(uint32_t address);
    static bool valueFits(uint32_t address, uint32_t value);
    // Reads without rules beyond existence; nullopt for an address that does not exist.
    std::optional<uint16_t> read(uint32_t address);
    bool readMany(const uint32_t* addresses, uint16_t* values, int count);
    void write(const std::vector<std::pair<uint32_t, uint16_t>>& pairs, bool recordAsApplication);
    void set(uint32_t address, uint16_t value);
    void clearOverride(uint32_t address);
    std::vector<SignalWrite> writes();
    int addProvider(uint32_t first, uint32_t last, SignalProvider provider);
    void removeProvider(int id);
    int addObserver(SignalObserver observer);
    void removeObserver(int id);

private:
    struct Provider
    {
        int id;
        uint32_t first, last;
        SignalProvider fn;
    };
    using Providers = std::vector<Provider>;
    std::shared_ptr<const Providers> providers();
    void notify(const std::vector<std::pair<uint32_t, uint16_t>>& pairs);

    std::mutex mutex_;
    std::unordered_map<uint32_t, uint16_t> stored_;
    std::unordered_map<uint32_t, uint16_t> overrides_;
    std::vector<SignalWrite> writes_;
    std::shared_ptr<const Providers> providers_ = std::make_shared<Providers>();
    std::map<int, SignalObserver> observers_;
    int nextId_ = 1;
};

// ---- system parameters ---------------------------------------------------------------------------
class Parameters
{
public:
    Parameters() { inheritPriority(mutex_); }
    void reset();
    void set(int kind, int groupNo, int number, int32_t value);
    bool get(int kind, int groupNo, int number, int32_t& value);

private:
    std::mutex mutex_;
    std::map<std::tuple<int, int, int>, int32_t> values_;
};
extern unsigned char g_byteTables[4][kByteTableSize]; // S1D, S2C, FD, RS
unsigned char* byteTable(ByteTable table);

// ---- descriptors (files and sockets share one numbering) ----------------------------------------
enum class DescriptorKind
{
    File,
    Socket
};
struct SocketState
{
    bool connected = false;
    uint32_t peerAddress = 0; // network byte order
};
class Descriptors
{
public:
    void add(int fd, DescriptorKind kind);
    std::optional<DescriptorKind> kind(int fd);
    bool remove(int fd); // false when not ours
    void setPeer(int fd, uint32_t address);
    std::optional<uint32_t> peer(int fd);
    void shutdownSockets();
    void closeAll();

private:
    std::mutex mutex_;
    std::map<int, DescriptorKind> kinds_;
    std::map<int, SocketState> sockets_;
};

// ---- network state -------------------------------------------------------------------------------
class Network
{
public:
    void reset(const RuntimeSettings& settings);
    void setLink(int port, bool up);
    bool link(int port) const;
    // The LAN port whose subnet holds the address (network byte order): LAN2 first, else LAN1.
    int portFor(uint32_t address) const;

private:
    std::atomic<bool> link_[2]{{true}, {true}};
    std::atomic<uint32_t> lan2Address_{0}, lan2Mask_{0};
};

// ---- console -------------------------------------------------------------------------------------
class Console
{
public:
    void startCapture(bool echo);
    void stopCapture();
    void print(const std::string& text);
    std::string text();
    void clear();
    bool waitFor(const std::string& needle, std::chrono::milliseconds timeout);

private:
    void sync();
    void readerLoop(int readFd);
    void append(const std::string& text);

    std::mutex mutex_;
    std::condition_variable changed_;
    std::string text_;
    bool capturing_ = false;
    bool echo_ = true;
    int savedStdout_ = -1;
    int pipeWrite_ = -1;
    std::thread reader_;
    uint64_t syncSent_ = 0;
    uint64_t syncSeen_ = 0;
};

// ---- reports -------------------------------------------------------------------------------------
struct Reports
{
    std::mutex mutex;
    std::vector<ApplicationInfo> applicationInfo;
    int exitUsrRoot = 0;
    std::optional<std::tm> calendar;
    bool versionReplyTerminated = true;
    void reset()
    {
        std::lock_guard<std::mutex> lock(mutex);
        applicationInfo.clear();
        exitUsrRoot = 0;
        calendar.reset();
        versionReplyTerminated = true;
    }
};

// ---- the controller ------------------------------------------------------------------------------
struct Runtime
{
    std::mutex controlMutex; // start/reset/shutdown
    RuntimeSettings settings;
    Clock clock;
    RealTime realTime;
    Tasks tasks;
    Heap heap;
    Alarms alarms;
    IoImage io;
    Parameters parameters;
    Descriptors descriptors;
    Network network;
    Console console;
    Reports reports;
    std::mutex hooksMutex;
    std::map<int, std::function<void()>> resetHooks;
    int nextHook = 1;
};
Runtime& rt();

// Drive folders and path translation (files/drives.cpp).
std::optional<std::string> translatePath(const std::string& controllerPath, std::string* drive = nullptr);
void createDriveFolders(const std::string& stateDir);

// Sets the calling task's error number.
void setErrno(int value);

} // namespace sim::detail
