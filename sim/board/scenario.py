#!/usr/bin/python3
"""Scenarios of the simulated board: what the simulated driver does over
time, and the settings the run needs.

A scenario is a small text file (sim/scenarios/*.txt), one statement a line;
'#' starts a comment (at the start of a line or after a blank):

    title   A drowsy driver closes their eyes twice
    setting DSM.TestMode=1           # a settings field: GROUP.KEY=VALUE
    5   9    eyes closed             # from, to (seconds), what the driver does
    12  end  phone, smoking          # several states at once; "end": for good

Times are seconds on the scenario clock, which starts with the first camera
frame after the algorithm process connected; a state holds from <= t < to,
and overlapping lines add their states up. Outside every line the driver is
attentive. The states are those of the camera's frame mark:

    eyes closed, distracted, head down, yawning, phone, smoking,
    no seat belt, absent, camera covered

("attentive" names no state at all; underscores may stand for the blanks).
A line "driver N FROM TO" gives the face the camera shows (0 unknown, n:
registered face n - 1) over such a time span: "driver 2 0 end".

What happens to the board's devices, at a time (AT) or over a span (FROM TO):

    10  button 3                 # push button 1..3 pressed and released
    30  heat 125                 # the thermal sensor reads 125 degrees C
    12  shock                    # the G-sensor jumps by 2 g for one sample
    20  ignition off             # the board driver's power-off notice
    40  45  camera signal lost   # the camera's live signal word reads 0
    15  gps 37.40 127.10 60 90   # GPS position, km/h and course from then on
    50  55  gps silent           # the GPS module sends nothing
    60  70  gps no fix           # the GPS module reports no fix
    30  fleet tracker 37.40 127.10 0 2026-12-13T08:59:30
                                 # the fleet terminal sends its tracker's
                                 # position (km/h, UTC time: default now)
    40  fleet command 3          # the fleet terminal's command frame
    45  fleet snapshots          # the fleet terminal asks for the stored snapshots
    lan 30 35 unplugged          # FROM TO: the box's Ethernet cable is out
    50  fleet unit time          # the Teltonika unit's request: time, serial,
                                 # settings, events (drains the event list),
                                 # live-picture, picture AGO, video AGO SECONDS,
                                 # set-time YYYY-MM-DDThh:mm:ss, rate N, reboot

The vehicle (played by the simulated micro-controller) stands still with
every signal off, except over the spans of "vehicle" lines:

    vehicle 0 end speed 60, rpm 1800    # km/h and engine speed
    vehicle 10 14 speed 40, left, brake # turn signals and brake on
    vehicle 0 end speed 60, belt        # the seat belt fastened (CAN path)
    vehicle 30 end ignition off         # the CAN path's micro-controller reports
    vehicle 20 25 voltage 11.8          #   the ignition, the supply voltage
    vehicle 40 end mainpower lost       #   and a lost main power

Outside a span that says otherwise the ignition is on, the supply 12.0 V and
main power present, the belt open.

"path serial" (the default) or "path can" says which micro-controller path
the board has; "serial HEX" stores that serial number (a box's model comes
from it).

The USB devices the board lists (lsusb) are a Wi-Fi dongle, 0bda:8179
(RTL8188EUS), unless "usb" lines say otherwise: "usb none" for no device,
"usb VID:PID" (hexadecimal, repeatable) for each device plugged in.

A companion camera on the box's Ethernet (link mode: setting
ZUNA_LINK.enable=1) sends its state every 100 ms; over the span of a
"companion" line its event bits, the events that may vibrate and whether it
is calibrating (decimal or 0x-hexadecimal numbers 0..65535):

    companion 5 6 evt 4, vib 4          # a warning of its own, with vibration
    companion 15 16 evt 0x14, vib 0, calib

The settings are written into the board's flash before the device starts
(kora7-settings, through the device's own settings code); the timeline
becomes the camera's driver timeline (JSON), the device lines the device
player's list (sim/devices), the GPS lines the GPS module's track
(sim/gps/gps_track.h) and the fleet lines the fleet terminal's script
(sim/fleet/fms_terminal.py). The LAN lines become the device player's too: it
pulls and plugs the cable on the LAN's side (sim/lan). The usb lines become
the board's device list (.board/usb-devices, which the executor's lsusb
reads), the companion lines the companion camera's script (sim/zuna).

usage: scenario.py FILE [--timeline OUT.json] [--devices OUT.json] [--gps-track OUT.json]
                        [--fleet-script OUT.json] [--companion-script OUT.json] [--settings]
"""
import calendar
import json
import os
import re
import sys
import time

