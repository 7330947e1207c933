// The Teltonika link on a pseudo-terminal linked as the root's /dev/ttyS5:
// the receiver cuts frames from a stream sent whole, byte by byte and in
// random pieces, after junk (a final 0xAA of junk included), and drops
// impossible lengths without losing the frame that follows; the rate table;
// the 0x82 rate change (ACK at the old rate, then the new one, the setting
// saved, frames across the swap whole); the back-end deleted while the unit
// talks and while an upload and a download run.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <termios.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "main/kora/config/config_manager.h"
#include "main/kora/fleet/tfms_file_manager.h"
#include "main/kora/fleet/tfms_manager.h"
#include "main/kora/fleet/tfms_rx_manager.h"
#include "main/kora/fleet/tfms_transfers.h"
#include "main/kora/fleet/tfms_tx_manager.h"
#include "main/kora/state/shared_manager.h"
#include "tests/main/kora/fleet/teltonika_frames.h"
#include "tests/support/fake_clock.h"
#include "tests/support/pty_pair.h"
#include "tests/support/recording_neighbours.h"
#include "tests/support/test_root.h"
#include "tests/support/thread_names.h"
#include "tests/support/wait_until.h"

namespace {

using teltonika::Bytes;

TEST(TFMSRateTest, RateByIndex) {
  struct Case {
    int index;
    speed_t speed;
    const char* name;
  };
  const Case cases[] = {{0, B115200, "B115200"}, {1, B230400, "B230400"}, {2, B460800, "B460800"},
                        {3, B921600, "B921600"}, {4, B115200, "B115200"}, {255, B115200, "B115200"}};
  for (const Case& c : cases) {
    EXPECT_EQ(TFMSRxManager::RateFor(c.index), c.speed) << c.index;
    EXPECT_STREQ(TFMSRxManager::RateName(c.index), c.name) << c.index;
  }
}

class TFMSLinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(pty.ok());
    ASSERT_TRUE(pty.Link(root.Path("/dev/ttyS5")));
    ASSERT_TRUE(Singleton<SharedManager>::Instance()->Init());
    ASSERT_TRUE(ConfigManager::Instance()->Init());
  }
  void TearDown() override {
    TFMSManager::DeleteBackEnd();
    ConfigManager::Destroy();
    Singleton<SharedManager>::Destroy();
  }
  speed_t LineSpeed() const {
    termios settings{};
    tcgetattr(pty.slave(), &settings);
    return cfgetospeed(&settings);
  }
  TFMSRxManager* StartReceiver(int index = 0) {
    TFMSRxManager* rx = TFMSRxManager::Instance();
    EXPECT_GE(rx->SerialOpen(index), 0);
    rx->Start(0, 0);
    return rx;
  }
  // The ids of the frames received so far, in order.
  std::vector<int> TakeIds(TFMSRxManager* rx, size_t count) {
    EXPECT_TRUE(WaitUntil([&] { return rx->QueuedFrames() >= count; })) << rx->QueuedFrames();
    std::vector<int> ids;
    TPacket packet;
    while (rx->getRecvMessage(&packet) == 1) {
      EXPECT_EQ(packet.size, packet.length() + 7u);
      EXPECT_EQ(CRC_Check(&packet), 1);
      ids.push_back(packet.id());
    }
    return ids;
  }
  // The next `count` frames the box wrote other than its event reports,
  // each checked whole (start, length, CRC).
  std::vector<Bytes> Answers(size_t count) {
    std::vector<Bytes> frames;
    EXPECT_TRUE(WaitUntil([&] {
      const Bytes more = pty.ReadAvailable();
      mPending.insert(mPending.end(), more.begin(), more.end());
      while (mPending.size() >= 7) {
        EXPECT_EQ(mPending[0], 0xAA);
        EXPECT_EQ(mPending[1], 0x55);
        const size_t size = bytecodec::GetLe16(mPending.data() + 3) + 7u;
        if (mPending.size() < size) break;
        TPacket packet = teltonika::Packet(Bytes(mPending.begin(), mPending.begin() + size));
        EXPECT_EQ(CRC_Check(&packet), 1);
        if (packet.command() != 0x00) frames.push_back(teltonika::Wire(packet));
        mPending.erase(mPending.begin(), mPending.begin() + size);
      }
      return frames.size() >= count;
    }));
    return frames;
  }
  bool SendInPieces(const Bytes& stream, const std::vector<size_t>& pieces) {
    size_t at = 0;
    for (size_t piece : pieces) {
      const size_t take = std::min(piece, stream.size() - at);
      if (!pty.Write(Bytes(stream.begin() + at, stream.begin() + at + take))) return false;
      at += take;
    }
    return at == stream.size() || pty.Write(Bytes(stream.begin() + at, stream.end()));
  }

  TestRoot root;
  PtyPair pty;
  Bytes mPending;
};

