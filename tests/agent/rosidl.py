"""ROS 2 interface definitions (.msg/.srv/.action) and their CDR (XCDR1, little endian) codec.

Messages are dicts keyed by field name. The codec works on the CDR body only (no encapsulation
header); the alignment origin is the first byte of the body.
"""

import os
import re
import struct

PRIMITIVES = {
    # name: (struct format, size)
    "bool": ("?", 1),
    "byte": ("B", 1),
    "char": ("B", 1),
    "int8": ("b", 1),
    "uint8": ("B", 1),
    "int16": ("h", 2),
    "uint16": ("H", 2),
    "int32": ("i", 4),
    "uint32": ("I", 4),
    "int64": ("q", 8),
    "uint64": ("Q", 8),
    "float32": ("f", 4),
    "float64": ("d", 8),
}
# How JSON callers write the floats JSON cannot carry.
NON_FINITE = {"nan": float("nan"), "inf": float("inf"), "-inf": float("-inf")}
# Arrays of these travel as raw bytes and are exchanged as lists of integers.
OCTET_TYPES = ("byte", "char", "uint8")
INTEGER_RANGES = {
    "int8": (-(1 << 7), (1 << 7) - 1),
    "uint8": (0, (1 << 8) - 1),
    "byte": (0, 255),
    "char": (0, 255),
    "int16": (-(1 << 15), (1 << 15) - 1),
    "uint16": (0, (1 << 16) - 1),
    "int32": (-(1 << 31), (1 << 31) - 1),
    "uint32": (0, (1 << 32) - 1),
    "int64": (-(1 << 63), (1 << 63) - 1),
    "uint64": (0, (1 << 64) - 1),
}


class IdlError(Exception):
    """A definition that cannot be parsed or a type that is not known."""


class CdrError(Exception):
    """A value that does not fit its type, or bytes that do not decode."""


class FieldType:
    """The type of one field: base type plus array shape."""

    def __init__(self, base, array=None, bound=None, string_bound=None):
        self.base = base  # primitive name, "string", or "pkg/Name"
        self.array = array  # None, "fixed", "bounded", "unbounded"
        self.bound = bound  # array length (fixed) or upper bound (bounded)
        self.string_bound = string_bound

    @property
    def is_primitive(self):
        return self.base in PRIMITIVES

    @property
    def is_string(self):
        return self.base == "string"

    @property
    def is_message(self):
        return not (self.is_primitive or self.is_string)

    def element(self):
        return FieldType(self.base, string_bound=self.string_bound)


class Field:
    def __init__(self, name, ftype, default=None):
        self.name = name
        self.type = ftype
        self.default = default


class MessageType:
    """One structure: a message, a service request/response, or an action-derived type."""

    def __init__(self, key, fields, constants=None):
        self.key = key  # "pkg/msg/Name", "pkg/srv/Name_Request", "pkg/action/Name_Goal" ...
        self.fields = fields
        self.constants = constants or {}

    @property
    def package(self):
        return self.key.split("/")[0]

    @property
    def dds_name(self):
        pkg, kind, name = self.key.split("/")
        return "%s::%s::dds_::%s_" % (pkg, kind, name)


_TYPE_RE = re.compile(
    r"^(?P<base>[A-Za-z][A-Za-z0-9_]*(?:/[A-Za-z][A-Za-z0-9_]*)?)"
    r"(?:<=(?P<sbound>\d+))?"
    r"(?:\[(?P<arr>(?:<=)?\d*)\])?$")
_NAME_RE = re.compile(r"^[A-Za-z][A-Za-z0-9_]*$")
_CONST_RE = re.compile(r"^([A-Za-z][A-Za-z0-9_]*)\s*=(.*)$")


def _strip_comment(line):
    # '#' starts a comment except inside a quoted string default value.
    quote = None
    for i, ch in enumerate(line):
        if quote:
            if ch == quote:
                quote = None
        elif ch in "'\"":
            quote = ch
        elif ch == "#":
            return line[:i]
    return line


