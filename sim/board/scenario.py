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
A line "driver N" gives the face the camera shows (0 unknown, n: registered
face n - 1) over the same kind of time span: "driver 0 end 2".

The settings are written into the board's flash before the device starts
(kora7-settings, through the device's own settings code); the timeline
becomes the camera's driver timeline (JSON).

usage: scenario.py FILE [--timeline OUT.json] [--settings]
"""
import json
import os
import re
import sys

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
# "to" of a line that holds for good (the camera's timeline needs a number).
END = 1e9
MAX_LINES = 1000
SETTING_KEY = re.compile(r"^[A-Za-z_][A-Za-z0-9_]*(\.[A-Za-z_][A-Za-z0-9_]*){1,2}$")


class ScenarioError(Exception):
    """A scenario text that does not parse: the message names the line."""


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


class Scenario:
    def __init__(self, name):
        self.name = name
        self.title = ""
        self.settings = []  # "GROUP.KEY=VALUE"
        self.spans = []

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
        elif word == "driver":
            fields = rest.split()
            if len(fields) != 3 or not fields[0].isdigit() or int(fields[0]) > 255:
                raise ScenarioError("%s: \"driver N FROM TO\" with N 0..255" % where)
            start = _seconds(fields[1], where)
            end = _seconds(fields[2], where, allow_end=True)
            if end < start:
                raise ScenarioError("%s: ends before it starts" % where)
            scenario.spans.append(Span(start, end, [], int(fields[0])))
        else:
            fields = line.split(None, 2)
            if len(fields) < 3:
                raise ScenarioError("%s: expected \"FROM TO STATE[, STATE ...]\" or a keyword "
                                    "(title, setting, driver), not %r" % (where, line))
            start = _seconds(fields[0], where)
            end = _seconds(fields[1], where, allow_end=True)
            if end < start:
                raise ScenarioError("%s: ends before it starts" % where)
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
        if option == "--timeline" and args:
            with open(args.pop(0), "w") as out:
                json.dump(scenario.timeline(), out)
        elif option == "--settings":
            for assignment in scenario.settings:
                print(assignment)
        else:
            print("scenario: unknown option %s" % option, file=sys.stderr)
            return 2
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
