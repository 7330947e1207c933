#!/usr/bin/python3
"""The Geotab telematics unit of the simulated board ("FMSFormat" 3).

It holds the pseudo-terminal behind <root>/dev/ttyS5 and plays the unit's
side of the add-on protocol: it answers the box's sync byte 'U' with a
handshake request, reads every frame of the box (0x02, type, length, the
bytes, a Fletcher-16 check sent plain sum first, 0x03) and checks it,
acknowledges each MIME block with a BIN acknowledgement and puts MIME
messages together (snapshots into <root>/.board/fleet/, configurations
too). Every frame and act goes to <root>/.board/fleet.log (peer.py).

Entries written as JSON lines into <root>/.board/fleet.in are played at once:

    {"send": "ping"} / {"send": "getconfig"}     a "text/request"
    {"send": "request", "body": "TEXT"}           a "text/request" as given
    {"send": "config", "text": "JSON", "total": N, "first": L}
                                                  a "text/config" message, a
                                                  block per BIN ack of the box
                                                  ("total" overrides the true
                                                  one, "first" cuts the first
                                                  block to that length)
    {"send": "device", "time": UNIX, "lat": DEG, "lon": DEG, "speed": KMH,
     "rpm": N, "flags": BITS}                     a device data frame
    {"send": "hex", "data": "0221..."}            bytes as they stand

--corrupt breaks the check of every frame it sends ("corrupt": true in an
entry of that one); --silent acknowledges
no block; --no-handshake never answers the sync byte.

usage: geotab_unit.py [--script FILE [--zero-from CAMERA_LOG]] [--control] [--corrupt] [--silent] [--no-handshake]
"""
import json
import os
import struct
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import fms_frame  # noqa: E402  (jpeg_size)
import peer  # noqa: E402

OUT_DIR = "/.board/fleet"
EPOCH_2002 = 1009843200
EVENTS = {(0x21, 0x89): "drowsiness", (0x20, 0x89): "distraction", (0x19, 0x8A): "yawning",
          (0x1E, 0x89): "phone", (0x1D, 0x89): "smoking", (0x4E, 0x89): "device error",
          (0x4D, 0x89): "camera covered", (0x26, 0x89): "driver not listed"}


def fletcher(data):
    sum1 = sum2 = 0
    for byte in data:
        sum1 = (sum1 + byte) & 0xFF
        sum2 = (sum2 + sum1) & 0xFF
    return bytes([sum1, sum2])


def close(head, corrupt=False):
    check = bytearray(fletcher(head))
    if corrupt:
        check[0] ^= 0xFF
    return bytes(head) + bytes(check) + b"\x03"


def mime_blocks(kind, body, total=None, first=None):
    """The unit's MIME blocks (02 23 length, sequence ...)."""
    kind = kind.encode()
    head = 250 - 6 - len(kind)
    content = bytes([0, len(kind)]) + kind + struct.pack("<I", len(body) if total is None else total) + body[:head]
    if first is not None:
        content = content[:first]  # a first block cut short
    blocks = [bytes([0x02, 0x23, len(content)]) + content]
    sequence = 1
    for at in range(head, len(body), 249):
        part = body[at:at + 249]
        blocks.append(bytes([0x02, 0x23, len(part) + 1, sequence & 0xFF]) + part)
        sequence += 1
    return blocks


