#!/usr/bin/env python3
"""A scripted micro-controller on the transmit line, for the handshake tests.

Holds a pseudo-terminal, links LINK (a host path, the root's /dev/ttyS4) to
it, and logs every 17-byte frame the device sends as a line
"<CLOCK_MONOTONIC seconds> <hex bytes>" in LOG. It answers only as told:

  --version M.m        answer each version request (13) with this version
  --version-id N       ... in a frame of id N instead of 13 (a frame the
                       device must ignore)
  --ack-baud           acknowledge the CAN baud-rate frame (6)
  --ack-ids            acknowledge the identifiers (7) once it saw a whole
                       cycle of them (an identifier frame id came again)
  --supercap MV        answer super-capacitor requests (16)
  --stray              send one stray byte before its first answer
  --every MS           also send a version answer every MS milliseconds,
                       unasked

Its own frame code, not the device's. Ends on SIGTERM.
usage: micom_peer.py LINK LOG [options]
"""
import argparse
import os
import select
import signal
import sys
import time
import tty

IDENTIFIER_FRAMES = {3, 4, 5, 14, 15}


def frame(frame_id, payload=b""):
    body = bytes([0x55, 0xAA, frame_id]) + payload.ljust(12, b"\0")[:12]
    return body + bytes([sum(body) & 0xFF, 0x0F])


class Peer:
    def __init__(self, args):
        self.args = args
        self.master, self.slave = os.openpty()
        tty.setraw(self.slave)
        os.set_blocking(self.master, False)
        self.pending = b""
        self.log = open(args.log, "a", buffering=1)
        self.stray_sent = False
        self.seen_ids = []
        self.ids_acknowledged = False
        if os.path.lexists(args.link):
            os.unlink(args.link)
        os.symlink(os.ttyname(self.slave), args.link)

    def send(self, data):
        if self.args.stray and not self.stray_sent:
            self.stray_sent = True
            data = b"\x42" + data
        os.write(self.master, data)

    def version(self):
        major, minor = (int(x) for x in self.args.version.split("."))
        return frame(self.args.version_id, bytes([major, minor]))

    def answer(self, received):
        frame_id = received[2]
        if frame_id == 13 and self.args.version:
            self.send(self.version())
        elif frame_id == 6 and self.args.ack_baud:
            self.send(frame(6))
        elif frame_id == 16 and self.args.supercap is not None:
            self.send(frame(16, self.args.supercap.to_bytes(4, "big")))
        elif frame_id in IDENTIFIER_FRAMES and self.args.ack_ids and not self.ids_acknowledged:
            if frame_id in self.seen_ids:
                self.ids_acknowledged = True
                self.send(frame(7))
            else:
                self.seen_ids.append(frame_id)

    def take(self, data):
        self.pending += data
        while len(self.pending) >= 17:
            if self.pending[0] != 0x55 or self.pending[1] != 0xAA:
                self.pending = self.pending[1:]
                continue
            received, self.pending = self.pending[:17], self.pending[17:]
            self.log.write("%.6f %s\n" % (time.monotonic(), received.hex(" ").upper()))
            if received[16] == 0x0F and received[15] == sum(received[:15]) & 0xFF:
                self.answer(received)

    def run(self):
        every = self.args.every / 1000.0 if self.args.every else None
        next_unasked = time.monotonic() + every if every else None
        running = [True]
        signal.signal(signal.SIGTERM, lambda *_: running.__setitem__(0, False))
        print("micom peer: %s on %s" % (self.args.link, os.ttyname(self.slave)), flush=True)
        while running[0]:
            timeout = 0.2
            if next_unasked is not None:
                timeout = max(0.0, min(timeout, next_unasked - time.monotonic()))
            ready, _, _ = select.select([self.master], [], [], timeout)
            if ready:
                try:
                    self.take(os.read(self.master, 4096))
                except BlockingIOError:
                    pass
            if next_unasked is not None and time.monotonic() >= next_unasked:
                self.send(self.version())
                next_unasked += every


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("link")
    parser.add_argument("log")
    parser.add_argument("--version")
    parser.add_argument("--version-id", type=int, default=13)
    parser.add_argument("--ack-baud", action="store_true")
    parser.add_argument("--ack-ids", action="store_true")
    parser.add_argument("--supercap", type=int)
    parser.add_argument("--stray", action="store_true")
    parser.add_argument("--every", type=int)
    Peer(parser.parse_args()).run()
    return 0


if __name__ == "__main__":
    sys.exit(main())
