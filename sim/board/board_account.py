"""The account of a simulated board's run: one readable line per thing that
happens, with its time.

Everything comes from outside the device, the way a person beside the box
would notice it: kora7's own console lines (<root>/.board/kora7.log), the
simulated camera's log, the board driver's state file (the LED pair), the
vibrator's writes as the command executor logs them (its files, read while
they change, can be caught between two writes), the loudspeaker (SDL's disk
audio, <root>/.board/audio.raw), the recordings on the SD card (read with
ffprobe), the recorded power requests, the clock the
command executor was asked to set (<root>/.board/executor.log), what the
device player and the GPS module did to the board (.board/devices.log,
.board/gps.log), what the fleet terminal, the DLC terminal, the Geotab unit, the
Teltonika unit, the VodIvo server or the ZodiTech server received and sent (.board/fleet.log), the clips the FTP server stored (.board/ftp.log),
the media library's clips (<root>/tmp/vclip, read with ffprobe),
the box's network as the LAN sees it (sim/lan: eth0's addresses, the DHCP
server's leases; the servers kora7 started, from the executor's log), the
live media server's console (.board/vistra.log), the companion camera's log
(sim/zuna, .board/zuna.log: its links joined and lost), its warnings as kora7
prints them (with the vibration pattern they play) and the motor's one-shot
pulses, the Wi-Fi module's power (the board
driver's state file), the dongle's driver and the access point hostapd
serves (the executor's log and hostapd's configuration) and, in factory
test mode, the test station's log (.board/factory.log).
Nothing is compiled into kora7 for it.

Times are seconds on the scenario clock: 0 is the camera's first frame after
the algorithm process connected (the camera prints that moment on the steady
clock, which this watcher shares). Lines before it carry the time since the
board started, marked "start" (a board in factory test mode runs no
algorithm: all its times are such). Each line is timed by its source's own
stamp: kora7's console and the servers' consoles (console-log), the
executor's brackets, the peers' logs, the outside watcher's looks at the
board driver's file and the disk audio (outside-watch); a line without one
by its file's last change. The account of a past run (board_account.py
ROOT) replays the root's files poll by poll in the order of these stamps,
between the runner's notes of the run's start and end, with the root's scenario: it
tells the live account's lines at the live account's times.

The sound files of the board are generated (sound_files.py), each a tone of
its own period, so a sound is known by its period. A warning counts as
raised with the first sound of its kind, and as cleared once neither its
sound nor the vibration motor has been heard of for CLEAR_AFTER seconds (the
device itself does not log its warning states). Such late findings are told
when they are known, with the time they refer to in the text, so the lines
stay in time order.
"""
import array
import calendar
import json
import os
import re
import subprocess
import sys
import time

import scenario_clock
import sound_files

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "fleet"))
import zodi_packet  # noqa: E402  (the ZodiTech packet's fields, as the simulated server reads them)

OUTSIDE_LOG = "outside.log"  # the board's outside watcher's log (outside-watch)
STARTED_NOTE = "started"  # the runner's note of a run's start (monotonic seconds)
ENDED_NOTE = "ended"  # its note of the board's end
REPLAY_STEP = 0.05  # seconds between the polls of a past run's replay (the live runner's pace)
RATE = 22050  # samples a second of the disk audio (S16LE mono)
PERIOD = 4096  # samples of one callback period
SILENCE = 64  # zero samples that end a sound
TOLD_AFTER = 16  # equal periods that tell a tone (two tones at once do not keep one)
CLEAR_AFTER = 2.5
VIBRATION_GAP = 1.5  # seconds without a pulse that end a vibration episode
# The command executor logs a request once it ran it, stamped with when it
# took it: a quiet spell of the vibrator is sure once the log holds a request
# taken after it (nothing taken before can follow), or once this long has
# passed beyond it on a log that stayed silent.
EXECUTOR_SETTLE = 5.0
# The scenario clock's zero is the camera's first frame after the algorithm
# connected; the camera names it in its own log, which a loaded machine can
# write after kora7's lines that follow the zero. Lines from the connection
# on wait for it, at most this long beyond the connection (a camera that
# never serves a frame).
ZERO_WAIT = 20.0
LED_REQUEST = 0x40084D0A
LED_LIT = 0
ANSI = re.compile(r"\x1b\[[0-9;]*m")
THREAD = re.compile(r"^\[[^\]]{1,40}\] ")
# The monotonic time that opens each line of .board/kora7.log (console-log).
STAMP = re.compile(r"^\[[0-9]+\.[0-9]{6}\] ")
EXECUTOR_STAMP = re.compile(r"^\[[0-9.]+ ([0-9]+\.[0-9]+)\] ")
LEADING_STAMP = re.compile(r"^([0-9]+(?:\.[0-9]+)?) ")
CAMERA_STAMP = re.compile(r" at monotonic ([0-9]+(?:\.[0-9]+)?) s$")
LONGEST_PART = 80  # characters of a line's text that an account line quotes

# What a sound file's number means (the device's sound table picks among
# them by the settings; the same file can serve two states).
SOUND_MEANINGS = {
    "0001": "the sound player's start-up sound",
    "0010": "start-up",
    "0997": "driver absent", "0998": "driver absent", "3010": "driver absent",
    "1000": "drowsiness level 1", "1001": "drowsiness level 1", "1002": "drowsiness level 1",
    "1010": "drowsiness level 2", "1011": "drowsiness level 2",
    "1020": "distraction level 1 or head down", "1021": "distraction level 1 or head down",
    "1025": "distraction level 2",
    "1030": "yawning", "1031": "yawning", "1032": "yawning",
    "2000": "smoking", "2001": "smoking",
    "2010": "phone", "2011": "phone",
    "2020": "no seat belt", "2021": "no seat belt",
    "3000": "camera covered", "9060": "camera covered", "9061": "camera covered",
    "5050": "SD card",
    "6020": "reboot",
    "6040": "Wi-Fi on",
    "9000": "button, calibration or speeding",
    "9010": "camera set-up done",
    "9050": "sound level changed",
}
# Meanings that are warnings (raised and cleared).
WARNINGS = {
    "driver absent", "drowsiness level 1", "drowsiness level 2", "distraction level 1 or head down",
    "distraction level 2", "yawning", "smoking", "phone", "no seat belt", "camera covered",
}


# The factory test's files beside the folders.
FACTORY_SOUND_MEANINGS = {"khz_one.wav": "factory test tone", "1001.wav": "factory test language prompt"}


def sound_meaning(name):
    number = os.path.splitext(os.path.basename(name))[0]
    if name.startswith("GUIDE/"):
        return "spoken guide"
    if "/" not in name:
        return FACTORY_SOUND_MEANINGS.get(name, "")
    return SOUND_MEANINGS.get(number, "")


class Tail:
    """New whole lines of a growing text file, each with its time: the
    stamp the line carries (`stamp(line)`: monotonic seconds or None) or,
    without one, the file's last change, which is the moment the last line
    was written. A past run is told by replaying its files: `until` then
    holds back the lines stamped after the replay's moment."""

    def __init__(self, path, stamp=None):
        self.path = path
        self.offset = 0
        self.partial = b""
        self.stamp = stamp if stamp is not None else (lambda line: None)
        self.until = None  # replaying: the moment up to which lines are given
        self.held = []  # replaying: (time, line) read but stamped later
        self.last = None  # the time of the last line given

    def lines(self):
        return [line for _, line in self.timed_lines()]

    def timed_lines(self, fallback=None):
        """The new lines as (time, line), in the file's order. A line without
        a stamp takes the next stamped line's time (it came before it) or,
        after the last one, `fallback` (None: the file's last change)."""
        try:
            with open(self.path, "rb") as f:
                f.seek(self.offset)
                data = f.read(1 << 20)
                changed = os.fstat(f.fileno()).st_mtime
        except OSError:
            return self.release()
        self.offset += len(data)
        data = self.partial + data
        *whole, self.partial = data.split(b"\n")
        lines = [line.decode("utf-8", "replace") for line in whole]
        stamps = [self.stamp(line) for line in lines]
        modified = monotonic_of_file_time(changed) if fallback is None else fallback
        later = None  # the next stamp after a line
        for index in range(len(lines) - 1, -1, -1):
            if stamps[index] is None:
                stamps[index] = later if later is not None else modified
            later = stamps[index]
        self.held += list(zip(stamps, lines))
        return self.release()

    def release(self):
        given = []
        while self.held and (self.until is None or self.held[0][0] <= self.until):
            given.append(self.held.pop(0))
        if given:
            self.last = given[-1][0]
        return given


def monotonic_of_file_time(seconds):
    """A file time (the host's real-time clock) on the monotonic clock,
    which the board's stamps use (the board never sets the host's clock)."""
    return seconds - (time.time() - time.monotonic())


def companion_stamp(line):
    """The time of a line of the companion camera's log (JSON, "at")."""
    try:
        entry = json.loads(line)
    except ValueError:
        return None
    at = entry.get("at") if isinstance(entry, dict) else None
    return float(at) if isinstance(at, (int, float)) else None


def camera_stamp(line):
    """The moment the camera's log gives a line (its first frame, a client
    gone: "... at monotonic S s")."""
    match = CAMERA_STAMP.search(line)
    return float(match.group(1)) if match else None


def gps_stamp(line):
    """The moment of a change of the GPS module's log."""
    match = GPS_CHANGE.match(line.strip())
    return float(match.group(1)) if match else None


def bracket_stamp(line):
    """The moment the command executor took a request: "[<empty> <taken>] ..."."""
    match = EXECUTOR_STAMP.match(line)
    return float(match.group(1)) if match else None


def console_stamp(line):
    """The moment a console line came: "[1234.567890] ..." (console-log)."""
    match = STAMP.match(line)
    return float(line[1:match.end() - 2]) if match else None


def leading_stamp(line):
    """The seconds that open a peer's log line: "<seconds> ..."."""
    match = LEADING_STAMP.match(line)
    return float(match.group(1)) if match else None


def read_text(path, limit=4096):
    """The file's text (at most `limit` characters; None: all), or None."""
    try:
        with open(path, encoding="utf-8", errors="replace") as f:
            return f.read(limit if limit is not None else -1)
    except OSError:
        return None


