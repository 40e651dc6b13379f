"""The CLI server: start-up line, JSON-lines protocol, and that it never outlives its test."""

import json
import os
import socket
import struct
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from mini_client import (Counter, MiniClient, add_publisher, add_replier,  # noqa: E402
                         add_subscriber, build_node)

HERE = os.path.dirname(os.path.abspath(__file__))
FIXTURES = os.path.join(HERE, "fixtures", "interfaces")
ADD_TWO_INTS = "agent_test_msgs::srv::dds_::AddTwoInts"


def start_server(*extra):
    proc = subprocess.Popen(
        ["/usr/bin/python3", "-B", os.path.join(HERE, "agent_server.py"), "--port", "0",
         "--control-port", "0", "--interfaces", FIXTURES] + list(extra),
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    ports = json.loads(proc.stdout.readline())
    return proc, ports


class Server(unittest.TestCase):
    def setUp(self):
        self.proc, self.ports = start_server()
        self.conn = socket.create_connection(("127.0.0.1", self.ports["control_port"]), 5)
        self.rfile = self.conn.makefile("r")

    def hang_up(self):
        self.rfile.close()  # the socket stays open while its file object lives
        self.conn.close()

    def tearDown(self):
        self.hang_up()
        try:
            self.proc.wait(5)
        finally:
            if self.proc.poll() is None:
                self.proc.kill()
                self.proc.wait()
            self.proc.stdout.close()
            self.proc.stderr.close()

    def cmd(self, **request):
        return self.send_line(json.dumps(request))

    def send_line(self, line):
        self.conn.sendall(line.encode() + b"\n")
        return json.loads(self.rfile.readline())

    def test_start_line_names_both_ports(self):
        self.assertEqual(set(self.ports), {"udp_port", "control_port"})
        self.assertTrue(all(isinstance(p, int) and p > 0 for p in self.ports.values()))

    def test_errors_keep_the_connection_usable(self):
        for name, line, needle in [
            ("not JSON", "{oops", "not JSON"),
            ("no cmd", json.dumps({"x": 1}), "'cmd'"),
            ("unknown command", json.dumps({"cmd": "fly"}), "unknown command"),
            ("private name", json.dumps({"cmd": "__init__"}), "unknown command"),
            ("missing argument", json.dumps({"cmd": "take"}), "missing argument 'topic'"),
            ("bad timeout", json.dumps({"cmd": "take", "topic": "x", "timeout": "soon"}),
             "timeout"),
            ("bad flag", json.dumps({"cmd": "pings", "on": "yes"}), "true or false"),
            ("time-out", json.dumps({"cmd": "wait_client", "timeout": 0.1}), "timeout:"),
        ]:
            with self.subTest(name):
                rsp = self.send_line(line)
                self.assertFalse(rsp["ok"])
                self.assertIn(needle, rsp["error"])
        self.assertTrue(self.cmd(cmd="status")["ok"])

    def test_client_road_through_the_control_connection(self):
        with MiniClient(self.ports["udp_port"]) as client:
            self.assertEqual(client.create_session(), 0)
            ids = Counter()
            p = build_node(client, "node", "/")
            dw = add_publisher(client, ids, p, "rt/chatter", "std_msgs::msg::dds_::String_")
            dr = add_subscriber(client, ids, p, "rt/cmd", "std_msgs::msg::dds_::Int32_")
            req = client.read_data(dr)
            rsp = self.cmd(cmd="wait_client", timeout=1)
            self.assertEqual((rsp["ok"], rsp["client_key"], rsp["number"]), (True, "aabbccdd", 1))
            ent = self.cmd(cmd="entities")
            self.assertEqual(ent["participants"][0]["name"], "node")
            self.assertEqual(ent["publications"][0]["topic"], "/chatter")
            client.write(dw, b"\x03\x00\x00\x00hi\x00")
            rsp = self.cmd(cmd="take", topic="chatter", timeout=1)
            self.assertEqual(rsp["message"], {"data": "hi"})
            rsp = self.cmd(cmd="publish", topic="cmd", message={"data": -5})
            self.assertEqual(rsp["delivered"], 1)
            self.assertEqual(client.wait_data(dr, 1), (req, dr, b"\xfb\xff\xff\xff"))
            # floats JSON cannot carry travel as strings, both ways
            pt = add_publisher(client, ids, p, "rt/point", "agent_test_msgs::msg::dds_::Point_")
            client.write(pt, struct.pack("<ff", float("nan"), float("-inf")))
            rsp = self.cmd(cmd="take", topic="point", timeout=1)
            self.assertEqual(rsp["message"], {"x": "nan", "y": "-inf"})
            self.assertTrue(self.cmd(cmd="pings", on=False)["ok"])
            self.assertIsNone(client.ping(timeout=0.2))
            self.assertTrue(self.cmd(cmd="disappear")["ok"])
            self.assertEqual(self.cmd(cmd="status")["sessions"], [])

    def test_calls_that_do_not_wait(self):
        with MiniClient(self.ports["udp_port"]) as client:
            self.assertEqual(client.create_session(), 0)
            p = build_node(client, "node", "/")
            srv = add_replier(client, Counter(), p, "/add", ADD_TWO_INTS)
            client.read_data(srv)
            client.drain(0.05)
            first = self.cmd(cmd="call", service="add", request={"a": 1, "b": 2}, wait=False)
            second = self.cmd(cmd="call", service="add", request={"a": 3, "b": 4}, wait=False)
            self.assertNotEqual(first["call_id"], second["call_id"])
            requests = [client.wait_data(srv, 1)[2] for _ in range(2)]
            for req in reversed(requests):  # answered out of order
                a, b = struct.unpack_from("<qq", req, 24)
                client.write(srv, req[:24] + struct.pack("<q", a + b))
            client.drain(0.05)
            rsp = self.cmd(cmd="call_result", call_id=first["call_id"], timeout=1)
            self.assertEqual(rsp["response"], {"sum": 3})
            self.assertEqual(self.cmd(cmd="call_result", call_id=second["call_id"])["response"],
                             {"sum": 7})
            rsp = self.cmd(cmd="call_result", call_id=first["call_id"])
            self.assertIn("unknown call_id", rsp["error"])

    def test_quit_ends_the_process(self):
        self.assertEqual(self.cmd(cmd="quit"), {"ok": True})
        self.assertEqual(self.proc.wait(5), 0)

    def test_closing_the_connection_ends_the_process(self):
        self.hang_up()
        self.assertEqual(self.proc.wait(5), 0)


class ServerWithoutController(unittest.TestCase):
    def test_exits_when_nobody_connects(self):
        proc, _ = start_server("--accept-timeout", "0.3")
        try:
            self.assertEqual(proc.wait(5), 1)
            self.assertIn("no control connection", proc.stderr.read())
        finally:
            if proc.poll() is None:
                proc.kill()
            proc.stdout.close()
            proc.stderr.close()


if __name__ == "__main__":
    unittest.main()
