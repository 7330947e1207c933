/*
 * Checks HostNamespaces. Parse reads a "kind:inode" list of the four kinds ipc, pid, mnt and net
 * into a map, and gives an empty map for anything else. OutsideHost compares such a recorded list
 * with the process's own namespaces and refuses if any kind shares an inode, naming that kind.
 */
#include "platform/host_namespaces.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(HostNamespacesTest, ParsesTheRecordedNamespaces) {
  const auto parsed = HostNamespaces::Parse("ipc:4026531839 pid:4026531836 mnt:4026531841 net:4026531840");
  ASSERT_EQ(parsed.size(), 4u);
  EXPECT_EQ(parsed.at("pid"), 4026531836ul);
  // Three kinds only, a non-numeric inode, a kind without inode, and junk.
  for (const char* bad : {"", "ipc:1 pid:2 mnt:3", "ipc:1 pid:2 mnt:3 net:x", "ipc:1 pid:2 mnt:3 net", "garbage"}) {
    EXPECT_TRUE(HostNamespaces::Parse(bad).empty()) << bad;
  }
  EXPECT_TRUE(HostNamespaces::Parse(nullptr).empty());
}

TEST(HostNamespacesTest, RefusesWhenAnyNamespaceIsTheHosts) {
  const auto current = HostNamespaces::Current();
  ASSERT_EQ(current.size(), 4u);
  std::string why;
  for (const char* shared : {"ipc", "pid", "mnt", "net"}) {
    std::string recorded;
    for (const auto& [kind, inode] : current) {
      // Each round keeps one kind at its current inode and moves the others by one, so exactly
      // that kind is shared.
      recorded += kind + ":" + std::to_string(kind == shared ? inode : inode + 1) + " ";
    }
    EXPECT_FALSE(HostNamespaces::OutsideHost(recorded.c_str(), &why)) << shared;
    EXPECT_NE(why.find(shared), std::string::npos) << why;
  }
  std::string others;
  for (const auto& [kind, inode] : current) others += kind + ":" + std::to_string(inode + 1) + " ";
  EXPECT_TRUE(HostNamespaces::OutsideHost(others.c_str(), &why)) << why;
  // Nothing recorded counts as not outside the host.
  EXPECT_FALSE(HostNamespaces::OutsideHost(nullptr, &why));
}

}  // namespace
