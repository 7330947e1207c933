// The ZodiTech packet queue on sparse 40 MiB queue files under a test root,
// read back by an independent Python reader: the empty header, order of
// appends and consumes, the writer's wrap and the packets it overwrites,
// the resend mark, damaged files, no card, two threads at once, and the
// sending cycle against a server that is away and comes back.
#include "main/kora/fleet/zodi_packet_manager.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "main/kora/base/byte_codec.h"
#include "main/kora/base/unique_fd.h"
#include "main/kora/config/config_manager.h"
#include "tests/main/kora/fleet/zodi_test_tools.h"
#include "tests/support/executor_process.h"
#include "tests/support/log_capture.h"
#include "tests/support/recording_neighbours.h"
#include "tests/support/test_root.h"
#include "tests/support/wait_until.h"

namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

constexpr uint32_t kLimit = ZodiPacketManager::kRingLimit;
const char* const kNew = ZodiPacketManager::kNewQueue;
const char* const kRe = ZodiPacketManager::kResendQueue;

// A packet as the back-end builds it; `tag` goes into the course field so
// packets differ.
std::string Packet(int tag, const char* latitude = "N3730.0000", const char* longitude = "E12715.0000") {
  char text[256];
  std::snprintf(text, sizeof(text), "$,03120125,20260101,120000,%s,%s,062,%03d,03,0,7,0,0,,,#", latitude, longitude,
                tag % 1000);
  return text;
}

// A packet text of exactly `length` bytes (at least 4).
std::string PacketOfLength(size_t length, char fill) { return "$," + std::string(length - 4, fill) + ",#"; }

class ZodiQueueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    zodi_test::MakeQueueFiles(root);
    // Answers the card's size query of the first queue access.
    ASSERT_TRUE(executor.Start());
  }

  nlohmann::json Queue(const char* path) const { return zodi_test::ReadQueue(root.Path(path)); }
  std::vector<std::string> Packets(const char* path) const {
    return Queue(path)["packets"].get<std::vector<std::string>>();
  }
  void Poke(const char* path, uint32_t offset, const std::string& bytes) const {
    UniqueFd fd(open(root.Path(path).c_str(), O_WRONLY | O_CLOEXEC));
    ASSERT_EQ(pwrite(fd.get(), bytes.data(), bytes.size(), offset), static_cast<ssize_t>(bytes.size()));
  }
  void PokeHeader(const char* path, uint32_t count, uint32_t read, uint32_t write, uint32_t wrap) const {
    REPO_HEADER header;
    header.count = count;
    header.readOffset = read;
    header.writeOffset = write;
    header.wrapMark = wrap;
    header.checksum = ZodiPacketManager::calChecksum(header);
    uint8_t bytes[REPO_HEADER::kSize];
    header.Encode(bytes);
    Poke(path, 0, std::string(reinterpret_cast<const char*>(bytes), sizeof(bytes)));
  }
  std::string Consume(const char* path) {
    char out[ZodiPacketManager::kPacketBuffer];
    const int length = queue.readRepoPacket(path, out, true);
    return std::string(out, static_cast<size_t>(length > 0 ? length : 0));
  }

  TestRoot root;
  ExecutorProcess executor{root};
  ZodiPacketManager queue;
};

TEST_F(ZodiQueueTest, AFreshFileReadsEmptyAndGetsTheEmptyHeader) {
  LogCapture log;
  char out[ZodiPacketManager::kPacketBuffer];
  EXPECT_EQ(0, queue.readRepoPacket(kNew, out, false));
  EXPECT_TRUE(log.Contains("clear Header!!!!"));
  const nlohmann::json header = Queue(kNew);
  EXPECT_EQ("00 00 00 00 12 00 00 00 12 00 00 00 00 00 00 00 24 00", header["raw"]);
  // The first append on a fresh card keeps its packet.
  EXPECT_EQ(1, queue.addRepoPacket(kRe, Packet(1).c_str()));
  EXPECT_EQ(1u, Packets(kRe).size());
}

