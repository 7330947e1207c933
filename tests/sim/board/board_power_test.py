"""A board root run again starts from the box's power-on state
(sim/board/board_power.py): what a run left in its volatile device files
goes, what a box keeps across a power cycle stays, and the next run's
account opens with none of the last run's LEDs, Wi-Fi power or watchdog
kicks."""
import os
import tempfile
import unittest

import board_account
import board_power

# What a kept root holds after a run: file under the root -> its text.
LEFT_BY_A_RUN = {
    # The device lit the green LED, powered the Wi-Fi module, shook the
    # G-sensor and kicked the watchdog 40 times.
    "dev/vexar": board_power.VEXAR_STATE + "0x40084D0A 0x00000001 0x00000000\n0x40044D0B 0x00000001\n"
                                           "0x400C4D04 0x00000000 0x00000000 0x00000180\n",
    "dev/watchdog": "timeout 15\nkicks 40 at 0.250\n",
    "dev/disp": "layer 0 enabled\n",
    "sys/class/misc/vexar/run": "run\n",
    "sys/class/leds/vibrator/trigger": "timer\n",
    "sys/class/gpio_sw/PB15/data": "1\n",
    "sys/module/8188eu/refcnt": "0\n",
    ".board/can/can0/operstate": "up\n",
    ".board/loop0": "/work/root/slave.img\n",
    "tmp/IPC_DSM": "",
    "tmp/res/web/camera_image.jpg": "jpeg",
    "opt/kora7/bin/kora7": "half of an update",
}
# What a box keeps across a power cycle.
KEPT = {
    "dev/mtd1": "serial",
    "dev/mmcblk0p1": "card",
    "mnt/sdcard/NOR/20260101_000000_NOR.mp4": "clip",
    ".board/clock-offset": "3600\n",
    ".board/mac-addresses": "eth0 02:00:00:00:00:01\n",
    ".board/micom-firmware.bin": "firmware",
    "sys/devices/vexar_device.20/misc/vexar/mcuid": "01\n",
    "sys/module/.keep": "",
}
STALE = ("LEDs:", "Wi-Fi:", "watchdog:")


class PowerOnTest(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.TemporaryDirectory()
        self.root = os.path.join(self.folder.name, "root")
        for path, text in list(LEFT_BY_A_RUN.items()) + list(KEPT.items()):
            self.write(path, text)
        # The card mounted (vfat) and a system side's image mounted on /opt
        # (ext2, unpacked there until its unmount writes it back), as a run
        # cut short leaves the mount table.
        self.write("proc/mounts", "%s/dev/mmcblk0p1 %s/mnt/sdcard vfat rw 0 0\n"
                                  "%s/dev/loop0 %s/opt ext2 rw 0 0\n" % ((self.root,) * 4))

    def tearDown(self):
        self.folder.cleanup()

    def path(self, name):
        return os.path.join(self.root, name)

    def write(self, name, text):
        os.makedirs(os.path.dirname(self.path(name)), exist_ok=True)
        with open(self.path(name), "w") as f:
            f.write(text)

    def read(self, name):
        with open(self.path(name)) as f:
            return f.read()

    def account_lines(self):
        """What the account tells of the board's files within 20 s of a
        start at which kora7 has not written any of them yet."""
        account = board_account.Account(self.root, started=0.0)
        return [line for now in (0.5, 20.0) for line in account.poll(now)]

    def test_a_root_as_a_run_left_it_opens_the_next_account_with_stale_lines(self):
        told = self.account_lines()
        for what in ("LEDs: green", "Wi-Fi: module on", "watchdog: no kick for 15 s"):
            self.assertTrue(any(what in line for line in told), told)

    def test_the_power_on_state_replaces_what_the_run_left(self):
        board_power.power_on(self.root)
        for name, (text, mode) in board_power.POWER_ON_FILES.items():
            self.assertEqual(self.read(name), text, name)
            self.assertEqual(os.stat(self.path(name)).st_mode & 0o777, mode, name)
        for gone in ("sys/module/8188eu", ".board/can", ".board/loop0", "tmp/IPC_DSM",
                     "tmp/res/web/camera_image.jpg", "opt/kora7"):
            self.assertFalse(os.path.lexists(self.path(gone)), gone)
        # The folders stay: the layout's, and the mount points.
        for folder in ("tmp/res/web", "sys/module", "opt"):
            self.assertTrue(os.path.isdir(self.path(folder)), folder)
        for name, text in KEPT.items():
            self.assertEqual(self.read(name), text, name)
        self.assertEqual([line for line in self.account_lines() if line.split("  ", 1)[1].startswith(STALE)], [])

    def test_a_mount_point_outside_the_root_is_left_alone(self):
        elsewhere = os.path.join(self.folder.name, "elsewhere")
        os.makedirs(elsewhere)
        with open(os.path.join(elsewhere, "file"), "w") as f:
            f.write("not the board's")
        self.write("proc/mounts", "%s/dev/loop0 %s ext2 rw 0 0\n%s/dev/loop0 %s/.. ext2 rw 0 0\n"
                   "%s/dev/loop0 %s ext2 rw 0 0\n" % (self.root, elsewhere, self.root, self.root, self.root, self.root))
        board_power.power_on(self.root)
        self.assertTrue(os.path.exists(os.path.join(elsewhere, "file")))
        self.assertTrue(os.path.exists(self.path("dev/mtd1")))

    def test_a_mount_point_with_an_escaped_name(self):
        self.write("opt/side b/file", "unpacked")
        self.write("proc/mounts", "%s/dev/loop0 %s/opt/side\\040b ext2 rw 0 0\n" % (self.root, self.root))
        board_power.power_on(self.root)
        self.assertEqual(os.listdir(self.path("opt/side b")), [])


if __name__ == "__main__":
    unittest.main()