# kora7's console: (pattern on the line without colours and thread name, the
# account's text; {1}.. are the groups). None: not told.
KORA_LINES = [
    (r'^shared state board "', "start-up: shared state board created"),
    (r"^SerialNumber Err", "start-up: no valid serial number (factory mode)"),
    (r"^KORA START (\S+)", "start-up: kora7 {1} begins"),
    (r"^FACTORY TEST MODE", "start-up: factory test mode"),
    (r"^sound level:(\d+)", "start-up: sound ready, level {1}"),
    (r"^algorithm started", "start-up: algorithm process started"),
    (r"^IDsmIPC connect sock\.\. OK", "start-up: algorithm connected"),
    (r"^DSM Algorithm VERSION : (.*)", "start-up: algorithm version \"{1}\""),
    (r"Start KORA-7 \(v", "start-up: complete, the service thread runs"),
    (r"\[ENC\] ch (\d+) (\d+)x(\d+) -> (\d+)x(\d+) (\d+) fps (\d+) bit/s",
     "recording: encoder ch {1} {2}x{3} \u2192 {4}x{5}, {6} fps, {7} bit/s"),
    (r"Couldn't open an audio device for capture", "recording: no microphone"),
    (r"^diagnosis_flag_ : \[(-?\d+)\], diagnosis_flag : \[(-?\d+)\]", "self-test: diagnosis word {2}"),
    (r"^DIAGNOSIS OK", "self-test: passed, monitoring"),
    (r"^DIAGNOSIS FAIL", "self-test: a fault (see the diagnosis word)"),
    (r"^Eye closed$", "kora7 hears from the algorithm: eyes closed"),
    (r"^Distraction$", "kora7 hears from the algorithm: distracted"),
    (r"^Head Down$", "kora7 hears from the algorithm: head down"),
    (r"^Mount Open\(Yawn\)$", "kora7 hears from the algorithm: yawning"),
    (r"^phone$", "kora7 hears from the algorithm: phone"),
    (r"^smoke$", "kora7 hears from the algorithm: smoking"),
    (r"^Seatbelt$", "kora7 hears from the algorithm: no seat belt"),
    (r"Enter Covered State", "kora7: the camera is covered"),
    (r"^Cam is Detected", "self-test: camera detected"),
    (r"^Camera Status is Error", "self-test: camera error"),
    (r"error: SD ERROR", "self-test: SD card error"),
    (r"Fix Mode Change (\d)", "GPS: fix mode {1}"),
    (r"^fsck res : (.*)", "SD card check: {1}"),
    (r"^Check Repair SD Card", "SD card repair: begins"),
    (r"^#1 unlink (.*)", "SD card repair: {1} deleted (its repair block is of another folder, share or card)"),
    (r"^#2 unlink (.*)", "SD card repair: {1} deleted (no valid repair block of this folder)"),
    (r"^repair: (.*) named back (.*)", "SD card repair: {1} named back {2}"),
    (r"^repair: slot (.*) made again", "SD card repair: slot {1} made again"),
    (r"^Unmount /mnt/sdcard", "shut-down: SD card unmounted"),
    (r"^Listen Method : (.*)", "D-Bus: kora7 answered \"{1}\""),
    (r"^SD DETECT", "SD card inserted"),
    (r"^SD (Remove|Invalid) Reboot", "SD card {1}: reboot"),
    (r"^service reboot request", "kora7 asks for a reboot"),
    (r"^Login IP (.*)", "web: login from {1}"),
    (r"^dsm data manager update request", "web: settings committed, reboot"),
    (r"^web refused a client of uid (\d+)", "web: refused a client of uid {1}"),
    (r"^Interlock_Res_(\w+)$", "interlock: {1} request"),
    (r"^SET SMARTPHONE CONNECTED : 1", "interlock: phone connected"),
    (r"^SET SMARTPHONE CONNECTED : 0", "interlock: phone gone"),
    (r"^===== CONFIG Write OK =====", "interlock: configuration written, reboot"),
    (r"^Device KORA22", "LAN discovery: answered a scan"),
    (r"^Sig Handler (\S+)", "shut-down: begins on {1}"),
    (r"^KORA Signal\((.*)\) exit", "shut-down: complete ({1})"),
    (r"BUTTON\[(\d+) : -?\d+\]", "kora7: button {1}"),
    (r"POWER OFF NOTFIY\(ACC OFF\)", "ignition off: power-off"),
    (r"^POWEROFF_THERMAL$", "overheated: power-off"),
    (r"^(?:PX2089K|PI6008K): offline", "camera re-initialised"),
    (r"CAN ERROR!!!\(TIME OUT\)", "kora7: CAN time-out (diagnosis 16)"),
    (r"micom power off \((acc|none)\)", "kora7: ignition off for 10 s, power-off ({1})"),
    (r"SERVICE_POWER_OFF 2$", "kora7: the battery is low, power-off"),
    (r"^B\+ : 1 PowerOff", "kora7: main power lost, power-off"),
    (r"^Super Cap Off (\d+)", "shut-down: super-capacitor cut, {1} ms"),
]
# Texts told only the first time (their lines repeat while the cause lasts).
KORA_ONCE = {"kora7: CAN time-out (diagnosis 16)"}
# The simulated micro-controller's notes (sim/micom): pattern, account text.
MICOM_NOTES = [
    (re.compile(r" note link up \(version ([0-9.]+)\)"), "micro-controller: link up (version {1})"),
    (re.compile(r" note vehicle (.*)$"), "vehicle: {1}"),
    (re.compile(r" note power (.*)$"), "micro-controller: {1}"),
    (re.compile(r" note firmware (.*)$"), "micro-controller: firmware {1}"),
    (re.compile(r" note joined the CAN bus (.*)$"), "CAN bus {1} up: the vehicle's frames flow"),
    (re.compile(r" note CAN status frames (.*)$"), "CAN: status frames {1}"),
]
# Console lines told only when their text changes (the sensor's every
# reading is logged).
KORA_CHANGES = [
    (r"^thermal: (-?\d+)$", "temperature {1} \u00b0C"),
]
# Said by kora7 once the clock was set from GPS time; the time is the one the
# command executor was asked to set ("date -u YYYY.MM.DD-hh:mm:ss").
GPS_CLOCK_LINE = re.compile(r"^setting DeviceGps time")
# The web page's test of a warning sound: the file it plays raises no warning.
TEST_SOUND_LINE = re.compile(r"^lang_path == (?:/kora7/res/sound/)?(\S+)")
# How long after its console line a test sound may begin.
TEST_SOUND_WAIT = 5.0
DATE_REQUEST = re.compile(r"\bdate -u (\d{4})\.(\d\d)\.(\d\d)-(\d\d):(\d\d):(\d\d)\b")
# Said by kora7 once the clock was set from an NTP server.
NTP_CLOCK_LINE = re.compile(r"^setting Network Time Protocol")
# The device player's log: "<monotonic seconds> <what it did>".
DEVICE_ACT = re.compile(r"^([0-9]+(?:\.[0-9]+)?) (.+)$")
# The GPS module's changes: "sim gps: at monotonic S s: now <what>".
GPS_CHANGE = re.compile(r"^sim gps: at monotonic ([0-9]+(?:\.[0-9]+)?) s: now (.+)$")
# The factory test station's log (sim/factory/station.py).
FACTORY_LINES = [
    (r"^response (\S+): (.*) \((as expected|unexpected)\b", "factory: {1} → {2} ({3})"),
    (r"^box not ready", "factory: the box did not answer the station"),
    (r"^script done: (.*)", "factory: script done, {1}"),
]
# The live media server's console (.board/vistra.log): it prints its
# stream's address with the password masked, and kora7's reply to each call
# that turns the sub-stream on (its first viewer) or off (its last one left).
VISTRA_LINES = [
    (r"^\[MEDIA SERVER\] Streaming URL (\S+)", "live stream: vistra serves {1}"),
    (r"^\[MEDIA SERVER\] Method Reply : resp_play1", "live stream: a viewer came, sub-stream on"),
    (r"^\[MEDIA SERVER\] Method Reply : resp_stop1", "live stream: the last viewer left, sub-stream off"),
    (r"^Failed to create RTSP server: (.*)", "live stream: vistra cannot serve ({1})"),
    (r"^\[MEDIA SERVER\] (no usable .*|kora7 did not answer .*)", "live stream: vistra ends, {1}"),
]
KORA_PATTERNS = [(re.compile(p), text) for p, text in KORA_LINES]
VISTRA_PATTERNS = [(re.compile(p), text) for p, text in VISTRA_LINES]
KORA_CHANGE_PATTERNS = [(re.compile(p), text) for p, text in KORA_CHANGES]
FACTORY_PATTERNS = [(re.compile(p), text) for p, text in FACTORY_LINES]


def board_driver_requests(text):
    """The board driver's state file (platform/vexar_state.h): request ->
    its words, the last line of a request counting."""
    requests = {}
    for line in text.splitlines():
        words = line.split("#")[0].split()
        if len(words) < 2 or words[0] == "i2c":
            continue
        try:
            requests[int(words[0], 0)] = [int(word, 0) for word in words[1:]]
        except ValueError:
            continue
    return requests


def console_text(line):
    """A console line of kora7 without colours and thread name."""
    return THREAD.sub("", ANSI.sub("", line)).strip()


def _cut(text):
    """A text put into an account line, cut after LONGEST_PART characters
    (a D-Bus argument can be a megabyte)."""
    if len(text) <= LONGEST_PART:
        return text
    return "%s\u2026 (%d characters)" % (text[:LONGEST_PART], len(text))


def _told(pattern_table, line):
    for pattern, text in pattern_table:
        match = pattern.search(line)
        if match:
            return pattern, re.sub(r"\{(\d)\}", lambda m: _cut(match.group(int(m.group(1))) or ""), text)
    return None, None

# Lines a healthy first start prints in red, with why they are expected
# (the device's own texts, kept as they are).
EXPECTED_RED = [
    (re.compile(r"LOG INDEX CRC ERROR\[\d+/65535\]"), "'LOG INDEX CRC ERROR' (erased flash: the log ring starts empty)"),
    (re.compile(r"fsck failed"), "'fsck failed' (a blank card: it is formatted next)"),
    (re.compile(r"error: v4l2setCaptureParams ok"), "'error: v4l2setCaptureParams ok' (the camera set-up succeeded)"),
]

# The vibrator's writes in the command executor's log: the value and the
# file below /sys/class/leds/vibrator.
VIBRATOR_WRITE = re.compile(r" text=echo '?([^' ]*)'? > '?[^']*/sys/class/leds/vibrator/(trigger|delay_on|delay_off)'?$")


def kora_line_text(line):
    """The account's text for a console line of kora7, or None."""
    return _told(KORA_PATTERNS, console_text(line))[1]


def vistra_line_text(line):
    """The account's text for a console line of vistra, or None."""
    return _told(VISTRA_PATTERNS, line.strip())[1]


def date_request_text(line):
    """The UTC time a command asked `date -u` to set ("2026-01-01 00:00:00
    UTC"), or None."""
    match = DATE_REQUEST.search(line)
    if not match:
        return None
    return "%s-%s-%s %s:%s:%s UTC" % match.groups()


