#!/usr/bin/python3
"""An independent reader of a ZodiTech packet queue file: prints its header
(count, read and write offsets, wrap mark, checksum, the 18 raw bytes in
hex) and the packets from the read offset on, oldest first, following the
ring past the wrap mark, as one JSON object."""
import json
import struct
import sys

HEADER = 18
LIMIT = 41943040


def main():
    with open(sys.argv[1], "rb") as queue:
        raw = queue.read(HEADER)
        count, read, write, wrap, checksum = struct.unpack("<IIIIH", raw)
        packets = []
        position = read
        for _ in range(count if checksum == (count + read + write + wrap) & 0xFFFF else 0):
            queue.seek(position)
            chunk = queue.read(min(511, LIMIT - position))
            end = chunk.find(b"#")
            if not chunk.startswith(b"$") or end < 0:
                packets.append({"bad": position})
                break
            packets.append(chunk[:end + 1].decode("latin-1"))
            position += end + 1
            if wrap and position > wrap:
                position = HEADER
        print(json.dumps({"count": count, "read": read, "write": write, "wrap": wrap,
                          "checksum": checksum, "raw": raw.hex(" "), "packets": packets}))


if __name__ == "__main__":
    main()
