"""The interlock frame as the tests' Python peers (the app's client, the
stand-ins for kora7's legacy server and for a component) build and read it,
from the wire layout: a 19-byte header (start mark "VX\\0\\1", type,
direction, source and destination IDs, next flag, Length, all big-endian),
then Length bytes: the body and the end mark "VX\\0\\2"."""

import struct

STX = b"VX\x00\x01"
ETX = b"VX\x00\x02"
HEADER_SIZE = 19


def frame(kind, direction, src, dst, body):
    """A whole frame carrying `body`."""
    return (STX + struct.pack(">BBIIBI", kind, direction, src, dst, 0, len(body) + len(ETX)) +
            body + ETX)


def parse_header(header):
    """(type, direction, source, destination, length) of a 19-byte header."""
    kind, direction, src, dst, _next, length = struct.unpack(">BBIIBI", header[len(STX):HEADER_SIZE])
    return kind, direction, src, dst, length


def read_exactly(sock, size):
    """`size` bytes, or None when the peer closed first."""
    data = b""
    while len(data) < size:
        chunk = sock.recv(size - len(data))
        if not chunk:
            return None
        data += chunk
    return data


def read_frame(sock):
    """One whole frame (header, body, end mark as received), or None when the
    peer closed first."""
    header = read_exactly(sock, HEADER_SIZE)
    if header is None:
        return None
    rest = read_exactly(sock, parse_header(header)[4])
    return None if rest is None else header + rest
