"""The FMS link's frames as the fleet terminal reads and writes them: the
terminal's own frame code, independent of the device's.

Device to terminal (FrameReader): the 46-byte status frame "[yAX", the
5-byte change frame "[yB", the 236-byte settings frame "[yT", the 141-byte
configuration frame "[xd", snapshot blocks "Zy" 2 (an 11-byte head, or the
18-byte head of format 5), event clip blocks "Zy" 4 on TCP (a 55-byte head),
stored-snapshot blocks "Z" + a 187-byte store block on the serial line,
relay frames "[yP", acknowledgements 0x1A code "y]" and the tracker's
acknowledgement 0xAA 0x55 (13 bytes). Each frame is checked (its sum check
or CRC and its end byte); a byte that starts no frame is skipped and
counted.

Terminal to device: acknowledgements, commands, the tracker's position
packet, a vehicle profile, firmware blocks, the stored-snapshot request.
"""
import binascii
import struct

# Kind codes of snapshot frames -> what the account calls them.
KIND_NAMES = {
    0: "drowsiness", 1: "distraction", 2: "yawning", 3: "phone", 4: "smoking", 5: "camera blocked",
    6: "absence", 7: "G-sensor", 16: "requested", 17: "unlisted driver", 18: "seat belt",
}
# Event bits of a stored snapshot's blocks -> the kind of warning.
STORE_EVENTS = {
    1: "drowsiness", 2: "distraction", 4: "yawning", 8: "phone", 16: "smoking", 32: "camera blocked",
    64: "absence", 128: "G-sensor", 18: "seat belt",
}
# Status frame event bits.
STATUS_EVENTS = ["drowsiness", "distraction", "yawning", "phone", "smoking", "absence", "not listed", "seat belt"]
# Change frame event bits.
CHANGE_EVENTS = ["drowsiness", "distraction", "yawning", "phone", "smoking", "seat belt", "camera covered",
                 "not listed"]

STATUS_SIZE = 46
CHANGE_SIZE = 5
SETTINGS_SIZE = 236
CONFIG_SIZE = 141
ACK_SIZE = 4
TACK_SIZE = 13
SNAPSHOT_HEAD = 11
SUNTECH_HEAD = 18
CLIP_HEAD = 55
STORE_FIELDS = 59
STORE_BLOCK = 187
RELAY_HEAD = 5
# The largest frame the device sends: a clip block of 512 KiB.
MAX_FRAME = CLIP_HEAD + 524288 + 2


def sum_check(data):
    """The two's complement of the 8-bit sum of `data`."""
    return (-sum(data)) & 0xFF


def crc16(data):
    """CRC-16/CCITT-FALSE, the tracker packets' CRC (the standard library's
    CRC-CCITT from 0xFFFF)."""
    return binascii.crc_hqx(bytes(data), 0xFFFF)


def bits_text(value, names):
    on = [name for bit, name in enumerate(names) if value & (1 << bit)]
    return ", ".join(on) if on else "none"


class Frame:
    """A frame the device sent: its kind, its bytes, whether its checks hold
    and the fields the terminal acts on."""

    def __init__(self, kind, data, ok, **fields):
        self.kind = kind
        self.data = data
        self.ok = ok
        self.fields = fields

    def __getitem__(self, name):
        return self.fields[name]


def _ends(frame, end, first, last, at):
    return frame[-1:] == end and sum_check(frame[first:last + 1]) == frame[at]


