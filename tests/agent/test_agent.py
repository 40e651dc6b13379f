"""The agent over loopback, driven by a hand-made client: sessions, entities, data, services,
actions, fragmentation, reliability and misbehaviour on command."""

import os
import struct
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import xrce  # noqa: E402
from mini_client import (Counter, MiniClient, add_publisher, add_replier,  # noqa: E402
                         add_subscriber, build_node)
from velarix_agent import AgentError, AgentTimeout, TestAgent  # noqa: E402

FIXTURES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "fixtures", "interfaces")
STRING = "std_msgs::msg::dds_::String_"
MIXED = "agent_test_msgs::msg::dds_::Mixed_"
ADD_TWO_INTS = "agent_test_msgs::srv::dds_::AddTwoInts"


def string_cdr(text):
    data = text.encode() + b"\0"
    return struct.pack("<I", len(data)) + data


class AgentCase(unittest.TestCase):
    def setUp(self):
        self.agent = TestAgent(0, interfaces=[FIXTURES]).start()
        self.client = MiniClient(self.agent.port)
        self.ids = Counter()

    def tearDown(self):
        self.client.close()
        self.agent.stop()

    def connect(self):
        self.assertEqual(self.client.create_session(), xrce.STATUS_OK)
        return build_node(self.client)

    def in_thread(self, fn, *args, **kw):
        box = {}

        def run():
            try:
                box["value"] = fn(*args, **kw)
            except Exception as e:  # handed to the test thread
                box["error"] = e
        t = threading.Thread(target=run, daemon=True)
        t.start()
        return t, box


class Sessions(AgentCase):
    def test_session_is_listed_with_key_and_mtu(self):
        self.connect()
        info = self.agent.wait_client(timeout=1)
        self.assertEqual(info, {"client_key": "aabbccdd", "session_id": 0x81, "mtu": 508,
                                "number": 1})

    def test_refused_sessions(self):
        for name, kw, status in [
            ("zero key", {"key": b"\0\0\0\0"}, xrce.STATUS_ERR_INVALID_DATA),
            ("bad cookie", {"cookie": b"XRCX"}, xrce.STATUS_ERR_INVALID_DATA),
            ("major version 2", {"version": b"\x02\x00"}, xrce.STATUS_ERR_INCOMPATIBLE),
        ]:
            with self.subTest(name):
                self.assertEqual(self.client.create_session(**kw), status)
        with self.assertRaises(AgentTimeout):
            self.agent.wait_client(timeout=0.1)

    def test_reconnect_rules(self):
        participant = self.connect()
        # same key and session id again: entities kept, streams restart at 0
        self.assertEqual(self.client.create_session(), xrce.STATUS_OK)
        self.assertEqual(len(self.agent.entities()["participants"]), 1)
        self.assertEqual(self.agent.wait_client(after=1)["number"], 2)
        st, _ = self.client.create(xrce.OBJK_PUBLISHER, 0, b"\0\0", parent=participant)
        self.assertEqual(st, xrce.STATUS_OK, "reliable seq 0 accepted after the reset")
        # another session id: a fresh, empty client
        self.client.session_id = 0x82
        self.assertEqual(self.client.create_session(), xrce.STATUS_OK)
        self.assertEqual(self.agent.entities()["participants"], [])
        # another key from the same endpoint replaces the old client
        build_node(self.client)
        self.client.key = b"\x01\x02\x03\x04"
        self.assertEqual(self.client.create_session(), xrce.STATUS_OK)
        self.assertEqual([s["client_key"] for s in self.agent.status()["sessions"]],
                         ["01020304"])

    def test_session_with_key_in_every_header(self):
        self.client.session_id = 0x01
        participant = self.connect()
        self.assertEqual(self.agent.entities()["participants"][0]["id"], participant)

    def test_delete_session_and_unknown_session_traffic(self):
        self.connect()
        self.client.send(0, [(xrce.DELETE, xrce.FLAG_LE, b"\x00\x02\xff\xfe")])
        self.assertEqual(self.client.wait_status(2), xrce.STATUS_OK)
        self.assertEqual(self.agent.status()["sessions"], [])
        # a session the agent does not know: CREATE is dropped silently, DELETE still answered
        st, _ = self.client.create(xrce.OBJK_PARTICIPANT, 1, xrce.participant_blob("x"),
                                   timeout=0.3)
        self.assertIsNone(st)
        self.client.send(0, [(xrce.DELETE, xrce.FLAG_LE, b"\x00\x02\xff\xfe")])
        self.assertEqual(self.client.wait_status(2), xrce.STATUS_OK)


