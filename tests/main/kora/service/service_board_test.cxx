// The service thread on the simulated board: kora7 with the board's
// executor, its private system bus and SDL's disk audio as the loudspeaker.
// dbus-send reads the live-stream settings; pulling the SD card (clearing
// the card-detect file) plays the SD sound on seven passes and asks for a
// reboot on the eighth, which the board records.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "main/kora/device/device_sdcard.h"
#include "tests/support/board_process.h"
#include "tests/support/private_bus.h"
#include "tests/support/test_root.h"

namespace {

std::vector<int16_t> Samples(const std::string& path, size_t skipBytes) {
  std::ifstream in(path, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<int16_t> samples;
  for (size_t i = skipBytes; i + 1 < bytes.size(); i += 2) {
    samples.push_back(static_cast<int16_t>(static_cast<uint8_t>(bytes[i]) | (static_cast<uint8_t>(bytes[i + 1]) << 8)));
  }
  return samples;
}

// Zero samples that part two sounds (a callback period of silence).
constexpr size_t kGap = 4096;

// The lengths of the sounds in `samples`: runs of sound apart by at least
// kGap zero samples.
std::vector<size_t> SoundLengths(const std::vector<int16_t>& samples) {
  std::vector<size_t> lengths;
  size_t start = 0;
  size_t lastSound = 0;
  bool inSound = false;
  for (size_t i = 0; i < samples.size(); ++i) {
    if (samples[i] == 0) {
      if (inSound && i - lastSound > kGap) {
        lengths.push_back(lastSound + 1 - start);
        inSound = false;
      }
      continue;
    }
    if (!inSound) start = i;
    inSound = true;
    lastSound = i;
  }
  if (inSound) lengths.push_back(lastSound + 1 - start);
  return lengths;
}

// Watches a file for reads: a reader that opened it and closed it again.
class ReadWatch {
 public:
  explicit ReadWatch(const std::string& path) : mFd(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    if (mFd >= 0 && inotify_add_watch(mFd, path.c_str(), IN_CLOSE_NOWRITE) < 0) {
      close(mFd);
      mFd = -1;
    }
  }
  ~ReadWatch() {
    if (mFd >= 0) close(mFd);
  }
  ReadWatch(const ReadWatch&) = delete;
  ReadWatch& operator=(const ReadWatch&) = delete;

  // True once the file was read since the watch began.
  bool WaitForRead(std::chrono::milliseconds bound) const {
    if (mFd < 0) return false;
    pollfd ready{mFd, POLLIN, 0};
    return poll(&ready, 1, static_cast<int>(bound.count())) == 1;
  }

 private:
  int mFd;
};

TEST(ServiceBoardTest, SettingsOverDbusAndAPulledCardReboots) {
  TestRoot root;
  PrivateBus bus(root);
  BoardProcess device(root);
  ASSERT_TRUE(device.StartDevice());
  ASSERT_TRUE(device.WaitForOutput("KORA VERSION (v2.8.3)")) << device.Output();

  // The live media server's request, as root.
  BoardProcess send(root, false);
  ASSERT_TRUE(send.Start({"/usr/bin/dbus-send", "--system", "--print-reply",
                          "--reply-timeout=" + std::to_string(WaitBound().count()), "--dest=kora7.method.servicemgr",
                          "/kora7/method/objservicemgr", "kora7.method.get.read", "string:get_video_live"}));
  ASSERT_EQ(send.Wait().value_or(-1), 0) << send.Output();
  const std::string reply = send.Output();
  EXPECT_NE(reply.find("string \"nic%"), std::string::npos) << reply;
  EXPECT_NE(reply.find("\nver%2.8.3\nsid%250312A7KR0125\nhid%00000000\n\""), std::string::npos) << reply;

  // Let the service look at the card once, then pull it: after start-up
  // only the service's passes read the card-detect file.
  ASSERT_TRUE(ReadWatch(root.Path(DeviceSdcard::kInsertPath)).WaitForRead(WaitBound())) << device.Output();
  struct stat audio {};
  ASSERT_EQ(stat(root.Path("/.board/audio.raw").c_str(), &audio), 0);
  const size_t pulledAt = static_cast<size_t>(audio.st_size);
  root.WriteFile(DeviceSdcard::kInsertPath, "");

  ASSERT_TRUE(device.WaitForOutput("SD Remove Reboot")) << device.Output();
  ASSERT_TRUE(device.WaitForOutput("service reboot request")) << device.Output();
  EXPECT_TRUE(device.WaitForOutput("DSM_REASON_POWEROFF_REBOOT"));

  // The serial path reboots after its 30 s pause; the board only records it.
  const auto status = device.Wait();
  ASSERT_TRUE(status.has_value()) << device.Output();
  EXPECT_EQ(*status, 3);  // SIGQUIT
  EXPECT_NE(root.ReadFile("/.board/power-state").find("reboot"), std::string::npos);

  // The device has ended: its audio file holds all it played. The service
  // asks for the card's sound once a second for seven seconds; a request
  // that finds the sound still playing does not restart it (on a loaded
  // machine the disk audio plays slower than the clock), so it plays
  // between one and seven times. Plays that follow each other closer than
  // the gap that parts sounds count each.
  const auto sd = Samples(root.Path("/kora7/res/sound/WARN/5050.wav"), 44);
  ASSERT_FALSE(sd.empty());
  int played = 0;
  for (size_t length : SoundLengths(Samples(root.Path("/.board/audio.raw"), pulledAt))) {
    // Other sounds (the reboot's) are not the card's.
    const size_t plays = std::max<size_t>(1, (length + sd.size() / 2) / sd.size());
    const size_t least = plays * sd.size() - 64 * plays;
    const size_t most = plays * sd.size() + 64 * plays + kGap * (plays - 1);
    if (length >= least && length <= most) played += static_cast<int>(plays);
  }
  EXPECT_GE(played, 1);
  EXPECT_LE(played, 7);
}

}  // namespace
