#!/usr/bin/python3
"""sim_devices: plays a scenario's device lines into the simulated board.

What the board's devices do at the scenario's times, the way the kernel and
the board driver would show it to kora7:
  - "button" N: a press and, 100 ms later, its release, as input records
    (EV_MSC code N, EV_SYN) into /dev/input/event0 ("vexar");
  - "heat" D: the thermal sensor's reading (EV_ABS ABS_MISC D, EV_SYN) into
    /dev/input/event1 ("sunxi-ths");
  - "shock": the G-sensor's z axis (request 0x400C4D04 of the board driver's
    state file /dev/vexar) 2 g higher for one 100 ms sample;
  - "ignition off": the board driver's power-off notice, a kernel uevent
    (SUBSYSTEM=platform, POWEROFF=true) to <root>/run/kobject-uevent;
  - "camera signal lost" / "camera signal back": the camera's live signal
    word (request 0x80044D0D) 0, then as it was;
  - "cable out" / "cable in": the box's Ethernet cable pulled and plugged
    again: the LAN's end of eth0 (lan-eth0, in the namespace of the process
    that <root>/.board/lan/pid names, sim/lan) set down, then up.
The list is a JSON file ([{"at": s, "act": ..., "value": ...}], scenario.py
--devices). Times count from the scenario clock's zero, which the camera
announces in its log (--zero-from LOG); without it from the player's start.
Each act is logged with its monotonic time in <root>/.board/devices.log,
written as the act begins, before the device can see it (so whatever the
device makes of an act comes after the act's line, in time and in the file):

    1234.567890 button 3 pressed

The state file is changed as the board's own code changes it: under an
exclusive lock on "<file>.lock", landing by an atomic rename.

usage: sim_devices.py DEVICES.json [--zero-from CAMERA_LOG]
"""
import fcntl
import json
import os
import signal
import socket
import struct
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "board"))
import scenario_clock  # noqa: E402

MAX_ACTS = 10000
ACTS = {"button", "heat", "shock", "ignition off", "camera signal lost", "camera signal back", "cable out",
        "cable in"}

# Input records as the kernel writes them on this machine (struct input_event).
INPUT_RECORD = struct.Struct("@llHHi")
EV_SYN, EV_MSC, EV_ABS = 0x00, 0x04, 0x03
ABS_MISC = 0x28
BUTTON_NODE = "/dev/input/event0"
THERMAL_NODE = "/dev/input/event1"
PRESS_HOLD = 0.1  # seconds between a press and its release

VEXAR = "/dev/vexar"
GSENSOR_REQUEST = 0x400C4D04
SIGNAL_REQUEST = 0x80044D0D
SHOCK_HOLD = 0.1  # one G-sensor sample
SHOCK_MILLI_G = 2000
UEVENT_SOCKET = "/run/kobject-uevent"
UEVENT_PATIENCE = 60  # seconds an ignition-off notice waits for the listener
LAN_PID = "/.board/lan/pid"
CABLE_LINK = "lan-eth0"  # the LAN's end of the box's eth0


class DeviceError(Exception):
    """A devices list or a board that cannot be played."""


def load(text):
    """The acts of a devices list, in time order; DeviceError when it is none."""
    try:
        acts = json.loads(text)
    except ValueError as error:
        raise DeviceError("not JSON: %s" % error)
    if not isinstance(acts, list) or len(acts) > MAX_ACTS:
        raise DeviceError("not a list of at most %d acts" % MAX_ACTS)
    for number, act in enumerate(acts, 1):
        if not isinstance(act, dict) or act.get("act") not in ACTS:
            raise DeviceError("act %d: not one of %s" % (number, ", ".join(sorted(ACTS))))
        at = act.get("at")
        if isinstance(at, bool) or not isinstance(at, (int, float)) or not 0 <= at < 1e9:
            raise DeviceError("act %d: \"at\" is no time in seconds" % number)
        value = act.get("value")
        if act["act"] == "button" and value not in (1, 2, 3):
            raise DeviceError("act %d: a button is 1, 2 or 3" % number)
        if act["act"] == "heat" and (isinstance(value, bool) or not isinstance(value, int) or not -40 <= value <= 200):
            raise DeviceError("act %d: heat is whole degrees -40..200" % number)
    return sorted(acts, key=lambda act: act["at"])


