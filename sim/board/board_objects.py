#!/usr/bin/python3
"""The named shared-memory objects of a board root.

Under a root the device names each object that the whole host shares
(/dev/shm: the shared state board ...) after that root, as
PathRoot::ObjectName does: "<name>.<suffix>", the suffix being the root
folder's base name (at most 64 characters) and 16 hex digits of the 64-bit
FNV-1a hash of the whole root path. Roots of one base name in different
folders so never share an object. A board that ends leaves its objects
behind (the box's memory is gone with its power); the board's runner
(run-scenario), scripts/sim and the test guard (tests/support/run-guarded)
remove them with this module.

usage: board_objects.py remove ROOT    (prints the names it removed)
       board_objects.py name NAME ROOT
"""
import os
import sys

SHARED_MEMORY = "/dev/shm"
BASE_NAME = 64  # characters of the root's base name in a suffix
FNV_OFFSET = 0xCBF29CE484222325
FNV_PRIME = 0x100000001B3


def suffix(root):
    """What the named objects of `root` end in (after their name and a
    dot). The root is taken absolute and normal, as the runners hand it to
    the board in KORA7_ROOT."""
    path = os.path.abspath(root)
    digest = FNV_OFFSET
    for byte in os.fsencode(path):
        digest = ((digest ^ byte) * FNV_PRIME) & 0xFFFFFFFFFFFFFFFF
    return "%s.%016x" % (os.path.basename(path)[:BASE_NAME], digest)


def object_name(name, root):
    return "%s.%s" % (name, suffix(root))


def remove(root, folder=SHARED_MEMORY):
    """Removes the named objects of `root` from `folder`; their names."""
    ending = "." + suffix(root)
    removed = []
    try:
        names = os.listdir(folder)
    except OSError:
        return removed
    for name in names:
        if name.endswith(ending):
            try:
                os.unlink(os.path.join(folder, name))
                removed.append(name)
            except OSError:
                pass
    return removed


def main(argv):
    if len(argv) == 3 and argv[1] == "remove":
        for name in remove(argv[2]):
            print(name)
        return 0
    if len(argv) == 4 and argv[1] == "name":
        print(object_name(argv[2], argv[3]))
        return 0
    sys.stderr.write(__doc__.split("usage: ")[1])
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