class UpdateLines:
    """The system update as kora7's console tells it: what was installed and
    what failed. The package is named on its own line ("update file:") and
    installed once the boot side changed; an image and the vehicle profile
    each have a line of their own when done."""

    PACKAGE = re.compile(r"^update file: (.+)$")
    SIDE = re.compile(r"^chanage boot partition to : (\S+)")
    IMAGE = re.compile(r"^Update Done (.+) \((-w -\w)\)$")
    PROFILE = re.compile(r"^UPDATE : CONFIG CHANGE done")
    FAILURES = [
        (re.compile(r"^sys_update:\w+:\d+: error: (.+)$"), "{0}"),
        (re.compile(r"^mount failure \((.+)\)"), "cannot mount {0}"),
        (re.compile(r"^mcu update failed - timeout"), "the micro-controller's firmware transfer did not end"),
    ]

    def __init__(self):
        self.package = None

    def text(self, line):
        """The account's text for a cleaned console line, or None."""
        match = self.PACKAGE.search(line)
        if match:
            self.package = os.path.basename(match.group(1))
            return None
        match = self.SIDE.search(line)
        if match:
            return "update: package %s \u2192 side %s" % (self.package or "(unnamed)", match.group(1))
        match = self.IMAGE.search(line)
        if match:
            return "update: image %s written (%s)" % (os.path.basename(match.group(1)), match.group(2))
        if self.PROFILE.search(line):
            return "update: profile imported"
        for pattern, text in self.FAILURES:
            match = pattern.search(line)
            if match:
                return "update failed: " + text.format(*match.groups())
        return None


class DrivingLogLines:
    """The driving-data log as kora7's console tells it: the file a drive's
    block went into ("DrvFile Open"), the block's number in that file when its
    first record is written, and the records it held when it closed."""

    OPEN = re.compile(r"^DrvFile Open (\S+)")
    BLOCK = re.compile(r"^DrvBlock (\d+) Start pos \d+")
    CLOSED = re.compile(r"^Write EndPos DATA CNT (\d+) ")

    def __init__(self):
        self.file = None

    def text(self, line):
        """The account's text for a cleaned console line, or None."""
        match = self.OPEN.search(line)
        if match:
            self.file = os.path.basename(match.group(1))
            return None
        match = self.BLOCK.search(line)
        if match:
            return "driving log: block %s opened in %s" % (match.group(1), self.file or "(unnamed)")
        match = self.CLOSED.search(line)
        if match:
            return "driving log: block closed, %s records" % match.group(1)
        return None


class ZodiLines:
    """The ZodiTech server's lines of the fleet log (link "zodi"): every
    packet by its kind (status, event with its code and clip, driver with
    the name), resent ones marked, bad and overlong packets with the
    reason, the box's connections."""

    OTHER = [
        (re.compile(r"^listening on (\S+)$"), "ZodiTech server listening on {1}"),
        (re.compile(r"^connected$"), "the box connected to the ZodiTech server"),
        (re.compile(r"^closed$"), "the box's ZodiTech connection closed"),
        (re.compile(r"^overlong packet "), "ZodiTech packet without its end, dropped"),
    ]
    BAD = re.compile(r"^bad packet \((.*)\) \$")

    def texts(self, what):
        if what.startswith("packet "):
            return [self.packet(what[len("packet "):])]
        match = self.BAD.match(what)
        if match:
            return ["ZodiTech bad packet: %s" % match.group(1)]
        _, text = _told(self.OTHER, what)
        return [text] if text is not None else []

    @staticmethod
    def packet(text):
        try:
            fields = zodi_packet.split(text)
        except zodi_packet.PacketError as error:
            return "ZodiTech bad packet: %s" % error
        resent = " (resent)" if fields["resend"] == "1" else ""
        if fields["type"] == "event":
            return "ZodiTech event packet %s %s%s" % (fields["code"], fields["clip"], resent)
        if fields["type"] == "driver":
            return "ZodiTech driver packet %s%s" % (fields["driver"], resent)
        return "ZodiTech status packet, 14 fields%s" % resent


class FtpLines:
    """The FTP server's log (pyftpdlib): each file stored, with its size,
    and each refused login."""

    STORED = re.compile(r"\] \S+-\[[^\]]*\] (?:STOR|APPE) (\S+) completed=(\d) bytes=(\d+)")
    REFUSED = re.compile(r"\] \S+-\[[^\]]*\] USER '([^']*)' failed login")

    def __init__(self, path):
        self.tail = Tail(path)

    def poll(self, now):
        told = []
        for line in self.tail.lines():
            match = self.STORED.search(line)
            if match:
                name, completed, size = match.groups()
                if completed == "1":
                    told.append((now, "fleet: FTP upload %s, %s bytes" % (os.path.basename(name), size)))
                else:
                    told.append((now, "fleet: FTP upload %s broken off after %s bytes" % (
                        os.path.basename(name), size)))
                continue
            match = self.REFUSED.search(line)
            if match:
                told.append((now, "fleet: FTP login refused for %s" % match.group(1)))
        return told


class NetworkLines:
    """The box's network as the LAN and the executor see it: eth0's
    addresses as they are added (sim/lan's address monitor; "DHCP" when the
    LAN's DHCP server acknowledged that address, else "static"), and the
    live media server (vistra) and the ONVIF server (ovidra) once the device
    had the executor start them. vistra's line carries the RTSP address
    kora7 gave it ("NetProcUp IP A" on its console): it is told once both
    are known, at the later of the two lines' times, whichever poll read
    them (a replay reads them in the order of their times)."""

    ADDRESS = re.compile(r"^\d+:\s+(\S+)\s+inet (\d+\.\d+\.\d+\.\d+/\d+)")
    START = re.compile(r"\bstatus=0 text='?[^' ]*/kora7/bin/(vistra|ovidra)'? &")
    RTSP_ADDRESS = re.compile(r"^NetProcUp IP (\S+)")
    PORT = "eth0"

    def __init__(self, root):
        self.addresses = Tail(os.path.join(root, ".board/lan/addresses.log"), console_stamp)
        self.leases = os.path.join(root, ".board/lan/udhcpd.log")
        self.vistra_due = None  # when vistra started, while its RTSP address is still to be read
        self.rtsp_address = None  # (when, address) of kora7's line naming it, while vistra's start is to come

    def address_lines(self, fallback=None):
        """(time, text) of the new addresses of eth0."""
        told = []
        for when, line in self.addresses.timed_lines(fallback):
            match = self.ADDRESS.match(STAMP.sub("", line, count=1))
            if not match or match.group(1) != self.PORT:
                continue
            address = match.group(2)
            acknowledged = "sending ACK to %s\n" % address.split("/")[0]
            how = "DHCP" if acknowledged in (read_text(self.leases, None) or "") else "static"
            told.append((when, "network: %s %s (%s)" % (self.PORT, address, how)))
        return told

    def executor_line(self, line, when):
        """(time, text) of what a line of the executor's log, taken at
        `when`, tells of the servers."""
        match = self.START.search(line)
        if not match:
            return []
        if match.group(1) == "ovidra":
            return [(when, "network: ovidra started")]
        self.vistra_due = when
        return self.vistra_line()

    def console_line(self, text, when):
        """(time, text) of what a console line of kora7 (without colours and
        thread name), stamped `when`, tells of the servers."""
        match = self.RTSP_ADDRESS.match(text)
        if not match:
            return []
        self.rtsp_address = (when, match.group(1))
        return self.vistra_line()

    def vistra_line(self):
        if self.vistra_due is None or self.rtsp_address is None:
            return []
        (named, address), started = self.rtsp_address, self.vistra_due
        self.vistra_due, self.rtsp_address = None, None
        return [(max(started, named), "network: vistra started (RTSP address %s)" % address)]


class CompanionLines:
    """The companion camera's log (sim/zuna, .board/zuna.log: one JSON
    object a line, stamped with the monotonic clock). Told: the camera
    connected (both its links joined) and gone (one of them lost, with
    why)."""

    PORTS = {1023, 11024}

    def __init__(self, path):
        self.tail = Tail(path, companion_stamp)
        self.ports = set()
        self.joined = False

    def poll(self):
        """(monotonic time, text) of the new lines."""
        told = []
        for line in self.tail.lines():
            try:
                entry = json.loads(line)
            except ValueError:
                continue
            if not isinstance(entry, dict) or not isinstance(entry.get("at"), (int, float)):
                continue
            what, port = entry.get("what"), entry.get("port")
            if what == "connected":
                self.ports.add(port)
            elif what == "lost":
                self.ports.discard(port)
            else:
                continue
            joined = self.ports >= self.PORTS
            if joined == self.joined:
                continue
            self.joined = joined
            text = "connected" if joined else "gone (%s)" % entry.get("why", "?")
            told.append((float(entry["at"]), "companion camera: " + text))
        return told


class CompanionPulses:
    """The motor's one-shot pulses, which the companion camera's patterns
    play: a pulse is the vibrator's trigger set to "oneshot" with "invert"
    1, ended by "invert" 0; the episode ends when the trigger is set to
    anything else. Told with the device's send time of the first pulse (the
    executor log's stamps) and the number of pulses. Their rhythm is no
    sure sign of the pattern: the device times the pulses on its own thread
    and a busy machine stretches them."""

    WRITE = re.compile(r"^\[[0-9.]+ ([0-9.]+)\] request .* text=echo '?([^' ]*)'? > "
                       r"'?[^']*/sys/class/leds/vibrator/(trigger|invert)'?$")

    def __init__(self):
        self.pulses = []  # send times of the pulses of the episode playing

    def executor_line(self, line):
        """(first pulse, pulses) once a line of the executor's log ends an
        episode, else None."""
        match = self.WRITE.search(line)
        if not match:
            return None
        at, value, name = float(match.group(1)), match.group(2), match.group(3)
        if name == "invert":
            if value == "1":
                self.pulses.append(at)
            return None
        if value == "oneshot" or not self.pulses:
            return None
        pulses, self.pulses = self.pulses, []
        return pulses[0], len(pulses)


def companion_pattern(evt, vib):
    """The vibration pattern the box plays for the companion camera's event
    bits and the events that may vibrate (as kora7 prints them), or None:
    event 4 before 2 before 1, each when it may vibrate or any of the bits
    0x10-0x80 is set; those bits alone give 51."""
    high = evt & 0xF0
    for bit, pattern in ((4, 54), (2, 53), (1, 52)):
        if evt & bit and (vib & bit or high):
            return pattern
    return 51 if high and not evt & 0x7 else None


class CompanionWarnings:
    """kora7's line for each of the companion camera's frames that buzzes
    the driver ("zuna_evt 4 zuna_vib 4", every 100 ms while the camera
    reports it): told once per warning, with the pattern it plays."""

    LINE = re.compile(r"^zuna_evt ([0-9a-f]+) zuna_vib ([0-9a-f]+)$")
    # Seconds without the line that end a warning.
    GAP = CLEAR_AFTER

    def __init__(self):
        self.last = None  # (pattern, steady time) of the last line

    def text(self, line, now):
        match = self.LINE.match(line)
        if not match:
            return None
        evt, vib = int(match.group(1), 16), int(match.group(2), 16)
        pattern = companion_pattern(evt, vib)
        last, self.last = self.last, (pattern, now)
        if last is not None and last[0] == pattern and now - last[1] <= self.GAP:
            return None
        what = "pattern %d" % pattern if pattern is not None else "no pattern"
        return "companion camera: %s (evt 0x%x, vib 0x%x)" % (what, evt, vib)