SCENARIO_DIR = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "scenarios")

# Scenario names of the driver's states -> names of the camera's frame mark.
STATES = {
    "eyes closed": "eyes_closed",
    "distracted": "distracted",
    "head down": "head_down",
    "yawning": "yawning",
    "phone": "phone",
    "smoking": "smoking",
    "no seat belt": "no_seatbelt",
    "absent": "absent",
    "camera covered": "lens_covered",
}
ATTENTIVE = "attentive"
# Device lines at one time: word -> (arguments after it, what they are).
DEVICE_ACTS = {
    "button": "button N (1..3)",
    "heat": "heat DEGREES",
    "shock": "shock",
    "ignition": "ignition off",
    "gps": "gps LAT LON KMH COURSE",
    "fleet": "fleet tracker LAT LON KMH [YYYY-MM-DDThh:mm:ss] | fleet command N | fleet snapshots | "
             "fleet unit REQUEST [ARGUMENTS]",
}
# Device lines over a span.
DEVICE_SPANS = ["camera signal lost", "gps silent", "gps no fix", "lan unplugged"]
# The device player's acts at the start and end of a span (those it plays).
SPAN_ACTS = {"camera signal lost": ("camera signal lost", "camera signal back"),
             "lan unplugged": ("cable out", "cable in")}
# "to" of a line that holds for good (the camera's timeline needs a number).
END = 1e9
MAX_LINES = 1000
SETTING_KEY = re.compile(r"^[A-Za-z_][A-Za-z0-9_]*(\.[A-Za-z_][A-Za-z0-9_]*){1,2}$")


class ScenarioError(Exception):
    """A scenario text that does not parse: the message names the line."""


# The words of a vehicle line that switch a signal on.
VEHICLE_SIGNALS = ("left", "right", "brake", "belt")
# Its numbers and their ranges (the voltage as the micro-controller can
# report it).
VEHICLE_NUMBERS = {"speed": (0, 255), "rpm": (0, 16000), "voltage": (0.8, 66.3)}
# Its two-word states of the power side: words -> (attribute, value).
VEHICLE_POWER = {("ignition", "off"): ("ignition", False), ("mainpower", "lost"): ("mainpower_lost", True)}
DEFAULT_VOLTAGE = 12.0
PATHS = ("serial", "can")
SERIAL = re.compile(r"^[0-9A-Fa-f]{2,32}$")
USB_DEVICE = re.compile(r"^[0-9a-f]{4}:[0-9a-f]{4}$")
# The companion camera's numbers (event bits, events that may vibrate).
COMPANION_NUMBERS = ("evt", "vib")
COMPANION_MAX = 0xFFFF
UTC_TIME = re.compile(r"^(20[0-9]{2})-([0-9]{2})-([0-9]{2})T([0-9]{2}):([0-9]{2}):([0-9]{2})$")


class VehicleSpan:
    def __init__(self, start, end, speed=0, rpm=0, left=False, right=False, brake=False):
        self.start = start
        self.end = end
        self.speed = speed
        self.rpm = rpm
        self.left = left
        self.right = right
        self.brake = brake
        self.belt = False
        self.ignition = True
        self.voltage = DEFAULT_VOLTAGE
        self.mainpower_lost = False

    def describe(self):
        """As the account tells it: "60 km/h, left" (and the power side
        where it differs from ignition on, 12.0 V, main power)."""
        text = "%d km/h" % round(self.speed)
        for name in VEHICLE_SIGNALS:
            if getattr(self, name):
                text += ", " + name
        if not self.ignition:
            text += ", ignition off"
        if self.voltage != DEFAULT_VOLTAGE:
            text += ", %.1f V" % self.voltage
        if self.mainpower_lost:
            text += ", main power lost"
        return text

    def plan(self):
        entry = {"from": self.start, "to": self.end, "speed": self.speed, "rpm": self.rpm}
        for name in VEHICLE_SIGNALS + ("ignition", "voltage", "mainpower_lost"):
            entry[name] = getattr(self, name)
        return entry


