// The fleet TCP link against a real socket peer on the loopback: "FMS" off
// means no connection; reads sized by the reader, a peer's pause handing on
// what came, reconnecting after the peer closes, a silent peer ending a
// send, a request beyond the read buffer, whole messages from two senders.
#include "main/kora/fleet/tcp_link.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "main/kora/base/unique_fd.h"
#include "tests/main/kora/fleet/recording_fleet_reader.h"
#include "tests/support/recording_neighbours.h"
#include "tests/support/wait_until.h"

namespace {

using std::chrono::milliseconds;

// The terminal's end: a listening socket on 127.0.0.1.
class TcpPeer {
 public:
  TcpPeer() {
    mListen = UniqueFd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const int reuse = 1;
    setsockopt(mListen.get(), SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof(reuse));
    bind(mListen.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address));
    listen(mListen.get(), 4);
    socklen_t size = sizeof(address);
    getsockname(mListen.get(), reinterpret_cast<sockaddr*>(&address), &size);
    mPort = ntohs(address.sin_port);
  }
  uint16_t port() const { return mPort; }

  // The next connection, or an invalid descriptor after `bound`.
  UniqueFd Accept(milliseconds bound = WaitBound()) const {
    pollfd entry = {mListen.get(), POLLIN, 0};
    if (poll(&entry, 1, static_cast<int>(bound.count())) <= 0) return UniqueFd();
    return UniqueFd(accept4(mListen.get(), nullptr, nullptr, SOCK_CLOEXEC));
  }
  static bool Send(const UniqueFd& fd, const std::string& bytes) {
    return send(fd.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
  }
  // Reads until `count` bytes came, the peer closed, or the bound ran out.
  static std::string Read(const UniqueFd& fd, size_t count, milliseconds bound = WaitBound()) {
    std::string got;
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (got.size() < count && std::chrono::steady_clock::now() < deadline) {
      pollfd entry = {fd.get(), POLLIN, 0};
      if (poll(&entry, 1, 50) <= 0) continue;
      char buffer[4096];
      const ssize_t n = recv(fd.get(), buffer, std::min(sizeof(buffer), count - got.size()), 0);
      if (n <= 0) break;
      got.append(buffer, static_cast<size_t>(n));
    }
    return got;
  }
  // True once the device closed its end.
  static bool Closed(const UniqueFd& fd) {
    char byte;
    pollfd entry = {fd.get(), POLLIN, 0};
    return poll(&entry, 1, 0) > 0 && recv(fd.get(), &byte, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
  }

 private:
  UniqueFd mListen;
  uint16_t mPort = 0;
};

class TcpLinkTest : public ::testing::Test {
 protected:
  void StartLink(bool enabled = true, int format = 0) {
    link.Configure(enabled, "127.0.0.1", peer.port(), format);
    ASSERT_EQ(link.Start(0, 0), 0);
  }
  bool SendText(const std::string& text) {
    return link.SendMessage(reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size())) ==
           static_cast<int>(text.size());
  }

  RecordingNeighbours neighbours;
  TcpPeer peer;
  RecordingFleetReader reader;
  TCPLink link{reader};
};

TEST_F(TcpLinkTest, NoConnectionWhenTheSettingIsOff) {
  StartLink(false);
  // Nothing must happen: a connect would come within the first cycle.
  EXPECT_FALSE(peer.Accept(milliseconds(1500)).valid());
  EXPECT_FALSE(link.ReadConnected());
  EXPECT_FALSE(SendText("x"));
}

TEST_F(TcpLinkTest, ReadsWhatTheReaderAsksAndSendsWholeMessages) {
  reader.Answer({3, 5});
  StartLink();
  UniqueFd terminal = peer.Accept();
  ASSERT_TRUE(terminal.valid());
  ASSERT_TRUE(WaitUntil([&] { return link.ReadConnected(); }));
  ASSERT_TRUE(TcpPeer::Send(terminal, "QyAB12345z"));
  ASSERT_TRUE(WaitUntil([&] { return reader.Bytes() == "QyAB12345z"; }));
  const std::vector<std::string> expected = {"Q", "yAB", "12345", "z"};
  EXPECT_EQ(reader.Deliveries(), expected);

  ASSERT_TRUE(SendText("[yAX"));
  EXPECT_EQ(TcpPeer::Read(terminal, 4), "[yAX");
}

// A peer that pauses mid-frame: after the read wait the bytes that came are
// handed on (not lost), and the rest follows.
TEST_F(TcpLinkTest, APauseHandsOnWhatCame) {
  reader.Answer({25});
  StartLink();
  UniqueFd terminal = peer.Accept();
  ASSERT_TRUE(terminal.valid());
  ASSERT_TRUE(TcpPeer::Send(terminal, "$"));
  ASSERT_TRUE(WaitUntil([&] { return reader.Deliveries().size() == 1; }));
  ASSERT_TRUE(TcpPeer::Send(terminal, ",OK,#"));
  ASSERT_TRUE(WaitUntil([&] { return reader.Deliveries().size() == 2; }));
  EXPECT_EQ(reader.Deliveries()[1], ",OK,#");

  // A frame split by 1.5 s arrives whole, in order.
  reader.Answer({12});
  ASSERT_TRUE(TcpPeer::Send(terminal, "["));
  ASSERT_TRUE(WaitUntil([&] { return reader.Bytes() == "$,OK,#["; }));
  ASSERT_TRUE(TcpPeer::Send(terminal, "yQ12"));
  std::this_thread::sleep_for(milliseconds(1500));
  ASSERT_TRUE(TcpPeer::Send(terminal, "345678"));
  ASSERT_TRUE(WaitUntil([&] { return reader.Bytes() == "$,OK,#[yQ12345678"; }));
}

TEST_F(TcpLinkTest, ReconnectsAfterThePeerCloses) {
  StartLink();
  UniqueFd first = peer.Accept();
  ASSERT_TRUE(first.valid());
  ASSERT_TRUE(WaitUntil([&] { return link.ReadConnected(); }));
  first.Reset();
  UniqueFd second = peer.Accept();
  ASSERT_TRUE(second.valid());
  ASSERT_TRUE(WaitUntil([&] { return link.ReadConnected() && SendText("again"); }));
  EXPECT_EQ(TcpPeer::Read(second, 5), "again");
}

TEST_F(TcpLinkTest, ASilentPeerEndsTheSendAndTheConnection) {
  StartLink();
  UniqueFd terminal = peer.Accept();
  ASSERT_TRUE(terminal.valid());
  ASSERT_TRUE(WaitUntil([&] { return link.ReadConnected(); }));
  // The peer never reads: the socket's buffers fill and the send gives up.
  const std::string block(64 << 20, 'c');
  EXPECT_FALSE(SendText(block));
  EXPECT_FALSE(link.ReadConnected());
  ASSERT_TRUE(WaitUntil([&] { return TcpPeer::Closed(terminal) || peer.Accept(milliseconds(0)).valid(); }));
}

TEST_F(TcpLinkTest, ARequestBeyondTheReadBufferDisconnects) {
  reader.Answer({TCPLink::kReadBufferSize + 1});
  StartLink();
  UniqueFd terminal = peer.Accept();
  ASSERT_TRUE(terminal.valid());
  ASSERT_TRUE(TcpPeer::Send(terminal, "Q"));
  ASSERT_TRUE(WaitUntil([&] { return TcpPeer::Closed(terminal); }));
  EXPECT_EQ(reader.Deliveries().size(), 1u);
  // And the link comes back.
  EXPECT_TRUE(peer.Accept().valid());
}

TEST_F(TcpLinkTest, TwoSendersNeverInterleave) {
  StartLink();
  UniqueFd terminal = peer.Accept();
  ASSERT_TRUE(terminal.valid());
  ASSERT_TRUE(WaitUntil([&] { return link.ReadConnected(); }));
  constexpr int kMessages = 40;
  const std::string a(5000, 'a');
  const std::string b(3000, 'b');
  std::thread first([&] {
    for (int i = 0; i < kMessages; ++i) SendText(a);
  });
  std::thread second([&] {
    for (int i = 0; i < kMessages; ++i) SendText(b);
  });
  const std::string got = TcpPeer::Read(terminal, kMessages * (a.size() + b.size()));
  first.join();
  second.join();
  ASSERT_EQ(got.size(), kMessages * (a.size() + b.size()));
  for (size_t at = 0; at < got.size();) {
    const size_t run = got[at] == 'a' ? a.size() : b.size();
    ASSERT_EQ(got.compare(at, run, std::string(run, got[at])), 0) << "interleaved at " << at;
    at += run;
  }
}

TEST_F(TcpLinkTest, ZodiFormatReadsThroughTheSeam) {
  StartLink(true, 4);
  UniqueFd terminal = peer.Accept();
  ASSERT_TRUE(terminal.valid());
  ASSERT_TRUE(TcpPeer::Send(terminal, "$,"));
  ASSERT_TRUE(WaitUntil([&] { return neighbours.Count("ZodiManager::OnReadSerial 1") == 2; }));
  EXPECT_TRUE(reader.Deliveries().empty());
}

TEST(TcpKeepAliveTest, SetsTheFourOptions) {
  UniqueFd sock(socket(AF_INET, SOCK_STREAM, 0));
  EXPECT_EQ(TCPLink::TcpSetKeepAlive(sock.get(), 1, 5, 2, 1), 0);
  int value = 0;
  socklen_t size = sizeof(value);
  getsockopt(sock.get(), IPPROTO_TCP, TCP_KEEPIDLE, &value, &size);
  EXPECT_EQ(value, 5);
  getsockopt(sock.get(), IPPROTO_TCP, TCP_KEEPCNT, &value, &size);
  EXPECT_EQ(value, 2);
  EXPECT_NE(TCPLink::TcpSetKeepAlive(-1, 1, 5, 2, 1), 0);
}

}  // namespace
