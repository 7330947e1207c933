#!/usr/bin/python3
"""One interlock request as the smartphone app sends it, built from the wire
layout (interlock_test_frames.py): interlock_client.py HOST PORT TYPE
[BODY_HEX]. Prints the reply as "type=<n> length=<n> body=<hex>" (the end
mark left out), or "no reply"."""
import os
import socket
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "interlock", "common"))
from interlock_test_frames import ETX, HEADER_SIZE, STX, frame, parse_header, read_frame  # noqa: E402


def main():
    host, port, msg_type = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
    body = bytes.fromhex(sys.argv[4]) if len(sys.argv) > 4 else b""
    with socket.create_connection((host, port), timeout=60) as sock:
        sock.sendall(frame(msg_type, 0, 4001, 2001, body))
        reply = read_frame(sock)
        if reply is None or reply[:len(STX)] != STX:
            print("no reply")
            return 1
        reply_type, direction, _src, dst, length = parse_header(reply)
        if reply[-len(ETX):] != ETX or direction != 1 or dst != 4001:
            print("bad reply")
            return 1
        print("type=%d length=%d body=%s" % (reply_type, length, reply[HEADER_SIZE:-len(ETX)].hex()))
    return 0


if __name__ == "__main__":
    sys.exit(main())
