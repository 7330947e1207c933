#!/usr/bin/python3
"""Reads or writes the repair block of a slot file, independently of the
device's code: struct for the fields, zlib for the CRC.

  repair_block.py read FILE          prints the block's fields as JSON
                                     ("valid" says whether the CRC matches)
  repair_block.py write FILE JSON    writes a block with these fields
  repair_block.py seed FILE JSON     writes the bare 65536-byte block
"""
import json
import struct
import sys
import zlib

BLOCK_OFFSET = 41877504
BLOCK_SIZE = 65536
HEAD = struct.Struct("<128sIIB3x128sdI33s")
assert HEAD.size == 313


def text(raw):
    return raw.split(b"\0", 1)[0].decode("latin-1")


def build(fields):
    head = HEAD.pack(fields["name"].encode(), fields.get("start", 0), fields.get("size", 0),
                     fields.get("complete", 0), fields["path"].encode(), float(fields.get("share", 0)),
                     fields.get("slot", 0), fields.get("cid", "NONE").encode())
    body = head + bytes(BLOCK_SIZE - 4 - len(head))
    crc = zlib.crc32(body) if not fields.get("bad_crc") else zlib.crc32(body) ^ 1
    return body + struct.pack("<I", crc)


def main():
    command, path = sys.argv[1], sys.argv[2]
    if command == "read":
        with open(path, "rb") as f:
            f.seek(BLOCK_OFFSET)
            block = f.read(BLOCK_SIZE)
        name, start, size, complete, folder, share, slot, cid = HEAD.unpack_from(block)
        (crc,) = struct.unpack_from("<I", block, BLOCK_SIZE - 4)
        print(json.dumps({"valid": crc == zlib.crc32(block[:BLOCK_SIZE - 4]), "name": text(name), "start": start,
                          "size": size, "complete": complete, "path": text(folder), "share": share,
                          "slot": slot, "cid": text(cid)}))
    elif command == "write":
        with open(path, "r+b") as f:
            f.seek(BLOCK_OFFSET)
            f.write(build(json.loads(sys.argv[3])))
    elif command == "seed":
        fields = json.loads(sys.argv[3])
        with open(path, "wb") as f:
            f.write(build(fields) if fields else bytes(BLOCK_SIZE))


if __name__ == "__main__":
    main()
