#!/usr/bin/python3
"""The test agent as a process for C++ tests: UDP agent plus a JSON-lines control connection.

Prints {"udp_port": .., "control_port": ..} once both sockets are bound, serves ONE control
connection on 127.0.0.1 and exits when it closes, on "quit", or when none arrives in time.
The protocol is described in README.md next to this file.
"""

import argparse
import json
import math
import os
import socket
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from velarix_agent import AgentError, TestAgent  # noqa: E402


def _bool(args, name, default=None):
    v = args.get(name, default)
    if not isinstance(v, bool):
        raise AgentError("%r must be true or false" % name)
    return v


def _required(args, name):
    if name not in args:
        raise AgentError("missing argument %r" % name)
    return args[name]


def _timeout(args):
    t = args.get("timeout", 5.0)
    if isinstance(t, bool) or not isinstance(t, (int, float)) or t < 0:
        raise AgentError("'timeout' must be a non-negative number of seconds")
    return float(t)


class Commands:
    """One method per control command: takes the request dict, returns the response fields."""

    def __init__(self, agent):
        self.agent = agent
        self.finished = False
        self.calls = {}  # call_id -> outstanding call started with "wait": false
        self.next_call = 0

    def wait_client(self, a):
        return self.agent.wait_client(_timeout(a), int(a.get("after", -1)))

    def status(self, a):
        return self.agent.status()

    def entities(self, a):
        return self.agent.entities()

    def take(self, a):
        return self.agent.take(_required(a, "topic"), _timeout(a), _bool(a, "fresh", False))

    def sample_times(self, a):
        return self.agent.sample_times(_required(a, "topic"))

    def clear(self, a):
        self.agent.clear(_required(a, "topic"))
        return {}

    def publish(self, a):
        return self.agent.publish(_required(a, "topic"), _required(a, "message"), _timeout(a),
                                  _bool(a, "pad", False))

    def call(self, a):
        if not _bool(a, "wait", True):
            call = self.agent.call_async(_required(a, "service"), a.get("request", {}),
                                         _timeout(a))
            self.next_call += 1
            self.calls[self.next_call] = call
            return {"call_id": self.next_call}
        start = time.monotonic()
        rsp = self.agent.call(_required(a, "service"), a.get("request", {}), _timeout(a))
        return {"response": rsp, "time": time.monotonic() - start}

    def call_result(self, a):
        call_id = _required(a, "call_id")
        call = self.calls.get(call_id)
        if call is None:
            raise AgentError("unknown call_id %r" % (call_id,))
        rsp = self.agent.wait_call(call, _timeout(a))
        del self.calls[call_id]
        return {"response": rsp, "time": call.finished - call.started}

    def serve(self, a):
        self.agent.serve(_required(a, "service"), a.get("response", {}))
        return {}

    def take_request(self, a):
        return self.agent.take_request(_required(a, "service"), _timeout(a))

    def send_goal(self, a):
        return self.agent.send_goal(_required(a, "action"), a.get("goal", {}), _timeout(a),
                                    a.get("goal_id"))

    def goal_response(self, a):
        return self.agent.goal_response(_required(a, "goal_id"), _timeout(a))

    def feedback(self, a):
        return self.agent.feedback(_required(a, "goal_id"), _timeout(a),
                                   _bool(a, "fresh", False))

    def result(self, a):
        return self.agent.result(_required(a, "goal_id"), _timeout(a))

    def cancel(self, a):
        return self.agent.cancel(_required(a, "goal_id"), _timeout(a))

    def pings(self, a):
        self.agent.set_pings(_bool(a, "on"))
        return {}

    def clock(self, a):
        self.agent.set_clock_offset(float(_required(a, "offset")))
        return {}

    def drop(self, a):
        self.agent.set_drop(_bool(a, "on"), a.get("probability", 1.0),
                            a.get("direction", "both"), a.get("sessionless", True))
        return {}

    def delay(self, a):
        self.agent.set_delay(float(_required(a, "ms")), a.get("direction", "out"))
        return {}

    def disappear(self, a):
        self.agent.disappear()
        return {}

    def reappear(self, a):
        self.agent.reappear()
        return {}

    def quit(self, a):
        self.finished = True
        return {}


def json_safe(value):
    """JSON has no NaN or infinities: they travel as the strings "nan", "inf", "-inf"."""
    if isinstance(value, float) and not math.isfinite(value):
        return "nan" if math.isnan(value) else ("inf" if value > 0 else "-inf")
    if isinstance(value, dict):
        return {k: json_safe(v) for k, v in value.items()}
    if isinstance(value, (list, tuple)):
        return [json_safe(v) for v in value]
    return value


def handle_line(commands, line):
    try:
        request = json.loads(line)
    except ValueError as e:
        return {"ok": False, "error": "request is not JSON: %s" % e}
    if not isinstance(request, dict) or not isinstance(request.get("cmd"), str):
        return {"ok": False, "error": "request must be an object with a string 'cmd'"}
    name = request["cmd"]
    fn = getattr(Commands, name, None)
    if name.startswith("_") or not callable(fn):
        return {"ok": False, "error": "unknown command %r" % name}
    try:
        result = fn(commands, request)
    except AgentError as e:
        response = {"ok": False, "error": str(e)}
        if getattr(e, "goal_id", None):
            response["goal_id"] = e.goal_id
        return response
    except (TypeError, ValueError, KeyError) as e:
        return {"ok": False, "error": "bad arguments for %s: %s" % (name, e)}
    except Exception as e:  # keep serving: the test sees the fault in the response
        return {"ok": False, "error": "agent fault in %s: %s: %s" % (name, type(e).__name__, e)}
    response = {"ok": True}
    response.update(result or {})
    return response


def serve_connection(commands, conn):
    reader = conn.makefile("r", encoding="utf-8", newline="\n")
    writer = conn.makefile("w", encoding="utf-8", newline="\n")
    for line in reader:
        if not line.strip():
            continue
        response = handle_line(commands, line)
        writer.write(json.dumps(json_safe(response), allow_nan=False) + "\n")
        writer.flush()
        if commands.finished:
            break


def main(argv=None):
    p = argparse.ArgumentParser(description="XRCE-DDS test agent with a JSON control socket")
    p.add_argument("--port", type=int, default=0, help="UDP port on 127.0.0.1 (0 = any)")
    p.add_argument("--control-port", type=int, default=0, help="TCP port on 127.0.0.1")
    p.add_argument("--interfaces", action="append", default=None,
                   help="root folder of interface packages (repeatable)")
    p.add_argument("--accept-timeout", type=float, default=30.0)
    p.add_argument("--verbose", action="store_true")
    args = p.parse_args(argv)

    def log(text):
        print("test-agent: " + text, file=sys.stderr, flush=True)

    agent = TestAgent(args.port, interfaces=args.interfaces, log=log if args.verbose else None)
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", args.control_port))
    listener.listen(1)
    listener.settimeout(args.accept_timeout)
    agent.start()
    print(json.dumps({"udp_port": agent.port, "control_port": listener.getsockname()[1]}),
          flush=True)
    try:
        conn, _ = listener.accept()
    except socket.timeout:
        log("no control connection within %.0f s, exiting" % args.accept_timeout)
        agent.stop()
        return 1
    finally:
        listener.close()
    with conn:
        conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        try:
            serve_connection(Commands(agent), conn)
        except (OSError, UnicodeDecodeError) as e:
            log("control connection failed: %s" % e)
    agent.stop()
    return 0


if __name__ == "__main__":
    sys.exit(main())
