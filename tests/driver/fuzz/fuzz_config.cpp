// libFuzzer target for the driver's configuration file: the bytes are the whole file, read by the
// event handler, then validated and printed as at start-up. A setting the validation refuses halts
// the validating task for good (as on the controller); that task is deleted before the next input.
// Whatever the file holds, every text setting must end inside its field.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "sim/control.hpp"

#include "quelvo.h"
#include "ConfigFile.h"
#include "Debug.h"

namespace
{

constexpr int kFatalAlarm = 8011;

struct Validation
{
    std::atomic<bool> finished{false};
};

void validationTask(QV_TASK_ARG arg, QV_TASK_ARG, QV_TASK_ARG, QV_TASK_ARG, QV_TASK_ARG, QV_TASK_ARG,
                    QV_TASK_ARG, QV_TASK_ARG, QV_TASK_ARG, QV_TASK_ARG)
{
    auto* validation = reinterpret_cast<Validation*>(arg);
    Ros_ConfigFile_ValidateCriticalSettings();
    Ros_ConfigFile_ValidateNonCriticalSettings();
    Ros_ConfigFile_PrintActiveConfiguration(&g_nodeConfigSettings);
    validation->finished = true;
}

bool startController()
{
    static char stateDir[] = "/tmp/velarix2-fuzz-config-XXXXXX";
    if (mkdtemp(stateDir) == nullptr)
    {
        std::perror("fuzz_config: mkdtemp");
        std::abort();
    }
    sim::RuntimeSettings settings;
    settings.stateDir = stateDir;
    settings.lan1.address = "127.200.0.1";
    settings.lan1.netmask = "255.255.0.0";
    settings.captureConsole = false;
    settings.echoConsole = false;
    sim::start(settings);
    // Joins the last validation task's thread, as the next input's task would have.
    std::atexit(sim::shutdown);
    Ros_Debug_Init();
    return true;
}

void requireEnds(const char* field, size_t room, const char* name)
{
    if (memchr(field, '\0', room) == nullptr)
    {
        std::fprintf(stderr, "fuzz_config: setting %s runs past its field\n", name);
        std::abort();
    }
}

void requireTextSettingsEnd()
{
    const Ros_Configuration_Settings& cfg = g_nodeConfigSettings;
    requireEnds(cfg.node_name, sizeof(cfg.node_name), "node_name");
    requireEnds(cfg.node_namespace, sizeof(cfg.node_namespace), "node_namespace");
    requireEnds(cfg.remap_rules, sizeof(cfg.remap_rules), "remap_rules");
    requireEnds(cfg.agent_ip_address, sizeof(cfg.agent_ip_address), "agent_ip_address");
    requireEnds(cfg.agent_port_number, sizeof(cfg.agent_port_number), "agent_port_number");
    requireEnds(cfg.tf_frame_prefix, sizeof(cfg.tf_frame_prefix), "tf_frame_prefix");
    requireEnds(cfg.scriva_job_name, sizeof(cfg.scriva_job_name), "scriva_job_name");
    for (const auto& group : cfg.joint_names)
        for (const auto& joint : group)
            requireEnds(joint, sizeof(joint), "joint_names");
}

bool fatalAlarmRaised()
{
    for (const sim::AlarmRecord& alarm : sim::alarmHistory())
    {
        if (alarm.number == kFatalAlarm)
            return true;
    }
    return false;
}

// Runs the validation in a controller task until it finishes or halts in the fatal check.
void validate()
{
    sim::resetAlarms();
    auto* validation = new Validation;
    int task = qvCreateTask(3, 0, validationTask, reinterpret_cast<QV_TASK_ARG>(validation), 0, 0, 0, 0, 0, 0,
                            0, 0, 0);
    if (task == -1)
    {
        std::fprintf(stderr, "fuzz_config: cannot start the validation task\n");
        std::abort();
    }
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!validation->finished && !fatalAlarmRaised())
    {
        if (std::chrono::steady_clock::now() > deadline)
        {
            std::fprintf(stderr, "fuzz_config: the validation neither finished nor stopped\n");
            std::abort();
        }
        std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
    if (!validation->finished)
        qvDeleteTask(task);
    delete validation;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const bool started = startController();
    (void)started;

    Ros_ConfigFile_SetAllDefaultValues();
    Ros_ConfigFile_ResetParseState();
    BOOL parsed = Ros_ConfigFile_ParseBuffer(reinterpret_cast<const char*>(data), size);
    requireTextSettingsEnd();
    if (parsed)
        validate();
    return 0;
}