class CompanionSpan:
    """A companion line: the camera's state over a span."""

    def __init__(self, start, end, evt, vib, calib):
        self.start = start
        self.end = end
        self.evt = evt
        self.vib = vib
        self.calib = calib

    def describe(self):
        return "evt 0x%x, vib 0x%x%s" % (self.evt, self.vib, ", calibrating" if self.calib else "")

    def script(self):
        return {"from": self.start, "to": self.end, "evt": self.evt, "vib": self.vib, "calib": self.calib}


class Span:
    def __init__(self, start, end, states, driver=None):
        self.start = start
        self.end = end
        self.states = states  # scenario names
        self.driver = driver

    def describe(self):
        if self.driver is not None:
            return "the camera shows driver %d" % self.driver
        return "the driver is " + (" and ".join(self.states) if self.states else ATTENTIVE)


class Act:
    """A device line at one time: kind is a key of DEVICE_ACTS; value the
    button, the degrees, or the GPS state (a dict of the track's keys)."""

    def __init__(self, at, kind, value=None):
        self.at = at
        self.kind = kind
        self.value = value

    def describe(self):
        if self.kind == "button":
            return "button %d pressed" % self.value
        if self.kind == "heat":
            return "heat %d \u00b0C" % self.value
        if self.kind == "gps":
            return "GPS: %.5f %.5f, %g km/h, course %g" % (
                self.value["lat"], self.value["lon"], self.value["speed"], self.value["course"])
        if self.kind == "fleet":
            entry = self.value
            if entry["send"] == "tracker":
                return "fleet terminal: tracker at %.5f %.5f, %g km/h%s" % (
                    entry["lat"], entry["lon"], entry["speed"], ", %s UTC" % entry["utc"] if "utc" in entry else "")
            if entry["send"] == "command":
                return "fleet terminal: command %d" % entry["number"]
            if entry["send"] in UNIT_REQUESTS:
                return "Teltonika unit: %s" % entry["request"]
            return "fleet terminal: asks for the stored snapshots"
        return "ignition off" if self.kind == "ignition" else self.kind


def _coverage(spans):
    """(time, covered) at each time where being inside one of the (start,
    end) spans changes; overlapping spans add up."""
    times = sorted({t for span in spans for t in span if t < END})
    changes = []
    covered = False
    for t in times:
        inside = any(start <= t < end for start, end in spans)
        if inside != covered:
            changes.append((t, inside))
            covered = inside
    return changes


