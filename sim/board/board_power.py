#!/usr/bin/python3
"""The board's power-on state. A box starts from it at every boot: its
board driver (the LED pair, the Wi-Fi module's power, the G-sensor, the
camera signals), the watchdog, the display, the vibration motor and the
GPIOs, the loaded kernel modules, the mount table, the loop device, the
CAN interfaces the serial adapter made and /tmp (memory) hold nothing of
the run before. What the box keeps across a power cycle stays: flash, NAND,
the system sides, the card, the settings, the clock, the micro-controller's
firmware, the hardware addresses and identity files (mcuid, camid, the DIP
switches, the card slot).

layout-root lays the files out with it; run-board sets it at every start of
a board (a kept root run again, a reboot), and run-scenario before its
account first reads the root, which it does before run-board runs.

usage: board_power.py ROOT
"""
import os
import re
import shutil
import sys
import tempfile

# The board driver's state file as the board starts: what its read requests
# return and the last words its write requests sent (platform/vexar_state.h).
# The camera detection flags (request 'M' 8) say "no camera" until a
# simulated camera announces itself; the G-sensor is at rest; nothing the
# device wrote (the LED pair, the Wi-Fi module's power ...) is there.
VEXAR_STATE = """\
# board driver "vexar": <request> <words>, or i2c <bus> <addr> <reg> <value>
0x80044D08 0x00000000
0x80044D09 0x00000000
0x80044D0D 0x00000000
# G-sensor (chip 1 at I2C bus 3, address 0x30): x, y, z at rest, 1 g on z
i2c 3 0x30 0x00 0x03
0x400C4D04 0x00000000 0x00000000 0x00000080
"""

MOUNT_TABLE = "proc/mounts"
# Path under the root -> (text at power-on, mode).
POWER_ON_FILES = {
    # Device nodes served by the platform stand-ins.
    "dev/vexar": (VEXAR_STATE, 0o600),
    "dev/ion": ("", 0o600),
    "dev/g2d": ("", 0o600),
    "dev/disp": ("", 0o600),
    "dev/fb0": ("", 0o600),
    # The hardware watchdog (platform/watchdog_node.h): its time-out; each
    # kick adds its "kicks" line.
    "dev/watchdog": ("timeout 15\n", 0o600),
    # The board driver's run switch, which the device sets at its start.
    "sys/class/misc/vexar/run": ("", 0o644),
    # The vibration motor (an LED-class device) and the speaker amplifier's
    # GPIO: plain files that the executor writes for the device.
    "sys/class/leds/vibrator/trigger": ("none\n", 0o644),
    "sys/class/leds/vibrator/delay_on": ("0\n", 0o644),
    "sys/class/leds/vibrator/delay_off": ("0\n", 0o644),
    "sys/class/leds/vibrator/invert": ("0\n", 0o644),
    "sys/class/gpio_sw/PH15/data": ("0\n", 0o644),
    # The GPIOs that the shut-down sets (PB14 always, PB15 before the power
    # request).
    "sys/class/gpio_sw/PB14/data": ("0\n", 0o644),
    "sys/class/gpio_sw/PB15/data": ("0\n", 0o644),
    "sys/class/input/input0/enable": ("0\n", 0o644),
    # The mount table: nothing mounted (the device mounts the card).
    MOUNT_TABLE: ("", 0o644),
}
# Folders whose entries go with the power: the loaded kernel modules
# (insmod; a test's ".keep" stays).
EMPTIED = ["sys/module"]
# What goes whole: the loop device's binding, the CAN interfaces the
# serial adapter's slcand made (their bus folders).
REMOVED = [".board/loop0", ".board/can"]


def write_atomically(path, text, mode):
    """Replaces the file at once: a watcher (the account) reads the old
    text or the new, never half of it."""
    os.makedirs(os.path.dirname(path), exist_ok=True)
    handle, temporary = tempfile.mkstemp(dir=os.path.dirname(path), prefix=".power-on.")
    try:
        with os.fdopen(handle, "w") as f:
            f.write(text)
        os.chmod(temporary, mode)
        os.replace(temporary, path)
    except BaseException:
        os.unlink(temporary)
        raise


def remove(path):
    if os.path.isdir(path) and not os.path.islink(path):
        shutil.rmtree(path)
    elif os.path.lexists(path):
        os.unlink(path)


def empty_tmp(root):
    """/tmp is memory: empty; the folders of tmp/res, which the layout
    made, stay."""
    tmp = os.path.join(root, "tmp")
    for name in os.listdir(tmp) if os.path.isdir(tmp) else []:
        if name != "res":
            remove(os.path.join(tmp, name))
    for folder, _, files in os.walk(os.path.join(tmp, "res")):
        for name in files:
            os.unlink(os.path.join(folder, name))


def empty_ext2_mount_points(root):
    """The simulated mount of an ext2 image unpacks its tree at the mount
    point and writes it back at the unmount: a mount the power ended left
    its tree there, which a box never wrote back. The card's folder (vfat)
    is the card itself and stays."""
    real_root = os.path.realpath(root)
    for line in (read_text(os.path.join(root, MOUNT_TABLE)) or "").splitlines():
        words = line.split()
        if len(words) < 3 or words[2] != "ext2":
            continue
        # The table's octal escapes (a space is \040).
        target = os.path.realpath(re.sub(r"\\([0-3][0-7]{2})", lambda m: chr(int(m.group(1), 8)), words[1]))
        if os.path.commonpath([real_root, target]) != real_root or target == real_root:
            continue
        for name in os.listdir(target) if os.path.isdir(target) else []:
            remove(os.path.join(target, name))


def read_text(path):
    try:
        with open(path, encoding="utf-8", errors="replace") as f:
            return f.read()
    except OSError:
        return None


def power_on(root):
    """Sets the root's volatile device state to the box's power-on state."""
    empty_ext2_mount_points(root)
    for path, (text, mode) in POWER_ON_FILES.items():
        write_atomically(os.path.join(root, path), text, mode)
    for folder in EMPTIED:
        full = os.path.join(root, folder)
        os.makedirs(full, exist_ok=True)
        for name in os.listdir(full):
            if not name.startswith("."):
                remove(os.path.join(full, name))
    for path in REMOVED:
        remove(os.path.join(root, path))
    empty_tmp(root)


def main(argv):
    if len(argv) != 2 or not os.path.isdir(os.path.join(argv[1], ".board")):
        print("usage: board_power.py ROOT (a laid-out board root)", file=sys.stderr)
        return 2
    power_on(os.path.abspath(argv[1]))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
