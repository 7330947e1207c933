"""The Teltonika link's frames as the simulated unit reads and writes them:
the unit's own frame code, independent of the device's.

A frame, both ways (numbers little-endian):

    AA 55 20 | L (2) | message id (2) | command (1) | payload (L - 3) | CRC (2)

L counts the bytes from the message id to the end of the payload; the CRC
is CRC-16/CCITT-FALSE over everything before it (the standard library's
CRC-CCITT from 0xFFFF), low byte first.

FrameReader cuts frames out of a byte stream: bytes before AA 55 are
skipped and counted, an L below 3 or above 8232 is no frame (its AA is
skipped), and each frame says whether its CRC holds. decode() reads the
fields of the messages the box sends.
"""
import binascii
import os
import struct
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "common"))
from frame_cutter import FrameCutter  # noqa: E402

HEAD = b"\xaa\x55\x20"
# Bytes before the payload (head, L, id, command) and the CRC after it.
PREFIX = 8
CRC_SIZE = 2
MIN_L = 3
MAX_L = 8232

# The box's messages.
EVENT_REPORT = 0x00
TIME = 0x01
PICTURE_INFO = 0x02
PICTURE_BLOCK = 0x03
VIDEO_INFO = 0x04
VIDEO_BLOCK = 0x05
BASIC_SETTINGS = 0x06
EVENT_ENTRY = 0x07
ECHO = 0x09
SERIAL_NUMBER = 0x0A
ACK = 0xF5
NACK = 0xF6

# The unit's requests.
SET_TIME = 0x7A
GET_TIME = 0x7B
EVENT_LIST = 0x7C
CLEAR_EVENT = 0x7E
VIDEO_REQUEST = 0x7F
FIRMWARE_INFO = 0x80
FIRMWARE_BLOCK = 0x81
BAUDRATE = 0x82
REBOOT = 0x83
PROFILE_INFO = 0x8E
PROFILE_BLOCK = 0x8F
ECHO_REQUEST = 0x91
RECORDED_PICTURE = 0x96
LIVE_PICTURE = 0x97
SET_SETTINGS = 0x98
GET_SETTINGS = 0x99
GET_SERIAL = 0x9A
RESUME = 0x9F

# Event bits of the report (byte 9) and of the event index.
EVENT_BITS = ["drowsiness", "distraction", "yawning", "phone", "smoking", "absent", "unlisted", "seat belt"]
INDEX_BITS = {1: "drowsiness", 2: "distraction", 4: "yawning", 8: "phone", 16: "smoking", 32: "seat belt",
              64: "unknown driver"}
STATUS_BITS = {1: "error 2", 2: "error 3", 4: "error 4", 16: "camera covered"}

# Payload sizes of the box's fixed messages (L - 3).
FIXED_PAYLOAD = {EVENT_REPORT: 33, TIME: 8, PICTURE_INFO: 18, VIDEO_INFO: 31, BASIC_SETTINGS: 223,
                 EVENT_ENTRY: 42, SERIAL_NUMBER: 16, ACK: 3, NACK: 3}


def crc16(data):
    return binascii.crc_hqx(bytes(data), 0xFFFF)


def build(command, payload=b"", message_id=0):
    body = struct.pack("<HB", message_id, command) + bytes(payload)
    frame = HEAD + struct.pack("<H", len(body)) + body
    return frame + struct.pack("<H", crc16(frame))


def with_bad_crc(frame):
    return frame[:-2] + bytes([frame[-2] ^ 0xFF, frame[-1]])


def text(data):
    return bytes(data).split(b"\0", 1)[0].decode("latin-1")


class Frame:
    def __init__(self, data):
        self.data = bytes(data)
        self.length = struct.unpack_from("<H", data, 3)[0]
        self.id = struct.unpack_from("<H", data, 5)[0]
        self.command = data[7]
        self.payload = self.data[PREFIX:-CRC_SIZE]
        self.ok = crc16(self.data[:-CRC_SIZE]) == struct.unpack_from("<H", data, len(data) - CRC_SIZE)[0]


def _frame_size(head):
    """The size of the frame `head` begins, or None when it can begin none."""
    length = struct.unpack_from("<H", head, 3)[0]
    if head[2] != HEAD[2] or not MIN_L <= length <= MAX_L:
        return None
    return 5 + length + CRC_SIZE


