"""scripts/setup asks dpkg about all its packages at once (a query each was
half a minute and more of silence before every scripts/sim on a busy
machine) and installs only those missing. Run here with stand-ins for
dpkg-query and apt-get that note each call."""
import os
import re
import shutil
import subprocess
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
SETUP = os.path.join(HERE, "..", "..", "..", "scripts", "setup")

# dpkg-query -W with the packages named: one line per known package, as the
# format asks, for all but those in $MISSING (one name a line).
DPKG_QUERY = """#!/bin/bash
echo "dpkg-query $*" >>"$CALLS"
declare -A missing=()
while read -r name; do missing[$name]=1; done <"$MISSING"
format=
for word in "$@"; do
  case "$word" in
    -W) ;;
    -f=*|--showformat=*) format=${word#*=} ;;
    *)
      if [ -n "${missing[$word]:-}" ]; then
        echo "dpkg-query: no packages found matching $word" >&2
      else
        line=${format//'${db:Status-Status}'/installed}
        printf "${line//'${Package}'/$word}"
      fi
      ;;
  esac
done
"""
APT_GET = """#!/bin/bash
echo "apt-get $*" >>"$CALLS"
"""


class SetupTest(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="setup-test.")
        self.addCleanup(shutil.rmtree, self.folder)
        self.bin = os.path.join(self.folder, "bin")
        os.mkdir(self.bin)
        for name, text in (("dpkg-query", DPKG_QUERY), ("apt-get", APT_GET)):
            path = os.path.join(self.bin, name)
            with open(path, "w") as f:
                f.write(text)
            os.chmod(path, 0o755)
        self.calls = os.path.join(self.folder, "calls")
        self.missing = os.path.join(self.folder, "missing")

    def run_setup(self, missing):
        with open(self.missing, "w") as f:
            f.write("".join(name + "\n" for name in missing))
        open(self.calls, "w").close()
        env = dict(os.environ, PATH=self.bin + ":" + os.environ.get("PATH", "/usr/bin:/bin"),
                   CALLS=self.calls, MISSING=self.missing)
        result = subprocess.run([SETUP], env=env, capture_output=True, text=True, timeout=120)
        with open(self.calls) as f:
            return result, f.read().splitlines()

    def test_one_query_for_all_packages(self):
        result, calls = self.run_setup([])
        self.assertEqual(result.returncode, 0, result.stderr)
        queries = [call for call in calls if call.startswith("dpkg-query")]
        self.assertEqual(len(queries), 1, calls[:3])
        self.assertGreater(len(queries[0].split()), 50)
        self.assertEqual([call for call in calls if call.startswith("apt-get")], [])

    def test_only_the_missing_packages_are_installed(self):
        result, calls = self.run_setup(["socat", "stress-ng"])
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(len([call for call in calls if call.startswith("dpkg-query")]), 1, calls[:3])
        installs = [call for call in calls if re.match(r"apt-get .*\binstall\b", call)]
        self.assertEqual(len(installs), 1, calls)
        self.assertEqual(installs[0].split()[-2:], ["socat", "stress-ng"])
        self.assertIn("setup: installing socat stress-ng", result.stdout)


if __name__ == "__main__":
    unittest.main()