class WifiLines:
    """The USB Wi-Fi module: its power as the board driver's state file
    holds it (told as it changes), and each access point hostapd was started
    for, with the chip whose driver was inserted before (the executor's
    log) and the network name of its configuration (hostapd's copy,
    .board/hostapd.conf); a configuration hostapd refused."""

    POWER_REQUEST = 0x40044D0B
    INSMOD = re.compile(r" status=0 text=insmod '?[^' ]*/([0-9a-z]+)\.ko'?")
    HOSTAPD = re.compile(r" status=0 text='?[^' ]*/hostapd'?(?: -dd)? -B ")
    REFUSED = re.compile(r"\bhostapd refused \S+: (.*)$")

    def __init__(self, root):
        self.conf = os.path.join(root, ".board/hostapd.conf")
        self.powered = None
        self.chip = None

    def power(self, words):
        """The module's power request's words (None: none yet)."""
        if not words:
            return []
        powered = words[0] != 0
        if powered == self.powered:
            return []
        self.powered = powered
        return ["Wi-Fi: module %s" % ("on" if powered else "off")]

    def executor_line(self, line):
        match = self.INSMOD.search(line)
        if match:
            self.chip = "RTL" + match.group(1).upper()
            return []
        match = self.REFUSED.search(line)
        if match:
            return ["Wi-Fi: hostapd refused its configuration (%s)" % match.group(1)]
        if not self.HOSTAPD.search(line):
            return []
        ssid = None
        for entry in (read_text(self.conf, None) or "").splitlines():
            key, _, value = entry.partition("=")
            if key.strip() == "ssid":
                ssid = value.strip()
        return ["Wi-Fi: %s, access point %s" % (self.chip or "an unknown chip", ssid or "(no name)")]


class SecondRate:
    """Frames a second of a device's own clock: the mean of the last ten
    complete seconds, once five are complete. The first second seen is
    partial and not counted; after a jump of the clock (it was set) the
    counting starts again."""

    SECONDS = 5

    def __init__(self):
        self.second = None  # the current device second
        self.frames = 0  # its frames so far
        self.complete = None  # frames of the complete seconds

    def add(self, now):
        """The rate after a frame of device second `now`, or None while too
        few seconds are complete."""
        if self.second is None:
            self.second, self.frames = now, 1
        elif now == self.second:
            self.frames += 1
        else:
            self.complete = self.complete + [self.frames] if self.complete is not None and now == self.second + 1 \
                else []
            self.second, self.frames = now, 1
        if self.complete is None or len(self.complete) < self.SECONDS:
            return None
        recent = self.complete[-10:]
        return int(sum(recent) / len(recent) + 0.5)