class Scenario:
    def __init__(self, name):
        self.name = name
        self.title = ""
        self.settings = []  # "GROUP.KEY=VALUE"
        self.spans = []
        self.acts = []  # Act
        self.device_spans = {kind: [] for kind in DEVICE_SPANS}  # kind -> [(start, end)]
        self.vehicle = []  # VehicleSpan
        self.path = "serial"
        self.serial = None  # None: the board's default
        self.usb = None  # "VID:PID" of each USB device; None: the board's default
        self.companion = []  # CompanionSpan

    def vehicle_plan(self, layout=None):
        """The simulated micro-controller's plan (sim/micom/vehicle_plan.h)."""
        plan = {"spans": [span.plan() for span in self.vehicle]}
        if layout:
            plan["layout"] = layout
        return plan

    def vehicle_at(self, seconds):
        """The vehicle span in force at that time (of overlapping spans, the
        one that began last), or None: standing still, all off."""
        found = None
        for span in self.vehicle:
            if span.start <= seconds < span.end and (found is None or span.start >= found.start):
                found = span
        return found

    def vehicle_events(self):
        """(time, text) of every change of the vehicle, in time order."""
        events = []
        last = None
        for at in sorted({0.0} | {s.start for s in self.vehicle} | {s.end for s in self.vehicle if s.end < END}):
            span = self.vehicle_at(at)
            text = span.describe() if span is not None else VehicleSpan(at, at).describe()
            if text != last:
                events.append((at, text))
                last = text
        return events

    def vehicle_gps_track(self):
        """A GPS track that drives at the vehicle's speed (for a scenario
        without GPS lines of its own)."""
        return [{"at": at, "speed": (self.vehicle_at(at).speed if self.vehicle_at(at) else 0)}
                for at, _ in self.vehicle_events()]

    def timeline(self):
        """The camera's driver timeline (sim/camera/driver_timeline.h)."""
        entries = []
        for span in self.spans:
            entry = {"from": span.start, "to": span.end}
            if span.driver is not None:
                entry["id"] = span.driver
            else:
                entry["state"] = [STATES[s] for s in span.states]
            entries.append(entry)
        return entries

    def devices(self):
        """The device player's list (sim/devices): {"at", "act"[, "value"]}
        in time order."""
        acts = []
        for act in self.acts:
            if act.kind in ("gps", "fleet"):
                continue
            entry = {"at": act.at, "act": "ignition off" if act.kind == "ignition" else act.kind}
            if act.value is not None:
                entry["value"] = act.value
            acts.append(entry)
        for kind, (begins, ends) in SPAN_ACTS.items():
            for at, on in _coverage(self.device_spans[kind]):
                acts.append({"at": at, "act": begins if on else ends})
        return sorted(acts, key=lambda entry: entry["at"])

    def gps_track(self):
        """The GPS module's track (sim/gps/gps_track.h): changes in time order.
        Without GPS lines of its own, a scenario with a vehicle drives at the
        vehicle's speed."""
        changes = [dict(act.value, at=act.at) for act in self.acts if act.kind == "gps"]
        for at, silent in _coverage(self.device_spans["gps silent"]):
            changes.append({"at": at, "silent": silent})
        for at, lost in _coverage(self.device_spans["gps no fix"]):
            changes.append({"at": at, "fix": not lost})
        if not changes and self.vehicle:
            return self.vehicle_gps_track()
        return sorted(changes, key=lambda change: change["at"])

    def fleet_script(self):
        """The fleet terminal's script (sim/fleet/fms_terminal.py): the
        frames it sends, in time order."""
        return [dict(act.value, at=act.at) for act in self.acts if act.kind == "fleet"]

    def usb_devices(self):
        """The board's USB device list (.board/usb-devices: "VID:PID" a
        line), or None for the board's default."""
        if self.usb is None:
            return None
        return "".join(device + "\n" for device in self.usb)

    def companion_script(self):
        """The companion camera's script (sim/zuna/sim_zuna.py): its spans."""
        return [span.script() for span in self.companion]

    def device_events(self):
        """(time, text) of what happens to the board's devices, in time order."""
        events = [(act.at, act.describe()) for act in self.acts]
        for span in self.companion:
            events.append((span.start, "companion camera: %s" % span.describe()))
            if span.end < END:
                events.append((span.end, "companion camera: no events"))
        texts = {"camera signal lost": ("camera signal lost", "camera signal back"),
                 "gps silent": ("GPS silent", "GPS sends again"),
                 "gps no fix": ("GPS: no fix", "GPS: fix again"),
                 "lan unplugged": ("LAN: eth0's cable pulled", "LAN: eth0's cable plugged in")}
        for kind, spans in self.device_spans.items():
            for at, on in _coverage(spans):
                events.append((at, texts[kind][0 if on else 1]))
        return sorted(events, key=lambda e: e[0])

    def setting(self, key):
        """The value the scenario gives a setting, or None."""
        for assignment in self.settings:
            name, _, value = assignment.partition("=")
            if name == key:
                return value
        return None

    def events(self):
        """(time, text) of every change of the driver's state, in time order."""
        events = []
        for span in self.spans:
            if span.driver is not None:
                events.append((span.start, "the camera shows driver %d" % span.driver))
                continue
            what = " and ".join(span.states) if span.states else ATTENTIVE
            events.append((span.start, "driver: " + what))
            if span.end < END:
                events.append((span.end, "driver: no longer " + what))
        return sorted(events, key=lambda e: e[0])


def _seconds(text, where, allow_end=False):
    if allow_end and text == "end":
        return END
    try:
        value = float(text)
    except ValueError:
        raise ScenarioError("%s: %r is not a time in seconds" % (where, text))
    if not 0 <= value < END:
        raise ScenarioError("%s: time %s out of range" % (where, text))
    return value


def _states(text, where):
    states = []
    for part in re.split(r"\s*(?:,|\band\b)\s*", text.strip()):
        name = " ".join(part.replace("_", " ").split()).lower()
        if not name:
            continue
        if name == ATTENTIVE:
            continue
        if name == "no seatbelt":
            name = "no seat belt"
        if name not in STATES:
            raise ScenarioError("%s: unknown state %r (known: %s, %s)" %
                                (where, part, ", ".join(STATES), ATTENTIVE))
        if name not in states:
            states.append(name)
    return states


