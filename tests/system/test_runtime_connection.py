"""The velarix2 program against the test agent: the node as configured, and the connection cycle
(a lost agent, a fallen user-LAN link, the monitor switched off) with the reconnection after it."""

import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

from velarix_agent import TestAgent
from harness import SanitizerReports

SOURCE_DIR = os.environ.get("VELARIX2_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", ".."))
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import program_path  # noqa: E402
DEFAULT_CELL = os.path.join(SOURCE_DIR, "cells", "default.yaml")


class Velarix2Program:
    """The program with a temporary state directory; its console is collected from stdout."""

    def __init__(self, config_text):
        self.state_dir = tempfile.mkdtemp(prefix="velarix2-system-")
        sram = os.path.join(self.state_dir, "sram")
        os.makedirs(sram)
        with open(os.path.join(sram, "velarix2_config.yaml"), "w") as f:
            f.write(config_text)
        self._console = []
        self._lock = threading.Condition()
        self.sanitizer = SanitizerReports()
        self.proc = subprocess.Popen(
            [program_path(), "--cell", DEFAULT_CELL, "--state", self.state_dir, "--control", "0"],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, bufsize=1)
        self.control_port = self._read_control_port()
        self._stdout_thread = threading.Thread(target=self._collect, daemon=True)
        self._stdout_thread.start()
        self._control = socket.create_connection(("127.0.0.1", self.control_port), timeout=10)
        self._control_file = self._control.makefile("r")

    def _read_control_port(self):
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline:
            line = self.proc.stderr.readline()
            if not line:
                break
            self.sanitizer.feed(line)
            match = re.search(r"control socket on 127\.0\.0\.1:(\d+)", line)
            if match:
                self._stderr_thread = threading.Thread(target=self._scan_stderr, daemon=True)
                self._stderr_thread.start()
                return int(match.group(1))
        raise RuntimeError("velarix2 did not open its control socket")

    def _scan_stderr(self):
        for line in self.proc.stderr:
            self.sanitizer.feed(line)

    def _collect(self):
        for line in self.proc.stdout:
            with self._lock:
                self._console.append(line.rstrip("\n"))
                self._lock.notify_all()

    def wait_console(self, text, timeout, start=0):
        """Index of the first console line from `start` on that contains the text, or None."""
        deadline = time.monotonic() + timeout
        with self._lock:
            while True:
                for i in range(start, len(self._console)):
                    if text in self._console[i]:
                        return i
                left = deadline - time.monotonic()
                if left <= 0:
                    return None
                self._lock.wait(left)

    def command(self, line):
        self._control.sendall((line + "\n").encode())
        answer = []
        while True:
            reply = self._control_file.readline()
            if reply in ("", ".\n"):
                return "".join(answer)
            answer.append(reply)

    def stop(self):
        try:
            self._control_file.close()
            self._control.close()
        except OSError:
            pass
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=15)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self._stdout_thread.join(timeout=5)
        self._stderr_thread.join(timeout=5)
        for stream in (self.proc.stdout, self.proc.stderr):
            try:
                stream.close()
            except (OSError, ValueError):
                pass
        shutil.rmtree(self.state_dir, ignore_errors=True)
        self.sanitizer.check()


def config(agent_port, extra=""):
    return "agent_ip_address: 127.0.0.1\nagent_port_number: '%d'\n%s" % (agent_port, extra)


class RuntimeConnectionTest(unittest.TestCase):
    def start(self, extra=""):
        self.agent = TestAgent(port=0)
        self.agent.start()
        self.addCleanup(self.agent.stop)
        self.program = Velarix2Program(config(self.agent.port, extra))
        self.addCleanup(self.program.stop)

    def wait_node(self, after=-1, timeout=40):
        """Waits for a session and for the pass to finish building (the services are created last)."""
        session = self.agent.wait_client(timeout=timeout, after=after)
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            services = [s["service"] for s in self.agent.entities()["services"]]
            if any(s.endswith("/select_motion_tool") for s in services):
                return session
            time.sleep(0.2)
        self.fail("the node's services did not appear")

    def test_node_has_configured_identity_and_remap_rules(self):
        self.start("node_name: cell_a\nnode_namespace: /plant\nros_domain_id: 7\n"
                   "remap_rules: 'reset_error:=clear_faults'\n")
        self.wait_node()
        entities = self.agent.entities()
        participants = entities["participants"]
        self.assertEqual(len(participants), 1)
        self.assertEqual(participants[0]["name"], "cell_a")
        self.assertEqual(participants[0]["namespace"], "/plant")
        self.assertEqual(participants[0]["domain"], 7)
        services = [s["service"] for s in entities["services"]]
        self.assertIn("/plant/clear_faults", services)
        self.assertNotIn("/plant/reset_error", services)
        self.assertIn("/plant/start_traj_mode", services)

    def test_rejected_remap_rule_gives_node_without_remapping(self):
        self.start("node_name: cell_b\nremap_rules: ':=nothing'\n")
        self.wait_node()
        entities = self.agent.entities()
        services = [s["service"] for s in entities["services"]]
        self.assertIn("/reset_error", services)
        self.assertEqual([p["name"] for p in entities["participants"]], ["cell_b"],
                         "the node keeps its configured name")
        alarms = self.program.command("alarms").splitlines()
        self.assertIn("8013 11 Invalid remap rule format", alarms)

    def test_lost_agent_tears_down_and_reconnects(self):
        self.start()
        first = self.wait_node()
        self.agent.disappear()
        # The ping timer (5 s, then three 1 s attempts) notices the agent is gone.
        lost = self.program.wait_console("Micro-ROS PC Agent disconnected", timeout=20)
        self.assertIsNotNone(lost, "the pass did not end")
        self.agent.reappear()
        second = self.wait_node(after=first["number"], timeout=40)
        self.assertGreater(second["number"], first["number"])

    def test_link_drop_ends_the_pass(self):
        self.start()
        first = self.wait_node()
        self.program.command("link 1 down")
        down = self.program.wait_console("Link down (port: 1), flagging Agent as disconnected", timeout=10)
        self.assertIsNotNone(down)
        self.assertIsNotNone(self.program.wait_console("Micro-ROS PC Agent disconnected", timeout=10, start=down))
        self.program.command("link 1 up")
        second = self.wait_node(after=first["number"], timeout=40)
        self.assertGreater(second["number"], first["number"])

    def test_link_drop_ignored_when_monitor_disabled(self):
        self.start("userlan_monitor_enabled: false\n")
        first = self.wait_node()
        self.program.command("link 1 down")
        time.sleep(3)
        self.assertIsNone(self.program.wait_console("Link down", timeout=0))
        self.assertIsNone(self.program.wait_console("Micro-ROS PC Agent disconnected", timeout=0))
        numbers = [session["number"] for session in self.agent.status()["sessions"]]
        self.assertEqual(numbers, [first["number"]])

    def timestamps_during_pings(self):
        """TIMESTAMP requests the agent received over a little more than one ping period."""
        self.wait_node()
        before = self.agent.status()["timestamps"]
        time.sleep(6.5)
        return self.agent.status()["timestamps"] - before

    def test_ping_synchronises_clock_when_configured(self):
        self.start()
        self.assertGreater(self.timestamps_during_pings(), 0)

    def test_ping_never_synchronises_clock_when_disabled(self):
        self.start("sync_timeclock_with_agent: false\n")
        self.assertEqual(self.timestamps_during_pings(), 0)


if __name__ == "__main__":
    unittest.main()