class TeltonikaLines:
    """The simulated Teltonika unit's lines of the fleet log (link "unit").
    Told: its start, the event reports' rate on the box's own time stamps
    (told again when it changes by 2), each report bit as it is set and
    cleared, the answers to its requests (time, serial number, basic
    settings, line rate, ACKs but those of download blocks, NACKs), the
    event list it drained, each picture or video put together or refused,
    what it sent, the downloads, and every frame whose CRC is wrong or that
    is short."""

    REPORT = re.compile(r"^event report, id \d+, crc ok, time (\d+), speed \d+, events (.*?), name ")
    DONE = re.compile(r"^(live picture|picture|video)( \d+x\d+| \(no JPEG\))?, (\d+) blocks, \d+ bytes(.*), saved ")
    PATTERNS = [
        (re.compile(r"^(.*crc BAD.*|.*too short.*)$"), "Teltonika frame broken: {1}"),
        (re.compile(r"^ready: (.*)$"), "{1}"),
        (re.compile(r"^time answer, id \d+, crc ok"), "Teltonika time answered"),
        (re.compile(r"^serial number, id \d+, crc ok, (.*)$"), "Teltonika serial number {1}"),
        (re.compile(r"^basic settings, id \d+, crc ok, version (\S+), faces (\d+)"),
         "Teltonika basic settings, version {1}, {2} faces"),
        (re.compile(r"^event list: (.*)$"), "Teltonika event list: {1}"),
        (re.compile(r"^line rate (\S+)$"), "Teltonika line rate {1}"),
        (re.compile(r"^NACK of (0x[0-9a-f]{2}), id \d+, crc ok, reason (\d+)$"), "Teltonika NACK {2} to {1}"),
        (re.compile(r"^ACK of (0x(?!81|8f)[0-9a-f]{2}), id \d+, crc ok$"), "Teltonika ACK to {1}"),
        (re.compile(r"^((?:firmware|profile) download .*)$"), "Teltonika {1}"),
        (re.compile(r"^(live picture|picture|video) block (\d+/\d+), .*, (refused|no answer)$"),
         "Teltonika {1} block {2} {3}"),
        (re.compile(r"^(\w+) incomplete: (.*)$"), "Teltonika {1} incomplete ({2})"),
        (re.compile(r"^sent (?!(?:firmware|profile) block)(.*)$"), "Teltonika unit sends {1}"),
        (re.compile(r"^skipped (\d+) bytes$"), "Teltonika {1} stray bytes"),
        (re.compile(r"^(send failed: .*|cannot send .*|control line refused: .*)$"), "Teltonika {1}"),
    ]

    def __init__(self):
        self.bits = set()
        self.reports = SecondRate()
        self.rate = None  # as last told

    def texts(self, what):
        match = self.REPORT.match(what)
        if match:
            return self.report(int(match.group(1)) // 1000, match.group(2))
        match = self.DONE.match(what)
        if match:
            kind, size, blocks, rest = match.groups()
            bad = " (size BAD)" if "size BAD" in rest else ""
            return ["Teltonika %s%s, %s blocks%s" % (kind, size or "", blocks, bad)]
        _, text = _told(self.PATTERNS, what)
        return [text] if text is not None else []

    def report(self, now, events):
        texts = []
        bits = set() if events == "none" else set(events.split(", "))
        texts += ["Teltonika %s bit set" % bit for bit in sorted(bits - self.bits)]
        texts += ["Teltonika %s bit cleared" % bit for bit in sorted(self.bits - bits)]
        self.bits = bits
        rate = self.reports.add(now)
        if rate is not None and (self.rate is None or abs(rate - self.rate) >= 2):
            self.rate = rate
            texts.append("Teltonika event reports %d/s" % rate)
        return texts


class VodIvoLines:
    """The VodIvo server's lines of the fleet log (link "http", and its
    position frames on the serial line): each event message with the
    picture it names, each picture posted with its size, the status
    messages, the first position frame and every one whose check is wrong,
    a POST left unanswered, an address it could not serve."""

    DATA = re.compile(r"^data POST \d+ \S+, .*?, event (\S+), datetime [^,]*, status ([^,]+), lat \S+, long \S+, "
                      r"image (\S+)$")
    PICTURE = re.compile(r"^multipart POST \d+ \S+, fileName ([^,\s]+)(?:, imageFile \S+ \d+ bytes( \d+x\d+)?)?")
    POSITION = re.compile(r"^VodIvo position fix \d+, .*, check (ok|BAD)$")
    OTHER = [
        (re.compile(r"^data POST \d+ \S+, .*, no JSON of the box"), "VodIvo data POST without the box's JSON"),
        (re.compile(r"^POST \d+ stalled$"), "VodIvo POST left unanswered"),
        (re.compile(r"^(cannot listen on \S+):"), "VodIvo server {1}"),
    ]

    def __init__(self):
        self.positions = False

    def texts(self, what):
        match = self.DATA.match(what)
        if match:
            event, status, image = match.groups()
            if event != "-":
                return ["VodIvo event %s, image %s" % (event, image.rsplit("/", 1)[-1])]
            return ["VodIvo status %s" % status]
        match = self.PICTURE.match(what)
        if match:
            return ["VodIvo image %s%s" % (match.group(1), match.group(2) or " (no JPEG)")]
        match = self.POSITION.match(what)
        if match:
            if match.group(1) != "ok":
                return ["VodIvo position frame with a bad check"]
            if self.positions:
                return []
            self.positions = True
            return ["VodIvo position frames begin"]
        _, text = _told(self.OTHER, what)
        return [text] if text is not None else []


class SerialBackEndLines:
    """The DLC terminal's and the Geotab unit's lines of the fleet log (what
    starts "DLC " or "Geotab "): the settings reports' count, changes of the
    events the box reports, each picture put together with its size and
    blocks, the Geotab handshake, heartbeats, configurations and acks, and
    every frame whose sum or check is wrong."""

    DLC_REPORT = re.compile(r"^DLC report (\d+), \d+ bytes, sum (ok|BAD)")
    DLC_EVENTS = re.compile(r"^DLC event status 0x[0-9a-f]{2} \(([^)]*)\), sum (ok|BAD), (.*)$")
    DLC_BLOCK = re.compile(r"^DLC snapshot block (\d+), \d+ bytes, sum (ok|BAD), (.*)$")
    PICTURE = re.compile(r"^(DLC|Geotab) snapshot (\S+|\(no JPEG\)), (?:(\d+) blocks, (\d+) bytes|(\d+) bytes in "
                         r"blocks of (\d+(?:, \d+)*)),? ")
    GEOTAB_EVENT = re.compile(r"^Geotab ([a-z ]+) (on|off), check (ok|BAD)$")
    GEOTAB_CONFIG = re.compile(r"^Geotab configuration, (\d+) bytes in blocks of (\d+(?:, \d+)*), saved \S+$")
    BAD = re.compile(r"^((?:DLC|Geotab) .*?),? (?:sum|check) BAD")
    OTHER = [
        (re.compile(r"^Geotab handshake confirmed, check ok$"), "Geotab handshake"),
        (re.compile(r"^Geotab ack (.*)$"), "Geotab ack {1}"),
        (re.compile(r"^(DLC dropped \d+ broken frames?)$"), "{1}"),
        (re.compile(r"^(DLC snapshot without its date .*)$"), "{1}"),
        (re.compile(r"^(Geotab MIME block \d+ without a first one)"), "{1}"),
        (re.compile(r"^(Geotab config of \d+ bytes in \d+ blocks)$"), "unit sends {1}"),
    ]

    def __init__(self):
        self.events = None  # the DLC events as last told
        self.geotab = {}  # Geotab event -> "on"/"off" as last told
        self.heartbeats = False

    def texts(self, what):
        match = self.PICTURE.match(what)
        if match:
            back_end, size, blocks, _, _, sizes = match.groups()
            count = int(blocks) if blocks else len(sizes.split(","))
            return ["%s snapshot %s, %d blocks" % (back_end, size, count)]
        match = self.DLC_REPORT.match(what)
        if match:
            count = int(match.group(1))
            texts = ["DLC report %d with a bad sum" % count] if match.group(2) != "ok" else []
            if count == 5:
                texts.append("DLC report 5/5")
            return texts
        match = self.DLC_EVENTS.match(what)
        if match:
            events, sum_state, answer = match.groups()
            texts = ["DLC event status with a bad sum"] if sum_state != "ok" else []
            if events != self.events and (self.events is not None or events != "none"):
                texts.append("DLC events: %s%s" % (events, "" if answer == "acknowledged" else " (%s)" % answer))
            self.events = events
            return texts
        match = self.DLC_BLOCK.match(what)
        if match:
            index, sum_state, answer = match.groups()
            texts = ["DLC snapshot block %s with a bad sum" % index] if sum_state != "ok" else []
            if answer != "saved":
                texts.append("DLC snapshot block %s: %s" % (index, answer))
            return texts
        match = self.GEOTAB_EVENT.match(what)
        if match:
            event, state, check = match.groups()
            texts = ["Geotab %s %s with a bad check" % (event, state)] if check != "ok" else []
            if state != self.geotab.get(event, "off"):
                texts.append("Geotab %s %s" % (event, state))
            self.geotab[event] = state
            return texts
        match = self.GEOTAB_CONFIG.match(what)
        if match:
            return ["Geotab configuration, %s bytes, %d blocks" % (match.group(1), len(match.group(2).split(",")))]
        if what.startswith("Geotab heartbeat, check ok"):
            if self.heartbeats:
                return []
            self.heartbeats = True
            return ["Geotab heartbeats begin"]
        match = self.BAD.match(what)
        if match:
            return ["%s with a bad %s" % (match.group(1), "sum" if what.startswith("DLC") else "check")]
        _, text = _told(self.OTHER, what)
        return [text] if text is not None else []


class InterlockLines:
    """The interlock daemon's console (.board/interlock.log): kora7's legacy
    server answering its probe (the daemon then starts), the components that
    register and are removed, and each request relayed to kora7. IDs are
    printed with leading zeros; the account tells them as numbers."""

    LINES = [
        (re.compile(r"^Send Ok -?\d+"), "interlock daemon: kora7 answers, started"),
        (re.compile(r"^Add Component Table ID : \[0*(\d+)\]"), "interlock daemon: component {1} registered"),
        (re.compile(r"^Component ID\[0*(\d+)\] Alive remain count : \[0\]"),
         "interlock daemon: component {1} removed"),
    ]
    # The interlock-done request's line names the component; a "remove app
    # flag" line after it means that component closed without an answer.
    DONE_ASKED = re.compile(r"^Interlock Done send Connect IP : \[[0-9A-F]+\] iD : \[0*(\d+)\]")
    REMOVED = re.compile(r"^remove app flag")
    # Every request's type is printed; types 8 to 28 are handed on to kora7.
    REQUEST = re.compile(r"^sub Interlock _header\.APIMsgType : \[(\d+)\]")
    RELAYED = range(8, 29)

    def __init__(self, path):
        self.tail = Tail(path, console_stamp)
        self.asked = None  # the component the last interlock-done request went to

    def text(self, line):
        line = STAMP.sub("", line, count=1).strip()
        _, text = _told(self.LINES, line)
        if text is not None:
            return text
        match = self.DONE_ASKED.search(line)
        if match:
            self.asked = match.group(1)
            return None
        if self.REMOVED.search(line) and self.asked is not None:
            removed, self.asked = self.asked, None
            return "interlock daemon: component %s removed" % removed
        match = self.REQUEST.search(line)
        if match and int(match.group(1)) in self.RELAYED:
            return "interlock daemon: relayed type %s" % match.group(1)
        return None

    def told(self, lines):
        """(time, text) of the console's (time, line) `lines` that the
        account tells."""
        return [(when, text) for when, text in ((when, self.text(line)) for when, line in lines) if text is not None]


class FleetLines:
    """The fleet terminal's log (sim/fleet): "<monotonic> <link> <what>".
    Told: the first of each kind of frame on each link, the status rate
    (frames per second of the device's own time stamps, told again when it
    changes by 2 or a link joins), changes of the reported events on each
    link (which one, where both run), the settings frames' count, every
    transfer (a picture with its size and blocks, a clip, what was refused
    or left unanswered), what the terminal sent and what the box answered,
    and every frame whose sum is wrong."""

    LINE = re.compile(r"^([0-9]+(?:\.[0-9]+)?) (serial|tcp|terminal|zodi|unit|http) (.*)$")
    STATUS = re.compile(r"^status, sum (ok|BAD), utc ([0-9: -]+), speed \d+, events ([^,]+(?:, [a-z -]+)*), position")
    SETTINGS = re.compile(r"^(settings|config) frame (\d+), sum (ok|BAD)")
    BLOCK = re.compile(r"^(snapshot|clip|stored snapshot) block (\d+)/(\d+), (.+), \d+ bytes, sum (ok|BAD), "
                       r"(acknowledged 1|acknowledged 0|no answer)$")
    DONE = re.compile(r"^(snapshot|clip|stored snapshot) (.+?),? (\d+) blocks, (\d+) bytes(.*), saved \S+$")
    OTHER = [
        (re.compile(r"^ready: (.*)$"), "terminal ready on {1}"),
        (re.compile(r"^terminal connected from"), "the box connected"),
        (re.compile(r"^terminal disconnected \((.*)\)$"), "TCP link down ({1})"),
        (re.compile(r"^(snapshot|clip|stored snapshot) (.+) incomplete: (.*)$"), "{1} {2} incomplete ({3})"),
        (re.compile(r"^acknowledgement (\d+) from the box(.*)$"), "the box answers {1}{2}"),
        (re.compile(r"^tracker acknowledgement, id (\d+), result (\d+), (.*)$"),
         "the box acknowledges tracker packet {1} (result {2}, {3})"),
        (re.compile(r"^sent (firmware block 1/\d+)$"), "terminal sends {1}"),
        (re.compile(r"^sent (firmware block (\d+)/\2)$"), "terminal sends {1}"),
        (re.compile(r"^sent (?!firmware block)(.*)$"), "terminal sends {1}"),
        (re.compile(r"^(firmware download .*)$"), "{1}"),
        (re.compile(r"^(not sent .*|send failed: .*|cannot send .*|cannot listen .*|control line refused: .*)$"),
         "{1}"),
        (re.compile(r"^skipped (\d+) bytes$"), "{1} stray bytes"),
        (re.compile(r"^change frame, end (ok|BAD), events (.*)$"), "change frame: {2} (end {1})"),
    ]
    LINKS = {"serial": "serial", "tcp": "TCP"}

    def __init__(self, path):
        self.tail = Tail(path, leading_stamp)
        self.zodi = ZodiLines()
        self.teltonika = TeltonikaLines()
        self.serial_back_ends = SerialBackEndLines()
        self.vodivo = VodIvoLines()
        self.first = set()  # links whose status frames began
        self.seconds = {}  # link -> SecondRate of its status frames
        self.rates = {}  # link -> rate as last told
        self.rate_text = None
        self.events = {}  # link -> the events its status frames last carried

    def poll(self):
        """(monotonic time, text) of the new lines."""
        told = []
        for line in self.tail.lines():
            match = self.LINE.match(line.strip())
            if not match:
                continue
            when, link, what = float(match.group(1)), match.group(2), match.group(3)
            where = self.LINKS.get(link)
            if link == "zodi":
                texts = self.zodi.texts(what)
            elif link == "unit":
                texts = self.teltonika.texts(what)
            elif link == "http" or what.startswith("VodIvo "):
                texts = self.vodivo.texts(what)
            else:
                texts = self.texts(link, where, what)
            for text in texts:
                told.append((when, "fleet: " + text))
        return told

    def texts(self, link, where, what):
        if what.startswith(("DLC ", "Geotab ")):
            return self.serial_back_ends.texts(what)
        match = self.STATUS.match(what)
        if match:
            return self.status(link, where, match.group(1) == "ok", match.group(2), match.group(3))
        texts = []
        match = self.SETTINGS.match(what)
        if match:
            name = "settings" if match.group(1) == "settings" else "configuration"
            count = int(match.group(2))
            if match.group(3) != "ok":
                texts.append("%s frame %d with a bad sum (%s)" % (name, count, where))
            if count == 5:
                texts.append("%s frame 5/5 (%s)" % (name, where))
            elif count > 5:
                texts.append("%s frame again, %d in all (%s)" % (name, count, where))
            return texts
        match = self.BLOCK.match(what)
        if match:
            transfer, index, count, about, sum_state, answer = match.groups()
            if sum_state != "ok":
                texts.append("%s block %s/%s with a bad sum (%s)" % (transfer, index, count, where))
            if answer != "acknowledged 1":
                texts.append("%s block %s/%s of %s %s (%s)" % (
                    transfer, index, count, about, "refused" if answer == "acknowledged 0" else "left unanswered",
                    where))
            return texts
        match = self.DONE.match(what)
        if match:
            transfer, about, blocks, size, rest = match.groups()
            bad = " (size BAD)" if "size BAD" in rest else ""
            texts.append("%s %s, %s blocks%s%s" % (
                transfer, about, blocks, ", %s bytes" % size if transfer == "clip" else "", bad))
            return texts
        for pattern, text in self.OTHER:
            match = pattern.match(what)
            if match:
                said = re.sub(r"\{(\d)\}", lambda m: match.group(int(m.group(1))) or "", text)
                return [said + (" (%s)" % where if where else "")]
        return texts

    def status(self, link, where, sum_ok, utc, events):
        texts = []
        if not sum_ok:
            texts.append("status frame with a bad sum (%s)" % where)
        if link not in self.first:
            self.first.add(link)
            texts.append("status frames begin (%s)" % where)
        # Each link's frames change on their own: with both links running,
        # one already carrying a change and the other not yet is no change.
        known = self.events.get(link)
        if events != known:
            if known is not None or events != "none":
                texts.append("status events: %s%s" % (events, " (%s)" % where if len(self.first) > 1 else ""))
            self.events[link] = events
        try:
            now = calendar.timegm(time.strptime(utc, "%Y-%m-%d %H:%M:%S"))
        except ValueError:
            return texts
        rate = self.seconds.setdefault(link, SecondRate()).add(now)
        if rate is not None:
            known = self.rates.get(link)
            if known is None or abs(rate - known) >= 2:
                self.rates[link] = rate
            # Told once every link that sends status frames has its rate.
            if all(other in self.rates for other in self.first):
                text = self.rate_line()
                if text != self.rate_text:
                    self.rate_text = text
                    texts.append(text)
        return texts

    def rate_line(self):
        links = [link for link in ("serial", "tcp") if link in self.rates]
        values = [self.rates[link] for link in links]
        # The links carry the same frames: a second's frame more on one is
        # where its window begins.
        if max(values) - min(values) <= 1:
            return "status %d/s, %s" % (max(values), " and ".join(self.LINKS[link] for link in links))
        return "status " + ", ".join("%d/s %s" % (self.rates[link], self.LINKS[link]) for link in links)


def factory_line_text(line):
    """The account's text for a line of the factory station's log, or None."""
    return _told(FACTORY_PATTERNS, line.strip())[1]


def media_seconds(path):
    """Seconds of a media file by ffprobe, or None when ffprobe cannot read
    it (an MP4 not yet closed has no index)."""
    try:
        probe = subprocess.run(["ffprobe", "-v", "error", "-show_entries", "format=duration", "-of",
                                "default=noprint_wrappers=1:nokey=1", path],
                               capture_output=True, text=True, timeout=30)
        return float(probe.stdout.strip())
    except (OSError, ValueError, subprocess.SubprocessError):
        return None


class ClipFolderLines:
    """The media library's clip folder (<root>/tmp/vclip), watched from
    outside: each clip is told once ffprobe reads it (the library writes the
    index when it closes the clip), with its length, at its file's last
    change: the close. On a loaded machine ffprobe may start long after the
    poll and read a clip closed meanwhile. A clip that ffprobe could not
    read is tried again only once its size or time changed."""

    FOLDER = "tmp/vclip"

    def __init__(self, root):
        self.folder = os.path.join(root, self.FOLDER)
        self.until = None  # replaying a past run: clips written after it wait
        self.told = set()
        self.unread = {}  # name -> (size, mtime) when ffprobe last failed on it

    def poll(self, now, live=False):
        """`now`: the poll's time, a driven clock's unless `live` or
        replaying, when a clip is told at its file's last change."""
        try:
            names = sorted(name for name in os.listdir(self.folder) if name.endswith(".mp4"))
        except OSError:
            return []
        told = []
        for name in names:
            if name in self.told:
                continue
            path = os.path.join(self.folder, name)
            try:
                info = os.stat(path)
            except OSError:
                continue
            state = (info.st_size, info.st_mtime_ns)
            if self.unread.get(name) == state:
                continue
            if self.until is not None and monotonic_of_file_time(info.st_mtime) > self.until:
                continue
            seconds = media_seconds(path)
            if seconds is None:
                self.unread[name] = state
                continue
            when = now
            if live or self.until is not None:
                try:
                    when = monotonic_of_file_time(os.stat(path).st_mtime)
                except OSError:
                    pass
            self.unread.pop(name, None)
            self.told.add(name)
            told.append((when, "fleet clip: vclip/%s written, %.1f s" % (name, seconds)))
        return told


class RecordingLines:
    """The recordings as the card shows them: a file taken over for a
    recording (the storage's rename line) started; the writer's "complete"
    line closed it, and ffprobe on the card's file tells its length.
    Driver-monitoring clips are told by the warning their tag names, event
    clips as shock clips."""

    TAKEN = re.compile(r"^old: \S+ ==> new: \S*/mnt/sdcard/(NOR|EVT|DSM)/(\S+\.mp4)$")
    CLOSED = re.compile(r"^\d+:complete:\((\S*/mnt/sdcard/(NOR|EVT|DSM)/([^/)]+\.mp4))\) length")
    CLIP_MEANINGS = {
        "DRO": "drowsiness", "DIS": "distraction", "HED": "head down", "YAW": "yawning", "SMO": "smoking",
        "PHO": "phone", "CAM": "camera blocked", "NF": "driver absent",
    }

    def __init__(self, root):
        self.root = root

    def what(self, folder, name):
        if folder == "NOR":
            return "recording: NOR %s" % name
        if folder == "EVT":
            return "shock clip EVT/%s" % name
        tag = os.path.splitext(name)[0].split("_", 2)[-1]
        return "%s clip DSM/%s" % (self.CLIP_MEANINGS.get(tag, tag), name)

    def length(self, path):
        """Seconds of a recording by ffprobe, or None."""
        if not os.path.exists(path):
            path = os.path.join(self.root, "mnt/sdcard", *path.split("/mnt/sdcard/", 1)[1:])
        return media_seconds(path)

    def text(self, line):
        """The account's text for a cleaned console line, or None."""
        match = self.TAKEN.search(line)
        if match:
            return "%s started" % self.what(match.group(1), match.group(2))
        match = self.CLOSED.search(line)
        if match:
            seconds = self.length(match.group(1))
            told = ", %.1f s" % seconds if seconds is not None else ", length unknown"
            return "%s closed%s" % (self.what(match.group(2), match.group(3)), told)
        return None


class AudioWatch:
    """Sounds in the disk audio: each run of non-zero samples, told apart
    by the period of its tone."""

    def __init__(self, path):
        self.path = path
        self.samples = 0  # read so far
        self.origin = None  # steady time of sample 0
        self.names = sound_files.names_by_period()
        self.in_sound = False
        self.zeros = 0
        self.start = 0
        self.previous = 0
        self.last_cross = None
        self.distances = []
        self.told = False
        self.pending = b""

    def time_of(self, index):
        return None if self.origin is None else self.origin + index / RATE

    def poll(self, now, length=None):
        """(steady time, kind, name) of sounds that began ('start') or ended
        ('end') in the samples written since the last poll. `length`: the
        file's length (bytes) seen at `now` (the board's outside watcher's
        look); None: as much as there is now."""
        position = self.samples * 2 + len(self.pending)
        try:
            with open(self.path, "rb") as f:
                f.seek(position)
                data = f.read(1 << 22 if length is None else max(0, min(1 << 22, length - position)))
        except OSError:
            return []
        data = self.pending + data
        usable = len(data) - len(data) % 2
        self.pending = data[usable:]
        chunk = array.array("h")
        chunk.frombytes(data[:usable])
        if sys.byteorder != "little":
            chunk.byteswap()
        total = self.samples + len(chunk)
        if total:
            # Each callback period is written when it starts to play; the
            # largest of these lower bounds is the closest.
            estimate = now - total / RATE
            if self.origin is None or estimate > self.origin:
                self.origin = estimate
        events = []
        raw = data[:usable]
        offset = 0
        while offset < len(chunk):
            if not self.in_sound:
                # Between sounds (the previous sample was silence) only the
                # next non-zero sample matters: found in the bytes at once,
                # not sample by sample (the disk audio is mostly silence).
                rest = raw[2 * offset:].lstrip(b"\0")
                offset = (len(raw) - len(rest)) // 2
                if offset >= len(chunk):
                    break
            value = chunk[offset]
            index = self.samples + offset
            offset += 1
            if value == 0:
                if self.in_sound:
                    self.zeros += 1
                    if self.zeros >= SILENCE:
                        self.end_sound(index - self.zeros + 1, events)
                self.previous = value
                continue
            self.zeros = 0
            if not self.in_sound:
                self.in_sound = True
                self.start = index
                self.last_cross = None
                self.distances = []
                self.told = False
            if self.previous < 0 <= value:
                if self.last_cross is not None:
                    self.distances.append(index - self.last_cross)
                self.last_cross = index
                if not self.told and len(self.distances) >= TOLD_AFTER:
                    self.tell(events)
            self.previous = value
        self.samples = total
        return events

    def tell(self, events):
        self.told = True
        period = self.distances[0]
        name = self.names.get(period) if all(d == period for d in self.distances) else None
        events.append((self.time_of(self.start), "start", name))

    def end_sound(self, end, events):
        if not self.told:
            self.tell(events)
        events.append((self.time_of(end), "end", None))
        self.in_sound = False
        self.zeros = 0


class Account:
    """Watches a board root and yields the account's lines."""

    def __init__(self, root, scenario=None, started=None, with_scenario_clock=True):
        self.root = root
        self.scenario = scenario
        self.started = time.monotonic() if started is None else started
        self.zero = None
        self.connected_at = None  # the algorithm's connection, from kora7's console
        self.zero_held = []  # (time, text) from the connection on, while the zero is awaited
        # Without a scenario clock (factory test mode) the camera's first
        # frame starts nothing: every time is since the start.
        self.scenario_clock = with_scenario_clock
        self.kora = Tail(os.path.join(root, ".board/kora7.log"), console_stamp)
        self.updates = UpdateLines()
        self.driving_log = DrivingLogLines()
        self.vibrator_files = {}  # the vibrator's files as last written (executor log)
        self.expected_red = []  # explanations of the expected red lines seen
        self.expected_told = False
        self.recordings = RecordingLines(root)
        self.camera = Tail(os.path.join(root, ".board/camera.log"), camera_stamp)
        self.power = Tail(os.path.join(root, ".board/power-state"))
        self.factory = Tail(os.path.join(root, ".board/factory.log"))
        self.executor = Tail(os.path.join(root, ".board/executor.log"), bracket_stamp)
        self.devices = Tail(os.path.join(root, ".board/devices.log"), leading_stamp)
        self.gps = Tail(os.path.join(root, ".board/gps.log"), gps_stamp)
        self.fleet = FleetLines(os.path.join(root, ".board/fleet.log"))
        self.ftp = FtpLines(os.path.join(root, ".board/ftp.log"))
        self.clips = ClipFolderLines(root)
        self.network = NetworkLines(root)
        self.companion = CompanionLines(os.path.join(root, ".board/zuna.log"))
        self.companion_pulses = CompanionPulses()
        self.companion_warnings = CompanionWarnings()
        self.wifi = WifiLines(root)
        self.vistra = Tail(os.path.join(root, ".board/vistra.log"), console_stamp)
        self.interlock = InterlockLines(os.path.join(root, ".board/interlock.log"))
        self.clock_asked = None  # the last time the executor was asked to set
        self.clock_offset_path = os.path.join(root, ".board/clock-offset")
        self.clock_offset = self.read_clock_offset()  # as the last clock set left it
        self.changes = {}  # pattern of KORA_CHANGES -> its last text
        self.told_once = set()
        self.micom = Tail(os.path.join(root, ".board/micom.log"), leading_stamp)
        # The board's outside watcher (outside-watch): the board driver's
        # requests and the disk audio's length as they changed, stamped.
        self.outside = Tail(os.path.join(root, ".board/" + OUTSIDE_LOG), leading_stamp)
        self.driver_words = {}  # request -> words, as the watcher last saw them
        self.watchdog = os.path.join(root, "dev/watchdog")
        self.last_kick = None  # (count, when)
        self.kick_stalled = False
        self.shut_down_at = None  # when kora7 said its shut-down was complete
        self.shutting_down = False  # kora7 said its shut-down began
        self.power_held = []  # power requests read during a shut-down, told once it is complete
        self.audio = AudioWatch(os.path.join(root, ".board/audio.raw"))
        self.vexar = os.path.join(root, "dev/vexar")
        self.leds = None
        self.led_changes = []  # steady times of LED pair changes
        self.led_text = None
        self.vibrating = False
        self.vibration = None  # (first on, last off) of the current episode
        self.pattern_due = None  # when an episode began whose pattern is still to be told
        self.pulses = 0
        self.sound = None  # meaning of the sound now playing
        self.warnings = {}  # warning -> steady time of its last output
        self.heard = []  # (steady time, file, meaning) of every sound begun
        self.test_sounds = []  # (steady time asked, file) of the web page's sound tests to come
        self.events = list(scenario.events()) if scenario is not None else []
        self.replaying = False
        self.executor_taken = float("-inf")  # the latest request the executor's log holds was taken then

    def tails(self):
        """Every file this account reads line by line."""
        return [self.kora, self.camera, self.power, self.factory, self.executor, self.devices, self.gps,
                self.fleet.tail, self.ftp.tail, self.network.addresses, self.companion.tail, self.vistra,
                self.interlock.tail, self.micom, self.outside]

    def replay(self, end, step=REPLAY_STEP):
        """The account of a finished run, its files read as they stand: their
        lines are taken in the order of their own times, poll by poll from
        the start to `end` (monotonic seconds), as the live account took
        them while they were written; then the last lines (finish)."""
        self.replaying = True
        lines = []
        now = self.started
        while now < end:
            now = min(now + step, end)
            for tail in self.tails() + [self.clips]:
                tail.until = now
            lines += self.poll(now)
        for tail in self.tails() + [self.clips]:
            tail.until = None
        return lines + self.finish(end)

    # --- time -----------------------------------------------------------------

    def stamp(self, when):
        if self.zero is not None and when >= self.zero - 0.0005:
            return "%11.2f s" % (when - self.zero)
        return "start +%5.2f s" % (when - self.started)

    # --- sources --------------------------------------------------------------

    def poll(self, now=None):
        """Reads every source once; the new lines, in time order (lines of
        one time in the order the poll appends them). `now`: the time of the
        poll (a test's driven clock); None: the monotonic clock's, read where
        a source needs the moment it is read."""
        live = now is None
        lines = []
        # Each source is read before those whose lines it follows from:
        # what the device did after a line of its log (a power request after
        # its shut-down) is read before kora7's log, and kora7's log before
        # the players' acts that it answers (the players write an act's line
        # before the device can see the act). An effect is then told in the
        # same poll as its cause or a later one, never before it, however
        # long telling the lines takes (ffprobe on a recording just closed).
        # A line without a time of its own is told at the poll's time (a
        # test's driven clock), or live and in a replay at its file's last
        # change.
        fallback = None if live or self.replaying else now
        camera_lines = self.camera.timed_lines(fallback)
        executor_lines = self.executor.timed_lines(fallback)
        micom_lines = self.micom.timed_lines(fallback)
        factory_lines = self.factory.timed_lines(fallback)
        power_lines = self.power.timed_lines(fallback)
        vistra_lines = self.vistra.timed_lines(fallback)
        interlock_lines = self.interlock.tail.timed_lines(fallback)
        # The outside watcher's looks at the disk audio: a sound kora7 plays
        # after a line of its console (the web page's test sound).
        outside_lines = self.outside.timed_lines(fallback)
        kora_lines = [(when, STAMP.sub("", line, count=1)) for when, line in self.kora.timed_lines(fallback)]
        devices_lines = self.devices.lines()
        gps_lines = self.gps.lines()
        now = time.monotonic() if now is None else now
        lines += self.interlock.told(interlock_lines)
        for when, line in camera_lines:
            zero = scenario_clock.zero_in_line(line)
            if zero is not None and self.zero is None and self.scenario_clock:
                self.zero = zero
                lines.append((self.zero, "scenario clock starts: the camera's first frame"))
            elif "device disconnected" in line:
                lines.append((when, "camera: kora7 let go of the camera"))
        lines += self.network.address_lines(fallback)
        watched = os.path.exists(self.outside.path)
        audio_looks = []
        lines += self.poll_outside(outside_lines, now, audio_looks) if watched else self.poll_wifi_power(now)
        for when, line in executor_lines:
            self.executor_taken = max(self.executor_taken, when)
            self.clock_asked = date_request_text(line) or self.clock_asked
            lines += self.network.executor_line(line, when)
            lines += [(when, text) for text in self.wifi.executor_line(line)]
            pulses = self.companion_pulses.executor_line(line)
            if pulses is not None:
                # Told when it ended, with when it began.
                lines.append((when, "vibrator: %d one-shot pulse%s from %s" %
                              (pulses[1], "" if pulses[1] == 1 else "s", self.stamp(pulses[0]).strip())))
        lines += self.companion.poll()
        for when, line in kora_lines:
            lines += self.network.console_line(console_text(line), when)
            text = self.companion_warnings.text(console_text(line), when)
            if text is None:
                text = self.kora_text(line, when)
            if text is None:
                text = self.updates.text(console_text(line))
            if text is None:
                text = self.driving_log.text(console_text(line))
            if text is None:
                text = self.recordings.text(console_text(line))
            if text is not None and text in KORA_ONCE:
                if text in self.told_once:
                    continue
                self.told_once.add(text)
            if text is not None:
                lines.append((when, text))
            for pattern, why in EXPECTED_RED:
                if pattern.search(line) and why not in self.expected_red:
                    self.expected_red.append(why)
            if text == "start-up: complete, the service thread runs":
                lines += self.tell_expected_red(when)
        # The sounds once kora7's lines that ask for them are known.
        for when, length in audio_looks:
            lines += self.poll_audio(when, length)
        for line in devices_lines:
            match = DEVICE_ACT.match(line.strip())
            if match:
                lines.append((float(match.group(1)), match.group(2)))
        for line in gps_lines:
            match = GPS_CHANGE.match(line.strip())
            if match:
                lines.append((float(match.group(1)), "GPS: now %s" % match.group(2)))
        lines += self.fleet.poll()
        # The FTP server's log and the clip folder are read only here, after
        # telling kora7's lines may have waited on ffprobe for seconds: what
        # they hold is timed by the moment of their reading (a clip by its
        # close, which its own slow ffprobe can follow), not the poll's.
        lines += self.ftp.poll(time.monotonic() if live else now)
        lines += self.clips.poll(time.monotonic() if live else now, live)
        for when, line in vistra_lines:
            text = vistra_line_text(STAMP.sub("", line, count=1))
            if text is not None:
                lines.append((when, text))
        for when, line in micom_lines:
            for pattern, text in MICOM_NOTES:
                match = pattern.search(line)
                if match:
                    lines.append((when, text.replace("{1}", match.group(1))))
        for when, text in lines:
            if text.startswith("shut-down: begins"):
                self.shutting_down = True
            if self.shut_down_at is None and text.startswith("shut-down: complete"):
                self.shut_down_at = when
        lines += self.poll_watchdog(None if live else now)
        for when, line in factory_lines:
            text = factory_line_text(line)
            if text is not None:
                lines.append((when, text))
        lines += self.power_requests(power_lines)
        if not watched:
            lines += self.poll_leds(now)
        lines += self.poll_vibrator(now, executor_lines)
        if not watched:
            # The disk audio's samples are timed by how many were written by
            # the moment of their reading, for the same reason.
            lines += self.poll_audio(time.monotonic() if live else now)
        lines += self.poll_warnings(now)
        if self.zero is not None:
            # A scripted act is due once its time has passed: by the poll's
            # start, or by the time of any line this poll read. A poll can
            # take seconds (ffprobe on a recording just closed), and the lines
            # read late in it carry later times: told in this poll, the act
            # sorts before them instead of after them in the next one.
            horizon = max([now] + [when for when, _ in lines])
            while self.events and self.zero + self.events[0][0] <= horizon:
                at, text = self.events.pop(0)
                lines.append((self.zero + at, text))
        return self.tell_timed(lines, now)

    def tell_timed(self, lines, now):
        """The account's lines of (time, text), in time order; those from the
        algorithm's connection on are held while the scenario clock's zero is
        still to come (ZERO_WAIT), so that each is stamped on the clock it
        belongs to, as a replay of the run stamps it."""
        for when, text in lines:
            if self.connected_at is None and text == "start-up: algorithm connected":
                self.connected_at = when
        awaiting = (self.scenario_clock and self.zero is None and self.connected_at is not None and
                    now < self.connected_at + ZERO_WAIT and os.path.exists(self.camera.path))
        if awaiting:
            self.zero_held += [item for item in lines if item[0] >= self.connected_at]
            lines = [item for item in lines if item[0] < self.connected_at]
        else:
            lines, self.zero_held = lines + self.zero_held, []
        lines.sort(key=lambda item: item[0])
        return ["%s  %s" % (self.stamp(when), text) for when, text in lines]

    def power_requests(self, power_lines, ended=False):
        """The account's lines of the power requests recorded. kora7's
        shut-down makes its request after its end: one read while the
        shut-down runs waits for the end's line (kora7's console can reach
        its file after the request, and the request's file time is coarser
        than the console's stamps), and is told no earlier."""
        self.power_held += [(when, line.strip()) for when, line in power_lines if line.strip()]
        if self.shutting_down and self.shut_down_at is None and not ended:
            return []
        held, self.power_held = self.power_held, []
        floor = self.shut_down_at if self.shut_down_at is not None else float("-inf")
        return [(max(when, floor), "power request recorded (not done): %s" % text) for when, text in held]

    def kora_text(self, line, now):
        """The account's text for a console line of kora7, or None."""
        line = console_text(line)
        if GPS_CLOCK_LINE.search(line):
            self.clock_offset = self.read_clock_offset()
            return "GPS: clock set to %s" % (self.clock_asked or "(no date request seen)")
        match = TEST_SOUND_LINE.search(line)
        if match:
            self.test_sounds.append((now, match.group(1)))
            return "web: test sound %s" % match.group(1)
        if NTP_CLOCK_LINE.search(line):
            # How far the board's clock moved: its recorded offset from the
            # host's clock now, beside the one the last set left.
            offset = self.read_clock_offset()
            step, self.clock_offset = offset - self.clock_offset, offset
            return "clock: set from NTP (%d s)" % step
        pattern, text = _told(KORA_CHANGE_PATTERNS, line)
        if pattern is not None:
            if self.changes.get(pattern) == text:
                return None
            self.changes[pattern] = text
            return text
        # `line` has lost its thread name already: a second strip would eat
        # a bracketed start of the text itself ("[ENC] ch 0 ...").
        return _told(KORA_PATTERNS, line)[1]

    def read_clock_offset(self):
        """The board clock's recorded offset from the host's (seconds; 0
        while none was recorded)."""
        text = read_text(self.clock_offset_path) or ""
        try:
            return int(text.split()[0]) if text.split() else 0
        except ValueError:
            return 0

    def poll_watchdog(self, now):
        """A watchdog that stops being kicked would reset a box: told once per
        stall, from the first kick on, at the moment its time-out ran out.
        The stall is judged by the kicks' own times ("kicks <n> at <s>", on
        the monotonic clock), never by when this account happened to read
        them: a poll that waited on ffprobe sees an old kick late. `now` is
        the moment of the reading (None: the monotonic clock's now)."""
        read_at = time.monotonic() if now is None else now
        text = read_text(self.watchdog)
        if text is None:
            return []
        timeout = 15
        kick = None
        for line in text.splitlines():
            words = line.split()
            try:
                if len(words) >= 2 and words[0] == "timeout":
                    timeout = int(words[1])
                elif len(words) >= 2 and words[0] == "kicks":
                    at = float(words[3]) if len(words) >= 4 and words[2] == "at" else read_at
                    kick = (int(words[1]), at)
            except ValueError:
                continue
        if kick is None:
            return []
        last = self.last_kick
        if last is None or kick[0] != last[0]:
            self.last_kick = kick
            stalled, self.kick_stalled = self.kick_stalled, False
            # The kick after the one seen last came after the time-out: a
            # gap that no poll caught while it lasted.
            if last is not None and not stalled and kick[0] == last[0] + 1 and kick[1] - last[1] > timeout:
                return [(last[1] + timeout, self.watchdog_text(timeout))]
            return []
        if not self.kick_stalled and read_at - last[1] > timeout:
            self.kick_stalled = True
            # A box whose shut-down is complete is off: nothing kicks and
            # nothing resets. (The board may take longer than the time-out
            # to wind down its peers after kora7 ended.)
            if self.shut_down_at is not None and last[1] + timeout > self.shut_down_at:
                return []
            return [(last[1] + timeout, self.watchdog_text(timeout))]
        return []

    @staticmethod
    def watchdog_text(timeout):
        return "watchdog: no kick for %d s (a box would reset here)" % timeout

    def board_driver(self):
        """The board driver's state file's requests and their words."""
        text = read_text(self.vexar)
        return board_driver_requests(text) if text is not None else None

    def poll_wifi_power(self, now, requests=None):
        requests = self.board_driver() if requests is None else requests
        if requests is None:
            return []
        return [(now, line) for line in self.wifi.power(requests.get(WifiLines.POWER_REQUEST))]

    def poll_outside(self, outside_lines, now, audio_looks):
        """What the board's outside watcher saw change, each at its time: the
        board driver's requests (the LED pair, the Wi-Fi module's power) and
        the disk audio's length, whose samples are timed by these looks
        alone, so that the account of a past run times them as the live
        one did. The audio's looks, (time, length), go to `audio_looks`: they
        are heard after kora7's lines of the same poll."""
        lines = []
        for when, line in outside_lines:
            words = line.split()
            if len(words) >= 3 and words[1] == "audio" and words[2].isdigit():
                audio_looks.append((when, int(words[2])))
                continue
            if len(words) < 3 or words[1] != "board-driver":
                continue
            try:
                self.driver_words[int(words[2], 0)] = [int(word, 0) for word in words[3:]]
            except ValueError:
                continue
            lines += self.poll_wifi_power(when, self.driver_words)
            lines += self.poll_leds(when, self.driver_words)
        if self.leds is not None:
            lines += self.led_steady(now)
        return lines

    def poll_leds(self, now, requests=None):
        """The LED pair from the board driver's requests (None: as its file
        holds them now) at `now`."""
        requests = self.board_driver() if requests is None else requests
        if requests is None:
            return []
        pair = requests.get(LED_REQUEST)
        leds = tuple(pair) if pair is not None and len(pair) == 2 else None
        if leds is None or leds == self.leds:
            return self.led_steady(now)
        self.leds = leds
        self.led_changes = [t for t in self.led_changes if now - t < 2.5] + [now]
        return self.led_steady(now)

    def led_steady(self, now):
        """The LEDs as a person would describe them: a colour that changed
        twice within 2.5 s blinks."""
        if self.leds is None:
            return []
        self.led_changes = [t for t in self.led_changes if now - t < 2.5]
        red, green = (value == LED_LIT for value in self.leds)
        blinking = len(self.led_changes) >= 3
        if blinking:
            text = "LEDs: blinking"
        else:
            text = "LEDs: %s" % {(False, False): "both dark", (True, False): "red", (False, True): "green",
                                 (True, True): "red and green"}[(red, green)]
        if text == self.led_text:
            return []
        self.led_text = text
        return [(now, text)]

    def poll_vibrator(self, now, executor_lines):
        """The vibrator's episodes from its writes among the executor's new
        (time, line) lines."""
        lines = []
        for when, line in executor_lines:
            match = VIBRATOR_WRITE.search(line)
            if not match:
                continue
            value, name = match.groups()
            if name == "trigger" and self.pattern_due is not None:
                # The trigger again before the pattern was whole.
                lines += self.tell_pattern()
            self.vibrator_files[name] = value
            if name == "trigger":
                if value == "timer":
                    # A poll that a loaded machine held up can bring a spell
                    # of quiet and the next episode together: what the spell
                    # ended is told first, as of this switch-on, as a timely
                    # poll would have told it.
                    lines += self.tell_still(when) + self.poll_warnings(when)
                self.vibrator_trigger(when, value == "timer")
            elif self.pattern_due is not None and name == "delay_on":
                # The device writes the trigger, then delay_off, then delay_on:
                # told once the executor's log holds all three, however late
                # a loaded machine logs them.
                lines += self.tell_pattern()
        return lines + self.tell_still(now)

    def tell_still(self, now):
        """The end of the vibration episode, once the motor was quiet for
        VIBRATION_GAP by `now`."""
        if self.vibrating or self.vibration is None:
            return []
        # A vibrating motor keeps every warning (poll_warnings); once still,
        # the warnings last played by its last stop.
        for warning in self.warnings:
            self.warnings[warning] = max(self.warnings[warning], self.vibration[1])
        if not self.quiet_since(self.vibration[1], VIBRATION_GAP, now):
            return []
        # Told at the end of the gap, with the time it stopped.
        line = (self.vibration[1] + VIBRATION_GAP, "vibrator: still since %s (%d burst%s)" %
                (self.stamp(self.vibration[1]).strip(), self.pulses, "" if self.pulses == 1 else "s"))
        self.vibration = None
        self.pulses = 0
        return [line]

    def vibrator_trigger(self, now, on):
        """The motor switched on (trigger "timer") or off."""
        if on and not self.vibrating:
            self.vibrating = True
            self.pulses += 1
            if self.vibration is None:
                self.pattern_due = now
                self.pulses = 1
                self.vibrator_files.pop("delay_on", None)
                self.vibrator_files.pop("delay_off", None)
            self.vibration = (now, None)
        elif not on and self.vibrating:
            self.vibrating = False
            self.vibration = (self.vibration[0], now)

    def tell_pattern(self):
        text = "vibrator: pulses, %s ms on, %s ms off" % (self.vibrator_files.get("delay_on", "?"),
                                                         self.vibrator_files.get("delay_off", "?"))
        due = self.pattern_due
        self.pattern_due = None
        return [(due, text)]

    def tell_expected_red(self, now):
        if self.expected_told or not self.expected_red:
            return []
        self.expected_told = True
        return [(now, "start-up: red lines expected on this board: " + ", ".join(self.expected_red))]

    def poll_audio(self, now, length=None):
        lines = []
        for when, kind, name in self.audio.poll(now, length):
            when = now if when is None else when
            if kind == "end":
                if self.sound in self.warnings:
                    self.warnings[self.sound] = max(self.warnings[self.sound], when)
                self.sound = None
                continue
            if name is None:
                lines.append((when, "sound: a sound of no known file (two at once?)"))
                self.sound = None
                continue
            meaning = sound_meaning(name)
            self.heard.append((when, name, meaning))
            self.test_sounds = [(asked, file) for asked, file in self.test_sounds if now - asked <= TEST_SOUND_WAIT]
            test = next((entry for entry in self.test_sounds if entry[1] == name), None)
            if test is not None:
                self.test_sounds.remove(test)
                self.sound = None
                lines.append((when, "sound: %s (%s, the web page's test)" % (name, meaning or "no meaning")))
                continue
            self.sound = meaning
            if meaning in WARNINGS and meaning not in self.warnings:
                lines.append((when, "warning raised: %s" % meaning))
            if meaning in WARNINGS:
                self.warnings[meaning] = when
            lines.append((when, "sound: %s%s" % (name, " (%s)" % meaning if meaning else "")))
        return lines

    def quiet_since(self, since, seconds, now):
        """Whether the vibrator was quiet for `seconds` from `since` by the
        executor's log: a request taken after that span ended, or a log
        silent for EXECUTOR_SETTLE beyond it."""
        end = since + seconds
        return now > end and (self.executor_taken > end or now > end + EXECUTOR_SETTLE)

    def poll_warnings(self, now):
        lines = []
        for warning, last in list(self.warnings.items()):
            busy = self.sound == warning or self.vibrating
            if not busy and self.quiet_since(last, CLEAR_AFTER, now):
                lines.append((last + CLEAR_AFTER, "warning cleared: %s (no sound or vibration of it since %s)" %
                              (warning, self.stamp(last).strip())))
                del self.warnings[warning]
        return lines

    def finish(self, now=None):
        """The last lines once the board has ended. What only the end tells
        is stamped with the board's end as the runner noted it (ENDED_NOTE),
        which the replay of the run ends at too, not with the end of this
        last poll: a poll can take seconds (ffprobe on the recordings the
        shut-down closed)."""
        lines = self.poll(now)
        now = time.monotonic() if now is None else now
        ended = noted(self.root, ENDED_NOTE)
        end = ended if ended is not None and self.started <= ended <= now else now
        # What still waited for the zero is told as it stands.
        tail, self.zero_held = self.zero_held, []
        tail += self.tell_expected_red(end) + self.power_requests([], ended=True)
        if self.pattern_due is not None:
            tail += self.tell_pattern()
        if self.vibration is not None:
            tail.append((end, "vibrator: still"))
        for warning, last in self.warnings.items():
            tail.append((end, "warning cleared: %s (the device ended)" % warning))
        self.warnings = {}
        return lines + ["%s  %s" % (self.stamp(when), text) for when, text in sorted(tail)]


def noted(root, name):
    """The moment a note of the runner holds (monotonic seconds), or None."""
    text = read_text(os.path.join(root, ".board", name)) or ""
    try:
        return float(text.split()[0])
    except (IndexError, ValueError):
        return None


def started_at(root):
    """The moment a run of the root began: the runner's note of it
    (STARTED_NOTE), else the earliest stamp of kora7's console, the
    executor's or the GPS module's log; None without any."""
    board = os.path.join(root, ".board")
    if noted(root, STARTED_NOTE) is not None:
        return noted(root, STARTED_NOTE)
    firsts = []
    for name, stamp in (("kora7.log", console_stamp), ("executor.log", bracket_stamp), ("gps.log", gps_stamp),
                        ("micom.log", leading_stamp)):
        for line in (read_text(os.path.join(board, name), 1 << 16) or "").splitlines():
            when = stamp(line)
            if when is not None:
                firsts.append(when)
                break
    return min(firsts) if firsts else None


def ended_at(root, names):
    """The last change of the run's files `names` below <root>/.board
    (monotonic seconds), or None."""
    times = []
    for name in names:
        try:
            times.append(monotonic_of_file_time(os.stat(os.path.join(root, ".board", name)).st_mtime))
        except OSError:
            continue
    return max(times) if times else None


def past_account(root):
    """The account of the run a root holds, from its files' own stamps and
    the root's scenario: the lines the live account told, at their times."""
    import board_runs  # noqa: E402  (what a run writes below .board)
    import scenario  # noqa: E402
    run = None
    text_path = os.path.join(root, ".board/scenario.txt")
    if os.path.exists(text_path):
        run = scenario.load(text_path)
    started = started_at(root)
    end = noted(root, ENDED_NOTE) or ended_at(root, board_runs.RUN_FILES)
    if started is None or end is None:
        return []
    # A box in factory test mode (its test station's log) has no scenario
    # clock.
    factory = any(os.path.exists(os.path.join(root, ".board", name))
                  for name in ("factory-script.txt", "factory.log"))
    account = Account(root, run, started, with_scenario_clock=not factory)
    return account.replay(end)


def main(argv):
    """The account of a board root's last run (a past run):
    board_account.py ROOT."""
    if len(argv) != 2 or not os.path.isdir(os.path.join(argv[1], ".board")):
        print("usage: board_account.py ROOT (a laid-out board root)", file=sys.stderr)
        return 2
    for line in past_account(os.path.abspath(argv[1])):
        print(line)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
