"""The scenario format of the simulated board (sim/board/scenario.py)."""
import json
import os
import tempfile
import unittest

import scenario


class ParseTest(unittest.TestCase):
    def test_lines_become_the_cameras_timeline(self):
        run = scenario.parse("""
            # a comment line
            title  Two things at once   # a trailing comment
            setting DSM.TestMode = 1
            setting ETH.IP=10.0.0.5
            5    9     eyes closed
            12   end   phone, smoking and no_seatbelt
            20.5 21    Camera Covered
            0    3     attentive
            driver 2 0 end
            """)
        self.assertEqual(run.title, "Two things at once")
        self.assertEqual(run.settings, ["DSM.TestMode=1", "ETH.IP=10.0.0.5"])
        self.assertEqual(run.setting("DSM.TestMode"), "1")
        self.assertIsNone(run.setting("DSM.WorkingSpeed"))
        self.assertEqual(run.timeline(), [
            {"from": 5.0, "to": 9.0, "state": ["eyes_closed"]},
            {"from": 12.0, "to": scenario.END, "state": ["phone", "smoking", "no_seatbelt"]},
            {"from": 20.5, "to": 21.0, "state": ["lens_covered"]},
            {"from": 0.0, "to": 3.0, "state": []},
            {"from": 0.0, "to": scenario.END, "id": 2},
        ])
        # The camera's reader takes it (its own tests cover the JSON form).
        json.dumps(run.timeline())

    def test_events_in_time_order(self):
        run = scenario.parse("19 23 eyes closed\n5 9 eyes closed\n30 end absent\n")
        self.assertEqual(run.events(), [
            (5.0, "driver: eyes closed"), (9.0, "driver: no longer eyes closed"),
            (19.0, "driver: eyes closed"), (23.0, "driver: no longer eyes closed"),
            (30.0, "driver: absent"),
        ])

    def test_device_lines_become_the_players_lists(self):
        run = scenario.parse("""
            10  button 3
            30  heat 125
            12  shock
            20  Ignition Off
            40  45  camera signal lost
            43  50  camera signal lost     # overlapping spans add up
            15  gps 37.40 127.10 60 90
            50  55  gps silent
            60  end gps no fix
            5   9   eyes closed
            """)
        self.assertEqual(run.timeline(), [{"from": 5.0, "to": 9.0, "state": ["eyes_closed"]}])
        self.assertEqual(run.devices(), [
            {"at": 10.0, "act": "button", "value": 3},
            {"at": 12.0, "act": "shock"},
            {"at": 20.0, "act": "ignition off"},
            {"at": 30.0, "act": "heat", "value": 125},
            {"at": 40.0, "act": "camera signal lost"},
            {"at": 50.0, "act": "camera signal back"},
        ])
        self.assertEqual(run.gps_track(), [
            {"at": 15.0, "lat": 37.4, "lon": 127.1, "speed": 60.0, "course": 90.0},
            {"at": 50.0, "silent": True},
            {"at": 55.0, "silent": False},
            {"at": 60.0, "fix": False},
        ])
        self.assertEqual(run.device_events(), [
            (10.0, "button 3 pressed"), (12.0, "shock"), (15.0, "GPS: 37.40000 127.10000, 60 km/h, course 90"),
            (20.0, "ignition off"), (30.0, "heat 125 \u00b0C"), (40.0, "camera signal lost"),
            (50.0, "camera signal back"), (50.0, "GPS silent"), (55.0, "GPS sends again"), (60.0, "GPS: no fix"),
        ])
        # The driver's events stay the driver's.
        self.assertEqual(run.events(), [(5.0, "driver: eyes closed"), (9.0, "driver: no longer eyes closed")])

    def test_lan_lines_pull_and_plug_the_cable(self):
        run = scenario.parse("""
            lan 30 35 unplugged
            lan 33 40 Unplugged      # overlapping spans add up
            lan 50 end unplugged
            """)
        self.assertEqual(run.devices(), [
            {"at": 30.0, "act": "cable out"},
            {"at": 40.0, "act": "cable in"},
            {"at": 50.0, "act": "cable out"},
        ])
        self.assertEqual([text for _, text in run.device_events()], [
            "LAN: eth0's cable pulled", "LAN: eth0's cable plugged in", "LAN: eth0's cable pulled"])
        for line, message in [
            ("lan 30 35", "x:1: \"lan FROM TO unplugged\""),
            ("lan 30 35 down", "x:1: \"lan FROM TO unplugged\""),
            ("lan 35 30 unplugged", "x:1: ends before it starts"),
            ("lan soon 30 unplugged", "x:1: 'soon' is not a time"),
        ]:
            with self.assertRaises(scenario.ScenarioError, msg=line) as caught:
                scenario.parse(line, "x")
            self.assertIn(message, str(caught.exception), line)

    def test_fleet_lines_become_the_terminals_script(self):
        run = scenario.parse("""
            30  fleet tracker 37.4011 127.1086 0 2026-12-13t08:59:30
            40  fleet command 3
            45  Fleet snapshots
            50  fleet tracker -33.9 18.4 60
            """)
        self.assertEqual(run.fleet_script(), [
            {"send": "tracker", "lat": 37.4011, "lon": 127.1086, "speed": 0.0, "utc": "2026-12-13T08:59:30",
             "at": 30.0},
            {"send": "command", "number": 3, "at": 40.0},
            {"send": "snapshots", "at": 45.0},
            {"send": "tracker", "lat": -33.9, "lon": 18.4, "speed": 60.0, "at": 50.0},
        ])
        # Not the device player's, nor the GPS module's.
        self.assertEqual(run.devices(), [])
        self.assertEqual(run.gps_track(), [])
        self.assertEqual(run.device_events()[1], (40.0, "fleet terminal: command 3"))
        for line, message in [
            ("10 fleet tracker 37.4 127.1", "x:1: \"AT fleet tracker LAT LON KMH"),
            ("10 fleet tracker 37.4 127.1 300", "x:1: a speed in km/h 300 out of range"),
            ("10 fleet tracker 37.4 127.1 0 2026-02-30", "x:1: the tracker's time is YYYY-MM-DDThh:mm:ss"),
            ("10 fleet tracker 37.4 127.1 0 2026-13-01T00:00:00", "x:1: the tracker's time 2026-13-01t00:00:00 is no"),
            ("10 fleet command 256", "x:1: \"AT fleet tracker"),
            ("10 fleet command reboot", "x:1: \"AT fleet tracker"),
            ("10 fleet snapshots now", "x:1: \"AT fleet tracker"),
            ("10 fleet", "x:1: \"AT fleet tracker"),
        ]:
            with self.assertRaises(scenario.ScenarioError, msg=line) as caught:
                scenario.parse(line, "x")
            self.assertIn(message, str(caught.exception), line)

    def test_usb_lines_become_the_boards_device_list(self):
        cases = [
            ("5 9 eyes closed", None),  # the board's default dongle
            ("usb none", ""),
            ("usb 0BDA:8179", "0bda:8179\n"),
            ("usb 0bda:8179\nusb 0bda:f179", "0bda:8179\n0bda:f179\n"),  # two dongles, in order
        ]
        for text, devices in cases:
            with self.subTest(text=text):
                self.assertEqual(scenario.parse(text).usb_devices(), devices)

    def test_companion_lines_become_the_cameras_script(self):
        run = scenario.parse("""
            setting ZUNA_LINK.enable=1
            companion 5 6 evt 4, vib 4
            companion 15 end  EVT 0x14 , vib 0 , calib
            """)
        self.assertEqual(run.companion_script(), [
            {"from": 5.0, "to": 6.0, "evt": 4, "vib": 4, "calib": False},
            {"from": 15.0, "to": scenario.END, "evt": 0x14, "vib": 0, "calib": True},
        ])
        self.assertEqual(run.device_events(), [
            (5.0, "companion camera: evt 0x4, vib 0x4"), (6.0, "companion camera: no events"),
            (15.0, "companion camera: evt 0x14, vib 0x0, calibrating")])
        # Neither the device player's nor the fleet terminal's.
        self.assertEqual((run.devices(), run.fleet_script()), ([], []))
        json.dumps(run.companion_script())

    def test_mistakes_name_their_line(self):
        cases = [
            ("5 9 sleepy", "x:1: unknown state 'sleepy'"),
            ("9 5 eyes closed", "x:1: ends before it starts"),
            ("five 9 eyes closed", "x:1: 'five' is not a time"),
            ("-1 9 eyes closed", "x:1: time -1 out of range"),
            ("5 9", "x:1: expected"),
            ("\nsetting DSM.TestMode", "x:2: a setting is GROUP.KEY=VALUE"),
            ("setting TestMode=1", "x:1: a setting is GROUP.KEY=VALUE"),
            ("setting DSM.TestMode=", "x:1: a setting is GROUP.KEY=VALUE"),
            ("setting DSM.TestMode=1; rm -rf /", None),  # a value: the settings tool refuses it
            ("driver 300 0 5", "x:1: \"driver N FROM TO\""),
            ("5 nan eyes closed", "x:1: time nan out of range"),
            ("10 button 4", "x:1: \"AT button N (1..3)\""),
            ("10 button", "x:1: \"AT button N (1..3)\""),
            ("10 heat hot", "x:1: \"AT heat DEGREES\" with whole degrees"),
            ("10 heat 500", "x:1: \"AT heat DEGREES\" with whole degrees"),
            ("10 heat 12.5", "x:1: \"AT heat DEGREES\" with whole degrees"),
            ("10 shock hard", "x:1: \"AT shock\""),
            ("10 ignition on", "x:1: \"AT ignition off\""),
            ("10 gps 37.4 127.1 60", "x:1: \"AT gps LAT LON KMH COURSE\""),
            ("10 gps 91 127.1 60 90", "x:1: a latitude 91 out of range"),
            ("10 gps 37.4 east 60 90", "x:1: 'east' is not a longitude"),
            ("10 gps 37.4 127.1 -5 90", "x:1: a speed in km/h -5 out of range"),
            ("soon button 3", "x:1: 'soon' is not a time"),
            ("45 40 gps silent", "x:1: ends before it starts"),
            ("40 45 camera signal gone", "x:1: unknown state 'camera signal gone'"),
            ("vehicle 0 end", "x:1: \"vehicle FROM TO speed N"),
            ("vehicle 0 end speed fast", "x:1: speed takes a number from 0 to 255, not 'fast'"),
            ("vehicle 0 end speed 300", "x:1: speed takes a number from 0 to 255"),
            ("vehicle 0 end speed 60, horn", "x:1: unknown vehicle signal 'horn'"),
            ("vehicle 9 5 speed 60", "x:1: ends before it starts"),
            ("vehicle 0 end voltage 70", "x:1: voltage takes a number from 0.8 to 66.3, not '70'"),
            ("vehicle 0 end ignition on", "x:1: unknown vehicle signal 'ignition on'"),
            ("vehicle 0 end mainpower", "x:1: unknown vehicle signal 'mainpower'"),
            ("path usb", "x:1: \"path serial\" or \"path can\""),
            ("serial 12; reboot", "x:1: \"serial HEX\""),
            ("usb", "x:1: \"usb none\" (alone) or \"usb VID:PID\""),
            ("usb 0bda", "x:1: \"usb none\" (alone) or \"usb VID:PID\""),
            ("usb 0bda:8179 extra", "x:1: \"usb none\" (alone) or \"usb VID:PID\""),
            ("usb none\nusb 0bda:8179", "x:2: \"usb none\" (alone)"),
            ("usb 0bda:8179\nusb none", "x:2: \"usb none\" (alone)"),
            ("companion 5 6 evt 4", "x:1: \"companion FROM TO evt N, vib N[, calib]\""),
            ("companion 5 6 evt 4, vib 4, evt 1", "x:1: \"companion FROM TO evt N, vib N[, calib]\""),
            ("companion 5 6 evt 4, vib 4, calib, calib", "x:1: \"companion FROM TO"),
            ("companion 5 6 evt 4, vib 4, beep", "x:1: \"companion FROM TO"),
            ("companion 5 6 evt 65536, vib 4", "x:1: evt takes a whole number 0..65535"),
            ("companion 5 6 evt -1, vib 4", "x:1: evt takes a whole number 0..65535"),
            ("companion 5 6 evt 4, vib 0xZZ", "x:1: vib takes a whole number 0..65535"),
            ("companion 6 5 evt 4, vib 4", "x:1: ends before it starts"),
            ("companion soon 5 evt 4, vib 4", "x:1: 'soon' is not a time"),
        ]
        for text, message in cases:
            with self.subTest(text=text):
                if message is None:
                    scenario.parse(text, "x")
                    continue
                with self.assertRaises(scenario.ScenarioError) as caught:
                    scenario.parse(text, "x")
                self.assertIn(message, str(caught.exception))

    def test_vehicle_path_and_serial(self):
        run = scenario.parse("""
            path can
            serial 21030C410752550119
            vehicle 0 end speed 60, rpm 1800
            vehicle 10 14 speed 40, left, brake
            vehicle 20 22 speed 0
            """)
        self.assertEqual(run.path, "can")
        self.assertEqual(run.serial, "21030c410752550119")
        # Of overlapping spans the later one holds; outside all, standing still.
        self.assertEqual(run.vehicle_events(), [
            (0.0, "60 km/h"), (10.0, "40 km/h, left, brake"), (14.0, "60 km/h"), (20.0, "0 km/h"),
            (22.0, "60 km/h")])
        plan = run.vehicle_plan({"Speed": {"Mid": 790}})
        self.assertEqual(plan["layout"], {"Speed": {"Mid": 790}})
        self.assertEqual(plan["spans"][1], {"from": 10.0, "to": 14.0, "speed": 40.0, "rpm": 0, "left": True,
                                            "right": False, "brake": True, "belt": False, "ignition": True,
                                            "voltage": 12.0, "mainpower_lost": False})
        self.assertEqual([c["speed"] for c in run.gps_track()], [60.0, 40.0, 60.0, 0, 60.0])
        # Without lines: the serial path, the board's serial number, a vehicle
        # that stands still.
        plain = scenario.parse("5 9 eyes closed")
        self.assertEqual((plain.path, plain.serial, plain.vehicle_events()), ("serial", None, [(0.0, "0 km/h")]))
        json.dumps(plan)

    def test_the_power_side_and_the_belt_of_the_can_path(self):
        run = scenario.parse("""
            path can
            vehicle 0 end speed 60, belt
            vehicle 10 20 speed 60, belt, voltage 11.8
            vehicle 20 30 speed 60, mainpower lost
            vehicle 30 end ignition off
            """)
        self.assertEqual(run.vehicle_events(), [
            (0.0, "60 km/h, belt"), (10.0, "60 km/h, belt, 11.8 V"), (20.0, "60 km/h, main power lost"),
            (30.0, "0 km/h, ignition off")])
        spans = run.vehicle_plan()["spans"]
        self.assertEqual((spans[0]["belt"], spans[0]["ignition"], spans[0]["voltage"]), (True, True, 12.0))
        self.assertEqual(spans[1]["voltage"], 11.8)
        self.assertTrue(spans[2]["mainpower_lost"])
        self.assertEqual((spans[3]["ignition"], spans[3]["speed"]), (False, 0))

    def test_too_many_lines(self):
        with self.assertRaises(scenario.ScenarioError):
            scenario.parse("0 1 phone\n" * (scenario.MAX_LINES + 1))