class Entities(AgentCase):
    def test_every_kind_is_listed_with_names_types_and_qos(self):
        p = self.connect()
        add_publisher(self.client, self.ids, p, "rt/robot/joint_states", STRING, 0x02, 5)
        add_subscriber(self.client, self.ids, p, "rt/robot/cmd", STRING, 0x0B, None)
        add_replier(self.client, self.ids, p, "/robot/reset", "agent_test_msgs::srv::dds_::Trigger")
        add_replier(self.client, self.ids, p, "/other", "agent_test_msgs::srv::dds_::Trigger",
                    kind=xrce.OBJK_REQUESTER)
        e = self.agent.entities()
        self.assertEqual(e["participants"], [{
            "id": p, "client_key": "aabbccdd", "participant_name": "/robot/driver",
            "name": "driver", "namespace": "/robot", "domain": 0}])
        pub, = e["publications"]
        self.assertEqual((pub["topic"], pub["dds_topic"], pub["type"], pub["participant"]),
                         ("/robot/joint_states", "rt/robot/joint_states", STRING, "/robot/driver"))
        self.assertEqual(pub["qos"], {"reliability": "best_effort", "history": "keep_last",
                                      "depth": 5, "durability": "volatile", "flags": 2})
        sub, = e["subscriptions"]
        self.assertEqual(sub["qos"], {"reliability": "reliable", "history": "keep_last",
                                      "depth": None, "durability": "transient_local",
                                      "flags": 0x0B})
        self.assertFalse(sub["reading"])
        srv, = e["services"]
        self.assertEqual({k: srv[k] for k in ("service", "request_type", "reply_type",
                                              "request_topic", "reply_topic")}, {
            "service": "/robot/reset",
            "request_type": "agent_test_msgs::srv::dds_::Trigger_Request_",
            "reply_type": "agent_test_msgs::srv::dds_::Trigger_Response_",
            "request_topic": "rq/robot/resetRequest", "reply_topic": "rr/robot/resetReply"})
        self.assertEqual(e["clients"][0]["service"], "/other")
        self.assertEqual(len(e["objects"]), 1 + 3 + 3 + 2)

    def test_creation_modes(self):
        p = self.connect()
        blob_a, blob_b = xrce.topic_blob("rt/a", STRING), xrce.topic_blob("rt/b", STRING)
        R, P = xrce.FLAG_REUSE, xrce.FLAG_REPLACE
        for name, flags, blob, status, topic_after in [
            ("new object", 0, blob_a, xrce.STATUS_OK, "rt/a"),
            ("exists, no flags", 0, blob_a, xrce.STATUS_ERR_ALREADY_EXISTS, "rt/a"),
            ("exists, reuse, equal", R, blob_a, xrce.STATUS_OK_MATCHED, "rt/a"),
            ("exists, reuse, different", R, blob_b, xrce.STATUS_ERR_MISMATCH, "rt/a"),
            ("exists, reuse|replace, equal", R | P, blob_a, xrce.STATUS_OK_MATCHED, "rt/a"),
            ("exists, reuse|replace, different", R | P, blob_b, xrce.STATUS_OK, "rt/b"),
            ("exists, replace", P, blob_a, xrce.STATUS_OK, "rt/a"),
        ]:
            with self.subTest(name):
                st, oid = self.client.create(xrce.OBJK_TOPIC, 0, blob, parent=p,
                                             flags=xrce.FLAG_LE | flags)
                self.assertEqual(st, status)
                topic = self.agent._clients[b"\xaa\xbb\xcc\xdd"].objects[oid].info["topic"]
                self.assertEqual(topic, topic_after)

    def test_references_that_do_not_exist(self):
        p = self.connect()
        for name, kind, blob, parent in [
            ("topic without participant", xrce.OBJK_TOPIC, xrce.topic_blob("rt/x", STRING),
             0x0011 + 0x20),
            ("publisher whose parent is a topic", xrce.OBJK_PUBLISHER, b"\0\0", 0x0002),
            ("datawriter of an unknown topic", xrce.OBJK_DATAWRITER,
             xrce.endpoint_blob(0x0F02, 3, 1), None),
        ]:
            with self.subTest(name):
                if parent is None:
                    _, parent = self.client.create(xrce.OBJK_PUBLISHER, 5, b"\0\0", parent=p)
                st, _ = self.client.create(kind, 7, blob, parent=parent)
                self.assertEqual(st, xrce.STATUS_ERR_UNKNOWN_REFERENCE)

    def test_delete_and_status_stream(self):
        p = self.connect()
        _, pub = self.client.create(xrce.OBJK_PUBLISHER, 0, b"\0\0", parent=p)
        self.assertEqual(self.client.delete(pub), xrce.STATUS_OK)
        self.assertEqual(self.client.delete(pub), xrce.STATUS_ERR_UNKNOWN_REFERENCE)
        # a CREATE sent best effort is answered best effort
        st, _ = self.client.create(xrce.OBJK_PUBLISHER, 1, b"\0\0", parent=p, stream=0x01)
        self.assertEqual(st, xrce.STATUS_OK)

    def test_xml_and_reference_representations(self):
        self.assertEqual(self.client.create_session(), 0)
        xml = b"<dds><participant><rtps><name>xml_node</name></rtps></participant></dds>\0"
        st, p = self.client.create(xrce.OBJK_PARTICIPANT, 0, xml, domain=3,
                                   fmt=xrce.REPR_AS_XML_STRING)
        self.assertEqual(st, 0)
        st, _ = self.client.create(xrce.OBJK_TOPIC, 0, b"some_topic__t\0", parent=p,
                                   fmt=xrce.REPR_BY_REFERENCE)
        self.assertEqual(st, 0)
        st, _ = self.client.create(xrce.OBJK_TOPIC, 1, b"<dds><broken", parent=p,
                                   fmt=xrce.REPR_AS_XML_STRING)
        self.assertEqual(st, xrce.STATUS_ERR_INVALID_DATA)
        part, = self.agent.entities()["participants"]
        self.assertEqual((part["name"], part["domain"]), ("xml_node", 3))