def _number(text, low, high, what, where):
    try:
        value = float(text)
    except ValueError:
        raise ScenarioError("%s: %r is not %s" % (where, text, what))
    if not low <= value <= high:
        raise ScenarioError("%s: %s %s out of range (%g..%g)" % (where, what, text, low, high))
    return value


def _act(at, word, args, where):
    """A device line at one time."""
    usage = "%s: \"AT %s\"" % (where, DEVICE_ACTS[word])
    if word == "button":
        if len(args) != 1 or args[0] not in ("1", "2", "3"):
            raise ScenarioError(usage)
        return Act(at, word, int(args[0]))
    if word == "heat":
        if len(args) != 1 or not re.match(r"^-?[0-9]{1,3}$", args[0]) or not -40 <= int(args[0]) <= 200:
            raise ScenarioError(usage + " with whole degrees -40..200")
        return Act(at, word, int(args[0]))
    if word == "shock":
        if args:
            raise ScenarioError(usage)
        return Act(at, word)
    if word == "ignition":
        if args != ["off"]:
            raise ScenarioError(usage)
        return Act(at, word)
    if word == "fleet":
        return Act(at, word, _fleet(args, usage, where))
    if len(args) != 4:
        raise ScenarioError(usage)
    state = {"lat": _number(args[0], -90, 90, "a latitude", where),
             "lon": _number(args[1], -180, 180, "a longitude", where),
             "speed": _number(args[2], 0, 400, "a speed in km/h", where),
             "course": _number(args[3], 0, 360, "a course in degrees", where)}
    return Act(at, word, state)


# The Teltonika unit's requests (sim/fleet/teltonika_unit.py) -> the
# arguments each takes.
UNIT_REQUESTS = {"time": (), "serial": (), "settings": (), "events": (), "live-picture": (), "reboot": (),
                 "picture": ("ago",), "video": ("ago", "seconds"), "set-time": ("utc",), "rate": ("index",)}


def _unit_request(args, where):
    """A "fleet unit" line's entry of the Teltonika unit's script."""
    kind = args[0] if args else ""
    if kind not in UNIT_REQUESTS or len(args) - 1 != len(UNIT_REQUESTS[kind]):
        raise ScenarioError("%s: \"fleet unit\" takes %s" % (where, ", ".join(
            " ".join([k] + [a.upper() for a in v]) for k, v in UNIT_REQUESTS.items())))
    entry = {"send": kind, "request": " ".join([kind] + [a.upper() if n == "utc" else a
                                                         for n, a in zip(UNIT_REQUESTS[kind], args[1:])])}
    for name, text in zip(UNIT_REQUESTS[kind], args[1:]):
        if name == "utc":
            match = UTC_TIME.match(text.upper())
            if not match:
                raise ScenarioError("%s: the unit's time is YYYY-MM-DDThh:mm:ss (UTC), not %r" % (where, text))
            try:
                entry["ms"] = calendar.timegm(time.strptime(text.upper(), "%Y-%m-%dT%H:%M:%S")) * 1000
            except ValueError:
                raise ScenarioError("%s: the unit's time %s is no time of day" % (where, text))
        else:
            limit = {"ago": 86400, "seconds": 255, "index": 255}[name]
            entry[name] = int(_number(text, 0, limit, "a whole number 0..%d" % limit, where))
    return entry


def _fleet(args, usage, where):
    """A fleet line's entry of the terminal's script."""
    if args[:1] == ["unit"]:
        return _unit_request(args[1:], where)
    if args[:1] == ["snapshots"] and len(args) == 1:
        return {"send": "snapshots"}
    if args[:1] == ["command"] and len(args) == 2 and args[1].isdigit() and int(args[1]) <= 255:
        return {"send": "command", "number": int(args[1])}
    if args[:1] != ["tracker"] or len(args) not in (4, 5):
        raise ScenarioError(usage)
    entry = {"send": "tracker",
             "lat": _number(args[1], -90, 90, "a latitude", where),
             "lon": _number(args[2], -180, 180, "a longitude", where),
             "speed": _number(args[3], 0, 255, "a speed in km/h", where)}
    if len(args) == 5:
        match = UTC_TIME.match(args[4].upper())
        if not match:
            raise ScenarioError("%s: the tracker's time is YYYY-MM-DDThh:mm:ss (UTC, 2000..2099), not %r"
                                % (where, args[4]))
        year, month, day, hour, minute, second = (int(g) for g in match.groups())
        if not (1 <= month <= 12 and 1 <= day <= 31 and hour <= 23 and minute <= 59 and second <= 59):
            raise ScenarioError("%s: the tracker's time %s is no time of day" % (where, args[4]))
        entry["utc"] = args[4].upper()
    return entry


