#!/usr/bin/python3
"""One interlock request as the smartphone app sends it, built here from the
wire layout: interlock_client.py HOST PORT TYPE [BODY_HEX]. Prints the reply
as "type=<n> length=<n> body=<hex>" (the end mark left out), or "no reply"."""
import socket
import struct
import sys

STX = b"VX\x00\x01"
ETX = b"VX\x00\x02"


def frame(msg_type, body):
    return STX + struct.pack(">BBIIBI", msg_type, 0, 4001, 2001, 0, len(body) + 4) + body + ETX


def read_exactly(sock, size):
    data = b""
    while len(data) < size:
        chunk = sock.recv(size - len(data))
        if not chunk:
            return None
        data += chunk
    return data


def main():
    host, port, msg_type = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
    body = bytes.fromhex(sys.argv[4]) if len(sys.argv) > 4 else b""
    with socket.create_connection((host, port), timeout=60) as sock:
        sock.sendall(frame(msg_type, body))
        header = read_exactly(sock, 19)
        if header is None or header[:4] != STX:
            print("no reply")
            return 1
        reply_type, direction, _src, dst, _next, length = struct.unpack(">BBIIBI", header[4:])
        rest = read_exactly(sock, length)
        if rest is None or rest[-4:] != ETX or direction != 1 or dst != 4001:
            print("bad reply")
            return 1
        print("type=%d length=%d body=%s" % (reply_type, length, rest[:-4].hex()))
    return 0


if __name__ == "__main__":
    sys.exit(main())
