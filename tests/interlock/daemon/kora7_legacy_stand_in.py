#!/usr/bin/python3
"""A stand-in for kora7's legacy interlock server on 127.0.0.1:38813, for the
interlock daemon's tests while the real one is not at hand.

Each connection is served on a thread of its own: frames are read one after
another (19-byte header, then Length bytes) until the peer closes; each is
appended to the record file as one line "<hex>", and answered from the reply
file (read again for every frame, so a test can change it between
requests): a JSON object mapping the type (decimal text) to
{"parts": [hex, ...], "gap": seconds}, the parts written with that gap in
between. A type with no entry gets the 27-byte reply of status 0; type 0
(the phone state) gets none, as kora7 sends none. Bytes that do not start a
frame (the daemon's start-up probe '0') are recorded as "raw <hex>".
Once listening it writes the ready file."""

import argparse
import json
import os
import socket
import struct
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "common"))
from interlock_test_frames import STX, frame, parse_header, read_exactly  # noqa: E402


class StandIn:
    def __init__(self, record, replies):
        self.record = record
        self.replies = replies
        self.lock = threading.Lock()

    def note(self, line):
        with self.lock:
            with open(self.record, "a") as f:
                f.write(line + "\n")

    def reply_for(self, header):
        kind = header[4]
        try:
            with open(self.replies) as f:
                table = json.load(f)
        except (OSError, ValueError):
            table = {}
        entry = table.get(str(kind))
        if entry is not None:
            return [bytes.fromhex(p) for p in entry["parts"]], float(entry.get("gap", 0))
        if kind == 0:
            return [], 0.0
        _kind, _direction, src, dst, _length = parse_header(header)
        return [frame(kind, 1, dst, src, struct.pack(">I", 0))], 0.0

    def serve(self, conn):
        with conn:
            while True:
                first = conn.recv(1)
                if not first:
                    return
                if first != STX[:1]:
                    self.note("raw " + first.hex())
                    continue
                rest = read_exactly(conn, 18)
                if rest is None:
                    return
                header = first + rest
                body = read_exactly(conn, parse_header(header)[4])
                if body is None:
                    return
                self.note((header + body).hex())
                parts, gap = self.reply_for(header)
                try:
                    for i, part in enumerate(parts):
                        if i:
                            time.sleep(gap)
                        conn.sendall(part)
                except OSError:
                    return


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, default=38813)
    parser.add_argument("--record", required=True)
    parser.add_argument("--replies", required=True)
    parser.add_argument("--ready", required=True)
    args = parser.parse_args()
    stand_in = StandIn(args.record, args.replies)
    server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    server.bind(("127.0.0.1", args.port))
    server.listen(64)
    with open(args.ready, "w") as f:
        f.write("listening\n")
    while True:
        conn, _ = server.accept()
        threading.Thread(target=stand_in.serve, args=(conn,), daemon=True).start()


if __name__ == "__main__":
    main()
