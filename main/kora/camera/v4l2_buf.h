// The frame descriptor every camera hands to its consumers (display,
// monitoring bridge, recorder), and the capture states a camera reports.
// Images are NV12: a Y plane of width x height bytes followed directly by the
// interleaved CbCr plane of width x height / 2 bytes.
#ifndef MAIN_KORA_CAMERA_V4L2_BUF_H_
#define MAIN_KORA_CAMERA_V4L2_BUF_H_

#include <cstddef>
#include <cstdint>

// Thirty words on the 32-bit box; the virtual addresses are pointers, so the
// record is wider on a 64-bit machine.
struct V4L2BUF_t {
  uint32_t phy_y;     // physical address of the Y plane
  uint32_t phy_c;     // physical address of the CbCr plane (phy_y + w x h)
  uint8_t* vir_y;     // process address of the Y plane
  uint8_t* vir_c;     // process address of the CbCr plane (vir_y + w x h)
  uint32_t width;     // pixels
  uint32_t height;    // pixels
  uint32_t index;     // driver buffer index
  uint32_t reserved[21];
  uint32_t tv_sec;    // capture time stamp
  uint32_t tv_usec;
};

#if defined(__SIZEOF_POINTER__) && __SIZEOF_POINTER__ == 4
static_assert(sizeof(V4L2BUF_t) == 30 * 4, "thirty words on the box");
static_assert(offsetof(V4L2BUF_t, vir_y) == 2 * 4, "word 2");
static_assert(offsetof(V4L2BUF_t, width) == 4 * 4, "word 4");
static_assert(offsetof(V4L2BUF_t, index) == 6 * 4, "word 6");
static_assert(offsetof(V4L2BUF_t, tv_sec) == 28 * 4, "word 28");
static_assert(offsetof(V4L2BUF_t, tv_usec) == 29 * 4, "word 29");
#endif

enum CAMERA_STATE {
  CAMERA_STATE_FRAME = 0,         // a frame was processed
  CAMERA_STATE_INIT_FAILED = 1,   // Init or the stream start failed
  CAMERA_STATE_WAIT_FAILED = 2,   // waiting on the device failed (the thread ends)
  CAMERA_STATE_NO_FRAME = 3,      // no frame within the 1 s wait
  CAMERA_STATE_DEQUEUE_FAILED = 4,  // dequeuing a frame failed (the thread ends)
};

#endif  // MAIN_KORA_CAMERA_V4L2_BUF_H_
