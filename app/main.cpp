// velarix2 [--cell FILE] [--state DIR] [--control PORT]
//
// Starts the simulated controller with a robot cell, loads the driver into it (qvUsrRoot) and runs
// until SIGINT or SIGTERM. The controller console goes to standard output; the program's own lines
// go to standard error. The control socket (127.0.0.1, TCP) takes the simulator's text commands.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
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

void usage(const char* program)
{
    std::cerr << "usage: " << program << " [--cell FILE] [--state DIR] [--control PORT]\n"
              << "  --cell FILE     robot cell file (default: cells/default.yaml)\n"
              << "  --state DIR     folder of the controller's drives (default: ./velarix2-state)\n"
              << "  --control PORT  TCP port of the control socket on 127.0.0.1 (default: any free port)\n";
}

std::optional<Options> parseOptions(int argc, char** argv)
{
    Options options;
    for (int i = 1; i < argc; i++)
    {
        std::string arg = argv[i];
        if (arg == "-h" || arg == "--help")
            return std::nullopt;
        if (i + 1 >= argc)
        {
            std::cerr << "velarix2: " << arg << " needs a value\n";
            return std::nullopt;
        }
        std::string value = argv[++i];
        if (arg == "--cell")
            options.cellFile = value;
        else if (arg == "--state")
            options.stateDir = value;
        else if (arg == "--control")
        {
            char* end = nullptr;
            long port = std::strtol(value.c_str(), &end, 10);
            if (*end != '\0' || port < 0 || port > 65535)
            {
                std::cerr << "velarix2: invalid control port '" << value << "'\n";
                return std::nullopt;
            }
            options.controlPort = static_cast<uint16_t>(port);
        }
        else
        {
            std::cerr << "velarix2: unknown option '" << arg << "'\n";
            return std::nullopt;
        }
    }
    return options;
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

void seedConfiguration()
{
    fs::path sram = sim::driveFolder(kSramDrive);
    if (sram.empty() || fs::exists(sram / kConfigFileName))
        return;

    std::optional<fs::path> source = findDataFile(fs::path("config") / kConfigFileName);
    std::error_code error;
    if (source && fs::copy_file(*source, sram / kConfigFileName, error))
    {
        std::cerr << "velarix2: SRAM drive seeded with " << source->string() << "\n";
        return;
    }
    std::ofstream(sram / kConfigFileName) << kMinimalConfig;
    std::cerr << "velarix2: SRAM drive seeded with a minimal configuration\n";
}

void startController(const Options& options)
{
    fs::create_directories(options.stateDir);
    if (!options.cellFile.empty())
    {
        sim::startCellFile(options.cellFile, options.stateDir);
        return;
    }
    std::optional<fs::path> defaultCell = findDataFile(fs::path("cells") / "default.yaml");
    if (defaultCell)
        sim::startCellFile(defaultCell->string(), options.stateDir);
    else
        sim::startCell(sim::cell::defaultCell(), options.stateDir);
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
    std::optional<Options> options = parseOptions(argc, argv);
    if (!options)
    {
        usage(argv[0]);
        return 2;
    }
    installSignalHandlers();

    try
    {
        startController(*options);
        seedConfiguration();
        velarix2::ControlSocket control(options->controlPort, sim::executeCommand);
        std::cerr << "velarix2: control socket on 127.0.0.1:" << control.port() << std::endl;

        qvUsrRoot(0, 0, 0, 0, 0, 0, 0, 0, 0, 0);
        while (!g_stopRequested)
            control.poll(200);

        std::cerr << "velarix2: stopping" << std::endl;
    }
    catch (const std::exception& e)
    {
        std::cerr << "velarix2: " << e.what() << std::endl;
        sim::shutdown();
        return 1;
    }
    sim::shutdown();
    return 0;
}
