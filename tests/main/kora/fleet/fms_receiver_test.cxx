// The FMS link's receiver: a stream of terminal frames gives the same calls
// whole, byte by byte and in random pieces; garbage costs a byte each;
// commands, settings, acknowledgements, face IDs, a vehicle profile, the
// tracker packet, relay data; firmware downloads (order, sums, a frame of
// another kind, sizes, an idle terminal); declared lengths that cannot fit.
#include "main/kora/fleet/fms_receiver.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "tests/main/kora/fleet/recording_receiver_handler.h"
#include "tests/main/kora/fleet/terminal_frames.h"
#include "tests/support/fake_clock.h"
#include "tests/support/test_root.h"

namespace {

using terminal::Bytes;
using Lines = std::vector<std::string>;

// Six BCD bytes passed as the tracker packet's time field; the expected calls never show them, so
// any value would give the same lines.
const uint8_t kBcd[6] = {0x26, 0x12, 0x13, 0x08, 0x59, 0x30};

// Each test gets a fresh root, driven clock, mutex and recording handler. The receiver keeps its
// state between Feed calls, so a test that abandons a half-read frame must call Reset before the
// next stream.
class FmsReceiverTest : public ::testing::Test {
 protected:
  // Feeds `stream` in pieces of the given sizes (the rest whole); the
  // answers to each piece.
  std::vector<int> Feed(const Bytes& stream, const std::vector<size_t>& pieces = {}) {
    // Pieces past the end of the stream are dropped and the last one is cut short. A zero piece
    // makes a zero-byte read. For a 5-byte stream, pieces {2, 4} give reads of 2 and 3 and no
    // remainder read.
    std::vector<int> answers;
    size_t at = 0;
    for (size_t piece : pieces) {
      if (at >= stream.size()) break;
      const size_t take = std::min(piece, stream.size() - at);
      answers.push_back(receiver.OnReadSerial(reinterpret_cast<const char*>(stream.data() + at), take));
      at += take;
    }
    // Bytes the pieces did not cover are fed in one read, so Feed(stream) alone is a single whole
    // read.
    if (at < stream.size()) {
      answers.push_back(receiver.OnReadSerial(reinterpret_cast<const char*>(stream.data() + at), stream.size() - at));
    }
    return answers;
  }
  // Feeds it as the link would: each time the number of bytes asked.
  void FeedAsAsked(const Bytes& stream) {
    // Starts with one byte, as an idle link would. Each answer sets the size of the next read, and
    // the assertions hold every answer to 1..8192. A failed ASSERT returns from this void helper
    // at once.
    size_t at = 0;
    int next = 1;
    while (at < stream.size()) {
      const size_t take = std::min<size_t>(static_cast<size_t>(next), stream.size() - at);
      next = receiver.OnReadSerial(reinterpret_cast<const char*>(stream.data() + at), take);
      ASSERT_GE(next, 1);
      ASSERT_LE(next, 8192);
      at += take;
    }
  }
  // Reads the download target under the test root.
  std::string UpdateFile() const { return root.ReadFile("/tmp/update.zip"); }
  bool UpdateExists() const { return root.Exists("/tmp/update.zip"); }

