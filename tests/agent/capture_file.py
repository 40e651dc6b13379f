"""Reads the reference capture files: numbered datagrams between a client and the agent."""

import os
import re

CAPTURES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "fixtures", "captures")
_FRAME = re.compile(r"^#(\d+) t=([\d.]+) (client->agent|agent->client) client_port=(\d+) len=(\d+)")
_HEX = re.compile(r"^\s+[0-9A-Fa-f]{4}: ((?:[0-9A-Fa-f]{2} ?)+)$")


class Frame:
    def __init__(self, number, time, to_agent, port, data):
        self.number = number
        self.time = time
        self.to_agent = to_agent
        self.port = port
        self.data = data

    def __repr__(self):
        return "#%d %s port %d: %s" % (self.number, "c->a" if self.to_agent else "a->c",
                                       self.port, self.data.hex(" "))


def load(name):
    """Frames of fixtures/captures/<name>, in capture order."""
    frames, cur, lengths = [], None, {}
    with open(os.path.join(CAPTURES, name), encoding="utf-8") as f:
        for line in f:
            m = _FRAME.match(line)
            if m:
                cur = Frame(int(m.group(1)), float(m.group(2)), m.group(3) == "client->agent",
                            int(m.group(4)), bytearray())
                lengths[cur.number] = int(m.group(5))
                frames.append(cur)
                continue
            m = _HEX.match(line.rstrip("\n"))
            if m and cur is not None:
                cur.data.extend(bytes.fromhex(m.group(1)))
    if frames and len(frames[-1].data) < lengths[frames[-1].number]:
        frames.pop()  # a capture cut short in its last datagram
    for fr in frames:
        if len(fr.data) != lengths[fr.number]:
            raise ValueError("%s: frame #%d has %d bytes, header says %d"
                             % (name, fr.number, len(fr.data), lengths[fr.number]))
        fr.data = bytes(fr.data)
    return frames
