"""The device player (sim/devices/sim_devices.py) on a small board root:
real FIFOs for the input devices, the board driver's state file and a bound
datagram socket where the device's uevent listener would be."""
import json
import os
import socket
import stat
import struct
import subprocess
import tempfile
import time
import unittest
from unittest import mock

import sim_devices

VEXAR = """\
# board driver "vexar"
0x80044D08 0x00000001
0x80044D0D 0x00000001
i2c 3 0x30 0x00 0x03
0x400C4D04 0x00000000 0x00000000 0x00000080
"""


class LoadTest(unittest.TestCase):
    def test_a_list_is_taken_in_time_order(self):
        acts = sim_devices.load('[{"at": 20, "act": "ignition off"}, {"at": 10, "act": "button", "value": 3}]')
        self.assertEqual([act["at"] for act in acts], [10, 20])

    def test_what_is_no_devices_list_is_refused(self):
        cases = [
            ("{", "not JSON"),
            ('{"at": 1}', "not a list"),
            ('[{"at": 1, "act": "explode"}]', "act 1: not one of"),
            ('[{"act": "shock"}]', "act 1: \"at\" is no time"),
            ('[{"at": true, "act": "shock"}]', "act 1: \"at\" is no time"),
            ('[{"at": -1, "act": "shock"}]', "act 1: \"at\" is no time"),
            ('[{"at": 1, "act": "button", "value": 4}]', "act 1: a button is 1, 2 or 3"),
            ('[{"at": 1, "act": "heat", "value": 12.5}]', "act 1: heat is whole degrees"),
            ('[{"at": 1, "act": "heat", "value": 900}]', "act 1: heat is whole degrees"),
            (json.dumps([{"at": 1, "act": "shock"}] * (sim_devices.MAX_ACTS + 1)), "not a list of at most"),
        ]
        for text, message in cases:
            with self.subTest(text=text[:40]):
                with self.assertRaises(sim_devices.DeviceError) as caught:
                    sim_devices.load(text)
                self.assertIn(message, str(caught.exception))


