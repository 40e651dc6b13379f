// velarix2 [--cell FILE] [--state DIR] [--control PORT] [--help]
//
// Starts the simulated controller with a robot cell, loads the driver into it (qvUsrRoot) and runs
// until SIGINT or SIGTERM. The controller console goes to standard output; the program's own lines
// and the pendant's (every alarm and error the controller raises) go to standard error. The control
// socket (127.0.0.1, TCP) takes the simulator's text commands.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>

#include "control_socket.hpp"
#include "sim/control.hpp"
#include "sim/robot_control.hpp"

extern "C" int qvUsrRoot(intptr_t arg1, intptr_t arg2, intptr_t arg3, intptr_t arg4, intptr_t arg5,
                         intptr_t arg6, intptr_t arg7, intptr_t arg8, intptr_t arg9, intptr_t arg10);

namespace fs = std::filesystem;

namespace
{

std::atomic<bool> g_stopRequested{false};

const char* const kConfigFileName = "velarix2_config.yaml";
const char* const kSramDrive = "QVSRAM1:0";

// Used only when neither the source tree nor the build tree holds the template.
const char* const kMinimalConfig = "agent_ip_address: 127.0.0.1\nagent_port_number: \"8888\"\n";

struct Options
{
    std::string cellFile;
    std::string stateDir = "velarix2-state";
    uint16_t controlPort = 0;
};

void onStopSignal(int)
{
    g_stopRequested = true;
}

const char kUsage[] =
    "usage: velarix2 [--cell FILE] [--state DIR] [--control PORT]\n"
    "  --cell FILE     robot cell file (default: cells/default.yaml)\n"
    "  --state DIR     folder of the controller's drives (default: ./velarix2-state)\n"
    "  --control PORT  TCP port of the control socket on 127.0.0.1 (default: any free port)\n"
    "  --help          this text\n";

// One write per line: the simulated pendant writes its lines to standard error from other threads.
void say(const std::string& text)
{
    const std::string line = "velarix2: " + text + "\n";
    [[maybe_unused]] const ssize_t written = ::write(STDERR_FILENO, line.data(), line.size());
}

// What the command line asks for; `exitCode` set: stop at once with it (help or a usage error).
struct Command
{
    Options options;
    std::optional<int> exitCode;
};

Command usageError(const std::string& text)
{
    say(text + " (velarix2 --help lists the options)");
    return {Options{}, 2};
}

Command parseOptions(int argc, char** argv)
{
    Command command;
    Options& options = command.options;
    for (int i = 1; i < argc; i++)
    {
        const std::string arg = argv[i];
        if (arg == "-h" || arg == "--help")
        {
            std::cout << kUsage << std::flush;
            return {Options{}, 0};
        }
        if (arg != "--cell" && arg != "--state" && arg != "--control")
            return usageError("unknown option '" + arg + "'");
        if (i + 1 >= argc)
            return usageError(arg + " needs a value");
        const std::string value = argv[++i];
        if (arg == "--cell")
            options.cellFile = value;
        else if (arg == "--state")
            options.stateDir = value;
        else
        {
            char* end = nullptr;
            errno = 0;
            const long port = std::strtol(value.c_str(), &end, 10);
            if (value.empty() || *end != '\0' || errno == ERANGE || port < 0 || port > 65535)
                return usageError("invalid control port '" + value + "'");
            options.controlPort = static_cast<uint16_t>(port);
        }
    }
    return command;
}

fs::path executableFolder()
{
    std::error_code error;
    fs::path self = fs::read_symlink("/proc/self/exe", error);
    return error ? fs::path() : self.parent_path();
}

// Beside the binary first (a copy made at build time), then in the source tree.
std::optional<fs::path> findDataFile(const fs::path& relative)
{
    for (const fs::path& base : {executableFolder(), fs::path(VELARIX2_SOURCE_DIR)})
    {
        if (!base.empty() && fs::exists(base / relative))
            return base / relative;
    }
    return std::nullopt;
}

void seedConfiguration(const fs::path& sram)
{
    std::optional<fs::path> source = findDataFile(fs::path("config") / kConfigFileName);
    std::error_code error;
    if (source && fs::copy_file(*source, sram / kConfigFileName, error))
    {
        say("SRAM drive seeded with " + source->string());
        return;
    }
    std::ofstream(sram / kConfigFileName) << kMinimalConfig;
    say("SRAM drive seeded with a minimal configuration");
}

// Seeds a missing configuration file, then names the file on every start: the user edits that one.
void prepareConfiguration()
{
    fs::path sram = sim::driveFolder(kSramDrive);
    if (sram.empty())
    {
        say(std::string("no folder for the drive ") + kSramDrive + ", so the driver finds no configuration");
        return;
    }
    if (!fs::exists(sram / kConfigFileName))
        seedConfiguration(sram);
    say("the driver reads its configuration at boot from " + (sram / kConfigFileName).string());
}

// A folder that cannot hold the drives is the user's to mend; say so in one line.
void prepareStateFolder(const std::string& folder)
{
    std::error_code error;
    if (fs::exists(folder, error) && !fs::is_directory(folder, error))
        throw std::runtime_error("--state " + folder + ": not a folder");
    fs::create_directories(folder, error);
    if (error)
        throw std::runtime_error("--state " + folder + ": " + error.message());
}

// The pendant lines go to standard error, so that a user sees what the driver raises.
void startCell(const sim::cell::CellConfig& cell, const std::string& stateDir)
{
    sim::RuntimeSettings settings = sim::runtimeSettingsFor(cell, stateDir);
    settings.pendantOnStderr = true;
    sim::start(settings);
    sim::startRobotCell(cell);
}

void startController(const Options& options)
{
    prepareStateFolder(options.stateDir);
    if (!options.cellFile.empty())
    {
        startCell(sim::cell::readCellFile(options.cellFile), options.stateDir);
        return;
    }
    std::optional<fs::path> defaultCell = findDataFile(fs::path("cells") / "default.yaml");
    startCell(defaultCell ? sim::cell::readCellFile(defaultCell->string()) : sim::cell::defaultCell(),
              options.stateDir);
}

void installSignalHandlers()
{
    struct sigaction action = {};
    action.sa_handler = onStopSignal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    signal(SIGPIPE, SIG_IGN);
}

} // namespace

int main(int argc, char** argv)
{
    const Command command = parseOptions(argc, argv);
    if (command.exitCode)
        return *command.exitCode;
    const Options& options = command.options;
    installSignalHandlers();

    try
    {
        startController(options);
        prepareConfiguration();
        velarix2::ControlSocket control(options.controlPort, sim::executeCommand);
        say("control socket on 127.0.0.1:" + std::to_string(control.port()));

        qvUsrRoot(0, 0, 0, 0, 0, 0, 0, 0, 0, 0);
        while (!g_stopRequested)
            control.poll(200);

        say("stopping");
    }
    catch (const std::exception& e)
    {
        say(e.what());
        sim::shutdown();
        return 1;
    }
    sim::shutdown();
    return 0;
}