TEST_F(ZodiQueueTest, PacketsLeaveInTheOrderTheyCame) {
  for (int i = 1; i <= 3; ++i) ASSERT_EQ(1, queue.addRepoPacket(kNew, Packet(i).c_str()));
  const nlohmann::json header = Queue(kNew);
  const uint32_t length = static_cast<uint32_t>(Packet(1).size());
  EXPECT_EQ(3, header["count"]);
  EXPECT_EQ(18, header["read"]);
  EXPECT_EQ(18 + 3 * length, header["write"]);
  EXPECT_THAT(Packets(kNew), ElementsAre(Packet(1), Packet(2), Packet(3)));

  char out[ZodiPacketManager::kPacketBuffer];
  EXPECT_EQ(static_cast<int>(length), queue.readRepoPacket(kNew, out, false));
  EXPECT_EQ(Packet(1), out);
  EXPECT_EQ(3, Queue(kNew)["count"]);  // a peek leaves it

  EXPECT_EQ(Packet(1), Consume(kNew));
  EXPECT_EQ(Packet(2), Consume(kNew));
  EXPECT_EQ(Packet(3), Consume(kNew));
  EXPECT_EQ("", Consume(kNew));
  EXPECT_EQ(0, Queue(kNew)["count"]);
  EXPECT_EQ(Queue(kNew)["read"], Queue(kNew)["write"]);
}

TEST_F(ZodiQueueTest, AnAppendPastTheLimitGoesBackTo18) {
  // Three packets end 20 bytes before the limit.
  const std::string p1 = PacketOfLength(60, 'a'), p2 = PacketOfLength(60, 'b'), p3 = PacketOfLength(60, 'c');
  Poke(kNew, kLimit - 200, p1 + p2 + p3);
  PokeHeader(kNew, 3, kLimit - 200, kLimit - 20, 0);
  const std::string next = PacketOfLength(60, 'd');
  ASSERT_EQ(1, queue.addRepoPacket(kNew, next.c_str()));
  const nlohmann::json header = Queue(kNew);
  EXPECT_EQ(4, header["count"]);
  EXPECT_EQ(kLimit - 21, header["wrap"]);
  EXPECT_EQ(18 + 60, header["write"]);
  // The reader goes back to 18 once it passed the mark.
  EXPECT_EQ(p1, Consume(kNew));
  EXPECT_EQ(p2, Consume(kNew));
  EXPECT_EQ(p3, Consume(kNew));
  EXPECT_EQ(18, Queue(kNew)["read"]);
  EXPECT_EQ(0, Queue(kNew)["wrap"]);
  EXPECT_EQ(next, Consume(kNew));
}

TEST_F(ZodiQueueTest, TheWriterDropsTheOldestPacketsItOverwrites) {
  // A ring that went back already: the oldest packets lie ahead of the
  // writer, the last one ending at the wrap mark.
  const std::string h1 = PacketOfLength(60, 'a'), h2 = PacketOfLength(60, 'b');
  Poke(kNew, 100, h1 + h2);
  PokeHeader(kNew, 2, 100, 18, 219);
  const std::string added = PacketOfLength(100, 'n');
  ASSERT_EQ(1, queue.addRepoPacket(kNew, added.c_str()));
  // h1 (from 100) lay in the new packet's bytes 18..117: dropped.
  EXPECT_THAT(Packets(kNew), ElementsAre(h2, added));
  EXPECT_EQ(h2, Consume(kNew));
  EXPECT_EQ(18, Queue(kNew)["read"]);
  EXPECT_EQ(added, Consume(kNew));
}

TEST_F(ZodiQueueTest, TheResendQueueMarksTheResendField) {
  const std::vector<std::pair<const char*, const char*>> positions = {
      {"N3730.0000", "E12715.0000"},  // two- and three-digit degrees
      {"N130.0000", "E7015.0000"},    // one and two digits
      {"N0.0000", "E0.0000"},         // no fix
      {"S3330.0000", "W7015.0000"},   // south and west
  };
  for (size_t i = 0; i < positions.size(); ++i) {
    ASSERT_EQ(1, queue.addRepoPacket(kRe, Packet(static_cast<int>(i), positions[i].first, positions[i].second).c_str()));
  }
  const std::vector<std::string> stored = Packets(kRe);
  ASSERT_EQ(positions.size(), stored.size());
  for (size_t i = 0; i < stored.size(); ++i) {
    const nlohmann::json fields = zodi_test::SplitPacket(stored[i]);
    ASSERT_FALSE(fields.contains("error")) << fields.dump();
    EXPECT_EQ("1", fields["resend"]) << stored[i];
    EXPECT_EQ(positions[i].first, fields["latitude"]);
    EXPECT_EQ(positions[i].second, fields["longitude"]);
  }
  // The "new" queue keeps the field as it came.
  ASSERT_EQ(1, queue.addRepoPacket(kNew, Packet(9).c_str()));
  EXPECT_EQ("0", zodi_test::SplitPacket(Packets(kNew)[0])["resend"]);
}