class Topics(AgentCase):
    def setUp(self):
        super().setUp()
        self.p = self.connect()

    def test_reliable_and_best_effort_samples_are_taken_decoded_in_order(self):
        dw = add_publisher(self.client, self.ids, self.p, "rt/chatter", STRING)
        be = add_publisher(self.client, self.ids, self.p, "rt/fast", STRING, 0x02)
        for i in range(3):
            self.client.write(dw, string_cdr("r%d" % i))
            self.client.write(be, string_cdr("b%d" % i), stream=0x01)
        for i in range(3):
            self.assertEqual(self.agent.take("chatter", 1)["message"], {"data": "r%d" % i})
            self.assertEqual(self.agent.take("/fast", 1)["message"], {"data": "b%d" % i})
        self.assertEqual(self.agent.sample_times("rt/chatter")["count"], 3)
        with self.assertRaises(AgentTimeout):
            self.agent.take("chatter", 0.1)

    def test_stale_best_effort_is_dropped(self):
        be = add_publisher(self.client, self.ids, self.p, "rt/fast", STRING, 0x02)
        new = self.client.message(0x01, [(xrce.WRITE_DATA, 1, b"\0\x20" +
                                          xrce.object_id_bytes(be) + string_cdr("new"))], seq=5)
        old = self.client.message(0x01, [(xrce.WRITE_DATA, 1, b"\0\x21" +
                                          xrce.object_id_bytes(be) + string_cdr("old"))], seq=4)
        self.client.send_raw(new)
        self.client.send_raw(old)
        self.assertEqual(self.agent.take("fast", 1)["message"]["data"], "new")
        with self.assertRaises(AgentTimeout):
            self.agent.take("fast", 0.2)

    def test_reliable_writes_across_the_sequence_wrap(self):
        dw = add_publisher(self.client, self.ids, self.p, "rt/wrap", STRING)
        self.client.drain(0.05)
        # jump both ends of the stream close to the wrap, as after 65530 messages
        with self.agent._lock:
            self.agent._clients[self.client.key].rel_in[0x80].last_delivered = 0xFFFC
            self.agent._clients[self.client.key].rel_in[0x80].last_announced = 0xFFFC
        self.client.out_seq[0x80] = 0xFFFC
        self.client.inbox.clear()
        frames = [self.client.message(0x80, [(xrce.WRITE_DATA, 1, xrce.object_id_bytes(
            self.client.next_request()) + xrce.object_id_bytes(dw) + string_cdr(str(i)))])
            for i in range(6)]
        for f in frames[1:]:  # 0xFFFE.. arrive first, across the wrap; 0xFFFD last
            self.client.send_raw(f)
        self.client.drain(0.05)
        self.client.send_raw(frames[0])
        self.assertEqual([self.agent.take("wrap", 1)["message"]["data"] for _ in range(6)],
                         [str(i) for i in range(6)])
        self.client.drain(0.05)
        acks = [xrce.parse_acknack(s) for m in self.client.inbox for s in m.find(xrce.ACKNACK)]
        self.assertEqual(acks[0], (0xFFFD, 0b1, 0x80))
        self.assertEqual(acks[-1], (0x0003, 0, 0x80))

    def test_relative_names_resolve_in_the_node_namespace_first(self):
        top = add_publisher(self.client, self.ids, self.p, "rt/robot/joint_states", STRING)
        grp = add_publisher(self.client, self.ids, self.p, "rt/robot/ctrl_groups/r1/joint_states",
                            STRING)
        self.client.write(top, string_cdr("all"))
        self.client.write(grp, string_cdr("r1"))
        self.assertEqual(self.agent.take("joint_states", 1)["message"]["data"], "all")
        self.assertEqual(self.agent.take("r1/joint_states", 1)["message"]["data"], "r1")

    def test_ambiguous_relative_name(self):
        add_publisher(self.client, self.ids, self.p, "rt/a/status", STRING)
        add_publisher(self.client, self.ids, self.p, "rt/b/status", STRING)
        with self.assertRaises(AgentError) as cm:
            self.agent.take("status", 0.1)
        self.assertIn("ambiguous", str(cm.exception))
        self.assertIsNotNone(self.agent.sample_times("/a/status")["topic"])

    def test_30kB_fragmented_write_with_a_lost_fragment(self):
        dw = add_publisher(self.client, self.ids, self.p, "rt/big", MIXED)
        value = {"samples": [float(i) for i in range(3700)], "name": "big"}
        body = self.agent.types.encode(MIXED, value)
        self.assertGreater(len(body), 29000)
        req = self.client.next_request()
        frags = self.client.fragment_messages(0x80, xrce.WRITE_DATA, 1, xrce.object_id_bytes(
            req) + xrce.object_id_bytes(dw) + body)
        lost = 5
        for i, data in enumerate(frags):
            if i != lost:
                self.client.send_raw(data)
        # what arrives beyond the lost one waits (and beyond 16 ahead is refused)
        with self.assertRaises(AgentTimeout):
            self.agent.take("big", 0.3)
        # the acknack names the hole; resending from there completes the sample
        first = self.client.out_seq[0x80] - len(frags) + 1 + lost
        self.client.drain(0.1)
        acks = [xrce.parse_acknack(s) for m in self.client.inbox for s in m.find(xrce.ACKNACK)]
        self.assertEqual(acks[-1][0], first & 0xFFFF)
        self.assertTrue(acks[-1][1] & 1, "the lost fragment is flagged missing")
        for data in frags[lost:]:
            self.client.send_raw(data)
        self.assertEqual(self.agent.take("big", 2)["message"]["samples"], value["samples"])

    def test_write_longer_than_a_length_field(self):
        dw = add_publisher(self.client, self.ids, self.p, "rt/huge", MIXED)
        body = self.agent.types.encode(MIXED, {"blob": [7] * 70000})
        req = self.client.next_request()
        frags = self.client.fragment_messages(0x80, xrce.WRITE_DATA, 1, xrce.object_id_bytes(
            req) + xrce.object_id_bytes(dw) + body, length=0)
        for i in range(0, len(frags), 8):  # stay within the agent's window
            for data in frags[i:i + 8]:
                self.client.send_raw(data)
            self.client.drain(0.02)
        self.assertEqual(len(self.agent.take("huge", 3)["message"]["blob"]), 70000)

    def test_publish_to_a_reader_before_and_after_its_read(self):
        dr = add_subscriber(self.client, self.ids, self.p, "rt/cmd", STRING)
        self.assertEqual(self.agent.publish("cmd", {"data": "early"})["delivered"], 1)
        self.assertIsNone(self.client.wait_data(dr, 0.2), "no DATA before READ_DATA")
        req = self.client.read_data(dr)
        self.assertEqual(self.client.wait_data(dr, 1), (req, dr, string_cdr("early")))
        self.agent.publish("/cmd", {"data": "late"})
        self.assertEqual(self.client.wait_data(dr, 1), (req, dr, string_cdr("late")))
        self.agent.publish("cmd", {"data": "pa"}, pad=True)
        self.assertEqual(self.client.wait_data(dr, 1)[2], string_cdr("pa") + b"\0")
        self.assertTrue(self.agent.entities()["subscriptions"][0]["reading"])

    def test_max_samples_and_cancel(self):
        dr = add_subscriber(self.client, self.ids, self.p, "rt/cmd", STRING)
        self.client.read_data(dr, max_samples=1)
        self.client.drain(0.05)
        self.agent.publish("cmd", {"data": "one"})
        self.agent.publish("cmd", {"data": "two"})
        self.assertEqual(self.client.wait_data(dr, 1)[2], string_cdr("one"))
        self.assertIsNone(self.client.wait_data(dr, 0.2))
        req = self.client.read_data(dr)
        self.assertEqual(self.client.wait_data(dr, 1), (req, dr, string_cdr("two")))
        cancel = xrce.object_id_bytes(self.client.next_request()) + xrce.object_id_bytes(dr) + \
            b"\0\0\0\x01" + b"\0" * 8
        self.client.send(0x80, [(xrce.READ_DATA, 1, cancel)])
        self.client.drain(0.05)
        self.agent.publish("cmd", {"data": "three"})
        self.assertIsNone(self.client.wait_data(dr, 0.2))

    def test_read_of_unknown_object(self):
        req = self.client.read_data(0x0F06)
        self.assertEqual(self.client.wait_status(req), xrce.STATUS_ERR_UNKNOWN_REFERENCE)

    def test_own_samples_reach_own_reader_after_the_ack(self):
        dw = add_publisher(self.client, self.ids, self.p, "rt/loop", STRING)
        dr = add_subscriber(self.client, self.ids, self.p, "rt/loop", STRING)
        self.client.read_data(dr)
        self.client.drain(0.05)
        self.client.inbox.clear()
        self.client.write(dw, string_cdr("x"))
        self.assertEqual(self.client.wait_data(dr, 1)[2], string_cdr("x"))

    def test_large_data_is_fragmented_to_the_mtu_and_a_lost_fragment_resent(self):
        dr = add_subscriber(self.client, self.ids, self.p, "rt/big", MIXED)
        req = self.client.read_data(dr)
        self.client.drain(0.05)
        value = {"samples": [float(i) for i in range(800)]}
        sizes = []
        orig = self.client.recv_datagram

        def spy(timeout):
            raw = orig(timeout)
            if raw is not None:
                sizes.append(len(raw))
            return raw
        self.client.recv_datagram = spy
        nxt = self.client.in_next[0x80]
        self.client.drop_seqs = {(nxt + 3) & 0xFFFF}
        self.agent.publish("big", value)
        got = self.client.wait_data(dr, 2)
        self.assertIsNotNone(got, "reassembled after the resend")
        self.assertEqual(got[:2], (req, dr))
        self.assertEqual(self.agent.types.decode(MIXED, got[2])["samples"], value["samples"])
        self.assertLessEqual(max(sizes), 508)
        self.assertGreaterEqual(self.agent.status()["fragmented_out"], 1)

    def test_large_data_reaches_a_client_with_a_small_input_window(self):
        dr = add_subscriber(self.client, self.ids, self.p, "rt/big", MIXED)
        self.client.read_data(dr)
        self.client.drain(0.05)
        self.client.window = 4  # the micro-ROS default input history
        value = {"samples": [float(i) for i in range(1500)]}  # 25 fragments
        start = time.monotonic()
        self.agent.publish("big", value)
        got = self.client.wait_data(dr, 5)
        self.assertIsNotNone(got)
        self.assertEqual(self.agent.types.decode(MIXED, got[2])["samples"], value["samples"])
        # one heartbeat announces what was dropped; then every acknack moves the window on
        self.assertLess(time.monotonic() - start, 1.0)

    def test_oversize_best_effort_data_is_dropped_with_a_warning(self):
        dr = add_subscriber(self.client, self.ids, self.p, "rt/be", MIXED, 0x02)
        self.client.read_data(dr, stream_id=0x01)
        self.client.drain(0.05)
        self.agent.publish("be", {"samples": [1.0] * 100})
        self.assertIsNone(self.client.wait_data(dr, 0.2))
        self.assertTrue(any("does not fit" in w for w in self.agent.status()["warnings"]))
        self.agent.publish("be", {"samples": [1.0] * 10})
        self.assertIsNotNone(self.client.wait_data(dr, 1))

    def test_unacknowledged_output_is_heartbeaten(self):
        dr = add_subscriber(self.client, self.ids, self.p, "rt/cmd", STRING)
        self.client.read_data(dr)
        self.client.drain(0.05)
        self.client.auto_ack = False
        self.agent.publish("cmd", {"data": "a"})
        self.agent.publish("cmd", {"data": "b"})
        hb = self.client.wait(lambda m: m.find(xrce.HEARTBEAT), 1.0)
        self.assertIsNotNone(hb)
        first, last, stream = xrce.parse_heartbeat(hb.find(xrce.HEARTBEAT)[0])
        self.assertEqual((stream, (last - first) & 0xFFFF), (0x80, 1))
        # acknowledging everything stops the heartbeats
        self.client.send_acknack(0x80, (last + 1) & 0xFFFF, 0)
        self.client.drain(0.1)
        self.client.inbox.clear()
        self.assertIsNone(self.client.wait(lambda m: m.find(xrce.HEARTBEAT), 0.5))


