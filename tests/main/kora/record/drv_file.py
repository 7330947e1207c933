#!/usr/bin/python3
"""Reads a driving-data file or its flash index independently of the
device's code (struct for the fields, binascii for the CRC) and prints what
it holds as JSON.

  drv_file.py file PATH             main header, block table, blocks, records
  drv_file.py index PATH            the 78-byte index at the start of PATH
  drv_file.py write-index PATH FILE POSITION BLOCKS [bad-crc]
                                    writes an index there (the bytes after
                                    it are kept)
"""
import binascii
import json
import struct
import sys

MAIN_SIZE = 583
TABLE_HEADER = 583
TABLE = 655
ENTRY = struct.Struct("<IhBI")
BLOCK_HEADER = struct.Struct("<4sIhBIhBBI64s")
RECORD_SIZE = 120
RECORD = struct.Struct("<BHBBBBBBBBdd16sIhBHB2s3hBB33sBB2sH18s")
INDEX = struct.Struct("<III64sH")
assert ENTRY.size == 11 and BLOCK_HEADER.size == 87 and RECORD.size == RECORD_SIZE and INDEX.size == 78


def text(raw):
    return raw.split(b"\0", 1)[0].decode("latin-1")


def main_header(raw):
    return {
        "magic": raw[0:4].hex(),
        "byte4": raw[4],
        "byte5": raw[5],
        "mac": text(raw[6:70]),
        "version": text(raw[70:102]),
        "serial": text(raw[102:134]),
        "zeros_134": not any(raw[134:262]),
        "model": text(raw[262:326]),
        "model_tail_zero": not any(raw[262 + len(text(raw[262:326])):326]),
        "byte326": raw[326],
        "tail_zero": not any(raw[327:MAIN_SIZE]),
    }


def record(raw):
    (speed, rpm, drowsy, distracted, phone, smoking, seatbelt, recording, gps_valid, satellites, lat, lon,
     gps_words, time, offset, daylight, millis, impact, zero53, gx, gy, gz, status, ignition, zero63, thermal,
     volts, zero98, snr, zero102) = RECORD.unpack(raw)
    return {
        "speed": speed, "rpm": rpm, "drowsy": drowsy, "distracted": distracted, "phone": phone,
        "smoking": smoking, "seatbelt": seatbelt, "recording": recording, "gps_valid": gps_valid,
        "satellites": satellites, "lat": lat, "lon": lon, "gps_words": gps_words.hex(), "time": time,
        "offset": offset, "daylight": daylight, "ms": millis, "impact": impact, "gx": gx, "gy": gy, "gz": gz,
        "status": status, "ignition": ignition, "thermal": thermal, "volts": volts, "snr": snr,
        "zeros_ok": not any(zero53 + zero63 + zero98 + zero102),
    }


def read_file(path):
    with open(path, "rb") as f:
        data = f.read()
    out = {"size": len(data), "main": main_header(data[:MAIN_SIZE])}
    table_header = data[TABLE_HEADER:TABLE]
    count = struct.unpack_from("<I", table_header, 4)[0]
    out["table_magic"] = table_header[0:4].hex()
    out["table_count"] = count
    out["table_header_tail_zero"] = not any(table_header[8:])
    entries, blocks = [], []
    for n in range(min(count, 56)):
        start, offset, daylight, position = ENTRY.unpack_from(data, TABLE + 11 * n)
        entries.append({"start": start, "offset": offset, "daylight": daylight, "position": position})
        (magic, s_sec, s_off, s_dst, e_sec, e_off, e_dst, rate, records, tail) = BLOCK_HEADER.unpack_from(
            data, position)
        first = position + BLOCK_HEADER.size
        blocks.append({
            "magic": magic.decode("latin-1"), "start": s_sec, "start_offset": s_off, "start_daylight": s_dst,
            "end": e_sec, "end_offset": e_off, "end_daylight": e_dst, "rate": rate, "count": records,
            "tail_zero": not any(tail), "position": position, "end_position": first + RECORD_SIZE * records,
            "records": [record(data[first + RECORD_SIZE * i:first + RECORD_SIZE * (i + 1)])
                        for i in range(records) if first + RECORD_SIZE * (i + 1) <= len(data)],
        })
    out["entries"] = entries
    out["blocks"] = blocks
    return out


def read_index(path):
    with open(path, "rb") as f:
        raw = f.read(78)
    file_index, position, blocks, zeros, crc = INDEX.unpack(raw)
    return {"file": file_index, "position": position, "blocks": blocks, "zeros": not any(zeros),
            "crc_ok": crc == binascii.crc_hqx(raw[:76], 0xFFFF)}


def write_index(path, file_index, position, blocks, bad_crc=False):
    raw = struct.pack("<III64s", file_index, position, blocks, bytes(64))
    crc = binascii.crc_hqx(raw, 0xFFFF) ^ (1 if bad_crc else 0)
    with open(path, "r+b") as f:
        f.write(raw + struct.pack("<H", crc))


def main():
    if len(sys.argv) >= 6 and sys.argv[1] == "write-index":
        write_index(sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5]),
                    len(sys.argv) > 6 and sys.argv[6] == "bad-crc")
        return
    if len(sys.argv) != 3 or sys.argv[1] not in ("file", "index"):
        sys.exit(__doc__)
    reader = read_file if sys.argv[1] == "file" else read_index
    json.dump(reader(sys.argv[2]), sys.stdout)


if __name__ == "__main__":
    main()