def _vehicle(rest, where):
    fields = rest.split(None, 2)
    if len(fields) < 3:
        raise ScenarioError("%s: \"vehicle FROM TO speed N[, rpm N][, left][, right][, brake]\", not %r"
                            % (where, rest))
    start = _seconds(fields[0], where)
    end = _seconds(fields[1], where, allow_end=True)
    if end < start:
        raise ScenarioError("%s: ends before it starts" % where)
    span = VehicleSpan(start, end)
    for part in re.split(r"\s*,\s*", fields[2].strip()):
        words = part.split()
        if not words:
            continue
        if len(words) == 1 and words[0] in VEHICLE_SIGNALS:
            setattr(span, words[0], True)
            continue
        if tuple(words) in VEHICLE_POWER:
            name, value = VEHICLE_POWER[tuple(words)]
            setattr(span, name, value)
            continue
        if len(words) == 2 and words[0] in VEHICLE_NUMBERS:
            low, high = VEHICLE_NUMBERS[words[0]]
            try:
                value = float(words[1])
            except ValueError:
                value = None
            if value is None or not low <= value <= high:
                raise ScenarioError("%s: %s takes a number from %g to %g, not %r" % (where, words[0], low, high, words[1]))
            setattr(span, words[0], value)
            continue
        raise ScenarioError("%s: unknown vehicle signal %r (known: speed N, rpm N, voltage V, %s, %s)"
                            % (where, part, ", ".join(VEHICLE_SIGNALS), ", ".join(" ".join(w) for w in VEHICLE_POWER)))
    return span


def _companion(rest, where):
    usage = "%s: \"companion FROM TO evt N, vib N[, calib]\", not %r" % (where, rest)
    fields = rest.split(None, 2)
    if len(fields) < 3:
        raise ScenarioError(usage)
    start = _seconds(fields[0], where)
    end = _seconds(fields[1], where, allow_end=True)
    if end < start:
        raise ScenarioError("%s: ends before it starts" % where)
    numbers = {}
    calib = False
    for part in re.split(r"\s*,\s*", fields[2].strip().lower()):
        words = part.split()
        if words == ["calib"] and not calib:
            calib = True
            continue
        if len(words) != 2 or words[0] not in COMPANION_NUMBERS or words[0] in numbers:
            raise ScenarioError(usage)
        try:
            value = int(words[1], 0)
        except ValueError:
            value = -1
        if not 0 <= value <= COMPANION_MAX:
            raise ScenarioError("%s: %s takes a whole number 0..%d (or 0x...), not %r"
                                % (where, words[0], COMPANION_MAX, words[1]))
        numbers[words[0]] = value
    if len(numbers) != len(COMPANION_NUMBERS):
        raise ScenarioError(usage)
    return CompanionSpan(start, end, numbers["evt"], numbers["vib"], calib)


