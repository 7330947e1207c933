"""A kept board root run again: the earlier run's files move aside
(sim/board/board_runs.py)."""
import os
import tempfile
import unittest

import board_runs


class ArchiveTest(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.TemporaryDirectory()
        self.board = os.path.join(self.folder.name, ".board")
        os.makedirs(self.board)

    def tearDown(self):
        self.folder.cleanup()

    def write(self, name, text):
        with open(os.path.join(self.board, name), "w") as f:
            f.write(text)

    def test_a_fresh_root_has_nothing_to_move(self):
        self.write("scenario.txt", "title x\n")  # laid out, not run
        self.assertIsNone(board_runs.archive_earlier_run(self.board))
        self.assertTrue(os.path.exists(os.path.join(self.board, "scenario.txt")))

    def test_each_earlier_run_gets_a_folder_of_its_own(self):
        for run in (1, 2):
            self.write("kora7.log", "run %d\n" % run)
            self.write("camera.log", "timeline zero (first frame) at monotonic %d.0 s\n" % run)
            self.write("audio.raw", "")
            self.write("power-state", "poweroff\n")
            self.write("factory.log", "script done: 21 of 21 as expected\n")
            self.write("timeline.json", "[]")  # the scenario's, kept
            self.write("factory-script.txt.done", "")  # the station's, kept
            moved = board_runs.archive_earlier_run(self.board)
            self.assertEqual(moved, os.path.join(self.board, "runs", str(run)))
            with open(os.path.join(moved, "kora7.log")) as f:
                self.assertEqual(f.read(), "run %d\n" % run)
            for name in ("kora7.log", "camera.log", "audio.raw", "power-state", "factory.log"):
                self.assertFalse(os.path.exists(os.path.join(self.board, name)), name)
            for name in ("timeline.json", "factory-script.txt.done"):
                self.assertTrue(os.path.exists(os.path.join(self.board, name)), name)


if __name__ == "__main__":
    unittest.main()
