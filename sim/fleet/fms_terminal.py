#!/usr/bin/python3
"""The fleet terminal of the simulated board: the FMS link's other end.

It holds the pseudo-terminal behind <root>/dev/ttyS5 (--serial) and/or
listens on HOST:PORT for the box's TCP link (--tcp, the box's "FMSIIP" and
"FMSIPORT"), reads every frame the box sends with its own frame code
(fms_frame.py), checks sums and end bytes, acknowledges snapshot, clip and
stored-snapshot blocks, and puts the pictures and clips it reassembles into
<root>/.board/fleet/. Every frame and everything it does goes to
<root>/.board/fleet.log, one line each (peer.py), which the board's account
tells.

It plays frames of its own: a script (--script FILE, a JSON list of
entries, "at" seconds from the scenario clock's zero when --zero-from names
the camera's log, else from its start) and, with --control, the entries
written as JSON lines into the FIFO <root>/.board/fleet.in (sent at once).
An entry:

    {"at": 20, "link": "serial", "send": "tracker", "utc": "2026-12-13T08:59:30",
     "speed": 0, "lat": 37.4011, "lon": 127.1086, "fix": true}
    {"send": "command", "number": 3}
    {"send": "profile", "file": "PATH"}       the vehicle profile frame
    {"send": "firmware", "file": "PATH", "block": 4096}
                                              one block at a time, each
                                              after the box acknowledged
                                              the one before
    {"send": "snapshots"}                     asks for the stored snapshots
    {"send": "hex", "data": "5179..."}        bytes as they stand

Misbehaving on purpose: --silent answers no block, --ack-delay S answers
S seconds late, --refuse N refuses every block with index N (code 0).

usage: fms_terminal.py [--serial] [--tcp HOST:PORT] [--format N] [--script FILE]
                       [--zero-from CAMERA_LOG] [--control] [--silent]
                       [--ack-delay S] [--refuse N]
"""
import argparse
import os
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import fms_frame as ff  # noqa: E402
import peer  # noqa: E402

OUT_DIR = "/.board/fleet"
SEND_KINDS = {"tracker", "command", "profile", "firmware", "snapshots", "hex"}
ScriptError = peer.ScriptError


def load_script(path):
    return peer.load_script(path, check_entry)


def check_entry(entry, number):
    if not isinstance(entry, dict) or entry.get("send") not in SEND_KINDS:
        raise ScriptError("entry %d: \"send\" is one of %s" % (number, ", ".join(sorted(SEND_KINDS))))
    if entry.get("link", "serial") not in ("serial", "tcp"):
        raise ScriptError("entry %d: \"link\" is serial or tcp" % number)
    at = entry.get("at", 0)
    if isinstance(at, bool) or not isinstance(at, (int, float)) or not 0 <= at < 1e9:
        raise ScriptError("entry %d: \"at\" is no time in seconds" % number)
    if entry["send"] == "command" and entry.get("number") not in range(256):
        raise ScriptError("entry %d: a command's \"number\" is 0..255" % number)
    if entry["send"] in ("profile", "firmware") and not isinstance(entry.get("file"), str):
        raise ScriptError("entry %d: \"file\" names the file to send" % number)
    if entry["send"] == "hex":
        try:
            bytes.fromhex(entry.get("data", ""))
        except (TypeError, ValueError):
            raise ScriptError("entry %d: \"data\" is hexadecimal" % number)
    if entry["send"] == "tracker" and "utc" in entry:
        parse_utc(entry["utc"], number)
    return entry


def parse_utc(text, number=0):
    try:
        parsed = time.strptime(text, "%Y-%m-%dT%H:%M:%S")
    except (TypeError, ValueError):
        raise ScriptError("entry %d: \"utc\" is YYYY-MM-DDThh:mm:ss" % number)
    if not 2000 <= parsed.tm_year <= 2099:
        raise ScriptError("entry %d: the tracker's year is 2000..2099" % number)
    return parsed[:6]




class Assembly:
    """The blocks of one snapshot or clip as they come."""

    def __init__(self, what, count, size):
        self.what = what
        self.count = count
        self.size = size
        self.blocks = {}

    def add(self, index, payload):
        self.blocks[index] = payload

    def complete(self):
        return len(self.blocks) == self.count and all(i in self.blocks for i in range(1, self.count + 1))

    def data(self):
        return b"".join(self.blocks[i] for i in range(1, self.count + 1))


class Upload:
    """A firmware download to the box: a block, then its acknowledgement."""

    def __init__(self, link, frames):
        self.link = link
        self.frames = frames
        self.next = 0


