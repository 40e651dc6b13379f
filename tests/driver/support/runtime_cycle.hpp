// The start-up task on the simulated controller with the default robot cell: the fixture shared by
// the cycle tests. One driver boot per test program: the ROS client libraries keep their state for
// the whole process, as on the controller.
#pragma once

#include <string>
#include <vector>

#include "runtime_fixture.hpp"

#include "quelvo.h"

namespace runtime_test
{

class CycleTest : public RuntimeTest
{
protected:
    bool withRobotCell() const override { return true; }
    // The agent listens on 127.0.0.1, which is on LAN2's network here (LAN1 is this program's subnet).
    void configure(sim::RuntimeSettings& settings) override
    {
        settings.lan2.address = "127.0.0.2";
        settings.lan2.netmask = "255.255.255.0";
    }

    void writeConfig(int agentPort, const std::string& extra = "")
    {
        writeTextFile(sramFolder() + "/velarix2_config.yaml",
                      "agent_ip_address: 127.0.0.1\nagent_port_number: '" + std::to_string(agentPort) +
                          "'\n" + extra);
    }

    std::vector<sim::SignalWrite> driverOutputWrites()
    {
        std::vector<sim::SignalWrite> writes;
        for (const sim::SignalWrite& w : sim::signalWrites())
        {
            if (w.address >= 11120 && w.address <= 11137)
                writes.push_back(w);
        }
        return writes;
    }

    static std::string alarmSummary()
    {
        std::string text = "alarms:";
        for (const sim::AlarmRecord& alarm : sim::alarmHistory())
            text += " " + std::to_string(alarm.number) + "/" + std::to_string(alarm.subcode) + " '" +
                    alarm.text + "'";
        return text;
    }

    LogReceiver log_;
};

} // namespace runtime_test
