"""A deliberately small XRCE client for the agent's self-tests.

It builds datagrams by hand (so tests can also send broken or reordered ones) and keeps only
the state a test needs: sequence numbers, request ids, in-order reliable input with
acknowledgement, and FRAGMENT reassembly.
"""

import socket
import struct
import time

import xrce


class Received:
    def __init__(self, header, subs, raw):
        self.header = header
        self.subs = subs
        self.raw = raw

    def find(self, sub_id):
        return [s for s in self.subs if s.id == sub_id]


class MiniClient:
    def __init__(self, agent_port, key=b"\xaa\xbb\xcc\xdd", session_id=0x81, mtu=508):
        self.agent = ("127.0.0.1", agent_port)
        self.key = key
        self.session_id = session_id
        self.mtu = mtu
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind(("127.0.0.1", 0))
        self.out_seq = {}
        self.request_id = 9
        self.auto_ack = True
        self.drop_seqs = set()  # reliable seqs from the agent to ignore once (simulated loss)
        self.window = None  # input history: messages further ahead are dropped, as a client does
        self.reset_input()

    def close(self):
        self.sock.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def reset_input(self):
        self.in_next = {}
        self.in_held = {}
        self.announced = {}  # highest seq known to exist, per reliable stream
        self.fragments = {}
        self.inbox = []  # Received messages and reassembled ones, in delivery order

    # -- sending ----------------------------------------------------------------------------
    def header(self, stream=0, seq=0, session_id=None):
        return xrce.Header(self.session_id if session_id is None else session_id, stream, seq,
                           self.key)

    def next_request(self):
        self.request_id = 10 if self.request_id >= 0xFFFF else self.request_id + 1
        return self.request_id

    def next_seq(self, stream):
        seq = (self.out_seq.get(stream, 0xFFFF) + 1) & 0xFFFF
        self.out_seq[stream] = seq
        return seq

    def send_raw(self, data):
        self.sock.sendto(data, self.agent)

    def message(self, stream, subs, seq=None):
        """Builds (but does not send) a message; numbers it on its stream unless seq given."""
        if seq is None:
            seq = self.next_seq(stream) if stream else 0
        return xrce.build_message(self.header(stream, seq), subs)

    def send(self, stream, subs):
        self.send_raw(self.message(stream, subs))

    def fragment_messages(self, stream, sub_id, flags, payload, chunk=500, length=None):
        """The messages of one fragmented submessage (numbered, not sent)."""
        n = len(payload) if length is None else length
        whole = struct.pack("<BBH", sub_id, flags, n) + payload
        out = []
        for off in range(0, len(whole), chunk):
            last = off + chunk >= len(whole)
            f = xrce.FLAG_LE | (xrce.FLAG_LAST_FRAGMENT if last else 0)
            out.append(self.message(stream, [(xrce.FRAGMENT, f, whole[off:off + chunk])]))
        return out

    def create_session(self, timeout=2.0, cookie=b"XRCE", version=b"\x01\x00", key=None):
        key = self.key if key is None else key
        payload = cookie + version + b"\x01\x0f" + key + bytes([self.session_id, 0]) + \
            struct.pack("<H", self.mtu)
        sid = self.session_id & 0x80
        self.send_raw(xrce.build_message(xrce.Header(sid, 0, 0, key), [
            (xrce.CREATE_CLIENT, xrce.FLAG_LE, payload)]))
        msg = self.wait(lambda m: m.find(xrce.STATUS_AGENT), timeout)
        if msg is None:
            return None
        self.out_seq = {}
        self.reset_input()
        return msg.find(xrce.STATUS_AGENT)[0].payload[0]

    def create(self, kind, index, blob, parent=None, domain=None, flags=0x07, stream=0x80,
               fmt=xrce.REPR_IN_BINARY, timeout=2.0):
        """Creates an object and returns (status, object id)."""
        req = self.next_request()
        oid = xrce.make_object_id(index, kind)
        self.send(stream, [(xrce.CREATE, flags, xrce.create_payload(
            req, oid, kind, blob, parent, domain, fmt))])
        return self.wait_status(req, timeout), oid

    def delete(self, oid, stream=0x80, timeout=2.0):
        req = self.next_request()
        self.send(stream, [(xrce.DELETE, xrce.FLAG_LE, xrce.object_id_bytes(req) +
                            xrce.object_id_bytes(oid))])
        return self.wait_status(req, timeout)

    def read_data(self, oid, stream_id=0x80, max_samples=0xFFFF):
        req = self.next_request()
        self.send(0x80, [(xrce.READ_DATA, xrce.FLAG_LE,
                          xrce.read_data_payload(req, oid, stream_id, max_samples))])
        return req

    def write(self, oid, user, stream=0x80):
        req = self.next_request()
        self.send(stream, [(xrce.WRITE_DATA, xrce.FLAG_LE,
                            xrce.object_id_bytes(req) + xrce.object_id_bytes(oid) + user)])
        return req

    def ping(self, session=False, timeout=1.0):
        sid = self.session_id if session else 0x80
        self.send_raw(xrce.build_message(self.header(0, 0, sid), [
            (xrce.GET_INFO, xrce.FLAG_LE, b"\x00\x0a\xff\xfd\x02\x00\x00\x00")]))
        msg = self.wait(lambda m: m.find(xrce.INFO), timeout)
        return msg.find(xrce.INFO)[0] if msg else None

    # -- receiving --------------------------------------------------------------------------
    def recv_datagram(self, timeout):
        self.sock.settimeout(max(timeout, 0.001))
        try:
            return self.sock.recv(65536)
        except socket.timeout:
            return None

    def pump(self, timeout):
        """Receives for up to `timeout` s, stopping at the first datagram; returns it raw."""
        raw = self.recv_datagram(timeout)
        if raw is None:
            return None
        header, subs = xrce.parse_message(raw)
        msg = Received(header, subs, raw)
        if header.stream_id >= 0x80:
            self._reliable(header.stream_id, header.seq, msg)
        elif header.stream_id == 0:
            self.inbox.append(msg)
            for sub in subs:
                if sub.id == xrce.HEARTBEAT and self.auto_ack:
                    self._on_heartbeat(sub)
        else:
            self.inbox.append(msg)
        return raw

    def _reliable(self, stream, seq, msg):
        if seq in self.drop_seqs:
            self.drop_seqs.discard(seq)
            return
        nxt = self.in_next.get(stream, 0)
        ahead = (seq - nxt) & 0xFFFF
        if ahead < 0x8000 and (self.window is None or ahead < self.window):
            self.in_held.setdefault(stream, {})[seq] = msg
            self._announce(stream, seq)
        held = self.in_held.get(stream, {})
        while nxt in held:
            self._deliver(stream, held.pop(nxt))
            nxt = (nxt + 1) & 0xFFFF
        self.in_next[stream] = nxt
        if self.auto_ack:
            self.send_acknack(stream, nxt, self._missing(stream))

    def _deliver(self, stream, msg):
        if msg.subs and msg.subs[0].id == xrce.FRAGMENT:
            buf = self.fragments.setdefault(stream, bytearray())
            buf.extend(msg.subs[0].payload)
            if msg.subs[0].flags & xrce.FLAG_LAST_FRAGMENT:
                whole = msg.header.pack() + bytes(buf)
                self.fragments[stream] = bytearray()
                self.inbox.append(Received(msg.header, xrce.parse_submessages(
                    whole, msg.header.size), whole))
            return
        self.inbox.append(msg)

    def send_acknack(self, stream, first=None, bitmap=0):
        first = self.in_next.get(stream, 0) if first is None else first
        self.send(0, [(xrce.ACKNACK, xrce.FLAG_LE, xrce.acknack_payload(first, bitmap, stream))])

    def _announce(self, stream, seq):
        last = self.announced.get(stream)
        if last is None or 0 < ((seq - last) & 0xFFFF) < 0x8000:
            self.announced[stream] = seq

    def _missing(self, stream):
        """Bitmap of what is missing from the next expected seq up to the highest announced."""
        missing = 0
        nxt = self.in_next.get(stream, 0)
        last = self.announced.get(stream)
        if last is None:
            return 0
        for i in range(16):
            s = (nxt + i) & 0xFFFF
            if ((last - s) & 0xFFFF) >= 0x8000:
                break
            if s not in self.in_held.get(stream, {}):
                missing |= 1 << i
        return missing

    def _on_heartbeat(self, sub):
        first, last, stream = xrce.parse_heartbeat(sub)
        self._announce(stream, last)
        self.send_acknack(stream, self.in_next.get(stream, 0), self._missing(stream))

    def wait(self, predicate, timeout=2.0):
        """Receives until a delivered message satisfies predicate; returns it (consumed)."""
        deadline = time.monotonic() + timeout
        while True:
            for i, msg in enumerate(self.inbox):
                if predicate(msg):
                    del self.inbox[i]
                    return msg
            left = deadline - time.monotonic()
            if left <= 0:
                return None
            self.pump(left)

    def wait_status(self, request_id, timeout=2.0):
        def match(m):
            return any(xrce.object_id(s.payload[0:2]) == request_id for s in m.find(xrce.STATUS))
        msg = self.wait(match, timeout)
        if msg is None:
            return None
        for s in msg.find(xrce.STATUS):
            if xrce.object_id(s.payload[0:2]) == request_id:
                return s.payload[4]

    def wait_data(self, oid=None, timeout=2.0):
        """Next DATA (optionally for one object): returns (request id, object id, user bytes)."""
        def match(m):
            return any(oid is None or xrce.object_id(s.payload[2:4]) == oid
                       for s in m.find(xrce.DATA))
        msg = self.wait(match, timeout)
        if msg is None:
            return None
        for s in msg.find(xrce.DATA):
            if oid is None or xrce.object_id(s.payload[2:4]) == oid:
                return xrce.object_id(s.payload[0:2]), xrce.object_id(s.payload[2:4]), \
                    s.payload[4:]

    def drain(self, duration):
        end = time.monotonic() + duration
        while time.monotonic() < end:
            self.pump(end - time.monotonic())


