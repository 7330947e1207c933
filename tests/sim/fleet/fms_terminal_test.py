"""The fleet terminal's own frame code (sim/fleet/fms_frame.py) and its
handling of transfers (fms_terminal.py), on frames built here the way the
box lays them out."""
import json
import os
import random
import struct
import tempfile
import time
import unittest

import fms_frame as ff
import fms_terminal


def status(speed=0, events=0, utc=(2026, 12, 13, 8, 59, 30), bad=False):
    f = bytearray(b"[yAX") + struct.pack(">B3xB10sBBiiBHBBBBBBB5x", speed, events, b"", 0, 2, 374011, 1271086, 0,
                                         *utc, 0, 1)
    f += bytes([(ff.sum_check(f[1:44]) + (1 if bad else 0)) & 0xFF, ord("_")])
    return bytes(f)


def snapshot_block(kind, data, index, size, count):
    f = bytearray(b"Zy\x02") + struct.pack(">BBHBHB", kind, 4, len(data), index, size & 0xFFFF, count) + data
    f += bytes([ff.sum_check(data), ord("]")])
    return bytes(f)


def clip_block(data, index, size, count):
    f = bytearray(b"Zy\x04") + struct.pack(">BHBBBBBii15sB10sIIBB", 1, 2026, 12, 13, 8, 59, 30, 0, 0, b"SERIAL",
                                           60, b"DRIVER", len(data), size, index, count) + data
    f += bytes([ff.sum_check(data), ord("]")])
    return bytes(f)


def settings():
    f = bytearray(236)
    f[0:4] = b"[yT" + bytes([230])
    f[22:25] = bytes([2, 8, 3])
    f[234] = ff.sum_check(f[1:234])
    f[235] = ord("_")
    return bytes(f)


def tiny_jpeg(width, height, padding):
    sof = b"\xff\xc0" + struct.pack(">HBHHB", 11, 8, height, width, 1) + b"\x01\x11\x00"
    return b"\xff\xd8" + b"\xff\xe0" + struct.pack(">H", 16) + bytes(14) + sof + bytes(padding) + b"\xff\xd9"


class FrameReaderTest(unittest.TestCase):
    def test_any_split_gives_the_same_frames(self):
        stream = (b"\x00\x07" + settings() + status(events=1) + b"[yB\x05_" + b"\x1a\x01y]" +
                  snapshot_block(0, b"abc", 1, 3, 1) + struct.pack("<BBBHHBBBBH", 0xAA, 0x55, 0, 6, 1, 0x7B, 0, 1, 0, 0) +
                  status(bad=True))
        whole = ff.FrameReader("serial")
        expected = [(f.kind, f.ok) for f in whole.feed(stream)]
        self.assertEqual(expected, [("settings", True), ("status", True), ("change", True), ("ack", True),
                                    ("snapshot", True), ("tack", False), ("status", False)])
        self.assertEqual(whole.skipped, 2)
        rng = random.Random(7)
        for _ in range(50):
            reader = ff.FrameReader("serial")
            got = []
            at = 0
            while at < len(stream):
                step = rng.randint(1, 40)
                got += [(f.kind, f.ok) for f in reader.feed(stream[at:at + step])]
                at += step
            self.assertEqual(got, expected)

    def test_fields(self):
        f = ff.FrameReader("serial").feed(status(speed=61, events=0x81))[0]
        self.assertEqual((f["speed"], f["utc"], f["lat"]), (61, (2026, 12, 13, 8, 59, 30), 374011))
        self.assertEqual(ff.bits_text(f["events"], ff.STATUS_EVENTS), "drowsiness, seat belt")
        s = ff.FrameReader("serial").feed(settings())[0]
        self.assertEqual((s.ok, s["version"]), (True, "2.8.3"))

    def test_the_link_tells_a_clip_from_a_stored_snapshot(self):
        clip = clip_block(b"x" * 100, 1, 100, 1)
        frame = ff.FrameReader("tcp").feed(clip)[0]
        self.assertEqual((frame.kind, frame.ok, frame["count"], len(frame["payload"])), ("clip", True, 1, 100))
        block = bytearray(187)
        block[0:2] = b"y\x04"
        block[6] = 1
        block[52] = 5
        block[58:60] = b"\x01\x01"
        block[59:64] = b"hello"
        stored = b"Z" + bytes(block[:64]) + bytes([ff.sum_check(b"hello")]) + b"]"
        frame = ff.FrameReader("serial").feed(stored)[0]
        self.assertEqual((frame.kind, frame.ok, frame["payload"]), ("stored", True, b"hello"))
        self.assertEqual(ff.STORE_EVENTS[frame["event"]], "drowsiness")


