/*
 * Checks CommandPolicy, which for a command text gives no value when it may run and otherwise a
 * reason for refusing it. Built on a root folder, it judges every word that is a path: absolute
 * paths must lie under the root, except a few such as /dev/null, /dev/urandom and the zoneinfo
 * folder shown here. A "..", a leading "~" or a symbolic link that leads out of the root is
 * refused even when the path is written inside the root. Words splits a command text at the
 * shell's operators.
 */
#include "sim/executor/command_policy.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "tests/support/test_root.h"

namespace {

TEST(CommandPolicyTest, JudgesEveryWordOfTheCommand) {
  TestRoot root;
  const std::string r = root.path();
  // A link inside the root to /etc; the last two cases show the link is followed both from an
  // absolute path and from a relative word, which is looked up under the root.
  ASSERT_EQ(symlink("/etc", root.Path("/tmp/etc-link").c_str()), 0);
  CommandPolicy policy(r);
  // Paths are found after a redirection, an "=", a ";", backticks or $( ), and inside quotes.
  const struct {
    std::string command;
    const char* refusal;  // start of the reason, or null: runs
  } cases[] = {
      {"ls " + r + "/tmp", nullptr},
      {"echo 1 > " + r + "/sys/class/gpio_sw/PH15/data", nullptr},
      {"cat " + r + "/tmp/x 2>/dev/null", nullptr},
      {"dd if=/dev/urandom of=" + r + "/tmp/x bs=1 count=4", nullptr},
      {"ls /usr/share/zoneinfo/Europe", nullptr},
      {"echo a=b c/d s/x/y/", nullptr},
      {"cat /etc/hostname", "path outside the root: /etc/hostname"},
      {"ls " + r + "x/tmp", "path outside the root: "},  // a sibling of the root
      {"/sbin/reboot", "path outside the root: /sbin/reboot"},
      {"echo x>/tmp/x", "path outside the root: /tmp/x"},
      {"a;/bin/rm x", "path outside the root: /bin/rm"},
      {"echo `cat /proc/1/environ`", "path outside the root: /proc/1/environ"},
      {"echo $(cat '/etc/shadow')", "path outside the root: /etc/shadow"},
      {"PATH=/usr/bin ls", "path outside the root: /usr/bin"},
      {"mkfs --device=x=/dev/sda", "path outside the root: /dev/sda"},
      {"rm -rf ../x", "parent-folder component: ../x"},
      {"cd " + r + "/tmp/..", "parent-folder component: "},
      {"ls ..", "parent-folder component: .."},
      {"cat ~/x", "home-relative path: ~/x"},
      {"cat ~root/.ssh/id_rsa", "home-relative path: "},
      {"cat " + r + "/tmp/etc-link/passwd", "path leads out of the root: "},
      {"cat tmp/etc-link/passwd", "path leads out of the root: tmp/etc-link/passwd"},
  };
  for (const auto& c : cases) {
    const auto refusal = policy.Refusal(c.command);
    if (c.refusal == nullptr) {
      EXPECT_FALSE(refusal.has_value()) << c.command << ": " << refusal.value_or("");
    } else {
      ASSERT_TRUE(refusal.has_value()) << c.command;
      // rfind at position 0 only checks that the reason starts with the expected text, so paths
      // that depend on the test's root need not be spelled out.
      EXPECT_EQ(refusal->rfind(c.refusal, 0), 0u) << c.command << ": " << *refusal;
    }
  }
}

TEST(CommandPolicyTest, CutsWordsAtTheShellsOperators) {
  // Quotes and backslashes are dropped without grouping anything, so 'j k' still gives two words
  // while "l"\m joins into lm.
  EXPECT_EQ(CommandPolicy::Words("a|b;c&d<e>f(g)h`i` 'j k' \"l\"\\m"),
            (std::vector<std::string>{"a", "b", "c", "d", "e", "f", "g", "h", "i", "j", "k", "lm"}));
}

}  // namespace
