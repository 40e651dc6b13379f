"""XRCE-DDS wire format: message and submessage framing, payload types, entity representations."""

import struct
import xml.etree.ElementTree as ET

# Submessage ids
CREATE_CLIENT = 0
CREATE = 1
GET_INFO = 2
DELETE = 3
STATUS_AGENT = 4
STATUS = 5
INFO = 6
WRITE_DATA = 7
READ_DATA = 8
DATA = 9
ACKNACK = 10
HEARTBEAT = 11
RESET = 12
FRAGMENT = 13
TIMESTAMP = 14
TIMESTAMP_REPLY = 15
PERFORMANCE = 255

SUBMESSAGE_NAMES = {
    0: "CREATE_CLIENT", 1: "CREATE", 2: "GET_INFO", 3: "DELETE", 4: "STATUS_AGENT",
    5: "STATUS", 6: "INFO", 7: "WRITE_DATA", 8: "READ_DATA", 9: "DATA", 10: "ACKNACK",
    11: "HEARTBEAT", 12: "RESET", 13: "FRAGMENT", 14: "TIMESTAMP", 15: "TIMESTAMP_REPLY",
    255: "PERFORMANCE",
}

FLAG_LE = 0x01
FLAG_REUSE = 0x02
FLAG_REPLACE = 0x04
FLAG_LAST_FRAGMENT = 0x02
FORMAT_MASK = 0x0E

SESSION_NONE_WITH_KEY = 0x00
SESSION_NONE_WITHOUT_KEY = 0x80
STREAM_NONE = 0x00
STREAM_BEST_EFFORT = 0x01
STREAM_RELIABLE = 0x80

# Object kinds (low nibble of an object id)
OBJK_INVALID = 0x0
OBJK_PARTICIPANT = 0x1
OBJK_TOPIC = 0x2
OBJK_PUBLISHER = 0x3
OBJK_SUBSCRIBER = 0x4
OBJK_DATAWRITER = 0x5
OBJK_DATAREADER = 0x6
OBJK_REQUESTER = 0x7
OBJK_REPLIER = 0x8
OBJK_TYPE = 0xA
OBJK_QOSPROFILE = 0xB
OBJK_APPLICATION = 0xC
OBJK_AGENT = 0xD
OBJK_CLIENT = 0xE
OBJK_OTHER = 0xF

KIND_NAMES = {
    0x1: "participant", 0x2: "topic", 0x3: "publisher", 0x4: "subscriber", 0x5: "datawriter",
    0x6: "datareader", 0x7: "requester", 0x8: "replier", 0xA: "type", 0xB: "qosprofile",
    0xC: "application", 0xD: "agent", 0xE: "client", 0xF: "other",
}

OBJECT_ID_AGENT = 0xFFFD
OBJECT_ID_CLIENT = 0xFFFE

REPR_BY_REFERENCE = 0x01
REPR_AS_XML_STRING = 0x02
REPR_IN_BINARY = 0x03

# Status codes
STATUS_OK = 0x00
STATUS_OK_MATCHED = 0x01
STATUS_ERR_DDS_ERROR = 0x80
STATUS_ERR_MISMATCH = 0x81
STATUS_ERR_ALREADY_EXISTS = 0x82
STATUS_ERR_DENIED = 0x83
STATUS_ERR_UNKNOWN_REFERENCE = 0x84
STATUS_ERR_INVALID_DATA = 0x85
STATUS_ERR_INCOMPATIBLE = 0x86
STATUS_ERR_RESOURCES = 0x87

XRCE_COOKIE = b"XRCE"
XRCE_VERSION = b"\x01\x00"
XRCE_VENDOR = b"\x01\x0f"
INFO_ACTIVITY = 0x02

# EndpointQosFlags
QOS_RELIABLE = 0x01
QOS_KEEP_LAST = 0x02
QOS_OWNERSHIP_EXCLUSIVE = 0x04
QOS_TRANSIENT_LOCAL = 0x08
QOS_TRANSIENT = 0x10
QOS_PERSISTENT = 0x20

SAMPLE_IDENTITY_SIZE = 24


class Malformed(Exception):
    """Bytes that do not form a valid XRCE message or payload."""


# -- sequence numbers (16-bit serial arithmetic) ---------------------------------------------
def seq_add(a, n):
    return (a + n) & 0xFFFF