Bytes Cat(const std::vector<Bytes>& parts) {
  Bytes all;
  for (const Bytes& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

TEST_F(TFMSLinkTest, FramesWholeBytewiseAndInRandomPieces) {
  TFMSRxManager* rx = StartReceiver();
  EXPECT_EQ(LineSpeed(), static_cast<speed_t>(B115200));
  const Bytes stream = Cat({teltonika::Frame(1, 0x7B), teltonika::Frame(2, 0x91, Bytes(300, 0x55)),
                            teltonika::Frame(3, 0x82, {2}), teltonika::Frame(4, 0x99, Bytes(8229, 0xAA))});
  const std::vector<int> ids = {1, 2, 3, 4};

  ASSERT_TRUE(pty.Write(stream));
  EXPECT_EQ(TakeIds(rx, 4), ids);

  ASSERT_TRUE(SendInPieces(Bytes(stream.begin(), stream.begin() + 400), std::vector<size_t>(400, 1)));
  ASSERT_TRUE(pty.Write(Bytes(stream.begin() + 400, stream.end())));
  EXPECT_EQ(TakeIds(rx, 4), ids);

  std::mt19937 random(40);
  for (int round = 0; round < 3; ++round) {
    std::vector<size_t> pieces;
    for (size_t total = 0; total < stream.size();) {
      pieces.push_back(std::uniform_int_distribution<size_t>(1, 700)(random));
      total += pieces.back();
    }
    ASSERT_TRUE(SendInPieces(stream, pieces));
    EXPECT_EQ(TakeIds(rx, 4), ids) << round;
  }
}

TEST_F(TFMSLinkTest, JunkBeforeAFrameIsSkippedAndTheFrameHandledOnce) {
  TFMSRxManager* rx = StartReceiver();
  for (size_t junk = 0; junk <= 20; ++junk) {
    Bytes stream(junk, 0x13);
    // Junk ending in 0xAA: the frame's own start must survive it.
    if (junk % 3 == 1) stream.back() = 0xAA;
    const Bytes frame = teltonika::Frame(static_cast<uint16_t>(100 + junk), 0x7B);
    stream.insert(stream.end(), frame.begin(), frame.end());
    ASSERT_TRUE(pty.Write(stream));
    EXPECT_EQ(TakeIds(rx, 1), std::vector<int>{static_cast<int>(100 + junk)}) << junk;
  }
}

TEST_F(TFMSLinkTest, ImpossibleLengthsAreDroppedAndTheNextFrameHandled) {
  TFMSRxManager* rx = StartReceiver();
  for (uint16_t length : {0, 2, 8233, 65535}) {
    ASSERT_TRUE(pty.Write(Cat({teltonika::Header(length), teltonika::Frame(length % 200 + 7, 0x7B)})));
    EXPECT_EQ(TakeIds(rx, 1), std::vector<int>{length % 200 + 7}) << length;
  }
}

TEST_F(TFMSLinkTest, The501stReceivedFramePushesOutTheOldest) {
  TFMSRxManager* rx = TFMSRxManager::Instance();
  for (int i = 0; i < 501; ++i) {
    const Bytes frame = teltonika::Frame(static_cast<uint16_t>(i), 0x7B);
    rx->inputRecvMessage(reinterpret_cast<const char*>(frame.data()), static_cast<int>(frame.size()));
  }
  EXPECT_EQ(rx->QueuedFrames(), 500u);
  TPacket packet;
  ASSERT_EQ(rx->getRecvMessage(&packet), 1);
  EXPECT_EQ(packet.id(), 1);
}

TEST_F(TFMSLinkTest, RateChangeIsAcknowledgedAtTheOldRateThenTakesEffect) {
  ConfigManager::Instance()->GetCalibConf()->Miscellaneous.FMSBaudrate = 0;
  TFMSManager* manager = TFMSManager::Instance();
  manager->OnCreate();
  manager->Start(0, 0);
  EXPECT_EQ(LineSpeed(), static_cast<speed_t>(B115200));

  ASSERT_TRUE(pty.Write(teltonika::Frame(0x0707, 0x82, {2})));
  const auto ack = Answers(1);
  ASSERT_EQ(ack.size(), 1u);
  ASSERT_EQ(ack[0].size(), 13u);
  EXPECT_EQ(Bytes(ack[0].begin() + 5, ack[0].begin() + 11), (Bytes{0x07, 0x07, 0xF5, 0x82, 0, 0}));
  ASSERT_TRUE(WaitUntil([&] { return LineSpeed() == static_cast<speed_t>(B460800); }));
  EXPECT_EQ(ConfigManager::Instance()->GetCalibConf()->Miscellaneous.FMSBaudrate, 2);

  // Requests at the new rate are read from the new descriptor and answered
  // whole on it, between whole event reports.
  for (uint16_t id = 1; id <= 5; ++id) ASSERT_TRUE(pty.Write(teltonika::Frame(id, 0x7B)));
  const auto answers = Answers(5);
  ASSERT_EQ(answers.size(), 5u);
  for (size_t i = 0; i < 5; ++i) {
    TPacket packet = teltonika::Packet(answers[i]);
    EXPECT_EQ(packet.size, 18u);
    EXPECT_EQ(packet.id(), i + 1);
    EXPECT_EQ(packet.command(), 0x01);
  }

  // The rate was saved: a settings manager loaded afresh from flash has it.
  // The back-end reads the settings ten times a second, so it is stopped
  // before the settings manager is replaced.
  TFMSManager::DeleteBackEnd();
  ConfigManager::Destroy();
  ASSERT_TRUE(ConfigManager::Instance()->Init());
  EXPECT_EQ(ConfigManager::Instance()->GetCalibConf()->Miscellaneous.FMSBaudrate, 2);
}

TEST_F(TFMSLinkTest, DeletingTheBackEndJoinsItsThreadsWhileTheUnitTalks) {
  TFMSManager* manager = TFMSManager::Instance();
  manager->OnCreate();
  manager->Start(0, 0);
  Bytes burst;
  for (uint16_t id = 0; id < 50; ++id) {
    const Bytes frame = teltonika::Frame(id, 0x91, Bytes(100, static_cast<uint8_t>(id)));
    burst.insert(burst.end(), frame.begin(), frame.end());
  }
  ASSERT_TRUE(pty.Write(burst));
  ASSERT_TRUE(WaitUntil([&] { return !pty.ReadAvailable().empty(); }));
  TFMSManager::DeleteBackEnd();
  EXPECT_EQ(TFMSManager::Peek(), nullptr);
  EXPECT_EQ(TFMSRxManager::Peek(), nullptr);
  EXPECT_EQ(TFMSTxManager::Peek(), nullptr);
}

// The unit's side of an upload and a download at once, on its own thread:
// it asks for a recorded picture and acknowledges its information and every
// block, and sends the next firmware block whenever the box acknowledged
// one, until stopped.
class BusyUnit {
 public:
  static constexpr uint32_t kBlocks = 200;
  static constexpr size_t kBlockData = 1000;

  explicit BusyUnit(const PtyPair& pty) : mPty(pty) {}
  ~BusyUnit() { Stop(); }

  void Start() {
    Bytes start(11);
    bytecodec::PutLe32(start.data() + 3, kBlocks * kBlockData);
    bytecodec::PutLe32(start.data() + 7, kBlocks);
    mPty.Write(teltonika::Frame(0x5555, 0x80, start));
    Bytes picture(8);
    bytecodec::PutLe64(picture.data(), 1765000000000ull);
    mPty.Write(teltonika::Frame(0x2222, 0x96, picture));
    mThread = std::thread([this] { Serve(); });
  }
  void Stop() {
    mStop = true;
    if (mThread.joinable()) mThread.join();
  }
  // Upload blocks received, download blocks the box acknowledged.
  uint32_t uploadBlocks() const { return mUploadBlocks.load(); }
  uint32_t downloadBlocks() const { return mDownloadBlocks.load(); }

 private:
  void Serve() {
    Bytes pending;
    while (!mStop) {
      const Bytes more = mPty.ReadAvailable();
      if (more.empty()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        continue;
      }
      pending.insert(pending.end(), more.begin(), more.end());
      while (pending.size() >= 7) {
        const size_t size = bytecodec::GetLe16(pending.data() + 3) + 7u;
        if (pending.size() < size) break;
        Answer(Bytes(pending.begin(), pending.begin() + size));
        pending.erase(pending.begin(), pending.begin() + size);
      }
    }
  }
  void Answer(const Bytes& frame) {
    const uint8_t command = frame[7];
    if (command == 0x02 || command == 0x03) {
      if (command == 0x03) ++mUploadBlocks;
      mPty.Write(teltonika::Frame(0x2222, 0xF5, {command, 0, 0}));
    } else if (command == 0xF5 && (frame[8] == 0x80 || frame[8] == 0x81)) {
      if (frame[8] == 0x81) ++mDownloadBlocks;
      SendBlock(mDownloadBlocks.load());
    }
  }
  void SendBlock(uint32_t index) {
    if (index >= kBlocks) return;
    Bytes payload(6 + kBlockData, static_cast<uint8_t>(index));
    bytecodec::PutLe16(payload.data(), static_cast<uint16_t>(kBlockData));
    bytecodec::PutLe16(payload.data() + 4, static_cast<uint16_t>(index));
    mPty.Write(teltonika::Frame(0x5556, 0x81, payload));
  }

  const PtyPair& mPty;
  std::atomic<bool> mStop{false};
  std::atomic<uint32_t> mUploadBlocks{0};
  std::atomic<uint32_t> mDownloadBlocks{0};
  std::thread mThread;
};

TEST_F(TFMSLinkTest, DeletingTheBackEndMidUploadAndMidDownloadJoinsItsFourThreads) {
  // The back-end on a frozen clock: no transfer times out, however slowly
  // the machine runs.
  FakeClock clock;
  RecordingNeighbours neighbours;
  // However the test ends, the back-end goes before the clock and the
  // recordings it uses.
  struct BackEndGone {
    ~BackEndGone() { TFMSManager::DeleteBackEnd(); }
  } backEndGone;
  ASSERT_TRUE(TFMSManager::Adopt(new TFMSManager(clock)));
  TFMSManager* manager = TFMSManager::Instance();
  ASSERT_EQ(manager->OnCreate(), 0);
  // The recordings give a picture of 300 blocks.
  neighbours.OnCall("RecordStorage::GetSnapshotFile", [this] {
    root.WriteFile(TFMSTransfers::kImagePath, std::string(300 * TFMSTransfers::kBlock, 'p'));
  });
  ASSERT_EQ(manager->Start(0, 0), 0);

  BusyUnit unit(pty);
  unit.Start();
  ASSERT_TRUE(WaitUntil([&] { return unit.uploadBlocks() >= 3 && unit.downloadBlocks() >= 3; }))
      << unit.uploadBlocks() << " " << unit.downloadBlocks();
  EXPECT_TRUE(manager->transfers().UploadActive());
  EXPECT_TRUE(manager->transfers().DownloadActive());

  const std::multiset<std::string> names = ThreadNames();
  for (const char* name : {"TFMS", "TFMSFile", "TFMSTx", "TFMSRx"}) EXPECT_EQ(names.count(name), 1u) << name;
  const int port = TFMSRxManager::Instance()->GetSerialFd();
  const DeviceThread* threads[] = {manager, TFMSFileManager::Peek(), TFMSTxManager::Peek(), TFMSRxManager::Peek()};
  std::vector<unsigned long> ids;
  for (const DeviceThread* thread : threads) {
    ASSERT_NE(thread, nullptr);
    ASSERT_TRUE(thread->IsRunning());
    ids.push_back(static_cast<unsigned long>(thread->GetThreadId()));
  }
  // The unit keeps sending and acknowledging while the back-end goes.
  TFMSManager::DeleteBackEnd();
  unit.Stop();

  EXPECT_EQ(TFMSManager::Peek(), nullptr);
  EXPECT_EQ(TFMSFileManager::Peek(), nullptr);
  EXPECT_EQ(TFMSTxManager::Peek(), nullptr);
  EXPECT_EQ(TFMSRxManager::Peek(), nullptr);
  // Each thread got to the end of its run before its object went.
  for (unsigned long id : ids) EXPECT_EQ(DeviceThread::FindByThreadId(id), nullptr);
  // The port is closed (nothing of the process holds its number now).
  const int closed = fcntl(port, F_GETFD);
  const int error = errno;
  EXPECT_EQ(closed, -1);
  EXPECT_EQ(error, EBADF);
  EXPECT_LT(unit.uploadBlocks(), 300u);
  EXPECT_LT(unit.downloadBlocks(), BusyUnit::kBlocks);
}

}  // namespace
