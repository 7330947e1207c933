/*
 * Drives the media library's clip muxer. trevo_open resets the shared record and creates the muxer
 * from TrevoMuxConfig, with FileDone as its file-done callback. trevo_vwrite and trevo_awrite fill
 * the record's video or audio buffer under gLock, copy it out, and push the copy after the lock is
 * released. trevo_create_file installs a request in the record and asks the library for a file,
 * and the library later reports the finished file through FileDone. Every library call here is
 * made without holding gLock.
 */
#include "main/kora/record/trevo.h"

#include <functional>
#include <mutex>
#include <utility>

#include "main/kora/fleet/zk_share_data.h"
#include "main/kora/record/zk_realtime.h"
#include "tervix/zk_av_muxer.h"

namespace {

// The overlay's seven lines: 24 pixels apart, the first 165 rows above the
// bottom.
constexpr int kOsdX = 5;
// With a 480-row picture the first line's top is 480 - 165 = 315, and the seventh line starts at
// 315 + 6 × 24 = 459.
constexpr int kOsdFirstLineFromBottom = 165;
constexpr int kOsdLineStep = 24;

// Holds the request being served, the last pushed audio and video buffer descriptors, and the
// previous picture's capture second, which is used to spot clock steps.
struct TrevoRecord {
  __ZkShareData share;
  __ZkBuf audio;
  __ZkBuf video;
  time_t lastVideoSecond = 0;
  bool hasVideo = false;
};

// Each write of gRecord in this file takes this lock.
std::mutex gLock;
TrevoRecord gRecord;

// The file-done callback: the newest request's completion callback, called
// outside the lock with the record.
bool FileDone(char* path) {
  // The callback is copied under the lock and called after it is released. A callback that calls
  // trevo_create_file, which takes gLock again, would otherwise block on this non-recursive mutex.
  // Without a completion callback the result is false.
  std::function<bool(char*, void*)> done;
  {
    std::lock_guard<std::mutex> lock(gLock);
    done = gRecord.share.done;
  }
  return done ? done(path, &gRecord.share) : false;
}

}  // namespace

__ZkMuxConfig TrevoMuxConfig() {
  __ZkMuxConfig c;
  c.video.width = 640;
  c.video.height = 480;
  c.video.frame_rate = 15;
  c.video.bit_rate = 2097152;
  c.video.max_key_interval = 30;
  c.video.input_format = 0;
  c.video.min_qp = 30;
  c.video.max_qp = 40;
  c.audio.channels = 1;
  c.audio.sample_rate = 22050;
  c.audio.bits = 16;
  // Audio arrives encoded: the packet borrows the buffer's bytes.
  c.audio.cb.encode = [](AVPacket* packet, __ZkBuf* buf) {
    packet->data = buf->data;
    packet->size = static_cast<int>(buf->size);
    return buf->data != nullptr && buf->size > 0;
  };
  c.container = "mp4";
  c.vstream = {28, 25, 2097152, 30, 30, 40, 31};
  c.astream = {22050, 4, 192000, 1024};
  c.pre_buffer_ms = 6000;
  c.clip_guard_ms = 10000;
  c.continuous = 0;
  c.clip_frames = 150;
  c.subtitle_size = 256;
  c.dir_quota = 20971520;
  c.dir_reserve = 1048576;
  c.dir = kTrevoClipDir;
  c.font_path = "/kora7/res/font/font_ascii.bmp";
  c.font_name = "font_ascii.bmp";
  c.font_param = 48;
  c.font_count = 41;
  c.font_width = 12;
  c.audio_stream = 1;
  c.raw_video_size = tervix::kRawFrameBytes;
  c.raw_audio_size = 8192;
  return c;
}

int trevo_open() {
  {
    std::lock_guard<std::mutex> lock(gLock);
    // Clearing hasVideo means the first picture after opening never triggers a time sync, and any
    // previous request is dropped.
    gRecord = TrevoRecord{};
  }
  __ZkMuxConfig config = TrevoMuxConfig();
  // TrevoMuxConfig leaves file_done unset, so it is filled in here.
  config.file_done = FileDone;
  return ZkAvMuxerCreate(&config);
}

int trevo_close() { return ZkAvMuxerDestory(); }