def seq_diff(a, b):
    """How far a is ahead of b (mod 65536)."""
    return (a - b) & 0xFFFF


def seq_lt(a, b):
    return 0 < seq_diff(b, a) < 0x8000


# -- message header -------------------------------------------------------------------------
class Header:
    def __init__(self, session_id, stream_id, seq, key=None):
        self.session_id = session_id
        self.stream_id = stream_id
        self.seq = seq
        self.key = key if session_id < 0x80 else None

    @property
    def size(self):
        return 8 if self.session_id < 0x80 else 4

    def pack(self):
        data = struct.pack("<BBH", self.session_id, self.stream_id, self.seq)
        if self.session_id < 0x80:
            data += bytes(self.key or b"\0\0\0\0")
        return data

    @classmethod
    def parse(cls, data):
        if len(data) < 4:
            raise Malformed("datagram of %d bytes is shorter than a message header" % len(data))
        sid, stream, seq = struct.unpack_from("<BBH", data, 0)
        key = None
        if sid < 0x80:
            if len(data) < 8:
                raise Malformed("message header with client key truncated")
            key = bytes(data[4:8])
        return cls(sid, stream, seq, key)

    def __repr__(self):
        return "Header(session=0x%02x stream=0x%02x seq=%d key=%s)" % (
            self.session_id, self.stream_id, self.seq, self.key.hex() if self.key else None)


class Submessage:
    def __init__(self, sub_id, flags, payload, offset=0):
        self.id = sub_id
        self.flags = flags
        self.payload = bytes(payload)
        self.offset = offset  # of the submessage header within the message

    @property
    def endian(self):
        return "<" if self.flags & FLAG_LE else ">"

    def __repr__(self):
        return "%s(flags=0x%02x,len=%d)@%d" % (SUBMESSAGE_NAMES.get(self.id, self.id),
                                               self.flags, len(self.payload), self.offset)


def split_submessages(data, start, reassembled=False):
    """Like parse_submessages, but returns (the valid leading submessages, error text or None)."""
    subs = []
    off = start
    n = len(data)
    while True:
        off += (-off) % 4
        if n - off < 4:
            return subs, None
        sub_id, flags, length = struct.unpack_from("<BBH", data, off)
        if reassembled and sub_id == WRITE_DATA and length == 0:
            length = n - off - 4
        if off + 4 + length > n:
            return subs, ("submessage %s at %d claims %d bytes, only %d left"
                          % (SUBMESSAGE_NAMES.get(sub_id, sub_id), off, length, n - off - 4))
        subs.append(Submessage(sub_id, flags, data[off + 4:off + 4 + length], off))
        off += 4 + length


def parse_submessages(data, start, reassembled=False):
    """Splits the submessages of a message starting at `start`; trailing padding is ignored.

    In a reassembled message a WRITE_DATA of length 0 is one whose length did not fit the
    16-bit field: it runs to the end of the message. Raises Malformed on a broken one.
    """
    subs, error = split_submessages(data, start, reassembled)
    if error:
        raise Malformed(error)
    return subs


def parse_message(data):
    header = Header.parse(data)
    return header, parse_submessages(data, header.size)


def pack_submessage(sub_id, flags, payload):
    if len(payload) > 0xFFFF:
        raise ValueError("submessage payload of %d bytes does not fit a length field"
                         % len(payload))
    return struct.pack("<BBH", sub_id, flags, len(payload)) + bytes(payload)


def build_message(header, submessages):
    """header + each (id, flags, payload), every submessage header 4-aligned, no trailing pad."""
    out = bytearray(header.pack())
    for sub_id, flags, payload in submessages:
        out.extend(b"\0" * ((-len(out)) % 4))
        out.extend(pack_submessage(sub_id, flags, payload))
    return bytes(out)


