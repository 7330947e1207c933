// The private driver requests against a driver double that declares the
// Realtek dongle's Wi-Fi Direct commands as its table does (sub-ioctls of
// one character ioctl) and records what each ioctl carried.
#include "main/kora/net/wireless_priv.h"

#include <gtest/gtest.h>
#include <linux/wireless.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// Both request numbers are offsets from SIOCIWFIRSTPRIV and match the cmd values the double's
// table declares.
constexpr unsigned kP2pIoctl = SIOCIWFIRSTPRIV + 0x1B;
constexpr unsigned kSetIoctl = SIOCIWFIRSTPRIV + 0x02;

// GetPrivInfo hands out a table in which cmd 1 and 2 lie below SIOCIWFIRSTPRIV. They are
// sub-commands of the nameless kP2pIoctl entry before them, so iwpriv must send them through that
// ioctl. Ioctl records every request number, plus the interface and payload of each one it
// accepts.
class PrivDouble : public WirelessPrivDriver {
 public:
  bool GetPrivInfo(const char* ifname, std::vector<iw_priv_args>* table) override {
    asked = ifname;
    // Without a table the lookup fails, as it does for an interface that declares no private
    // ioctls.
    if (!hasTable) return false;
    *table = {
        Entry(kP2pIoctl, IW_PRIV_TYPE_CHAR | 64, IW_PRIV_TYPE_CHAR | 64, ""),
        Entry(1, IW_PRIV_TYPE_CHAR | 64, IW_PRIV_TYPE_CHAR | 64, "p2p_set"),
        Entry(2, IW_PRIV_TYPE_CHAR | 64, IW_PRIV_TYPE_CHAR | 64, "p2p_get"),
        Entry(kSetIoctl, IW_PRIV_TYPE_INT | IW_PRIV_SIZE_FIXED | 2, 0, "set_pair"),
    };
    return true;
  }
  int Ioctl(unsigned int request, iwreq* wrq) override {
    requests.push_back(request);
    // A refused ioctl still has its request number recorded above.
    if (fail) return -1;
    interface = wrq->ifr_name;
    if (request == kP2pIoctl) {
      // The parent ioctl carries the sub-command in u.data.flags and the text in the shared
      // buffer. The reply overwrites that buffer with its NUL counted, so "Status=08" sets the
      // length to 10.
      subcommand = wrq->u.data.flags;
      const char* data = static_cast<const char*>(wrq->u.data.pointer);
      text.assign(data, wrq->u.data.length);
      const std::string reply = "Status=08";
      std::memcpy(wrq->u.data.pointer, reply.c_str(), reply.size() + 1);
      wrq->u.data.length = static_cast<__u16>(reply.size() + 1);
    } else {
      // Any other request carries its fixed arguments inline in u.name, read here as two __s32
      // values.
      std::memcpy(ints, wrq->u.name, sizeof(ints));
    }
    return 0;
  }

  static iw_priv_args Entry(unsigned cmd, unsigned set, unsigned get, const char* name) {
    iw_priv_args entry{};
    entry.cmd = cmd;
    entry.set_args = static_cast<__u16>(set);
    entry.get_args = static_cast<__u16>(get);
    // The entry starts zeroed and at most IFNAMSIZ - 1 bytes are copied, so the name stays
    // NUL-terminated.
    std::strncpy(entry.name, name, IFNAMSIZ - 1);
    return entry;
  }

  bool hasTable = true;
  bool fail = false;
  std::string asked, interface, text;
  unsigned subcommand = 0;
  __s32 ints[2] = {};
  std::vector<unsigned> requests;
};

TEST(WirelessPrivTest, CharacterCommandsGoThroughTheirParentIoctl) {
  PrivDouble driver;
  const char* set[] = {"iwpriv", "wlan0", "p2p_set", "enable=3"};
  char out[64] = "unchanged";
  // p2p_set goes out as kP2pIoctl with sub-command 1, carrying its text plus the NUL: 9 bytes for
  // "enable=3".
  EXPECT_EQ(iwpriv(4, set, out, sizeof(out), driver), 0);
  EXPECT_EQ(driver.requests, std::vector<unsigned>{kP2pIoctl});
  EXPECT_EQ(driver.interface, "wlan0");
  EXPECT_EQ(driver.subcommand, 1u);
  EXPECT_EQ(driver.text, std::string("enable=3", 9));  // the text and its NUL
  const char* get[] = {"iwpriv", "wlan0", "p2p_get", "status"};
  EXPECT_EQ(iwpriv(4, get, out, sizeof(out), driver), 0);
  EXPECT_EQ(driver.subcommand, 2u);
  EXPECT_STREQ(out, "Status=08");
  char small[4];
  // With a 4-byte buffer, the 10-byte reply is cut to "Sta" and its NUL, and the call still
  // returns 0.
  EXPECT_EQ(iwpriv(4, get, small, sizeof(small), driver), 0);
  EXPECT_STREQ(small, "Sta");
}

TEST(WirelessPrivTest, NumbersArePackedIntoTheRequest) {
  PrivDouble driver;
  const char* pair[] = {"iwpriv", "wlan0", "set_pair", "7 -3"};
  // set_pair declares a fixed count of 2 ints, so "7 -3" fills both slots and a single number
  // makes the call fail.
  EXPECT_EQ(iwpriv(4, pair, nullptr, 0, driver), 0);
  EXPECT_EQ(driver.ints[0], 7);
  EXPECT_EQ(driver.ints[1], -3);
  const char* one[] = {"iwpriv", "wlan0", "set_pair", "7"};
  EXPECT_EQ(iwpriv(4, one, nullptr, 0, driver), -1) << "a fixed count not met";
}

TEST(WirelessPrivTest, FailuresAreReported) {
  struct Case {
    const char* name;
    bool hasTable;
    bool fail;
    const char* command;
  } const cases[] = {
      {"no private ioctls", false, false, "p2p_set"},
      {"unknown command", true, false, "p2p_nothing"},
      {"ioctl refused", true, true, "p2p_set"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PrivDouble driver;
    driver.hasTable = c.hasTable;
    driver.fail = c.fail;
    const char* argv[] = {"iwpriv", "wlan0", c.command, "enable=3"};
    EXPECT_EQ(iwpriv(4, argv, nullptr, 0, driver), -1);
  }
  PrivDouble driver;
  // A count of 2 arguments, with no command word, also gives -1.
  EXPECT_EQ(iwpriv(2, nullptr, nullptr, 0, driver), -1);
}

TEST(WirelessPrivTest, AVethHasNoPrivateIoctls) {
  const char* argv[] = {"iwpriv", "lo", "p2p_get", "status"};
  char out[16] = {};
  // Called without a driver on lo, iwpriv finds no private p2p_get and gives -1.
  EXPECT_EQ(iwpriv(4, argv, out, sizeof(out)), -1);
}

}  // namespace
