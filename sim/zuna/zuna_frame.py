"""The companion camera's framed JSON on port 11024, as the camera speaks
it (the simulated camera sim/zuna and the test camera of the link's tests):

    "XTEJ", u16 LE length L, L bytes of JSON text, "XTSJ"

The camera's texts and the box's answers carry their terminating NUL, which
L counts. A receiver reads frames out of a byte stream with `FrameReader`:
a frame whose end mark is wrong, whose text lacks its NUL or is no JSON
object is told as bad, with its bytes; bytes before a start mark are
skipped and counted.
"""
import json
import os
import struct
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "common"))
from frame_cutter import FrameCutter  # noqa: E402

START = b"XTEJ"
END = b"XTSJ"
HEAD = 6  # the start mark and the length
MAX_TEXT = 0xFFFF


def frame(text):
    """The frame of a JSON text (a str, or an object made into one), its
    NUL included."""
    if not isinstance(text, (str, bytes)):
        text = json.dumps(text, separators=(",", ":"))
    body = (text.encode() if isinstance(text, str) else text) + b"\0"
    if len(body) > MAX_TEXT:
        raise ValueError("a frame's text holds at most %d bytes" % MAX_TEXT)
    return START + struct.pack("<H", len(body)) + body + END


def _size(head):
    return HEAD + struct.unpack("<H", bytes(head[4:6]))[0] + len(END)


def _read(data):
    """("answer", the JSON object) or ("bad", the frame's bytes)."""
    data = bytes(data)
    text = data[HEAD:-len(END)]
    if data[-len(END):] != END or not text.endswith(b"\0"):
        return ("bad", data)
    try:
        value = json.loads(text[:-1].decode("utf-8"))
    except (UnicodeDecodeError, ValueError):
        return ("bad", data)
    return ("answer", value) if isinstance(value, dict) else ("bad", data)


class FrameReader:
    """Frames out of the bytes of a connection as they come."""

    def __init__(self):
        self.cutter = FrameCutter(START, HEAD, _size, _read)

    def feed(self, data):
        """What `data` completes: ("answer", object) for each frame read
        and ("bad", bytes) for each bad frame, in order, then ("skipped",
        count) when bytes outside frames were skipped."""
        skipped = self.cutter.skipped
        frames = self.cutter.feed(data)
        if self.cutter.skipped != skipped:
            frames.append(("skipped", self.cutter.skipped - skipped))
        return frames