class Services(AgentCase):
    def setUp(self):
        super().setUp()
        self.p = self.connect()

    def serve_once(self, oid, reply):
        """Plays the client's service: returns the identity and request body it received."""
        got = self.client.wait_data(oid, 2)
        self.assertIsNotNone(got, "request delivered")
        identity, body = got[2][:24], got[2][24:]
        self.client.write(oid, reply(identity, body))
        return identity, body

    def test_call_carries_a_sample_identity_that_the_reply_echoes(self):
        srv = add_replier(self.client, self.ids, self.p, "/add", ADD_TWO_INTS)
        self.client.read_data(srv)
        idents = []
        for a, b in [(1, 2), (40, 2)]:
            t, box = self.in_thread(self.agent.call, "add", {"a": a, "b": b}, 2)
            ident, body = self.serve_once(srv, lambda i, body: i + struct.pack(
                "<q", sum(struct.unpack("<qq", body))))
            t.join(3)
            self.assertEqual(box.get("value"), {"sum": a + b}, box.get("error"))
            idents.append(ident)
        self.assertEqual(idents[0][:12], b"VX2-TESTAGNT")
        self.assertNotEqual(idents[0], idents[1])
        self.assertEqual(struct.unpack_from("<iI", idents[1], 16), (0, 2))

    def test_call_goes_to_the_namesake_that_reads(self):
        srv_type = ADD_TWO_INTS
        stale = add_replier(self.client, self.ids, self.p, "/add", srv_type)
        live = add_replier(self.client, self.ids, self.p, "/add", srv_type)
        self.client.read_data(live)
        self.client.drain(0.05)
        t, box = self.in_thread(self.agent.call, "add", {"a": 1, "b": 1}, 2)
        self.serve_once(live, lambda i, body: i + struct.pack("<q", 2))
        t.join(3)
        self.assertEqual(box.get("value"), {"sum": 2}, box.get("error"))
        self.assertIsNone(self.client.wait_data(stale, 0.1))

    def test_reply_with_another_identity_is_not_taken(self):
        srv = add_replier(self.client, self.ids, self.p, "/add", ADD_TWO_INTS)
        self.client.read_data(srv)
        t, box = self.in_thread(self.agent.call, "add", {}, 0.5)
        self.serve_once(srv, lambda i, body: bytes(24) + struct.pack("<q", 0))
        t.join(2)
        self.assertIsInstance(box.get("error"), AgentTimeout)

    def test_client_requests_are_answered_when_served(self):
        req_obj = add_replier(self.client, self.ids, self.p, "/remote", ADD_TWO_INTS,
                              kind=xrce.OBJK_REQUESTER)
        read = self.client.read_data(req_obj)
        self.agent.serve("remote", {"sum": 99})
        r = self.client.write(req_obj, struct.pack("<qq", 4, 5))
        got = self.client.wait_data(req_obj, 1)
        self.assertEqual(got[:2], (read, req_obj))
        self.assertEqual(got[2], xrce.object_id_bytes(r) + xrce.object_id_bytes(req_obj) +
                         struct.pack("<q", 99))
        self.assertEqual(self.agent.take_request("remote", 1)["request"], {"a": 4, "b": 5})


