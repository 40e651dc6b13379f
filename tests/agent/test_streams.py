"""Reliable stream state: order, loss, duplicates, window, sequence wrap, retransmission."""

import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import xrce  # noqa: E402
from velarix_agent import ReliableInput, ReliableOutput  # noqa: E402


def stream_at(last_delivered):
    s = ReliableInput()
    s.last_delivered = s.last_announced = last_delivered
    return s


class Input(unittest.TestCase):
    # Each row: where the stream starts, the seqs that arrive, what is delivered (in order),
    # and the acknack it then sends (first unacked, bitmap).
    CASES = [
        ("in order from the start", 0xFFFF, [0, 1, 2], [0, 1, 2], (3, 0)),
        ("reordered", 0xFFFF, [1, 2, 0], [0, 1, 2], (3, 0)),
        ("a loss shows in the bitmap", 0xFFFF, [0, 2, 3], [0], (1, 0b1)),
        ("two holes", 0xFFFF, [1, 3], [], (0, 0b0101)),
        ("duplicates delivered once", 0xFFFF, [0, 0, 1, 0, 1], [0, 1], (2, 0)),
        ("across the wrap", 0xFFFD, [0xFFFE, 0, 0xFFFF, 1], [0xFFFE, 0xFFFF, 0, 1], (2, 0)),
        ("hole across the wrap", 0xFFFD, [0xFFFE, 0], [0xFFFE], (0xFFFF, 0b1)),
        ("beyond the 16-message window", 0xFFFF, [16, 17], [], (0, 0xFFFF)),
        ("old after the wrap", 0x0005, [0xFFF0, 3], [], (6, 0)),
    ]

    def test_delivery_and_acknack(self):
        for name, start, arrivals, delivered, ack in self.CASES:
            with self.subTest(name):
                s = stream_at(start)
                out = []
                for seq in arrivals:
                    out += s.receive(seq, seq)
                self.assertEqual(out, delivered)
                self.assertEqual(s.acknack(), ack)

    def test_heartbeat_skips_what_the_sender_gave_up(self):
        s = stream_at(0xFFFF)
        self.assertEqual(s.receive(3, "m3"), [])
        self.assertEqual(s.heartbeat(0, 5), [], "sender still holds 0..")
        self.assertEqual(s.acknack(), (0, 0b110111))
        self.assertEqual(s.heartbeat(3, 5), ["m3"])
        self.assertEqual(s.acknack(), (4, 0b11))

    def test_heartbeat_across_the_wrap(self):
        s = stream_at(0xFFFE)
        self.assertEqual(s.heartbeat(1, 2), [])
        self.assertEqual(s.last_delivered, 0)
        self.assertEqual(s.receive(1, "a"), ["a"])


class Output(unittest.TestCase):
    def push(self, out, n, force=False):
        sent = []
        for _ in range(n):
            sent += out.push(lambda seq: seq, force)
        return sent

    def test_window_holds_messages_back_until_acknowledged(self):
        out = ReliableOutput()
        self.assertEqual(self.push(out, 20), list(range(16)))
        self.assertEqual(out.heartbeat(), (0, 15))
        self.assertEqual(out.on_acknack(4, 0), [16, 17, 18, 19])
        self.assertEqual(out.heartbeat(), (4, 19))

    def test_fragments_of_one_sample_may_exceed_the_window(self):
        out = ReliableOutput()
        self.push(out, 16)
        self.assertEqual(self.push(out, 3, force=True), [16, 17, 18])

    def test_acknack_bitmap_resends_the_flagged_ones(self):
        out = ReliableOutput()
        self.push(out, 6)
        self.assertEqual(out.on_acknack(2, 0b1001), [2, 5])
        self.assertEqual(list(out.unacked), [2, 3, 4, 5])
        self.assertEqual(out.on_acknack(6, 0), [])
        self.assertIsNone(out.heartbeat())

    def test_numbering_wraps(self):
        out = ReliableOutput()
        out.last_assigned = 0xFFFD
        self.assertEqual(self.push(out, 4), [0xFFFE, 0xFFFF, 0, 1])
        self.assertEqual(out.heartbeat(), (0xFFFE, 1))
        self.assertEqual(out.on_acknack(0, 0b10), [1])
        self.assertEqual(list(out.unacked), [0, 1])


class SerialNumbers(unittest.TestCase):
    def test_comparison_is_modulo_65536(self):
        for a, b, lt in [(0, 1, True), (1, 0, False), (0xFFFF, 0, True), (0, 0x7FFF, True),
                         (0, 0x8000, False), (5, 5, False), (0xFFF0, 3, True)]:
            with self.subTest(a=a, b=b):
                self.assertEqual(xrce.seq_lt(a, b), lt)


if __name__ == "__main__":
    unittest.main()
