// The capped server in this process on a loopback port, its clients real
// sockets, its time a driven clock: the cap refuses, a connection silent
// for FirstRequestDeadline::kLimit is let go and frees its place, a client
// that asked something is kept however long it then waits.
#include "vistra/capped_rtsp_server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <thread>

#include "tests/support/fake_clock.h"
#include "tests/support/stdout_capture.h"
#include "tests/support/wait_until.h"
#include "vistra/first_request_deadline.h"

namespace {

using std::chrono::milliseconds;

constexpr int kCap = 4;

class CappedRtspServerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { gst_init(nullptr, nullptr); }

  void SetUp() override {
    mContext = g_main_context_new();
    mLoop = g_main_loop_new(mContext, FALSE);
    mServer = CappedRtspServerNew(kCap, mClock);
    gst_rtsp_server_set_address(mServer, "127.0.0.1");
    gst_rtsp_server_set_service(mServer, "0");
    mSource = gst_rtsp_server_create_source(mServer, nullptr, nullptr);
    ASSERT_NE(mSource, nullptr);
    g_source_attach(mSource, mContext);
    mPort = gst_rtsp_server_get_bound_port(mServer);
    mThread = std::thread([this] { g_main_loop_run(mLoop); });
  }
  void TearDown() override {
    for (int fd : mFds) close(fd);
    // The clients see their connections end and leave the server's list.
    EXPECT_TRUE(WaitUntil([&] { return Clients() == 0; }));
    g_main_loop_quit(mLoop);
    if (mThread.joinable()) mThread.join();
    if (mSource != nullptr) {
      g_source_destroy(mSource);
      g_source_unref(mSource);
    }
    g_object_unref(mServer);
    g_main_loop_unref(mLoop);
    g_main_context_unref(mContext);
  }

  int Connect() {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(mPort));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    timeval bound{static_cast<time_t>(WaitBound().count() / 1000), 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof(bound));
    mFds.push_back(fd);
    return fd;
  }
  // Connects and waits until the server made its client (and so started
  // its time).
  int Accepted() {
    const guint before = Clients();
    const int fd = Connect();
    EXPECT_TRUE(WaitUntil([&] { return Clients() > before; }));
    return fd;
  }
  void Send(int fd, const std::string& text) {
    ASSERT_EQ(send(fd, text.data(), text.size(), MSG_NOSIGNAL), static_cast<ssize_t>(text.size()));
  }
  std::string Options() const {
    return "OPTIONS rtsp://127.0.0.1:" + std::to_string(mPort) + "/live RTSP/1.0\r\nCSeq: 1\r\n\r\n";
  }
  // An OPTIONS on `fd`: the answer's head ("" when the connection ended).
  std::string Ask(int fd) {
    Send(fd, Options());
    std::string answer;
    char buffer[1024];
    while (answer.find("\r\n\r\n") == std::string::npos) {
      const ssize_t got = recv(fd, buffer, sizeof(buffer), 0);
      if (got <= 0) break;
      answer.append(buffer, static_cast<size_t>(got));
    }
    return answer;
  }
  static bool Answered(const std::string& answer) { return answer.rfind("RTSP/1.0 200 OK", 0) == 0; }
  // True once the server ended the connection without a byte sent on it.
  static bool EndedUnanswered(int fd) {
    char byte;
    const ssize_t got = recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    return got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
  }
  guint Clients() {
    GList* clients = gst_rtsp_server_client_filter(mServer, nullptr, nullptr);
    const guint count = g_list_length(clients);
    g_list_free_full(clients, g_object_unref);
    return count;
  }

  FakeClock mClock;
  GMainContext* mContext = nullptr;
  GMainLoop* mLoop = nullptr;
  GstRTSPServer* mServer = nullptr;
  GSource* mSource = nullptr;
  int mPort = 0;
  std::thread mThread;
  std::vector<int> mFds;
};

TEST_F(CappedRtspServerTest, ASilentConnectionIsLetGoAtItsTimeAndFreesItsPlace) {
  StdoutCapture console;
  const int prompt = Accepted();
  ASSERT_TRUE(Answered(Ask(prompt)));
  const int slow = Accepted();
  const int silent = Accepted();
  const int half = Accepted();
  Send(half, Options().substr(0, 40));
  // Every place is taken: the next connection is refused as it comes.
  const int refused = Connect();
  EXPECT_TRUE(WaitUntil([&] { return EndedUnanswered(refused); }));
  EXPECT_NE(console.Text().find("[MEDIA SERVER] more than 4 clients: connection closed"), std::string::npos);

  // Just short of the limit nobody is let go; the slow client asks then.
  mClock.Advance(FirstRequestDeadline::kLimit - milliseconds(1));
  CappedRtspServerCheckClients(mServer);
  ASSERT_TRUE(Answered(Ask(slow)));
  mClock.Advance(milliseconds(1));
  CappedRtspServerCheckClients(mServer);
  EXPECT_TRUE(WaitUntil([&] { return EndedUnanswered(silent) && EndedUnanswered(half); }));
  EXPECT_TRUE(WaitUntil([&] { return Clients() == 2; })) << Clients();
  EXPECT_NE(console.Text().find("[MEDIA SERVER] 2 connections closed: no request within 5 s"), std::string::npos)
      << console.Text();

  // The clients that asked are kept, however long they then wait; the
  // places freed take new clients.
  mClock.Advance(std::chrono::minutes(10));
  CappedRtspServerCheckClients(mServer);
  EXPECT_TRUE(Answered(Ask(prompt)));
  EXPECT_TRUE(Answered(Ask(slow)));
  EXPECT_TRUE(Answered(Ask(Connect())));
  EXPECT_TRUE(Answered(Ask(Connect())));
  EXPECT_EQ(Clients(), 4u);
}

}  // namespace
