"""sim/board/in-board finds the board's kora7 among the processes of that
name and says nothing of candidates it cannot read: its callers take its
output for the command's (a kora7 of another board that ended between the
listing and the read put the shell's "No such file or directory" into a
test's expected reply)."""
import os
import stat
import subprocess
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
IN_BOARD = os.path.join(HERE, "..", "..", "..", "sim", "board", "in-board")

# Above any pid_max Linux allows (2^22): never a process.
GONE_PID = 2 ** 30


class InBoardTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.root = os.path.join(self.dir.name, "root")
        os.mkdir(self.root)
        self.bin = os.path.join(self.dir.name, "bin")
        os.mkdir(self.bin)

    def tearDown(self):
        self.dir.cleanup()

    def run_with_candidates(self, pids):
        """in-board with a pgrep that lists `pids` as the kora7 processes."""
        pgrep = os.path.join(self.bin, "pgrep")
        with open(pgrep, "w") as script:
            script.write("#!/bin/sh\n" + "".join("echo %d\n" % pid for pid in pids))
        os.chmod(pgrep, stat.S_IRWXU)
        env = dict(os.environ, PATH=self.bin + os.pathsep + os.environ.get("PATH", ""))
        return subprocess.run([IN_BOARD, self.root, "true"], capture_output=True, text=True, env=env, timeout=60)

    def test_candidates_that_are_not_the_board_leave_only_its_own_word(self):
        # A candidate that has ended, one of another root (this process),
        # and both.
        for pids in ([GONE_PID], [os.getpid()], [GONE_PID, os.getpid(), GONE_PID]):
            with self.subTest(pids=pids):
                result = self.run_with_candidates(pids)
                self.assertEqual(result.returncode, 1)
                self.assertEqual(result.stdout, "")
                self.assertEqual(result.stderr, "in-board: no board runs at %s\n" % self.root)


if __name__ == "__main__":
    unittest.main()
