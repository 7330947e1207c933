// The program's side of the media library (tervix/): it opens the clip
// muxer with this system's clip settings, pushes every clip picture (with
// the driving-data overlay drawn in) and every encoded audio frame, and
// hands the fleet back-ends' clip requests over. Active only with
// Snapshot_option 1 (the encode stage calls trevo_open).
//
// One record holds the request being served; a mutex guards it, so a new
// request may replace it while a clip is being written: the clip then
// reports to the newest request, whose completion callback is called
// outside the lock.
#ifndef MAIN_KORA_RECORD_TREVO_H_
#define MAIN_KORA_RECORD_TREVO_H_

#include <sys/time.h>

#include <cstdint>

#include "tervix/zk_mux_config.h"

struct __ZkShareData;
struct ZKRealTime;

// The clip folder (a device path under the root).
constexpr char kTrevoClipDir[] = "/tmp/vclip";

// The library configuration this system uses (640x480 at 15 fps, 2 Mbit/s,
// AAC 22050 Hz mono, 150-frame clips from a 6 s pre-buffer, a 20 MiB
// folder); the file-done callback is left to the caller.
__ZkMuxConfig TrevoMuxConfig();

// Clears the record and starts the muxer; 1, or 0 when it did not start.
int trevo_open();
int trevo_close();
// Pushes one 720x480 NV12 picture captured at `ts`, with the overlay drawn
// in first when `osd` is given. A capture second more than 1 s away from
// the previous picture's (a clock step) synchronises the muxer's packets.
int trevo_vwrite(uint8_t* data, uint32_t phys, int width, int height, const timeval* ts, ZKRealTime* osd);
// Pushes one encoded AAC frame captured at `ts`.
int trevo_awrite(uint8_t* data, unsigned size, const timeval* ts);
// Draws the seven overlay lines (version, serial, driver, event, speed,
// position, date and time) into the bottom of the picture.
int trevo_osd(uint8_t* yuv, const ZKRealTime* rt, unsigned height);
// Takes over the request (its first callback is moved out, the completion
// callback copied) and asks for a clip; the library's answer (0 without a
// muxer).
int trevo_create_file(__ZkShareData* req);
__ZkShareData* trevo_get_share_data();
int BufTimeSync();

#endif  // MAIN_KORA_RECORD_TREVO_H_
