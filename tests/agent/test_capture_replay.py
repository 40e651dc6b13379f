"""Replays the reference client's datagrams from the captures and compares the agent's answers.

Each client of a capture gets its own UDP socket; its datagrams are sent in capture order, and
before each one the agent must have sent every answer the real agent had sent by then (ours may
come earlier). The answers must equal the captured bytes, in order, per client.
"""

import os
import socket
import struct
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import capture_file  # noqa: E402
from velarix_agent import TestAgent  # noqa: E402

FIXTURES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "fixtures", "interfaces")


class Replayer:
    def __init__(self, agent, frames):
        self.agent = agent
        self.frames = frames
        self.socks = {}
        self.got = {}
        for fr in frames:
            if fr.port not in self.socks:
                s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
                s.bind(("127.0.0.1", 0))
                s.setblocking(False)
                self.socks[fr.port] = s
                self.got[fr.port] = []

    def close(self):
        for s in self.socks.values():
            s.close()

    def _collect(self):
        for port, s in self.socks.items():
            while True:
                try:
                    self.got[port].append(s.recv(65536))
                except BlockingIOError:
                    break

    def _wait_for(self, counts, timeout=2.0):
        deadline = time.monotonic() + timeout
        while True:
            self._collect()
            if all(len(self.got[p]) >= n for p, n in counts.items()):
                return True
            if time.monotonic() > deadline:
                return False
            time.sleep(0.002)

    def run(self):
        """Returns {port: (expected frames, received datagrams)}."""
        expected = {p: [] for p in self.socks}
        for fr in self.frames:
            if fr.to_agent:
                self._wait_for({p: len(e) for p, e in expected.items()})
                self.socks[fr.port].sendto(fr.data, ("127.0.0.1", self.agent.port))
            else:
                expected[fr.port].append(fr)
        self._wait_for({p: len(e) for p, e in expected.items()})
        time.sleep(0.05)  # anything extra would show up here
        self._collect()
        return {p: (expected[p], self.got[p]) for p in self.socks}


class CaptureReplay(unittest.TestCase):
    def replay(self, name, select=lambda fr: True):
        frames = [fr for fr in capture_file.load(name) if select(fr)]
        with TestAgent(0, interfaces=[FIXTURES]) as agent:
            rep = Replayer(agent, frames)
            try:
                result = rep.run()
            finally:
                rep.close()
        return result

    def assert_same(self, result):
        for port, (expected, got) in result.items():
            want = [fr.data.hex(" ") for fr in expected]
            have = [d.hex(" ") for d in got]
            for i, (w, h) in enumerate(zip(want, have)):
                self.assertEqual(h, w, "client port %d, answer %d (capture #%d)"
                                 % (port, i, expected[i].number))
            self.assertEqual(len(have), len(want), "client port %d: answers %s" % (port, have))

    def test_ping_without_and_with_session(self):
        self.assert_same(self.replay("xrce-capture-reference-client.txt",
                                     lambda fr: fr.port == 42350))

    def test_xml_entities_and_read_data_of_a_subscriber(self):
        self.assert_same(self.replay("xrce-capture-reference-client.txt",
                                     lambda fr: fr.port == 50186 and fr.number <= 20))

    def test_reliable_writes_and_session_delete_of_a_publisher(self):
        self.assert_same(self.replay("xrce-capture-reference-client.txt",
                                     lambda fr: fr.port == 39024))

    def test_binary_entities_with_samples_read_back(self):
        self.assert_same(self.replay("xrce-capture-binary-entities.txt"))

    def test_fragmented_entities_and_samples(self):
        # the capture was cut after #80: the answers to what the client sent later are missing
        self.assert_same(self.replay("xrce-capture-fragments.txt", lambda fr: fr.number <= 80))

    def test_time_sync_replies(self):
        frames = capture_file.load("xrce-capture-timesync.txt")
        result = self.replay("xrce-capture-timesync.txt")
        (expected, got), = result.values()
        self.assertEqual(len(got), len(expected))
        self.assertEqual(got[0], expected[0].data)  # STATUS_AGENT
        sent = [fr for fr in frames if fr.to_agent][1:]
        for req, reply, want in zip(sent, got[1:], expected[1:]):
            with self.subTest(capture=want.number):
                self.assertEqual(len(reply), 32)
                self.assertEqual(reply[:8], want.data[:8])  # header + TIMESTAMP_REPLY subheader
                transmit, receive = (struct.unpack_from("<iI", reply, off) for off in (8, 16))
                self.assertEqual(reply[24:32], req.data[8:16], "originate = client's transmit")
                self.assertLessEqual(receive, transmit)
                self.assertLess(abs(transmit[0] - time.time()), 5)


if __name__ == "__main__":
    unittest.main()
