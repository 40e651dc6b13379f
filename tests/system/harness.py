"""Shared harness of the system tests: the velarix2 program against the Python test agent.

Everything runs on loopback, in a temporary state folder, and is stopped and removed at the end.

API (kept stable; other system tests import it):

    program_path() -> str
        The velarix2 program: $VELARIX2_BIN, else the newest build*/app/velarix2 of the source
        tree. When there is none the test fails, unless VELARIX2_SYSTEM_TESTS_OPTIONAL=1 lets it
        skip (a machine that only builds part of the tree).

    config_text(agent_port, settings=None, extra="") -> str
        A velarix2_config.yaml pointing at 127.0.0.1:agent_port, with log_to_stdout true and
        every key of `settings` written as a top-level key (bool -> true/false, str quoted,
        lists/numbers as YAML); `extra` is appended verbatim (may be malformed on purpose).

    Program(config, cell="default.yaml", state_dir=None)
        One velarix2 process. `config` is the file text (None: write no file). `cell` is a file
        name under cells/ or a path. The process gets SIGKILL should the test process die.
        .state_dir, .control_port, .proc
        .lines()                      -> list of stdout lines so far (log lines and console)
        .line_count()                 -> how many lines so far (use as `start` below)
        .wait_line(pattern, timeout, start=0, regex=False) -> index of the first matching
                                         line at or after `start`, or None at the time-out
        .find_lines(pattern, start=0, regex=False) -> [(index, line), ...] matching now
        .error_lines()                -> list of stderr lines so far (the program's own lines and
                                         the pendant's alarm and error lines)
        .wait_error_line(pattern, timeout, regex=False) -> the first matching stderr line, or
                                         None at the time-out
        .command(line)                -> the control socket's answer (text before the ".")
        .alive()                      -> the process still runs
        .stop()                       -> SIGTERM, SIGKILL after 15 s; removes the state folder; fails
                                         when a sanitizer reported on the program's stderr

    System(cell="default.yaml", settings=None, extra="", agent=None, config=None)
        A started TestAgent (its own unless `agent` is given) and a Program configured for it
        (with config_text(agent port, settings, extra), or the text `config` as it is).
        .agent, .program, .command(line), .wait_line(...), .stop(); a context manager.
        .wait_node(timeout=40, after=-1, start=0) -> the agent's session record (number greater
                                         than `after`) once its pass has built everything
                                         ("Initialization complete" logged at or after line
                                         `start`; needs log_to_stdout, which config_text sets)
        .joint_state(topic="joint_states") -> the latest JointState message (dict)
        .wait_still(timeout=10, groups=(0,)) -> True once commanded and feedback pulses agree
        .robot()                      -> the control socket's robot state as a dict
        .pulses(group_no)             -> (commanded, feedback) lists of ints, one per axis slot of
                                         the group
        .heap_free(samples=20)        -> the controller heap's free bytes (control socket), the
                                         highest of several readings (publishing tasks allocate
                                         for a moment)

    SystemTestCase(unittest.TestCase)
        .start_system(**kwargs) -> System, stopped by addCleanup.

    Trajectory helpers:
        rest_to_rest(names, start, end, duration_s, points) -> FollowJointTrajectory goal dict:
            a smooth (cubic in time) move from `start` to `end` with zero velocity at both ends.
        duration(seconds) -> builtin_interfaces Duration dict.

    LogListener(port=21789)
        Receives the log broadcast (the lines written before the configuration is read never reach
        stdout). Bound to 0.0.0.0 with SO_REUSEADDR/SO_REUSEPORT, so parallel tests all hear every
        program: match on text only this test's program writes. .wait_line(pattern, timeout),
        .lines(), .close().

    MEMORY_LINE is the regex of the pass's last line; memory_values(program) lists its numbers.
"""

import ctypes
import glob
import math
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

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE_DIR = os.environ.get("VELARIX2_SOURCE_DIR", os.path.abspath(os.path.join(HERE, "..", "..")))
CELLS_DIR = os.path.join(SOURCE_DIR, "cells")
sys.path.insert(0, os.path.join(SOURCE_DIR, "tests", "agent"))

