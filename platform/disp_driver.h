// The display driver's requests (/dev/disp) and records, as the Allwinner
// display driver (disp2) publishes them, with the fields the device uses.
// On the box the driver's own header declares these; the simulated board's
// display (platform/disp_node.h) serves them.
//
// Every request takes an array of four unsigned longs: the screen, then the
// request's arguments (for the layer requests: a pointer to the layer
// records and their count).
#ifndef PLATFORM_DISP_DRIVER_H_
#define PLATFORM_DISP_DRIVER_H_

#include <cstdint>

// Request numbers (passed to ioctl as they are).
enum disp_cmd {
  DISP_GET_SCN_WIDTH = 0x07,     // the screen's width is the request's result
  DISP_GET_SCN_HEIGHT = 0x08,
  DISP_DEVICE_SWITCH = 0x0F,     // {screen, output type, mode}
  DISP_LAYER_SET_CONFIG = 0x47,  // {screen, disp_layer_config*, count}
  DISP_LAYER_GET_CONFIG = 0x48,  // {screen, disp_layer_config* (channel and layer_id set), count}
};

enum disp_output_type {
  DISP_OUTPUT_TYPE_NONE = 0,
  DISP_OUTPUT_TYPE_LCD = 1,
  DISP_OUTPUT_TYPE_TV = 2,
};

enum disp_tv_mode {
  DISP_TV_MOD_PAL = 11,   // 720 x 576
  DISP_TV_MOD_NTSC = 14,  // 720 x 480
};

enum disp_layer_mode {
  LAYER_MODE_BUFFER = 0,
  LAYER_MODE_COLOR = 1,
};

// 4:2:0 with a Y plane and an interleaved CbCr plane (NV12).
constexpr int DISP_FORMAT_YUV420_SP_UVUV = 76;
constexpr int DISP_YCC = 2;  // colour space of the camera pictures

struct disp_rect {
  int32_t x;
  int32_t y;
  uint32_t width;
  uint32_t height;
};

struct disp_rect64 {
  int64_t x;
  int64_t y;
  int64_t width;
  int64_t height;
};

struct disp_rectsz {
  uint32_t width;
  uint32_t height;
};

struct disp_fb_info {
  uint64_t addr[3];          // physical addresses of the planes
  disp_rectsz size[3];       // pixels of each plane
  uint32_t align[3];
  int32_t format;
  int32_t color_space;
  uint32_t trd_right_addr[3];
  bool pre_multiply;
  disp_rect64 crop;          // 32.32 fixed point
  int32_t flags;             // buffer flags
  int32_t scan;
};

struct disp_layer_info {
  int32_t mode;              // disp_layer_mode
  uint8_t zorder;
  uint8_t alpha_mode;        // 0 pixel, 1 global, 2 global and pixel
  uint8_t alpha_value;
  disp_rect screen_win;      // the window on the screen
  bool b_trd_out;
  int32_t out_trd_mode;
  union {
    uint32_t color;
    disp_fb_info fb;
  };
  uint32_t id;
};

struct disp_layer_config {
  disp_layer_info info;
  bool enable;
  uint32_t channel;
  uint32_t layer_id;
};

#endif  // PLATFORM_DISP_DRIVER_H_
