#!/usr/bin/python3
"""The simulated Teltonika unit: the other end of the box's Teltonika link
("FMSFormat" 6) on the pseudo-terminal behind <root>/dev/ttyS5.

It reads every frame the box sends with its own frame code
(teltonika_frame.py), checks each CRC, and logs a line per frame and per act
in <root>/.board/fleet.log (peer.py), which the board's account tells: the
event reports (ten a second), answers to its requests, the event list it
drains, and the pictures and videos it reassembles into <root>/.board/fleet/
(teltonika-NNN.jpg / .mp4). It acknowledges each upload step; after a rate
change it reads the line's rate back from the terminal settings.

Its requests come from a script (--script FILE, a JSON list, "at" seconds
from the scenario clock's zero when --zero-from names the camera's log, else
from its start) and, with --control, from JSON lines written into the FIFO
<root>/.board/fleet.in (sent at once). An entry:

    {"at": 20, "send": "time"}                  0x7B, the box's time
    {"send": "set-time", "ms": 1765000000000}   0x7A
    {"send": "serial"}                          0x9A
    {"send": "settings"}                        0x99, the basic settings
    {"send": "echo", "data": "0102"}            0x91
    {"send": "events"}                          drains the event list (0x7C, 0x7E, ...)
    {"send": "live-picture"}                    0x97
    {"send": "picture", "ago": 30}              0x96 (or "ms": the time)
    {"send": "video", "ago": 30, "seconds": 10} 0x7F (or "ms")
    {"send": "rate", "index": 2}                0x82
    {"send": "reboot"}                          0x83
    {"send": "firmware", "file": PATH, "block": 4096, "bad-crc": [1]}
    {"send": "profile", "file": PATH}           a download, block by block
                                                on the box's ACKs ("bad-crc":
                                                blocks sent once with a
                                                broken CRC)
    {"send": "resume", "id": 7, "total": 4097, "count": 3, "block": 2}
    {"send": "hex", "data": "aa55..."}          bytes as they stand

Misbehaving on purpose: --silent answers no upload step, --nack-once N
refuses block N the first time it comes, --refuse N refuses it every time,
--nack-info refuses every picture and video information message.

usage: teltonika_unit.py [--script FILE] [--zero-from CAMERA_LOG] [--control]
                         [--silent] [--nack-once N] [--refuse N] [--nack-info]
"""
import argparse
import os
import sys
import termios
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import fms_frame  # noqa: E402  (its JPEG reader)
import peer  # noqa: E402
import teltonika_frame as tf  # noqa: E402

OUT_DIR = "/.board/fleet"
MAX_FILE = 64 << 20
# How long the unit watches the line for the box's new rate after 0x82.
RATE_WATCH = 5.0
RATE_NAMES = {getattr(termios, "B%d" % rate): "B%d" % rate for rate in (115200, 230400, 460800, 921600)}
REPORT_FIELDS = "speed %d, events %s, name %s, recording %d, gps %d %.4f %.4f, status %s, g-sensor %d"

SEND_KINDS = {
    "time": (), "set-time": (), "serial": (), "settings": (), "echo": (), "events": (), "live-picture": (),
    "picture": (), "video": ("seconds",), "rate": ("index",), "reboot": (), "firmware": ("file",),
    "profile": ("file",), "resume": ("id", "total", "count", "block"), "hex": ("data",),
}


ScriptError = peer.ScriptError