from velarix_agent import AgentError, AgentTimeout, TestAgent  # noqa: E402,F401

MEMORY_LINE = r"Shutdown complete\. Available memory: \((-?\d+)\) bytes"
INIT_LINE = "Initialization complete. Memory available"
PROGRAM_STOP_TIMEOUT_S = 15
OPTIONAL_ENV = "VELARIX2_SYSTEM_TESTS_OPTIONAL"


def program_path():
    path = os.environ.get("VELARIX2_BIN")
    if path:
        return path
    found = [p for p in glob.glob(os.path.join(SOURCE_DIR, "build*", "app", "velarix2")) if os.access(p, os.X_OK)]
    if not found:
        # A missing program must not pass as a skipped suite; skipping is asked for explicitly.
        if os.environ.get(OPTIONAL_ENV) == "1":
            raise unittest.SkipTest("no velarix2 program built (set VELARIX2_BIN)")
        raise AssertionError("no velarix2 program built: build it, set VELARIX2_BIN, or set %s=1 to skip"
                             % OPTIONAL_ENV)
    return max(found, key=os.path.getmtime)


def _yaml_value(value):
    if isinstance(value, bool):
        return "true" if value else "false"
    if isinstance(value, str):
        return '"%s"' % value.replace("\\", "\\\\").replace('"', '\\"')
    if isinstance(value, (list, tuple)):
        return "[" + ", ".join(_yaml_value(v) for v in value) + "]"
    return str(value)


def config_text(agent_port, settings=None, extra=""):
    values = {"agent_ip_address": "127.0.0.1", "agent_port_number": str(agent_port), "log_to_stdout": True}
    values.update(settings or {})
    text = "".join("%s: %s\n" % (key, _yaml_value(value)) for key, value in values.items())
    return text + extra


# The first line of each report a sanitizer writes to the program's standard error.
SANITIZER_MARKS = ("ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "WARNING: ThreadSanitizer",
                   "ERROR: ThreadSanitizer", "runtime error:")


class SanitizerReports:
    """Keeps what a sanitizer writes among the program's stderr lines; check() fails the test with it
    (a report goes to stderr only, and a leak report comes only as the program ends)."""

    LIMIT = 300

    def __init__(self):
        self._lines = []
        self._seen = False

    def feed(self, line):
        if not self._seen and any(mark in line for mark in SANITIZER_MARKS):
            self._seen = True
        if self._seen and len(self._lines) < self.LIMIT:
            self._lines.append(line.rstrip("\n"))

    def check(self):
        if self._seen:
            raise AssertionError("velarix2 reported under a sanitizer:\n" + "\n".join(self._lines))


def _die_with_parent():
    # PR_SET_PDEATHSIG: a test runner that dies takes the program with it.
    try:
        ctypes.CDLL("libc.so.6", use_errno=True).prctl(1, signal.SIGKILL)
    except OSError:
        pass


