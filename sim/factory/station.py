#!/usr/bin/python3
"""The factory test station of the simulated board.

It holds the pseudo-terminal behind <root>/dev/ttyS5 (as sim_gps holds
ttyS7): the box opens the link, the station talks on the other end at 9600
baud, 8 bits, raw (the line is set up with pyserial, so nothing the box
writes is echoed before the box opens it). It runs with KORA7_ROOT set.

Two ways to run it:

  station.py [--script FILE] [--log FILE]
      plays a script of test cases (default: default-script.txt beside it,
      every case once, SetSerial last; Ethernet only when the board has
      eth0), one request at a time, and
      plays the operator where a case needs one: a button press into
      /dev/input/event0 for Button, a shake of the G-sensor (the 0x400C4D04
      line of /dev/vexar) for GSensor; the GPS module (sim_gps) supplies the
      satellites. Each response is checked with the station's own frame code
      and against what the case should answer; request and response go to
      the log (default <root>/.board/factory.log) as
          request Version: 4C 46 01 01 00 00 FF
          response Version: 4C 46 01 02 0A ... (as expected)
      When the script is the board's copy (<root>/.board/factory-script.txt,
      which run-board plays) and the serial number was written as asked, it
      is renamed to factory-script.txt.done once done: the station is
      unplugged and the next start of the board is a normal one.

  station.py --relay
      for tests: reads commands from the FIFO <root>/.board/factory-station.in
      ("request CASE [HEX]": a request frame for a case, by name or number,
      with data bytes; "send HEX": bytes as they stand; "slow MS HEX": byte
      by byte, MS ms apart) and prints every frame the box sends
      ("response HEX", or "bad HEX (why)").

A script has one case per line, its name and optional data bytes in
hexadecimal ("Language 02", "SetSerial 25 03 0c 41 07 4b 52 02 26"); '#'
starts a comment.
"""
import argparse
import fcntl
import os
import select
import signal
import socket
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "devices"))
import factory_frame as ff  # noqa: E402
import sim_devices as devices  # noqa: E402  the board's device writers

NODE = "/dev/ttyS5"
RELAY_FIFO = "/.board/factory-station.in"
DEFAULT_LOG = "/.board/factory.log"

DEFAULT_SCRIPT = os.path.join(HERE, "default-script.txt")

# Seconds the station waits for a case's answer (a case without one: how
# long it listens for silence).
# Generous: a wait ends with the answer, and a busy box answers late.
WAITS = {"Gpio": 10, "GSensor": 15, "GPS": 30, "Speaker": 30, "Language": 20, "Ethernet": 90, "Button": 15,
         "IRled": 1.5}
DEFAULT_WAIT = 10
# How long the box may take to start and open its port.
BOX_LIMIT = 300


def expected(name, sent):
    """(check(data) -> bool, what it expects) for a case of the simulated
    board."""
    one = lambda value: (lambda d: d == bytes([value]), "%02X" % value)  # noqa: E731
    table = {
        "Version": (lambda d: len(d) == 10 and d[:5] == b"ZKstd", "\"ZKstd\", version, micro-controller"),
        # The sensor answers at I2C bus 3; wlan0 is up on this board.
        "Basic": (lambda d: d == bytes([1, 0, 0, 1]), "01 00 00 01"),
        "Gpio": (lambda d: d == bytes([0, 0, 0, 1]), "00 00 00 01"),
        "Can": (lambda d: len(d) == 4 and d[0] in (0, 1) and d[1:] == bytes(3), "00|01 00 00 00"),
        "GSensor": (lambda d: len(d) == 2 and d[0] in (0xB1, 0xB2, 0xB3) and d[1] != 80, "an axis moved"),
        "GPS": (lambda d: len(d) == 3 and d[0] > 0 and d[0] >= d[1] >= d[2], "three SNRs, strongest first"),
        "Speaker": one(0), "Mic": one(0), "GSensorStop": one(0), "GpsStop": one(0), "SpeakerStop": one(0),
        "Language": one(1), "Finish": one(1), "KLine": one(1), "Button": one(1), "Ethernet": one(1),
        "Camera": (lambda d: d == bytes([3, 2, 9]), "03 02 09"),
        "DIPSwitch": (lambda d: len(d) == 4 and all(b in (0, 1) for b in d), "four switch bits"),
        "GetSerial": (lambda d: len(d) == 9, "nine serial bytes"),
        "SetSerial": (lambda d: d == sent, ff.hex_bytes(sent)),
        "IRled": (None, "no answer"),
    }
    return table[name]