def check_entry(entry, number):
    if not isinstance(entry, dict) or entry.get("send") not in SEND_KINDS:
        raise ScriptError("entry %d: \"send\" is one of %s" % (number, ", ".join(sorted(SEND_KINDS))))
    for name in SEND_KINDS[entry["send"]]:
        if name not in entry:
            raise ScriptError("entry %d: %s needs \"%s\"" % (number, entry["send"], name))
    for name in ("at", "ago", "ms", "seconds", "index", "id", "total", "count", "block"):
        value = entry.get(name, 0)
        if isinstance(value, bool) or not isinstance(value, (int, float)) or not 0 <= value < 1e15:
            raise ScriptError("entry %d: \"%s\" is no number" % (number, name))
    if entry.get("index", 0) > 255 or entry.get("seconds", 0) > 255:
        raise ScriptError("entry %d: \"index\" and \"seconds\" are 0..255" % number)
    if entry["send"] in ("hex", "echo"):
        try:
            bytes.fromhex(entry.get("data", ""))
        except (TypeError, ValueError):
            raise ScriptError("entry %d: \"data\" is hexadecimal" % number)
    if entry["send"] in ("firmware", "profile"):
        if not isinstance(entry["file"], str):
            raise ScriptError("entry %d: \"file\" names the file to send" % number)
        block = entry.get("block", 4096)
        if isinstance(block, bool) or not isinstance(block, int) or not 1 <= block <= tf.MAX_L - 9:
            raise ScriptError("entry %d: \"block\" is 1..%d bytes" % (number, tf.MAX_L - 9))
        bad = entry.get("bad-crc", [])
        if not isinstance(bad, list) or not all(isinstance(i, int) and not isinstance(i, bool) for i in bad):
            raise ScriptError("entry %d: \"bad-crc\" is a list of block indexes" % number)
    return entry




class Upload:
    """A picture or video the box sends: its information, then its blocks."""

    def __init__(self, kind, info):
        self.kind = kind
        self.info = info
        self.blocks = {}

    def complete(self):
        return len(self.blocks) == self.info["count"]

    def data(self):
        return b"".join(self.blocks[i] for i in range(1, self.info["count"] + 1))


class Download:
    """A firmware or vehicle-profile file the unit sends: the start request,
    then a block on each of the box's ACKs."""

    def __init__(self, kind, message_id, data, block, bad_crc):
        self.kind = kind
        self.info_command, self.block_command = \
            (tf.FIRMWARE_INFO, tf.FIRMWARE_BLOCK) if kind == "firmware" else (tf.PROFILE_INFO, tf.PROFILE_BLOCK)
        self.id = message_id
        self.size = len(data)
        self.blocks = [data[at:at + block] for at in range(0, len(data), block)] or [b""]
        self.bad_crc = set(bad_crc)
        self.next = 0


