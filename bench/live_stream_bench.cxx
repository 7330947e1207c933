// The live stream beside a plain GStreamer pipeline: 720x480 NV12 testsrc2
// pictures handed to SubBufManager::SetSubFrame (the display's call) at a
// frame rate, encoded by "SubBufMTh" with the hardware encoder's stand-in
// into queue 2019, served by vistra to an RTSP client reading RTP
// interleaved over TCP; in the same run the same pictures through
//   gst-launch-1.0 fdsrc ! rawvideoparse ! videoscale ! x264enc ! rtph264pay ! udpsink
// with the stand-in's x264 settings (X264Settings) to the same client
// reading RTP over UDP. Per side: the time from a picture handed in to the
// arrival of its access unit's last RTP packet (median, 99th percentile;
// each picture carries its number, which the viewer decodes; pictures
// never decoded after the first seconds counted as lost) and the
// processor seconds per second of stream ("SubBufMTh" plus vistra beside
// the whole pipeline), and their ratio; also SubBufMTh's processor time
// per picture (encode and queue write).
//
// Runs in namespaces of its own (scripts/bench: enter-namespaces): queue
// 2019 and port 8554 are its own; kora7's D-Bus service is played by
// vistra_service_peer on a private bus, and the bench turns the stream on
// when vistra asks for it, as the recorder does.
//
// usage: live_stream_bench [--seconds S]   (S of stream per side, default 30)
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_measure.h"
#include "main/kora/base/unique_fd.h"
#include "main/kora/camera/v4l2_buf.h"
#include "main/kora/record/sub_buf_manager.h"
#include "platform/x264_settings.h"
#include "tests/support/media_probe.h"
#include "tests/support/recording_neighbours.h"
#include "tests/support/wait_until.h"
#include "tests/vistra/vistra_run.h"

extern "C" {
#include <libavcodec/avcodec.h>
}

namespace {

using Steady = std::chrono::steady_clock;

constexpr uint32_t kWidth = SubBufManager::kInWidth;
constexpr uint32_t kHeight = SubBufManager::kInHeight;
constexpr size_t kPictureBytes = SubBufManager::kSlotBytes;
constexpr int kDistinctPictures = 150;  // looped over the run
constexpr int kKeyInterval = SubBufManager::kFrameRate;  // the pipeline's, as the sub-stream's
constexpr uint16_t kReferencePort = 5004;
constexpr std::chrono::seconds kWarmUp{2};

// kDistinctPictures pictures of ffmpeg's testsrc2, mapped from a file.
class Pictures {
 public:
  explicit Pictures(const std::string& path) : mPath(path) {
    const std::string command = "ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=" + std::to_string(kWidth) +
                                "x" + std::to_string(kHeight) + ":rate=15 -frames:v " +
                                std::to_string(kDistinctPictures) + " -pix_fmt nv12 -f rawvideo " + ShellQuoted(path);
    std::string output;
    if (!RunTool(command, &output, true)) {
      std::fprintf(stderr, "live_stream_bench: ffmpeg could not make %s: %s\n", path.c_str(), output.c_str());
      return;
    }
    const UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) return;
    void* map = mmap(nullptr, kPictureBytes * kDistinctPictures, PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd.get(), 0);
    if (map != MAP_FAILED) mData = static_cast<uint8_t*>(map);
  }
  ~Pictures() {
    if (mData != nullptr) munmap(mData, kPictureBytes * kDistinctPictures);
  }
  Pictures(const Pictures&) = delete;
  Pictures& operator=(const Pictures&) = delete;

  bool ok() const { return mData != nullptr; }
  uint8_t* Picture(int index) const { return mData + static_cast<size_t>(index % kDistinctPictures) * kPictureBytes; }

 private:
  std::string mPath;
  uint8_t* mData = nullptr;
};

// Each picture handed in carries its number, painted as a row of black and
// white blocks into its top left corner (they survive the scaling and the
// encoding); the viewer decodes every access unit and reads the number
// back, so a picture lost on the way shifts nothing.
constexpr int kNumberBits = 12;
constexpr int kBlock = 32;  // pixels a block, before scaling

