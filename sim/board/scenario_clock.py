"""The scenario clock's zero, as every player of a scenario and the account
take it: the simulated camera prints the moment of its first frame after the
algorithm process connected, on the monotonic clock, in its log:

    sim camera: timeline zero (first frame) at monotonic 1234.567890 s

The monotonic clock is the same for every process of the machine (the
board's namespaces do not change it), so a player compares it with
time.monotonic() directly.
"""
import re
import time

ZERO_LINE = re.compile(r"timeline zero \(first frame\) at monotonic ([0-9]+(?:\.[0-9]+)?) s")


def zero_in_line(line):
    """The zero a camera log line announces (monotonic seconds), or None."""
    match = ZERO_LINE.search(line)
    return float(match.group(1)) if match else None


def zero_in_log(path):
    """The zero announced in a camera log so far, or None (not yet, or no log)."""
    try:
        with open(path, encoding="utf-8", errors="replace") as log:
            for line in log:
                zero = zero_in_line(line)
                if zero is not None:
                    return zero
    except OSError:
        pass
    return None


def wait_for_zero(path, stopped=lambda: False, poll=0.05):
    """Waits until the camera announced the zero; None when `stopped()` said
    to give up first."""
    while not stopped():
        zero = zero_in_log(path)
        if zero is not None:
            return zero
        time.sleep(poll)
    return None
