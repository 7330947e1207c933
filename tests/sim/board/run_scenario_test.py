"""sim/board/run-scenario on a short board whose kora7 is a stand-in (a
script that prints what the device prints at its start and at a signal):
the runner's own rules, without the device's minutes of start-up.

- A second SIGTERM ends the board at once, even while the runner is busy
  telling a recording just closed (its ffprobe, a stand-in that takes its
  time, as ffprobe does on a loaded machine).
- The board's shared-memory objects are gone once the runner ended.
- The start is followed while the board's output grows (StartProgress).
- A kept root run again starts from the board's power-on state: its
  account tells none of the last run's LEDs, Wi-Fi power or watchdog kicks,
  and the device finds the board as a box finds it at its boot.

The board needs the built programs: KORA7_PROGRAMS (ctest sets it); it runs
in the test's own namespaces (run-guarded, run-scenario's enter-namespaces).
"""
import importlib.machinery
import importlib.util
import os
import signal
import subprocess
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
BOARD = os.path.join(HERE, "..", "..", "..", "sim", "board")
PROGRAMS = os.environ.get("KORA7_PROGRAMS")
BOUND = 120 * float(os.environ.get("KORA7_TEST_TIME_SCALE", "1"))  # caps a wait for what will happen


def load_runner():
    loader = importlib.machinery.SourceFileLoader("run_scenario", os.path.join(BOARD, "run-scenario"))
    spec = importlib.util.spec_from_loader(loader.name, loader)
    module = importlib.util.module_from_spec(spec)
    loader.exec_module(module)
    return module


# kora7's stand-in: its start line, the state board's object as
# the device makes it, the acts given; at SIGTERM or SIGINT its shut-down's
# lines, a recording closed among them. It stays until killed (the device reboots
# 30 s later); SIGUSR1 ends it.
STAND_IN = """#!/bin/bash
: >"/dev/shm/$(/usr/bin/python3 %(board)s/board_objects.py name FIXGKTNbqaspblKVPEPOH "$KORA7_ROOT")"
shut_down() {
  echo "Sig Handler $1 kora7"
  echo "0:complete:(/mnt/sdcard/NOR/20260101_000000_NOR.mp4) length: 1 KByte"
}
trap 'shut_down SIGTERM' TERM
trap 'shut_down SIGINT' INT
%(acts)s
echo "[kora7] KORA START 2.8.3 (stand-in)"
while :; do sleep 0.1; done
"""
# What a run of the device leaves in the board's files: the green LED lit,
# the Wi-Fi module powered, the watchdog kicked, a module loaded, the CAN
# interface made.
ACTS_OF_A_RUN = """
printf '0x40084D0A 0x00000001 0x00000000\\n0x40044D0B 0x00000001\\n' >>"$KORA7_ROOT/dev/vexar"
printf 'timeout 15\\nkicks 40 at 1.000\\n' >"$KORA7_ROOT/dev/watchdog"
mkdir -p "$KORA7_ROOT/sys/module/8188eu" "$KORA7_ROOT/.board/can/can0"
"""
# The board's files as the device finds them at its start.
NOTE_THE_BOARD = """
cat "$KORA7_ROOT/dev/vexar" "$KORA7_ROOT/dev/watchdog" >"$KORA7_ROOT/.board/found-at-start"
ls "$KORA7_ROOT/sys/module" >>"$KORA7_ROOT/.board/found-at-start"
if [ -e "$KORA7_ROOT/.board/can" ]; then echo "a CAN bus folder" >>"$KORA7_ROOT/.board/found-at-start"; fi
"""
# ffprobe's stand-in for the account: notes its begin and end, and takes
# 20 s between them (below the account's 30 s limit).
SLOW_FFPROBE = """#!/bin/bash
echo begun >>"%(marks)s"
sleep 20
echo ended >>"%(marks)s"
"""


def write_script(path, text):
    with open(path, "w") as f:
        f.write(text)
    os.chmod(path, 0o755)


def wait_until(predicate, bound=BOUND):
    deadline = time.monotonic() + bound
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(0.05)
    return predicate()


def read(path):
    try:
        with open(path) as f:
            return f.read()
    except OSError:
        return ""


def kora7_of(root):
    """The host pid of the board's kora7 (its environment names the root), or None."""
    marker = b"KORA7_ROOT=" + os.fsencode(root)
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/comm" % entry) as f:
                if f.read().strip() != "kora7":
                    continue
            with open("/proc/%s/environ" % entry, "rb") as f:
                if marker in f.read().split(b"\0"):
                    return int(entry)
        except OSError:
            continue
    return None