void PaintNumber(uint8_t* picture, int number) {
  for (int bit = 0; bit < kNumberBits; ++bit) {
    const uint8_t luma = (number >> bit) & 1 ? 235 : 16;
    for (int y = 0; y < kBlock; ++y) std::memset(picture + static_cast<size_t>(y) * kWidth + bit * kBlock, luma, kBlock);
  }
}

int ReadNumber(const AVFrame& frame) {
  int number = 0;
  for (int bit = 0; bit < kNumberBits; ++bit) {
    const int x = (bit * kBlock + kBlock / 2) * frame.width / static_cast<int>(kWidth);
    const int y = kBlock / 2 * frame.height / static_cast<int>(kHeight);
    if (frame.data[0][static_cast<size_t>(y) * frame.linesize[0] + x] > 128) number |= 1 << bit;
  }
  return number;
}

// Access units as RTP brings them (single units, STAP-A, FU-A), decoded:
// when each one's last packet (the marker) arrived and the number of its
// picture.
class UnitArrivals {
 public:
  struct Unit {
    Steady::time_point at;
    int picture;
  };

  UnitArrivals() {
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
    mDecoder = avcodec_alloc_context3(codec);
    mDecoder->thread_count = 1;
    mDecoder->flags |= AV_CODEC_FLAG_LOW_DELAY;
    if (avcodec_open2(mDecoder, codec, nullptr) != 0) avcodec_free_context(&mDecoder);
    mFrame = av_frame_alloc();
    mPacket = av_packet_alloc();
  }
  ~UnitArrivals() {
    av_packet_free(&mPacket);
    av_frame_free(&mFrame);
    avcodec_free_context(&mDecoder);
  }
  UnitArrivals(const UnitArrivals&) = delete;
  UnitArrivals& operator=(const UnitArrivals&) = delete;

  void Packet(const uint8_t* data, size_t size) {
    if (size < 12 || (data[0] >> 6) != 2) return;
    const size_t header = 12 + 4 * static_cast<size_t>(data[0] & 0x0F);
    if (size <= header) return;
    const uint8_t* payload = data + header;
    const size_t length = size - header;
    const int type = payload[0] & 0x1F;
    if (type >= 1 && type <= 23) {
      AddNal(payload, length);
    } else if (type == 24) {
      for (size_t at = 1; at + 2 <= length;) {
        const size_t unit = static_cast<size_t>(payload[at]) << 8 | payload[at + 1];
        if (at + 2 + unit > length) break;
        AddNal(payload + at + 2, unit);
        at += 2 + unit;
      }
    } else if (type == 28 && length > 2) {
      if (payload[1] & 0x80) {
        const uint8_t nal = static_cast<uint8_t>((payload[0] & 0xE0) | (payload[1] & 0x1F));
        AddNal(&nal, 1);
      }
      mUnit.insert(mUnit.end(), payload + 2, payload + length);
    }
    if (data[1] & 0x80) Decode(Steady::now());
  }

  std::vector<Unit> Units() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return mUnits;
  }

 private:
  void AddNal(const uint8_t* nal, size_t size) {
    static constexpr uint8_t kStart[] = {0, 0, 0, 1};
    mUnit.insert(mUnit.end(), kStart, kStart + 4);
    mUnit.insert(mUnit.end(), nal, nal + size);
  }
  void Decode(Steady::time_point at) {
    if (mDecoder == nullptr || mUnit.empty()) return;
    mUnit.resize(mUnit.size() + AV_INPUT_BUFFER_PADDING_SIZE, 0);
    mPacket->data = mUnit.data();
    mPacket->size = static_cast<int>(mUnit.size() - AV_INPUT_BUFFER_PADDING_SIZE);
    if (avcodec_send_packet(mDecoder, mPacket) == 0) {
      while (avcodec_receive_frame(mDecoder, mFrame) == 0) {
        std::lock_guard<std::mutex> lock(mMutex);
        mUnits.push_back({at, ReadNumber(*mFrame)});
      }
    }
    mUnit.clear();
  }

  AVCodecContext* mDecoder = nullptr;
  AVFrame* mFrame = nullptr;
  AVPacket* mPacket = nullptr;
  std::vector<uint8_t> mUnit;  // the reading thread's
  mutable std::mutex mMutex;
  std::vector<Unit> mUnits;
};

