"""The factory test station (sim/factory): its frame code, its script
format and what it expects of each case."""
import os
import tempfile
import unittest

import factory_frame as ff
import station


class FrameTest(unittest.TestCase):
    def test_requests(self):
        self.assertEqual(ff.request(1), bytes.fromhex("4C 46 01 01 00 00 FF"))
        # Checksum: length and data bytes, not start, case or type.
        self.assertEqual(ff.request(10, b"\x02"), bytes.fromhex("4C 46 0A 01 01 02 03 FF"))
        self.assertEqual(ff.request(11, bytes([0x80, 0x90])), bytes.fromhex("4C 46 0B 01 02 80 90 12 FF"))
        with self.assertRaises(ValueError):
            ff.request(256)

    def test_reader_takes_frames_in_pieces_after_noise(self):
        reader = ff.FrameReader()
        response = bytes.fromhex("4C 46 21 02 01 01 02 FF")
        self.assertEqual(reader.feed(b"\x00\x13L" + response[:3]), [])
        frames = reader.feed(response[3:] + response)
        self.assertEqual([f.raw for f in frames], [response, response])
        self.assertTrue(frames[0].is_response_to(33))
        self.assertFalse(frames[0].is_response_to(34))
        self.assertEqual(frames[0].data, b"\x01")
        self.assertEqual(reader.skipped, 3)

    def test_reader_tells_broken_frames(self):
        cases = [
            ("4C 46 21 02 01 01 05 FF", "checksum 05, 02 expected"),
            ("4C 46 21 02 01 01 02 FE", "end byte FE"),
        ]
        for text, problem in cases:
            with self.subTest(frame=text):
                frame = ff.FrameReader().feed(bytes.fromhex(text))[0]
                self.assertEqual(frame.problem, problem)
                self.assertFalse(frame.is_response_to(33))
        # A request (type 1) is no response.
        self.assertFalse(ff.FrameReader().feed(ff.request(1))[0].is_response_to(1))


class ScriptTest(unittest.TestCase):
    def write(self, text):
        handle, path = tempfile.mkstemp()
        with os.fdopen(handle, "w") as f:
            f.write(text)
        self.addCleanup(os.unlink, path)
        return path

    def test_default_script_runs_every_case_once_serial_last(self):
        steps = station.load_script(station.DEFAULT_SCRIPT)
        names = [name for name, _ in steps]
        self.assertEqual(sorted(names), sorted(ff.CASES))
        self.assertEqual(names[-1], "SetSerial")
        self.assertEqual(dict(steps)["Language"], b"\x02")
        self.assertEqual(len(dict(steps)["SetSerial"]), 9)

    def test_script_lines(self):
        path = self.write("# a comment\n\nVersion\nLanguage 02 # English\nSetSerial 2503 0c\n")
        self.assertEqual(station.load_script(path),
                         [("Version", b""), ("Language", b"\x02"), ("SetSerial", b"\x25\x03\x0c")])
        for text, error in [("Reboot\n", "no case named 'Reboot'"), ("Language zz\n", "hexadecimal")]:
            with self.subTest(text=text):
                with self.assertRaisesRegex(ValueError, error):
                    station.load_script(self.write(text))

    def test_what_each_case_should_answer(self):
        serial = bytes(range(9))
        cases = [
            ("Version", b"", b"ZKstd\x02\x08\x03\x01\x02", True),
            ("Version", b"", b"ZKstd", False),
            ("Basic", b"", bytes([1, 0, 0, 1]), True),
            ("Basic", b"", bytes([0, 0, 0, 1]), False),
            ("Can", b"", bytes([1, 0, 0, 0]), True),
            ("GSensor", b"", bytes([0xB2, 80]), False),
            ("GSensor", b"", bytes([0xB1, 89]), True),
            ("GPS", b"", bytes([44, 42, 40]), True),
            ("GPS", b"", bytes([0, 0, 0]), False),
            ("SetSerial", serial, serial, True),
            ("SetSerial", serial, bytes(9), False),
        ]
        for name, sent, answer, good in cases:
            with self.subTest(case=name, answer=answer):
                check, _ = station.expected(name, sent)
                self.assertEqual(check(answer), good)
        self.assertIsNone(station.expected("IRled", b"")[0])


if __name__ == "__main__":
    unittest.main()
