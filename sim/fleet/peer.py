"""What every fleet peer of the simulated board shares: its ends of the
links (the pseudo-terminal behind <root>/dev/ttyS5, a TCP server the box
connects to), its log and its clock.

The log, <root>/.board/fleet.log, has a line per event, stamped with the
monotonic clock (the one the camera announces the scenario clock's zero
on, sim/board/scenario_clock.py), the link and what happened:

    1234.567890 serial settings frame 1, sum ok, version 2.8.3
    1234.612345 tcp terminal connected

Peers run with KORA7_ROOT set and end on SIGTERM, SIGINT or SIGHUP.
"""
import argparse
import errno
import fcntl
import json
import os
import select
import signal
import socket
import stat
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "board"))
import scenario_clock  # noqa: E402  (the peers' zero)

SERIAL_NODE = "/dev/ttyS5"
LOG = "/.board/fleet.log"
CONTROL_FIFO = "/.board/fleet.in"
MAX_SCRIPT = 1000
# Bytes one read takes at most.
READ_SIZE = 1 << 16


def resolve(path):
    root = os.environ.get("KORA7_ROOT", "")
    return os.path.join(root, path.lstrip("/")) if root else path


class Stop:
    """Set by SIGTERM, SIGINT or SIGHUP."""

    def __init__(self):
        self.requested = False
        for number in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
            signal.signal(number, self._set)

    def _set(self, *_):
        self.requested = True

    def __call__(self):
        return self.requested


class FleetLog:
    def __init__(self, path=None):
        self.file = open(path or resolve(LOG), "a", buffering=1, encoding="utf-8")

    def __call__(self, link, text):
        self.file.write("%.6f %s %s\n" % (time.monotonic(), link, text))


class ScriptError(Exception):
    """An entry of a script or of the control FIFO that cannot be played."""


def load_script(path, check_entry):
    """A peer's script: a JSON list of entries, each checked by
    check_entry(entry, number), in order of their "at"."""
    with open(path, encoding="utf-8") as f:
        entries = json.loads(f.read(1 << 20))
    if not isinstance(entries, list) or len(entries) > MAX_SCRIPT:
        raise ScriptError("a script is a list of at most %d entries" % MAX_SCRIPT)
    return sorted((check_entry(e, n) for n, e in enumerate(entries, 1)), key=lambda e: e.get("at", 0))


class Control:
    """The FIFO <root>/.board/fleet.in: a JSON line is an entry to play at
    once. Held open for writing too, so it never reports an end."""

    def __init__(self):
        path = resolve(CONTROL_FIFO)
        if os.path.lexists(path) and not stat.S_ISFIFO(os.lstat(path).st_mode):
            os.unlink(path)
        if not os.path.exists(path):
            os.mkfifo(path, 0o600)
        self.fd = os.open(path, os.O_RDWR | os.O_NONBLOCK)
        self.pending = b""

    def entries(self, check_entry, log, link="terminal"):
        """The whole lines that came, checked; refused ones are logged."""
        self.pending += os.read(self.fd, 1 << 16)
        *lines, self.pending = self.pending.split(b"\n")
        for line in lines:
            try:
                yield check_entry(json.loads(line), 0)
            except (ValueError, ScriptError) as error:
                log(link, "control line refused: %s" % error)


def write_all(fd, data, alive=lambda: True):
    """Writes all of `data` to a non-blocking descriptor; False when the
    other end went away."""
    view = memoryview(data)
    while view:
        if not alive():
            return False
        select.select([], [fd], [], 0.5)
        try:
            view = view[os.write(fd, view):]
        except BlockingIOError:
            continue
        except OSError:
            return False
    return True


class SerialEnd:
    """The pseudo-terminal whose box end <root>/dev/ttyS5 links to. The box
    end is set raw and held open, so the line never hangs up and nothing
    the box writes is echoed before it opens the port."""

    name = "serial"

    def __init__(self, node=SERIAL_NODE):
        import termios
        import tty

        self.master, slave = os.openpty()
        self.path = os.ttyname(slave)
        tty.setraw(slave, termios.TCSANOW)
        self.holder = os.open(self.path, os.O_RDWR | os.O_NOCTTY)
        os.close(slave)
        flags = fcntl.fcntl(self.master, fcntl.F_GETFL)
        fcntl.fcntl(self.master, fcntl.F_SETFL, flags | os.O_NONBLOCK)
        link = resolve(node)
        if os.path.lexists(link):
            os.unlink(link)
        os.symlink(self.path, link)

    def fds(self):
        return [self.master]

    def connected(self):
        return True

    def ready(self, fd):
        """Bytes that came (b"" when none)."""
        try:
            return os.read(self.master, READ_SIZE)
        except (BlockingIOError, InterruptedError):
            return b""
        except OSError as error:
            if error.errno == errno.EIO:
                return b""
            raise

    def send(self, data):
        return write_all(self.master, data)


