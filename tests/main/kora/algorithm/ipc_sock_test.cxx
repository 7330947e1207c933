// The packet reader of the algorithm socket against a listener of the test,
// with streams fed whole and byte by byte.
#include "main/kora/algorithm/ipc_sock.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "main/kora/base/byte_codec.h"
#include "tests/support/log_capture.h"
#include "tests/support/test_root.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Reads the text two hex digits at a time; a space steps `i` back one so the loop's `+= 2` moves
// past it by a single character. For example, "ab cd" reads "ab" at 0, meets the space at 2, then
// reads "cd" from 3. A lone trailing digit is dropped, because each pair needs `i + 1 < size`.
Bytes FromHex(const std::string& hex) {
  Bytes bytes;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    if (hex[i] == ' ') {
      --i;
      continue;
    }
    bytes.push_back(static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
  }
  return bytes;
}

Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

// `beforeListen` runs between bind and listen (the listener's credentials
// at listen are what connecting peers see).
int Listen(const std::string& path, const std::function<bool()>& beforeListen = [] { return true; }) {
  // On any failure the socket is closed and -1 returned. A failed bind is never followed by
  // `beforeListen`, because `||` stops at the first failure.
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address = {};
  address.sun_family = AF_UNIX;
  // Copying at most `sizeof(sun_path) - 1` into the zeroed address keeps a terminating zero.
  std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
  // Removes the socket file left by an earlier run; bind fails on a path that already exists.
  unlink(path.c_str());
  if (bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0 || !beforeListen() ||
      listen(fd, 2) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// A zero-length packet: start, sequence 7, reply 0x04, length 0, end.
const Bytes kEmpty = FromHex("53435049 07000000 04000200 00000000 45435049");
// The frame descriptor of SetInputImage: offset 922624, frame 5, flags 0x180111.
const Bytes kInputImage =
    FromHex("53435049 2a000000 39000100 0c000000 00140e00 05000000 11011800 45435049");
const Bytes kGarbage = FromHex("0102 0353 4350 ffee 45");  // odd length, a start mark begun
// A packet whose end mark is wrong.
const Bytes kBadEnd = FromHex("53435049 01000000 05000200 04000000 11223344 45435048");
// Sent after every stream: the reader has read all before it.
const Bytes kClosing = FromHex("53435049 ffffffff 7f000200 00000000 45435049");
// A header announcing 0x10000 bytes: more than the receive buffer holds.
const Bytes kTooLong = FromHex("53435049 01000000 09000200 00000100");

// Each test starts with the client connected and the test's accepted end of that connection in
// `mPeer`.
class IpcSockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    mListen = Listen(root.Path("/tmp/IPC_DSM"));
    ASSERT_GE(mListen, 0);
    ASSERT_TRUE(sock.isInit());
    ASSERT_TRUE(sock.connectIPC());
    // The connect already completed on the listen backlog, so this accept has a connection
    // waiting.
    mPeer = accept4(mListen, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(mPeer, 0);
  }
  void TearDown() override {
    if (mPeer >= 0) close(mPeer);
    close(mListen);
  }

  // MSG_NOSIGNAL makes a send to a closed reader return an error instead of raising SIGPIPE in the
  // test process.
  void Send(const Bytes& bytes) { ASSERT_EQ(send(mPeer, bytes.data(), bytes.size(), MSG_NOSIGNAL), (ssize_t)bytes.size()); }

  // One reader step after a poll that must report input.
  int Step() {
    // Returns -2 when poll reports no input, so that value stays apart from `readIPC`'s -1 for a
    // closed connection.
    if (sock.pollIPC() != IPCSock::kPollInput) return -2;
    return sock.readIPC();
  }

  // Feeds `stream` and then a closing packet (whole, or one byte per reader
  // step) and collects the packets before the closing one. `closed` tells
  // whether the reader dropped the connection.
  std::vector<Bytes> Feed(const Bytes& stream, bool byteByByte, bool* closed) {
    const Bytes all = Concat({stream, kClosing});
    std::vector<Bytes> packets;
    *closed = false;
    if (!byteByByte) Send(all);
    size_t fed = 0;
    // The bound of eight steps per byte leaves room for the byte-by-byte feed, which sends only
    // one byte per step.
    for (int steps = 0; steps < 8 * static_cast<int>(all.size()); ++steps) {
      if (byteByByte && fed < all.size()) Send({all[fed++]});
      if (Step() == -1) {
        *closed = true;
        return packets;
      }
      if (sock.isPacketDone()) {
        Bytes packet(PacketIPC::kBufferSize);
        // The buffer starts at the largest packet size and is cut to the byte count `getBufferIPC`
        // reports.
        packet.resize(sock.getBufferIPC(packet.data(), packet.size()));
        if (packet == kClosing) return packets;
        packets.push_back(packet);
      }
    }
    ADD_FAILURE() << "the closing packet never came";
    return packets;
  }

  TestRoot root;
  IPCSock sock{SOCK_MODE_CLIENT};
  int mListen = -1;
  int mPeer = -1;
};

struct StreamCase {
  const char* name;
  Bytes stream;
  std::vector<Bytes> packets;
  bool closes;
};

TEST_F(IpcSockTest, ReaderFindsThePacketsOfAStream) {
  const std::vector<StreamCase> cases = {
      {"zero-length packet", kEmpty, {kEmpty}, false},
      {"frame descriptor", kInputImage, {kInputImage}, false},
      {"garbage first", Concat({kGarbage, kInputImage}), {kInputImage}, false},
      {"bad end mark, then a good packet", Concat({kBadEnd, kEmpty}), {kEmpty}, false},
      {"two packets back to back", Concat({kInputImage, kEmpty}), {kInputImage, kEmpty}, false},
  };
  // Every case in both modes shares one connection. Bytes a case left unread would appear in the
  // next case's packets, and the closing packet shows the reader consumed everything before it.
  for (bool byteByByte : {false, true}) {
    for (const StreamCase& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (byteByByte ? " (byte by byte)" : " (whole)"));
      bool closed = false;
      const std::vector<Bytes> packets = Feed(c.stream, byteByByte, &closed);
      EXPECT_FALSE(closed);
      EXPECT_EQ(packets, c.packets);
    }
  }
}

