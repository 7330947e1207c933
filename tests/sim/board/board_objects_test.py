"""The names of a board root's shared-memory objects, as the launchers and
the test guard find them: the device's own (PathRoot::ObjectName, pinned to
the same name in tests/platform), one set per root even where two roots
share a base name."""
import os
import tempfile
import unittest

import board_objects


class BoardObjectsTest(unittest.TestCase):
    def test_the_devices_name(self):
        self.assertEqual(board_objects.object_name("FIXGKTNbqaspblKVPEPOH", "/tmp/kora7-root.Ab12/"),
                         "FIXGKTNbqaspblKVPEPOH.kora7-root.Ab12.5fac7859851285c3")

    def test_roots_of_one_base_name_have_objects_of_their_own(self):
        first = board_objects.suffix("/tmp/a/board")
        second = board_objects.suffix("/tmp/b/board")
        self.assertNotEqual(first, second)
        self.assertTrue(first.startswith("board.") and second.startswith("board."))
        longest = board_objects.object_name("FIXGKTNbqaspblKVPEPOH", "/tmp/" + "f" * 300 + "/" + "r" * 200)
        self.assertLessEqual(len(longest), 255)

    def test_remove_takes_only_the_roots_objects(self):
        with tempfile.TemporaryDirectory() as folder:
            mine = board_objects.object_name("FIXGKTNbqaspblKVPEPOH", "/tmp/a/board")
            names = [mine, "sem." + mine, board_objects.object_name("FIXGKTNbqaspblKVPEPOH", "/tmp/b/board"),
                     "FIXGKTNbqaspblKVPEPOH.board", "unrelated"]
            for name in names:
                open(os.path.join(folder, name), "w").close()
            self.assertEqual(sorted(board_objects.remove("/tmp/a/board", folder)), sorted(names[:2]))
            self.assertEqual(sorted(os.listdir(folder)), sorted(names[2:]))


if __name__ == "__main__":
    unittest.main()
