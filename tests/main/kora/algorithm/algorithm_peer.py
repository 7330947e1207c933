#!/usr/bin/python3
"""A scripted stand-in for the vision-algorithm process, for the protocol tests.

usage: algorithm_peer.py ROOT --control PATH --log PATH

Serves ROOT/tmp/IPC_DSM (one client at a time) and writes
ROOT/tmp/AlgorithmIPC_PID. Every request is logged as one line
"REQ <sequence> <id> <data hex> [<CRC-32 of the frame>]" and answered once,
unless the test scripted otherwise through the control socket: one JSON
object per line, answered with "ok" (or "no\n" when an op that sends to the
client finds no client connected: nothing is dropped silently):

  {"op": "set", "id": N, "data": HEX}      reply data for requests N
  {"op": "noreply", "id": N}               never answer requests N
  {"op": "delay", "id": N, "seconds": S}   answer the next request N late
  {"op": "reverse", "count": N}            hold the next N replies, send them reversed
  {"op": "callback", "id": N, "data": HEX} send a callback now
  {"op": "callbacks", "ids": [N, ...]}     send several callbacks back to back
  {"op": "raw", "data": HEX}               send bytes as they are
  {"op": "close"}                          close the client connection
  {"op": "closeon", "id": N}               close it when a request N comes (unanswered)
"""
import argparse
import ctypes
import json
import os
import select
import socket
import struct
import sys
import time
import zlib

START = 0x49504353
END = 0x49504345
SEGMENT_KEY = 0x495043
FRAME_SIZE = 921600
SHM_RDONLY = 0o10000


def packet(sequence, command, data=b""):
    return struct.pack("<IIII", START, sequence, command, len(data)) + data + struct.pack("<I", END)


class Segment:
    """The client's frame segment, read through libc (same IPC namespace)."""

    def __init__(self):
        self.address = None
        libc = ctypes.CDLL(None, use_errno=True)
        libc.shmget.argtypes = [ctypes.c_int, ctypes.c_size_t, ctypes.c_int]
        libc.shmget.restype = ctypes.c_int
        libc.shmat.argtypes = [ctypes.c_int, ctypes.c_void_p, ctypes.c_int]
        libc.shmat.restype = ctypes.c_void_p
        self.libc = libc

    def attach(self):
        if self.address:
            return True
        ident = self.libc.shmget(SEGMENT_KEY, 0, 0)
        if ident < 0:
            return False
        address = self.libc.shmat(ident, None, SHM_RDONLY)
        if address in (None, ctypes.c_void_p(-1).value):
            return False
        self.address = address
        return True

    def frame_hash(self, offset):
        if not self.address or offset > 0xA29000 - FRAME_SIZE:
            return None
        return "%08x" % zlib.crc32(ctypes.string_at(self.address + offset, FRAME_SIZE))