def parse(text, name="scenario"):
    scenario = Scenario(name)
    lines = text.splitlines()
    if len(lines) > MAX_LINES:
        raise ScenarioError("%s: more than %d lines" % (name, MAX_LINES))
    for number, raw in enumerate(lines, 1):
        where = "%s:%d" % (name, number)
        line = re.sub(r"(^|\s)#.*$", "", raw).strip()
        if not line:
            continue
        word, _, rest = line.partition(" ")
        rest = rest.strip()
        if word == "title":
            scenario.title = rest
        elif word == "setting":
            assignment = re.sub(r"\s*=\s*", "=", rest, count=1)
            key, equals, value = assignment.partition("=")
            if not equals or not SETTING_KEY.match(key) or not value:
                raise ScenarioError("%s: a setting is GROUP.KEY=VALUE, not %r" % (where, rest))
            scenario.settings.append(assignment)
        elif word == "vehicle":
            scenario.vehicle.append(_vehicle(rest, where))
        elif word == "path":
            if rest not in PATHS:
                raise ScenarioError("%s: \"path serial\" or \"path can\", not %r" % (where, rest))
            scenario.path = rest
        elif word == "serial":
            if not SERIAL.match(rest):
                raise ScenarioError("%s: \"serial HEX\" (hexadecimal digits), not %r" % (where, rest))
            scenario.serial = rest.lower()
        elif word == "usb":
            device = rest.lower()
            if device == "none" and scenario.usb is None:
                scenario.usb = []
            elif USB_DEVICE.match(device) and scenario.usb != []:
                scenario.usb = (scenario.usb or []) + [device]
            else:
                raise ScenarioError("%s: \"usb none\" (alone) or \"usb VID:PID\" (hexadecimal), not %r"
                                    % (where, line))
        elif word == "companion":
            scenario.companion.append(_companion(rest, where))
        elif word == "lan":
            fields = rest.split()
            if len(fields) != 3 or fields[2].lower() != "unplugged":
                raise ScenarioError("%s: \"lan FROM TO unplugged\", not %r" % (where, line))
            start = _seconds(fields[0], where)
            end = _seconds(fields[1], where, allow_end=True)
            if end < start:
                raise ScenarioError("%s: ends before it starts" % where)
            scenario.device_spans["lan unplugged"].append((start, end))
        elif word == "driver":
            fields = rest.split()
            if len(fields) != 3 or not fields[0].isdigit() or int(fields[0]) > 255:
                raise ScenarioError("%s: \"driver N FROM TO\" with N 0..255" % where)
            start = _seconds(fields[1], where)
            end = _seconds(fields[2], where, allow_end=True)
            if end < start:
                raise ScenarioError("%s: ends before it starts" % where)
            scenario.spans.append(Span(start, end, [], int(fields[0])))
        elif len(line.split()) >= 2 and line.split()[1].lower() in DEVICE_ACTS:
            fields = line.split()
            at = _seconds(fields[0], where)
            scenario.acts.append(_act(at, fields[1].lower(), [f.lower() for f in fields[2:]], where))
        else:
            fields = line.split(None, 2)
            if len(fields) < 3:
                raise ScenarioError("%s: expected \"FROM TO STATE[, STATE ...]\", \"AT DEVICE ...\" or a "
                                    "keyword (title, setting, driver, vehicle, lan, usb, companion, path, serial), not %r" % (where, line))
            start = _seconds(fields[0], where)
            end = _seconds(fields[1], where, allow_end=True)
            if end < start:
                raise ScenarioError("%s: ends before it starts" % where)
            what = " ".join(fields[2].split()).lower()
            if what in DEVICE_SPANS:
                scenario.device_spans[what].append((start, end))
            else:
                scenario.spans.append(Span(start, end, _states(fields[2], where)))
    return scenario


def find(name_or_file):
    """The path of a scenario given by name (sim/scenarios/NAME.txt) or file."""
    if os.path.sep in name_or_file or name_or_file.endswith(".txt") or os.path.isfile(name_or_file):
        return os.path.abspath(name_or_file)
    return os.path.abspath(os.path.join(SCENARIO_DIR, name_or_file + ".txt"))


def load(path):
    name = os.path.splitext(os.path.basename(path))[0]
    try:
        with open(path, encoding="utf-8") as f:
            text = f.read(1 << 20)
    except OSError as error:
        raise ScenarioError("%s: %s" % (path, error.strerror))
    except UnicodeDecodeError:
        raise ScenarioError("%s: not UTF-8 text" % path)
    return parse(text, name)


def names():
    """The scenarios that come with the simulated board."""
    return sorted(f[:-4] for f in os.listdir(SCENARIO_DIR) if f.endswith(".txt"))


def main(argv):
    if len(argv) < 2 or argv[1] in ("-h", "--help"):
        sys.stdout.write(__doc__)
        return 0 if len(argv) >= 2 else 2
    try:
        scenario = load(find(argv[1]))
    except ScenarioError as error:
        print("scenario: %s" % error, file=sys.stderr)
        return 1
    args = argv[2:]
    while args:
        option = args.pop(0)
        if option in ("--timeline", "--devices", "--gps-track", "--fleet-script", "--companion-script") and args:
            content = {"--timeline": scenario.timeline, "--devices": scenario.devices,
                       "--gps-track": scenario.gps_track, "--fleet-script": scenario.fleet_script,
                       "--companion-script": scenario.companion_script}[option]()
            with open(args.pop(0), "w") as out:
                json.dump(content, out)
        elif option == "--settings":
            for assignment in scenario.settings:
                print(assignment)
        else:
            print("scenario: unknown option %s" % option, file=sys.stderr)
            return 2
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