class Terminal:
    def __init__(self, args, log):
        self.args = args
        self.log = log
        self.links = {}
        self.readers = {}
        self.out_dir = peer.resolve(OUT_DIR)
        os.makedirs(self.out_dir, exist_ok=True)
        self.saved = 0
        self.counts = {}  # (link, kind) -> frames so far
        self.assemblies = {}  # (link, kind) -> Assembly
        self.stored = None  # the stored snapshot record being received
        self.acks = []  # (due, link, code)
        self.upload = None
        self.message_id = 0
        self.last_events = {}

    def add(self, end):
        self.links[end.name] = end
        self.readers[end.name] = ff.FrameReader(end.name, suntech=self.args.format == 5)

    # --- what the box sends ------------------------------------------------

    def received(self, link, data):
        reader = self.readers[link]
        for frame in reader.feed(data):
            if reader.skipped:
                self.log(link, "skipped %d bytes" % reader.skipped)
                reader.skipped = 0
            self.frame(link, frame)

    def count(self, link, kind):
        self.counts[(link, kind)] = self.counts.get((link, kind), 0) + 1
        return self.counts[(link, kind)]

    def frame(self, link, f):
        sum_text = "sum ok" if f.ok else "sum BAD"
        number = self.count(link, f.kind)
        if f.kind == "status":
            self.log(link, "status, %s, utc %04d-%02d-%02d %02d:%02d:%02d, speed %d, events %s, position %d" %
                     ((sum_text,) + f["utc"] + (f["speed"], ff.bits_text(f["events"], ff.STATUS_EVENTS),
                                                  f["position"])))
        elif f.kind == "change":
            self.log(link, "change frame, %s, events %s" % (
                "end ok" if f.ok else "end BAD", ff.bits_text(f["events"], ff.CHANGE_EVENTS)))
        elif f.kind in ("settings", "config"):
            self.log(link, "%s frame %d, %s, version %s%s" % (
                f.kind, number, sum_text, f["version"],
                ", faces %d" % f["faces"] if f.kind == "settings" else ""))
        elif f.kind == "snapshot":
            self.block(link, f, "snapshot", ff.KIND_NAMES.get(f["code"], "kind %d" % f["code"]))
        elif f.kind == "clip":
            self.block(link, f, "clip", "events 0x%02x" % f["events"])
        elif f.kind == "stored":
            self.block(link, f, "stored snapshot", "record %d/%d %s" % (
                f["sequence"], f["records"], ff.STORE_EVENTS.get(f["event"], "event 0x%02x" % f["event"])))
        elif f.kind == "ack":
            self.log(link, "acknowledgement %d from the box%s" % (f["code"], "" if f.ok else ", end BAD"))
            self.uploaded(link, f["code"])
        elif f.kind == "tack":
            self.log(link, "tracker acknowledgement, id %d, result %d, %s" % (
                f["id"], f["result"], "crc ok" if f.ok else "crc BAD"))
        elif f.kind == "relay":
            self.log(link, "relay frame, %d bytes, %s" % (len(f["payload"]), sum_text))

    def block(self, link, f, kind, what):
        index, count = f["index"], f["count"]
        refused = not f.ok or index == self.args.refuse
        if self.args.silent:
            answer = "no answer"
        else:
            answer = "acknowledged %d" % (0 if refused else 1)
            delay = self.args.ack_delay or 0
            self.acks.append((time.monotonic() + delay, link, 0 if refused else 1))
        self.log(link, "%s block %d/%d, %s, %d bytes, %s, %s" % (
            kind, index, count, what, len(f["payload"]), "sum ok" if f.ok else "sum BAD", answer))
        key = (link, kind)
        assembly = self.assemblies.get(key)
        if index == 1 or assembly is None or assembly.what != what or assembly.count != count:
            if assembly is not None and not assembly.complete():
                self.log(link, "%s %s incomplete: %d of %d blocks" % (kind, assembly.what, len(assembly.blocks),
                                                                     assembly.count))
            assembly = Assembly(what, count, f["size"])
            self.assemblies[key] = assembly
        if refused or self.args.silent:
            return
        assembly.add(index, f["payload"])
        if assembly.complete():
            del self.assemblies[key]
            self.save(link, kind, assembly)

    def save(self, link, kind, assembly):
        data = assembly.data()
        self.saved += 1
        words = {"snapshot": "snapshot", "clip": "clip", "stored snapshot": "stored"}
        name = "%s-%03d%s" % (words[kind], self.saved, ".mp4" if kind == "clip" else ".jpg")
        with open(os.path.join(self.out_dir, name), "wb") as out:
            out.write(data)
        size_ok = kind == "stored snapshot" or (assembly.size & (0xFFFF if kind == "snapshot" else 0xFFFFFFFF)) == \
            (len(data) & (0xFFFF if kind == "snapshot" else 0xFFFFFFFF))
        head = "%s %s" % (kind, assembly.what)
        if kind != "clip":
            dimensions = ff.jpeg_size(data)
            head += " %dx%d" % dimensions if dimensions else " (no JPEG)"
        self.log(link, "%s, %d blocks, %d bytes%s, saved %s" % (
            head, assembly.count, len(data), "" if size_ok else " (size BAD)", name))

    def uploaded(self, link, code):
        upload = self.upload
        if upload is None or upload.link != link:
            return
        if code == 0 and upload.next > 0:
            upload.next -= 1  # refused: the same block again
        elif code != 1:
            self.log(link, "firmware download ended by the box (%d)" % code)
            self.upload = None
            return
        if upload.next >= len(upload.frames):
            self.upload = None
            return
        self.send(link, upload.frames[upload.next], "firmware block %d/%d" % (upload.next + 1, len(upload.frames)))
        upload.next += 1

    # --- what the terminal sends -----------------------------------------------

    def send(self, link, data, what):
        end = self.links.get(link)
        if end is None or not end.connected():
            self.log(link, "not sent (no %s link): %s" % (link, what))
            return False
        ok = end.send(data)
        self.log(link, ("sent %s" if ok else "send failed: %s") % what)
        return ok

    def play(self, entry):
        link = entry.get("link", "serial")
        kind = entry["send"]
        if kind == "tracker":
            utc = parse_utc(entry["utc"]) if "utc" in entry else time.gmtime()[:6]
            self.message_id += 1
            fix = bool(entry.get("fix", True))
            speed = entry.get("speed", 0)
            lat, lon = entry.get("lat", 0.0), entry.get("lon", 0.0)
            self.send(link, ff.tracker(self.message_id, utc, speed, lat, lon, fix),
                      "tracker %04d-%02d-%02d %02d:%02d:%02d UTC, %s, %d km/h, %.5f %.5f" % (
                          utc + ("fix" if fix else "no fix", speed, lat, lon)))
        elif kind == "command":
            self.send(link, ff.command(entry["number"]), "command %d" % entry["number"])
        elif kind == "snapshots":
            self.send(link, ff.snapshot_store_request(), "stored-snapshot request")
        elif kind == "hex":
            self.send(link, bytes.fromhex(entry["data"]), "%d bytes as given" % (len(entry["data"]) // 2))
        else:
            try:
                with open(entry["file"], "rb") as f:
                    data = f.read(64 << 20)
            except OSError as error:
                self.log(link, "cannot send %s: %s" % (entry["file"], error.strerror))
                return
            if kind == "profile":
                self.send(link, ff.profile(data), "vehicle profile, %d bytes" % len(data))
            else:
                self.upload = Upload(link, ff.firmware_blocks(data, int(entry.get("block", 4096))))
                self.log(link, "firmware download of %d bytes in %d blocks" % (len(data), len(self.upload.frames)))
                self.uploaded(link, 1)

    def due_acks(self, now):
        keep = []
        for due, link, code in self.acks:
            if due <= now:
                end = self.links.get(link)
                if end is not None and end.connected():
                    end.send(ff.ack(code))
            else:
                keep.append((due, link, code))
        self.acks = keep




def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--serial", action="store_true", help="hold the pseudo-terminal behind /dev/ttyS5")
    parser.add_argument("--tcp", metavar="HOST:PORT", help="listen for the box's TCP link")
    parser.add_argument("--format", type=int, default=0, help="the box's FMSFormat (5: 18-byte snapshot heads)")
    parser.add_argument("--script", help="a JSON list of frames to play")
    parser.add_argument("--zero-from", metavar="CAMERA_LOG", help="script times from the scenario clock's zero")
    parser.add_argument("--control", action="store_true", help="play entries written into .board/fleet.in")
    parser.add_argument("--silent", action="store_true", help="acknowledge no block")
    parser.add_argument("--ack-delay", type=float, metavar="S", help="acknowledge blocks S seconds late")
    parser.add_argument("--refuse", type=int, metavar="N", help="refuse every block with index N")
    args = parser.parse_args(argv[1:])
    if not args.serial and not args.tcp:
        parser.error("--serial, --tcp or both")
    if "KORA7_ROOT" not in os.environ:
        parser.error("needs KORA7_ROOT")
    try:
        script = load_script(args.script) if args.script else []
    except (OSError, ValueError, ScriptError) as error:
        print("sim fleet: the script %s: %s" % (args.script, error), file=sys.stderr)
        return 2

    stopped = peer.Stop()
    log = peer.FleetLog()
    terminal = Terminal(args, log)
    ends = []
    if args.serial:
        serial = peer.SerialEnd()
        terminal.add(serial)
        ends.append("serial %s" % serial.path)
    if args.tcp:
        # An address the board's network does not have (a box's default
        # terminal address) leaves the TCP end out; the box keeps trying.
        host, _, port = args.tcp.rpartition(":")
        try:
            terminal.add(peer.TcpEnd(host, int(port), log))
            ends.append("tcp %s" % args.tcp)
        except (OSError, ValueError) as error:
            log("tcp", "cannot listen on %s: %s" % (args.tcp, getattr(error, "strerror", None) or error))
            ends.append("no tcp (cannot listen on %s)" % args.tcp)
    control = peer.Control() if args.control else None
    log("terminal", "ready: %s" % ", ".join(ends))
    print("sim fleet: FMS terminal on %s" % ", ".join(ends), flush=True)

    peer.serve(terminal.links.values(), lambda end, data: terminal.received(end.name, data), terminal.play,
               stopped, log, control=control, check_entry=check_entry, script=script, zero_from=args.zero_from,
               tick=terminal.due_acks)
    log("terminal", "ends")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
