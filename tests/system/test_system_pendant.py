"""What the pendant would show, on the program's standard error: with a broken configuration the
driver's alarm (its fatal halt among them) appears as it is raised, one line each with the
controller time; an alarm already shown is not shown again, and a controller error has its line."""

import re
import unittest

from harness import Program

AGENT = 'agent_port_number: "8888"\n'
PENDANT_LINE = r"^pendant \[\s*\d+\.\d{3} s\] "


class BrokenConfigurationOnThePendant(unittest.TestCase):
    def start(self, config):
        program = Program(config)
        self.addCleanup(program.stop)
        return program

    def test_the_alarm_of_each_broken_configuration(self):
        cases = [
            ("domain id out of range", "ros_domain_id: 999\nagent_ip_address: 127.0.0.1\n" + AGENT,
             "alarm 8011 subcode 15: Domain ID (999) invalid"),
            ("no agent address", AGENT, "alarm 8011 subcode 16: Missing Agent IP/Port"),
            ("agent on no network of the controller", "agent_ip_address: 10.1.2.3\n" + AGENT,
             "alarm 8011 subcode 17: Agent IP on wrong subnet"),
            ("update period out of range", "agent_ip_address: 127.0.0.1\n" + AGENT +
             "update_periods:\n  controller_status_monitor_period: 0\n",
             "alarm 8013 subcode 7: Invalid status_monitor_period"),
        ]
        for name, config, expected in cases:
            with self.subTest(name):
                program = self.start(config)
                line = program.wait_error_line(PENDANT_LINE + re.escape(expected) + "$", 20, regex=True)
                self.assertIsNotNone(line, "no pendant line %r in %r" % (expected, program.error_lines()))
                self.assertTrue(program.alive())
                program.stop()

    def test_alarms_and_errors_raised_on_the_controller(self):
        program = self.start("ros_domain_id: 999\nagent_ip_address: 127.0.0.1\n" + AGENT)
        self.assertIsNotNone(program.wait_error_line("alarm 8011 subcode 15", 20))
        for command in ("alarm 4321 2 gripper\tlost", "alarm 4321 2 gripper again", "error 4020 3",
                        "error 4020 3", "alarm 4322 0"):
            self.assertEqual(program.command(command), "ok")
        line = program.wait_error_line("alarm 4322 subcode 0", 10)
        self.assertIsNotNone(line)
        shown = [l for l in program.error_lines() if l.startswith("pendant ")]
        self.assertEqual([re.sub(PENDANT_LINE, "", l) for l in shown], [
            "alarm 8011 subcode 15: Domain ID (999) invalid",
            "alarm 4321 subcode 2: gripper?lost",
            "error 4020 subcode 3",
            "alarm 4322 subcode 0",
        ])
        times = [float(re.search(r"\[\s*(\d+\.\d+) s\]", l).group(1)) for l in shown]
        self.assertEqual(times, sorted(times), "the controller time runs on")


if __name__ == "__main__":
    unittest.main()