class Actions(AgentCase):
    ACTION = "agent_test_msgs::action::dds_::Count"

    def setUp(self):
        super().setUp()
        p = self.connect()
        c, ids = self.client, self.ids
        self.send = add_replier(c, ids, p, "/count/_action/send_goal", self.ACTION + "_SendGoal")
        self.cancel = add_replier(c, ids, p, "/count/_action/cancel_goal",
                                  "action_msgs::srv::dds_::CancelGoal")
        self.result = add_replier(c, ids, p, "/count/_action/get_result",
                                  self.ACTION + "_GetResult")
        self.fb = add_publisher(c, ids, p, "rt/count/_action/feedback",
                                self.ACTION + "_FeedbackMessage_")
        for oid in (self.send, self.cancel, self.result):
            c.read_data(oid)

    def reply(self, oid, dds_type, value):
        got = self.client.wait_data(oid, 2)
        self.assertIsNotNone(got)
        self.client.write(oid, got[2][:24] + self.agent.types.encode(dds_type, value))
        return got[2][24:]

    def test_goal_feedback_result_and_cancel(self):
        t, box = self.in_thread(self.agent.send_goal, "count", {"order": 3}, 2)
        body = self.reply(self.send, self.ACTION + "_SendGoal_Response_",
                          {"accepted": True, "stamp": {"sec": 1, "nanosec": 2}})
        t.join(3)
        goal = box["value"]
        self.assertEqual(goal["accepted"], True)
        self.assertEqual(body[:16], bytes.fromhex(goal["goal_id"]))
        self.assertEqual(body[16:], struct.pack("<i", 3))
        uuid = {"uuid": list(body[:16])}
        for other in ([0] * 16, list(body[:16])):
            self.client.write(self.fb, self.agent.types.encode(
                self.ACTION + "_FeedbackMessage_",
                {"goal_id": {"uuid": other}, "feedback": {"partial": [len(other)]}}))
        self.assertEqual(self.agent.feedback(goal["goal_id"], 1), {"feedback": {"partial": [16]}})
        # the result is asked for only when the test wants it, and waits for the answer
        with self.assertRaises(AgentTimeout):
            self.agent.result(goal["goal_id"], 0.2)
        self.reply(self.result, self.ACTION + "_GetResult_Response_",
                   {"status": 4, "result": {"sequence": [0, 1, 1]}})
        self.assertEqual(self.agent.result(goal["goal_id"], 1),
                         {"status": 4, "result": {"sequence": [0, 1, 1]}})
        t, box = self.in_thread(self.agent.cancel, goal["goal_id"], 2)
        req = self.reply(self.cancel, "action_msgs::srv::dds_::CancelGoal_Response_", {
            "return_code": 0, "goals_canceling": [{"goal_id": uuid}]})
        t.join(3)
        self.assertEqual(req[:16], body[:16])
        self.assertEqual(box["value"], {"return_code": 0, "goals_canceling": [
            {"goal_id": goal["goal_id"], "stamp": {"sec": 0, "nanosec": 0}}]})

    def test_goal_answered_late(self):
        with self.assertRaises(AgentTimeout) as cm:
            self.agent.send_goal("/count", {"order": 1}, 0.2, goal_id="ab" * 16)
        self.assertEqual(cm.exception.goal_id, "ab" * 16)
        self.reply(self.send, self.ACTION + "_SendGoal_Response_", {"accepted": False})
        self.assertFalse(self.agent.goal_response("ab" * 16, 1)["accepted"])


