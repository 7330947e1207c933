#!/usr/bin/python3
"""The ZodiTech packet text: "$," then fourteen comma-separated fields, then
",#". split() cuts one packet into its fields and checks each one as the
server would; run as a program it checks the packets given as arguments
(or one per line on standard input) and prints one JSON object per packet.

Fields: terminal id, date, time, latitude, longitude, speed, course,
satellites, resend, kind, two reserved, spare, event text.
"""
import datetime
import json
import re
import sys

FIELD_NAMES = ["terminal", "date", "time", "latitude", "longitude", "speed", "course",
               "satellites", "resend", "kind", "reserved1", "reserved2", "spare", "event"]
EVENT_CODES = ["DMSFD", "DMSDD", "DMSDCU", "DMSDS", "DMSYAW"]


class PacketError(ValueError):
    pass


def _position(text, letters, max_degrees, name):
    match = re.fullmatch(r"([%s])(\d+)\.(\d{4})" % letters, text)
    if not match:
        raise PacketError("%s %r is not %s followed by ddmm.mmmm" % (name, text, "/".join(letters)))
    whole = int(match.group(2))
    degrees, minutes = divmod(whole, 100)
    minutes += int(match.group(3)) / 10000.0
    if degrees > max_degrees or minutes >= 60:
        raise PacketError("%s %r is out of range" % (name, text))
    value = degrees + minutes / 60.0
    return -value if match.group(1) in "SW" else value


def split(packet):
    """The fields of one packet text as a dict; PacketError when it is not
    a well-formed ZodiTech packet."""
    if not packet.startswith("$,") or not packet.endswith(",#"):
        raise PacketError("packet does not run from '$,' to ',#'")
    fields = packet[2:-2].split(",")
    if len(fields) != 14:
        raise PacketError("%d fields instead of 14" % len(fields))
    f = dict(zip(FIELD_NAMES, fields))
    if not re.fullmatch(r"\d{8}", f["terminal"]):
        raise PacketError("terminal id %r is not 8 digits" % f["terminal"])
    try:
        stamp = datetime.datetime.strptime(f["date"] + f["time"], "%Y%m%d%H%M%S")
    except ValueError:
        raise PacketError("date/time %r %r invalid" % (f["date"], f["time"]))
    if len(f["date"]) != 8 or len(f["time"]) != 6:
        raise PacketError("date/time %r %r not 8 and 6 digits" % (f["date"], f["time"]))
    f["latitude_degrees"] = _position(f["latitude"], "NS", 90, "latitude")
    f["longitude_degrees"] = _position(f["longitude"], "EW", 180, "longitude")
    for name, width in (("speed", 3), ("course", 3), ("satellites", 2)):
        if not re.fullmatch(r"\d{%d,}" % width, f[name]):
            raise PacketError("%s %r is not %d digits" % (name, f[name], width))
    if f["resend"] not in ("0", "1"):
        raise PacketError("resend %r" % f["resend"])
    if f["kind"] != "7" or f["reserved1"] != "0" or f["reserved2"] != "0" or f["spare"] != "":
        raise PacketError("fixed fields %r" % fields[9:13])
    event = f["event"]
    f["type"] = "status"
    if event.startswith("@DRVID@"):
        f["type"] = "driver"
        f["driver"] = event[len("@DRVID@"):]
        if not f["driver"] or "@" in f["driver"]:
            raise PacketError("driver field %r" % event)
    elif event:
        match = re.fullmatch(r"@([A-Z]+)@([^@/]+)@", event)
        if not match or match.group(1) not in EVENT_CODES:
            raise PacketError("event field %r" % event)
        clip = match.group(2)
        expected = "%s-%s-%s-1.mp4" % (f["terminal"], f["date"], f["time"])
        if clip != expected:
            raise PacketError("clip %r is not %r" % (clip, expected))
        f["type"] = "event"
        f["code"] = match.group(1)
        f["clip"] = clip
    f["stamp"] = stamp.strftime("%Y-%m-%d %H:%M:%S")
    return f


def main():
    packets = sys.argv[1:] or [line.rstrip("\n") for line in sys.stdin if line.strip()]
    ok = True
    for packet in packets:
        try:
            print(json.dumps(split(packet), sort_keys=True))
        except PacketError as error:
            ok = False
            print(json.dumps({"error": str(error), "packet": packet}))
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