def parse_type(text, package):
    m = _TYPE_RE.match(text)
    if not m:
        raise IdlError("bad type %r" % text)
    base = m.group("base")
    if base == "wstring":
        raise IdlError("wstring is not supported")
    sbound = int(m.group("sbound")) if m.group("sbound") else None
    if sbound is not None and base != "string":
        raise IdlError("only strings take a bound: %r" % text)
    if base not in PRIMITIVES and base != "string":
        if "/" not in base:
            base = "%s/%s" % (package, base)
    arr = m.group("arr")
    if arr is None:
        return FieldType(base, string_bound=sbound)
    if arr == "":
        return FieldType(base, "unbounded", string_bound=sbound)
    if arr.startswith("<="):
        return FieldType(base, "bounded", int(arr[2:]), string_bound=sbound)
    return FieldType(base, "fixed", int(arr), string_bound=sbound)


def _parse_literal(ftype, text):
    text = text.strip()
    if ftype.array:
        inner = text.strip()
        if not (inner.startswith("[") and inner.endswith("]")):
            raise IdlError("array default must be [..]: %r" % text)
        items = [t for t in _split_items(inner[1:-1])]
        return [_parse_literal(ftype.element(), t) for t in items]
    if ftype.is_string:
        if len(text) >= 2 and text[0] == text[-1] and text[0] in "'\"":
            return text[1:-1]
        return text
    if ftype.base == "bool":
        return text.lower() in ("true", "1")
    if ftype.base in ("float32", "float64"):
        return float(text)
    return int(text, 0)


def _split_items(text):
    items, cur, quote = [], "", None
    for ch in text:
        if quote:
            cur += ch
            if ch == quote:
                quote = None
        elif ch in "'\"":
            quote = ch
            cur += ch
        elif ch == ",":
            items.append(cur.strip())
            cur = ""
        else:
            cur += ch
    if cur.strip():
        items.append(cur.strip())
    return items


def parse_fields(text, package, source="<text>"):
    """Parses the lines of one structure: returns (fields, constants)."""
    fields, constants = [], {}
    for lineno, raw in enumerate(text.splitlines(), 1):
        line = _strip_comment(raw).strip()
        if not line:
            continue
        parts = line.split(None, 1)
        if len(parts) < 2:
            raise IdlError("%s:%d: expected '<type> <name>'" % (source, lineno))
        try:
            ftype = parse_type(parts[0], package)
        except IdlError as e:
            raise IdlError("%s:%d: %s" % (source, lineno, e))
        rest = parts[1].strip()
        const = _CONST_RE.match(rest)
        if const:
            constants[const.group(1)] = _parse_literal(ftype, const.group(2))
            continue
        bits = rest.split(None, 1)
        name = bits[0]
        if not _NAME_RE.match(name):
            raise IdlError("%s:%d: bad field name %r" % (source, lineno, name))
        default = _parse_literal(ftype, bits[1]) if len(bits) > 1 else None
        fields.append(Field(name, ftype, default))
    return fields, constants


def _split_sections(text, count, source):
    sections, cur = [], []
    for line in text.splitlines():
        if line.strip() == "---":
            sections.append("\n".join(cur))
            cur = []
        else:
            cur.append(line)
    sections.append("\n".join(cur))
    if len(sections) != count:
        raise IdlError("%s: expected %d sections separated by '---', found %d"
                       % (source, count, len(sections)))
    return sections


def _field(name, base):
    return Field(name, FieldType(base))


