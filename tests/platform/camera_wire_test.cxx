/*
 * Tests the framing of camera messages. Make builds a typed message of words, Encode turns it into
 * bytes, and a Decoder rebuilds messages from chunks of any size. The decoder's Wanted says how
 * many bytes to read next, and Next reports a whole message or a stream broken for good.
 * ValidFormat and ValidFrame check the bounds of hello and frame messages. Send and Receive carry
 * file descriptors over a Unix socket together with the message they belong to.
 */
#include "platform/camera_wire.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

namespace {

using Message = CameraWire::Message;

TEST(CameraWireTest, MessagesSurviveAnyCutOfTheStream) {
  // Three messages with different word counts are joined into one stream.
  const std::vector<Message> sent = {
      CameraWire::Make(CameraWire::kHello, {1280, 720, CameraWire::kFourccNv12, 30}),
      CameraWire::Make(CameraWire::kFrame, {3, 77, 1382400}),
      CameraWire::Make(CameraWire::kStreamOn, {}),
  };
  std::vector<uint8_t> stream;
  for (const Message& m : sent) {
    const auto bytes = CameraWire::Encode(m);
    ASSERT_FALSE(bytes.empty());
    stream.insert(stream.end(), bytes.begin(), bytes.end());
  }
  EXPECT_EQ(stream[0], 1);  // little-endian type word
  // Steps of 1, 3 and 7 cut headers and words apart; a step of 64 may hold several whole messages.
  for (size_t step : {1u, 3u, 7u, 64u}) {
    CameraWire::Decoder decoder;
    std::vector<Message> got;
    for (size_t at = 0; at < stream.size(); at += step) {
      decoder.Feed(stream.data() + at, std::min(step, stream.size() - at));
      Message m;
      while (decoder.Next(&m) == CameraWire::Decoder::kMessage) got.push_back(m);
    }
    ASSERT_EQ(got.size(), sent.size()) << "step " << step;
    for (size_t i = 0; i < sent.size(); ++i) {
      EXPECT_EQ(got[i].type, sent[i].type);
      ASSERT_EQ(got[i].count, sent[i].count);
      for (size_t w = 0; w < got[i].count; ++w) EXPECT_EQ(got[i].words[w], sent[i].words[w]);
    }
    // After the whole stream no bytes are left over at any step size.
    EXPECT_FALSE(decoder.HasPartial());
  }
}

TEST(CameraWireTest, WantedTakesOneMessageAtATime) {
  std::vector<uint8_t> stream = CameraWire::Encode(CameraWire::Make(CameraWire::kFrame, {3, 77, 1382400}));
  const auto hello = CameraWire::Encode(CameraWire::Make(CameraWire::kHello, {1280, 720, CameraWire::kFourccNv12, 30}));
  stream.insert(stream.end(), hello.begin(), hello.end());
  CameraWire::Decoder decoder;
  size_t at = 0;
  std::vector<uint32_t> types;
  // Reading exactly what the decoder wants never takes a byte of the next
  // message.
  while (at < stream.size()) {
    const size_t want = decoder.Wanted();
    ASSERT_GE(want, 1u);
    // Each request stays inside the stream, so the decoder never asks for bytes past the message
    // it is reading.
    ASSERT_LE(at + want, stream.size());
    decoder.Feed(stream.data() + at, want);
    at += want;
    Message message;
    if (decoder.Next(&message) == CameraWire::Decoder::kMessage) {
      types.push_back(message.type);
      EXPECT_FALSE(decoder.HasPartial());
    }
  }
  EXPECT_EQ(types, (std::vector<uint32_t>{CameraWire::kFrame, CameraWire::kHello}));
  // Between messages the decoder asks for 8 bytes, the header size seen in the broken streams
  // below.
  EXPECT_EQ(decoder.Wanted(), 8u);
}

TEST(CameraWireTest, UnknownTypeOrWrongCountBreaksTheStream) {
  const uint8_t unknown[] = {9, 0, 0, 0, 0, 0, 0, 0};
  const uint8_t wrongCount[] = {2, 0, 0, 0, 200, 0, 0, 0};  // FRAME with 200 words
  for (const auto* bytes : {unknown, wrongCount}) {
    CameraWire::Decoder decoder;
    decoder.Feed(bytes, 8);
    Message m;
    EXPECT_EQ(decoder.Next(&m), CameraWire::Decoder::kBroken);
    const auto good = CameraWire::Encode(CameraWire::Make(CameraWire::kStreamOff, {}));
    decoder.Feed(good.data(), good.size());
    // The broken state sticks: a valid message fed afterwards is still refused.
    EXPECT_EQ(decoder.Next(&m), CameraWire::Decoder::kBroken);  // for good
  }
  // Encode refuses a frame with one word and returns no bytes; frames elsewhere carry three words.
  EXPECT_TRUE(CameraWire::Encode(CameraWire::Make(CameraWire::kFrame, {1})).empty());
}

TEST(CameraWireTest, FormatBounds) {
  const uint32_t nv12 = CameraWire::kFourccNv12;
  struct Case {
    uint32_t w, h, fourcc, fps;
    bool valid;
  } cases[] = {
      {1280, 720, nv12, 30, true},   {1920, 1080, nv12, 30, true}, {16, 16, nv12, 1, true},
      {4096, 4096, nv12, 120, true}, {14, 720, nv12, 30, false},   {4098, 720, nv12, 30, false},
      {1281, 720, nv12, 30, false},  {1280, 720, 0x56595559, 30, false},  // YUYV
      {1280, 720, nv12, 0, false},   {1280, 720, nv12, 121, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CameraWire::ValidFormat(CameraWire::Make(CameraWire::kHello, {c.w, c.h, c.fourcc, c.fps})), c.valid)
        << c.w << "x" << c.h << " " << c.fps;
  }
  // A frame message is never a valid format, even with a plausible width, height and fourcc.
  EXPECT_FALSE(CameraWire::ValidFormat(CameraWire::Make(CameraWire::kFrame, {1280, 720, nv12})));
}

TEST(CameraWireTest, FrameBounds) {
  // With a limit of 5 buffers and 100 bytes, the first word must lie below 5 and the third between
  // 1 and 100; with 0 buffers nothing passes.
  EXPECT_TRUE(CameraWire::ValidFrame(CameraWire::Make(CameraWire::kFrame, {4, 0, 100}), 5, 100));
  EXPECT_FALSE(CameraWire::ValidFrame(CameraWire::Make(CameraWire::kFrame, {5, 0, 100}), 5, 100));
  EXPECT_FALSE(CameraWire::ValidFrame(CameraWire::Make(CameraWire::kFrame, {0, 0, 101}), 5, 100));
  EXPECT_FALSE(CameraWire::ValidFrame(CameraWire::Make(CameraWire::kFrame, {0, 0, 0}), 5, 100));
  EXPECT_FALSE(CameraWire::ValidFrame(CameraWire::Make(CameraWire::kFrame, {0, 0, 1}), 0, 100));
}

TEST(CameraWireTest, DescriptorsTravelWithTheirMessage) {
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  int pipeFds[2];
  ASSERT_EQ(pipe(pipeFds), 0);
  ASSERT_TRUE(CameraWire::Send(pair[0], CameraWire::Make(CameraWire::kBuffers, {2, 4096}), pipeFds, 2));
  uint8_t bytes[64];
  std::vector<int> fds;
  const long n = CameraWire::Receive(pair[1], bytes, sizeof(bytes), &fds, 0);
  // Sixteen bytes are the 8-byte header plus two 4-byte words of the buffers message.
  ASSERT_EQ(n, 16);
  ASSERT_EQ(fds.size(), 2u);
  ASSERT_EQ(write(pipeFds[1], "x", 1), 1);
  char c = 0;
  ASSERT_EQ(read(fds[0], &c, 1), 1);  // the received descriptor is the pipe's reading end
  EXPECT_EQ(c, 'x');
  for (int fd : fds) close(fd);
  close(pipeFds[0]);
  close(pipeFds[1]);
  // Closing pair[0] leaves pair[1] with a closed peer, which the next send meets.
  close(pair[0]);
  // Sending to a closed peer fails without SIGPIPE.
  EXPECT_FALSE(CameraWire::Send(pair[1], CameraWire::Make(CameraWire::kStreamOn, {})));
  close(pair[1]);
}

}  // namespace
