#!/usr/bin/python3
"""Leaves on a board's laid-out card what a power cut and outside hands can
leave in NOR, for the repair at the next mount:

  plant_repair_card.py ROOT

  20260101_000000_NOR.mp4  slot 0 taken over, its block naming it  -> kept
  lost.mp4                 slot 1, its block naming 20260101_000100_NOR.mp4
                                                                   -> named back
  other_card.mp4           a block of another card                 -> #1 unlink
  no_block.mp4             no valid block                          -> #2 unlink
  far_slot.mp4             a block with slot 1000000               -> #2 unlink
  escape.mp4               a block naming "../EVT/x"               -> #2 unlink
  (slot 5 removed)                                                 -> made again
  SNP/notes.txt, FTP/upload.bin, DRV/extra.drv                     -> kept

The share comes from the layout record the device wrote for the formatter
(/tmp/storage.data: NOR's share at offset 16), the card's CID from the card's
register file, as the device reads them."""
import os
import struct
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import repair_block  # noqa: E402

SLOT_SIZE = 41943040
FOLDER = "/mnt/sdcard/NOR"
OTHER_CID = "1b534d454232514d30f1e2d3c4006a11"


def main():
    root = sys.argv[1]

    def host(path):
        return os.path.join(root, path.lstrip("/"))

    with open(host("/tmp/storage.data"), "rb") as f:
        (share,) = struct.unpack_from("<Q", f.read(72), 16)
    with open(host("/sys/block/mmcblk0/device/cid")) as f:
        cid = f.read(32).strip()

    def block(name, slot, card=cid):
        return {"name": name, "slot": slot, "cid": card, "path": FOLDER, "share": float(share), "start": 0,
                "size": SLOT_SIZE}

    def plant(name, fields, source=None):
        path = host(FOLDER + "/" + name)
        if source is not None:
            os.rename(host(FOLDER + "/" + source), path)
        else:
            with open(path, "wb") as f:
                f.truncate(SLOT_SIZE)
        if fields is not None:
            with open(path, "r+b") as f:
                f.seek(repair_block.BLOCK_OFFSET)
                f.write(repair_block.build(fields))

    plant("20260101_000000_NOR.mp4", block("20260101_000000_NOR.mp4", 0), "00000000_000000.dat")
    plant("lost.mp4", block("20260101_000100_NOR.mp4", 1), "00000000_000001.dat")
    plant("other_card.mp4", block("other_card.mp4", 7, OTHER_CID))
    plant("no_block.mp4", None)
    plant("far_slot.mp4", block("far_slot.mp4", 1000000))
    plant("escape.mp4", block("../EVT/x", 8))
    os.remove(host(FOLDER + "/00000000_000005.dat"))
    for path in ("/mnt/sdcard/SNP/notes.txt", "/mnt/sdcard/FTP/upload.bin", "/mnt/sdcard/DRV/extra.drv"):
        with open(host(path), "w") as f:
            f.write("kept")


if __name__ == "__main__":
    main()
