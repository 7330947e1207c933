"""The companion camera's framing (sim/zuna/zuna_frame.py) on frames built
here as the box sends them, and its script (sim_zuna.py)."""
import json
import os
import struct
import tempfile
import unittest

import sim_zuna  # puts sim/fleet, where peer.py lives, on the path
import zuna_frame
import peer  # noqa: E402


def box_frame(text, end=b"XTSJ", nul=True, length=None):
    body = text.encode() + (b"\0" if nul else b"")
    return b"XTEJ" + struct.pack("<H", len(body) if length is None else length) + body + end


class FrameTest(unittest.TestCase):
    def test_the_cameras_frame(self):
        data = zuna_frame.frame({"zuna_evt": 4, "zuna_vib": 4, "zuna_calib": False})
        self.assertEqual(data[:4], b"XTEJ")
        self.assertEqual(struct.unpack("<H", data[4:6])[0], len(data) - 10)
        self.assertEqual(data[-5:], b"\0XTSJ")
        self.assertEqual(json.loads(data[6:-5]), {"zuna_evt": 4, "zuna_vib": 4, "zuna_calib": False})
        with self.assertRaises(ValueError):
            zuna_frame.frame("x" * 0xFFFF)

    def test_frames_read_out_of_the_stream(self):
        answer = box_frame('{"sig_speed":72,"kora_error":64}')
        cases = [
            ("one frame", [answer], [("answer", {"sig_speed": 72, "kora_error": 64})]),
            ("split anywhere", [answer[:3], answer[3:7], answer[7:]], [("answer", {"sig_speed": 72, "kora_error": 64})]),
            ("two in one", [answer + answer], [("answer", {"sig_speed": 72, "kora_error": 64})] * 2),
            ("bad end mark", [box_frame("{}", end=b"XTSX") + answer],
             [("bad", box_frame("{}", end=b"XTSX")), ("answer", {"sig_speed": 72, "kora_error": 64})]),
            ("no NUL", [box_frame("{}", nul=False)], [("bad", box_frame("{}", nul=False))]),
            ("no JSON", [box_frame("{oops")], [("bad", box_frame("{oops"))]),
            ("no object", [box_frame("[1]")], [("bad", box_frame("[1]"))]),
            ("not UTF-8", [b"XTEJ\x02\x00\xff\x00XTSJ"], [("bad", b"XTEJ\x02\x00\xff\x00XTSJ")]),
            ("bytes before", [b"junk" + answer], [("answer", {"sig_speed": 72, "kora_error": 64}), ("skipped", 4)]),
            ("a long claim waits", [box_frame("{}", length=60000)], []),
        ]
        for name, feeds, expected in cases:
            with self.subTest(name):
                reader = zuna_frame.FrameReader()
                got = []
                for data in feeds:
                    got += reader.feed(data)
                self.assertEqual(got, expected)


class ScriptTest(unittest.TestCase):
    def load(self, entries):
        with tempfile.NamedTemporaryFile("w", suffix=".json", delete=False) as f:
            json.dump(entries, f)
        try:
            return peer.load_script(f.name, sim_zuna.check_span)
        finally:
            os.unlink(f.name)

    def test_spans_become_the_cameras_states(self):
        spans = self.load([
            {"from": 15, "to": 16, "evt": 1, "vib": 1},
            {"from": 5, "to": 10, "evt": 4, "vib": 4, "calib": True},
            {"from": 7, "to": 8, "evt": 2, "vib": 0},  # begun later: it wins while it lasts
        ])
        quiet = dict(sim_zuna.QUIET)
        self.assertEqual(sim_zuna.state_changes(spans), [
            {"at": 0.0, "state": quiet},
            {"at": 5.0, "state": {"evt": 4, "vib": 4, "calib": True}},
            {"at": 7.0, "state": {"evt": 2, "vib": 0, "calib": False}},
            {"at": 8.0, "state": {"evt": 4, "vib": 4, "calib": True}},
            {"at": 10.0, "state": quiet},
            {"at": 15.0, "state": {"evt": 1, "vib": 1, "calib": False}},
            {"at": 16.0, "state": quiet},
        ])

    def test_bad_spans_are_refused(self):
        cases = [
            ([5], "span 1: a JSON object"),
            ([{"from": 1, "to": 2, "evt": 4}], "span 1: needs"),
            ([{"from": 2, "to": 1, "evt": 4, "vib": 4}], "span 1: from 0 <= FROM <= TO"),
            ([{"from": 1, "to": 2, "evt": 70000, "vib": 4}], "span 1: evt and vib are whole numbers"),
            ([{"from": 1, "to": 2, "evt": True, "vib": 4}], "span 1: evt and vib are whole numbers"),
            ([{"from": 1, "to": 2, "evt": 1, "vib": 4, "calib": "yes"}], "span 1: calib is true or false"),
            ({"from": 1}, "a script is a list"),
        ]
        for entries, message in cases:
            with self.subTest(entries=entries):
                with self.assertRaises(peer.ScriptError) as caught:
                    self.load(entries)
                self.assertIn(message, str(caught.exception))


if __name__ == "__main__":
    unittest.main()
