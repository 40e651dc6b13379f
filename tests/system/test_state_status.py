"""The velarix2 program against the test agent: "robot_status" arrives at the configured period and
follows the controller's state as the control socket changes it.

Also the harness the other controller-state system tests import (StateSystemTest)."""

import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.abspath(os.path.join(HERE, "..", ".."))
sys.path.insert(0, os.path.join(REPO, "tests", "agent"))

from velarix_agent import AgentError, AgentTimeout, TestAgent  # noqa: E402
from harness import SanitizerReports  # noqa: E402

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import program_path  # noqa: E402

STATUS_PERIOD_MS = 20
BOOT_TIMEOUT_S = 40


def find_program():
    """The velarix2 program (see harness.program_path: a missing one fails the test)."""
    return program_path()


class Controller:
    """One velarix2 process with its own state folder, talking to `agent_port` on loopback."""

    def __init__(self, agent_port, cell="default.yaml", extra_config=""):
        self.state = tempfile.mkdtemp(prefix="velarix2-state-")
        sram = os.path.join(self.state, "sram")
        os.makedirs(sram, exist_ok=True)
        with open(os.path.join(sram, "velarix2_config.yaml"), "w") as f:
            f.write("agent_ip_address: 127.0.0.1\n")
            f.write('agent_port_number: "%d"\n' % agent_port)
            f.write("controller_status_monitor_period: %d\n" % STATUS_PERIOD_MS)
            f.write("userlan_monitor_enabled: false\n")
            f.write(extra_config)
        cell_path = cell if os.path.isabs(cell) else os.path.join(REPO, "cells", cell)
        self.proc = subprocess.Popen(
            [find_program(), "--cell", cell_path, "--state", self.state, "--control", "0"],
            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        self.control_port = self._read_control_port()
        self._sock = socket.create_connection(("127.0.0.1", self.control_port), timeout=10)
        self._file = self._sock.makefile("r")

    def _read_control_port(self):
        found = {}

        self.sanitizer = SanitizerReports()
        self._reader = None

        def scan():
            for line in self.proc.stderr:
                self.sanitizer.feed(line)
                m = re.search(r"control socket on 127\.0\.0\.1:(\d+)", line)
                if m and "port" not in found:
                    found["port"] = int(m.group(1))
            # keep draining so the program never blocks on a full pipe

        self._reader = reader = threading.Thread(target=scan, daemon=True)
        reader.start()
        deadline = time.monotonic() + 20
        while "port" not in found:
            if self.proc.poll() is not None or time.monotonic() > deadline:
                raise RuntimeError("velarix2 did not open its control socket")
            time.sleep(0.05)
        return found["port"]

    def command(self, line):
        """Runs one control command; returns its answer (the lines before the closing '.')."""
        self._sock.sendall((line + "\n").encode())
        answer = []
        while True:
            text = self._file.readline()
            if text == "":
                raise RuntimeError("control socket closed")
            text = text.rstrip("\n")
            if text == ".":
                return "\n".join(answer)
            answer.append(text)

    def stop(self):
        for closable in (self._file, self._sock):
            try:
                closable.close()
            except OSError:
                pass
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(5)
        self._reader.join(5)
        self.proc.stderr.close()
        shutil.rmtree(self.state, ignore_errors=True)
        self.sanitizer.check()


class StateSystemTest(unittest.TestCase):
    """Starts the agent and one controller per test; `CELL` and `CONFIG` choose what runs."""

    CELL = "default.yaml"
    CONFIG = ""

    def setUp(self):
        self.agent = TestAgent(port=0).start()
        self.addCleanup(self.agent.stop)
        self.controller = Controller(self.agent.port, self.CELL, self.CONFIG)
        self.addCleanup(self.controller.stop)
        self.agent.wait_client(timeout=BOOT_TIMEOUT_S)
        # The publishers exist once the first status arrives.
        self.agent.take("robot_status", timeout=BOOT_TIMEOUT_S)

    def control(self, line):
        answer = self.controller.command(line)
        self.assertTrue(answer.startswith("ok"), "%s: %s" % (line, answer))
        return answer

    def wait_for(self, topic, predicate, timeout=5.0):
        """The first sample published from now on that satisfies predicate."""
        deadline = time.monotonic() + timeout
        self.agent.take(topic, timeout=timeout, fresh=True)
        last = None
        while time.monotonic() < deadline:
            try:
                last = self.agent.take(topic, timeout=max(0.1, deadline - time.monotonic()))["message"]
            except AgentTimeout:
                break
            if predicate(last):
                return last
        self.fail("no %s sample matched; last: %r" % (topic, last))

    def mean_period_ms(self, topic, seconds=2.0):
        self.agent.clear(topic)
        time.sleep(seconds)
        times = self.agent.sample_times(topic)["times"]
        self.assertGreater(len(times), 10, topic)
        return 1000.0 * (times[-1] - times[0]) / (len(times) - 1)


class RobotStatus(StateSystemTest):
    def test_arrives_at_the_monitor_period(self):
        period = self.mean_period_ms("robot_status")
        # The monitor sleeps what is left of the period after each pass; scheduling adds a little.
        self.assertGreater(period, STATUS_PERIOD_MS * 0.8)
        self.assertLess(period, STATUS_PERIOD_MS * 2.0)

    def test_follows_estop_hold_servo_and_mode(self):
        status = self.wait_for("robot_status", lambda m: True)
        self.assertEqual(status["mode"]["val"], 2)  # play
        self.assertEqual(status["e_stopped"]["val"], 0)
        self.assertEqual(status["header"]["frame_id"], "")

        self.control("estop on")
        self.wait_for("robot_status", lambda m: m["e_stopped"]["val"] == 1)
        self.control("estop off")
        self.wait_for("robot_status", lambda m: m["e_stopped"]["val"] == 0)

        self.control("servo on")
        self.wait_for("robot_status", lambda m: m["drives_powered"]["val"] == 1)
        self.control("servo off")
        self.wait_for("robot_status", lambda m: m["drives_powered"]["val"] == 0)

        self.control("mode teach")
        self.wait_for("robot_status", lambda m: m["mode"]["val"] == 1)
        self.control("mode play")
        self.wait_for("robot_status", lambda m: m["mode"]["val"] == 2)

        # Without the robot job waiting, motion is never possible, held or not.
        self.control("hold on")
        status = self.wait_for("robot_status", lambda m: True)
        self.assertEqual(status["motion_possible"]["val"], 0)
        self.control("hold off")

    def test_alarms_are_reported_and_cleared(self):
        self.control("alarm 4321 7 test alarm")
        status = self.wait_for("robot_status", lambda m: m["in_error"]["val"] == 1)
        self.assertIn(4321, status["error_codes"])
        self.assertEqual(status["motion_possible"]["val"], 0)
        self.control("reset-alarms")
        status = self.wait_for("robot_status", lambda m: m["in_error"]["val"] == 0)
        self.assertNotIn(4321, status["error_codes"])

    def test_stamps_advance(self):
        a = self.agent.take("robot_status", timeout=5, fresh=True)["message"]["header"]["stamp"]
        time.sleep(0.2)
        b = self.agent.take("robot_status", timeout=5, fresh=True)["message"]["header"]["stamp"]
        ta = a["sec"] + a["nanosec"] * 1e-9
        tb = b["sec"] + b["nanosec"] * 1e-9
        self.assertGreater(tb, ta)
        self.assertLess(tb - ta, 5.0)


if __name__ == "__main__":
    unittest.main()
