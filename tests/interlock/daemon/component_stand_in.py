#!/usr/bin/python3
"""A component of an installation (a smartphone app, a camera) for the
interlock daemon's tests, with its own frame code. It listens on
<address>:38814, registers with the daemon (type 3 from --id, sent from its
own address), then answers the daemon's requests (interlock done, keep-alive)
while the control file says "answer"; with "silent" it reads a request and
closes without a word. Each event is a line in the record file:
"registered <assigned id> <reply length>", "request <type> <frame length>"."""

import argparse
import os
import socket
import struct
import sys
import threading

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "common"))
from interlock_test_frames import frame, parse_header, read_frame  # noqa: E402


class Component:
    def __init__(self, args):
        self.args = args
        self.assigned = 0
        self.lock = threading.Lock()

    def note(self, line):
        with self.lock:
            with open(self.args.record, "a") as f:
                f.write(line + "\n")

    def control(self):
        try:
            with open(self.args.control) as f:
                return f.read().strip()
        except OSError:
            return "answer"

    def register(self):
        conn = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        conn.bind((self.args.address, 0))
        conn.connect((self.args.daemon, 38814))
        conn.sendall(frame(3, 0, self.args.id, 0, bytes([self.args.calib])))
        reply = read_frame(conn)
        conn.close()
        if reply is None:
            self.note("registration failed")
            return
        self.assigned = parse_header(reply)[3]
        self.note("registered %d %d" % (self.assigned, len(reply)))

    def serve(self, conn):
        with conn:
            request = read_frame(conn)
            if request is None:
                return
            self.note("request %d %d" % (request[4], len(request)))
            if self.control() != "answer":
                return
            daemon_id = parse_header(request)[2]
            conn.sendall(frame(request[4], 1, self.assigned, daemon_id, struct.pack(">I", 0)))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--address", required=True)
    parser.add_argument("--daemon", required=True)
    parser.add_argument("--id", type=int, required=True)
    parser.add_argument("--calib", type=int, default=0)
    parser.add_argument("--record", required=True)
    parser.add_argument("--control", required=True)
    args = parser.parse_args()
    component = Component(args)
    server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    server.bind((args.address, 38814))
    server.listen(8)
    component.register()
    while True:
        conn, _ = server.accept()
        threading.Thread(target=component.serve, args=(conn,), daemon=True).start()


if __name__ == "__main__":
    main()