class PlayTest(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.TemporaryDirectory()
        self.root = self.folder.name
        for folder in ("dev/input", ".board", "run"):
            os.makedirs(os.path.join(self.root, folder))
        for node in ("event0", "event1"):
            os.mkfifo(self.path("/dev/input/" + node), 0o600)
        with open(self.path("/dev/vexar"), "w") as f:
            f.write(VEXAR)
        os.chmod(self.path("/dev/vexar"), 0o600)
        patcher = mock.patch.dict(os.environ, {"KORA7_ROOT": self.root})
        patcher.start()
        self.addCleanup(patcher.stop)
        # The device's end of the input FIFOs, as the platform opens them.
        self.inputs = {node: os.open(self.path("/dev/input/" + node), os.O_RDWR | os.O_NONBLOCK)
                       for node in ("event0", "event1")}

    def tearDown(self):
        for fd in self.inputs.values():
            os.close(fd)
        self.folder.cleanup()

    def path(self, path):
        return self.root + path

    def play(self, acts, extra=()):
        with open(self.path("/.board/devices.json"), "w") as f:
            json.dump(acts, f)
        with mock.patch("sys.stdout"):
            self.assertEqual(sim_devices.main(["sim_devices", self.path("/.board/devices.json")] + list(extra)), 0)

    def log(self):
        with open(self.path("/.board/devices.log"), encoding="utf-8") as f:
            return [line.split(" ", 1)[1].rstrip("\n") for line in f]

    def records(self, node):
        """(type, code, value) of the records the device would read."""
        size = sim_devices.INPUT_RECORD.size
        try:
            data = os.read(self.inputs[node], 4096)
        except BlockingIOError:
            return []
        return [sim_devices.INPUT_RECORD.unpack_from(data, i)[2:] for i in range(0, len(data), size)]

    def vexar_words(self, request):
        return sim_devices.StateFile(self.path("/dev/vexar")).words(request)

    def test_buttons_and_heat_are_input_records(self):
        self.play([{"at": 0, "act": "button", "value": 3}, {"at": 0, "act": "heat", "value": 125}])
        # A press and its release, each closed by a report.
        self.assertEqual(self.records("event0"), [(0x04, 3, 1), (0, 0, 0), (0x04, 3, 0), (0, 0, 0)])
        self.assertEqual(self.records("event1"), [(0x03, 0x28, 125), (0, 0, 0)])
        self.assertEqual(self.log(), ["button 3 pressed", "heat 125 \u00b0C"])
        # The kernel's record size on this machine (struct input_event).
        self.assertEqual(sim_devices.INPUT_RECORD.size, struct.calcsize("@llHHi"))

    def test_a_shock_jumps_two_g_for_one_sample_and_the_rest_of_the_file_stays(self):
        seen = []
        sleep = time.sleep

        def look(seconds):
            if seconds == sim_devices.SHOCK_HOLD:
                seen.append(self.vexar_words(sim_devices.GSENSOR_REQUEST))
            sleep(0)

        with mock.patch.object(sim_devices.time, "sleep", side_effect=look):
            self.play([{"at": 0, "act": "shock"}])
        # Chip 1: 7.8 mg a count, so 2 g is 256 counts on top of the 1 g at rest.
        self.assertEqual(seen, [[0, 0, 0x80 + 256]])
        self.assertEqual(self.vexar_words(sim_devices.GSENSOR_REQUEST), [0, 0, 0x80])
        # Landed by renames (no temporary file left), with the file's mode;
        # comments and other lines kept.
        self.assertEqual(stat.S_IMODE(os.stat(self.path("/dev/vexar")).st_mode), 0o600)
        with open(self.path("/dev/vexar")) as f:
            text = f.read()
        self.assertIn('# board driver "vexar"', text)
        self.assertIn("i2c 3 0x30 0x00 0x03", text)
        self.assertFalse(os.path.exists(self.path("/dev/vexar.new")))
        self.assertEqual(self.log(), ["shock"])

    def test_the_camera_signal_is_lost_and_comes_back_as_it_was(self):
        self.play([{"at": 0, "act": "camera signal lost"}])
        self.assertEqual(self.vexar_words(sim_devices.SIGNAL_REQUEST), [0])
        self.assertEqual(self.vexar_words(0x80044D08), [1])
        with open(self.path("/dev/vexar"), "w") as f:
            f.write(VEXAR)
        self.play([{"at": 0, "act": "camera signal lost"}, {"at": 0, "act": "camera signal back"}])
        self.assertEqual(self.vexar_words(sim_devices.SIGNAL_REQUEST), [1])

    def test_ignition_off_is_a_platform_uevent(self):
        listener = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.addCleanup(listener.close)
        listener.bind(self.path("/run/kobject-uevent"))
        self.play([{"at": 0, "act": "ignition off"}])
        fields = listener.recv(4096).split(b"\0")
        self.assertTrue(fields[0].startswith(b"change@/devices/platform/"))
        self.assertIn(b"SUBSYSTEM=platform", fields)
        self.assertIn(b"POWEROFF=true", fields)
        self.assertEqual(self.log(), ["ignition off"])

    def test_each_act_is_logged_before_the_device_can_see_it(self):
        # The log's last line whenever an act reaches the device's side (an
        # input FIFO, the state file, the uevent socket): the act's own, so
        # whatever the device makes of it comes after it.
        held = []
        last = lambda: (self.log() or ["(nothing yet)"])[-1]  # noqa: E731

        def looking(original):
            def look(*args, **kwargs):
                held.append(last())
                return original(*args, **kwargs)
            return look

        class LookingSocket(socket.socket):
            def send(self, *args):
                held.append(last())
                return super().send(*args)

        listener = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.addCleanup(listener.close)
        listener.bind(self.path("/run/kobject-uevent"))
        with mock.patch.object(sim_devices.Player, "write_input", autospec=True,
                               side_effect=looking(sim_devices.Player.write_input)), \
                mock.patch.object(sim_devices.StateFile, "update", autospec=True,
                                  side_effect=looking(sim_devices.StateFile.update)), \
                mock.patch.object(sim_devices.socket, "socket", LookingSocket):
            self.play([{"at": 0, "act": "button", "value": 3}, {"at": 0, "act": "heat", "value": 125},
                       {"at": 0, "act": "shock"}, {"at": 0, "act": "camera signal lost"},
                       {"at": 0, "act": "camera signal back"}, {"at": 0, "act": "ignition off"}])
        self.assertEqual(held, ["button 3 pressed"] * 2 + ["heat 125 \u00b0C"] + ["shock"] * 2 +
                         ["camera signal lost", "camera signal back", "ignition off"])
        self.assertTrue(listener.recv(4096).startswith(b"change@"))

    def test_ignition_off_without_a_listener_gives_up_and_says_so(self):
        with mock.patch.object(sim_devices, "UEVENT_PATIENCE", 0.2):
            self.play([{"at": 0, "act": "ignition off"}, {"at": 0, "act": "heat", "value": 30}])
        self.assertEqual(self.log()[0].split(" (")[0], "ignition off: nobody listens")
        self.assertEqual(self.log()[1], "heat 30 \u00b0C")  # the next act is still played

    def test_times_count_from_the_cameras_zero(self):
        camera_log = self.path("/.board/camera.log")
        zero = time.monotonic() - 0.5
        with open(camera_log, "w") as f:
            f.write("sim camera: serving /dev/video0\n"
                    "sim camera: timeline zero (first frame) at monotonic %.6f s\n" % zero)
        self.play([{"at": 0.2, "act": "heat", "value": 40}, {"at": 0.8, "act": "heat", "value": 41}],
                  ["--zero-from", camera_log])
        with open(self.path("/.board/devices.log")) as f:
            times = [float(line.split()[0]) for line in f]
        # The first was due before the player started: at once; the second at its time.
        self.assertGreaterEqual(times[1], zero + 0.8)

    def test_the_cable_is_the_lans_end_of_eth0_set_down_and_up(self):
        # A network namespace of its own holds the LAN's end of the cable.
        lan = subprocess.Popen(["unshare", "--net", "sleep", "120"])
        self.addCleanup(lan.wait)
        self.addCleanup(lan.kill)
        inside = ["nsenter", "--net=/proc/%d/ns/net" % lan.pid]
        for _ in range(100):
            if os.readlink("/proc/%d/ns/net" % lan.pid) != os.readlink("/proc/self/ns/net"):
                break
            time.sleep(0.05)
        subprocess.run(inside + ["ip", "link", "add", "lan-eth0", "type", "veth", "peer", "name", "box-eth0"], check=True)
        subprocess.run(inside + ["ip", "link", "set", "lan-eth0", "up"], check=True)
        os.makedirs(self.path("/.board/lan"))
        with open(self.path("/.board/lan/pid"), "w") as f:
            f.write("%d\n" % lan.pid)

        def is_up():
            shown = subprocess.run(inside + ["ip", "-o", "link", "show", "lan-eth0"], stdout=subprocess.PIPE,
                                   check=True).stdout.decode()
            return ",UP" in shown or "<UP" in shown

        self.play([{"at": 0, "act": "cable out"}])
        self.assertFalse(is_up())
        self.play([{"at": 0, "act": "cable in"}])
        self.assertTrue(is_up())
        self.assertEqual(self.log(), ["network: eth0 cable out", "network: eth0 cable in"])

    def test_without_a_lan_the_cable_is_told_and_not_played(self):
        self.play([{"at": 0, "act": "cable out"}, {"at": 0, "act": "button", "value": 1}])
        self.assertTrue(self.log()[0].startswith("cable out: not played (no LAN runs"), self.log())
        self.assertEqual(self.log()[1], "button 1 pressed")

    def test_a_broken_board_is_told_and_the_rest_played(self):
        os.unlink(self.path("/dev/vexar"))
        self.play([{"at": 0, "act": "shock"}, {"at": 0, "act": "button", "value": 1}])
        self.assertTrue(self.log()[0].startswith("shock: not played ("), self.log())
        self.assertEqual(self.log()[1], "button 1 pressed")


if __name__ == "__main__":
    unittest.main()