class TypeRegistry:
    """Every type found under some interface roots, keyed by "pkg/kind/Name"."""

    def __init__(self):
        self.types = {}
        self.services = {}  # "pkg/srv/Name" -> (request key, response key)
        self.actions = {}  # "pkg/action/Name" -> base
        self.errors = {}  # "pkg/kind/Name" of a definition that did not load -> why

    # -- loading ----------------------------------------------------------------------------
    def load_roots(self, roots):
        for root in roots:
            if os.path.isdir(root):
                self.load_root(root)
        return self

    def load_root(self, root):
        for dirpath, dirnames, filenames in os.walk(root):
            dirnames.sort()
            kind = os.path.basename(dirpath)
            if kind not in ("msg", "srv", "action"):
                continue
            package = os.path.basename(os.path.dirname(dirpath))
            for filename in sorted(filenames):
                stem, ext = os.path.splitext(filename)
                if ext != "." + kind:
                    continue
                path = os.path.join(dirpath, filename)
                try:
                    with open(path, encoding="utf-8") as f:
                        self.add_definition(package, kind, stem, f.read(), path)
                except (IdlError, OSError, UnicodeDecodeError) as e:
                    # one broken definition must not take every other type down with it;
                    # using it reports why it is missing
                    self.errors["%s/%s/%s" % (package, kind, stem)] = str(e)

    def add_definition(self, package, kind, name, text, source="<text>"):
        if kind == "msg":
            fields, consts = parse_fields(text, package, source)
            self._add("%s/msg/%s" % (package, name), fields, consts)
        elif kind == "srv":
            req, rsp = _split_sections(text, 2, source)
            base = "%s/srv/%s" % (package, name)
            self._add(base + "_Request", *parse_fields(req, package, source))
            self._add(base + "_Response", *parse_fields(rsp, package, source))
            self.services[base] = (base + "_Request", base + "_Response")
        elif kind == "action":
            self._add_action(package, name, text, source)
        else:
            raise IdlError("unknown interface kind %r" % kind)

    def _add_action(self, package, name, text, source):
        goal, result, feedback = _split_sections(text, 3, source)
        base = "%s/action/%s" % (package, name)
        self._add(base + "_Goal", *parse_fields(goal, package, source))
        self._add(base + "_Result", *parse_fields(result, package, source))
        self._add(base + "_Feedback", *parse_fields(feedback, package, source))
        uuid = "unique_identifier_msgs/msg/UUID"
        self._add(base + "_SendGoal_Request",
                  [_field("goal_id", uuid), _field("goal", base + "_Goal")])
        self._add(base + "_SendGoal_Response",
                  [_field("accepted", "bool"), _field("stamp", "builtin_interfaces/msg/Time")])
        self._add(base + "_GetResult_Request", [_field("goal_id", uuid)])
        self._add(base + "_GetResult_Response",
                  [_field("status", "int8"), _field("result", base + "_Result")])
        self._add(base + "_FeedbackMessage",
                  [_field("goal_id", uuid), _field("feedback", base + "_Feedback")])
        self.actions[base] = base

    def _add(self, key, fields, constants=None):
        self.types[key] = MessageType(key, fields, constants)

    # -- lookup -----------------------------------------------------------------------------
    def get(self, key):
        """Finds a type by "pkg/kind/Name", "pkg/Name" (a message) or its DDS type name."""
        if "::" in key:
            key = dds_to_key(key)
        parts = key.split("/")
        if len(parts) == 2:
            key = "%s/msg/%s" % tuple(parts)
        t = self.types.get(key)
        if t is None:
            for name, why in self.errors.items():
                if key == name or key.startswith(name + "_"):
                    raise IdlError("type %r did not load: %s" % (key, why))
            raise IdlError("unknown type %r (no such definition under the interface folders)"
                           % key)
        return t

    def _resolve(self, base):
        # Field types name messages as "pkg/Name"; action-derived ones use the full key.
        return self.get(base)

    # -- defaults ---------------------------------------------------------------------------
    def default(self, key):
        return self._default_struct(self.get(key))

    def _default_struct(self, mtype):
        return {f.name: self._default_field(f) for f in mtype.fields}

    def _default_field(self, field):
        if field.default is not None:
            return list(field.default) if isinstance(field.default, list) else field.default
        t = field.type
        if t.array == "fixed":
            return [self._default_scalar(t.element()) for _ in range(t.bound)]
        if t.array:
            return []
        return self._default_scalar(t)

    def _default_scalar(self, t):
        if t.is_string:
            return ""
        if t.is_message:
            return self._default_struct(self._resolve(t.base))
        if t.base == "bool":
            return False
        if t.base in ("float32", "float64"):
            return 0.0
        return 0

    # -- encoding ---------------------------------------------------------------------------
    def encode(self, key, value):
        w = _Writer()
        self._encode_struct(w, self.get(key), value, key)
        return bytes(w.buf)

    def _encode_struct(self, w, mtype, value, path):
        if value is None:
            value = {}
        if not isinstance(value, dict):
            raise CdrError("%s: expected an object for %s" % (path, mtype.key))
        unknown = set(value) - {f.name for f in mtype.fields}
        if unknown:
            raise CdrError("%s: unknown field(s) %s of %s"
                           % (path, ", ".join(sorted(unknown)), mtype.key))
        if not mtype.fields:
            w.put("B", 1, 0)  # a structure without fields travels as one placeholder byte
            return
        for f in mtype.fields:
            v = value[f.name] if f.name in value else self._default_field(f)
            self._encode_field(w, f.type, v, "%s.%s" % (path, f.name))

    def _encode_field(self, w, t, v, path):
        if not t.array:
            self._encode_scalar(w, t, v, path)
            return
        if isinstance(v, (bytes, bytearray)):
            v = list(v)
        if not isinstance(v, (list, tuple)):
            raise CdrError("%s: expected a list" % path)
        if t.array == "fixed":
            if len(v) != t.bound:
                raise CdrError("%s: expected %d elements, got %d" % (path, t.bound, len(v)))
        else:
            if t.array == "bounded" and len(v) > t.bound:
                raise CdrError("%s: %d elements exceed the bound %d" % (path, len(v), t.bound))
            w.put("I", 4, len(v))
        el = t.element()
        if t.base in OCTET_TYPES:
            for i, x in enumerate(v):
                self._check_int(el.base, x, "%s[%d]" % (path, i))
            w.raw(bytes(v))
            return
        for i, x in enumerate(v):
            self._encode_scalar(w, el, x, "%s[%d]" % (path, i))

    def _encode_scalar(self, w, t, v, path):
        if t.is_string:
            if not isinstance(v, str):
                raise CdrError("%s: expected a string" % path)
            data = v.encode("utf-8")
            if t.string_bound is not None and len(data) > t.string_bound:
                raise CdrError("%s: string longer than its bound %d" % (path, t.string_bound))
            w.put("I", 4, len(data) + 1)
            w.raw(data + b"\0")
        elif t.is_message:
            self._encode_struct(w, self._resolve(t.base), v, path)
        else:
            fmt, size = PRIMITIVES[t.base]
            if t.base == "bool":
                if not isinstance(v, (bool, int)):
                    raise CdrError("%s: expected a bool" % path)
                v = bool(v)
            elif t.base in ("float32", "float64"):
                if isinstance(v, str) and v in NON_FINITE:
                    v = NON_FINITE[v]
                if isinstance(v, bool) or not isinstance(v, (int, float)):
                    raise CdrError("%s: expected a number" % path)
                v = float(v)
            else:
                self._check_int(t.base, v, path)
            w.put(fmt, size, v)

    @staticmethod
    def _check_int(base, v, path):
        if isinstance(v, bool) or not isinstance(v, int):
            raise CdrError("%s: expected an integer" % path)
        lo, hi = INTEGER_RANGES[base]
        if not lo <= v <= hi:
            raise CdrError("%s: %d does not fit %s" % (path, v, base))

    # -- decoding ---------------------------------------------------------------------------
    def decode(self, key, data):
        """Decodes a CDR body. Trailing bytes (padding) are ignored."""
        r = _Reader(data)
        try:
            return self._decode_struct(r, self.get(key))
        except struct.error as e:
            raise CdrError("%s: truncated data (%s)" % (key, e))

    def decode_prefix(self, key, data):
        """Decodes and also returns the number of bytes consumed."""
        r = _Reader(data)
        value = self._decode_struct(r, self.get(key))
        return value, r.pos

    def _decode_struct(self, r, mtype):
        if not mtype.fields:
            if r.pos < len(r.data):
                r.get("B", 1)  # the placeholder byte; peers may omit it
            return {}
        return {f.name: self._decode_field(r, f.type, mtype.key + "." + f.name)
                for f in mtype.fields}

    def _decode_field(self, r, t, path):
        if not t.array:
            return self._decode_scalar(r, t, path)
        if t.array == "fixed":
            n = t.bound
        else:
            n = r.get("I", 4)
            if t.array == "bounded" and n > t.bound:
                raise CdrError("%s: %d elements exceed the bound %d" % (path, n, t.bound))
            if n > len(r.data) - r.pos:
                # each element takes at least one byte; anything larger is a corrupt count
                raise CdrError("%s: element count %d exceeds the data" % (path, n))
        el = t.element()
        if t.base in OCTET_TYPES:
            return list(r.raw(n))
        return [self._decode_scalar(r, el, path) for _ in range(n)]

    def _decode_scalar(self, r, t, path):
        if t.is_string:
            n = r.get("I", 4)
            if n == 0:
                return ""  # written by a sender whose string had no storage
            data = r.raw(n)
            if data[-1:] != b"\0":
                raise CdrError("%s: string without its terminating NUL" % path)
            return data[:-1].decode("utf-8", errors="replace")
        if t.is_message:
            return self._decode_struct(r, self._resolve(t.base))
        fmt, size = PRIMITIVES[t.base]
        v = r.get(fmt, size)
        if t.base == "bool":
            return bool(v)
        return v


