#!/usr/bin/python3
"""A scripted SNTP server for the client's tests.

Answers each request with the next entry of its script, then stays silent.
An entry is KIND or N*KIND; KIND is one of
  good[:OFFSET[:HALF[:LEAP]]]  a valid reply whose clock is OFFSET seconds
                               ahead of the host's, with receive and transmit
                               stamps HALF seconds apart either side (the
                               client then sees an error of about 2*HALF)
  stratum15, mode3, version5   a reply with that field
  cookie                       a reply carrying another originate stamp
  transmit0                    a reply with a zero transmit stamp
  short                        a 47-byte reply
  silent                       no reply
Each request is logged as one line "request KIND at SECONDS" in the --log
file: the host's clock (seconds since the epoch) when it was answered.
"""
import argparse
import socket
import struct
import sys
import time

NTP_EPOCH = 2208988800.0


def stamp(seconds):
    return struct.pack(">Q", int((seconds + NTP_EPOCH) * 4294967296.0) & 0xFFFFFFFFFFFFFFFF)


def expand(script):
    entries = []
    for item in filter(None, script.split(",")):
        count, _, kind = item.rpartition("*")
        entries += [kind] * (int(count) if count else 1)
    return entries


def reply(kind, request):
    name, *args = kind.split(":")
    offset = float(args[0]) if len(args) > 0 else 0.0
    half = float(args[1]) if len(args) > 1 else 0.0
    leap = int(args[2]) if len(args) > 2 else 0
    version, mode, stratum = 4, 4, 2
    originate = request[40:48]
    now = time.time() + offset
    receive, transmit = stamp(now + half), stamp(now - half)
    if name == "silent":
        return None
    if name == "stratum15":
        stratum = 15
    elif name == "mode3":
        mode = 3
    elif name == "version5":
        version = 5
    elif name == "cookie":
        originate = bytes(b ^ 0xFF for b in originate)
    elif name == "transmit0":
        transmit = bytes(8)
    elif name not in ("good", "short"):
        raise ValueError("unknown reply kind " + kind)
    packet = bytes([(leap << 6) | (version << 3) | mode, stratum, 6, 0xEC]) + bytes(20)
    packet += originate + receive + transmit
    return packet[:47] if name == "short" else packet


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--address", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=123)
    parser.add_argument("--script", default="")
    parser.add_argument("--log", required=True)
    options = parser.parse_args()
    entries = expand(options.script)
    server = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    server.bind((options.address, options.port))
    print("listening", flush=True)
    with open(options.log, "a", buffering=1) as log:
        served = 0
        while True:
            request, peer = server.recvfrom(512)
            kind = entries[served] if served < len(entries) else "silent"
            served += 1
            log.write("request %s at %.6f\n" % (kind, time.time()))
            answer = reply(kind, request) if len(request) >= 48 else None
            if answer is not None:
                server.sendto(answer, peer)


if __name__ == "__main__":
    sys.exit(main())