# -- payload reader/writer (alignment relative to the payload start) ------------------------
class PayloadReader:
    def __init__(self, data, endian="<", origin=0):
        self.data = bytes(data)
        self.e = endian
        self.pos = 0
        self.origin = origin  # offset of data[0] from the alignment origin

    def align(self, size):
        self.pos += (-(self.pos + self.origin)) % size

    def raw(self, n):
        if self.pos + n > len(self.data):
            raise Malformed("payload truncated at %d (need %d more bytes)" % (self.pos, n))
        v = self.data[self.pos:self.pos + n]
        self.pos += n
        return v

    def get(self, fmt, size):
        self.align(size)
        (v,) = struct.unpack(self.e + fmt, self.raw(size))
        return v

    def u8(self):
        return self.raw(1)[0]

    def bool(self):
        return self.raw(1)[0] != 0

    def u16(self):
        return self.get("H", 2)

    def i16(self):
        return self.get("h", 2)

    def u32(self):
        return self.get("I", 4)

    def i32(self):
        return self.get("i", 4)

    def string(self):
        n = self.u32()
        if n == 0:
            return ""
        data = self.raw(n)
        return data.rstrip(b"\0").decode("utf-8", errors="replace") if data[-1:] == b"\0" \
            else data.decode("utf-8", errors="replace")

    def optional(self, fn):
        return fn() if self.bool() else None

    def remaining(self):
        return self.data[self.pos:]


class PayloadWriter:
    def __init__(self, endian="<"):
        self.buf = bytearray()
        self.e = endian

    def align(self, size):
        self.buf.extend(b"\0" * ((-len(self.buf)) % size))

    def raw(self, data):
        self.buf.extend(data)
        return self

    def put(self, fmt, size, v):
        self.align(size)
        self.buf.extend(struct.pack(self.e + fmt, v))
        return self

    def u8(self, v):
        return self.raw(bytes([v & 0xFF]))

    def bool(self, v):
        return self.u8(1 if v else 0)

    def u16(self, v):
        return self.put("H", 2, v)

    def i16(self, v):
        return self.put("h", 2, v)

    def u32(self, v):
        return self.put("I", 4, v)

    def i32(self, v):
        return self.put("i", 4, v)

    def string(self, s):
        data = s.encode("utf-8") + b"\0"
        self.u32(len(data))
        return self.raw(data)

    def bytes(self):
        return bytes(self.buf)


# -- small payloads --------------------------------------------------------------------------
def object_id(data):
    return (data[0] << 8) | data[1]


def object_id_bytes(oid):
    return bytes([(oid >> 8) & 0xFF, oid & 0xFF])


def make_object_id(index, kind):
    return ((index << 4) | kind) & 0xFFFF


def status_payload(request_id, oid, status, impl=0):
    return object_id_bytes(request_id) + object_id_bytes(oid) + bytes([status, impl])


def status_agent_payload(status, impl=0):
    return bytes([status, impl]) + XRCE_COOKIE + XRCE_VERSION + XRCE_VENDOR + b"\0"


def info_payload(request_id, oid, impl_status, endian="<"):
    w = PayloadWriter(endian)
    w.raw(object_id_bytes(request_id) + object_id_bytes(oid))
    w.u8(STATUS_OK).u8(impl_status)
    w.bool(True).u8(OBJK_AGENT)  # config: an AGENT representation
    w.raw(XRCE_COOKIE + XRCE_VERSION + XRCE_VENDOR).bool(False)
    w.bool(True).u8(OBJK_AGENT)  # activity: AGENT
    w.i16(1)  # availability
    w.u32(0)  # no transport addresses
    return w.bytes()


def acknack_payload(first_unacked, bitmap, stream_id, endian="<"):
    w = PayloadWriter(endian).u16(first_unacked)
    return w.raw(bytes([(bitmap >> 8) & 0xFF, bitmap & 0xFF])).u8(stream_id).bytes()


def parse_acknack(sub):
    r = PayloadReader(sub.payload, sub.endian)
    first = r.u16()
    b = r.raw(2)
    return first, (b[0] << 8) | b[1], r.u8()


def heartbeat_payload(first, last, stream_id, endian="<"):
    return PayloadWriter(endian).u16(first).u16(last).u8(stream_id).bytes()


def parse_heartbeat(sub):
    r = PayloadReader(sub.payload, sub.endian)
    return r.u16(), r.u16(), r.u8()