def resolve(path):
    return os.environ.get("KORA7_ROOT", "") + path


def input_records(events):
    return b"".join(INPUT_RECORD.pack(0, 0, kind, code, value) for kind, code, value in events)


class StateFile:
    """The board driver's state file: "<request> <words>" lines changed in
    place, everything else kept."""

    def __init__(self, path):
        self.path = path

    def words(self, request):
        with open(self.path, encoding="ascii", errors="replace") as f:
            return self._find(f.read().split("\n"), request)[1]

    def update(self, request, change):
        """Applies change(words) -> words to the last line of `request`."""
        with open(self.path + ".lock", "a") as lock:
            fcntl.flock(lock, fcntl.LOCK_EX)
            mode = os.stat(self.path).st_mode & 0o7777
            with open(self.path, encoding="ascii", errors="replace") as f:
                lines = f.read().split("\n")
            index, words = self._find(lines, request)
            if index is None:
                raise DeviceError("%s has no line for request 0x%08X" % (self.path, request))
            lines[index] = " ".join("0x%08X" % (w & 0xFFFFFFFF) for w in [request] + change(words))
            temporary = self.path + ".new"
            fd = os.open(temporary, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, mode)
            with os.fdopen(fd, "w", encoding="ascii") as f:
                os.fchmod(f.fileno(), mode)
                f.write("\n".join(lines))
            os.rename(temporary, self.path)

    @staticmethod
    def _find(lines, request):
        found = (None, None)
        for index, line in enumerate(lines):
            tokens = line.split("#", 1)[0].split()
            try:
                if len(tokens) >= 2 and tokens[0] != "i2c" and int(tokens[0], 0) == request:
                    found = (index, [int(t, 0) for t in tokens[1:]])
            except ValueError:
                continue
        return found

    def register(self, bus, address, reg):
        with open(self.path, encoding="ascii", errors="replace") as f:
            for line in reversed(f.read().split("\n")):
                tokens = line.split("#", 1)[0].split()
                try:
                    if len(tokens) == 5 and tokens[0] == "i2c" and \
                            [int(t, 0) for t in tokens[1:4]] == [bus, address, reg]:
                        return int(tokens[4], 0)
                except ValueError:
                    continue
        return None


def milli_g_per_count(state):
    """The G-sensor's scale as the device tells its chip: chips 1 (0x03 or
    0xF9 at bus 3, 0x30) count 7.8 mg in 10 bits, the others 1.9 mg in 12."""
    chip = state.register(3, 0x30, 0x00)
    return (7.8, 10) if chip in (0x03, 0xF9) else (1.9, 12)