class Unit:
    def __init__(self, args, serial, log):
        self.args = args
        self.serial = serial
        self.log = log
        self.buffer = bytearray()
        self.shook = False
        self.syncs = 0
        self.message = None  # [type, total, body bytes, block sizes]
        self.outgoing = []  # blocks waiting for the box's block acks
        self.saved = 0
        self.out_dir = peer.resolve(OUT_DIR)
        os.makedirs(self.out_dir, exist_ok=True)

    def send(self, data, what):
        ok = self.serial.send(data)
        self.log("serial", ("sent %s" if ok else "send failed: %s") % what)

    def frame(self, head, corrupt=False):
        return close(head, self.args.corrupt or corrupt)

    # --- what the box sends ------------------------------------------------

    def received(self, data):
        self.buffer += data
        while self.buffer:
            if self.buffer[0] == ord("U"):
                del self.buffer[0]
                self.syncs += 1
                self.log("serial", "Geotab sync %d" % self.syncs)
                if not self.shook and not self.args.no_handshake:
                    self.send(self.frame(b"\x02\x01\x00"), "Geotab handshake request")
                continue
            if self.buffer[0] != 0x02:
                self.log("serial", "Geotab stray byte 0x%02x" % self.buffer[0])
                del self.buffer[0]
                continue
            if len(self.buffer) < 3 or len(self.buffer) < 3 + self.buffer[2] + 3:
                return
            size = 3 + self.buffer[2] + 3
            frame, self.buffer = bytes(self.buffer[:size]), self.buffer[size:]
            self.box_frame(frame)

    def box_frame(self, frame):
        ok = fletcher(frame[:-3]) == frame[-3:-1] and frame[-1] == 0x03
        check = "check ok" if ok else "check BAD"
        kind, body = frame[1], frame[3:-3]
        if kind == 0x81:
            self.shook = True
            self.log("serial", "Geotab handshake confirmed, %s" % check)
        elif kind == 0x85:
            self.log("serial", "Geotab heartbeat, %s" % check)
        elif kind == 0x80 and len(body) >= 3:
            name = EVENTS.get((body[0], body[1]), "event 0x%02x%02x" % (body[1], body[0]))
            self.log("serial", "Geotab %s %s, %s" % (name, "on" if body[2] else "off", check))
        elif kind == 0x22:
            self.log("serial", "Geotab block ack from the box, %s" % check)
            self.next_outgoing()
        elif kind == 0x82 and len(body) >= 10:
            when, event = struct.unpack_from("<IH", body, 4)
            self.log("serial", "Geotab snapshot header %s, event 0x%04x, utc %s, %s" % (
                body[:4].decode("latin-1"), event, self.utc(when), check))
        elif kind == 0x86:
            self.mime(body, check, ok)
        else:
            self.log("serial", "Geotab frame %s, %s" % (frame.hex(), check))

    @staticmethod
    def utc(when):
        import time

        return time.strftime("%Y-%m-%d %H:%M:%S", time.gmtime(when + EPOCH_2002))

    def mime(self, body, check, ok):
        if not self.args.silent:
            self.serial.send(close(bytes([0x02, 0x22, 0x04, 0x01 if ok else 0x00, 0, 0, 0])))
        if not body:
            return
        if body[0] == 0:
            kind_length = body[1]
            kind = body[2:2 + kind_length].decode("latin-1")
            total = struct.unpack_from("<I", body, 2 + kind_length)[0]
            part = body[6 + kind_length:]
            self.message = [kind, total, bytearray(), []]
        elif self.message is None:
            self.log("serial", "Geotab MIME block %d without a first one, %s" % (body[0], check))
            return
        else:
            part = body[1:]
        kind, total, data, sizes = self.message
        part = part[:max(0, total - len(data))]
        data += part
        sizes.append(len(part))
        self.log("serial", "Geotab MIME %s block %d, %d body bytes, %s" % (kind, body[0], len(part), check))
        if len(data) >= total:
            self.message = None
            self.complete(kind, bytes(data), sizes)

    def complete(self, kind, data, sizes):
        blocks = ", ".join(str(n) for n in sizes)
        if kind == "text/ack":
            self.log("serial", "Geotab ack %s" % data.decode("latin-1"))
            return
        self.saved += 1
        if kind == "image/jpeg":
            name = "snapshot-%03d.jpg" % self.saved
            size = fms_frame.jpeg_size(data)
            what = "snapshot %s" % ("%dx%d" % size if size else "(no JPEG)")
        else:
            name = "config-%03d.json" % self.saved
            what = "configuration"
        with open(os.path.join(self.out_dir, name), "wb") as out:
            out.write(data)
        self.log("serial", "Geotab %s, %d bytes in blocks of %s, saved %s" % (what, len(data), blocks, name))

    # --- what the unit sends -------------------------------------------------

    def next_outgoing(self):
        if self.outgoing:
            block = self.outgoing.pop(0)
            self.send(self.frame(block), "Geotab config block %d" % block[3])

    def play(self, entry):
        kind = entry.get("send")
        corrupt = bool(entry.get("corrupt", False))
        try:
            if kind in ("ping", "getconfig"):
                block = mime_blocks("text/request", json.dumps({"api": kind}).encode())[0]
                self.send(self.frame(block, corrupt), "Geotab %s" % kind)
            elif kind == "request":
                block = mime_blocks("text/request", entry["body"].encode())[0]
                self.send(self.frame(block, corrupt), "Geotab request %s" % entry["body"])
            elif kind == "config":
                self.outgoing = mime_blocks("text/config", entry["text"].encode(), entry.get("total"),
                                            entry.get("first"))
                self.log("serial", "Geotab config of %d bytes in %d blocks" % (len(entry["text"]), len(self.outgoing)))
                self.next_outgoing()
            elif kind == "device":
                head = bytearray(23)
                head[0:3] = b"\x02\x21\x14"
                struct.pack_into("<IiiBH", head, 3, int(entry.get("time", 0)) - EPOCH_2002,
                                 round(entry.get("lat", 0) * 1e7), round(entry.get("lon", 0) * 1e7),
                                 entry.get("speed", 0), entry.get("rpm", 0))
                head[22] = entry.get("flags", 0)
                self.send(self.frame(bytes(head), corrupt), "Geotab device data")
            elif kind == "hex":
                self.send(bytes.fromhex(entry["data"]), "%d bytes as given" % (len(entry["data"]) // 2))
            else:
                self.log("terminal", "control line refused: send %r" % kind)
        except (KeyError, TypeError, ValueError, struct.error) as error:
            self.log("terminal", "control line refused: %s" % error)


def add_options(parser):
    parser.add_argument("--corrupt", action="store_true", help="break the check of every frame sent")
    parser.add_argument("--silent", action="store_true", help="acknowledge no block")
    parser.add_argument("--no-handshake", action="store_true", help="never answer the sync byte")


def main(argv):
    return peer.serial_peer_main(argv, __doc__.splitlines()[0], add_options, Unit, "Geotab unit")


if __name__ == "__main__":
    sys.exit(main(sys.argv))
