#!/usr/bin/python3
"""An independent member of the simulated CAN bus, written from the kernel's
record layouts only: it binds a Unix datagram socket in the bus folder,
says "ready", sends the frames named on its command line to every other
member, then prints each record it receives until it has the number asked
for.

    can_bus_member.py BUS_FOLDER RECEIVE_COUNT [ID#HEX | ID##HEX ...]

"ID#HEX" is a classic frame (struct can_frame, 16 bytes), "ID##HEX" a CAN FD
frame (struct canfd_frame, 72 bytes); an identifier of more than three hex
digits gets the extended-frame flag, as cansend does. Received records are
printed as "rx SIZE ID LEN HEXDATA" (ID with its flag bits, hex).
"""
import os
import socket
import struct
import sys

CAN_EFF_FLAG = 0x80000000
CAN_FRAME = struct.Struct("<IBBBB8s")      # can_id, len, __pad, __res0, len8_dlc, data[8]
CANFD_FRAME = struct.Struct("<IBBBB64s")   # can_id, len, flags, __res0, __res1, data[64]


def record(text):
    fd = "##" in text
    ident, data = text.split("##" if fd else "#", 1)
    can_id = int(ident, 16)
    if len(ident) > 3:
        can_id |= CAN_EFF_FLAG
    payload = bytes.fromhex(data)
    layout = CANFD_FRAME if fd else CAN_FRAME
    return layout.pack(can_id, len(payload), 0, 0, 0, payload)


def members(bus, own):
    for name in sorted(os.listdir(bus)):
        path = os.path.join(bus, name)
        if name.startswith("member-") and path != own:
            yield path


def main():
    bus, count, frames = sys.argv[1], int(sys.argv[2]), sys.argv[3:]
    own = os.path.join(bus, "member-py-%d" % os.getpid())
    sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    sock.bind(own)
    try:
        print("ready", flush=True)
        for text in frames:
            data = record(text)
            for path in members(bus, own):
                sock.sendto(data, path)
        for _ in range(count):
            data = sock.recv(128)
            layout = CANFD_FRAME if len(data) == CANFD_FRAME.size else CAN_FRAME
            if len(data) != layout.size:
                print("bad record of %d bytes" % len(data), flush=True)
                continue
            can_id, length, _, _, _, payload = layout.unpack(data)
            print("rx %d %x %d %s" % (len(data), can_id, length, payload[:length].hex()), flush=True)
    finally:
        os.unlink(own)


if __name__ == "__main__":
    main()
