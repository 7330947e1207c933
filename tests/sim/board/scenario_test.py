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
        ]
        for text, message in cases:
            with self.subTest(text=text):
                if message is None:
                    scenario.parse(text, "x")
                    continue
                with self.assertRaises(scenario.ScenarioError) as caught:
                    scenario.parse(text, "x")
                self.assertIn(message, str(caught.exception))

    def test_too_many_lines(self):
        with self.assertRaises(scenario.ScenarioError):
            scenario.parse("0 1 phone\n" * (scenario.MAX_LINES + 1))


class FilesTest(unittest.TestCase):
    def test_every_scenario_of_the_board_parses(self):
        names = scenario.names()
        for name in ("drowsy", "distracted", "phone-and-smoking", "absent", "camera-covered", "quiet"):
            self.assertIn(name, names)
        for name in names:
            with self.subTest(name=name):
                run = scenario.load(scenario.find(name))
                self.assertTrue(run.title)
                # The vehicle stands still: every scenario lifts the speed gate.
                self.assertEqual(run.setting("DSM.TestMode"), "1")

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