class Misbehaviour(AgentCase):
    INFO_NO_SESSION = bytes.fromhex(
        "80000000 06011c00 000afffd 0000010d 58524345 0100010f 00010d00 01000000 00000000")

    def test_ping_answers_and_ignores_on_command(self):
        info = self.client.ping()
        self.assertIsNotNone(info)
        self.assertEqual(self.client.inbox, [])
        self.agent.set_pings(False)
        self.assertIsNone(self.client.ping(timeout=0.2))
        self.agent.set_pings(True)
        self.connect()
        self.assertEqual(self.client.ping(session=True).payload[5], 1, "knows the session")
        st = self.agent.status()
        self.assertEqual((st["pings_answered"], st["pings_ignored"]), (2, 1))

    def test_ping_bytes_without_session(self):
        self.client.send_raw(bytes.fromhex("80000000 02010800 000afffd 02000000"))
        self.assertEqual(self.client.recv_datagram(1), self.INFO_NO_SESSION)

    def test_disappear_and_come_back_knowing_nobody(self):
        p = self.connect()
        self.agent.disappear()
        self.assertIsNone(self.client.ping(timeout=0.2))
        st, _ = self.client.create(xrce.OBJK_PUBLISHER, 0, b"\0\0", parent=p, timeout=0.2)
        self.assertIsNone(st)
        self.agent.reappear()
        self.assertEqual(self.client.ping(session=True).payload[5], 0, "session unknown")
        self.assertEqual(self.agent.entities()["participants"], [])
        self.assertEqual(self.client.create_session(), 0)
        self.assertEqual(self.agent.wait_client(1)["number"], 2)

    def test_drop_and_delay(self):
        self.agent.set_drop(True)
        self.assertIsNone(self.client.create_session(timeout=0.2))
        self.agent.set_drop(False)
        self.agent.set_delay(150)
        start = time.monotonic()
        self.assertEqual(self.client.create_session(), 0)
        self.assertGreaterEqual(time.monotonic() - start, 0.14)
        with self.assertRaises(AgentError):
            self.agent.set_drop(True, probability=2)

    def test_drop_can_spare_what_is_outside_a_session(self):
        self.agent.set_drop(True, sessionless=False)
        self.assertIsNotNone(self.client.ping(session=False))
        self.assertIsNone(self.client.ping(session=True, timeout=0.2), "in-session traffic is still dropped")

    def test_reliable_traffic_survives_random_loss(self):
        p = self.connect()
        dw = add_publisher(self.client, self.ids, p, "rt/lossy", STRING)
        self.agent.set_drop(True, probability=0.3, direction="in")
        frames = [self.client.message(0x80, [(xrce.WRITE_DATA, 1, xrce.object_id_bytes(
            self.client.next_request()) + xrce.object_id_bytes(dw) + string_cdr(str(i)))])
            for i in range(30)]
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            # a client resends everything unacknowledged, as the reference client does
            for f in frames:
                self.client.send_raw(f)
            self.client.drain(0.05)
            if self.agent.sample_times("lossy")["count"] == 30:
                break
        got = [self.agent.take("lossy", 1)["message"]["data"] for _ in range(30)]
        self.assertEqual(got, [str(i) for i in range(30)])

    def test_time_stamp_reply(self):
        self.connect()
        now = time.time_ns()
        self.client.send(0, [(xrce.TIMESTAMP, 1, xrce.time_payload(now))])
        msg = self.client.wait(lambda m: m.find(xrce.TIMESTAMP_REPLY), 1)
        r = xrce.PayloadReader(msg.find(xrce.TIMESTAMP_REPLY)[0].payload)
        transmit, receive, originate = xrce.parse_time(r), xrce.parse_time(r), xrce.parse_time(r)
        self.assertEqual(originate, now)
        self.assertLessEqual(receive, transmit)
        self.assertLess(abs(transmit - time.time_ns()), 1_000_000_000)

    def test_a_broken_reliable_message_does_not_take_the_next_one_with_it(self):
        p = self.connect()
        dw = add_publisher(self.client, self.ids, p, "rt/ok", STRING)
        broken = self.client.message(0x80, [
            (xrce.WRITE_DATA, 1, b"\x00\x50" + xrce.object_id_bytes(dw) + string_cdr("first")),
            (xrce.READ_DATA, 1, b"\x00")])
        good = self.client.message(0x80, [(xrce.WRITE_DATA, 1, b"\x00\x51" +
                                           xrce.object_id_bytes(dw) + string_cdr("second"))])
        self.client.send_raw(good)  # waits for the broken one, then both go in one step
        self.client.send_raw(broken)
        self.assertEqual(self.agent.take("ok", 1)["message"]["data"], "first")
        self.assertEqual(self.agent.take("ok", 1)["message"]["data"], "second")
        self.client.drain(0.05)
        acks = [xrce.parse_acknack(s) for m in self.client.inbox for s in m.find(xrce.ACKNACK)]
        self.assertEqual(acks[-1][:2], ((self.client.out_seq[0x80] + 1) & 0xFFFF, 0))

    def test_malformed_datagrams_do_not_disturb_the_session(self):
        p = self.connect()
        dw = add_publisher(self.client, self.ids, p, "rt/ok", STRING)
        for name, data in [
            ("empty", b""),
            ("short header", b"\x81\x80"),
            ("keyed header cut", b"\x01\x00\x00\x00\xaa"),
            ("submessage longer than the datagram", b"\x81\x00\x00\x00\x01\x01\xff\x00\x00"),
            ("truncated CREATE", self.client.message(0x80, [(xrce.CREATE, 7, b"\x00\x30\x00")])),
            ("CREATE with a huge string length", self.client.message(0x80, [(
                xrce.CREATE, 7, b"\x00\x31\x00\x12\x02\x03\x00\x00\xff\xff\xff\x7f")])),
            ("unknown submessage", self.client.message(0, [(0x77, 1, b"abcd")])),
            ("truncated READ_DATA", self.client.message(0x80, [(xrce.READ_DATA, 1, b"\x00")])),
            ("garbage CREATE_CLIENT", b"\x80\x00\x00\x00\x00\x01\x02\x00XR"),
            ("WRITE_DATA to nothing", self.client.message(0x80, [(
                xrce.WRITE_DATA, 1, b"\x00\x40\x0f\xf5abcd")])),
        ]:
            with self.subTest(name):
                self.client.send_raw(data)
        self.client.drain(0.1)
        self.client.write(dw, string_cdr("still fine"))
        self.assertEqual(self.agent.take("ok", 1)["message"], {"data": "still fine"})
        self.assertGreaterEqual(self.agent.status()["malformed"], 5)
        self.assertEqual(len(self.agent.entities()["publications"]), 1)


