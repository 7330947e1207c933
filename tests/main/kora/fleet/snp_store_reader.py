#!/usr/bin/python3
"""An independent reader of the SD-card snapshot store: given the storage
files, prints the header, the file information and every stored record
(oldest first, following the ring from the read position) as JSON."""
import json
import struct
import sys

FIRST_RECORD = 25
BLOCK = 187


def main():
    files = [open(path, 'rb').read() for path in sys.argv[1:]]
    file_size = struct.unpack_from('<I', files[0], 7)[0]
    capacity = file_size * len(files)

    def read(position, length):
        out = b''
        while len(out) < length:
            if position >= capacity:
                position = position - capacity + FIRST_RECORD
            index, offset = divmod(position, file_size)
            take = min(length - len(out), file_size - offset)
            out += files[index][offset:offset + take].ljust(take, b'\0')
            position += take
        return out, position

    magic, version, fmt, count_files, size = struct.unpack_from('<4sBBBI', files[0], 0)
    info_magic, write_pos, read_pos, count = struct.unpack_from('<4sIIH', files[0], 11)
    records = []
    position = read_pos
    for _ in range(count):
        head, position = read(position, 8)
        descriptor, blocks = struct.unpack('<4sI', head)
        body, position = read(position, blocks * BLOCK + 2)
        out_blocks = []
        for i in range(blocks):
            b = body[i * BLOCK:(i + 1) * BLOCK]
            (y, four, rec_count, seq, event, year, month, day, hour, minute, second, lat, lon, serial, speed, unit,
             driver, idx_hi, cnt_hi, zero, data_len, jpeg_size, idx, cnt) = struct.unpack_from(
                 '<BBHHBHBBBBBii15sBB10sBBBBIBB', b, 0)
            out_blocks.append({'event': event, 'year': year, 'time': [month, day, hour, minute, second],
                               'lat': lat, 'lon': lon, 'serial': serial.rstrip(b'\0').decode(),
                               'speed': speed, 'unit': unit, 'driver': driver.rstrip(b'\0').decode(),
                               'index': idx + 256 * idx_hi, 'count': cnt + 256 * cnt_hi, 'len': data_len,
                               'jpeg': jpeg_size, 'data': b[59:59 + data_len].hex(),
                               'counts': [rec_count, seq], 'y4': [y, four]})
        stored_sum = struct.unpack_from('<H', body, blocks * BLOCK)[0]
        records.append({'descriptor': descriptor.decode(), 'blocks': out_blocks,
                        'sum_ok': stored_sum == sum(body[:blocks * BLOCK]) % 65536})
    print(json.dumps({'header': [magic.decode(), version, fmt, count_files, size],
                      'info': [info_magic.decode(), write_pos, read_pos, count], 'records': records}))


if __name__ == '__main__':
    main()
