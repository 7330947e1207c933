"""The test station's side of the factory test frame, written from the line's
description and nothing of the device's code:

    'L' 'F' | case | type | n | n data bytes | (n + data) mod 256 | 0xFF

Requests go out with type 1; a response must carry type 2 and the case of
the request it answers. FrameReader takes the bytes of the line as they come
and hands out every complete frame, telling a good one from a bad one.
"""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "common"))
from frame_cutter import FrameCutter  # noqa: E402

START = b"LF"
END = 0xFF
REQUEST_TYPE = 1
RESPONSE_TYPE = 2
OVERHEAD = 7

# The cases of the factory test: name -> number.
CASES = {
    "Version": 1, "Basic": 3, "Gpio": 4, "Can": 5, "GSensor": 6, "GPS": 7, "Speaker": 8, "Mic": 9,
    "Language": 10, "SetSerial": 11, "Camera": 14, "Finish": 15, "Button": 33, "DIPSwitch": 34,
    "KLine": 66, "Ethernet": 81, "GSensorStop": 97, "GpsStop": 113, "SpeakerStop": 129,
    "GetSerial": 177, "IRled": 194,
}
NAMES = {number: name for name, number in CASES.items()}


def checksum(data):
    return (len(data) + sum(data)) & 0xFF


def request(case, data=b"", kind=REQUEST_TYPE):
    """A request frame for case `case` (a number) with `data`."""
    data = bytes(data)
    if not 0 <= case <= 255 or len(data) > 255:
        raise ValueError("case %r or %d data bytes out of range" % (case, len(data)))
    return START + bytes([case, kind, len(data)]) + data + bytes([checksum(data), END])


def hex_bytes(data):
    return " ".join("%02X" % b for b in data)


def parse_hex(text):
    """b"..." of a text of hexadecimal byte pairs ("4C 46 01" or "4c4601")."""
    return bytes.fromhex(text.replace(" ", ""))


class Frame:
    """A complete frame read from the line."""

    def __init__(self, raw):
        self.raw = bytes(raw)
        self.case = raw[2]
        self.type = raw[3]
        self.data = bytes(raw[5:5 + raw[4]])
        self.problem = None
        if raw[5 + raw[4]] != checksum(self.data):
            self.problem = "checksum %02X, %02X expected" % (raw[5 + raw[4]], checksum(self.data))
        elif raw[-1] != END:
            self.problem = "end byte %02X" % raw[-1]

    def name(self):
        return NAMES.get(self.case, "case %d" % self.case)

    def is_response_to(self, case):
        return self.problem is None and self.type == RESPONSE_TYPE and self.case == case


class FrameReader(FrameCutter):
    """Complete frames out of the bytes of the line; bytes before a frame's
    start are skipped (and counted)."""

    def __init__(self):
        super().__init__(START, 5, lambda head: OVERHEAD + head[4], Frame)
