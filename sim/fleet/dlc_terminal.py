#!/usr/bin/python3
"""The DLC terminal of the simulated board: the DLC link's other end
("FMSFormat" 2).

It holds the pseudo-terminal behind <root>/dev/ttyS5, reads the box's
DLE-framed frames (10 02, type, sub, payload with every 0x10 doubled, a
16-bit sum of type, sub and payload high byte first, 10 03), checks their
sums and answers as a terminal does: an ACK for every event status, and
for a snapshot an ACK followed by its answer (FE 03 start accepted, FE 04
block saved, FE 05 finished). It puts the snapshot together (the first
block opens with 7 date bytes) into <root>/.board/fleet/ and logs every
frame and act in <root>/.board/fleet.log (peer.py).

Misbehaving on purpose: --silent answers nothing; --silent-snapshot
acknowledges event statuses but answers no snapshot frame; --nack answers
every snapshot data block with FE 06 (storage error).

Entries written as JSON lines into <root>/.board/fleet.in are played at once:

    {"send": "settings", "bytes": "<20 bytes in hex>"}   a 'y' 'A' command
                                                         (positions 2-21)
    {"send": "answer", "result": 1}                      a 'y' 'a' answer
    {"send": "ack"}                                      a stray ACK
    {"send": "hex", "data": "1002..."}                   bytes as they stand

usage: dlc_terminal.py [--script FILE [--zero-from CAMERA_LOG]] [--control] [--silent] [--silent-snapshot] [--nack]
"""
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import fms_frame  # noqa: E402  (jpeg_size)
import peer  # noqa: E402

DLE, STX, ETX = 0x10, 0x02, 0x03
OUT_DIR = "/.board/fleet"
DATE_BYTES = 7
EVENT_BITS = ((0x01, "drowsiness"), (0x02, "distraction"), (0x08, "phone"), (0x10, "smoking"))


def stuff(payload):
    return bytes(b for byte in payload for b in ((byte, byte) if byte == DLE else (byte,)))


def frame(head, payload=b""):
    """A frame as the box reads it: sum bytes unstuffed, payload stuffed."""
    total = (sum(head) + sum(payload)) & 0xFFFF
    return bytes([DLE, STX]) + bytes(head) + stuff(payload) + bytes([total >> 8, total & 0xFF, DLE, ETX])


ACK = frame([0x06])


def snapshot_answer(sub):
    return frame([0xFE, sub])


class Decoder:
    """Frames of the box: (body, sum ok) for each, body from the type to the
    end of the payload."""

    def __init__(self):
        self.buffer = bytearray()
        self.dle = False
        self.inside = False
        self.dropped = 0

    def feed(self, data):
        frames = []
        for byte in data:
            if self.dle:
                self.dle = False
                if byte == STX and not self.inside:
                    self.inside, self.buffer = True, bytearray()
                elif byte == ETX and self.inside:
                    self.inside = False
                    if len(self.buffer) >= 3:
                        body, total = bytes(self.buffer[:-2]), (self.buffer[-2] << 8) | self.buffer[-1]
                        frames.append((body, sum(body) & 0xFFFF == total))
                    else:
                        self.dropped += 1
                elif byte == DLE and self.inside:
                    self.buffer.append(byte)
                else:
                    self.inside = False
                    self.dropped += 1
            elif byte == DLE:
                self.dle = True
            elif self.inside:
                self.buffer.append(byte)
        return frames