class FrameReader(FrameCutter):
    def __init__(self):
        super().__init__(HEAD[:2], 5, _frame_size, Frame)


def decode(frame):
    """The fields of a message the box sends, by name; {} for a payload
    shorter than its message holds."""
    p = frame.payload
    c = frame.command
    if len(p) < FIXED_PAYLOAD.get(c, 0):
        return {}
    if c == EVENT_REPORT:
        return {"speed": p[0], "events": p[1], "name": text(p[2:12]), "recording": p[12], "gps": p[13],
                "lat": struct.unpack_from(">i", p, 14)[0] / 10000.0,
                "lon": struct.unpack_from(">i", p, 18)[0] / 10000.0,
                "status": p[22], "time_ms": struct.unpack_from("<Q", p, 23)[0], "gsensor": p[31], "one": p[32]}
    if c == TIME:
        return {"time_ms": struct.unpack_from("<Q", p, 0)[0]}
    if c == PICTURE_INFO:
        size, count, width, height, time_ms = struct.unpack_from("<IHHHQ", p, 0)
        return {"size": size, "count": count, "width": width, "height": height, "time_ms": time_ms}
    if c == VIDEO_INFO:
        size, count, width, height = struct.unpack_from("<IHHH", p, 0)
        duration = struct.unpack_from("<H", p, 12)[0]
        start, end = struct.unpack_from("<QQ", p, 15)
        return {"size": size, "count": count, "width": width, "height": height, "duration": duration,
                "start_ms": start, "end_ms": end}
    if c in (PICTURE_BLOCK, VIDEO_BLOCK):
        if len(p) < 4:
            return {}
        length, number = struct.unpack_from("<HH", p, 0)
        return {"length": length, "number": number, "data": p[4:4 + length], "whole": len(p) == 4 + length}
    if c == BASIC_SETTINGS:
        return {"version": "%d.%d.%d" % (p[11], p[12], p[13]), "faces": p[17],
                "names": [text(p[18 + 10 * i:28 + 10 * i]) for i in range(min(p[17], 20))]}
    if c == EVENT_ENTRY:
        count, index, bit = struct.unpack_from("<HHB", p, 0)
        time_ms = struct.unpack_from("<Q", p, 5)[0]
        lat, lon = struct.unpack_from("<ii", p, 13)
        return {"count": count, "index": index, "event": bit, "time_ms": time_ms, "lat": lat / 10000.0,
                "lon": lon / 10000.0, "speed": p[21], "unit": p[22], "name": text(p[23:34])}
    if c == SERIAL_NUMBER:
        return {"serial": text(p[:16])}
    if c in (ACK, NACK):
        return {"answered": p[0], "flag": p[1], "reason": p[2]}
    return {}


def bits_text(value, names):
    on = [name for bit, name in names.items() if value & bit] if isinstance(names, dict) else \
        [name for bit, name in enumerate(names) if value & (1 << bit)]
    return ", ".join(on) if on else "none"


# --- the unit's requests ------------------------------------------------------


def time_request(message_id):
    return build(GET_TIME, b"", message_id)


def set_time(message_id, time_ms):
    return build(SET_TIME, struct.pack("<Q", time_ms), message_id)


def recorded_picture(message_id, time_ms):
    return build(RECORDED_PICTURE, struct.pack("<Q", time_ms), message_id)


def video_request(message_id, time_ms, seconds):
    return build(VIDEO_REQUEST, struct.pack("<QB", time_ms, seconds), message_id)


def baudrate(message_id, index):
    return build(BAUDRATE, bytes([index]), message_id)


def download_info(command, message_id, total, count):
    return build(command, b"\0\0\0" + struct.pack("<II", total, count), message_id)


def download_block(command, message_id, index, data):
    return build(command, struct.pack("<HHH", len(data), 0, index) + bytes(data), message_id)


def resume(message_id, total, count, block):
    return build(RESUME, b"\0\0" + struct.pack("<IHH", total, count, block), message_id)


def answer(message_id, answered, reason=None):
    """The unit's ACK (reason None) or NACK of a box message."""
    if reason is None:
        return build(ACK, bytes([answered, 0, 0]), message_id)
    return build(NACK, bytes([answered, 1, reason]), message_id)
