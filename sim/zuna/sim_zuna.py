#!/usr/bin/python3
"""The companion driver-assistance camera of the simulated board: it sits on
the LAN side of the box's bridge br0 (link mode) and joins the box's two
servers as a client:

- port 1023, the byte tunnel to the box's fleet back-end: every byte the box
  sends is sent back as it came (an echo);
- port 11024, the framed JSON exchange (zuna_frame.py): every PERIOD (100 ms)
  the camera sends its state, {"zuna_evt": N, "zuna_vib": N, "zuna_calib":
  B}, which is that of the script's span in force (0, 0, false outside every
  span), and reads the box's answers (vehicle signals, time, position, the
  box's error code).

A link the box closes is joined again every 0.5 s; when the JSON link is
lost or no answer came for STALE seconds while the camera sent, the camera
takes the box as gone and joins both links anew (a tunnel whose far end
vanished with a pulled cable would otherwise never be noticed).

The script (--script) is a JSON list of spans {"from": S, "to": S, "evt": N,
"vib": N, "calib": B}, seconds after the start or after the scenario clock's
zero (--zero-from CAMERA_LOG); a span begun later wins where spans overlap.

Its log, <root>/.board/zuna.log (or --log), is one JSON object a line,
stamped with the monotonic clock ("at", the clock the scenario's zero is
announced on):

    {"at": 12.5, "what": "connected", "port": 11024}
    {"at": 12.6, "what": "answer", "data": {"sig_speed": 0, ..., "kora_error": 0}}
    {"at": 17.0, "what": "state", "evt": 4, "vib": 4, "calib": false}
    {"at": 20.1, "what": "lost", "port": 1023, "why": "closed by the box"}
    {"at": 20.2, "what": "tunnel", "bytes": 12}
    {"at": 20.3, "what": "bad", "hex": "58544a45..."}

Runs with KORA7_ROOT set, in the network namespace of the LAN (sim/lan):
--address A.B.C.D/N --device DEV gives the camera its address there first.
Prints "sim zuna: ..." once it runs; ends on SIGTERM, SIGINT or SIGHUP.
"""
import argparse
import ipaddress
import json
import os
import socket
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "fleet"))
import peer  # noqa: E402  (the peers' plumbing: stop, root paths, scripts, the serving loop)
from zuna_frame import FrameReader, frame  # noqa: E402

TUNNEL_PORT = 1023
JSON_PORT = 11024
LOG = "/.board/zuna.log"
PERIOD = 0.1
RETRY = 0.5
CONNECT_TIMEOUT = 0.2
STALE = 3.0
QUIET = {"evt": 0, "vib": 0, "calib": False}
READ_SIZE = 1 << 16


class JsonLog:
    """<root>/.board/zuna.log: one JSON object a line."""

    def __init__(self, path):
        self.file = open(path, "a", buffering=1, encoding="utf-8")

    def __call__(self, what, **fields):
        entry = {"at": round(time.monotonic(), 6), "what": what}
        entry.update(fields)
        self.file.write(json.dumps(entry, separators=(", ", ": ")) + "\n")


class CameraLink:
    """One of the camera's client connections to the box, joined again
    RETRY after it was lost; an end of peer.serve()."""

    def __init__(self, host, port, log, on_lost=lambda: None):
        self.host = host
        self.port = port
        self.name = str(port)
        self.log = log
        self.on_lost = on_lost
        self.sock = None
        self.next_try = 0.0
        self.since = None  # when it was joined

    def fds(self):
        return [self.sock.fileno()] if self.sock is not None else []

    def connected(self):
        return self.sock is not None

    def join(self, now):
        """Tries to connect when it is time; True when it just did."""
        if self.sock is not None or now < self.next_try:
            return False
        self.next_try = now + RETRY
        try:
            sock = socket.create_connection((self.host, self.port), timeout=CONNECT_TIMEOUT)
        except OSError:
            return False
        sock.setblocking(False)
        self.sock = sock
        self.since = now
        self.log("connected", port=self.port)
        return True

    def drop(self, why, tell=True):
        if self.sock is None:
            return
        self.sock.close()
        self.sock = None
        self.next_try = time.monotonic() + RETRY
        self.log("lost", port=self.port, why=why)
        if tell:
            self.on_lost()

    def ready(self, _fd):
        try:
            data = self.sock.recv(READ_SIZE)
        except (BlockingIOError, InterruptedError):
            return b""
        except OSError as error:
            self.drop(os.strerror(error.errno))
            return b""
        if not data:
            self.drop("closed by the box")
        return data

    def send(self, data):
        if self.sock is None:
            return False
        if peer.write_all(self.sock.fileno(), data):
            return True
        self.drop("send failed")
        return False