class Program:
    """One velarix2 process with its own state folder; stdout lines are collected as they come."""

    def __init__(self, config, cell="default.yaml", state_dir=None):
        self.state_dir = state_dir or tempfile.mkdtemp(prefix="velarix2-system-")
        sram = os.path.join(self.state_dir, "sram")
        os.makedirs(sram, exist_ok=True)
        if config is not None:
            with open(os.path.join(sram, "velarix2_config.yaml"), "w") as f:
                f.write(config)
        cell_path = cell if os.path.isabs(cell) else os.path.join(CELLS_DIR, cell)
        self._lines = []
        self._times = []
        self._cond = threading.Condition()
        self._errors = []
        self._control = self._control_file = None
        self._stdout_reader = self._stderr_reader = None
        self.sanitizer = SanitizerReports()
        self.proc = subprocess.Popen(
            [program_path(), "--cell", cell_path, "--state", self.state_dir, "--control", "0"],
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
            text=True, errors="replace", bufsize=1, preexec_fn=_die_with_parent)
        try:
            self.control_port = self._read_control_port()
            self._stdout_reader = threading.Thread(target=self._collect, daemon=True)
            self._stdout_reader.start()
            self._control = socket.create_connection(("127.0.0.1", self.control_port), timeout=30)
            self._control_file = self._control.makefile("r", encoding="utf-8", errors="replace")
        except Exception:
            self.stop()
            raise

    def _read_control_port(self):
        found = {}
        ready = threading.Event()

        def scan():
            for line in self.proc.stderr:
                with self._cond:
                    self._errors.append(line.rstrip("\n"))
                    self._cond.notify_all()
                self.sanitizer.feed(line)
                match = re.search(r"control socket on 127\.0\.0\.1:(\d+)", line)
                if match and not ready.is_set():
                    found["port"] = int(match.group(1))
                    ready.set()
                elif "velarix2:" in line and not ready.is_set():
                    found.setdefault("errors", []).append(line.strip())
            ready.set()  # end of stderr: the program is gone

        self._stderr_reader = threading.Thread(target=scan, daemon=True)
        self._stderr_reader.start()
        if not ready.wait(20) or "port" not in found:
            raise RuntimeError("velarix2 did not open its control socket: %s" % found.get("errors"))
        return found["port"]

    def _collect(self):
        for line in self.proc.stdout:
            with self._cond:
                self._lines.append(line.rstrip("\n"))
                self._times.append(time.monotonic())
                self._cond.notify_all()

    @staticmethod
    def _matcher(pattern, regex):
        if regex:
            compiled = re.compile(pattern)
            return lambda line: compiled.search(line) is not None
        return lambda line: pattern in line

    def lines(self):
        with self._cond:
            return list(self._lines)

    def line_times(self):
        with self._cond:
            return list(self._times)

    def line_count(self):
        with self._cond:
            return len(self._lines)

    def find_lines(self, pattern, start=0, regex=False):
        match = self._matcher(pattern, regex)
        with self._cond:
            return [(i, self._lines[i]) for i in range(start, len(self._lines)) if match(self._lines[i])]

    def wait_line(self, pattern, timeout, start=0, regex=False):
        match = self._matcher(pattern, regex)
        deadline = time.monotonic() + timeout
        with self._cond:
            index = start
            while True:
                while index < len(self._lines):
                    if match(self._lines[index]):
                        return index
                    index += 1
                left = deadline - time.monotonic()
                if left <= 0:
                    return None
                self._cond.wait(min(left, 0.5))

    def error_lines(self):
        with self._cond:
            return list(self._errors)

    def wait_error_line(self, pattern, timeout, regex=False):
        match = self._matcher(pattern, regex)
        deadline = time.monotonic() + timeout
        with self._cond:
            index = 0
            while True:
                while index < len(self._errors):
                    if match(self._errors[index]):
                        return self._errors[index]
                    index += 1
                left = deadline - time.monotonic()
                if left <= 0:
                    return None
                self._cond.wait(min(left, 0.5))

    def command(self, line):
        self._control.sendall((line + "\n").encode())
        answer = []
        while True:
            reply = self._control_file.readline()
            if reply in ("", ".\n"):
                return "".join(answer).rstrip("\n")
            answer.append(reply)

    def alive(self):
        return self.proc.poll() is None

    def stop(self):
        if self._control is not None:
            for closable in (self._control_file, self._control):
                if closable is None:
                    continue
                try:
                    closable.close()
                except OSError:
                    pass
            self._control = None
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=PROGRAM_STOP_TIMEOUT_S)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        for reader, pipe in ((self._stdout_reader, self.proc.stdout), (self._stderr_reader, self.proc.stderr)):
            if reader is not None:
                reader.join(5)
            if reader is None or not reader.is_alive():
                pipe.close()
        shutil.rmtree(self.state_dir, ignore_errors=True)
        self.sanitizer.check()


def _parse_pulses(text):
    return [int(v) for v in text.split(",")]


