#!/usr/bin/python3
"""Checks a Geotab configuration text (standard input) against the exchanged
keys as documented: groups and keys in exactly this order, each of its kind
(i: integer, b: true/false, s: text), nothing else. Prints "ok" or what
differs (exit 1).
"""
import json
import sys

WARNING = [("Enable", "i"), ("Vibration", "i"), ("WarningSound", "i"), ("Sensitivity", "i")]

EXPECTED = [
    ("DSM", [
        ("SoundLevel", "i"), ("Noface_enable", "i"), ("TestMode", "b"), ("CalibrationRange", "i"),
        ("TimeoutFeature", "b"), ("WorkingSpeedType", "i"),
        ("WorkingSpeed", "i"), ("FillOut", "i"), ("WorkingSpeedDrow", "i"), ("FillOutDrow", "i"),
        ("WorkingSpeedDist", "i"), ("FillOutDist", "i"), ("WorkingSpeedYawn", "i"), ("FillOutYawn", "i"),
        ("WorkingSpeedPhone", "i"), ("FillOutPhone", "i"), ("WorkingSpeedSmoke", "i"), ("FillOutSmoke", "i"),
        ("drow_vibration_on", "i"), ("drow_vibration_off", "i"), ("dist_vibration_on", "i"),
        ("dist_vibration_off", "i"), ("yawn_vibration_on", "i"), ("yawn_vibration_off", "i"),
        ("phone_vibration_on", "i"), ("phone_vibration_off", "i"), ("smoke_vibration_on", "i"),
        ("smoke_vibration_off", "i"), ("seatbelt_vibration_on", "i"), ("seatbelt_vibration_off", "i"),
        ("Drowsiness", WARNING), ("Distraction", WARNING), ("Phone", WARNING), ("Smoking", WARNING),
        ("Yawning", WARNING[:3]),
        ("Seatbelt", [("Enable", "i"), ("WarningSound", "i"), ("DriverPos", "i")]),
    ]),
    ("DVR", [
        ("Timezone", "s"), ("DrivingLog", "b"), ("VoiceRecording", "b"), ("GSensorSensitivity", "i"),
        ("RecordRatio", "i"), ("Osd", "b"), ("RecordPreTime", "i"), ("RecordPostTime", "i"),
        ("RecBitrate", "i"), ("RecResolution", "i"),
    ]),
    ("Miscellaneous", [
        ("VideoOutFormat", "i"), ("InformationDisplay", "b"), ("MirrorDisplay", "b"), ("Camerablock", "i"),
        ("Snapshot_option", "i"), ("Snapshot", "b"), ("Snapshot_distraction", "b"), ("Snapshot_notlisted", "b"),
        ("Snapshot_phone", "b"), ("Snapshot_smoking", "b"), ("Snapshot_yawn", "b"), ("speed_limit", "i"),
        ("limit_fillout", "i"), ("vclip_osd", "b"), ("cam_blk_vibration", "i"), ("cam_blk_vibration_on", "i"),
        ("cam_blk_vibration_off", "i"), ("drow_vibration", "i"), ("drow_vibration_on", "i"),
        ("drow_vibration_off", "i"), ("cam_blk_sound", "i"), ("absence_alarm_sound", "i"),
    ]),
]


def check(pairs, expected, where):
    names = [name for name, _ in pairs]
    wanted = [name for name, _ in expected]
    if names != wanted:
        return ["%s: keys %s, expected %s" % (where, names, wanted)]
    errors = []
    for (name, value), (_, kind) in zip(pairs, expected):
        path = where + "." + name
        if isinstance(kind, list):
            if not isinstance(value, list):
                errors.append("%s: not an object" % path)
            else:
                errors += check(value, kind, path)
        elif kind == "b" and not isinstance(value, bool):
            errors.append("%s: not a bool" % path)
        elif kind == "i" and (isinstance(value, bool) or not isinstance(value, int)):
            errors.append("%s: not an integer" % path)
        elif kind == "s" and not isinstance(value, str):
            errors.append("%s: not a text" % path)
    return errors


def main():
    text = sys.stdin.read()
    if any(c in text for c in " \n\t\r"):
        print("not compact")
        return 1
    pairs = json.loads(text, object_pairs_hook=lambda items: items)
    errors = check(pairs, EXPECTED, "$")
    print("\n".join(errors) if errors else "ok")
    return 1 if errors else 0


if __name__ == "__main__":
    sys.exit(main())
