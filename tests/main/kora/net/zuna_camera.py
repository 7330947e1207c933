#!/usr/bin/python3
"""A companion camera for tests, run on the LAN side of the box's bridge.

  zuna_camera.py json HOST PORT FRAME...   FRAME is MS:TEXT (TEXT sent MS ms
      after the previous frame in the XTEJ..XTSJ frame, with its NUL) or
      MS:hex:BYTES (raw bytes); "until:TEXT" sends the frame every 200 ms
      until an answer comes. Prints "connected", then every answer as
      "answer <json>" (read with Python's json), "bad <hex>" for a frame it
      cannot read; "done" once the last answer window (1 s) passed.
  zuna_camera.py tunnel HOST PORT SEND RECV EXPECT   sends the bytes of
      file SEND in random chunks (1..100 bytes, random gaps), and writes
      what it receives into RECV until it holds EXPECT bytes; prints
      "connected", "sent", "received".
  zuna_camera.py probe HOST PORT   one connection attempt: prints
      "connected" or "refused".
  zuna_camera.py hold HOST PORT   connects, prints "connected", sends
      "hello", and holds the connection until killed.
"""
import json
import os
import random
import socket
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "..", "sim", "zuna"))
from zuna_frame import FrameReader, frame  # noqa: E402  (the camera's framing, shared with sim/zuna)


def connect(host, port):
    for _ in range(600):
        try:
            sock = socket.create_connection((host, port), timeout=2)
            sock.settimeout(None)
            print("connected", flush=True)
            return sock
        except OSError:
            time.sleep(0.1)
    print("no connection", flush=True)
    sys.exit(1)


def read_answers(sock, stop, answered):
    reader = FrameReader()
    sock.settimeout(0.2)
    while not stop.is_set():
        try:
            chunk = sock.recv(4096)
        except socket.timeout:
            continue
        if not chunk:
            return
        for kind, value in reader.feed(chunk):
            if kind == "answer":
                print("answer", json.dumps(value), flush=True)
                answered.release()
            elif kind == "bad":
                print("bad", value.hex(), flush=True)
            else:
                print("bad", "(%d bytes outside frames)" % value, flush=True)


def run_json(host, port, frames):
    sock = connect(host, port)
    stop = threading.Event()
    answered = threading.Semaphore(0)
    reader = threading.Thread(target=read_answers, args=(sock, stop, answered))
    reader.start()
    for spec in frames:
        delay, _, text = spec.partition(":")
        data = bytes.fromhex(text[4:]) if text.startswith("hex:") else frame(text)
        if delay != "until":
            time.sleep(int(delay) / 1000.0)
            sock.sendall(data)
            continue
        while answered.acquire(blocking=False):
            pass
        for _ in range(600):
            sock.sendall(data)
            if answered.acquire(timeout=0.2):
                break
    time.sleep(1.0)
    stop.set()
    reader.join()
    print("done", flush=True)


def run_tunnel(host, port, send_path, recv_path, expect):
    sock = connect(host, port)
    data = open(send_path, "rb").read()
    rng = random.Random(len(data))

    def receive():
        got = 0
        with open(recv_path, "wb") as out:
            while got < expect:
                chunk = sock.recv(65536)
                if not chunk:
                    break
                out.write(chunk)
                out.flush()
                got += len(chunk)
        print("received", got, flush=True)

    reader = threading.Thread(target=receive)
    reader.start()
    at = 0
    while at < len(data):
        size = rng.randint(1, 100)
        sock.sendall(data[at:at + size])
        at += size
        if rng.random() < 0.01:
            time.sleep(0.002)
    print("sent", flush=True)
    reader.join()


def run_hold(host, port):
    sock = connect(host, port)
    sock.sendall(b"hello")
    while True:
        time.sleep(1)


def main():
    mode, host, port = sys.argv[1], sys.argv[2], int(sys.argv[3])
    if mode == "json":
        run_json(host, port, sys.argv[4:])
    elif mode == "tunnel":
        run_tunnel(host, port, sys.argv[4], sys.argv[5], int(sys.argv[6]))
    elif mode == "probe":
        try:
            socket.create_connection((host, port), timeout=5).close()
            print("connected", flush=True)
        except OSError:
            print("refused", flush=True)
    elif mode == "hold":
        run_hold(host, port)


if __name__ == "__main__":
    main()