class Line:
    """The pseudo-terminal: the box's end linked at <root>/dev/ttyS5."""

    def __init__(self, root, node):
        import serial  # python3-serial: the station's side of the line

        self.master, slave = os.openpty()
        self.name = os.ttyname(slave)
        # 9600 8N1 raw on the box's end, held open so the line never hangs up.
        self.holder = serial.Serial(self.name, 9600, bytesize=8, parity="N", stopbits=1, timeout=0)
        os.close(slave)
        flags = fcntl.fcntl(self.master, fcntl.F_GETFL)
        fcntl.fcntl(self.master, fcntl.F_SETFL, flags | os.O_NONBLOCK)
        link = os.path.join(root, node.lstrip("/"))
        if os.path.lexists(link):
            os.unlink(link)
        os.symlink(self.name, link)
        self.reader = ff.FrameReader()

    def write(self, data, gap=0.0):
        for i in range(len(data) if gap else 1):
            chunk = data[i:i + 1] if gap else data
            while chunk:
                select.select([], [self.master], [], 1.0)
                try:
                    chunk = chunk[os.write(self.master, chunk):]
                except BlockingIOError:
                    pass
            if gap:
                time.sleep(gap)

    def frames(self, timeout):
        """Frames the box sent within `timeout` seconds (at least one wait)."""
        ready, _, _ = select.select([self.master], [], [], max(0.0, timeout))
        if not ready:
            return []
        try:
            data = os.read(self.master, 4096)
        except (BlockingIOError, OSError):
            return []
        return self.reader.feed(data)


class Operator:
    """What a person at the station does to the box, written the way the
    board's device player (sim/devices) writes the same devices."""

    def __init__(self, root):
        self.root = root
        self.state = devices.StateFile(self.path(devices.VEXAR))

    def path(self, device_path):
        return os.path.join(self.root, device_path.lstrip("/"))

    def press_button(self):
        """Key 1 pressed: EV_MSC(code 1, value 1), EV_SYN, as the kernel
        writes them; False while nobody reads the buttons."""
        try:
            fd = os.open(self.path(devices.BUTTON_NODE), os.O_WRONLY | os.O_NONBLOCK)
        except OSError:
            return False
        try:
            os.write(fd, devices.input_records([(devices.EV_MSC, 1, 1), (devices.EV_SYN, 0, 0)]))
        finally:
            os.close(fd)
        return True

    def set_gsensor(self, x, y, z):
        """The board driver's G-sensor values (raw), changed under the state
        file's lock and by an atomic rename, as every writer of it does;
        False when the board has no G-sensor line to change."""
        try:
            self.state.update(devices.GSENSOR_REQUEST, lambda words: [x, y, z] + words[3:])
        except (OSError, devices.DeviceError):
            return False
        return True


def has_ethernet():
    return any(name == "eth0" for _, name in socket.if_nameindex())


def load_script(path):
    """[(name, data bytes)] of a script file."""
    with open(path) as f:
        lines = f.read().splitlines()
    steps = []
    for number, text in enumerate(lines, 1):
        words = text.split("#", 1)[0].split()
        if not words:
            continue
        if words[0] not in ff.CASES:
            raise ValueError("line %d: no case named %r" % (number, words[0]))
        try:
            data = ff.parse_hex("".join(words[1:]))
        except ValueError:
            raise ValueError("line %d: data bytes must be hexadecimal pairs" % number)
        steps.append((words[0], data))
    return steps


class Station:
    def __init__(self, root, line, log_path):
        self.root = root
        self.line = line
        self.operator = Operator(root)
        self.log = open(log_path, "a", buffering=1)
        self.current = None

    def note(self, text):
        self.log.write(text + "\n")

    def drop(self, frame):
        """A frame that is not the answer awaited now."""
        if frame.problem is not None:
            self.note("garbage: %s (%s)" % (ff.hex_bytes(frame.raw), frame.problem))
        elif frame.case != self.current:
            self.note("late %s: %s" % (frame.name(), ff.hex_bytes(frame.raw)))

    def run_case(self, name, data):
        case = ff.CASES[name]
        check, what = expected(name, data)
        wait = WAITS.get(name, DEFAULT_WAIT)
        request = ff.request(case, data)
        self.current = case
        self.note("request %s: %s" % (name, ff.hex_bytes(request)))
        self.line.write(request)
        if name == "GSensor":
            time.sleep(0.3)
            # Tilted: x from 0 to about 0.5 g.
            if not self.operator.set_gsensor(0x40, 0, 0x80):
                self.note("operator: the board's G-sensor cannot be moved")
        deadline = time.monotonic() + wait
        next_press = time.monotonic() + 0.3 if name == "Button" else None
        answer = None
        try:
            while time.monotonic() < deadline:
                if next_press is not None and time.monotonic() >= next_press:
                    self.operator.press_button()
                    next_press = time.monotonic() + 1.0
                for frame in self.line.frames(0.1):
                    if not frame.is_response_to(case):
                        self.drop(frame)
                    elif check is None:
                        answer = (frame, False)
                    elif answer is None or not answer[1]:
                        answer = (frame, check(frame.data))
                if answer is not None and (check is None or answer[1]):
                    break
        finally:
            if name == "GSensor":
                self.operator.set_gsensor(0, 0, 0x80)
        if check is None:
            good = answer is None
            shown = "none" if answer is None else ff.hex_bytes(answer[0].raw)
        else:
            good = answer is not None and answer[1]
            shown = "none" if answer is None else ff.hex_bytes(answer[0].raw)
        verdict = "as expected" if good else "unexpected: %s" % what
        self.note("response %s: %s (%s)" % (name, shown, verdict))
        return good

    def wait_for_box(self, limit):
        """The box opens its port some time after the station is up (and
        drops what came before): Version every 2 s until it answers."""
        case = ff.CASES["Version"]
        self.current = case
        deadline = time.monotonic() + limit
        while time.monotonic() < deadline:
            self.line.write(ff.request(case))
            until = time.monotonic() + 2
            while time.monotonic() < until:
                for frame in self.line.frames(0.2):
                    if frame.is_response_to(case):
                        self.note("box ready: %s" % ff.hex_bytes(frame.raw))
                        return True
                    self.drop(frame)
        self.note("box not ready after %d s" % limit)
        return False

    def run_script(self, steps):
        results = {}
        if not self.wait_for_box(BOX_LIMIT):
            return results
        for name, data in steps:
            if name == "Ethernet" and not has_ethernet():
                self.note("skipped Ethernet: the board has no eth0")
                continue
            results[name] = self.run_case(name, data)
        self.current = None
        good = sum(1 for ok in results.values() if ok)
        self.note("script done: %d of %d as expected" % (good, len(results)))
        return results

    def listen(self, stop):
        """After the script: keeps the line and logs what still comes."""
        while not stop():
            for frame in self.line.frames(0.5):
                self.drop(frame)