class FilesTest(unittest.TestCase):
    def test_every_scenario_of_the_board_parses(self):
        names = scenario.names()
        for name in ("drowsy", "distracted", "phone-and-smoking", "absent", "camera-covered", "quiet",
                     "gps-drive", "overheat", "ignition-off", "can-drive", "can-ignition-off", "belt-open"):
            self.assertIn(name, names)
        for name in names:
            with self.subTest(name=name):
                run = scenario.load(scenario.find(name))
                self.assertTrue(run.title)
                # No scenario lifts the speed gate with the test mode: the
                # speed comes from the vehicle (Speed.Signal=0, played by the
                # simulated micro-controller) or from the GPS module's route.
                self.assertNotEqual(run.setting("DSM.TestMode"), "1")
                if run.vehicle:
                    self.assertEqual(run.setting("Speed.Signal"), "0")

    def test_the_grammars_examples_parse(self):
        # The statements sim/scenarios/README.md shows (its indented block),
        # each as the parser takes it.
        readme = os.path.join(os.path.dirname(scenario.find("drowsy")), "README.md")
        with open(readme, encoding="utf-8") as f:
            examples = [line.strip() for line in f if line.startswith("    ") and line.strip()]
        self.assertGreater(len(examples), 20)
        for line in examples:
            with self.subTest(line=line):
                scenario.parse(line)

    def test_find_by_name_or_file(self):
        self.assertTrue(scenario.find("drowsy").endswith("sim/scenarios/drowsy.txt"))
        with tempfile.TemporaryDirectory() as folder:
            path = os.path.join(folder, "mine.txt")
            with open(path, "w") as f:
                f.write("1 2 yawning\n")
            self.assertEqual(scenario.find(path), path)
            self.assertEqual(scenario.load(path).name, "mine")

    def test_unreadable_files(self):
        with tempfile.TemporaryDirectory() as folder:
            path = os.path.join(folder, "binary.txt")
            with open(path, "wb") as f:
                f.write(b"\xff\xfe 1 2 phone")
            with self.assertRaises(scenario.ScenarioError):
                scenario.load(path)
            with self.assertRaises(scenario.ScenarioError):
                scenario.load(os.path.join(folder, "missing.txt"))


if __name__ == "__main__":
    unittest.main()