class System:
    """The test agent and the program, wired together."""

    def __init__(self, cell="default.yaml", settings=None, extra="", agent=None, config=None):
        self._own_agent = agent is None
        self.agent = agent or TestAgent(port=0).start()
        try:
            text = config if config is not None else config_text(self.agent.port, settings, extra)
            self.program = Program(text, cell=cell)
        except Exception:
            if self._own_agent:
                self.agent.stop()
            raise

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()

    def stop(self):
        self.program.stop()
        if self._own_agent:
            self.agent.stop()

    def command(self, line):
        return self.program.command(line)

    def wait_line(self, pattern, timeout, start=0, regex=False):
        return self.program.wait_line(pattern, timeout, start, regex)

    def wait_node(self, timeout=40, after=-1, start=0):
        """Waits for a session newer than `after` and for the pass that follows it to be built."""
        deadline = time.monotonic() + timeout
        session = self.agent.wait_client(timeout=timeout, after=after)
        index = self.program.wait_line(INIT_LINE, max(0.0, deadline - time.monotonic()), start=start)
        if index is None:
            raise AssertionError("the pass was not built within %.0f s" % timeout)
        self.init_line = index
        return session

    def joint_state(self, topic="joint_states", timeout=5):
        return self.agent.take(topic, timeout=timeout, fresh=True)["message"]

    def pulses(self, group_no=0):
        answer = self.command("pos %d" % group_no)
        match = re.match(r"ok cmd=(\S+) fb=(\S+)", answer)
        if not match:
            raise AssertionError("unexpected answer to pos: %r" % answer)
        return _parse_pulses(match.group(1)), _parse_pulses(match.group(2))

    def wait_still(self, timeout=10, groups=(0,)):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if all(c == f for c, f in (self.pulses(g) for g in groups)):
                return True
            time.sleep(0.05)
        return False

    def heap_free(self, samples=20):
        """The most free bytes seen over `samples` readings 10 ms apart: other tasks allocate
        for a moment while they publish, a leak stays."""
        best = 0
        for k in range(samples):
            if k:
                time.sleep(0.01)
            best = max(best, int(re.match(r"(\d+) of", self.command("heap")).group(1)))
        return best

    def robot(self):
        """The control socket's robot state as a dict of its key=value words."""
        return dict(word.split("=", 1) for word in self.command("robot").split()[1:])


class LogListener:
    def __init__(self, port=21789):
        self._sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self._sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self._sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEPORT, 1)
        self._sock.bind(("0.0.0.0", port))
        self._sock.settimeout(0.2)
        self._lines = []
        self._cond = threading.Condition()
        self._running = True
        self._thread = threading.Thread(target=self._receive, daemon=True)
        self._thread.start()

    def _receive(self):
        while self._running:
            try:
                data = self._sock.recv(2048)
            except socket.timeout:
                continue
            except OSError:
                return
            with self._cond:
                self._lines.append(data.decode("utf-8", "replace"))
                self._cond.notify_all()

    def lines(self):
        with self._cond:
            return list(self._lines)

    def wait_line(self, pattern, timeout):
        deadline = time.monotonic() + timeout
        with self._cond:
            while True:
                for line in self._lines:
                    if pattern in line:
                        return line
                left = deadline - time.monotonic()
                if left <= 0:
                    return None
                self._cond.wait(min(left, 0.5))

    def close(self):
        self._running = False
        self._thread.join(2)
        self._sock.close()


def memory_values(program, start=0):
    return [int(re.search(MEMORY_LINE, line).group(1)) for _, line in program.find_lines(MEMORY_LINE, start, regex=True)]


class SystemTestCase(unittest.TestCase):
    def start_system(self, **kwargs):
        system = System(**kwargs)
        self.addCleanup(system.stop)
        return system


def duration(seconds):
    sec = int(math.floor(seconds))
    return {"sec": sec, "nanosec": int(round((seconds - sec) * 1e9))}


def rest_to_rest(names, start, end, duration_s, points):
    """A goal moving each joint from start to end along 3u^2 - 2u^3, at rest at both ends."""
    trajectory_points = []
    for k in range(points):
        u = k / (points - 1)
        s = 3 * u * u - 2 * u * u * u
        ds = (6 * u - 6 * u * u) / duration_s
        trajectory_points.append({
            "positions": [a + (b - a) * s for a, b in zip(start, end)],
            "velocities": [0.0 if k in (0, points - 1) else (b - a) * ds for a, b in zip(start, end)],
            "accelerations": [],
            "effort": [],
            "time_from_start": duration(u * duration_s),
        })
    return {"trajectory": {"joint_names": list(names), "points": trajectory_points}}