def alive(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


@unittest.skipUnless(PROGRAMS, "needs the built programs (KORA7_PROGRAMS)")
class RunScenarioTest(unittest.TestCase):
    def setUp(self):
        self.lay_out()

    def lay_out(self, *options):
        """A fresh root whose kora7 is the stand-in, in a folder of its own."""
        self.folder = tempfile.mkdtemp(prefix="kora7-root.", dir=os.environ.get("TMPDIR"))
        self.root = os.path.join(self.folder, "root")
        # What a board of the root left in /dev/shm (a board started without
        # its runner, or killed) goes with the test.
        self.addCleanup(load_runner().board_objects.remove, self.root)
        layout = subprocess.run([os.path.join(BOARD, "layout-root"), self.root, "--programs", PROGRAMS, *options],
                                capture_output=True, text=True, timeout=BOUND)
        self.assertEqual(layout.returncode, 0, layout.stderr)
        self.stand_in("")
        self.tools = os.path.join(self.folder, "tools")
        os.mkdir(self.tools)
        self.marks = os.path.join(self.folder, "ffprobe.marks")
        write_script(os.path.join(self.tools, "ffprobe"), SLOW_FFPROBE % {"marks": self.marks})
        self.output = os.path.join(self.folder, "account.txt")

    def stand_in(self, acts):
        kora7 = os.path.join(self.root, "kora7/bin/kora7")
        os.unlink(kora7)
        write_script(kora7, STAND_IN % {"board": os.path.abspath(BOARD), "acts": acts})

    def start(self, *options, slow_ffprobe=True):
        # A light board: no camera (its clock runs from the start), no LAN,
        # GPS, microphone or fleet peer.
        path = os.environ.get("PATH", "/usr/bin:/bin")
        env = dict(os.environ, PATH=self.tools + ":" + path if slow_ffprobe else path, KORA7_CAMERA="0",
                   KORA7_LAN="0", KORA7_GPS="0", KORA7_MIC="0", KORA7_FLEET="0")
        with open(self.output, "w") as out:
            return subprocess.Popen([os.path.join(BOARD, "run-scenario"), self.root, *options], stdout=out,
                                    stderr=subprocess.STDOUT, env=env)

    def account(self):
        return read(self.output)

    def test_a_second_sigterm_ends_the_board_while_the_runner_is_busy(self):
        runner = self.start()
        self.addCleanup(lambda: runner.poll() is None and runner.kill())
        self.assertTrue(wait_until(lambda: "start-up: kora7 2.8.3 begins" in self.account()), self.account())
        kora7 = kora7_of(self.root)
        self.assertIsNotNone(kora7)
        shared = "/dev/shm/" + load_runner().board_objects.object_name("FIXGKTNbqaspblKVPEPOH", self.root)
        self.assertTrue(os.path.exists(shared))

        runner.send_signal(signal.SIGTERM)
        # The recording closed at the shut-down: the account's ffprobe runs.
        self.assertTrue(wait_until(lambda: "begun" in read(self.marks)), self.account())
        runner.send_signal(signal.SIGTERM)
        self.assertTrue(wait_until(lambda: not alive(kora7)), self.account())
        self.assertNotIn("ended", read(self.marks))

        self.assertTrue(wait_until(lambda: runner.poll() is not None), self.account())
        account = self.account()
        self.assertIn("sim: SIGTERM again: the board ends at once", account)
        self.assertIn("sim: nothing of the board runs any more", account)
        self.assertFalse(os.path.exists(shared), "the board's state object is left behind")
        # Without --remove-root the root stays, and the account says how to
        # run it again.
        self.assertTrue(os.path.isdir(os.path.join(self.root, ".board")))
        self.assertIn("sim: board root kept at %s (run it again: sim/board/run-scenario %s" % (self.root, self.root),
                      account)

    def test_the_root_goes_only_once_the_board_ended(self):
        # scripts/sim without --keep: the runner takes its place (exec), so
        # a signal sent to scripts/sim is the runner's, as Ctrl-C is.
        for number, name in ((signal.SIGTERM, "SIGTERM"), (signal.SIGINT, "Ctrl-C")):
            with self.subTest(signal=name):
                if not os.path.isdir(self.root):
                    self.lay_out()
                runner = self.start("--remove-root", slow_ffprobe=False)
                self.addCleanup(lambda runner=runner: runner.poll() is None and runner.kill())
                self.assertTrue(wait_until(lambda: "start-up: kora7 2.8.3 begins" in self.account()), self.account())
                kora7 = kora7_of(self.root)
                self.assertIsNotNone(kora7)
                # The first signal: kora7 shuts down through its own path and
                # stays (it reboots 30 s later); the board and its root stay.
                runner.send_signal(number)
                told = "sim: %s: kora7 shuts down through its own signal path" % name
                self.assertTrue(wait_until(lambda: told in self.account()), self.account())
                self.assertTrue(wait_until(lambda: "Sig Handler" in read(os.path.join(self.root, ".board/kora7.log"))),
                                self.account())
                self.assertTrue(alive(kora7))
                self.assertTrue(os.path.isdir(os.path.join(self.root, ".board")))
                # The second ends the board at once; then the root goes.
                runner.send_signal(number)
                self.assertTrue(wait_until(lambda: runner.poll() is not None), self.account())
                self.assertFalse(alive(kora7))
                self.assertFalse(os.path.exists(self.root), self.account())
                account = self.account()
                self.assertIn("sim: %s again: the board ends at once" % name, account)
                self.assertIn("sim: nothing of the board runs any more", account)
                self.assertNotIn("board root kept", account)


    def test_a_kept_root_runs_again_from_the_power_on_state(self):
        # The first run: the device lights the LED, powers the Wi-Fi module
        # and kicks the watchdog; SIGUSR1 powers it off.
        self.stand_in(ACTS_OF_A_RUN)
        runner = self.start()
        self.addCleanup(lambda: runner.poll() is None and runner.kill())
        self.assertTrue(wait_until(lambda: "start-up: kora7 2.8.3 begins" in self.account()), self.account())
        self.assertTrue(wait_until(lambda: "Wi-Fi: module on" in self.account() and "LEDs: green" in self.account()),
                        self.account())
        runner.send_signal(signal.SIGUSR1)
        self.assertTrue(wait_until(lambda: runner.poll() is not None), self.account())

        # Run again: the account holds none of the first run's board state,
        # and the device finds the board as at power-on.
        self.stand_in(NOTE_THE_BOARD)
        runner = self.start()
        self.assertTrue(wait_until(lambda: "start-up: kora7 2.8.3 begins" in self.account()), self.account())
        runner.send_signal(signal.SIGUSR1)
        self.assertTrue(wait_until(lambda: runner.poll() is not None), self.account())
        account = self.account()
        self.assertIn("sim: this root was run before", account)
        for stale in ("LEDs:", "Wi-Fi:", "watchdog:"):
            self.assertNotIn(stale, account)
        found = read(os.path.join(self.root, ".board/found-at-start"))
        for stale in ("0x40084D0A", "0x40044D0B", "kicks", "8188eu", "CAN"):
            self.assertNotIn(stale, found)

    def test_a_fresh_root_with_card_files_has_no_earlier_run(self):
        # The card is formatted while the root is laid out, by the
        # executor's tool: its calls are no run of the board.
        package = os.path.join(self.folder, "kora22_2.10.0.pkg")
        with open(package, "wb") as f:
            f.write(b"package")
        self.lay_out("--card-file", package)
        self.assertTrue(os.path.exists(os.path.join(self.root, "mnt/sdcard/kora22_2.10.0.pkg")))
        self.assertIsNone(load_runner().board_runs.archive_earlier_run(os.path.join(self.root, ".board")))
        self.assertIn("dodaruz", read(os.path.join(self.root, ".board/layout.log")))

    def test_run_board_starts_every_board_from_the_power_on_state(self):
        # A board started by its launcher alone (as the board tests start
        # one, and again after its reboot), on a root a run left behind.
        with open(os.path.join(self.root, "dev/vexar"), "a") as f:
            f.write("0x40084D0A 0x00000001 0x00000000\n")
        with open(os.path.join(self.root, "dev/watchdog"), "w") as f:
            f.write("timeout 15\nkicks 40 at 1.000\n")
        self.stand_in(NOTE_THE_BOARD + "exit 0\n")
        env = dict(os.environ, KORA7_ROOT=self.root, KORA7_CAMERA="0", KORA7_LAN="0", KORA7_GPS="0",
                   KORA7_MIC="0", KORA7_FLEET="0")
        board = subprocess.run([os.path.join(BOARD, "enter-namespaces"), os.path.join(BOARD, "run-board")],
                               env=env, stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=BOUND)
        self.assertEqual(board.returncode, 0, board.stdout + board.stderr)
        found = read(os.path.join(self.root, ".board/found-at-start"))
        self.assertIn("timeout 15", found)
        self.assertNotIn("0x40084D0A", found)
        self.assertNotIn("kicks", found)


class StartProgressTest(unittest.TestCase):
    def test_a_start_is_followed_while_its_output_grows(self):
        runner = load_runner()
        with tempfile.TemporaryDirectory() as root:
            os.makedirs(os.path.join(root, ".board"))
            progress = runner.StartProgress(root, 0.0)
            log = os.path.join(root, ".board", runner.START_OUTPUT[0])
            # A slow start: a line every 100 s, far past the limit in all.
            for now in range(0, 1000, 100):
                with open(log, "a") as f:
                    f.write("step\n")
                self.assertLess(progress.still_for(float(now)), runner.START_LIMIT)
            self.assertLess(progress.still_for(900.0 + runner.START_LIMIT - 1), runner.START_LIMIT)
            # Standing still past the limit.
            self.assertGreater(progress.still_for(900.0 + runner.START_LIMIT + 1), runner.START_LIMIT)


if __name__ == "__main__":
    unittest.main()