def dds_to_key(dds_name):
    """ "pkg::msg::dds_::Name_" -> "pkg/msg/Name" """
    parts = dds_name.split("::")
    if len(parts) != 4 or parts[2] != "dds_" or not parts[3].endswith("_"):
        raise IdlError("not a DDS type name: %r" % dds_name)
    return "%s/%s/%s" % (parts[0], parts[1], parts[3][:-1])


def key_to_dds(key):
    pkg, kind, name = key.split("/")
    return "%s::%s::dds_::%s_" % (pkg, kind, name)


class _Writer:
    def __init__(self):
        self.buf = bytearray()

    def align(self, size):
        pad = (-len(self.buf)) % size
        self.buf.extend(b"\0" * pad)

    def put(self, fmt, size, value):
        self.align(size)
        try:
            self.buf.extend(struct.pack("<" + fmt, value))
        except (struct.error, OverflowError) as e:
            raise CdrError("value %r does not fit: %s" % (value, e))

    def raw(self, data):
        self.buf.extend(data)


class _Reader:
    def __init__(self, data):
        self.data = bytes(data)
        self.pos = 0

    def align(self, size):
        self.pos += (-self.pos) % size

    def get(self, fmt, size):
        self.align(size)
        if self.pos + size > len(self.data):
            raise CdrError("truncated data at offset %d" % self.pos)
        (v,) = struct.unpack_from("<" + fmt, self.data, self.pos)
        self.pos += size
        return v

    def raw(self, n):
        if self.pos + n > len(self.data):
            raise CdrError("truncated data at offset %d (need %d bytes)" % (self.pos, n))
        v = self.data[self.pos:self.pos + n]
        self.pos += n
        return v


def default_roots():
    repo = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
    return [os.path.join(repo, "interfaces"), os.path.join(repo, "velarix2_interfaces")]