class TerminalFramesTest(unittest.TestCase):
    def test_tracker_packet_and_crc(self):
        packet = ff.tracker(5, (2026, 12, 13, 8, 59, 30), 70, 37.566, -126.978)
        self.assertEqual(len(packet), 26)
        self.assertEqual(packet[9:15], bytes([0x26, 0x12, 0x13, 0x08, 0x59, 0x30]))
        self.assertEqual(struct.unpack_from("<ii", packet, 16), (37566, -126978))
        self.assertEqual(struct.unpack_from("<H", packet, 24)[0], ff.crc16(packet[:24]))
        self.assertEqual(ff.crc16(b"123456789"), 0x29B1)

    def test_command_profile_and_firmware(self):
        self.assertEqual(ff.command(3), b"QyE\x03" + bytes([ff.sum_check(b"yE\x03")]) + b"_")
        profile = ff.profile(b"abc")
        self.assertEqual(profile[:7], b"QyC\x00\x00\x00\x03")
        self.assertEqual(profile[-2], ff.sum_check(b"abc"))
        blocks = ff.firmware_blocks(bytes(range(250)) * 40, 4096)
        self.assertEqual(len(blocks), 3)
        self.assertEqual(struct.unpack_from(">IIII", blocks[2], 3), (10000 - 8192, 3, 10000, 3))

    def test_jpeg_size(self):
        self.assertEqual(ff.jpeg_size(tiny_jpeg(784, 441, 10)), (784, 441))
        self.assertIsNone(ff.jpeg_size(b"not a jpeg"))


class FakeEnd:
    def __init__(self, name):
        self.name = name
        self.sent = []

    def connected(self):
        return True

    def send(self, data):
        self.sent.append(data)
        return True


class Args:
    format = 0
    silent = False
    ack_delay = None
    refuse = None


class TerminalTest(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.TemporaryDirectory()
        os.environ["KORA7_ROOT"] = self.folder.name
        self.lines = []
        self.args = Args()
        self.terminal = fms_terminal.Terminal(self.args, lambda link, text: self.lines.append((link, text)))
        self.serial = FakeEnd("serial")
        self.terminal.links["serial"] = self.serial
        self.terminal.readers["serial"] = ff.FrameReader("serial")

    def tearDown(self):
        self.folder.cleanup()

    def feed_picture(self, picture, block=1024, kind=0):
        count = (len(picture) + block - 1) // block
        for index in range(count):
            part = picture[index * block:(index + 1) * block]
            self.terminal.received("serial", snapshot_block(kind, part, index + 1, len(picture), count))
            self.terminal.due_acks(time.monotonic() + 100)

    def test_a_picture_is_acknowledged_block_by_block_and_put_together(self):
        picture = tiny_jpeg(784, 441, 2030)
        self.feed_picture(picture)
        self.assertEqual(self.serial.sent, [ff.ack(1)] * 3)
        saved = os.path.join(self.folder.name, ".board/fleet/snapshot-001.jpg")
        with open(saved, "rb") as f:
            self.assertEqual(f.read(), picture)
        self.assertIn(("serial", "snapshot drowsiness 784x441, 3 blocks, %d bytes, saved snapshot-001.jpg"
                       % len(picture)), self.lines)

    def test_refusing_and_silence(self):
        self.args.refuse = 2
        self.feed_picture(tiny_jpeg(10, 10, 3000))
        self.assertEqual(self.serial.sent, [ff.ack(1), ff.ack(0), ff.ack(1)])
        self.assertFalse(os.path.exists(os.path.join(self.folder.name, ".board/fleet/snapshot-001.jpg")))
        self.args.refuse = None
        self.args.silent = True
        self.serial.sent = []
        self.feed_picture(tiny_jpeg(10, 10, 100))
        self.assertEqual(self.serial.sent, [])
        self.assertIn(("serial", "snapshot drowsiness incomplete: 2 of 3 blocks"), self.lines)
        self.assertTrue(any(text.endswith("sum ok, no answer") for _, text in self.lines), self.lines)

    def test_an_ack_delay_holds_the_answer(self):
        self.args.ack_delay = 50
        self.terminal.received("serial", snapshot_block(1, b"abc", 1, 3, 1))
        self.terminal.due_acks(time.monotonic())
        self.assertEqual(self.serial.sent, [])
        self.terminal.due_acks(time.monotonic() + 60)
        self.assertEqual(self.serial.sent, [ff.ack(1)])

    def test_firmware_goes_block_by_block(self):
        path = os.path.join(self.folder.name, "fw.bin")
        with open(path, "wb") as f:
            f.write(bytes(9000))
        self.terminal.play({"send": "firmware", "file": path, "block": 4096})
        self.assertEqual(len(self.serial.sent), 1)
        self.terminal.received("serial", ff.ack(1))
        self.terminal.received("serial", ff.ack(0))  # the same block again
        self.assertEqual([struct.unpack_from(">I", f, 7)[0] for f in self.serial.sent], [1, 2, 2])
        self.terminal.received("serial", ff.ack(1))
        self.terminal.received("serial", ff.ack(4))
        self.assertIsNone(self.terminal.upload)
        self.assertIn(("serial", "firmware download ended by the box (4)"), self.lines)

    def test_script_entries_are_checked(self):
        path = os.path.join(self.folder.name, "script.json")
        with open(path, "w") as f:
            json.dump([{"at": 5, "send": "command", "number": 3},
                       {"at": 1, "send": "tracker", "utc": "2026-12-13T08:59:30"}], f)
        self.assertEqual([e["at"] for e in fms_terminal.load_script(path)], [1, 5])
        for entry in [{"send": "launch"}, {"send": "command", "number": 300}, {"send": "hex", "data": "zz"},
                      {"send": "tracker", "utc": "yesterday"}, {"send": "profile"}, {"send": "command",
                                                                                      "number": 1, "at": -1}]:
            with self.assertRaises(fms_terminal.ScriptError, msg=str(entry)):
                fms_terminal.check_entry(entry, 1)


if __name__ == "__main__":
    unittest.main()