def build_node(client, name="driver", namespace="/robot", domain=0):
    """Creates a participant like the micro-ROS RMW does; returns its object id."""
    full = name if namespace == "/" else namespace + "/" + name
    status, oid = client.create(xrce.OBJK_PARTICIPANT, 0, xrce.participant_blob(full),
                                domain=domain)
    assert status == xrce.STATUS_OK, status
    return oid


class Counter:
    def __init__(self):
        self.n = {}

    def next(self, kind):
        i = self.n.get(kind, 0)
        self.n[kind] = i + 1
        return i


def add_publisher(client, ids, participant, topic, type_name, flags=0x03, depth=10):
    """TOPIC + PUBLISHER + DATAWRITER; returns the datawriter id."""
    st, topic_id = client.create(xrce.OBJK_TOPIC, ids.next("topic"),
                                 xrce.topic_blob(topic, type_name), parent=participant)
    assert st == 0, st
    st, pub = client.create(xrce.OBJK_PUBLISHER, ids.next("pub"), b"\x00\x00",
                            parent=participant)
    assert st == 0, st
    st, dw = client.create(xrce.OBJK_DATAWRITER, ids.next("dw"),
                           xrce.endpoint_blob(topic_id, flags, depth), parent=pub)
    assert st == 0, st
    return dw


def add_subscriber(client, ids, participant, topic, type_name, flags=0x03, depth=10):
    st, topic_id = client.create(xrce.OBJK_TOPIC, ids.next("topic"),
                                 xrce.topic_blob(topic, type_name), parent=participant)
    assert st == 0, st
    st, sub = client.create(xrce.OBJK_SUBSCRIBER, ids.next("sub"), b"\x00\x00",
                            parent=participant)
    assert st == 0, st
    st, dr = client.create(xrce.OBJK_DATAREADER, ids.next("dr"),
                           xrce.endpoint_blob(topic_id, flags, depth, reader=True), parent=sub)
    assert st == 0, st
    return dr


def add_replier(client, ids, participant, service, srv_type, kind=xrce.OBJK_REPLIER):
    """A REPLIER (or REQUESTER) named as the RMW names them; returns its id."""
    pkg_kind, name = srv_type.rsplit("::dds_::", 1)
    blob = xrce.service_blob(service, "%s::dds_::%s_Request_" % (pkg_kind, name),
                             "%s::dds_::%s_Response_" % (pkg_kind, name),
                             "rq%sRequest" % service, "rr%sReply" % service)
    st, oid = client.create(kind, ids.next(kind), blob, parent=participant)
    assert st == 0, st
    return oid
