"""The simulated Teltonika unit's own frame code (sim/fleet/teltonika_frame.py)
and its script checks (teltonika_unit.py), on frames laid out here as the
box sends them."""
import random
import struct
import unittest

import peer
import teltonika_frame as tf
import teltonika_unit


class FrameTest(unittest.TestCase):
    def test_golden_time_request(self):
        self.assertEqual(tf.time_request(0x0102).hex(" "), "aa 55 20 03 00 02 01 7b ec fc")

    def test_frames_cut_from_any_pieces_after_junk_and_impossible_lengths(self):
        good = tf.build(tf.TIME, struct.pack("<Q", 1765000000123), 7)
        junk = b"\x00\xaa\x13" + b"\xaa\x55\x20\x02\x00" + b"\xaa\x55\x20\x29\x20"  # L 2 and L 8233
        stream = junk + good + tf.with_bad_crc(good) + b"\xaa"
        for seed in range(20):
            reader = tf.FrameReader()
            rng = random.Random(seed)
            frames, at = [], 0
            while at < len(stream):
                step = rng.randint(1, 9)
                frames += reader.feed(stream[at:at + step])
                at += step
            self.assertEqual([(f.id, f.command, f.ok) for f in frames], [(7, tf.TIME, True), (7, tf.TIME, False)])
            self.assertEqual(tf.decode(frames[0]), {"time_ms": 1765000000123})
            self.assertEqual(reader.buffer, bytearray(b"\xaa"))  # a final 0xAA may start the next frame

    def test_event_report_and_event_list_entry(self):
        report = bytes([62, 0x21]) + b"Kim".ljust(10, b"\0") + bytes([2, 2]) + struct.pack(">ii", -335000, 1512500) + \
            bytes([16]) + struct.pack("<Q", 1765000000123) + bytes([1, 1])
        fields = tf.decode(tf.Frame(tf.build(tf.EVENT_REPORT, report)))
        self.assertEqual((fields["speed"], tf.bits_text(fields["events"], tf.EVENT_BITS), fields["name"],
                          fields["lat"], fields["lon"], tf.bits_text(fields["status"], tf.STATUS_BITS)),
                         (62, "drowsiness, absent", "Kim", -33.5, 151.25, "camera covered"))
        entry = struct.pack("<HHBQii", 2, 0, 8, 1765000004567, -335000, 1512500) + bytes([50, 1]) + \
            b"Not Listed".ljust(19, b"\0")
        fields = tf.decode(tf.Frame(tf.build(tf.EVENT_ENTRY, entry, 3)))
        self.assertEqual((fields["count"], fields["index"], tf.INDEX_BITS[fields["event"]], fields["lat"],
                          fields["speed"], fields["unit"], fields["name"]), (2, 0, "phone", -33.5, 50, 1, "Not Listed"))
        self.assertEqual(tf.decode(tf.Frame(tf.build(tf.EVENT_ENTRY, entry[:20]))), {})  # short: nothing read


class ScriptTest(unittest.TestCase):
    def test_entries_refused(self):
        for entry in ({"send": "nothing"}, {"send": "rate"}, {"send": "rate", "index": 256},
                      {"send": "video", "seconds": -1}, {"send": "hex", "data": "xyz"},
                      {"send": "firmware", "file": "f", "block": 0}, {"send": "firmware", "file": "f", "bad-crc": "1"},
                      {"send": "time", "at": True}):
            with self.assertRaises(peer.ScriptError, msg=str(entry)):
                teltonika_unit.check_entry(entry, 1)
        self.assertEqual(teltonika_unit.check_entry({"send": "video", "ago": 30, "seconds": 10}, 1)["seconds"], 10)


if __name__ == "__main__":
    unittest.main()
