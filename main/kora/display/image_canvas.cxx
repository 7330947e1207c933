/*
 * Draws overlay texts and rectangle frames into the canvas's NV12 picture, looking each
 * OverlayColour up in the colour table and passing its Y, Cb and Cr to the gx routines.
 */
#include "main/kora/display/image_canvas.h"

#include "main/kora/display/gx_draw.h"
#include "main/kora/display/gx_font.h"

void ImageCanvas::Text(int x, int y, const char* text, OverlayColour colour) {
  const YCbCr& c = mColours[colour];
  gx_text_out(mImage, mWidth, mHeight, x, y, text, c.y, c.cb, c.cr);
}

void ImageCanvas::Rect(int x0, int y0, int x1, int y1, OverlayColour colour) {
  const YCbCr& c = mColours[colour];
  DrawRect_420P(mImage, mWidth, mHeight, x0, y0, x1, y1, c.y, c.cb, c.cr);
}