class Player:
    def __init__(self, log):
        self.log = log
        self.inputs = {}
        self.state = StateFile(resolve(VEXAR))
        self.signal_before = None
        self.sequence = 0

    def told(self, text):
        self.log.write("%.6f %s\n" % (time.monotonic(), text))
        self.log.flush()

    def write_input(self, node, events):
        # Held open read-write: writes never block and what the device has
        # not read yet stays in the FIFO.
        if node not in self.inputs:
            self.inputs[node] = os.open(resolve(node), os.O_RDWR | os.O_NONBLOCK)
        data = input_records(events)
        if os.write(self.inputs[node], data) != len(data):
            raise DeviceError("%s took part of the records" % node)

    def button(self, number):
        self.told("button %d pressed" % number)
        self.write_input(BUTTON_NODE, [(EV_MSC, number, 1), (EV_SYN, 0, 0)])
        time.sleep(PRESS_HOLD)
        self.write_input(BUTTON_NODE, [(EV_MSC, number, 0), (EV_SYN, 0, 0)])

    def heat(self, degrees):
        self.told("heat %d \u00b0C" % degrees)
        self.write_input(THERMAL_NODE, [(EV_ABS, ABS_MISC, degrees), (EV_SYN, 0, 0)])

    def shock(self):
        scale, bits = milli_g_per_count(self.state)
        before = []

        def jump(words):
            before.extend(words)
            z = words[2] & ((1 << bits) - 1)
            if z & (1 << (bits - 1)):
                z -= 1 << bits
            z = min(z + round(SHOCK_MILLI_G / scale), (1 << (bits - 1)) - 1)
            return words[:2] + [z & ((1 << bits) - 1)] + words[3:]

        self.told("shock")
        self.state.update(GSENSOR_REQUEST, jump)
        time.sleep(SHOCK_HOLD)
        self.state.update(GSENSOR_REQUEST, lambda words: before)

    def ignition_off(self, stopped):
        self.sequence += 1
        devpath = "/devices/platform/vexar_device.20"
        fields = ["change@" + devpath, "ACTION=change", "DEVPATH=" + devpath, "SUBSYSTEM=platform",
                  "POWEROFF=true", "SEQNUM=%d" % self.sequence]
        record = b"\0".join(f.encode() for f in fields) + b"\0"
        deadline = time.monotonic() + UEVENT_PATIENCE
        with socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM) as sender:
            while True:
                try:
                    sender.connect(resolve(UEVENT_SOCKET))
                    break
                except OSError as error:
                    # The device binds its listener once its self-test passed.
                    if stopped() or time.monotonic() > deadline:
                        self.told("ignition off: nobody listens (%s)" % error.strerror)
                        return
                    time.sleep(0.1)
            self.told("ignition off")
            sender.send(record)

    def camera_signal(self, lost):
        if lost:
            def drop(words):
                if self.signal_before is None:
                    self.signal_before = words[:1] or [1]
                return [0] + words[1:]
            self.told("camera signal lost")
            self.state.update(SIGNAL_REQUEST, drop)
        else:
            before = self.signal_before or [1]
            self.signal_before = None
            self.told("camera signal back")
            self.state.update(SIGNAL_REQUEST, lambda words: before + words[1:])

    def cable(self, plugged):
        try:
            with open(resolve(LAN_PID), encoding="ascii") as f:
                pid = int(f.read(32).strip())
        except (OSError, ValueError):
            raise DeviceError("no LAN runs (%s)" % LAN_PID)
        command = ["nsenter", "--net=/proc/%d/ns/net" % pid, "ip", "link", "set", CABLE_LINK,
                   "up" if plugged else "down"]
        self.told("network: eth0 cable %s" % ("in" if plugged else "out"))
        done = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=30)
        if done.returncode != 0:
            raise DeviceError(done.stdout.decode("utf-8", "replace").strip() or "ip link set failed")

    def play(self, act, stopped):
        kind = act["act"]
        if kind == "button":
            self.button(act["value"])
        elif kind == "heat":
            self.heat(act["value"])
        elif kind == "shock":
            self.shock()
        elif kind == "ignition off":
            self.ignition_off(stopped)
        elif kind in ("cable out", "cable in"):
            self.cable(kind == "cable in")
        else:
            self.camera_signal(kind == "camera signal lost")


def main(argv):
    args = argv[1:]
    if not args or args[0] in ("-h", "--help"):
        sys.stdout.write(__doc__)
        return 0 if args else 2
    path = args.pop(0)
    camera_log = None
    while args:
        option = args.pop(0)
        if option == "--zero-from" and args:
            camera_log = args.pop(0)
        else:
            print("sim_devices: unknown option %s" % option, file=sys.stderr)
            return 2
    if not os.environ.get("KORA7_ROOT"):
        print("sim_devices: KORA7_ROOT is not set", file=sys.stderr)
        return 2
    try:
        with open(path, encoding="utf-8") as f:
            acts = load(f.read(1 << 22))
    except (OSError, UnicodeDecodeError, DeviceError) as error:
        print("sim_devices: %s: %s" % (path, error), file=sys.stderr)
        return 2

    stop = []
    signal.signal(signal.SIGTERM, lambda *_: stop.append(True))
    signal.signal(signal.SIGINT, lambda *_: stop.append(True))
    stopped = lambda: bool(stop)  # noqa: E731

    print("sim devices: %d acts from %s" % (len(acts), path), flush=True)
    zero = time.monotonic()
    if camera_log is not None:
        zero = scenario_clock.wait_for_zero(camera_log, stopped)
        if zero is None:
            return 0
    with open(resolve("/.board/devices.log"), "a", encoding="utf-8") as log:
        player = Player(log)
        for act in acts:
            while not stopped() and time.monotonic() < zero + act["at"]:
                time.sleep(min(0.02, max(0.0, zero + act["at"] - time.monotonic())))
            if stopped():
                break
            try:
                player.play(act, stopped)
            except (OSError, subprocess.SubprocessError, DeviceError) as error:
                player.told("%s: not played (%s)" % (act["act"], error))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