class RepositoryInterfaces(unittest.TestCase):
    """The driver's own action with the repository's definitions: a 200-point goal."""

    FJT = "control_msgs::action::dds_::FollowJointTrajectory"

    def setUp(self):
        import rosidl
        roots = [r for r in rosidl.default_roots() if os.path.isdir(r)]
        if not roots:
            self.skipTest("no interface folders in this checkout yet")
        self.agent = TestAgent(0).start()
        self.client = MiniClient(self.agent.port)

    def tearDown(self):
        self.client.close()
        self.agent.stop()

    def test_200_point_goal_reaches_the_action_server_whole(self):
        self.assertEqual(self.client.create_session(), 0)
        p = build_node(self.client)
        send = add_replier(self.client, Counter(), p, "/robot/follow_joint_trajectory/_action/"
                           "send_goal", self.FJT + "_SendGoal")
        self.client.read_data(send)
        points = [{"positions": [0.01 * i] * 6, "velocities": [0.0] * 6,
                   "time_from_start": {"sec": i // 10, "nanosec": (i % 10) * 100000000}}
                  for i in range(200)]
        goal = {"trajectory": {"joint_names": ["joint_%d" % j for j in range(1, 7)],
                               "points": points}}
        box = {}
        t = threading.Thread(target=lambda: box.update(
            r=self.agent.send_goal("follow_joint_trajectory", goal, 5)), daemon=True)
        t.start()
        got = self.client.wait_data(send, 5)
        self.assertIsNotNone(got)
        request = self.agent.types.decode(self.FJT + "_SendGoal_Request_", got[2][24:])
        self.assertGreater(len(got[2]), 20000)
        self.assertEqual(request["goal"]["trajectory"]["points"][199]["positions"], [1.99] * 6)
        self.client.write(send, got[2][:24] + self.agent.types.encode(
            self.FJT + "_SendGoal_Response_", {"accepted": True}))
        t.join(5)
        self.assertTrue(box["r"]["accepted"])
        self.assertEqual(request["goal_id"]["uuid"], list(bytes.fromhex(box["r"]["goal_id"])))


class Fuzz(AgentCase):
    def test_mutated_capture_datagrams_never_stop_the_agent(self):
        import random
        import capture_file
        rng = random.Random(1234)
        seeds = [fr.data for name in ("xrce-capture-binary-entities.txt",
                                      "xrce-capture-reference-client.txt",
                                      "xrce-capture-fragments.txt")
                 for fr in capture_file.load(name) if fr.to_agent]
        for i in range(3000):
            data = bytearray(rng.choice(seeds))
            for _ in range(rng.randint(1, 6)):
                what = rng.random()
                pos = rng.randrange(len(data)) if data else 0
                if what < 0.5 and data:
                    data[pos] = rng.randrange(256)
                elif what < 0.75:
                    del data[pos:pos + rng.randint(1, 8)]
                else:
                    data[pos:pos] = bytes(rng.randrange(256) for _ in range(rng.randint(1, 8)))
            self.client.send_raw(bytes(data))
            if i % 200 == 0:
                self.client.drain(0.01)  # let the agent keep up; answers are discarded
        self.client.drain(0.2)
        self.client.inbox.clear()
        self.assertTrue(self.agent._thread.is_alive())
        self.assertEqual(self.agent.status()["internal_errors"], 0,
                         self.agent.status()["warnings"][-5:])
        # the agent still works for a well-behaved client
        self.client.key = b"\x12\x34\x56\x78"
        p = self.connect()
        dw = add_publisher(self.client, self.ids, p, "rt/after", STRING)
        self.client.write(dw, string_cdr("alive"))
        self.assertEqual(self.agent.take("after", 1)["message"], {"data": "alive"})


if __name__ == "__main__":
    unittest.main()