class Terminal:
    def __init__(self, args, serial, log):
        self.args = args
        self.serial = serial
        self.log = log
        self.decoder = Decoder()
        self.reports = 0
        self.blocks = []
        self.saved = 0
        self.out_dir = peer.resolve(OUT_DIR)
        os.makedirs(self.out_dir, exist_ok=True)

    def send(self, data, what):
        ok = self.serial.send(data)
        self.log("serial", ("sent %s" if ok else "send failed: %s") % what)

    def answer(self, sub, what):
        """An ACK, then the snapshot answer, unless silent."""
        if self.args.silent or self.args.silent_snapshot:
            return "no answer"
        self.serial.send(ACK + snapshot_answer(sub))
        return what

    def received(self, data):
        for body, ok in self.decoder.feed(data):
            self.frame(body, "sum ok" if ok else "sum BAD")
        if self.decoder.dropped:
            self.log("serial", "DLC dropped %d broken frames" % self.decoder.dropped)
            self.decoder.dropped = 0

    def frame(self, body, sum_text):
        kind = body[0]
        if kind == 0xFA and len(body) >= 4 and body[2:4] == b"yT":
            self.reports += 1
            p = body[2:]
            version = ("%d.%d.%d" % tuple(p[21:24])) if len(p) >= 24 else "?"
            when = ("%04d-%02d-%02d %02d:%02d:%02d" % ((p[13] << 8 | p[14],) + tuple(p[15:20]))) if len(p) >= 20 \
                else "?"
            self.log("serial", "DLC report %d, %d bytes, %s, version %s, utc %s, speed %d, settings %s" % (
                self.reports, len(p), sum_text, version, when, p[9] if len(p) > 9 else 0, p[2:13].hex()))
        elif kind == 0xFA and len(body) >= 5 and body[2:4] == b"yB":
            status = body[4]
            names = [name for bit, name in EVENT_BITS if status & bit] or ["none"]
            answer = "no answer" if self.args.silent else "acknowledged"
            self.log("serial", "DLC event status 0x%02x (%s), %s, %s" % (status, " ".join(names), sum_text, answer))
            if not self.args.silent:
                self.serial.send(ACK)
        elif kind == 0xFE and len(body) >= 2:
            self.snapshot(body[1], body[2:], sum_text)
        elif kind == 0x06:
            self.log("serial", "DLC ack from the box, %s" % sum_text)
        elif kind == 0x15:
            self.log("serial", "DLC nack from the box, %s" % sum_text)
        else:
            self.log("serial", "DLC frame %s, %s" % (body.hex(), sum_text))

    def snapshot(self, sub, payload, sum_text):
        if sub == 0x00:
            self.blocks = []
            self.log("serial", "DLC snapshot start, %s, %s" % (sum_text, self.answer(0x03, "accepted")))
        elif sub == 0x01:
            if self.args.nack and not (self.args.silent or self.args.silent_snapshot):
                self.serial.send(ACK + snapshot_answer(0x06))
                answer = "storage error"
            else:
                self.blocks.append(payload)
                answer = self.answer(0x04, "saved")
            self.log("serial", "DLC snapshot block %d, %d bytes, %s, %s" % (
                len(self.blocks), len(payload), sum_text, answer))
        elif sub == 0x02:
            answer = self.answer(0x05, "finished")
            self.log("serial", "DLC snapshot end, %s, %s" % (sum_text, answer))
            self.save()
        else:
            self.log("serial", "DLC snapshot frame sub %d, %s" % (sub, sum_text))

    def save(self):
        data = b"".join(self.blocks)
        if len(data) < DATE_BYTES:
            self.log("serial", "DLC snapshot without its date (%d bytes)" % len(data))
            return
        date, image = data[:DATE_BYTES], data[DATE_BYTES:]
        self.saved += 1
        name = "snapshot-%03d.jpg" % self.saved
        with open(os.path.join(self.out_dir, name), "wb") as out:
            out.write(image)
        size = fms_frame.jpeg_size(image)
        self.log("serial", "DLC snapshot %s, %d blocks, %d bytes, date %04d-%02d-%02d %02d:%02d:%02d, saved %s" % (
            "%dx%d" % size if size else "(no JPEG)", len(self.blocks), len(image),
            (date[0] << 8 | date[1]), date[2], date[3], date[4], date[5], date[6], name))
        self.blocks = []

    def play(self, entry):
        kind = entry.get("send")
        try:
            if kind == "settings":
                data = bytes.fromhex(entry["bytes"])
                self.send(frame([0xFA, entry.get("sub", 1)], b"yA" + data), "DLC settings command %s" % data.hex())
            elif kind == "answer":
                self.send(frame([0xFA, 1], b"ya" + bytes([entry.get("result", 1)])), "DLC answer")
            elif kind == "ack":
                self.send(ACK, "DLC ack")
            elif kind == "hex":
                self.send(bytes.fromhex(entry["data"]), "%d bytes as given" % (len(entry["data"]) // 2))
            else:
                self.log("terminal", "control line refused: send %r" % kind)
        except (KeyError, TypeError, ValueError) as error:
            self.log("terminal", "control line refused: %s" % error)


def add_options(parser):
    parser.add_argument("--silent", action="store_true", help="answer nothing")
    parser.add_argument("--silent-snapshot", action="store_true", help="answer no snapshot frame")
    parser.add_argument("--nack", action="store_true", help="answer snapshot blocks with a storage error")


def main(argv):
    return peer.serial_peer_main(argv, __doc__.splitlines()[0], add_options, Terminal, "DLC terminal")


if __name__ == "__main__":
    sys.exit(main(sys.argv))
