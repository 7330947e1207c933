"""A kept board root run again: the earlier run's files move aside
(sim/board/board_runs.py)."""
import os
import tempfile
import unittest

import board_account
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

    def test_the_next_account_opens_with_its_own_lines(self):
        # What every server of the earlier run wrote: its console lines are
        # not the next run's.
        self.write("kora7.log", "[kora7] KORA START 2.8.3 (Dec 12 2026 20:48:10)\n")
        self.write("interlock.log", "Send Ok 1\nAdd Component Table ID : [0007]\n")
        self.write("vistra.log", "[MEDIA SERVER] Streaming URL rtsp://admin:****@192.168.1.147:8554/live\n")
        self.write("ovidra.log", "ovidra serves\n")
        self.write("ftp.log", "[I 2026-12-13 08:59:30] 127.0.0.1:40000-[kora] STOR /x.mp4 completed=1 bytes=10\n")
        moved = board_runs.archive_earlier_run(self.board)
        for name in ("interlock.log", "vistra.log", "ovidra.log", "ftp.log"):
            self.assertTrue(os.path.exists(os.path.join(moved, name)), name)
        account = board_account.Account(self.folder.name, started=0.0)
        self.assertEqual([line for line in account.poll(1.0) if "LEDs" not in line], [])


if __name__ == "__main__":
    unittest.main()