TEST_F(IpcSockTest, ZeroLengthPacketParsesWithItsEndMarkAfterTheLength) {
  PacketIPC packet;
  // 20 bytes is the four header words plus the end mark with no data; kInputImage's 32 adds its
  // three data words.
  ASSERT_EQ(IPCSock::copyBuff2Packet(kEmpty.data(), kEmpty.size(), &packet), 20);
  EXPECT_EQ(packet.sequence, 7u);
  EXPECT_EQ(packet.Kind(), PacketIPC::kKindReply);
  EXPECT_EQ(packet.Id(), 4);
  EXPECT_TRUE(packet.data.empty());

  ASSERT_EQ(IPCSock::copyBuff2Packet(kInputImage.data(), kInputImage.size(), &packet), 32);
  EXPECT_EQ(bytecodec::GetLe32(packet.data.data()), 922624u);
  Bytes out(64);
  EXPECT_EQ(IPCSock::copyPacket2Buff(packet, out.data(), out.size()), 32);
  out.resize(32);
  EXPECT_EQ(out, kInputImage);
  EXPECT_TRUE(packet.data.empty()) << "serialising releases the data";

  EXPECT_EQ(IPCSock::copyBuff2Packet(kBadEnd.data(), kBadEnd.size(), &packet), -1);
  // A buffer one byte short of the end mark is refused like a wrong end mark.
  EXPECT_EQ(IPCSock::copyBuff2Packet(kInputImage.data(), kInputImage.size() - 1, &packet), -1);
}

TEST_F(IpcSockTest, OverlongLengthClosesTheConnection) {
  for (bool byteByByte : {false, true}) {
    SCOPED_TRACE(byteByByte ? "byte by byte" : "whole");
    // The whole-stream pass closed the connection, so the byte-by-byte pass reconnects through the
    // fixture first.
    if (byteByByte) {
      TearDown();
      SetUp();
    }
    LogCapture log;
    bool closed = false;
    // The 64 filler bytes follow the header; the reader must close on the announced length alone,
    // before any data arrives.
    const std::vector<Bytes> packets = Feed(Concat({kTooLong, Bytes(64, 0xAB)}), byteByByte, &closed);
    EXPECT_TRUE(closed);
    EXPECT_TRUE(packets.empty());
    EXPECT_FALSE(sock.isConnected());
    EXPECT_TRUE(log.Contains("IPC packet length 65536 over 65516: connection closed")) << log.Text();
    // Writers are told at once.
    EXPECT_EQ(sock.writeIPC(kEmpty.data(), kEmpty.size()), 0);
    EXPECT_TRUE(log.Contains("client fd invalid"));
  }
}

TEST_F(IpcSockTest, PeerClosingEndsTheReader) {
  // Closing the test's end must make poll report input, so that `readIPC` sees the end of the
  // stream and returns -1.
  close(mPeer);
  mPeer = -1;
  EXPECT_EQ(Step(), -1);
  EXPECT_FALSE(sock.isConnected());
}

TEST(IpcSockPeerTest, PeerOfAnotherUserIsRefused) {
  TestRoot root;
  const passwd* nobody = getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  // The child listens as "nobody", switching between bind and listen. setgid must come first,
  // because after setuid the process may no longer change its group.
  if (child == 0) {
    close(ready[0]);
    const int fd = Listen(root.Path("/tmp/IPC_DSM"),
                          [nobody] { return setgid(nobody->pw_gid) == 0 && setuid(nobody->pw_uid) == 0; });
    // If the child exits without writing, the parent's read returns 0 and its assertion fails
    // instead of hanging.
    if (fd < 0) _exit(3);
    (void)write(ready[1], "x", 1);
    // Keeps the listener alive while the parent connects; the parent kills and reaps the child
    // afterwards.
    sleep(5);
    _exit(0);
  }
  close(ready[1]);
  char byte;
  ASSERT_EQ(read(ready[0], &byte, 1), 1);
  close(ready[0]);

  LogCapture log;
  IPCSock sock(SOCK_MODE_CLIENT);
  EXPECT_FALSE(sock.connectIPC());
  EXPECT_FALSE(sock.isConnected());
  EXPECT_TRUE(log.Contains("refused: uid " + std::to_string(nobody->pw_uid))) << log.Text();
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
}

TEST(IpcSockPathTest, RootedPathOverTheAddressLimitIsAnError) {
  TestRoot root;
  // A directory name of 100 characters under the root, with the socket path appended, exceeds the
  // size of `sun_path`.
  const std::string longRoot = root.path() + "/" + std::string(100, 'r');
  ASSERT_EQ(mkdir(longRoot.c_str(), 0755), 0);
  ASSERT_EQ(setenv("KORA7_ROOT", longRoot.c_str(), 1), 0);
  LogCapture log;
  IPCSock sock(SOCK_MODE_CLIENT);
  EXPECT_FALSE(sock.connectIPC());
  EXPECT_TRUE(log.Contains("is too long")) << log.Text();
  // The environment outlives the test, so the root is set back for the tests that follow.
  setenv("KORA7_ROOT", root.path().c_str(), 1);
}

}  // namespace
