#!/usr/bin/python3
"""Reads a flash record the way the device's record store is documented to:
slots of SLOT bytes, COPIES copies; a slot is u32 LE length L, L payload
bytes, the 8-bit sum of the payload, zeros. The first valid copy wins;
erased (length word 0xFFFFFFFF) and damaged copies are skipped.

usage: flash_slot_reader.py PARTITION SLOT COPIES
prints the payload in hex and the copy index, or "none".
"""
import struct
import sys


def main():
    path, slot, copies = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
    with open(path, "rb") as f:
        data = f.read()
    for k in range(copies):
        image = data[k * slot:(k + 1) * slot]
        if len(image) < slot:
            continue
        (length,) = struct.unpack_from("<I", image)
        if 1 <= length <= slot - 5 and sum(image[4:4 + length]) & 0xFF == image[4 + length]:
            print("%s %d" % (image[4:4 + length].hex(), k))
            return 0
    print("none")
    return 0


if __name__ == "__main__":
    sys.exit(main())
