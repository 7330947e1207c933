#!/usr/bin/python3
"""The simulated ZodiTech server: listens on TCP, cuts the device's byte
stream into packets from "$" to "#", checks each packet's fourteen fields
(zodi_packet.split) and logs it, one JSON object per line, then answers as
scripted.

Replies, one per packet, in the order of --replies (then --then for every
later packet; a --mode-file, when given and present, overrides --then and is
read again for each packet):
  ok       "$,OK,#"
  hash     "#" alone
  split    "$,O", then after 1.5 s "K,#"
  late     "$,OK,#" after --late seconds
  long     600 bytes of text after "$", then "#"
  none     no answer

Log lines: {"t": <seconds since start>, "packet": text, "fields": {...}} or
{"t": ..., "packet": text, "error": reason}; "listening" and "connected" /
"closed" lines as {"event": ...}.

On the simulated board (--fleet-log) it writes the board's fleet log
instead (sim/fleet/peer.py's form, link "zodi"): "listening on HOST:PORT",
"connected", "closed", "packet <text>", "bad packet (<reason>) <text>",
"overlong packet <its start>", and says "sim fleet: ..." once it listens.
"""
import argparse
import json
import os
import socket
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import peer  # noqa: E402
import zodi_packet  # noqa: E402

REPLIES = {
    "ok": [(0, b"$,OK,#")],
    "hash": [(0, b"#")],
    "split": [(0, b"$,O"), (1.5, b"K,#")],
    "long": [(0, b"$" + b"x" * 600), (0, b"#")],
    "none": [],
}
MAX_PACKET = 4096


class Server:
    def __init__(self, args):
        self.args = args
        self.replies = [r for r in args.replies.split(",") if r] if args.replies else []
        self.log_lock = threading.Lock()
        self.start = time.monotonic()
        self.fleet_log = peer.FleetLog() if args.fleet_log else None
        self.log_file = None
        if self.fleet_log is None:
            self.log_file = open(args.log, "a", buffering=1) if args.log else sys.stdout

    def log(self, entry):
        with self.log_lock:
            if self.fleet_log is not None:
                self.fleet_log("zodi", self.fleet_text(entry))
                return
            entry = dict(entry, t=round(time.monotonic() - self.start, 3))
            self.log_file.write(json.dumps(entry, sort_keys=True) + "\n")
            self.log_file.flush()

    @staticmethod
    def fleet_text(entry):
        if "error" in entry:
            return "bad packet (%s) %s" % (entry["error"], entry["packet"])
        if "packet" in entry and entry.get("event") is None:
            return "packet " + entry["packet"]
        if entry["event"] == "listening":
            return "listening on %s:%d" % (entry["address"], entry["port"])
        if entry["event"] == "overlong":
            return "overlong packet " + entry["packet"]
        return entry["event"]

    def next_reply(self):
        if self.replies:
            return self.replies.pop(0)
        if self.args.mode_file and os.path.exists(self.args.mode_file):
            with open(self.args.mode_file) as mode:
                return mode.read().strip() or self.args.then
        return self.args.then

    def answer(self, connection, mode):
        steps = list(REPLIES.get(mode, []))
        if mode == "late":
            steps = [(self.args.late, b"$,OK,#")]
        for delay, data in steps:
            if delay:
                time.sleep(delay)
            try:
                connection.sendall(data)
            except OSError:
                return

    def serve(self, connection):
        self.log({"event": "connected"})
        pending = b""
        in_packet = False
        while True:
            try:
                data = connection.recv(4096)
            except OSError:
                break
            if not data:
                break
            for byte in data:
                char = bytes([byte])
                if not in_packet:
                    if char == b"$":
                        in_packet = True
                        pending = char
                    continue
                pending += char
                if char == b"#":
                    in_packet = False
                    self.take(connection, pending.decode("latin-1"))
                    pending = b""
                elif len(pending) > MAX_PACKET:
                    self.log({"event": "overlong", "packet": pending[:64].decode("latin-1")})
                    in_packet = False
                    pending = b""
        self.log({"event": "closed"})
        connection.close()

    def take(self, connection, packet):
        try:
            self.log({"packet": packet, "fields": zodi_packet.split(packet)})
        except zodi_packet.PacketError as error:
            self.log({"packet": packet, "error": str(error)})
        mode = self.next_reply()
        threading.Thread(target=self.answer, args=(connection, mode), daemon=True).start()

    def run(self):
        listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        listener.bind((self.args.address, self.args.port))
        listener.listen(4)
        port = listener.getsockname()[1]
        if self.args.port_file:
            tmp = self.args.port_file + ".tmp"
            with open(tmp, "w") as out:
                out.write("%d\n" % port)
            os.rename(tmp, self.args.port_file)
        self.log({"event": "listening", "address": self.args.address, "port": port})
        if self.fleet_log is not None:
            print("sim fleet: ZodiTech server on %s:%d" % (self.args.address, port), flush=True)
        while True:
            connection, _ = listener.accept()
            threading.Thread(target=self.serve, args=(connection,), daemon=True).start()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--address", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--port-file")
    parser.add_argument("--log")
    parser.add_argument("--replies", default="")
    parser.add_argument("--then", default="ok", choices=sorted(list(REPLIES) + ["late"]))
    parser.add_argument("--mode-file")
    parser.add_argument("--late", type=float, default=3.0)
    parser.add_argument("--fleet-log", action="store_true",
                        help="log to the board's fleet log (<KORA7_ROOT>/.board/fleet.log)")
    Server(parser.parse_args()).run()


if __name__ == "__main__":
    main()
