// Control of the simulated controller, for tests and for the velarix2 program's control socket.
//
// One controller per process. start() brings it up with a set of settings (it resets a running
// controller first); reset() returns it to a clean state between tests: every task is stopped,
// files and sockets are closed, the heap, the I/O image, alarms, parameters, named semaphores,
// recorded calls, injected failures and the console text are cleared. Heap blocks and binary
// semaphores from before a reset are gone (freeing such a block is refused and counted in
// heapFaults()); mutex handles stay valid, released. The runtime calls work before start() too, on
// the default settings (without drives, as no state directory is set). The clock runs in real
// time.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

namespace sim
{

struct NicSettings
{
    std::string address = "127.0.0.1";
    std::string netmask = "255.0.0.0";
    std::string gateway = "0.0.0.0";
    std::array<uint8_t, 6> mac{0x02, 0x51, 0x56, 0x1a, 0x2b, 0x3c}; // locally administered
    bool linkUp = true;
};

struct RuntimeSettings
{
    double tickMs = 1.0;                   // length of one clock tick
    uint32_t heapBytes = 4u * 1024 * 1024; // controller heap, bookkeeping included
    uint32_t initialTick = 0;              // tickGet() at start (to test the wrap)
    NicSettings lan1;
    NicSettings lan2{"127.0.2.1", "255.255.255.0", "0.0.0.0", {0x02, 0x51, 0x56, 0x1a, 0x2b, 0x3d}, true};
    std::string systemVersion = "QRT3.10.00-00"; // qvGetSysVersionNo
    // Folder that holds one sub-folder per drive: "sram" (QVSRAM1:0), "dram" (QVRAM1:0) and
    // "usb" (QVUSB0); created when missing. Empty: file calls fail.
    std::string stateDir;
    bool captureConsole = true; // capture the process's standard output as the console
    bool echoConsole = true;    // and pass it on to the real standard output
    // Show on standard error, as the pendant would, each alarm as it becomes active and each error
    // as it is raised: one line with the controller time, number, subcode and text.
    bool pendantOnStderr = false;
    // Tasks and the interpolation clock on SCHED_FIFO where the host allows it (the environment's
    // VELARIX2_REAL_TIME=off turns it off as well).
    bool realTime = true;
};

void start(const RuntimeSettings& settings = RuntimeSettings{});
void reset();
// reset(), then the console capture ends and standard output is the process's own again.
void shutdown();
const RuntimeSettings& settings();

// ---- clock ---------------------------------------------------------------------------------------
uint64_t ticks(); // ticks since start plus initialTick, not wrapped
double nowMs();   // controller time in milliseconds since start

// ---- tasks ---------------------------------------------------------------------------------------
struct TaskInfo
{
    int id = 0;
    int priority = 0;
    int stackSize = 0;
    const void* entry = nullptr;
    std::array<intptr_t, 10> args{};
    bool running = false;
    bool deleted = false; // ended through qvDeleteTask (by itself or by another task)
};
std::vector<TaskInfo> tasks(); // every task created since the last reset, in creation order
std::optional<TaskInfo> task(int id);
int currentTaskId(); // 0 when the caller is not a controller task
// Whether the tasks of this start run with real-time priorities.
bool realTimeTasks();
// Waits until the task has ended; false when it still runs at the time-out.
bool waitForTaskEnd(int id, std::chrono::milliseconds timeout);

// ---- I/O image -----------------------------------------------------------------------------------
bool signalExists(uint32_t address);
bool signalWritable(uint32_t address); // by an application through qvWriteIO
// Sets a signal, whatever the application rules (for a signal that the simulator computes, such
// as the alarm inputs, the value holds until clearSignalOverride).
void setSignal(uint32_t address, uint16_t value);
uint16_t getSignal(uint32_t address); // 0 for a signal that does not exist
void clearSignalOverride(uint32_t address);
struct SignalWrite
{
    uint32_t address;
    uint16_t value;
    int taskId;
};
std::vector<SignalWrite> signalWrites(); // successful qvWriteIO writes, in order

// ---- alarms and errors ---------------------------------------------------------------------------
enum class AlarmClass
{
    Major, // input 50011
    Minor, // input 50012
    User   // input 50013: qvSetAlarm raises these
};
struct AlarmRecord
{
    int number = 0;
    uint8_t subcode = 0;
    std::string text;           // as kept by the controller, at most 31 characters
    size_t requestedLength = 0; // length of the text the caller passed
    AlarmClass kind = AlarmClass::User;
    uint64_t tick = 0;
};
void raiseAlarm(int number, uint8_t subcode, const std::string& text, AlarmClass kind = AlarmClass::Major);
void raiseError(int number, uint8_t subcode = 0);
void resetAlarms();
void cancelError();
bool hasAlarm();
bool hasError();
std::vector<AlarmRecord> activeAlarms();
std::vector<AlarmRecord> alarmHistory(); // every alarm raised since the last reset

// ---- network -------------------------------------------------------------------------------------
void setLinkUp(int port, bool up); // port 1 or 2
bool linkUp(int port);

// A datagram socket of the host bound to 0.0.0.0 (or the given loopback address) and a port, for
// tests that receive what the controller sends (for example the log broadcast).
class UdpReceiver
{
public:
    explicit UdpReceiver(uint16_t port = 0, const std::string& address = "0.0.0.0");
    ~UdpReceiver();
    UdpReceiver(const UdpReceiver&) = delete;
    UdpReceiver& operator=(const UdpReceiver&) = delete;
    uint16_t port() const { return port_; }
    std::optional<std::string> receive(std::chrono::milliseconds timeout);
    void sendTo(const std::string& address, uint16_t port, const std::string& payload);
    // Answers the sender of the last datagram received.
    void reply(const std::string& payload);

private:
    int fd_ = -1;
    uint16_t port_ = 0;
    uint32_t lastAddress_ = 0; // network byte order
    uint16_t lastPort_ = 0;    // network byte order
};

// ---- heap ----------------------------------------------------------------------------------------
uint32_t heapSize();
uint32_t heapFreeBytes();
size_t heapBlockCost(size_t requestedBytes); // what one qvMalloc of that size takes from the heap
void failNextAllocations(int count);
int heapFaults(); // refused qvFree calls (not a live block) since the last reset

// ---- failure injection ---------------------------------------------------------------------------
// The named runtime call ("qvSaveFile", "qvReadIO", ...; see failableCalls) fails the next `times` calls (-1:
// until cleared). `code`: the result a failing call returns where the call returns codes (otherwise its usual
// failure value). "qvSemTake:forever" names only the qvSemTake calls that wait without limit.
void failCall(const std::string& name, int times = 1, std::optional<int> code = std::nullopt);
// As failCall, after the next `succeeding` calls of that name have gone through.
void failCallAfter(const std::string& name, int succeeding, int times = 1,
                   std::optional<int> code = std::nullopt);
void clearCallFailures();
uint64_t callCount(const std::string& name); // calls made since the last reset
// The names failCall and failCallAfter take; any other name throws std::invalid_argument.
std::vector<std::string> failableCalls();
bool isFailableCall(const std::string& name);
// The names callCount takes: the failable calls and those that are counted but never fail
// (qvGetRtc, _qvExitUsrRoot); any other name throws std::invalid_argument.
std::vector<std::string> countedCalls();
bool isCountedCall(const std::string& name);

// ---- console -------------------------------------------------------------------------------------
std::string consoleText(); // everything printed since the last reset or clearConsole()
void clearConsole();
bool waitForConsole(const std::string& text, std::chrono::milliseconds timeout);

// ---- reports -------------------------------------------------------------------------------------
struct ApplicationInfo
{
    std::string name, version, comment;
};
std::vector<ApplicationInfo> applicationInfoReports();
int exitUsrRootCalls();
// false: qvGetSysVersionNo fills all 22 characters of its reply without a terminator and the reserved
// bytes with '9', as a controller may (true again after a reset).
void setVersionReplyTerminated(bool terminated);
// A fixed controller calendar (nullopt: the host's local time).
void setCalendar(std::optional<std::tm> calendar);

// ---- drives --------------------------------------------------------------------------------------
// Host folder of a drive ("QVSRAM1:0", "QVRAM1:0", "QVUSB0"); empty without a state directory.
std::string driveFolder(const std::string& drive);
// The host path of a controller path, by the drive rules; nullopt when the path is refused.
std::optional<std::string> hostPath(const std::string& controllerPath);

// ---- control socket ------------------------------------------------------------------------------
// One text command of the runtime half ("alarm 8011 3 text", "reset-alarms", "link 1 down",
// "fail qvReadIO 2", "signal 11120", "signal 11120 1", "heap", "console", "help" ...). Returns the
// answer ("error: ..." for words it cannot take), or "" when the command is not one of the runtime's
// (and for `console` while nothing was printed).
std::string runtimeCommand(const std::string& line);

} // namespace sim