def time_payload(ns, endian="<"):
    return PayloadWriter(endian).i32(ns // 1_000_000_000).u32(ns % 1_000_000_000).bytes()


def parse_time(r):
    return r.i32() * 1_000_000_000 + r.u32()


class CreateClient:
    def __init__(self, sub):
        r = PayloadReader(sub.payload, sub.endian)
        self.cookie = r.raw(4)
        self.version = r.raw(2)
        self.vendor = r.raw(2)
        self.key = r.raw(4)
        self.session_id = r.u8()
        self.properties = {}
        if r.bool():
            for _ in range(r.u32()):
                name = r.string()
                self.properties[name] = r.string()
        self.mtu = r.u16()


class ReadData:
    def __init__(self, sub):
        r = PayloadReader(sub.payload, sub.endian)
        self.request_id = object_id(r.raw(2))
        self.object_id = object_id(r.raw(2))
        self.stream_id = r.u8()
        self.data_format = r.u8()
        self.content_filter = r.optional(r.string)
        self.delivery_control = None
        if r.bool():
            self.delivery_control = {
                "max_samples": r.u16(),
                "max_elapsed_time": r.u16(),
                "max_bytes_per_second": r.u16(),
                "min_pace_period": r.u16(),
            }

    @property
    def is_cancel(self):
        dc = self.delivery_control
        return self.stream_id == 0 and (dc is None or not any(dc.values()))


# -- CREATE ---------------------------------------------------------------------------------
class Create:
    """A CREATE payload: object id, representation, and the kind-specific tail."""

    def __init__(self, sub):
        r = PayloadReader(sub.payload, sub.endian)
        self.endian = sub.endian
        self.reuse = bool(sub.flags & FLAG_REUSE)
        self.replace = bool(sub.flags & FLAG_REPLACE)
        self.request_id = object_id(r.raw(2))
        raw_oid = object_id(r.raw(2))
        self.kind = r.u8()
        # the object id's kind nibble follows the representation, as the reference agent does
        self.object_id = (raw_oid & 0xFFF0) | (self.kind & 0x0F)
        self.format = None
        self.data = b""
        self.parent = None
        self.domain = None
        if self.kind in (OBJK_AGENT, OBJK_CLIENT, OBJK_OTHER, OBJK_INVALID):
            raise Malformed("cannot create an object of kind 0x%x" % self.kind)
        self.format = r.u8()
        if self.format not in (REPR_BY_REFERENCE, REPR_AS_XML_STRING, REPR_IN_BINARY):
            raise Malformed("unknown representation format 0x%02x" % self.format)
        n = r.u32()
        self.data = r.raw(n)
        if self.kind == OBJK_PARTICIPANT:
            self.domain = r.i16()
        elif self.kind in (OBJK_TOPIC, OBJK_PUBLISHER, OBJK_SUBSCRIBER, OBJK_DATAWRITER,
                           OBJK_DATAREADER, OBJK_REQUESTER, OBJK_REPLIER):
            self.parent = object_id(r.raw(2))

    @property
    def text(self):
        return self.data.rstrip(b"\0").decode("utf-8", errors="replace")

    def describe(self):
        """Decodes the representation into a dict of names, types and QoS."""
        if self.format == REPR_IN_BINARY:
            return decode_binary(self.kind, self.data, self.endian)
        if self.format == REPR_AS_XML_STRING:
            return decode_xml(self.kind, self.text)
        return {"reference": self.text}


def _qos_dict(flags, depth):
    if flags & QOS_PERSISTENT:
        durability = "persistent"
    elif flags & QOS_TRANSIENT:
        durability = "transient"
    elif flags & QOS_TRANSIENT_LOCAL:
        durability = "transient_local"
    else:
        durability = "volatile"
    return {
        "reliability": "reliable" if flags & QOS_RELIABLE else "best_effort",
        "history": "keep_last" if flags & QOS_KEEP_LAST else "keep_all",
        "depth": depth,
        "durability": durability,
        "flags": flags,
    }


def decode_binary(kind, data, endian="<"):
    r = PayloadReader(data, endian)
    if kind == OBJK_PARTICIPANT:
        domain_ref = r.optional(r.string)
        name = r.optional(r.string)
        return {"domain_reference": domain_ref, "participant_name": name}
    if kind == OBJK_TOPIC:
        name = r.string()
        type_ref = r.optional(r.string)
        type_name = r.optional(r.string)
        return {"topic": name, "type": type_name, "type_reference": type_ref}
    if kind in (OBJK_PUBLISHER, OBJK_SUBSCRIBER):
        return {"name": r.optional(r.string)}
    if kind in (OBJK_DATAWRITER, OBJK_DATAREADER):
        topic = object_id(r.raw(2))
        qos = None
        if r.bool():
            flags = r.u16()
            depth = r.optional(r.u16)
            r.optional(r.u32)  # deadline ms
            r.optional(r.u32)  # lifespan ms
            if r.bool():  # user data
                r.raw(r.u32())
            qos = _qos_dict(flags, depth)
        return {"topic_id": topic, "qos": qos}
    if kind in (OBJK_REQUESTER, OBJK_REPLIER):
        service = r.string()
        req_type = r.string()
        rep_type = r.string()
        req_topic = r.optional(r.string)
        rep_topic = r.optional(r.string)
        return {"service": service, "request_type": req_type, "reply_type": rep_type,
                "request_topic": req_topic, "reply_topic": rep_topic}
    return {}


def _find_text(root, *paths):
    for path in paths:
        el = root.find(path)
        if el is not None and el.text:
            return el.text.strip()
    return None


def decode_xml(kind, text):
    """Pulls names and types out of the XML representations (profile-like XML)."""
    if not text.strip():
        return {}
    try:
        root = ET.fromstring(text)
    except ET.ParseError as e:
        raise Malformed("XML representation does not parse: %s" % e)
    if kind == OBJK_PARTICIPANT:
        return {"participant_name": _find_text(root, ".//rtps/name", ".//name")}
    if kind == OBJK_TOPIC:
        return {"topic": _find_text(root, ".//name"), "type": _find_text(root, ".//dataType")}
    if kind in (OBJK_DATAWRITER, OBJK_DATAREADER):
        rel = _find_text(root, ".//reliability/kind")
        qos = None
        if rel:
            flags = QOS_RELIABLE if "RELIABLE" in rel.upper() else 0
            qos = _qos_dict(flags | QOS_KEEP_LAST, None)
        return {"topic": _find_text(root, ".//topic/name"),
                "type": _find_text(root, ".//topic/dataType"), "qos": qos}
    if kind in (OBJK_REQUESTER, OBJK_REPLIER):
        el = root if root.get("service_name") else root.find(".//*[@service_name]")
        attrs = el.attrib if el is not None else {}
        return {"service": attrs.get("service_name"), "request_type": attrs.get("request_type"),
                "reply_type": attrs.get("reply_type"),
                "request_topic": _find_text(root, ".//request_topic_name"),
                "reply_topic": _find_text(root, ".//reply_topic_name")}
    return {}


# -- entity representations built by a client (used by the self-tests) ----------------------
def participant_blob(name, endian="<"):
    w = PayloadWriter(endian).bool(False).bool(True)
    return w.string(name).bytes()


def topic_blob(name, type_name, endian="<"):
    w = PayloadWriter(endian).string(name).bool(False).bool(True)
    return w.string(type_name).bytes()


def endpoint_blob(topic_id, flags, depth=None, reader=False, endian="<"):
    w = PayloadWriter(endian).raw(object_id_bytes(topic_id)).bool(True).u16(flags)
    w.bool(depth is not None)
    if depth is not None:
        w.u16(depth)
    w.bool(False).bool(False).bool(False)
    w.bool(False)
    if reader:
        w.bool(False)
    return w.bytes()


def service_blob(service, req_type, rep_type, req_topic, rep_topic, endian="<"):
    w = PayloadWriter(endian).string(service).string(req_type).string(rep_type)
    w.bool(True).string(req_topic).bool(True).string(rep_topic)
    return w.bytes()


def create_payload(request_id, oid, kind, data, parent=None, domain=None,
                   fmt=REPR_IN_BINARY, endian="<"):
    w = PayloadWriter(endian).raw(object_id_bytes(request_id) + object_id_bytes(oid))
    w.u8(kind).u8(fmt).u32(len(data)).raw(data)
    if kind == OBJK_PARTICIPANT:
        w.i16(domain or 0)
    elif parent is not None:
        w.raw(object_id_bytes(parent))
    return w.bytes()


def read_data_payload(request_id, oid, stream_id, max_samples=0xFFFF, endian="<"):
    w = PayloadWriter(endian).raw(object_id_bytes(request_id) + object_id_bytes(oid))
    w.u8(stream_id).u8(0).bool(False).bool(True)
    return w.u16(max_samples).u16(0).u16(0).u16(0).bytes()