int trevo_vwrite(uint8_t* data, uint32_t phys, int width, int height, const timeval* ts, ZKRealTime* osd) {
  // Only pictures of the raw size are accepted. Anything else returns 0 and pushes nothing.
  if (data == nullptr || ts == nullptr || width != tervix::kRawWidth || height != tervix::kRawHeight) return 0;
  // The overlay is drawn into the caller's buffer in place, before the push, so the muxer receives
  // the altered pixels.
  if (osd != nullptr) trevo_osd(data, osd, static_cast<unsigned>(height));
  __ZkBuf buf;
  bool stepped = false;
  {
    std::lock_guard<std::mutex> lock(gLock);
    TrevoRecord& r = gRecord;
    r.video.type = tervix::kZkBufVideo;
    r.video.data = data;
    r.video.phys = phys;
    // NV12 takes a full-size luma plane plus half as many chroma bytes. For example, 720 × 480
    // gives 345600 + 172800 = 518400 bytes.
    r.video.size = static_cast<uint32_t>(width) * static_cast<uint32_t>(height) * 3 / 2;
    r.video.time = *ts;
    buf = r.video;
    const time_t second = ts->tv_sec;
    // A step is a jump of more than one second in either direction after an earlier picture.
    // Seconds 100 then 101 do not sync, but 100 then 102, or 100 then 98, do.
    stepped = r.hasVideo && (second - r.lastVideoSecond > 1 || r.lastVideoSecond - second > 1);
    r.lastVideoSecond = second;
    r.hasVideo = true;
  }
  // The push and the sync happen outside gLock so the library never runs while the record is
  // locked.
  ZkAvMuxerPush(&buf);
  if (stepped) ZkAvMuxerTimeSync();
  return 1;
}

int trevo_awrite(uint8_t* data, unsigned size, const timeval* ts) {
  if (data == nullptr || size == 0 || ts == nullptr) return 0;
  __ZkBuf buf;
  {
    std::lock_guard<std::mutex> lock(gLock);
    gRecord.audio.type = tervix::kZkBufAudio;
    gRecord.audio.data = data;
    gRecord.audio.size = size;
    gRecord.audio.time = *ts;
    buf = gRecord.audio;
  }
  ZkAvMuxerPush(&buf);
  return 1;
}

int trevo_osd(uint8_t* yuv, const ZKRealTime* rt, unsigned height) {
  if (yuv == nullptr || rt == nullptr) return 0;
  const int top = static_cast<int>(height) - kOsdFirstLineFromBottom;
  ZkAvMuxerDrawText(yuv, kOsdX, top, "VER: %s", rt->version);
  ZkAvMuxerDrawText(yuv, kOsdX, top + kOsdLineStep, "SN: %s", rt->serial);
  ZkAvMuxerDrawText(yuv, kOsdX, top + 2 * kOsdLineStep, "DRIVER: %s", rt->driver);
  ZkAvMuxerDrawText(yuv, kOsdX, top + 3 * kOsdLineStep, "EVENT: %s", rt->event);
  ZkAvMuxerDrawText(yuv, kOsdX, top + 4 * kOsdLineStep, "SPEED: %d", rt->speed);
  ZkAvMuxerDrawText(yuv, kOsdX, top + 5 * kOsdLineStep, "LOCATION: %lf/%lf", rt->latitude, rt->longitude);
  return ZkAvMuxerDrawText(yuv, kOsdX, top + 6 * kOsdLineStep, "DATE: %d.%d.%d TIME: %d:%d:%d", rt->day, rt->month,
                           rt->year, rt->hour, rt->minute, rt->second);
}

int trevo_create_file(__ZkShareData* req) {
  if (req == nullptr) return 0;
  {
    std::lock_guard<std::mutex> lock(gLock);
    __ZkShareData& share = gRecord.share;
    // first is moved out and req->first is cleared before the struct assignment. The copy then
    // carries everything else, including done, and the moved callback is put back into share
    // afterwards.
    std::function<bool(char*, void*)> first = std::move(req->first);
    req->first = nullptr;
    share = *req;  // copies the completion callback
    share.first = std::move(first);
  }
  // The request is already installed when the file is asked for, so the FileDone call that follows
  // reaches this request's completion callback.
  return ZkAvMuxerCreateFile();
}

__ZkShareData* trevo_get_share_data() { return &gRecord.share; }

// Always reports 1, whatever the sync did.
int BufTimeSync() {
  ZkAvMuxerTimeSync();
  return 1;
}