class Camera:
    """The camera's two links and its state."""

    def __init__(self, host, log, period=PERIOD):
        self.log = log
        self.period = period
        self.tunnel = CameraLink(host, TUNNEL_PORT, log)
        self.json = CameraLink(host, JSON_PORT, log, on_lost=self.box_gone)
        self.reader = FrameReader()
        self.state = dict(QUIET)
        self.next_send = 0.0
        self.last_answer = None

    def ends(self):
        return [self.tunnel, self.json]

    def box_gone(self):
        """The JSON link was lost: the tunnel is joined anew too."""
        self.tunnel.drop("the box is gone", tell=False)
        self.reader = FrameReader()

    def play(self, entry):
        state = entry["state"]
        if state != self.state:
            self.state = state
            self.log("state", **state)

    def received(self, end, data):
        if end is self.tunnel:
            self.log("tunnel", bytes=len(data))
            self.tunnel.send(data)
            return
        for kind, value in self.reader.feed(data):
            if kind == "answer":
                self.last_answer = time.monotonic()
                self.log("answer", data=value)
            elif kind == "bad":
                self.log("bad", hex=value.hex())
            else:
                self.log("skipped", bytes=value)

    def tick(self, now):
        self.tunnel.join(now)
        if self.json.join(now):
            self.reader = FrameReader()
            self.last_answer = None
            self.next_send = now
        if not self.json.connected():
            return
        heard = self.last_answer if self.last_answer is not None else self.json.since
        if now - heard > STALE:
            self.json.drop("no answer for %g s" % STALE)
            return
        if now >= self.next_send:
            self.json.send(frame({"zuna_evt": self.state["evt"], "zuna_vib": self.state["vib"],
                                  "zuna_calib": self.state["calib"]}))
            self.next_send = max(self.next_send + self.period, now)


def check_span(entry, number):
    """A span of the script, checked."""
    if not isinstance(entry, dict):
        raise peer.ScriptError("span %d: a JSON object" % number)
    try:
        start, end = float(entry["from"]), float(entry["to"])
        evt, vib = entry["evt"], entry["vib"]
    except (KeyError, TypeError, ValueError):
        raise peer.ScriptError("span %d: needs \"from\", \"to\", \"evt\" and \"vib\"" % number)
    if not 0 <= start <= end:
        raise peer.ScriptError("span %d: from 0 <= FROM <= TO" % number)
    for value in (evt, vib):
        if not isinstance(value, int) or isinstance(value, bool) or not 0 <= value <= 0xFFFF:
            raise peer.ScriptError("span %d: evt and vib are whole numbers 0..65535" % number)
    calib = entry.get("calib", False)
    if not isinstance(calib, bool):
        raise peer.ScriptError("span %d: calib is true or false" % number)
    return {"at": start, "to": end, "evt": evt, "vib": vib, "calib": calib}


def state_changes(spans):
    """The script's spans as the states the camera takes, each at its time:
    [{"at": S, "state": {...}}] (a span begun later wins)."""
    times = sorted({0.0} | {s["at"] for s in spans} | {s["to"] for s in spans})
    changes = []
    for at in times:
        inside = [s for s in spans if s["at"] <= at < s["to"]]
        state = dict(QUIET)
        if inside:
            latest = max(inside, key=lambda s: s["at"])
            state = {"evt": latest["evt"], "vib": latest["vib"], "calib": latest["calib"]}
        if not changes or changes[-1]["state"] != state:
            changes.append({"at": at, "state": state})
    return changes


def main(argv):
    parser = argparse.ArgumentParser(description="The simulated companion camera (ports 1023 and 11024).")
    parser.add_argument("--box", default="192.168.200.1", help="the box's address on br0")
    parser.add_argument("--address", help="the camera's own address, A.B.C.D/N (added to --device)")
    parser.add_argument("--device", default="lan", help="the LAN interface that takes --address")
    parser.add_argument("--script", help="a JSON list of spans {from, to, evt, vib, calib}")
    parser.add_argument("--zero-from", metavar="CAMERA_LOG", help="script times from the scenario clock's zero")
    parser.add_argument("--period", type=float, default=PERIOD, help="seconds between the camera's frames")
    parser.add_argument("--log", help="the log (default <root>%s)" % LOG)
    args = parser.parse_args(argv[1:])
    if "KORA7_ROOT" not in os.environ:
        parser.error("needs KORA7_ROOT")
    if not 0.01 <= args.period <= 10:
        parser.error("--period takes 0.01 to 10 seconds")
    try:
        ipaddress.ip_address(args.box)
        if args.address:
            ipaddress.ip_interface(args.address)
    except ValueError as error:
        parser.error(str(error))
    try:
        spans = peer.load_script(args.script, check_span) if args.script else []
    except (OSError, ValueError, peer.ScriptError) as error:
        print("sim zuna: the script %s: %s" % (args.script, error), file=sys.stderr)
        return 2
    if args.address:
        result = subprocess.run(["ip", "addr", "replace", args.address, "dev", args.device],
                                stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        if result.returncode != 0:
            print("sim zuna: address %s on %s: %s" % (args.address, args.device, result.stdout.strip()),
                  file=sys.stderr)
            return 1
    stopped = peer.Stop()
    log = JsonLog(args.log or peer.resolve(LOG))
    camera = Camera(args.box, log, args.period)
    log("ready", box=args.box)
    print("sim zuna: companion camera for %s (ports %d and %d), log %s" %
          (args.box, TUNNEL_PORT, JSON_PORT, args.log or peer.resolve(LOG)), flush=True)
    peer.serve(camera.ends(), camera.received, camera.play, stopped, lambda _link, text: log("refused", text=text),
               script=state_changes(spans) if spans else [], zero_from=args.zero_from, tick=camera.tick)
    for link in camera.ends():
        link.drop("the camera ends", tell=False)
    log("ends")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