class Unit:
    def __init__(self, args, log, line):
        self.args = args
        self.log = log
        self.line = line
        self.reader = tf.FrameReader()
        self.out_dir = peer.resolve(OUT_DIR)
        os.makedirs(self.out_dir, exist_ok=True)
        self.saved = 0
        self.message_id = 0
        self.uploads = {}  # kind -> Upload
        self.refused = set()  # blocks --nack-once refused already
        self.download = None
        self.drained = None  # event list entries while draining
        self.rate_watch = None  # (until, rate before) after a rate change
        self.picture_name = "picture"  # "live picture" after a 0x97 request

    def next_id(self):
        self.message_id = self.message_id % 0xFFFF + 1
        return self.message_id

    # --- what the box sends -------------------------------------------------

    def received(self, data):
        for frame in self.reader.feed(data):
            if self.reader.skipped:
                self.log("unit", "skipped %d bytes" % self.reader.skipped)
                self.reader.skipped = 0
            self.frame(frame)

    def frame(self, f):
        crc = "crc ok" if f.ok else "crc BAD"
        fields = tf.decode(f)
        c = f.command
        if not fields and (c in tf.FIXED_PAYLOAD or c in (tf.PICTURE_BLOCK, tf.VIDEO_BLOCK)):
            self.log("unit", "message 0x%02x, id %d, %s, %d bytes of payload (too short)" % (
                c, f.id, crc, len(f.payload)))
            return
        if c == tf.EVENT_REPORT:
            self.log("unit", ("event report, id %d, %s, time %d, " + REPORT_FIELDS) % (
                f.id, crc, fields["time_ms"], fields["speed"], tf.bits_text(fields["events"], tf.EVENT_BITS),
                fields["name"] or "-", fields["recording"], fields["gps"], fields["lat"], fields["lon"],
                tf.bits_text(fields["status"], tf.STATUS_BITS), fields["gsensor"]))
        elif c == tf.TIME:
            self.log("unit", "time answer, id %d, %s, %d ms, the unit's clock %+d ms" % (
                f.id, crc, fields["time_ms"], int(time.time() * 1000) - fields["time_ms"]))
        elif c == tf.SERIAL_NUMBER:
            self.log("unit", "serial number, id %d, %s, %s" % (f.id, crc, fields["serial"]))
        elif c == tf.BASIC_SETTINGS:
            self.log("unit", "basic settings, id %d, %s, version %s, faces %d%s" % (
                f.id, crc, fields["version"], fields["faces"],
                " (%s)" % ", ".join(fields["names"]) if fields["names"] else ""))
        elif c == tf.EVENT_ENTRY:
            self.event_entry(f, crc, fields)
        elif c == tf.ECHO:
            self.log("unit", "echo, id %d, %s, %d bytes" % (f.id, crc, len(f.payload)))
        elif c in (tf.PICTURE_INFO, tf.VIDEO_INFO):
            self.upload_info(f, crc, fields)
        elif c in (tf.PICTURE_BLOCK, tf.VIDEO_BLOCK):
            self.upload_block(f, crc, fields)
        elif c in (tf.ACK, tf.NACK):
            self.answered(f, crc, fields)
        else:
            self.log("unit", "message 0x%02x, id %d, %s, %d bytes of payload (unknown)" % (
                c, f.id, crc, len(f.payload)))

    def answer_step(self, f, refuse):
        """ACKs or NACKs (reason 0) an upload step unless the unit is silent."""
        if self.args.silent:
            return "no answer"
        self.send(tf.answer(f.id, f.command, 0 if refuse else None), None)
        return "refused" if refuse else "acknowledged"

    def upload_info(self, f, crc, fields):
        kind = "picture" if f.command == tf.PICTURE_INFO else "video"
        what = "%dx%d" % (fields["width"], fields["height"])
        if kind == "video":
            what += ", %d s from %d to %d" % (fields["duration"], fields["start_ms"], fields["end_ms"])
        else:
            what += ", time %d" % fields["time_ms"]
        refuse = not f.ok or self.args.nack_info
        old = self.uploads.pop(kind, None)
        if old is not None:
            self.log("unit", "%s incomplete: %d of %d blocks" % (kind, len(old.blocks), old.info["count"]))
        if not refuse:
            self.uploads[kind] = Upload(kind, fields)
        self.log("unit", "%s information, id %d, %s, %d bytes, %d blocks, %s, %s" % (
            kind, f.id, crc, fields["size"], fields["count"], what, self.answer_step(f, refuse)))

    def upload_block(self, f, crc, fields):
        kind = "picture" if f.command == tf.PICTURE_BLOCK else "video"
        upload = self.uploads.get(kind)
        number = fields["number"]
        refuse = not f.ok or not fields["whole"] or number == self.args.refuse
        if number == self.args.nack_once and (kind, number) not in self.refused:
            self.refused.add((kind, number))
            refuse = True
        count = upload.info["count"] if upload else 0
        self.log("unit", "%s block %d/%d, id %d, %s, %d bytes, %s" % (
            kind, number, count, f.id, crc, len(fields["data"]), self.answer_step(f, refuse)))
        if upload is None or refuse or self.args.silent or not 1 <= number <= count:
            return
        upload.blocks[number] = fields["data"]
        if upload.complete():
            del self.uploads[kind]
            self.save(upload)

    def save(self, upload):
        data = upload.data()
        self.saved += 1
        name = "teltonika-%03d%s" % (self.saved, ".jpg" if upload.kind == "picture" else ".mp4")
        with open(os.path.join(self.out_dir, name), "wb") as out:
            out.write(data)
        head = self.picture_name if upload.kind == "picture" else upload.kind
        if upload.kind == "picture":
            dimensions = fms_frame.jpeg_size(data)
            head += " %dx%d" % dimensions if dimensions else " (no JPEG)"
        size_ok = len(data) == upload.info["size"]
        self.log("unit", "%s, %d blocks, %d bytes%s, saved %s" % (
            head, upload.info["count"], len(data), "" if size_ok else " (size BAD)", name))

    def event_entry(self, f, crc, fields):
        kind = tf.INDEX_BITS.get(fields["event"], "event bit 0x%02x" % fields["event"])
        self.log("unit", "event list entry %d of %d, id %d, %s, %s, time %d, %.4f %.4f, speed %d%s, name %s" % (
            fields["index"], fields["count"], f.id, crc, kind, fields["time_ms"], fields["lat"], fields["lon"],
            fields["speed"], " mph" if fields["unit"] else " km/h", fields["name"] or "-"))
        if self.drained is not None and f.ok:
            self.drained.append(kind)
            self.send(tf.build(tf.CLEAR_EVENT, b"", self.next_id()), "event removal")

    def answered(self, f, crc, fields):
        answered = fields["answered"]
        nack = f.command == tf.NACK
        self.log("unit", "%s of 0x%02x, id %d, %s%s" % (
            "NACK" if nack else "ACK", answered, f.id, crc, ", reason %d" % fields["reason"] if nack else ""))
        if not f.ok:
            return
        if self.drained is not None and answered in (tf.EVENT_LIST, tf.CLEAR_EVENT):
            if nack:
                kinds = {}
                for kind in self.drained:
                    kinds[kind] = kinds.get(kind, 0) + 1
                self.log("unit", "event list: %d record%s%s" % (
                    len(self.drained), "" if len(self.drained) == 1 else "s",
                    " (%s)" % ", ".join("%s%s" % (k, "" if n == 1 else " x%d" % n) for k, n in kinds.items())
                    if kinds else ""))
                self.drained = None
            elif answered == tf.CLEAR_EVENT:
                self.send(tf.build(tf.EVENT_LIST, b"", self.next_id()), "event list request")
        elif answered == tf.BAUDRATE and not nack:
            self.rate_watch = (time.monotonic() + RATE_WATCH, self.line_rate())
        elif self.download is not None and answered in (self.download.info_command, self.download.block_command):
            self.downloaded(answered, nack, fields["reason"])

    def line_rate(self):
        return RATE_NAMES.get(termios.tcgetattr(self.line.holder)[5], "another rate")

    def watch_rate(self, now):
        if self.rate_watch is None:
            return
        until, before = self.rate_watch
        rate = self.line_rate()
        if rate != before or now >= until:
            self.log("unit", "line rate %s" % rate)
            self.rate_watch = None

    # --- downloads -------------------------------------------------------------

    def downloaded(self, answered, nack, reason):
        d = self.download
        if nack and answered == d.block_command and reason == 0:
            d.next -= 1  # a block the box found broken: the same again
        elif nack:
            self.log("unit", "%s download ended by the box (NACK %d)" % (d.kind, reason))
            self.download = None
            return
        if d.next >= len(d.blocks):
            self.log("unit", "%s download done: %d bytes in %d blocks" % (d.kind, d.size, len(d.blocks)))
            self.download = None
            return
        frame = tf.download_block(d.block_command, d.id, d.next, d.blocks[d.next])
        broken = d.next in d.bad_crc
        d.bad_crc.discard(d.next)
        self.send(tf.with_bad_crc(frame) if broken else frame, "%s block %d/%d%s" % (
            d.kind, d.next + 1, len(d.blocks), " with a broken CRC" if broken else ""))
        d.next += 1

    # --- what the unit sends ---------------------------------------------------

    def send(self, data, what):
        ok = self.line.send(data)
        if what is not None or not ok:
            self.log("unit", ("sent %s" if ok else "send failed: %s") % (what or "an answer"))
        return ok

    def play(self, entry):
        kind = entry["send"]
        message_id = self.next_id()
        ms = int(entry["ms"]) if "ms" in entry else int((time.time() - entry.get("ago", 0)) * 1000)
        if kind == "time":
            self.send(tf.time_request(message_id), "time request")
        elif kind == "set-time":
            self.send(tf.set_time(message_id, ms), "time %d ms" % ms)
        elif kind == "serial":
            self.send(tf.build(tf.GET_SERIAL, b"", message_id), "serial number request")
        elif kind == "settings":
            self.send(tf.build(tf.GET_SETTINGS, b"", message_id), "basic settings request")
        elif kind == "echo":
            self.send(tf.build(tf.ECHO_REQUEST, bytes.fromhex(entry.get("data", "")), message_id), "echo request")
        elif kind == "events":
            self.drained = []
            self.send(tf.build(tf.EVENT_LIST, b"", message_id), "event list request")
        elif kind == "live-picture":
            self.picture_name = "live picture"
            self.send(tf.build(tf.LIVE_PICTURE, b"", message_id), "live picture request")
        elif kind == "picture":
            self.picture_name = "picture"
            self.send(tf.recorded_picture(message_id, ms), "picture request, time %d" % ms)
        elif kind == "video":
            self.send(tf.video_request(message_id, ms, int(entry["seconds"])),
                      "video request, time %d, %d s" % (ms, entry["seconds"]))
        elif kind == "rate":
            self.send(tf.baudrate(message_id, int(entry["index"])), "rate change to index %d" % entry["index"])
        elif kind == "reboot":
            self.send(tf.build(tf.REBOOT, b"", message_id), "reboot request")
        elif kind == "resume":
            self.send(tf.resume(int(entry["id"]), int(entry["total"]), int(entry["count"]), int(entry["block"])),
                      "resume request from block %d" % entry["block"])
        elif kind == "hex":
            self.send(bytes.fromhex(entry["data"]), "%d bytes as given" % (len(entry["data"]) // 2))
        else:
            self.start_download(kind, message_id, entry)

    def start_download(self, kind, message_id, entry):
        try:
            with open(entry["file"], "rb") as f:
                data = f.read(MAX_FILE)
        except OSError as error:
            self.log("unit", "cannot send %s: %s" % (entry["file"], error.strerror))
            return
        self.download = Download(kind, message_id, data, entry.get("block", 4096), entry.get("bad-crc", []))
        d = self.download
        self.send(tf.download_info(d.info_command, message_id, d.size, len(d.blocks)),
                  "%s download of %d bytes in %d blocks" % (kind, d.size, len(d.blocks)))




def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--script", help="a JSON list of requests to play")
    parser.add_argument("--zero-from", metavar="CAMERA_LOG", help="script times from the scenario clock's zero")
    parser.add_argument("--control", action="store_true", help="play entries written into .board/fleet.in")
    parser.add_argument("--silent", action="store_true", help="answer no upload step")
    parser.add_argument("--nack-once", type=int, metavar="N", help="refuse upload block N the first time")
    parser.add_argument("--refuse", type=int, metavar="N", help="refuse upload block N every time")
    parser.add_argument("--nack-info", action="store_true", help="refuse every picture and video information")
    args = parser.parse_args(argv[1:])
    if "KORA7_ROOT" not in os.environ:
        parser.error("needs KORA7_ROOT")
    try:
        script = peer.load_script(args.script, check_entry) if args.script else []
    except (OSError, ValueError, ScriptError) as error:
        print("sim fleet: the script %s: %s" % (args.script, error), file=sys.stderr)
        return 2

    stopped = peer.Stop()
    log = peer.FleetLog()
    line = peer.SerialEnd()
    unit = Unit(args, log, line)
    control = peer.Control() if args.control else None
    log("unit", "ready: Teltonika unit on serial %s" % line.path)
    print("sim fleet: Teltonika unit on serial %s" % line.path, flush=True)

    peer.serve([line], lambda _end, data: unit.received(data), unit.play, stopped, log, "unit", control=control,
               check_entry=check_entry, script=script, zero_from=args.zero_from, tick=unit.watch_rate)
    log("unit", "ends")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