class FrameReader:
    """Frames out of the bytes of one link, fed in pieces of any length.

    `link` is "serial" or "tcp" ("Zy" 4 is a clip block on TCP and a stored
    snapshot block on the serial line); `suntech` reads snapshot blocks with
    the 18-byte head of format 5."""

    def __init__(self, link, suntech=False):
        self.link = link
        self.suntech = suntech
        self.buffer = bytearray()
        self.skipped = 0  # bytes skipped since the last frame

    def feed(self, data):
        """The whole frames in what came so far: [Frame]; skipped bytes are
        counted in `skipped` (taken by the caller)."""
        self.buffer += data
        frames = []
        while self.buffer:
            size = self._size()
            if size is None:
                break  # more bytes needed
            if size == 0:
                del self.buffer[0]
                self.skipped += 1
                continue
            if len(self.buffer) < size:
                break
            frame = bytes(self.buffer[:size])
            del self.buffer[:size]
            frames.append(self._read(frame))
        return frames

    def _size(self):
        """The length of the frame at the start of the buffer; None when it
        is not known yet; 0 when no frame starts there."""
        b = self.buffer
        if b[0] == 0x1A:
            return ACK_SIZE
        if b[0] == 0xAA:
            if len(b) < 2:
                return None
            return TACK_SIZE if b[1] == 0x55 else 0
        if b[0] not in b"[Z":
            return 0
        if len(b) < 3:
            return None
        if b[0:1] == b"[":
            if b[1:3] == b"xd":
                return CONFIG_SIZE
            if b[1:2] != b"y":
                return 0
            if b[2:3] == b"A":
                return STATUS_SIZE
            if b[2:3] == b"B":
                return CHANGE_SIZE
            if b[2:3] == b"T":
                return SETTINGS_SIZE
            if b[2:3] == b"P":
                if len(b) < RELAY_HEAD:
                    return None
                return RELAY_HEAD + struct.unpack_from("<H", b, 3)[0] + 2
            return 0
        if b[1:2] != b"y":
            return 0
        if b[2] == 2:
            head = SUNTECH_HEAD if self.suntech else SNAPSHOT_HEAD
            if len(b) < head:
                return None
            length = struct.unpack_from(">H", b, 12 if self.suntech else 5)[0]
            return head + length + 2
        if b[2] == 4 and self.link == "tcp":
            if len(b) < CLIP_HEAD:
                return None
            length = struct.unpack_from(">I", b, 45)[0]
            return CLIP_HEAD + length + 2 if length <= MAX_FRAME else 0
        if b[2] == 4:
            if len(b) < 1 + 53:
                return None
            length = min(b[53], 128)
            return 1 + (STORE_BLOCK if length > 127 else STORE_FIELDS + length) + 2
        return 0

    def _read(self, f):
        if f[0] == 0x1A:
            return Frame("ack", f, f[2:4] == b"y]", code=f[1])
        if f[0] == 0xAA:
            _, kind, length, msg, command, _, result, _, crc = struct.unpack("<HBHHBBBBH", f)
            return Frame("tack", f, crc == crc16(f[:11]) and length == 6, id=msg, command=command, result=result)
        if f[:4] == b"[yAX":
            (speed, events, driver, recording, position, lat, lon, diag, year, month, day, hour, minute, second,
             gsensor) = struct.unpack_from(">B3xB10sBBiiBHBBBBBB", f, 4)
            return Frame("status", f, _ends(f, b"_", 1, 43, 44), speed=speed, events=events,
                         driver=driver.rstrip(b"\0").decode("latin-1"), recording=recording, position=position,
                         lat=lat, lon=lon, diagnosis=diag, utc=(year, month, day, hour, minute, second),
                         gsensor=gsensor)
        if f[:3] == b"[yB":
            return Frame("change", f, f[4:5] == b"_", events=f[3])
        if f[:3] == b"[yT":
            year, month, day, hour, minute, second = struct.unpack_from(">H5B", f, 15)
            names = [f[29 + 10 * i:39 + 10 * i].rstrip(b"\0").decode("latin-1") for i in range(20)]
            return Frame("settings", f, f[3] == 230 and _ends(f, b"_", 1, 233, 234),
                         utc=(year, month, day, hour, minute, second), version="%d.%d.%d" % tuple(f[22:25]),
                         faces=f[28], names=[n for n in names if n])
        if f[:3] == b"[xd":
            year = struct.unpack_from(">H", f, 95)[0]
            return Frame("config", f, f[3] == 135 and _ends(f, b"_", 1, 138, 139),
                         utc=(year,) + tuple(f[97:102]), version="%d.%d.%d" % tuple(f[102:105]))
        if f[:3] == b"[yP":
            length = struct.unpack_from("<H", f, 3)[0]
            return Frame("relay", f, _ends(f, b"_", 1, 4 + length, 5 + length), payload=f[5:5 + length])
        if f[2] == 2:
            if self.suntech:
                kind, length, index, size, count = struct.unpack_from(">BxHBHB", f, 10)
                head = SUNTECH_HEAD
            else:
                kind, length, index, size, count = struct.unpack_from(">BxHBHB", f, 3)
                head = SNAPSHOT_HEAD
            return Frame("snapshot", f, _ends(f, b"]", head, head + length - 1, head + length), code=kind,
                         index=index, count=count, size=size, payload=f[head:head + length])
        if self.link == "tcp":
            (events, year, month, day, hour, minute, second, lat, lon, serial, speed, driver, length, size, index,
             count) = struct.unpack_from(">BHBBBBBii15sB10sIIBB", f, 3)
            return Frame("clip", f, _ends(f, b"]", CLIP_HEAD, CLIP_HEAD + length - 1, CLIP_HEAD + length),
                         events=events, utc=(year, month, day, hour, minute, second), index=index, count=count,
                         size=size, serial=serial.rstrip(b"\0").decode("latin-1"), speed=speed,
                         payload=f[CLIP_HEAD:CLIP_HEAD + length])
        # A stored snapshot block: "Z", the store block's fields (big-endian
        # now) and data, sum check of the data, "]".
        length = min(f[53], 128)
        records, sequence = struct.unpack_from(">HH", f, 3)
        block_index = f[58]
        block_count = f[59]
        data = f[1 + STORE_FIELDS:1 + STORE_FIELDS + length]
        return Frame("stored", f, f[-1:] == b"]" and sum_check(data) == f[-2], records=records, sequence=sequence,
                     event=f[7], index=block_index, count=block_count, payload=data,
                     size=struct.unpack_from(">I", f, 54)[0])


