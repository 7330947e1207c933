// The FMS back-end against a terminal on a pseudo-terminal linked as the
// root's /dev/ttyS5: five settings frames, then status frames; a pending
// snapshot sent in acknowledged 1024-byte blocks (refused, or never
// acknowledged on a driven clock, while a warning's snapshot still returns
// at once); pictures without an algorithm frame told as not taken; frames
// the terminal sends acted on (settings, commands, the tracker's clock through
// the command runner is left to the board test).
#include "main/kora/fleet/fms_manager.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "main/kora/config/config_manager.h"
#include "main/kora/fleet/snapshot_sd_manager.h"
#include "main/kora/state/shared_manager.h"
#include "tests/main/kora/fleet/fms_test_fixture.h"
#include "tests/main/kora/fleet/frame_decoder.h"
#include "tests/main/kora/fleet/terminal_frames.h"
#include "tests/support/fake_clock.h"
#include "tests/support/log_capture.h"
#include "tests/support/pty_pair.h"
#include "tests/support/recording_neighbours.h"
#include "tests/support/test_root.h"
#include "tests/support/wait_until.h"

namespace {

using terminal::Bytes;

class FmsManagerTest : public FmsTestFixture {
 protected:
  void SetUp() override {
    ASSERT_TRUE(pty.ok());
    ASSERT_TRUE(pty.Link(root.Path("/dev/ttyS5")));
    FmsTestFixture::SetUp();
  }
  void StartFms() {
    fms = std::make_unique<FMSManager>(clock);
    ASSERT_EQ(fms->Start(0, 0), 0);
  }
  // The next `count` bytes the device wrote (fewer when it stopped
  // writing); what a read brought beyond them is kept for the next take.
  Bytes Take(size_t count) {
    while (mPending.size() < count) {
      const Bytes more = pty.Read(count - mPending.size());
      if (more.empty()) break;
      mPending.insert(mPending.end(), more.begin(), more.end());
    }
    const size_t taken = std::min(count, mPending.size());
    Bytes out(mPending.begin(), mPending.begin() + static_cast<std::ptrdiff_t>(taken));
    mPending.erase(mPending.begin(), mPending.begin() + static_cast<std::ptrdiff_t>(taken));
    return out;
  }
  // The next frame the device wrote that begins with `head` (bytes before
  // it skipped), `size` bytes long; empty when none came.
  Bytes NextFrame(const std::string& head, size_t size) {
    Bytes window;
    for (;;) {
      const Bytes byte = Take(1);
      if (byte.empty()) return {};
      window.push_back(byte[0]);
      if (window.size() > head.size()) window.erase(window.begin());
      if (window.size() == head.size() && std::equal(head.begin(), head.end(), window.begin())) break;
    }
    const Bytes rest = Take(size - head.size());
    window.insert(window.end(), rest.begin(), rest.end());
    return window.size() == size ? window : Bytes();
  }
  // A snapshot block: its 11-byte head, then its data, sum and "]".
  Bytes NextSnapshotBlock() {
    Bytes head = NextFrame(std::string("Zy\x02", 3), FmsFrames::kSnapshotHead);
    if (head.empty()) return {};
    const size_t length = bytecodec::GetBe16(head.data() + 5);
    const Bytes rest = Take(length + 2);
    head.insert(head.end(), rest.begin(), rest.end());
    return head;
  }
  void PutSnapshot(const std::string& file, size_t size) {
    std::string jpeg(size, 'j');
    jpeg[0] = static_cast<char>(0xFF);
    root.WriteFile(file, jpeg);
  }