  TestRoot root;
  FakeClock clock;
  std::mutex lock;
  RecordingReceiverHandler handler;
  // Declared after handler, lock and clock because it is built from them, and members are built in
  // declaration order.
  FmsReceiver receiver{FmsLink::kSerial, handler, lock, clock};
};

// The three leading bytes and the 'Z','y','X',']' frame add no line to kMixedCalls, so they show
// that stray bytes between frames are skipped without a call.
Bytes MixedStream() {
  Bytes faces(30);
  // Face bytes start at 9, which is the last field of "faces 2 KIM 30 9".
  for (size_t i = 0; i < faces.size(); ++i) faces[i] = static_cast<uint8_t>(i + 9);
  Bytes config(141, 0);
  config[4] = 1;
  return terminal::Cat({
      {0x00, 0x41, 'y'},
      terminal::Command(1),
      terminal::Ack(1),
      terminal::Basic({0, 7}),
      terminal::SnapshotStoreRequest(),
      {'Z', 'y', 'X', ']'},
      terminal::Ack(3),
      terminal::FaceIds(2, "KIM", faces),
      terminal::TrackerPosition(0x1234, kBcd, 55, 37566, -126978),
      terminal::Relay({'h', 'i'}),
      terminal::NewConfig(config),
      terminal::Profile({'P', 'R', 'O'}),
      terminal::Command(5),
  });
}

// A tracker packet yields two lines: its position, then "tack serial 1 4660", where 0x1234 becomes
// 4660. The relay line gives its length and first byte ('h' = 104), and the profile line does the
// same ('P' = 80).
const Lines kMixedCalls = {
    "command 1 serial", "ack 1",  "basic 0", "snapshot-store",        "ack 3",
    "faces 2 KIM 30 9", "tracker 1 55 37566 -126978", "tack serial 1 4660", "relay 2 104",
    "config 1",         "profile 3 80",              "command 5 serial",
};

TEST_F(FmsReceiverTest, WholeBytewiseOrInPiecesTheSameCalls) {
  const Bytes stream = MixedStream();
  Feed(stream);
  EXPECT_EQ(handler.lines, kMixedCalls);

  handler.lines.clear();
  // One read per byte: every frame must survive being split at any point.
  Feed(stream, std::vector<size_t>(stream.size(), 1));
  EXPECT_EQ(handler.lines, kMixedCalls);

  handler.lines.clear();
  FeedAsAsked(stream);
  EXPECT_EQ(handler.lines, kMixedCalls);

  std::mt19937 random(2718);
  for (int round = 0; round < 20; ++round) {
    handler.lines.clear();
    std::vector<size_t> pieces;
    // Piece sizes run 0..40, so zero-byte reads occur. The loop stops once the sizes cover the
    // stream, and Feed clips the overshoot.
    for (size_t total = 0; total < stream.size();) {
      pieces.push_back(std::uniform_int_distribution<size_t>(0, 40)(random));
      total += pieces.back();
    }
    Feed(stream, pieces);
    EXPECT_EQ(handler.lines, kMixedCalls) << round;
  }
  // After every way of feeding, no frame is left half read.
  EXPECT_EQ(receiver.state(), FmsReceiver::RX_STEPS_IDLE);
}

TEST_F(FmsReceiverTest, EachStepAsksForWhatItStillNeeds) {
  // The three reads continue one frame. 'Q' asks for 2 more, "yA" for 29, and 10 zero bytes leave
  // 29 - 10 = 19.
  EXPECT_EQ(Feed({'Q'}), std::vector<int>{2});
  EXPECT_EQ(Feed({'y', 'A'}), std::vector<int>{29});
  EXPECT_EQ(Feed(Bytes(10, 0)), std::vector<int>{19});
  receiver.Reset();
  EXPECT_EQ(Feed({'Z'}), std::vector<int>{3});
  receiver.Reset();
  EXPECT_EQ(Feed({0xAA, 0x55}), std::vector<int>{5});
  receiver.Reset();
  EXPECT_EQ(Feed({0x1A}), std::vector<int>{3});
  receiver.Reset();
  // With the declared length 0x0010, the receiver asks for 18 more bytes.
  EXPECT_EQ(Feed({'[', 'y', 'Q', 0x10, 0x00}), std::vector<int>{18});
  receiver.Reset();
  // Garbage costs a byte each and leaves the receiver idle.
  EXPECT_EQ(Feed({'x', 0, 0xFF, ']', '_'}, {1, 1, 1, 1, 1}), (std::vector<int>{1, 1, 1, 1, 1}));
  EXPECT_EQ(receiver.state(), FmsReceiver::RX_STEPS_IDLE);
  EXPECT_TRUE(handler.lines.empty());
}

TEST_F(FmsReceiverTest, BadFramesAreRefusedAsListed) {
  Bytes badSum = terminal::Command(2);
  badSum[4] ^= 1;
  Bytes badEnd = terminal::Command(2);
  badEnd[5] = '!';
  Bytes badBasic = terminal::Basic({1});
  badBasic[30] ^= 1;
  Bytes badAck = {0x1A, 1, 'y', 'X'};
  Bytes badProfile = terminal::Profile({1, 2, 3});
  badProfile[10] ^= 1;
  Bytes badRelay = terminal::Relay({1, 2});
  badRelay[7] ^= 1;
  Bytes wrongQ = {'Q', 'x'};
  Bytes unknownQ = {'Q', 'y', 'W'};
  // Nine frames yield five calls. Some bad frames are answered with a refusal, others vanish
  // silently, and the trailing Ack(0) shows the receiver is back in step.
  Feed(terminal::Cat({badSum, badEnd, badBasic, badAck, badProfile, badRelay, wrongQ, unknownQ, terminal::Ack(0)}));
  const Lines expected = {"ack-out serial 0", "ack-out serial 0", "ack bad 1", "ack-out both 0", "ack 0"};
  EXPECT_EQ(handler.lines, expected);
}

TEST_F(FmsReceiverTest, TrackerPackets) {
  Feed(terminal::TrackerPosition(7, kBcd, 80, 1, 2, 0, true));
  Feed(terminal::TrackerPosition(8, kBcd, 80, 1, 2, 5));
  // Neither packet yields a call. The first declares more than the receiver accepts, and the
  // second is too short to hold a position.
  Feed({0xAA, 0x55, 1, 0xFF, 0xFF, 0, 0});  // beyond the packet limit
  Feed({0xAA, 0x55, 1, 0x03, 0x00, 9, 0, 0, 1, 2});  // too short for a position
  const Lines expected = {"tack serial 0 7", "tack serial 0 9"};
  EXPECT_EQ(handler.lines, expected);
  EXPECT_EQ(receiver.state(), FmsReceiver::RX_STEPS_IDLE);
}

TEST_F(FmsReceiverTest, DeclaredLengthsThatCannotFitAreDroppedUnanswered) {
  struct Case {
    const char* name;
    Bytes head;
  };
  Bytes hugeProfile = {'Q', 'y', 'C', 0xFF, 0xFF, 0xFF, 0xFF};
  Bytes bigBlock = terminal::FirmwareBlock({}, 1, 20000, 1);
  // Writes 20000 as a big-endian value at offset 3, and resize(19) keeps only the block's head, so
  // the declared data never follows.
  bytecodec::PutBe32(bigBlock.data() + 3, 20000);
  bigBlock.resize(19);
  Bytes hugeRelay = {'[', 'y', 'Q', 0xFF, 0xFF};
  Bytes hugeFaces = {'Q', 'y', 3, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  const Case cases[] = {{"profile", hugeProfile}, {"firmware block", bigBlock}, {"relay", hugeRelay},
                        {"face ids", hugeFaces}};
  for (const Case& c : cases) {
    handler.lines.clear();
    const std::vector<int> answers = Feed(c.head);
    // An answer of 1 means the head was dropped rather than waited on. The state check confirms
    // nothing was left pending.
    EXPECT_EQ(answers.back(), 1) << c.name;
    EXPECT_EQ(receiver.state(), FmsReceiver::RX_STEPS_IDLE) << c.name;
    // The next frame is read as a frame.
    Feed(terminal::Ack(1));
    EXPECT_EQ(handler.lines, Lines{"ack 1"}) << c.name;
  }
}

// Block data of letters that start no frame: a refused block head leaves
// its data to be read as garbage.
Bytes Block(size_t size, uint8_t seed) {
  Bytes data(size);
  // Bytes cycle through 'a'..'j' from the seed, so blocks with different seeds differ.
  for (size_t i = 0; i < size; ++i) data[i] = static_cast<uint8_t>('a' + (seed + i) % 10);
  return data;
}

TEST_F(FmsReceiverTest, AFirmwareDownloadInOrder) {
  const Bytes a = Block(1000, 1), b = Block(1000, 2), c = Block(500, 3);
  Feed(terminal::FirmwareBlock(a, 1, 2500, 3));
  EXPECT_TRUE(receiver.DownloadActive());
  struct stat info {};
  ASSERT_EQ(stat(root.Path("/tmp/update.zip").c_str(), &info), 0);
  // The download file is created readable and writable by its owner only.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  // A bad sum is refused and the same block comes again.
  Feed(terminal::FirmwareBlock(b, 2, 2500, 3, true));
  Feed(terminal::FirmwareBlock(b, 2, 2500, 3));
  Feed(terminal::FirmwareBlock(c, 3, 2500, 3));
  // The bad-sum block is refused with 0, and its resend is acknowledged with 1. The last block
  // ends in a firmware call instead of an acknowledgement.
  const Lines expected = {"ack-out both 1", "ack-out both 0", "ack-out both 1",
                          "firmware " + root.Path("/tmp/update.zip")};
  EXPECT_EQ(handler.lines, expected);
  EXPECT_FALSE(receiver.DownloadActive());
  const Bytes all = terminal::Cat({a, b, c});
  // Only accepted blocks are written: the file holds a, b and c and no copy of the refused b.
  EXPECT_EQ(UpdateFile(), std::string(all.begin(), all.end()));
}

TEST_F(FmsReceiverTest, AFirmwareDownloadThatGoesWrong) {
  struct Case {
    const char* name;
    Bytes after;
    Lines calls;
  };
  // An out-of-order index or a changed total is refused with 3, and data beyond the total with 4.
  // Each case ends the download and removes the file.
  const Case cases[] = {
      {"index 3 after 1", terminal::FirmwareBlock(Block(100, 2), 3, 300, 3), {"ack-out both 1", "ack-out both 3"}},
      {"another kind of frame", terminal::Basic({5}), {"ack-out both 1", "basic 5"}},
      {"the total changes", terminal::FirmwareBlock(Block(100, 2), 2, 900, 3), {"ack-out both 1", "ack-out both 3"}},
      {"more than the total", terminal::FirmwareBlock(Block(250, 2), 2, 300, 3), {"ack-out both 1", "ack-out both 4"}},
  };
  for (const Case& c : cases) {
    receiver.Reset();  // the refused block's data was read as garbage
    handler.lines.clear();
    Feed(terminal::FirmwareBlock(Block(100, 1), 1, 300, 3));
    Feed(c.after);
    EXPECT_EQ(handler.lines, c.calls) << c.name;
    EXPECT_FALSE(receiver.DownloadActive()) << c.name;
    EXPECT_FALSE(UpdateExists()) << c.name;
  }
  // The last block arrives but the whole is shorter than announced.
  receiver.Reset();
  handler.lines.clear();
  // The last of two blocks brings the total to 200 of the announced 300, so it is refused with 4
  // and the file is removed.
  Feed(terminal::FirmwareBlock(Block(100, 1), 1, 300, 2));
  Feed(terminal::FirmwareBlock(Block(100, 2), 2, 300, 2));
  EXPECT_EQ(handler.lines, (Lines{"ack-out both 1", "ack-out both 4"}));
  EXPECT_FALSE(UpdateExists());
}

TEST_F(FmsReceiverTest, AnIdleDownloadIsDroppedAfterAMinute) {
  root.WriteFile("/tmp/update.zip", "stale");
  Feed(terminal::FirmwareBlock(Block(100, 1), 1, 200, 2));
  // The first block replaces the stale file's content rather than appending to it.
  EXPECT_EQ(UpdateFile().size(), 100u);
  clock.Advance(std::chrono::seconds(59));
  EXPECT_TRUE(receiver.DownloadActive());
  // The download is dropped at exactly 60 seconds without a block, and its file is removed.
  clock.Advance(std::chrono::seconds(1));
  EXPECT_FALSE(receiver.DownloadActive());
  EXPECT_FALSE(UpdateExists());
  // Block 2 of the dropped download is out of order now.
  handler.lines.clear();
  Feed(terminal::FirmwareBlock(Block(100, 2), 2, 200, 2));
  EXPECT_EQ(handler.lines, Lines{"ack-out both 3"});
}

}  // namespace