# --- the terminal's frames -------------------------------------------------

def ack(code):
    return bytes([0x1A, code, ord("y"), ord("]")])


def command(number):
    f = bytearray(b"QyE") + bytes([number])
    f += bytes([sum_check(f[1:4]), ord("_")])
    return bytes(f)


def snapshot_store_request():
    return b"ZyB]"


def bcd(value):
    return ((value // 10) << 4) | (value % 10)


def tracker(message_id, utc, speed, lat, lon, fix=True):
    """The tracker's position packet (command 0): `utc` (year, month, day,
    hour, minute, second), speed in km/h, degrees."""
    f = bytearray(struct.pack("<BBBHHB", 0xAA, 0x55, 1, 19, message_id & 0xFFFF, 0))
    f.append(1 if fix else 0)
    year, month, day, hour, minute, second = utc
    f += bytes(bcd(v) for v in (year - 2000, month, day, hour, minute, second))
    f.append(max(0, min(255, int(speed))))
    f += struct.pack("<ii", int(lat * 1000), int(lon * 1000))
    f += struct.pack("<H", crc16(f[:24]))
    return bytes(f)


def profile(data):
    f = bytearray(b"QyC") + struct.pack(">I", len(data)) + data
    f += bytes([sum_check(data), 0])
    return bytes(f)


def firmware_blocks(data, block_size):
    """The firmware download's frames, one per block."""
    count = max(1, (len(data) + block_size - 1) // block_size)
    frames = []
    for index in range(count):
        piece = data[index * block_size:(index + 1) * block_size]
        f = bytearray(b"QyD") + struct.pack(">IIII", len(piece), index + 1, len(data), count) + piece
        f += bytes([sum_check(piece), 0])
        frames.append(bytes(f))
    return frames


def jpeg_size(data):
    """(width, height) of a baseline or progressive JPEG, or None."""
    if data[:2] != b"\xff\xd8":
        return None
    at = 2
    while at + 4 <= len(data):
        if data[at] != 0xFF:
            return None
        marker = data[at + 1]
        if marker in (0xD8, 0x01) or 0xD0 <= marker <= 0xD7:
            at += 2
            continue
        length = struct.unpack_from(">H", data, at + 2)[0]
        if marker in (0xC0, 0xC1, 0xC2) and at + 9 <= len(data):
            height, width = struct.unpack_from(">HH", data, at + 5)
            return width, height
        at += 2 + length
    return None
