// The overlay canvas on an NV12 picture: texts with the main font
// (gx_text_out), frames with DrawRect_420P, colours from a colour table.
#ifndef MAIN_KORA_DISPLAY_IMAGE_CANVAS_H_
#define MAIN_KORA_DISPLAY_IMAGE_CANVAS_H_

#include <cstdint>

#include "main/kora/display/overlay_canvas.h"

class ImageCanvas : public OverlayCanvas {
 public:
  struct YCbCr {
    uint8_t y;
    uint8_t cb;
    uint8_t cr;
  };

  // `colours` has kOverlayColourCount entries and outlives the canvas.
  ImageCanvas(uint8_t* image, int width, int height, const YCbCr* colours)
      : mImage(image), mWidth(width), mHeight(height), mColours(colours) {}

  void Text(int x, int y, const char* text, OverlayColour colour) override;
  void Rect(int x0, int y0, int x1, int y1, OverlayColour colour) override;

 private:
  uint8_t* mImage;
  int mWidth;
  int mHeight;
  const YCbCr* mColours;
};

#endif  // MAIN_KORA_DISPLAY_IMAGE_CANVAS_H_
