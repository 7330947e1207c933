#!/usr/bin/python3
"""An independent reader of the FMS link's frames: one hex frame a line on
stdin, one JSON object a line on stdout with its fields and whether its
sum check (or CRC) holds."""
import binascii
import json
import struct
import sys


def check(frame, first, last, at):
    return (sum(frame[first:last + 1]) + frame[at]) % 256 == 0


def crc16(data):
    """CRC-16/CCITT-FALSE: the standard library's CRC-CCITT from 0xFFFF."""
    return binascii.crc_hqx(bytes(data), 0xFFFF)


def status(f):
    (head, speed, _, events, driver, rec, pos, lat, lon, diag, year, month, day, hour, minute, second, gsensor,
     one, _, csum, end) = struct.unpack('>4sB3sB10sBBiiBHBBBBBBB5sBc', f)
    return {'kind': 'status', 'head': head.decode(), 'speed': speed, 'events': events,
            'driver': driver.rstrip(b'\0').decode(), 'rec': rec, 'pos': pos, 'lat': lat, 'lon': lon, 'diag': diag,
            'time': [year, month, day, hour, minute, second], 'gsensor': gsensor, 'one': one,
            'sum_ok': check(f, 1, 43, 44), 'end': end.decode()}


def settings(f):
    fields = struct.unpack_from('>3sB11BH5B3B2BBB', f, 0)
    names = [f[29 + 10 * i:39 + 10 * i].rstrip(b'\0').decode() for i in range(20)]
    return {'kind': 'settings', 'head': fields[0].decode(), 'len': fields[1], 'bytes4_14': list(fields[2:13]),
            'year': fields[13], 'time': list(fields[14:19]), 'version': list(fields[19:22]),
            'micom': list(fields[22:24]), 'flags27': fields[24], 'faces': fields[25], 'names': names,
            'speeds': list(f[229:234]), 'sum_ok': check(f, 1, 233, 234), 'end': chr(f[235])}


def config(f):
    return {'kind': 'config', 'head': f[0:3].decode(), 'len': f[3], 'bytes': list(f[4:95]),
            'year': struct.unpack_from('>H', f, 95)[0], 'time': list(f[97:102]), 'version': list(f[102:105]),
            'sum_ok': check(f, 1, 138, 139), 'end': chr(f[140])}


def tack(f):
    head, kind, length, msg, cmd, z1, result, z2, crc = struct.unpack('<HBHHBBBBH', f)
    return {'kind': 'tack', 'head': head, 'type': kind, 'len': length, 'id': msg, 'cmd': cmd, 'result': result,
            'crc_ok': crc == crc16(f[:11])}


def snapshot(f):
    _, _, kind, four, length, index, size, count = struct.unpack_from('>2sBBBHBHB', f, 0)
    return {'kind': 'snapshot', 'code': kind, 'four': four, 'len': length, 'index': index, 'size': size,
            'count': count, 'data': f[11:11 + length].hex(), 'sum_ok': check(f, 11, 10 + length, 11 + length),
            'end': chr(f[-1]), 'total': len(f)}


def clip(f):
    (_, _, events, year, month, day, hour, minute, second, lat, lon, serial, speed, driver, length, size, index,
     count) = struct.unpack_from('>2sBBHBBBBBii15sB10sIIBB', f, 0)
    return {'kind': 'clip', 'events': events, 'time': [year, month, day, hour, minute, second], 'lat': lat,
            'lon': lon, 'serial': serial.decode(), 'speed': speed, 'driver': driver.rstrip(b'\0').decode(),
            'len': length, 'size': size, 'index': index, 'count': count,
            'sum_ok': check(f, 55, 54 + length, 55 + length), 'end': chr(f[-1])}


def relay(f):
    length = struct.unpack_from('<H', f, 3)[0]
    return {'kind': 'relay', 'type': chr(f[2]), 'len': length, 'data': f[5:5 + length].hex(),
            'sum_ok': check(f, 1, 4 + length, 5 + length), 'end': chr(f[-1])}


def main():
    for line in sys.stdin:
        f = bytes.fromhex(line.strip())
        if f[:4] == b'[yAX':
            out = status(f)
        elif f[:3] == b'[yT':
            out = settings(f)
        elif f[:3] == b'[xd':
            out = config(f)
        elif f[:2] == b'\xaa\x55':
            out = tack(f)
        elif f[:3] == b'Zy\x02':
            out = snapshot(f)
        elif f[:3] == b'Zy\x04':
            out = clip(f)
        elif f[:2] == b'[y':
            out = relay(f)
        else:
            out = {'kind': 'unknown'}
        print(json.dumps(out))


if __name__ == '__main__':
    main()
