"""A micro-ROS test agent: the agent side of XRCE-DDS over UDP on loopback, with a test API.

The agent keeps the client's entities in memory and plays the ROS 2 graph itself: it stores
what the client publishes, delivers what tests publish, calls the client's services and drives
its action servers. Everything runs in one network thread; the API is thread-safe.
"""

import collections
import heapq
import itertools
import os
import random
import select
import socket
import struct
import threading
import time

import rosidl
import xrce
from xrce import seq_add, seq_diff, seq_lt

RELIABLE_WINDOW = 16
HEARTBEAT_PERIOD = 0.2
CLIENT_DEAD_TIME = 30.0
SAMPLE_BUFFER = 1000
READER_QUEUE = 100
TIMES_KEPT = 100000
MAX_REASSEMBLY = 16 << 20
AGENT_GUID_PREFIX = b"VX2-TESTAGNT"
AGENT_ENTITY = b"\x00\x00\x01\x03"


class AgentError(Exception):
    """A test API call that could not be done."""


class AgentTimeout(AgentError):
    """A test API call whose time-out ran out."""


# -- streams --------------------------------------------------------------------------------
class ReliableInput:
    """Client -> agent reliable stream: in-order delivery, window, acknack bitmap."""

    def __init__(self, window=RELIABLE_WINDOW):
        self.window = window
        self.reset()

    def reset(self):
        self.last_delivered = 0xFFFF
        self.last_announced = 0xFFFF
        self.buffered = {}
        self.fragments = bytearray()

    def receive(self, seq, message):
        """Returns the messages that are now deliverable, in order."""
        ahead = seq_diff(seq, self.last_delivered)
        if ahead == 0 or ahead >= 0x8000:
            return []  # duplicate or old
        if seq_lt(self.last_announced, seq):
            self.last_announced = seq
        if ahead > self.window:
            return []  # beyond the window: it will be reported missing and resent
        self.buffered[seq] = message
        return self._pop_in_order()

    def heartbeat(self, first, last):
        if seq_lt(self.last_announced, last):
            self.last_announced = last
        out = []
        if seq_lt(seq_add(self.last_delivered, 1), first):
            # the sender no longer holds what we miss: skip the gap
            while seq_lt(seq_add(self.last_delivered, 1), first):
                self.last_delivered = seq_add(self.last_delivered, 1)
                self.buffered.pop(self.last_delivered, None)
            self.fragments = bytearray()
            out = self._pop_in_order()
        return out

    def _pop_in_order(self):
        out = []
        nxt = seq_add(self.last_delivered, 1)
        while nxt in self.buffered:
            out.append(self.buffered.pop(nxt))
            self.last_delivered = nxt
            nxt = seq_add(nxt, 1)
        return out

    def acknack(self):
        first = seq_add(self.last_delivered, 1)
        bitmap = 0
        for i in range(16):
            s = seq_add(first, i)
            if seq_lt(self.last_announced, s):
                break
            if s not in self.buffered:
                bitmap |= 1 << i
        return first, bitmap


class ReliableOutput:
    """Agent -> client reliable stream: numbering, window, retransmission."""

    def __init__(self, window=RELIABLE_WINDOW):
        self.window = window
        self.reset()

    def reset(self):
        self.last_assigned = 0xFFFF
        self.unacked = collections.OrderedDict()  # seq -> message bytes (sent)
        self.waiting = collections.deque()  # (seq, bytes) not yet sent (window full)

    def push(self, build, force=False):
        """Numbers a message (build(seq) -> bytes); returns what may be sent now."""
        self.last_assigned = seq_add(self.last_assigned, 1)
        seq = self.last_assigned
        self.waiting.append((seq, build(seq), force))
        return self._release()

    def _release(self):
        out = []
        while self.waiting:
            seq, data, force = self.waiting[0]
            if not force and len(self.unacked) >= self.window:
                break
            self.waiting.popleft()
            self.unacked[seq] = data
            out.append(data)
        return out

    def on_acknack(self, first_unacked, bitmap):
        """Frees what is acknowledged; returns what to (re)send."""
        for seq in list(self.unacked):
            if seq_lt(seq, first_unacked):
                del self.unacked[seq]
        # every acknack that names a message resends it, as the real agent does: a client
        # with a small input window advances one round trip at a time, not one heartbeat
        resend = []
        for i in range(16):
            seq = seq_add(first_unacked, i)
            if bitmap & (1 << i) and seq in self.unacked:
                resend.append(self.unacked[seq])
        return resend + self._release()

    def heartbeat(self):
        if not self.unacked:
            return None
        seqs = list(self.unacked)
        return seqs[0], seqs[-1]


# -- proxy objects --------------------------------------------------------------------------
class XObject:
    _serials = itertools.count(1)

    def __init__(self, create, info):
        self.serial = next(XObject._serials)  # creation order, to prefer the newest of namesakes
        self.id = create.object_id
        self.kind = create.kind
        self.parent = create.parent
        self.domain = create.domain
        self.format = create.format
        self.data = create.data
        self.info = info
        self.read = None  # active READ_DATA: dict(request_id, stream, remaining, deadline)
        # what arrives while no READ_DATA runs waits in the reader's history, as in DDS
        qos = info.get("qos") or {}
        depth = qos.get("depth") if qos.get("history") == "keep_last" else None
        self.pending = collections.deque(maxlen=depth or READER_QUEUE)

    def same_as(self, create):
        if self.kind != create.kind or self.format != create.format:
            return False
        if self.kind in (xrce.OBJK_REQUESTER, xrce.OBJK_REPLIER) \
                and self.format == xrce.REPR_IN_BINARY:
            return True  # only QoS is compared there, and binary carries none
        return self.data == create.data and self.parent == create.parent \
            and self.domain == create.domain


class Client:
    """One client session (a ProxyClient)."""

    def __init__(self, key, session_id, endpoint, mtu, number):
        self.key = key
        self.session_id = session_id
        self.endpoint = endpoint
        self.mtu = mtu
        self.number = number
        self.objects = {}
        self.last_seen = time.monotonic()
        self.reset_streams()

    def reset_streams(self):
        self.rel_in = {}
        self.be_in = {}
        self.rel_out = {}
        self.be_out = {}

    @property
    def key_hex(self):
        return self.key.hex()

    def header(self, stream_id=0, seq=0):
        return xrce.Header(self.session_id, stream_id, seq, self.key)

    def input_stream(self, stream_id):
        s = self.rel_in.get(stream_id)
        if s is None:
            s = self.rel_in[stream_id] = ReliableInput()
        return s

    def output_stream(self, stream_id):
        s = self.rel_out.get(stream_id)
        if s is None:
            s = self.rel_out[stream_id] = ReliableOutput()
        return s

    def alive(self, now):
        return now - self.last_seen < CLIENT_DEAD_TIME


