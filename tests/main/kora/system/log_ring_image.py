#!/usr/bin/python3
"""Reads and writes the log ring of NAND partition 3 as its layout is
documented, independently of the device code: the 46-byte index at 78
(spos, epos, last_index u32 LE, 32 zero bytes, CRC-16 u16 LE) and 266-byte
frames from 124 up to 0x700000 (index u32, length u32, 256-byte text, CRC-16
u16). CRC-16/CCITT-FALSE is binascii.crc_hqx(data, 0xFFFF).

usage:
  log_ring_image.py index PART              -> "spos epos last_index crc_ok"
  log_ring_image.py frame PART OFFSET       -> "number length crc_ok HEXTEXT"
                                               (text up to its NUL, at most 256)
  log_ring_image.py texts PART              -> "number text" of every whole frame
                                               (good CRC), in number order
  log_ring_image.py set-index PART SPOS EPOS LAST [--bad-crc]
  log_ring_image.py set-frame PART OFFSET NUMBER TEXT [--no-nul] [--bad-crc]
  log_ring_image.py fill PART EPOS_SLOT FIRST
        a full ring: the index's epos at slot EPOS_SLOT, spos one slot later;
        the oldest frame (number FIRST) at spos, the newest just before epos,
        the slot at epos holding frame FIRST-1; texts "frame <number>".
"""
import binascii
import struct
import sys

INDEX_AT = 78
RING = 124
FRAME = 266
END = 0x700000
SLOTS = (END - RING) // FRAME


def crc(data):
    return binascii.crc_hqx(data, 0xFFFF)


def index_bytes(spos, epos, last, bad=False):
    body = struct.pack("<III", spos, epos, last) + bytes(32)
    value = crc(body) ^ (0x5A5A if bad else 0)
    return body + struct.pack("<H", value)


def frame_bytes(number, text, nul=True, bad=False):
    raw = text.encode("latin-1")
    if nul:
        raw = raw[:254]
        field = raw + bytes(256 - len(raw))
    else:
        field = (raw * (256 // max(1, len(raw)) + 1))[:256]
    body = struct.pack("<II", number, len(raw) if nul else 256) + field
    value = crc(body) ^ (0x5A5A if bad else 0)
    return body + struct.pack("<H", value)


def patch(path, offset, data):
    with open(path, "r+b") as f:
        f.seek(offset)
        f.write(data)


def main(argv):
    command, path = argv[1], argv[2]
    if command == "index":
        with open(path, "rb") as f:
            f.seek(INDEX_AT)
            data = f.read(46)
        spos, epos, last = struct.unpack_from("<III", data)
        (stored,) = struct.unpack_from("<H", data, 44)
        print(spos, epos, last, int(crc(data[:44]) == stored))
    elif command == "frame":
        with open(path, "rb") as f:
            f.seek(int(argv[3]))
            data = f.read(FRAME)
        number, length = struct.unpack_from("<II", data)
        text = data[8:264].split(b"\0", 1)[0]
        (stored,) = struct.unpack_from("<H", data, 264)
        print(number, length, int(crc(data[:264]) == stored), text.hex())
    elif command == "texts":
        with open(path, "rb") as f:
            f.seek(RING)
            data = f.read(SLOTS * FRAME)
        frames = []
        for slot in range(len(data) // FRAME):
            frame = data[slot * FRAME:(slot + 1) * FRAME]
            (stored,) = struct.unpack_from("<H", frame, 264)
            if crc(frame[:264]) != stored:
                continue
            (number,) = struct.unpack_from("<I", frame)
            frames.append((number, frame[8:264].split(b"\0", 1)[0].decode("latin-1")))
        for number, text in sorted(frames):
            print(number, text)
    elif command == "set-index":
        patch(path, INDEX_AT, index_bytes(int(argv[3]), int(argv[4]), int(argv[5]), "--bad-crc" in argv))
    elif command == "set-frame":
        patch(path, int(argv[3]), frame_bytes(int(argv[4]), argv[5], "--no-nul" not in argv, "--bad-crc" in argv))
    elif command == "fill":
        epos_slot, first = int(argv[3]), int(argv[4])
        spos_slot = (epos_slot + 1) % SLOTS
        ring = bytearray()
        for slot in range(SLOTS):
            age = (slot - spos_slot) % SLOTS  # 0 for the oldest frame
            number = first + age if slot != epos_slot else first - 1
            ring += frame_bytes(number, "frame %d" % number)
        patch(path, RING, bytes(ring))
        last = first + SLOTS - 2
        patch(path, INDEX_AT, index_bytes(RING + spos_slot * FRAME, RING + epos_slot * FRAME, last))
    else:
        print("unknown command", command, file=sys.stderr)
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
