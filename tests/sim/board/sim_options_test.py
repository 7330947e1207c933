"""scripts/sim checks its options before it installs or builds anything:
a bad one ends it at once with its reason (it used to build, start the
board and leave the user 180 s without a word)."""
import os
import subprocess
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
SIM = os.path.join(HERE, "..", "..", "..", "scripts", "sim")


def run_sim(*args):
    return subprocess.run([SIM, *args], capture_output=True, text=True, timeout=60)


class OptionsTest(unittest.TestCase):
    def test_bad_options_end_before_the_build(self):
        cases = [
            (["--camera-size", "foo"], "--camera-size is 1280x720 or 1920x1080"),
            (["--camera-size", "640x480"], "--camera-size is 1280x720 or 1920x1080"),
            (["--camera-source", "/nonexistent/cabin.y4m"], "--camera-source: no readable file"),
            (["--timeline", "/nonexistent/timeline.json"], "--timeline: no readable file"),
            (["--duration", "soon"], "--duration needs a positive number"),
            (["--duration", "0"], "--duration needs a positive number"),
            (["--scenario", "no-such-scenario"], "no usable scenario"),
            (["--card-file", "/nonexistent/kora22_9.9.9.pkg"], "--card-file: no readable file"),
            (["--factory-script", "/nonexistent/script.txt"], "--factory-script: no readable file"),
        ]
        for args, reason in cases:
            with self.subTest(args=args):
                result = run_sim(*args)
                self.assertEqual(result.returncode, 2, result.stderr)
                self.assertIn(reason, result.stderr)
                self.assertNotIn("sim: board root", result.stdout)


if __name__ == "__main__":
    unittest.main()