class TcpEnd:
    """A TCP server on HOST:PORT: the box connects as a client; one
    connection at a time (a new one replaces the old)."""

    name = "tcp"

    def __init__(self, host, port, log):
        self.log = log
        self.server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.server.bind((host, port))
        self.server.listen(4)
        self.server.setblocking(False)
        self.client = None
        self.on_connect = lambda: None

    def fds(self):
        return [self.server.fileno()] + ([self.client.fileno()] if self.client else [])

    def connected(self):
        return self.client is not None

    def _drop(self, why):
        if self.client is not None:
            self.client.close()
            self.client = None
            self.log(self.name, "terminal disconnected (%s)" % why)

    def ready(self, fd):
        if fd == self.server.fileno():
            try:
                client, address = self.server.accept()
            except (BlockingIOError, InterruptedError):
                return b""
            self._drop("a new connection")
            client.setblocking(False)
            self.client = client
            self.log(self.name, "terminal connected from %s:%d" % address)
            self.on_connect()
            return b""
        try:
            data = self.client.recv(READ_SIZE)
        except (BlockingIOError, InterruptedError):
            return b""
        except OSError as error:
            self._drop(os.strerror(error.errno))
            return b""
        if not data:
            self._drop("closed by the box")
        return data

    def send(self, data):
        if self.client is None:
            return False
        if write_all(self.client.fileno(), data):
            return True
        self._drop("send failed")
        return False



def any_entry(entry, _number):
    """The check of a peer that takes any JSON object its play() reads."""
    if not isinstance(entry, dict):
        raise ScriptError("an entry is a JSON object")
    return entry


def serve(ends, received, play, stopped, log, link="terminal", control=None, check_entry=any_entry,
          script=(), zero_from=None, tick=lambda now: None):
    """The loop of every peer, until stopped(): the script's entries played
    at their "at" (seconds after the start, or after the scenario clock's
    zero read from the camera log `zero_from`), the control FIFO's entries
    as they come (checked by check_entry; refused ones logged under
    `link`), the box's bytes on any of `ends` (a live collection) handed to
    received(end, data), and tick(now) about every 20 ms."""
    script = list(script)
    zero = time.monotonic()
    if script and zero_from:
        zero = scenario_clock.wait_for_zero(zero_from, stopped)
        if zero is None:
            return
    while not stopped():
        now = time.monotonic()
        while script and zero + script[0].get("at", 0) <= now:
            play(script.pop(0))
        tick(now)
        fds = [fd for end in ends for fd in end.fds()] + ([control.fd] if control is not None else [])
        try:
            ready, _, _ = select.select(fds, [], [], 0.02)
        except InterruptedError:
            continue
        for fd in ready:
            if control is not None and fd == control.fd:
                for entry in control.entries(check_entry, log, link):
                    play(entry)
                continue
            for end in list(ends):
                if fd in end.fds():
                    data = end.ready(fd)
                    if data:
                        received(end, data)
                    break


def serial_peer_main(argv, description, add_options, make, name):
    """The whole main of a peer on the serial line only: the common options
    (--script, --zero-from, --control) and those add_options(parser) adds;
    make(args, serial, log) builds the peer, whose received(data) takes the
    box's bytes and play(entry) the entries; `name` is how it announces
    itself. The exit status."""
    parser = argparse.ArgumentParser(description=description)
    parser.add_argument("--script", help="a JSON list of entries to play")
    parser.add_argument("--zero-from", metavar="CAMERA_LOG", help="script times from the scenario clock's zero")
    parser.add_argument("--control", action="store_true", help="play entries written into .board/fleet.in")
    add_options(parser)
    args = parser.parse_args(argv[1:])
    if "KORA7_ROOT" not in os.environ:
        parser.error("needs KORA7_ROOT")
    try:
        script = load_script(args.script, any_entry) if args.script else []
    except (OSError, ValueError, ScriptError) as error:
        print("sim fleet: the script %s: %s" % (args.script, error), file=sys.stderr)
        return 2
    stopped = Stop()
    log = FleetLog()
    serial = SerialEnd()
    other_end = make(args, serial, log)
    control = Control() if args.control else None
    log("terminal", "ready: %s on serial %s" % (name, serial.path))
    print("sim fleet: %s on serial %s" % (name, serial.path), flush=True)
    serve([serial], lambda _end, data: other_end.received(data), other_end.play, stopped, log, control=control,
          script=script, zero_from=args.zero_from)
    log("terminal", "ends")
    return 0