// The latency figures of a side: each decoded unit against the picture
// whose number it shows. The first seconds hold the start-up (a pipeline
// still loading its plugins reads its pipe late, a viewer's first units
// waited for its PLAY): left out of the figures.
struct Latency {
  double medianMs = 0;
  double p99Ms = 0;
  size_t units = 0;     // decoded
  size_t pictures = 0;  // handed in
  size_t lost = 0;      // pictures after the start-up never decoded
};

Latency Match(const std::vector<Steady::time_point>& handedIn, const std::vector<UnitArrivals::Unit>& units) {
  Latency latency;
  latency.pictures = handedIn.size();
  latency.units = units.size();
  std::vector<double> ms;
  std::vector<bool> decoded(handedIn.size(), false);
  for (const UnitArrivals::Unit& unit : units) {
    if (unit.picture < 0 || static_cast<size_t>(unit.picture) >= handedIn.size()) continue;
    if (handedIn[unit.picture] - handedIn.front() < kWarmUp) continue;
    decoded[unit.picture] = true;
    ms.push_back(std::chrono::duration<double, std::milli>(unit.at - handedIn[unit.picture]).count());
  }
  for (size_t i = 0; i < handedIn.size(); ++i) {
    if (handedIn[i] - handedIn.front() >= kWarmUp && !decoded[i]) ++latency.lost;
  }
  latency.medianMs = bench::Median(ms);
  latency.p99Ms = bench::Percentile(ms, 0.99);
  return latency;
}

bool SendAll(int fd, const std::string& text) {
  for (size_t at = 0; at < text.size();) {
    const ssize_t sent = send(fd, text.data() + at, text.size() - at, MSG_NOSIGNAL);
    if (sent <= 0) return false;
    at += static_cast<size_t>(sent);
  }
  return true;
}

// A plain RTSP client: DESCRIBE, SETUP of the first track with RTP
// interleaved on the connection, PLAY, then the video track's packets to
// `arrivals` until told to stop.
class RtspTcpReader {
 public:
  RtspTcpReader(std::string url, UnitArrivals* arrivals) : mUrl(std::move(url)), mArrivals(arrivals) {
    mThread = std::thread([this] { Run(); });
  }
  ~RtspTcpReader() {
    mStop = true;
    mThread.join();
  }
  RtspTcpReader(const RtspTcpReader&) = delete;
  RtspTcpReader& operator=(const RtspTcpReader&) = delete;

  bool playing() const { return mPlaying; }

 private:
  // Reads one response's head and body; false when the connection ended.
  bool Response(std::string* head) {
    while (mBuffer.find("\r\n\r\n") == std::string::npos) {
      if (!Fill()) return false;
    }
    const size_t end = mBuffer.find("\r\n\r\n") + 4;
    *head = mBuffer.substr(0, end);
    size_t bodyBytes = 0;
    const size_t length = head->find("Content-Length:");
    if (length != std::string::npos) bodyBytes = std::strtoul(head->c_str() + length + 15, nullptr, 10);
    while (mBuffer.size() < end + bodyBytes) {
      if (!Fill()) return false;
    }
    *head += mBuffer.substr(end, bodyBytes);
    mBuffer.erase(0, end + bodyBytes);
    return true;
  }
  bool Fill() {
    while (!mStop) {
      pollfd ready{mFd.get(), POLLIN, 0};
      if (poll(&ready, 1, 100) <= 0) continue;
      char chunk[65536];
      const ssize_t got = recv(mFd.get(), chunk, sizeof chunk, 0);
      if (got <= 0) return false;
      mBuffer.append(chunk, static_cast<size_t>(got));
      return true;
    }
    return false;
  }
  bool Request(const std::string& method, const std::string& url, const std::string& extra, std::string* reply) {
    ++mSequence;
    return SendAll(mFd.get(), method + " " + url + " RTSP/1.0\r\nCSeq: " + std::to_string(mSequence) + "\r\n" + extra +
                                  "\r\n") &&
           Response(reply) && reply->find(" 200 ") != std::string::npos;
  }