TEST_F(ZodiQueueTest, ADamagedFileIsEmptiedAndReadsNothing) {
  struct Case {
    const char* name;
    std::function<void()> damage;
  };
  const std::string packet = Packet(1);
  const uint32_t end = 18 + static_cast<uint32_t>(packet.size());
  const std::vector<Case> cases = {
      {"bad sum", [&] { Poke(kNew, 16, std::string("\x01\x00", 2)); }},
      {"no $", [&] { Poke(kNew, 18, "x"); }},
      {"read offset past the limit", [&] { PokeHeader(kNew, 1, kLimit + 18, kLimit + 100, 0); }},
      {"600 bytes without #",
       [&] {
         Poke(kNew, 18, "$" + std::string(599, 'z'));
         PokeHeader(kNew, 1, 18, 618, 0);
       }},
      {"count 0 with offsets apart", [&] { PokeHeader(kNew, 0, 18, end, 0); }},
      // A count the offsets do not hold: the reader would run on into
      // whatever lies past the write offset or the wrap mark.
      {"a packet running past the write offset", [&] { PokeHeader(kNew, 1, 18, end - 1, 0); }},
      {"a packet running past the wrap mark", [&] { PokeHeader(kNew, 1, 18, 18, end - 2); }},
      {"count 0 with a wrap pending", [&] { PokeHeader(kNew, 0, end, end, end + 10); }},
      {"the reader past the writer", [&] { PokeHeader(kNew, 1, end, 18, 0); }},
      {"the reader below the writer with a wrap pending", [&] { PokeHeader(kNew, 1, 18, end, end + 10); }},
      {"a count with the offsets equal",
       [&] {
         Poke(kNew, end, packet);
         PokeHeader(kNew, 5, end, end, 0);
       }},
  };
  for (const Case& c : cases) {
    zodi_test::MakeQueueFiles(root);
    ASSERT_EQ(1, queue.addRepoPacket(kNew, packet.c_str())) << c.name;
    c.damage();
    LogCapture log;
    char out[ZodiPacketManager::kPacketBuffer];
    EXPECT_EQ(0, queue.readRepoPacket(kNew, out, false)) << c.name;
    EXPECT_TRUE(log.Contains("clear Header!!!!")) << c.name;
    EXPECT_EQ("00 00 00 00 12 00 00 00 12 00 00 00 00 00 00 00 24 00", Queue(kNew)["raw"]) << c.name;
    // The queue works again afterwards.
    EXPECT_EQ(1, queue.addRepoPacket(kNew, packet.c_str())) << c.name;
    EXPECT_EQ(packet, Consume(kNew)) << c.name;
  }
}

TEST_F(ZodiQueueTest, PacketsThatWouldBreakTheRingAreRefused) {
  const std::vector<std::string> refused = {
      PacketOfLength(512, 'x'),                          // over 511 bytes
      "$,1,2#3,#",                                       // "#" inside
      "$,1,$2,#",                                        // "$" inside
      ",03120125,#",                                     // no "$"
      "$,03120125,",                                     // no "#"
      "",
  };
  for (const std::string& packet : refused) EXPECT_EQ(0, queue.addRepoPacket(kNew, packet.c_str())) << packet;
  EXPECT_EQ(1, queue.addRepoPacket(kNew, PacketOfLength(511, 'y').c_str()));
  EXPECT_THAT(Packets(kNew), ElementsAre(PacketOfLength(511, 'y')));
}

TEST_F(ZodiQueueTest, WithoutACardNothingIsReadOrWritten) {
  ASSERT_EQ(1, queue.addRepoPacket(kNew, Packet(1).c_str()));
  ASSERT_EQ(0, unlink(root.Path("/dev/mmcblk0p1").c_str()));
  char out[ZodiPacketManager::kPacketBuffer];
  EXPECT_EQ(0, queue.readRepoPacket(kNew, out, true));
  EXPECT_EQ(0, queue.addRepoPacket(kNew, Packet(2).c_str()));
  EXPECT_THAT(Packets(kNew), ElementsAre(Packet(1)));
}