def relay(root, line, stop):
    """Test mode: commands from the FIFO, every frame of the box to stdout."""
    fifo = os.path.join(root, RELAY_FIFO.lstrip("/"))
    if os.path.lexists(fifo):
        os.unlink(fifo)
    os.mkfifo(fifo, 0o600)
    # Held open for writing too, so the FIFO never reports end of file.
    commands = os.open(fifo, os.O_RDWR | os.O_NONBLOCK)
    pending = b""
    print("ready", flush=True)
    while not stop():
        ready, _, _ = select.select([commands, line.master], [], [], 0.2)
        if line.master in ready:
            for frame in line.frames(0):
                if frame.problem is None:
                    print("response %s" % ff.hex_bytes(frame.raw), flush=True)
                else:
                    print("bad %s (%s)" % (ff.hex_bytes(frame.raw), frame.problem), flush=True)
        if commands in ready:
            pending += os.read(commands, 4096)
            while b"\n" in pending:
                text, pending = pending.split(b"\n", 1)
                try:
                    relay_command(line, text.decode())
                except (ValueError, KeyError, UnicodeDecodeError) as error:
                    print("station: bad command %r: %s" % (text, error), file=sys.stderr, flush=True)


def relay_command(line, text):
    words = text.split(None, 2)
    if len(words) >= 2 and words[0] == "request":
        case = ff.CASES[words[1]] if words[1] in ff.CASES else int(words[1], 0)
        line.write(ff.request(case, ff.parse_hex(words[2] if len(words) > 2 else "")))
    elif len(words) >= 2 and words[0] == "send":
        line.write(ff.parse_hex(" ".join(words[1:])))
    elif len(words) == 3 and words[0] == "slow":
        line.write(ff.parse_hex(words[2]), gap=int(words[1]) / 1000.0)
    else:
        raise ValueError("unknown command")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--node", default=NODE, help="the box's serial port under the root")
    parser.add_argument("--script", default=DEFAULT_SCRIPT, help="the cases to run (default: every case once)")
    parser.add_argument("--log", help="request/response log (default <root>%s)" % DEFAULT_LOG)
    parser.add_argument("--relay", action="store_true", help="test mode: commands from a FIFO")
    args = parser.parse_args()
    root = os.environ.get("KORA7_ROOT", "")
    if not root:
        print("sim factory: KORA7_ROOT is not set", file=sys.stderr)
        return 2

    stopping = []
    for number in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
        signal.signal(number, lambda *_: stopping.append(True))
    line = Line(root, args.node)
    print("sim factory: %s on %s" % (args.node, line.name), flush=True)
    if args.relay:
        relay(root, line, lambda: bool(stopping))
        return 0

    try:
        steps = load_script(args.script)
    except (OSError, ValueError) as error:
        print("sim factory: %s: %s" % (args.script, error), file=sys.stderr)
        return 2
    station = Station(root, line, args.log or os.path.join(root, DEFAULT_LOG.lstrip("/")))
    results = station.run_script(steps)
    board_copy = os.path.dirname(os.path.abspath(args.script)) == os.path.join(os.path.abspath(root), ".board")
    if board_copy and results.get("SetSerial"):
        # The box has its serial number: the station is unplugged.
        os.rename(args.script, args.script + ".done")
    station.listen(lambda: bool(stopping))
    return 0


if __name__ == "__main__":
    sys.exit(main())