  TestRoot root;
  PtyPair pty;
  RecordingNeighbours neighbours;
  FakeClock clock;
  Bytes mPending;
};

TEST_F(FmsManagerTest, FiveSettingsFramesThenStatusFrames) {
  StartFms();
  for (int i = 0; i < FMSManager::kSettingsFrames; ++i) {
    const Bytes frame = NextFrame("[yT", FmsFrames::kSettingsSize);
    ASSERT_EQ(frame.size(), FmsFrames::kSettingsSize) << i;
    const nlohmann::json f = DecodeFrame(frame);
    EXPECT_TRUE(f["sum_ok"].get<bool>());
    EXPECT_EQ(f["version"], nlohmann::json::parse("[2, 8, 3]"));
  }
  for (int i = 0; i < 3; ++i) {
    const Bytes frame = Take(FmsFrames::kStatusSize);
    ASSERT_EQ(frame.size(), FmsFrames::kStatusSize);
    const nlohmann::json f = DecodeFrame(frame);
    EXPECT_EQ(f["head"], "[yAX") << i;
    EXPECT_TRUE(f["sum_ok"].get<bool>());
  }
}

TEST_F(FmsManagerTest, APendingSnapshotGoesOutInAcknowledgedBlocks) {
  PutSnapshot("/tmp/event_image_drowsiness.jpg", 2049);
  StartFms();
  fms->Snapshot(SNAPSHOT_DROWSINESS, false);  // the file exists: only pending
  EXPECT_TRUE(fms->GetSnapShot());
  std::vector<size_t> lengths;
  for (int i = 0; i < 3; ++i) {
    const Bytes block = NextSnapshotBlock();
    ASSERT_FALSE(block.empty()) << i;
    const nlohmann::json f = DecodeFrame(block);
    EXPECT_EQ(f["code"], 0);
    EXPECT_EQ(f["index"], i + 1);
    EXPECT_EQ(f["count"], 3);
    EXPECT_EQ(f["size"], 2049);
    EXPECT_TRUE(f["sum_ok"].get<bool>());
    lengths.push_back(f["len"].get<size_t>());
    ASSERT_TRUE(pty.Write(terminal::Ack(1)));
  }
  EXPECT_EQ(lengths, (std::vector<size_t>{1024, 1024, 1}));
  EXPECT_FALSE(root.Exists("/tmp/event_image_drowsiness.jpg"));
  ASSERT_TRUE(WaitUntil([&] { return !fms->GetSnapShot(); }));
}

// The warning is told when a picture was not taken, so that it tries again:
// the terminal's picture while the algorithm gives no frame, and the card's
// store's without a store and with one (nothing is written then; the log
// names the picture).
TEST_F(FmsManagerTest, APictureNotTakenIsToldSo) {
  struct StoreReset {
    ~StoreReset() { SnapshotSDManager::Destroy(); }
  } reset;
  StartFms();
  LogCapture log;
  EXPECT_FALSE(fms->Snapshot(SNAPSHOT_DISTRACTION, false));
  EXPECT_FALSE(fms->GetSnapShot());
  EXPECT_FALSE(fms->SnapshotSD(SNAPSHOT_DROWSINESS));
  const char* const file = "/mnt/sdcard/SNP/SNP_Storage_000000.dat";
  root.WriteFile(file, "");
  ASSERT_EQ(truncate(root.Path(file).c_str(), SnapshotSDManager::kFileSize), 0);
  ASSERT_TRUE(SnapshotSDManager::Instance()->clearStorage());
  EXPECT_FALSE(fms->SnapshotSD(SNAPSHOT_DROWSINESS));
  EXPECT_EQ(SnapshotSDManager::Instance()->getSnpTotalCount(), 0);
  EXPECT_TRUE(log.Contains("No buf Snapshot /tmp/event_image_drowsiness_sd.jpg"));
}

TEST_F(FmsManagerTest, ARefusedBlockEndsTheTransfer) {
  PutSnapshot("/tmp/event_image_drowsiness.jpg", 3000);
  StartFms();
  ASSERT_FALSE(NextSnapshotBlock().empty());
  ASSERT_TRUE(pty.Write(terminal::Ack(1)));
  ASSERT_FALSE(NextSnapshotBlock().empty());
  ASSERT_TRUE(pty.Write(terminal::Ack(0)));
  // No third block: status frames follow.
  const Bytes next = NextFrame("[yAX", FmsFrames::kStatusSize);
  ASSERT_EQ(next.size(), FmsFrames::kStatusSize);
  EXPECT_FALSE(root.Exists("/tmp/event_image_drowsiness.jpg"));
}

// A silent terminal: the transfer waits on the driven clock; a warning's
// snapshot meanwhile is not held up by it.
TEST_F(FmsManagerTest, ASilentTerminalHoldsUpNoWarning) {
  PutSnapshot("/tmp/event_image_drowsiness.jpg", 100);
  LogCapture log;
  StartFms();
  ASSERT_FALSE(NextSnapshotBlock().empty());
  std::atomic<bool> returned{false};
  std::thread warning([&] {
    fms->Snapshot(SNAPSHOT_DISTRACTION, false);  // no algorithm frame: says so and returns
    returned.store(true);
  });
  EXPECT_TRUE(WaitUntil([&] { return returned.load(); }));
  warning.join();
  EXPECT_FALSE(log.Contains("### ACK Timeout ###"));
  clock.Advance(FMSManager::kAckWait);
  EXPECT_TRUE(log.WaitFor("### ACK Timeout ###"));
  EXPECT_TRUE(log.WaitFor("snapshot acknowledge failed"));
  EXPECT_FALSE(root.Exists("/tmp/event_image_drowsiness.jpg"));
}

TEST_F(FmsManagerTest, TerminalFramesAreActedOn) {
  StartFms();
  // A snapshot request by command 5 without an algorithm frame: nothing
  // pending; command 1 answers with the settings frame.
  ASSERT_TRUE(pty.Write(terminal::Command(1)));
  const Bytes settings = NextFrame("[yT", FmsFrames::kSettingsSize);
  EXPECT_EQ(settings.size(), FmsFrames::kSettingsSize);

  // Basic settings: drowsiness sound 2 sensitivity 3, sound level 9
  // (clamped to 4), a single working speed of 61 km/h (code 8).
  Bytes body(27, 0);
  body[1] = static_cast<uint8_t>(1 | (2 << 1) | (3 << 4));  // byte 4
  body[7] = 9;                                            // byte 10
  body[26] = 61;                                          // byte 29
  ASSERT_TRUE(pty.Write(terminal::Basic(body)));
  ASSERT_TRUE(WaitUntil([&] { return conf->DSM.Drowsiness.Sensitivity == 3; }));
  EXPECT_EQ(conf->DSM.Drowsiness.WarningSound, 2);
  EXPECT_EQ(conf->DSM.SoundLevel, 4);
  EXPECT_EQ(conf->DSM.WorkingSpeed, 8);
  EXPECT_EQ(conf->DSM.FillOut, 61);

  // The snapshot-store request with an empty store: acknowledgement 0.
  ASSERT_TRUE(pty.Write(terminal::SnapshotStoreRequest()));
  const Bytes ack = NextFrame(std::string("\x1A\x00y]", 4), 4);
  EXPECT_EQ(ack, terminal::Ack(0));
}

TEST_F(FmsManagerTest, ClipRequestsWithoutAMediaLibraryKeepTheirRecords) {
  conf->Miscellaneous.Snapshot_option = 1;
  conf->Miscellaneous.Snapshot_distraction = true;
  fms = std::make_unique<FMSManager>(clock);
  fms->Snapshot(SNAPSHOT_DROWSINESS, false);
  EXPECT_EQ(neighbours.Count("Trevo::CreateFile 1"), 1u);
  EXPECT_EQ(fms->FreeClipRecords(), 4u);

  // The library takes it; its callback finishes the clip.
  neighbours.SetTrevoResult(1);
  fms->Snapshot(SNAPSHOT_DISTRACTION, false);
  EXPECT_EQ(fms->FreeClipRecords(), 3u);
  fms->Snapshot(SNAPSHOT_PHONE, false);  // busy: nothing
  EXPECT_EQ(neighbours.Count("Trevo::CreateFile"), 2u);
  char path[] = "/mnt/sdcard/DSM/clip.mp4";
  EXPECT_TRUE(fms->Callback(path, nullptr));
  EXPECT_EQ(fms->FinishedClips(), 1u);
  EXPECT_TRUE(fms->Callback(path, nullptr));  // a late one is ignored
  EXPECT_EQ(fms->FinishedClips(), 1u);

  // A disabled kind gives its record back at once.
  conf->Miscellaneous.Snapshot_yawn = false;
  fms = std::make_unique<FMSManager>(clock);
  fms->Snapshot(SNAPSHOT_YAWNING, false);
  EXPECT_EQ(fms->FreeClipRecords(), 4u);
}

TEST_F(FmsManagerTest, DeveloperAidsAndTheRelayQueue) {
  fms = std::make_unique<FMSManager>(clock);
  // Debugging(0): sizes and byte sums of what sits in /kora7/bin, the
  // packages in /tmp/res; a missing file says so.
  root.WriteFile("/kora7/bin/vehicleprofile_can.dat", std::string("\x01\x02\x03", 3));
  root.WriteFile("/kora7/bin/2.fwup.pkg.zip", std::string(300, '\x01'));
  root.WriteFile("/tmp/res/a.fwup.pkg.zip", "x");
  root.WriteFile("/tmp/res/notes.txt", "x");
  LogCapture log;
  fms->Debugging(1);
  EXPECT_FALSE(log.Contains("FileSize"));
  fms->Debugging(0);
  EXPECT_TRUE(log.Contains("Vehicle FileSize : 3 csum : 0xfa"));
  EXPECT_TRUE(log.Contains("FileSizeLittle : 0x3 FileSizeBig : 0x3000000"));
  EXPECT_TRUE(log.Contains("Open Error"));  // no 1.fwup.pkg.zip
  EXPECT_TRUE(log.Contains("FW2 FileSize : 300 csum : 0xd4"));
  EXPECT_TRUE(log.Contains("dname a.fwup.pkg.zip"));
  EXPECT_FALSE(log.Contains("dname notes.txt"));

  // SettingDebug: the settings frame, once, on the serial link.
  fms = std::make_unique<FMSManager>(clock);
  ASSERT_EQ(fms->Start(0, 0), 0);
  for (int i = 0; i < FMSManager::kSettingsFrames; ++i) ASSERT_FALSE(NextFrame("[yT", FmsFrames::kSettingsSize).empty());
  fms->SettingDebug();
  const Bytes again = NextFrame("[yT", FmsFrames::kSettingsSize);
  ASSERT_EQ(again.size(), FmsFrames::kSettingsSize);
  EXPECT_TRUE(DecodeFrame(again)["sum_ok"].get<bool>());

  // The companion camera's relay queue: oldest first, whole frames.
  fms->ClearZUNABuf();
  eth_etx_data entry;
  EXPECT_EQ(fms->GenFmsZUNAData(&entry), 0);
  const uint8_t first[3] = {1, 2, 3};
  const uint8_t second[1] = {9};
  fms->InputZUNA_FMSData(first, sizeof(first));
  fms->InputZUNA_FMSData(second, sizeof(second));
  ASSERT_EQ(fms->GenFmsZUNAData(&entry), 1);
  EXPECT_EQ(entry.Length(), 10u);
  EXPECT_EQ(Bytes(entry.frame, entry.frame + entry.Length()), FmsFrames::Relay('P', first, sizeof(first)));
  ASSERT_EQ(fms->OutputZUNA_FMSData(&entry), 1);
  EXPECT_EQ(entry.frame[5], 9);
  EXPECT_EQ(fms->GenFmsZUNAData(&entry), 0);
  EXPECT_EQ(entry.Length(), 0u);
}

}  // namespace