TEST_F(ZodiQueueTest, TwoThreadsPassEveryPacketOnceInOrder) {
  constexpr int kPackets = 10000;
  std::thread writer([&] {
    for (int i = 0; i < kPackets; ++i) {
      const std::string text = "$,seq," + std::to_string(i) + ",#";
      while (queue.addRepoPacket(kNew, text.c_str()) != 1) std::this_thread::yield();
    }
  });
  std::vector<int> received;
  char out[ZodiPacketManager::kPacketBuffer];
  ASSERT_TRUE(WaitUntil([&] {
    while (queue.readRepoPacket(kNew, out, true) > 0) received.push_back(std::atoi(out + 6));
    return received.size() >= static_cast<size_t>(kPackets);
  }, WaitBound(), std::chrono::milliseconds(0)));
  writer.join();
  std::vector<int> expected(kPackets);
  for (int i = 0; i < kPackets; ++i) expected[i] = i;
  EXPECT_EQ(expected, received);
}

// The server's end as the queue sees it: each send answers the next
// scripted result (1 once the script ran out) and is recorded.
class ScriptedSender : public ZodiPacketSender {
 public:
  void Script(std::deque<int> results) {
    std::lock_guard<std::mutex> lock(mMutex);
    mResults = std::move(results);
  }
  int sendPkt(char* packet, int length) override {
    std::lock_guard<std::mutex> lock(mMutex);
    mSent.emplace_back(packet, static_cast<size_t>(length));
    if (mResults.empty()) return 1;
    const int result = mResults.front();
    mResults.pop_front();
    return result;
  }
  std::vector<std::string> Sent() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return mSent;
  }

 private:
  mutable std::mutex mMutex;
  std::deque<int> mResults;
  std::vector<std::string> mSent;
};

std::string Resent(std::string packet) {
  ZodiPacketManager::MarkResent(packet.data(), packet.size());
  return packet;
}

TEST_F(ZodiQueueTest, AServerAwayMovesPacketsToResendAndTheyFollowTheNewOnes) {
  ScriptedSender server;
  queue.SetSender(&server);
  for (int i = 1; i <= 3; ++i) ASSERT_EQ(1, queue.addRepoPacket(kNew, Packet(i).c_str()));
  // Away: one failed packet per cycle moves to "re".
  server.Script({0, 0, 0});
  for (int cycle = 0; cycle < 3; ++cycle) queue.SendQueued();
  EXPECT_THAT(Packets(kNew), ElementsAre());
  EXPECT_THAT(Packets(kRe), ElementsAre(Resent(Packet(1)), Resent(Packet(2)), Resent(Packet(3))));
  // Still away: the head of "re" fails and stays first.
  server.Script({0});
  queue.SendQueued();
  EXPECT_EQ(Resent(Packet(1)), Packets(kRe).front());
  // Back: the new packet first, then "re" in order.
  ASSERT_EQ(1, queue.addRepoPacket(kNew, Packet(4).c_str()));
  server.Script({});
  queue.SendQueued();
  const std::vector<std::string> sent = server.Sent();
  EXPECT_THAT(std::vector<std::string>(sent.end() - 4, sent.end()),
              ElementsAre(Packet(4), Resent(Packet(1)), Resent(Packet(2)), Resent(Packet(3))));
  EXPECT_THAT(Packets(kNew), ElementsAre());
  EXPECT_THAT(Packets(kRe), ElementsAre());
}

TEST_F(ZodiQueueTest, APacketThatCannotMoveToResendStaysInNew) {
  ScriptedSender server;
  queue.SetSender(&server);
  ASSERT_EQ(1, queue.addRepoPacket(kNew, Packet(1).c_str()));
  ASSERT_EQ(0, unlink(root.Path(kRe).c_str()));
  server.Script({0});
  queue.SendQueued();
  EXPECT_THAT(Packets(kNew), ElementsAre(Packet(1)));
}

TEST_F(ZodiQueueTest, TheThreadSendsOnlyWithFmsOnAndTheStorageChecked) {
  RecordingNeighbours neighbours;
  calib_conf* conf = ConfigManager::Instance()->GetCalibConf();
  conf->ETH.FMS = true;
  neighbours.SetCheckStorage(0);
  ScriptedSender server;
  queue.SetSender(&server);
  ASSERT_EQ(1, queue.addRepoPacket(kNew, Packet(1).c_str()));
  ASSERT_EQ(0, queue.Start(0, 0));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_TRUE(server.Sent().empty());
  neighbours.SetCheckStorage(1);
  EXPECT_TRUE(WaitUntil([&] { return server.Sent().size() == 1; }));
  EXPECT_EQ(1, queue.Stop());
  EXPECT_FALSE(queue.IsRunning());
  ConfigManager::Destroy();
}

}  // namespace
