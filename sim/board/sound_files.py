#!/usr/bin/python3
"""Writes the device's warning and guide sounds into a board root.

The repository carries no audio: every WAV file that kora7's sound table can
name is generated here, below <root>/kora7/res/sound/ ("WARN/" or "GUIDE/",
then the language folder where there is one; the factory test's two files
beside them). Each file is 16-bit signed
little-endian mono at 22050 Hz, the format the device mixes without
conversion, and holds a tone of its own (its own pitch and length between
0.3 and 1 s), so a test that reads the played sound can tell which file it
came from.

usage: sound_files.py ROOT        (layout-root imports write_sounds)
"""
import math
import os
import sys
import wave

RATE = 22050
AMPLITUDE = 20000

LANGUAGES = ["en", "ko", "zh", "es", "ja", "pt", "ru", "he", "fr", "th"]

# The factory test's tone and language prompt, beside the folders.
FACTORY_SOUNDS = ["khz_one.wav", "1001.wav"]


def sound_files():
    """Every file below kora7/res/sound/ that the sound table can name."""
    warn = []
    # Chosen by a warning's WarningSound byte (1, 2) or fixed.
    warn += ["%04d.wav" % n for n in (1000, 1001, 1010, 1020, 1021, 1025, 1030, 1031,
                                      2000, 2001, 2010, 2011, 2020, 2021)]
    # The language's own recordings (any other WarningSound value).
    for language in LANGUAGES:
        warn += ["%s/%04d.wav" % (language, n) for n in (1000, 1020, 1021, 1030, 2000, 2010, 2020)]
    # WarningSound 4 with English.
    warn += ["en/hindi/%04d.wav" % n for n in (1000, 1020, 1030, 2000, 2010, 2020)]
    # The fleet format 7 variants.
    warn += ["ko/%04d.wav" % n for n in (1002, 1011, 1032, 997, 9061)]
    # Absence and camera-blocked sounds by their own settings.
    warn += ["0997.wav", "0998.wav", "9060.wav", "9061.wav", "ru/3000.wav", "ru/3010.wav"]
    # Fixed prompts.
    warn += ["%04d.wav" % n for n in (1, 10, 5050, 6020, 6040, 9000, 9010, 9050)]
    guide = ["EN/%04d.wav" % n for n in (5000, 5010, 5020, 5030, 5040, 6000, 6010, 6030, 7000, 7010)]
    return ["WARN/" + name for name in warn] + ["GUIDE/" + name for name in guide] + FACTORY_SOUNDS


def tone(index):
    """The samples of file number `index`: a sine of a whole number of
    samples per period (so one period repeats exactly), 0.3 to 1 s long."""
    period = 20 + index  # 1102 Hz for the first file, lower for later ones (names_by_period)
    one = b"".join(
        int(round(AMPLITUDE * math.sin(2 * math.pi * (k + 0.25) / period))).to_bytes(2, "little", signed=True)
        for k in range(period))
    seconds = 0.3 + (index * 37 % 71) / 100.0
    periods = max(1, int(seconds * RATE) // period)
    return one * periods


def write_wav(path, frames):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with wave.open(path, "wb") as out:
        out.setnchannels(1)
        out.setsampwidth(2)
        out.setframerate(RATE)
        out.writeframes(frames)


def numbered_files():
    """(index, name) of every file: the index chooses its tone."""
    return list(enumerate(sorted(set(sound_files()))))


def names_by_period():
    """The file (below kora7/res/sound/) of each tone's period in samples:
    what a listener to the played sound uses to tell the files apart."""
    return {20 + index: name for index, name in numbered_files()}


def write_sounds(root):
    """Writes every sound file that is not there yet."""
    base = os.path.join(root, "kora7", "res", "sound")
    for index, name in numbered_files():
        path = os.path.join(base, name)
        if not os.path.exists(path):
            write_wav(path, tone(index))


def main():
    if len(sys.argv) != 2:
        sys.stderr.write(__doc__)
        return 2
    write_sounds(os.path.abspath(sys.argv[1]))
    return 0


if __name__ == "__main__":
    sys.exit(main())