class _Call:
    """An outstanding service call (to a client's replier)."""

    def __init__(self, service, reply_type, identity):
        self.service = service
        self.reply_type = reply_type
        self.identity = identity
        self.reply = None
        self.started = time.monotonic()
        self.finished = None


class _Ctx:
    """What processing one message needs: where replies go, what runs after the ack."""

    def __init__(self, client, stream_id, addr, received_ns):
        self.client = client
        self.stream_id = stream_id
        self.addr = addr
        self.received_ns = received_ns
        self.after_ack = []

    @property
    def reply_stream(self):
        if self.stream_id == 0:
            return 0
        return xrce.STREAM_RELIABLE if self.stream_id >= 0x80 else xrce.STREAM_BEST_EFFORT


# -- the agent ------------------------------------------------------------------------------
class TestAgent:
    """The agent on 127.0.0.1:`port` (0 = any free port; see .port)."""

    def __init__(self, port=0, interfaces=None, log=None):
        roots = list(interfaces) if interfaces else rosidl.default_roots()
        self.types = rosidl.TypeRegistry().load_roots(roots)
        self._sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self._sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4 << 20)
        self._sock.bind(("127.0.0.1", port))
        self.port = self._sock.getsockname()[1]
        self._log = log
        self._lock = threading.RLock()
        self._cond = threading.Condition(self._lock)
        self._thread = None
        self._running = False
        self._clients = {}  # key bytes -> Client
        self._by_endpoint = {}  # addr -> key
        self._session_count = 0
        self._samples = {}  # dds topic -> deque of (time, type, bytes)
        self._times = {}  # dds topic -> arrival times (the latest TIMES_KEPT)
        self._calls = {}  # identity bytes -> _Call
        self._call_seq = 0
        self._served = {}  # service ROS name -> encoded response
        self._requests = {}  # service ROS name -> deque of (type, bytes)
        self._goals = {}  # goal id hex -> dict
        self._timers = []  # heap of (due, n, fn)
        self._timer_n = 0
        self._next_heartbeat = 0.0
        self._rng = random.Random(0x5658)
        self.pings_enabled = True
        self.clock_offset_ns = 0
        self.silent = False
        self.drop = {"in": 0.0, "out": 0.0}
        self.drop_sessionless = True  # False: datagrams outside a session (pings) are never dropped
        self.delay = {"in": 0.0, "out": 0.0}
        self.counters = collections.Counter()
        self.warnings = collections.deque(maxlen=50)

    # -- life -------------------------------------------------------------------------------
    def start(self):
        with self._lock:
            if self._running:
                return self
            self._running = True
        self._thread = threading.Thread(target=self._run, name="test-agent", daemon=True)
        self._thread.start()
        return self

    def stop(self):
        with self._lock:
            self._running = False
        if self._thread:
            self._thread.join(5)
            self._thread = None
        self._sock.close()

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()

    def _note(self, text):
        self.warnings.append(text)
        if self._log:
            self._log(text)

    def _run(self):
        while True:
            with self._lock:
                if not self._running:
                    return
                timeout = self._next_timer_delay()
            try:
                ready, _, _ = select.select([self._sock], [], [], timeout)
            except (OSError, ValueError):
                return
            if ready:
                try:
                    data, addr = self._sock.recvfrom(65536)
                except OSError:
                    continue
                self._inbound(data, addr)
            self._run_timers()

    def _next_timer_delay(self):
        now = time.monotonic()
        due = self._next_heartbeat
        if self._timers:
            due = min(due, self._timers[0][0])
        return max(0.0, min(0.05, due - now))

    def _schedule(self, delay, fn):
        self._timer_n += 1
        heapq.heappush(self._timers, (time.monotonic() + delay, self._timer_n, fn))

    def _run_timers(self):
        with self._lock:
            now = time.monotonic()
            while self._timers and self._timers[0][0] <= now:
                _, _, fn = heapq.heappop(self._timers)
                fn()
            if now >= self._next_heartbeat:
                self._next_heartbeat = now + HEARTBEAT_PERIOD
                self._send_heartbeats(now)

    # -- datagram in/out --------------------------------------------------------------------
    def _inbound(self, data, addr):
        with self._lock:
            self.counters["datagrams_in"] += 1
            if self.silent:
                self.counters["ignored_silent"] += 1
                return
            if self.drop["in"] and self._droppable(data) and self._rng.random() < self.drop["in"]:
                self.counters["dropped_in"] += 1
                return
            received_ns = time.time_ns()
            if self.delay["in"]:
                self._schedule(self.delay["in"], lambda: self._handle(data, addr, received_ns))
                return
            self._handle(data, addr, received_ns)

    def _send(self, addr, data):
        if self.silent:
            return
        if self.drop["out"] and self._droppable(data) and self._rng.random() < self.drop["out"]:
            self.counters["dropped_out"] += 1
            return
        if self.delay["out"]:
            self._schedule(self.delay["out"], lambda: self._send_now(addr, data))
            return
        self._send_now(addr, data)

    def _droppable(self, data):
        return self.drop_sessionless or not data or data[0] not in (0x00, 0x80)

    def _send_now(self, addr, data):
        if self.silent:
            return
        try:
            self._sock.sendto(data, addr)
            self.counters["datagrams_out"] += 1
        except OSError as e:
            self._note("send to %s failed: %s" % (addr, e))

    def _handle(self, data, addr, received_ns):
        try:
            self._dispatch(data, addr, received_ns)
        except (xrce.Malformed, struct.error, IndexError, ValueError) as e:
            self.counters["malformed"] += 1
            self._note("malformed datagram from %s:%d ignored: %s" % (addr[0], addr[1], e))
        except Exception as e:  # a datagram must never stop the agent's thread
            self.counters["malformed"] += 1
            self.counters["internal_errors"] += 1
            self._note("datagram from %s:%d hit an agent fault (%s: %s); ignored"
                       % (addr[0], addr[1], type(e).__name__, e))
        finally:
            self._cond.notify_all()

    def _dispatch(self, data, addr, received_ns):
        header = xrce.Header.parse(data)
        if header.session_id in (xrce.SESSION_NONE_WITH_KEY, xrce.SESSION_NONE_WITHOUT_KEY):
            self._no_session(header, data, addr)
            return
        client = self._find_client(header, addr)
        if client is None:
            self._unknown_session(header, data, addr)
            return
        client.last_seen = time.monotonic()
        client.endpoint = addr
        stream = header.stream_id
        if stream == 0:
            self._process(_Ctx(client, 0, addr, received_ns), data, header.size)
        elif stream < 0x80:
            last = client.be_in.get(stream, 0xFFFF)
            if seq_lt(last, header.seq):
                client.be_in[stream] = header.seq
                self._process(_Ctx(client, stream, addr, received_ns), data, header.size)
            else:
                self.counters["best_effort_stale"] += 1
        else:
            self._reliable_in(client, header, data, addr, received_ns)

    def _reliable_in(self, client, header, data, addr, received_ns):
        stream = client.input_stream(header.stream_id)
        after_ack = []
        for message in stream.receive(header.seq, data):
            ctx = _Ctx(client, header.stream_id, addr, received_ns)
            self._process(ctx, message, header.size)
            after_ack += ctx.after_ack
            if self._clients.get(client.key) is not client:
                return  # the session was deleted or replaced on the way
        # every reliable message is acknowledged after processing, also duplicates and
        # out-of-order ones; deliveries it caused (DATA) follow the acknowledgement
        self._send_acknack(client, header.stream_id)
        for fn in after_ack:
            fn()

    def _send_acknack(self, client, stream_id):
        stream = client.input_stream(stream_id)
        first, bitmap = stream.acknack()
        msg = xrce.build_message(client.header(), [
            (xrce.ACKNACK, xrce.FLAG_LE, xrce.acknack_payload(first, bitmap, stream_id))])
        self._send(client.endpoint, msg)

    def _find_client(self, header, addr):
        if header.session_id < 0x80:
            client = self._clients.get(header.key)
        else:
            key = self._by_endpoint.get(addr)
            client = self._clients.get(key) if key is not None else None
        if client is not None and client.session_id == header.session_id:
            return client
        return None

    # -- traffic without a session -----------------------------------------------------------
    def _no_session(self, header, data, addr):
        for sub in xrce.parse_submessages(data, header.size):
            if sub.id == xrce.CREATE_CLIENT:
                self._create_client(sub, header, addr)
            elif sub.id == xrce.GET_INFO:
                self._get_info(sub, header, addr, known=False)

    def _unknown_session(self, header, data, addr):
        # after an agent restart: only pings and session deletes get an answer
        self.counters["unknown_session"] += 1
        for sub in xrce.parse_submessages(data, header.size):
            if sub.id == xrce.GET_INFO:
                self._get_info(sub, header, addr, known=False)
            elif sub.id == xrce.DELETE:
                r = xrce.PayloadReader(sub.payload, sub.endian)
                req, oid = xrce.object_id(r.raw(2)), xrce.object_id(r.raw(2))
                reply = xrce.Header(header.session_id, 0, 0, header.key)
                self._send(addr, xrce.build_message(reply, [
                    (xrce.STATUS, xrce.FLAG_LE, xrce.status_payload(req, oid, xrce.STATUS_OK))]))

    def _get_info(self, sub, header, addr, known):
        if not self.pings_enabled:
            self.counters["pings_ignored"] += 1
            return
        r = xrce.PayloadReader(sub.payload, sub.endian)
        req, oid = xrce.object_id(r.raw(2)), xrce.object_id(r.raw(2))
        reply = xrce.Header(header.session_id, 0, 0, header.key)
        payload = xrce.info_payload(req, oid, 1 if known else 0)
        self._send(addr, xrce.build_message(reply, [(xrce.INFO, xrce.FLAG_LE, payload)]))
        self.counters["pings_answered"] += 1

    def _create_client(self, sub, header, addr):
        cc = xrce.CreateClient(sub)
        status = xrce.STATUS_OK
        if cc.cookie != xrce.XRCE_COOKIE or cc.key == b"\0\0\0\0":
            status = xrce.STATUS_ERR_INVALID_DATA
        elif cc.version[0] != 1:
            status = xrce.STATUS_ERR_INCOMPATIBLE
        elif cc.session_id in (xrce.SESSION_NONE_WITH_KEY, xrce.SESSION_NONE_WITHOUT_KEY):
            status = xrce.STATUS_ERR_INVALID_DATA
        if status == xrce.STATUS_OK:
            self._accept_client(cc, addr)
        reply = xrce.Header(cc.session_id, 0, 0, cc.key)
        self._send(addr, xrce.build_message(reply, [
            (xrce.STATUS_AGENT, xrce.FLAG_LE, xrce.status_agent_payload(status))]))

    def _accept_client(self, cc, addr):
        bound = self._by_endpoint.get(addr)
        if bound is not None and bound != cc.key:
            self._drop_client(bound)
        old = self._clients.get(cc.key)
        self._session_count += 1
        if old is not None and old.session_id == cc.session_id:
            old.reset_streams()  # same session again: keep every entity and running read
            old.endpoint, old.mtu, old.number = addr, cc.mtu, self._session_count
        else:
            if old is not None:
                self._drop_client(cc.key)
            self._clients[cc.key] = Client(cc.key, cc.session_id, addr, cc.mtu,
                                           self._session_count)
        self._by_endpoint = {a: k for a, k in self._by_endpoint.items() if k != cc.key}
        self._by_endpoint[addr] = cc.key
        self._note("session %d: client %s session 0x%02x from %s:%d, mtu %d"
                   % (self._session_count, cc.key.hex(), cc.session_id, addr[0], addr[1],
                      cc.mtu))

    def _drop_client(self, key):
        self._clients.pop(key, None)
        self._by_endpoint = {a: k for a, k in self._by_endpoint.items() if k != key}

    # -- session traffic --------------------------------------------------------------------
    def _process(self, ctx, data, start, reassembled=False):
        """Runs the submessages of one message in order, up to the first broken one.

        A broken message must not take the stream down with it: the stream has accepted it
        already and later messages of the same stream still have to be processed.
        """
        subs, error = xrce.split_submessages(data, start, reassembled)
        try:
            for sub in subs:
                if not self._submessage(ctx, sub, data[:start]):
                    break
                if self._clients.get(ctx.client.key) is not ctx.client:
                    break
        except (xrce.Malformed, struct.error, IndexError, ValueError) as e:
            error = str(e)
        if error:
            self.counters["malformed"] += 1
            self._note("client %s: rest of a message ignored: %s" % (ctx.client.key_hex, error))

    def _submessage(self, ctx, sub, header_bytes):
        """Handles one submessage; False stops processing the rest of the message."""
        handler = {
            xrce.CREATE: self._on_create,
            xrce.DELETE: self._on_delete,
            xrce.WRITE_DATA: self._on_write_data,
            xrce.READ_DATA: self._on_read_data,
            xrce.ACKNACK: self._on_acknack,
            xrce.HEARTBEAT: self._on_heartbeat,
            xrce.TIMESTAMP: self._on_timestamp,
            xrce.RESET: self._on_reset,
        }.get(sub.id)
        if sub.id == xrce.FRAGMENT:
            return self._on_fragment(ctx, sub, header_bytes)
        if sub.id == xrce.GET_INFO:
            self._get_info(sub, ctx.client.header(), ctx.addr, known=True)
            return True
        if sub.id == xrce.CREATE_CLIENT:
            self._create_client(sub, ctx.client.header(), ctx.addr)
            return False
        if handler is None:
            return True  # PERFORMANCE and anything an agent does not take from a client
        result = handler(ctx, sub)
        return result is not False

    def _on_fragment(self, ctx, sub, header_bytes):
        if ctx.stream_id < 0x80:
            self._note("FRAGMENT on non-reliable stream 0x%02x ignored" % ctx.stream_id)
            return True
        stream = ctx.client.input_stream(ctx.stream_id)
        stream.fragments.extend(sub.payload)
        if len(stream.fragments) > MAX_REASSEMBLY:
            self._note("client %s: fragments beyond %d bytes without a last one: dropped"
                       % (ctx.client.key_hex, MAX_REASSEMBLY))
            stream.fragments = bytearray()
            return True
        if not sub.flags & xrce.FLAG_LAST_FRAGMENT:
            return True
        whole = bytes(header_bytes) + bytes(stream.fragments)
        stream.fragments = bytearray()
        self.counters["reassembled"] += 1
        self._process(ctx, whole, len(header_bytes), reassembled=True)
        return True

    def _reply_status(self, ctx, request_id, oid, status):
        payload = xrce.status_payload(request_id, oid, status)
        self._send_on(ctx.client, ctx.reply_stream, xrce.STATUS, payload)

    def _send_on(self, client, stream_id, sub_id, payload, flags=xrce.FLAG_LE):
        """Sends one submessage on a stream, fragmenting on reliable streams when needed."""
        if stream_id == 0:
            self._send(client.endpoint, xrce.build_message(client.header(), [
                (sub_id, flags, payload)]))
            return True
        hsize = client.header().size
        if stream_id < 0x80:
            if hsize + 4 + len(payload) > client.mtu:
                self.counters["oversize_best_effort"] += 1
                self._note("best-effort %s of %d bytes does not fit the client's MTU %d: dropped"
                           % (xrce.SUBMESSAGE_NAMES.get(sub_id), len(payload), client.mtu))
                return False
            seq = client.be_out.get(stream_id, 0xFFFF)
            seq = client.be_out[stream_id] = seq_add(seq, 1)
            self._send(client.endpoint, xrce.build_message(client.header(stream_id, seq), [
                (sub_id, flags, payload)]))
            return True
        out = client.output_stream(stream_id)
        if hsize + 4 + len(payload) <= client.mtu:
            ready = out.push(lambda seq: xrce.build_message(
                client.header(stream_id, seq), [(sub_id, flags, payload)]))
        else:
            length = len(payload) if len(payload) <= 0xFFFF else 0
            whole = struct.pack("<BBH", sub_id, flags, length) + payload
            chunk = client.mtu - hsize - 4
            ready = []
            for off in range(0, len(whole), chunk):
                piece = whole[off:off + chunk]
                last = off + chunk >= len(whole)
                fflags = xrce.FLAG_LE | (xrce.FLAG_LAST_FRAGMENT if last else 0)
                ready += out.push(lambda seq, p=piece, f=fflags: xrce.build_message(
                    client.header(stream_id, seq), [(xrce.FRAGMENT, f, p)]), force=True)
            self.counters["fragmented_out"] += 1
        for data in ready:
            self._send(client.endpoint, data)
        return True

    def _send_heartbeats(self, now):
        for client in list(self._clients.values()):
            if not client.alive(now):
                continue
            for stream_id, out in client.rel_out.items():
                hb = out.heartbeat()
                if hb is None:
                    continue
                payload = xrce.heartbeat_payload(hb[0], hb[1], stream_id)
                self._send(client.endpoint, xrce.build_message(client.header(), [
                    (xrce.HEARTBEAT, xrce.FLAG_LE, payload)]))

    def _on_acknack(self, ctx, sub):
        first, bitmap, stream_id = xrce.parse_acknack(sub)
        out = ctx.client.rel_out.get(stream_id)
        if out is None:
            return
        for data in out.on_acknack(first, bitmap):
            self._send(ctx.client.endpoint, data)
        if bitmap:
            self.counters["retransmit_requests"] += 1

    def _on_heartbeat(self, ctx, sub):
        first, last, stream_id = xrce.parse_heartbeat(sub)
        if stream_id < 0x80:
            return
        stream = ctx.client.input_stream(stream_id)
        after_ack = []
        for message in stream.heartbeat(first, last):
            inner = _Ctx(ctx.client, stream_id, ctx.addr, ctx.received_ns)
            self._process(inner, message, ctx.client.header().size)
            after_ack += inner.after_ack
        self._send_acknack(ctx.client, stream_id)
        for fn in after_ack:
            fn()

    def _on_reset(self, ctx, sub):
        ctx.client.reset_streams()
        return False

    def _on_timestamp(self, ctx, sub):
        r = xrce.PayloadReader(sub.payload, sub.endian)
        originate = r.raw(8)
        transmit = time.time_ns() + self.clock_offset_ns
        payload = (xrce.time_payload(transmit) +
                   xrce.time_payload(ctx.received_ns + self.clock_offset_ns))
        if sub.endian == "<":
            payload += originate
        else:
            payload += xrce.time_payload(xrce.parse_time(xrce.PayloadReader(originate, ">")))
        self.counters["timestamps"] += 1
        self._send(ctx.client.endpoint, xrce.build_message(ctx.client.header(), [
            (xrce.TIMESTAMP_REPLY, xrce.FLAG_LE, payload)]))

    # -- CREATE / DELETE --------------------------------------------------------------------
    def _on_create(self, ctx, sub):
        try:
            create = xrce.Create(sub)
        except xrce.Malformed as e:
            r = sub.payload
            if len(r) >= 4:
                self._reply_status(ctx, xrce.object_id(r[0:2]), xrce.object_id(r[2:4]),
                                   xrce.STATUS_ERR_INVALID_DATA)
            self._note("CREATE refused: %s" % e)
            return
        status = self._create(ctx.client, create)
        self._reply_status(ctx, create.request_id, create.object_id, status)

    def _create(self, client, create):
        try:
            info = create.describe()
        except (xrce.Malformed, struct.error, IndexError) as e:
            self._note("CREATE of 0x%04x: representation does not decode: %s"
                       % (create.object_id, e))
            return xrce.STATUS_ERR_INVALID_DATA
        if not self._parent_ok(client, create, info):
            return xrce.STATUS_ERR_UNKNOWN_REFERENCE
        existing = client.objects.get(create.object_id)
        if existing is not None:
            if create.reuse:
                if existing.same_as(create):
                    return xrce.STATUS_OK_MATCHED
                if not create.replace:
                    return xrce.STATUS_ERR_MISMATCH
            elif not create.replace:
                return xrce.STATUS_ERR_ALREADY_EXISTS
            self._delete_object(client, create.object_id)
        client.objects[create.object_id] = XObject(create, info)
        return xrce.STATUS_OK

    def _parent_ok(self, client, create, info):
        wanted = {
            xrce.OBJK_TOPIC: xrce.OBJK_PARTICIPANT,
            xrce.OBJK_PUBLISHER: xrce.OBJK_PARTICIPANT,
            xrce.OBJK_SUBSCRIBER: xrce.OBJK_PARTICIPANT,
            xrce.OBJK_REQUESTER: xrce.OBJK_PARTICIPANT,
            xrce.OBJK_REPLIER: xrce.OBJK_PARTICIPANT,
            xrce.OBJK_DATAWRITER: xrce.OBJK_PUBLISHER,
            xrce.OBJK_DATAREADER: xrce.OBJK_SUBSCRIBER,
        }.get(create.kind)
        if wanted is None:
            return True
        parent = client.objects.get(create.parent)
        if parent is None or parent.kind != wanted:
            return False
        topic_id = info.get("topic_id")
        if topic_id is not None:
            topic = client.objects.get(topic_id)
            return topic is not None and topic.kind == xrce.OBJK_TOPIC
        return True

    def _delete_object(self, client, oid):
        client.objects.pop(oid, None)

    def _on_delete(self, ctx, sub):
        r = xrce.PayloadReader(sub.payload, sub.endian)
        req, oid = xrce.object_id(r.raw(2)), xrce.object_id(r.raw(2))
        client = ctx.client
        if oid == xrce.OBJECT_ID_CLIENT:
            self._drop_client(client.key)
            self._send(ctx.addr, xrce.build_message(client.header(), [
                (xrce.STATUS, xrce.FLAG_LE, xrce.status_payload(req, oid, xrce.STATUS_OK))]))
            self._note("client %s deleted its session" % client.key_hex)
            return False
        status = xrce.STATUS_OK if oid in client.objects else xrce.STATUS_ERR_UNKNOWN_REFERENCE
        self._delete_object(client, oid)
        self._reply_status(ctx, req, oid, status)

    # -- data -------------------------------------------------------------------------------
    def _on_write_data(self, ctx, sub):
        if sub.flags & xrce.FORMAT_MASK:
            self._note("WRITE_DATA with data format 0x%02x is not supported"
                       % (sub.flags & xrce.FORMAT_MASK))
            return False
        if len(sub.payload) < 4:
            raise xrce.Malformed("WRITE_DATA shorter than its object request")
        req, oid = xrce.object_id(sub.payload[0:2]), xrce.object_id(sub.payload[2:4])
        user = sub.payload[4:]
        client = ctx.client
        obj = client.objects.get(oid)
        if obj is None:
            self._note("WRITE_DATA to unknown object 0x%04x" % oid)
            return False
        if obj.kind == xrce.OBJK_DATAWRITER:
            self._sample_from_client(client, obj, user, ctx)
        elif obj.kind == xrce.OBJK_REPLIER:
            self._reply_from_client(obj, user)
        elif obj.kind == xrce.OBJK_REQUESTER:
            self._request_from_client(client, obj, req, user, ctx)
        else:
            self._note("WRITE_DATA to a %s (0x%04x)" % (xrce.KIND_NAMES.get(obj.kind), oid))
            return False
        return True

    def _topic_of(self, client, obj):
        topic = client.objects.get(obj.info.get("topic_id")) if obj.info.get("topic_id") \
            is not None else None
        if topic is not None:
            return topic.info.get("topic"), topic.info.get("type")
        return obj.info.get("topic"), obj.info.get("type")

    def _sample_from_client(self, client, writer, user, ctx):
        topic, type_name = self._topic_of(client, writer)
        now = time.monotonic()
        buf = self._samples.get(topic)
        if buf is None:
            buf = self._samples[topic] = collections.deque(maxlen=SAMPLE_BUFFER)
        buf.append((now, type_name, bytes(user)))
        times = self._times.get(topic)
        if times is None:
            times = self._times[topic] = collections.deque(maxlen=TIMES_KEPT)
        times.append(now)
        self.counters["samples_in"] += 1
        # DDS delivers it to every matching reader, also the writer's own client's
        ctx.after_ack.append(lambda: self._route_to_readers(topic, bytes(user)))

    def _route_to_readers(self, topic, user):
        n = 0
        for client, obj in self._readers_of(topic):
            self._deliver(client, obj, user)
            n += 1
        return n

    def _readers_of(self, dds_topic):
        out = []
        for client in self._clients.values():
            for obj in client.objects.values():
                if obj.kind == xrce.OBJK_DATAREADER and \
                        self._topic_of(client, obj)[0] == dds_topic:
                    out.append((client, obj))
        return out

    def _deliver(self, client, obj, user):
        """Hands user bytes to a readable object: DATA now if it reads, else queued."""
        if obj.read is None:
            obj.pending.append(user)
            return
        read = obj.read
        if read["deadline"] is not None and time.monotonic() > read["deadline"]:
            obj.read = None
            obj.pending.append(user)
            return
        payload = xrce.object_id_bytes(read["request_id"]) + xrce.object_id_bytes(obj.id) + user
        self._send_on(client, read["stream_id"], xrce.DATA, payload)
        self.counters["data_out"] += 1
        if read["remaining"] is not None:
            read["remaining"] -= 1
            if read["remaining"] <= 0:
                obj.read = None

    def _on_read_data(self, ctx, sub):
        rd = xrce.ReadData(sub)
        obj = ctx.client.objects.get(rd.object_id)
        if obj is None or obj.kind not in (xrce.OBJK_DATAREADER, xrce.OBJK_REPLIER,
                                           xrce.OBJK_REQUESTER):
            self._reply_status(ctx, rd.request_id, rd.object_id,
                               xrce.STATUS_ERR_UNKNOWN_REFERENCE)
            return
        if rd.is_cancel:
            obj.read = None
            return
        dc = rd.delivery_control
        remaining, deadline = 1, None
        if dc is not None:
            remaining = None if dc["max_samples"] == 0xFFFF else dc["max_samples"]
            if dc["max_elapsed_time"]:
                deadline = time.monotonic() + dc["max_elapsed_time"]
        if remaining == 0:
            obj.read = None
            return
        stream_id = rd.stream_id if rd.stream_id else xrce.STREAM_RELIABLE
        obj.read = {"request_id": rd.request_id, "stream_id": stream_id,
                    "remaining": remaining, "deadline": deadline}
        ctx.after_ack.append(lambda: self._flush_pending(ctx.client, obj))

    def _flush_pending(self, client, obj):
        while obj.pending and obj.read is not None:
            self._deliver(client, obj, obj.pending.popleft())

    # -- services ---------------------------------------------------------------------------
    def _reply_from_client(self, replier, user):
        identity = bytes(user[:xrce.SAMPLE_IDENTITY_SIZE])
        call = self._calls.pop(identity, None)
        if call is None:
            self._note("reply on %s with an identity no call is waiting for"
                       % replier.info.get("service"))
            return
        call.reply = bytes(user[xrce.SAMPLE_IDENTITY_SIZE:])
        call.finished = time.monotonic()

    def _request_from_client(self, client, requester, request_id, user, ctx):
        service = requester.info.get("service")
        self._requests.setdefault(service, collections.deque(maxlen=SAMPLE_BUFFER)).append(
            (requester.info.get("request_type"), bytes(user)))
        served = self._served.get(service)
        if served is None:
            self._note("request on %s, which the test does not serve" % service)
            return
        body = served
        inner = xrce.object_id_bytes(request_id) + xrce.object_id_bytes(requester.id)
        ctx.after_ack.append(lambda: self._deliver(client, requester, inner + body))

    def _next_identity(self):
        self._call_seq += 1
        return AGENT_GUID_PREFIX + AGENT_ENTITY + struct.pack("<iI", self._call_seq >> 32,
                                                              self._call_seq & 0xFFFFFFFF)

    # -- name resolution --------------------------------------------------------------------
    def _iter_objects(self, kind):
        for client in self._clients.values():
            for obj in client.objects.values():
                if obj.kind == kind:
                    yield client, obj

    @staticmethod
    def _matches(name, ros_name, dds_names, namespace, exact_only):
        if name.startswith(("rt/", "rq/", "rr/")):
            return name in dds_names
        if name.startswith("/"):
            return ros_name == name
        if exact_only:  # relative to the node's namespace, as ROS resolves it
            return namespace is not None and ros_name == namespace.rstrip("/") + "/" + name
        return ros_name == "/" + name or ros_name.endswith("/" + name)

    def _resolve(self, candidates, name, what):
        """candidates: iterable of (ros_name, dds_names, namespace, value). Returns the values
        of the one ROS name that `name` means; a relative name is first taken relative to the
        node's namespace, then as the tail of a name."""
        candidates = list(candidates)
        for exact_only in (True, False):
            found = {}
            for ros_name, dds_names, namespace, value in candidates:
                if ros_name is not None and self._matches(name, ros_name, dds_names, namespace,
                                                          exact_only):
                    found.setdefault(ros_name, []).append(value)
            if len(found) > 1:
                raise AgentError("%s name %r is ambiguous: %s"
                                 % (what, name, ", ".join(sorted(found))))
            if found:
                return next(iter(found.values()))
        return None

    def _namespace(self, client, obj):
        full = self._participant_name(client, obj)
        if full is None:
            return None
        ns = full.rpartition("/")[0]
        return ns if ns else "/"

    def _topic_candidates(self, kind):
        for client, obj in self._iter_objects(kind):
            dds = self._topic_of(client, obj)[0]
            if dds:
                yield (dds[2:] if dds.startswith("rt/") else dds), {dds}, \
                    self._namespace(client, obj), (client, obj, dds)

    def _service_candidates(self, kind):
        for client, obj in self._iter_objects(kind):
            info = obj.info
            dds = {info.get("request_topic"), info.get("reply_topic")}
            yield info.get("service"), dds, self._namespace(client, obj), (client, obj)

    def _wait(self, fn, timeout, what):
        """Runs fn under the lock until it returns something not None, or times out."""
        deadline = time.monotonic() + (5.0 if timeout is None else timeout)
        with self._cond:
            while True:
                value = fn()
                if value is not None:
                    return value
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AgentTimeout("timeout: %s" % what)
                self._cond.wait(min(left, 0.05))

    # -- test API: sessions and entities ----------------------------------------------------
    def wait_client(self, timeout=10.0, after=-1):
        def find():
            best = None
            for c in self._clients.values():
                if c.number > after and (best is None or c.number > best.number):
                    best = c
            return best
        c = self._wait(find, timeout, "no client created a session with the agent on "
                       "127.0.0.1:%d" % self.port)
        return {"client_key": c.key_hex, "session_id": c.session_id, "mtu": c.mtu,
                "number": c.number}

    def status(self):
        with self._lock:
            now = time.monotonic()
            out = {k: self.counters.get(k, 0) for k in (
                "datagrams_in", "datagrams_out", "dropped_in", "dropped_out", "pings_answered",
                "pings_ignored", "malformed", "timestamps", "reassembled", "fragmented_out",
                "samples_in", "data_out", "retransmit_requests", "unknown_session",
                "internal_errors")}
            out["sessions"] = [{"client_key": c.key_hex, "session_id": c.session_id,
                                "number": c.number, "alive": c.alive(now)}
                               for c in self._clients.values()]
            out["session_count"] = self._session_count
            out["warnings"] = list(self.warnings)
            return out

    def entities(self):
        with self._lock:
            return self._entities()

    def _participant_name(self, client, obj):
        while obj is not None and obj.kind != xrce.OBJK_PARTICIPANT:
            obj = client.objects.get(obj.parent)
        return obj.info.get("participant_name") if obj is not None else None

    def _entities(self):
        out = {k: [] for k in ("participants", "publications", "subscriptions", "services",
                               "clients", "objects")}
        for client in self._clients.values():
            for obj in sorted(client.objects.values(), key=lambda o: o.id):
                base = {"id": obj.id, "client_key": client.key_hex}
                out["objects"].append(dict(base, kind=xrce.KIND_NAMES.get(obj.kind, "?"),
                                           parent=obj.parent, representation={
                                               1: "reference", 2: "xml", 3: "binary"}.get(
                                               obj.format)))
                if obj.kind == xrce.OBJK_PARTICIPANT:
                    full = obj.info.get("participant_name") or ""
                    ns, _, name = full.rpartition("/")
                    out["participants"].append(dict(base, participant_name=full, name=name,
                                                    namespace=ns if ns else "/",
                                                    domain=obj.domain))
                elif obj.kind in (xrce.OBJK_DATAWRITER, xrce.OBJK_DATAREADER):
                    dds, type_name = self._topic_of(client, obj)
                    entry = dict(base, topic=dds[2:] if dds and dds.startswith("rt/") else dds,
                                 dds_topic=dds, type=type_name, qos=obj.info.get("qos"),
                                 participant=self._participant_name(client, obj))
                    if obj.kind == xrce.OBJK_DATAWRITER:
                        out["publications"].append(entry)
                    else:
                        out["subscriptions"].append(dict(entry, **self._read_info(obj)))
                elif obj.kind in (xrce.OBJK_REPLIER, xrce.OBJK_REQUESTER):
                    entry = dict(base, participant=self._participant_name(client, obj),
                                 **{k: obj.info.get(k) for k in (
                                     "service", "request_type", "reply_type", "request_topic",
                                     "reply_topic")})
                    entry.update(self._read_info(obj))
                    out["services" if obj.kind == xrce.OBJK_REPLIER else "clients"].append(entry)
        return out

    @staticmethod
    def _read_info(obj):
        stream = None
        if obj.read is not None:
            stream = "reliable" if obj.read["stream_id"] >= 0x80 else "best_effort"
        return {"reading": obj.read is not None, "stream": stream}

    # -- test API: topics -------------------------------------------------------------------
    def _sample_topic(self, topic):
        """The DDS topic a name means among the client's publications and received samples."""
        cands = list(self._topic_candidates(xrce.OBJK_DATAWRITER))
        for dds in self._samples:
            cands.append((dds[2:] if dds.startswith("rt/") else dds, {dds}, None,
                          (None, None, dds)))
        values = self._resolve(cands, topic, "topic")
        return values[0][2] if values else None

    def take(self, topic, timeout=5.0, fresh=False):
        with self._lock:
            if fresh:
                dds = self._sample_topic(topic)
                if dds in self._samples:
                    self._samples[dds].clear()

        def find():
            dds = self._sample_topic(topic)
            buf = self._samples.get(dds) if dds else None
            if buf:
                return dds, buf.popleft()
            return None
        dds, (when, type_name, raw) = self._wait(
            find, timeout, "no sample on topic %r" % topic)
        return {"topic": dds, "type": type_name, "time": when,
                "message": self._decode(type_name, raw, dds)}

    def _decode(self, type_name, raw, where):
        if not type_name:
            raise AgentError("%s has no type name (created by reference?)" % where)
        try:
            return self.types.decode(type_name, raw)
        except (rosidl.IdlError, rosidl.CdrError) as e:
            raise AgentError("%s: cannot decode %s: %s" % (where, type_name, e))

    def _encode(self, type_name, value, where):
        try:
            return self.types.encode(type_name, value)
        except (rosidl.IdlError, rosidl.CdrError) as e:
            raise AgentError("%s: cannot encode %s: %s" % (where, type_name, e))

    def sample_times(self, topic):
        with self._lock:
            dds = self._sample_topic(topic)
            times = list(self._times.get(dds, [])) if dds else []
            return {"topic": dds, "times": times, "count": len(times)}

    def clear(self, topic):
        with self._lock:
            dds = self._sample_topic(topic)
            if dds:
                self._samples.get(dds, collections.deque()).clear()
                self._times.pop(dds, None)

    def publish(self, topic, message, timeout=5.0, pad=False):
        """Delivers a message to the client's readers of `topic`. pad=True appends the zero
        bytes a DDS peer's RTPS layer adds up to a multiple of 4."""
        def find():
            return self._resolve(self._topic_candidates(xrce.OBJK_DATAREADER), topic, "topic")
        readers = self._wait(find, timeout, "the client has no subscription on %r" % topic)
        with self._lock:
            client, obj, dds = readers[0]
            type_name = self._topic_of(client, obj)[1]
            user = self._encode(type_name, message, dds)
            if pad:
                user += b"\0" * ((-len(user)) % 4)
            for client, obj, _ in readers:
                self._deliver(client, obj, user)
            return {"delivered": len(readers), "topic": dds}

    # -- test API: services -----------------------------------------------------------------
    def _find_replier(self, service, timeout):
        def find():
            found = self._resolve(self._service_candidates(xrce.OBJK_REPLIER), service,
                                  "service")
            return self._best(found) if found else None
        return self._wait(find, timeout, "the client offers no service %r" % service)

    @staticmethod
    def _best(found):
        """Of several objects with one name (left over from earlier sessions), the one that
        reads, of the newest session, created last."""
        return max(found, key=lambda co: (co[1].read is not None, co[0].number, co[1].serial))

    def call_async(self, service, request, timeout=5.0):
        client, replier = self._find_replier(service, timeout)
        with self._lock:
            info = replier.info
            body = self._encode(info.get("request_type"), request, info.get("service"))
            identity = self._next_identity()
            call = _Call(info.get("service"), info.get("reply_type"), identity)
            self._calls[identity] = call
            self._deliver(client, replier, identity + body)
            return call

    def wait_call(self, call, timeout=5.0):
        self._wait(lambda: call if call.reply is not None else None, timeout,
                   "no reply from service %r" % call.service)
        return self._decode(call.reply_type, call.reply, call.service)

    def call(self, service, request=None, timeout=5.0):
        start = time.monotonic()
        call = self.call_async(service, request or {}, timeout)
        left = max(0.0, timeout - (time.monotonic() - start))
        try:
            return self.wait_call(call, left)
        finally:
            with self._lock:
                self._calls.pop(call.identity, None)

    def serve(self, service, response):
        """Answers the client's requests on `service` (its REQUESTER) with `response`."""
        client, requester = self._best(self._wait(
            lambda: self._resolve(self._service_candidates(xrce.OBJK_REQUESTER), service,
                                  "service"), 5.0, "the client has no service client %r" % service))
        with self._lock:
            info = requester.info
            self._served[info.get("service")] = self._encode(info.get("reply_type"), response,
                                                             info.get("service"))

    def take_request(self, service, timeout=5.0):
        def find():
            found = self._resolve(self._service_candidates(xrce.OBJK_REQUESTER), service,
                                  "service")
            if not found:
                return None
            name = found[0][1].info.get("service")
            queue = self._requests.get(name)
            return queue.popleft() if queue else None
        type_name, raw = self._wait(find, timeout, "no request on service %r" % service)
        return {"request": self._decode(type_name, raw, service)}

    # -- test API: actions ------------------------------------------------------------------
    def _action(self, action, timeout):
        suffix = "/_action/send_goal"

        def find():
            cands = []
            for ros, dds, namespace, value in self._service_candidates(xrce.OBJK_REPLIER):
                if ros and ros.endswith(suffix):
                    cands.append((ros[:-len(suffix)], set(), namespace, ros[:-len(suffix)]))
            found = self._resolve(cands, action, "action")
            return found[0] if found else None
        return self._wait(find, timeout, "the client offers no action %r" % action)

    def send_goal(self, action, goal, timeout=5.0, goal_id=None):
        start = time.monotonic()
        name = self._action(action, timeout)
        gid = bytes.fromhex(goal_id) if goal_id else os.urandom(16)
        if len(gid) != 16:
            raise AgentError("a goal id is 16 bytes (32 hex digits), got %d" % len(gid))
        call = self.call_async(name + "/_action/send_goal",
                               {"goal_id": {"uuid": list(gid)}, "goal": goal},
                               max(0.0, timeout - (time.monotonic() - start)))
        with self._lock:
            self._goals[gid.hex()] = {"action": name, "send": call, "result": None}
        return dict(self.goal_response(gid.hex(), max(0.0, timeout - (time.monotonic() - start))),
                    goal_id=gid.hex())

    def _goal(self, goal_id):
        with self._lock:
            goal = self._goals.get(goal_id)
        if goal is None:
            raise AgentError("unknown goal id %r (send it with send_goal first)" % goal_id)
        return goal

    def goal_response(self, goal_id, timeout=5.0):
        goal = self._goal(goal_id)
        try:
            rsp = self.wait_call(goal["send"], timeout)
        except AgentTimeout as e:
            err = AgentTimeout("%s (goal %s)" % (e, goal_id))
            err.goal_id = goal_id
            raise err
        call = goal["send"]
        return {"goal_id": goal_id, "accepted": rsp["accepted"], "stamp": rsp["stamp"],
                "time": call.finished - call.started}

    def feedback(self, goal_id, timeout=5.0, fresh=False):
        goal = self._goal(goal_id)
        topic = "rt" + goal["action"] + "/_action/feedback"
        uuid = list(bytes.fromhex(goal_id))
        if fresh:
            with self._lock:
                self._drop_feedback(topic, uuid)

        def find():
            buf = self._samples.get(topic)
            if not buf:
                return None
            for i, (when, type_name, raw) in enumerate(buf):
                msg = self._decode(type_name, raw, topic)
                if msg["goal_id"]["uuid"] == uuid:
                    del buf[i]
                    return msg
            return None
        msg = self._wait(find, timeout, "no feedback for goal %s" % goal_id)
        return {"feedback": msg["feedback"]}

    def _drop_feedback(self, topic, uuid):
        buf = self._samples.get(topic)
        if not buf:
            return
        keep = [s for s in buf if self._decode(s[1], s[2], topic)["goal_id"]["uuid"] != uuid]
        buf.clear()
        buf.extend(keep)

    def result(self, goal_id, timeout=5.0):
        goal = self._goal(goal_id)
        start = time.monotonic()
        if goal["result"] is None:
            goal["result"] = self.call_async(goal["action"] + "/_action/get_result",
                                             {"goal_id": {"uuid": list(bytes.fromhex(goal_id))}},
                                             timeout)
        left = max(0.0, timeout - (time.monotonic() - start))
        rsp = self.wait_call(goal["result"], left)
        return {"status": rsp["status"], "result": rsp["result"]}

    def cancel(self, goal_id, timeout=5.0):
        goal = self._goal(goal_id)
        rsp = self.call(goal["action"] + "/_action/cancel_goal",
                        {"goal_info": {"goal_id": {"uuid": list(bytes.fromhex(goal_id))}}},
                        timeout)
        return {"return_code": rsp["return_code"],
                "goals_canceling": [{"goal_id": bytes(g["goal_id"]["uuid"]).hex(),
                                     "stamp": g["stamp"]} for g in rsp["goals_canceling"]]}

    # -- test API: misbehaviour -------------------------------------------------------------
    def set_pings(self, on):
        with self._lock:
            self.pings_enabled = bool(on)

    def set_clock_offset(self, seconds):
        """Moves the clock that TIMESTAMP answers read by `seconds` (a clock step of the agent)."""
        with self._lock:
            self.clock_offset_ns = int(seconds * 1e9)

    def set_drop(self, on, probability=1.0, direction="both", sessionless=True):
        with self._lock:
            p = float(probability) if on else 0.0
            if not 0.0 <= p <= 1.0:
                raise AgentError("drop probability must be within 0..1, got %r" % probability)
            self.drop_sessionless = bool(sessionless)
            for d in self._directions(direction):
                self.drop[d] = p

    def set_delay(self, ms, direction="out"):
        with self._lock:
            if ms < 0:
                raise AgentError("delay must not be negative")
            for d in self._directions(direction):
                self.delay[d] = ms / 1000.0

    @staticmethod
    def _directions(direction):
        if direction == "both":
            return ("in", "out")
        if direction in ("in", "out"):
            return (direction,)
        raise AgentError("direction must be 'in', 'out' or 'both', got %r" % direction)

    def disappear(self):
        """Stops answering and forgets every session, as an agent that died."""
        with self._lock:
            self.silent = True
            self._clients.clear()
            self._by_endpoint.clear()
            self._timers = []
            self._calls.clear()
            self._note("agent disappeared")

    def reappear(self):
        with self._lock:
            self.silent = False
            self._note("agent reappeared (knows no session)")