  void Run() {
    mFd = UniqueFd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(8554);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(mFd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return;
    std::string reply;
    if (!Request("DESCRIBE", mUrl, "Accept: application/sdp\r\n", &reply)) return;
    // The first track's control attribute, relative to the stream's URL.
    const size_t control = reply.find("a=control:", reply.find("m=video"));
    if (control == std::string::npos) return;
    std::string track = reply.substr(control + 10, reply.find("\r\n", control) - control - 10);
    if (track.rfind("rtsp://", 0) != 0) track = mUrl + "/" + track;
    if (!Request("SETUP", track, "Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n", &reply)) return;
    const size_t session = reply.find("Session:");
    if (session == std::string::npos) return;
    std::string id = reply.substr(session + 8, reply.find_first_of(";\r", session) - session - 8);
    id.erase(0, id.find_first_not_of(' '));
    if (!Request("PLAY", mUrl, "Session: " + id + "\r\nRange: npt=0-\r\n", &reply)) return;
    mPlaying = true;
    for (;;) {
      while (!mBuffer.empty() && mBuffer[0] == '$') {
        if (mBuffer.size() < 4) break;
        const size_t length = static_cast<size_t>(static_cast<uint8_t>(mBuffer[2])) << 8 |
                              static_cast<uint8_t>(mBuffer[3]);
        if (mBuffer.size() < 4 + length) break;
        if (mBuffer[1] == 0) mArrivals->Packet(reinterpret_cast<const uint8_t*>(mBuffer.data()) + 4, length);
        mBuffer.erase(0, 4 + length);
      }
      if (!mBuffer.empty() && mBuffer[0] != '$') {
        if (!Response(&reply)) return;  // a message of the server's between packets
        continue;
      }
      if (!Fill()) return;
    }
  }

  const std::string mUrl;
  UnitArrivals* const mArrivals;
  std::atomic<bool> mStop{false};
  std::atomic<bool> mPlaying{false};
  UniqueFd mFd;
  std::string mBuffer;
  int mSequence = 0;
  std::thread mThread;
};

// RTP datagrams on a local port to `arrivals` until told to stop.
class RtpUdpReader {
 public:
  explicit RtpUdpReader(UnitArrivals* arrivals) : mArrivals(arrivals) {
    mFd = UniqueFd(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    const int bytes = 4 << 20;
    setsockopt(mFd.get(), SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(kReferencePort);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    mBound = bind(mFd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    mThread = std::thread([this] { Run(); });
  }
  ~RtpUdpReader() {
    mStop = true;
    mThread.join();
  }
  RtpUdpReader(const RtpUdpReader&) = delete;
  RtpUdpReader& operator=(const RtpUdpReader&) = delete;

  bool bound() const { return mBound; }

 private:
  void Run() {
    std::vector<uint8_t> datagram(65536);
    while (mBound && !mStop) {
      pollfd ready{mFd.get(), POLLIN, 0};
      if (poll(&ready, 1, 100) <= 0) continue;
      const ssize_t got = recv(mFd.get(), datagram.data(), datagram.size(), 0);
      if (got > 0) mArrivals->Packet(datagram.data(), static_cast<size_t>(got));
    }
  }

  UnitArrivals* const mArrivals;
  UniqueFd mFd;
  bool mBound = false;
  std::atomic<bool> mStop{false};
  std::thread mThread;
};

struct Side {
  Latency latency;
  double cpuPerSecond = 0;  // processor seconds per second of stream
  double threadCpuPerPicture = 0;  // SubBufMTh only, seconds
  bool ok = false;
};

// Hands the pictures in at `rate` for `seconds` through `handIn`, noting
// when each was handed in.
std::vector<Steady::time_point> HandIn(const Pictures& pictures, int rate, int seconds,
                                       const std::function<bool(uint8_t*, int)>& handIn) {
  std::vector<Steady::time_point> at;
  const int count = rate * seconds;
  at.reserve(static_cast<size_t>(count));
  std::vector<uint8_t> picture(kPictureBytes);
  const Steady::time_point start = Steady::now();
  for (int i = 0; i < count; ++i) {
    std::memcpy(picture.data(), pictures.Picture(i), kPictureBytes);
    PaintNumber(picture.data(), i);
    std::this_thread::sleep_until(start + std::chrono::microseconds(1000000LL * i / rate));
    at.push_back(Steady::now());
    if (!handIn(picture.data(), i)) break;
  }
  return at;
}

// Units still on their way when the last picture was handed in.
void Drain() { std::this_thread::sleep_for(std::chrono::seconds(1)); }

Side RunLive(const Pictures& pictures, int rate, int seconds) {
  Side side;
  VistraRun vistra(VistraRun::Settings("8554", std::to_string(rate)));
  RecordingNeighbours neighbours;
  SubBufManager manager;
  manager.SubCodecInit();
  if (manager.Start(0, 0) != 0 || !vistra.Start()) {
    std::fprintf(stderr, "live_stream_bench: vistra or SubBufMTh did not start\n%s\n", vistra.vistra().Output().c_str());
    return side;
  }
  UnitArrivals arrivals;
  RtspTcpReader reader(vistra.Url(), &arrivals);
  // vistra asks for the stream when the viewer's DESCRIBE comes; its
  // answer waits for the first key frame.
  if (!WaitUntil([&] { return vistra.Streaming(); })) {
    std::fprintf(stderr, "live_stream_bench: vistra never asked for the stream\n");
    return side;
  }
  manager.SetOnvifStream(true);

  const pid_t server = vistra.vistra().ProgramPid();
  const double threadBefore = bench::ProcessorSeconds(getpid(), "SubBufMTh");
  const double serverBefore = bench::ProcessorSeconds(server);
  V4L2BUF_t frame{};
  frame.width = kWidth;
  frame.height = kHeight;
  const std::vector<Steady::time_point> handedIn = HandIn(pictures, rate, seconds, [&](uint8_t* picture, int i) {
    frame.vir_y = picture;
    frame.tv_sec = 1767225600 + static_cast<uint32_t>(i / rate);
    frame.tv_usec = static_cast<uint32_t>((i % rate) * (1000000 / rate));
    manager.SetSubFrame(&frame);
    return true;
  });
  Drain();
  const double threadCpu = bench::ProcessorSeconds(getpid(), "SubBufMTh") - threadBefore;
  const double serverCpu = bench::ProcessorSeconds(server) - serverBefore;
  side.ok = reader.playing();
  side.latency = Match(handedIn, arrivals.Units());
  side.cpuPerSecond = (threadCpu + serverCpu) / seconds;
  side.threadCpuPerPicture = handedIn.empty() ? 0 : threadCpu / static_cast<double>(handedIn.size());
  manager.SetOnvifStream(false);
  return side;
}

// gst-launch-1.0 reading pictures from a pipe; its process id, -1 when it
// could not be started.
pid_t StartPipeline(int rate, UniqueFd* input) {
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0) return -1;
  UniqueFd readEnd(ends[0]);
  *input = UniqueFd(ends[1]);
  VencH264Param record{};
  record.sProfileLevel = {77, 31};
  record.bEntropyCodingCABAC = 1;
  record.sQPrange = {45, 10};
  record.nFramerate = SubBufManager::kFrameRate;
  record.nBitrate = SubBufManager::kBitRate;
  record.nMaxKeyInterval = kKeyInterval;
  const std::vector<std::string> argv = {
      "gst-launch-1.0", "-q", "fdsrc", "fd=0", "!", "rawvideoparse", "format=nv12",
      "width=" + std::to_string(kWidth), "height=" + std::to_string(kHeight),
      "framerate=" + std::to_string(rate) + "/1", "!", "videoscale", "!",
      "video/x-raw,width=" + std::to_string(SubBufManager::kOutWidth) +
          ",height=" + std::to_string(SubBufManager::kOutHeight),
      "!", "x264enc", std::string("speed-preset=") + X264Settings::kPreset, std::string("tune=") + X264Settings::kTune,
      "threads=1", "bitrate=" + std::to_string(SubBufManager::kBitRate / 1024),
      "key-int-max=" + std::to_string(kKeyInterval), "option-string=" + X264Settings::OptionText(record), "!",
      "video/x-h264,profile=main", "!", "rtph264pay", "config-interval=-1", "!", "udpsink", "host=127.0.0.1",
      "port=" + std::to_string(kReferencePort), "sync=false"};
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(readEnd.get(), 0);
    std::vector<char*> args;
    for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
  }
  return pid;
}

Side RunPipeline(const Pictures& pictures, int rate, int seconds) {
  Side side;
  UnitArrivals arrivals;
  RtpUdpReader reader(&arrivals);
  UniqueFd input;
  const pid_t pipeline = StartPipeline(rate, &input);
  if (pipeline < 0 || !reader.bound()) return side;
  const double before = bench::ProcessorSeconds(pipeline);
  const std::vector<Steady::time_point> handedIn = HandIn(pictures, rate, seconds, [&](uint8_t* picture, int) {
    for (size_t at = 0; at < kPictureBytes;) {
      const ssize_t wrote = write(input.get(), picture + at, kPictureBytes - at);
      if (wrote <= 0) return false;
      at += static_cast<size_t>(wrote);
    }
    return true;
  });
  Drain();
  const double cpu = bench::ProcessorSeconds(pipeline) - before;
  input = UniqueFd();
  int status = 0;
  waitpid(pipeline, &status, 0);
  side.ok = handedIn.size() == static_cast<size_t>(rate * seconds);
  side.latency = Match(handedIn, arrivals.Units());
  side.cpuPerSecond = cpu / seconds;
  return side;
}

void Report(const char* name, const Side& side) {
  std::printf("  %-34s %8.1f %8.1f %9zu/%-6zu %6zu %8.3f\n", name, side.latency.medianMs, side.latency.p99Ms,
              side.latency.units, side.latency.pictures, side.latency.lost, side.cpuPerSecond);
}

}  // namespace

int main(int argc, char** argv) {
  int seconds = 30;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--seconds") == 0 && i + 1 < argc && std::atoi(argv[i + 1]) >= 2) {
      seconds = std::atoi(argv[++i]);
    } else {
      std::fprintf(stderr, "usage: live_stream_bench [--seconds S]   (S at least 2)\n");
      return 2;
    }
  }
  signal(SIGPIPE, SIG_IGN);
  const std::string scratch = std::string(std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp");
  const Pictures pictures(scratch + "/live_stream_bench." + std::to_string(getpid()) + ".nv12");
  unlink((scratch + "/live_stream_bench." + std::to_string(getpid()) + ".nv12").c_str());
  if (!pictures.ok()) return 1;

  std::printf("live_stream_bench: %ux%u NV12 pictures, %d s a side, one viewer\n", kWidth, kHeight, seconds);
  std::printf("  %-34s %8s %8s %16s %6s %8s\n", "", "median", "p99", "units/pictures", "lost", "cpu s/s");
  std::printf("  %-34s %8s %8s\n", "", "ms", "ms");
  int failed = 0;
  for (const int rate : {15, 30}) {
    const Side live = RunLive(pictures, rate, seconds);
    const Side pipeline = RunPipeline(pictures, rate, seconds);
    std::printf(" %d pictures a second:\n", rate);
    Report("SubBufMTh + vistra (RTSP, TCP)", live);
    Report("gst-launch x264enc (RTP, UDP)", pipeline);
    std::printf("  ratio live / pipeline: latency (median) %.2f, processor time %.2f; SubBufMTh %.2f ms a picture\n",
                pipeline.latency.medianMs > 0 ? live.latency.medianMs / pipeline.latency.medianMs : 0.0,
                pipeline.cpuPerSecond > 0 ? live.cpuPerSecond / pipeline.cpuPerSecond : 0.0,
                live.threadCpuPerPicture * 1000);
    if (!live.ok || !pipeline.ok || live.latency.units == 0 || pipeline.latency.units == 0) ++failed;
  }
  return failed == 0 ? 0 : 1;
}