class Peer:
    def __init__(self, root, control_path, log_path):
        self.root = root
        self.log = open(log_path, "a", buffering=1)
        self.segment = Segment()
        self.replies = {
            0x00: struct.pack("<I", 1),
            0x01: struct.pack("<I", 1),
            0x03: b"\x00",
            0x04: b"scripted peer 1.0",
            0x05: struct.pack("<i", 0x11),
            0x06: struct.pack("<i", 0x22),
            0x07: struct.pack("<I", 0),
            0x08: bytes(4144),
            0x09: bytes(272),
            0x0a: b"".join(struct.pack("<i", 1000 + i) for i in range(166)),
            0x0b: struct.pack("<I", 0),
            0x39: struct.pack("<I", 1),
        }
        self.no_reply = set()
        self.close_on = set()
        self.delays = {}
        self.reverse_count = 0
        self.held = []
        self.timers = []
        self.buffer = b""
        self.client = None

        self.server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        path = os.path.join(root, "tmp/IPC_DSM")
        if os.path.exists(path):
            os.unlink(path)
        self.server.bind(path)
        self.server.listen(4)
        self.control = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        if os.path.exists(control_path):
            os.unlink(control_path)
        self.control.bind(control_path)
        self.control.listen(4)
        self.controllers = {}
        with open(os.path.join(root, "tmp/AlgorithmIPC_PID"), "w") as f:
            f.write("%d\n" % os.getpid())
        self.log.write("READY\n")

    def send(self, data):
        if self.client is None:
            return
        try:
            self.client.sendall(data)
        except OSError:
            pass

    def reply(self, sequence, ident, data):
        if self.reverse_count > 0:
            self.held.append(packet(sequence, 0x20000 | ident, data))
            if len(self.held) == self.reverse_count:
                for held in reversed(self.held):
                    self.send(held)
                self.held = []
                self.reverse_count = 0
            return
        self.send(packet(sequence, 0x20000 | ident, data))

    def handle(self, sequence, command, data):
        ident = command & 0xFFFF
        line = "REQ %d %d %s" % (sequence, ident, data.hex())
        if ident == 0x01:
            self.segment.attach()
        if ident == 0x39 and len(data) >= 4:
            digest = self.segment.frame_hash(struct.unpack_from("<I", data)[0])
            if digest:
                line += " " + digest
        self.log.write(line + "\n")
        if ident in self.close_on:
            self.close_client()
            return
        if ident in self.no_reply:
            return
        reply = self.replies.get(ident, b"")
        if ident in self.delays:
            seconds = self.delays.pop(ident)
            self.timers.append((time.monotonic() + seconds, sequence, ident, reply))
            return
        self.reply(sequence, ident, reply)

    def receive(self):
        try:
            chunk = self.client.recv(65536)
        except OSError:
            chunk = b""
        if not chunk:
            self.close_client()
            return
        self.buffer += chunk
        while len(self.buffer) >= 20:
            start, sequence, command, length = struct.unpack_from("<IIII", self.buffer)
            if start != START:
                self.buffer = self.buffer[1:]
                continue
            if len(self.buffer) < 20 + length:
                break
            data = self.buffer[16:16 + length]
            self.buffer = self.buffer[20 + length:]
            self.handle(sequence, command, data)

    def close_client(self):
        if self.client is not None:
            self.client.close()
            self.client = None
            self.buffer = b""
            self.log.write("CLOSED\n")

    def command(self, text):
        """Carries out one control command; False when it had to send and no client is connected."""
        request = json.loads(text)
        op = request["op"]
        if op in ("callback", "callbacks", "raw") and self.client is None:
            return False
        if op == "set":
            self.replies[request["id"]] = bytes.fromhex(request["data"])
        elif op == "noreply":
            self.no_reply.add(request["id"])
        elif op == "delay":
            self.delays[request["id"]] = request["seconds"]
        elif op == "reverse":
            self.reverse_count = request["count"]
        elif op == "callback":
            self.send(packet(0, 0x30000 | request["id"], bytes.fromhex(request.get("data", ""))))
        elif op == "callbacks":
            self.send(b"".join(packet(0, 0x30000 | ident) for ident in request["ids"]))
        elif op == "raw":
            self.send(bytes.fromhex(request["data"]))
        elif op == "close":
            self.close_client()
        elif op == "closeon":
            self.close_on.add(request["id"])
        return True

    def run(self):
        while True:
            sockets = [self.control] + list(self.controllers)
            sockets.append(self.server if self.client is None else self.client)
            timeout = None
            if self.timers:
                timeout = max(0.0, min(t[0] for t in self.timers) - time.monotonic())
            readable, _, _ = select.select(sockets, [], [], timeout)
            now = time.monotonic()
            for timer in [t for t in self.timers if t[0] <= now]:
                self.timers.remove(timer)
                self.reply(timer[1], timer[2], timer[3])
            for sock in readable:
                if sock is self.server:
                    self.client, _ = self.server.accept()
                    self.log.write("CONNECTED\n")
                elif sock is self.control:
                    connection, _ = self.control.accept()
                    self.controllers[connection] = b""
                elif sock is self.client:
                    self.receive()
                else:
                    chunk = sock.recv(4096)
                    if not chunk:
                        del self.controllers[sock]
                        sock.close()
                        continue
                    self.controllers[sock] += chunk
                    while b"\n" in self.controllers[sock]:
                        line, rest = self.controllers[sock].split(b"\n", 1)
                        self.controllers[sock] = rest
                        sock.sendall(b"ok\n" if self.command(line.decode()) else b"no\n")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("root")
    parser.add_argument("--control", required=True)
    parser.add_argument("--log", required=True)
    args = parser.parse_args()
    Peer(args.root, args.control, args.log).run()


if __name__ == "__main__":
    sys.exit(main())
