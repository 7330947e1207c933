"""The board's log of kora7's console (sim/board/console-log): each line
opened with the board's monotonic time, colour codes and empty lines left
out, the lines as they came."""
import os
import re
import subprocess
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
CONSOLE_LOG = os.path.join(HERE, "..", "..", "..", "sim", "board", "console-log")


class ConsoleLogTest(unittest.TestCase):
    def test_lines_carry_the_monotonic_time(self):
        with tempfile.TemporaryDirectory() as folder:
            path = os.path.join(folder, "kora7.log")
            before = time.monotonic()
            console = (b"\x1b[37m[kora7] KORA START 2.8.3\x1b[0m\n\n   \n"
                       b"[RService] Listen Method : get_video_live\r\nno newline at the end")
            subprocess.run([CONSOLE_LOG, path], input=console, check=True, timeout=60)
            after = time.monotonic()
            with open(path, "rb") as f:
                lines = f.read().decode().splitlines()
        self.assertEqual([re.sub(r"^\[[0-9]+\.[0-9]{6}\] ", "", line) for line in lines],
                         ["[kora7] KORA START 2.8.3", "[RService] Listen Method : get_video_live",
                          "no newline at the end"])
        stamps = [float(re.match(r"^\[([0-9.]+)\] ", line).group(1)) for line in lines]
        self.assertEqual(stamps, sorted(stamps))
        self.assertGreaterEqual(stamps[0], before - 0.000001)
        self.assertLessEqual(stamps[-1], after)


if __name__ == "__main__":
    unittest.main()
