// The media library's plain-function entry points: the clip muxer thread
// (ZkAvMuxer*) and one process-wide 2D-engine hold (Zk*Bitblt). Each muxer
// call does nothing and answers 0 while no muxer thread exists, else 1.
#ifndef TERVIX_ZK_AV_MUXER_H_
#define TERVIX_ZK_AV_MUXER_H_

#include <chrono>
#include <cstdint>

#include "tervix/zk_buf.h"
#include "tervix/zk_mux_config.h"

// Keeps a copy of `cfg`, starts the muxer thread and waits until it is
// ready (60 s at most); 0 when it did not get ready in time (the thread is
// then asked to stop and released; the next create or the destroy joins
// it).
int ZkAvMuxerCreate(__ZkMuxConfig* cfg);
// The same with another bound for the wait (tests).
int ZkAvMuxerCreateWithin(__ZkMuxConfig* cfg, std::chrono::milliseconds bound);
// Copies the buffer into the muxer's pool (before returning) and posts it.
int ZkAvMuxerPush(__ZkBuf* buf);
int ZkAvMuxerCreateFile();
int ZkAvMuxerCloseFile();
int ZkAvMuxerTimeSync();
// Waits until the muxer thread has handled every push and request made
// before the call: 1, or 0 when `bound` ran out first or no muxer exists.
// For a caller that feeds at the muxer's pace (tests).
int ZkAvMuxerWaitHandled(std::chrono::milliseconds bound);
// Stops the muxer thread (closing an open clip) and releases it.
int ZkAvMuxerDestory();
// Formats at most 256 characters and draws them into the 720x480 picture.
int ZkAvMuxerDrawText(uint8_t* yuv, int x, int y, const char* fmt, ...) __attribute__((format(printf, 4, 5)));

int ZkOpenBitblt();
int ZkRunBitScale(int w, int h, uint8_t* src, int dw, int dh, uint8_t* dst);
int ZkRunBitblt(int w, int h, uint8_t* src, int dw, int dh, uint8_t* dst);
int ZkCloseBitblt();

#endif  // TERVIX_ZK_AV_MUXER_H_
