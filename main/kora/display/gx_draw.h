// Pixel, line and rectangle primitives for NV12 images (a Y plane of w x h
// bytes followed by the interleaved CbCr plane of w x h / 2 bytes, one Cb/Cr
// pair per 2x2 block), and the RGB to YCbCr conversion of overlay colours.
// The overlay and the snapshot labels are drawn with these by the processor.
#ifndef MAIN_KORA_DISPLAY_GX_DRAW_H_
#define MAIN_KORA_DISPLAY_GX_DRAW_H_

// One pixel into an NV12 image; x is clamped to 0..w-1 and y to 0..h-1.
// Y goes to the pixel, Cb and Cr to the pair of its 2x2 block.
void PutPixel_420P(unsigned char* image, int w, int h, int x, int y, unsigned char Y, unsigned char Cb,
                   unsigned char Cr);
// Luma only, coordinates clamped.
void PutPixel_gray(unsigned char* image, int w, int h, int x, int y, unsigned char Y);
// One pixel into separately given Y and CbCr planes of a w x h image; a
// pixel outside the image is dropped.
void PutPixel_OSD_420P(int w, int h, int x, int y, unsigned char Y, unsigned char Cb, unsigned char Cr,
                       unsigned char* yPlane, unsigned char* cbcrPlane);
// A 3x3 block centred on (x, y).
void DrawDot(unsigned char* image, int w, int h, int x, int y, unsigned char Y, unsigned char Cb, unsigned char Cr);
// A line from (x0, y0) towards (x1, y1), the end point not drawn; -1 for a
// null image ("[Error] Draw date is null pointer."), else 0.
int DrawLine_420P(unsigned char* image, int w, int h, int x0, int y0, int x1, int y1, unsigned char Y,
                  unsigned char Cb, unsigned char Cr);
// A rectangle frame 3 pixels thick: lines at y0..y0+2 and y1..y1+2 from x0 to
// x1, and at x0..x0+2 and x1..x1+2 from y0 to y1. -1 for a null image.
int DrawRect_420P(unsigned char* image, int w, int h, int x0, int y0, int x1, int y1, unsigned char Y,
                  unsigned char Cb, unsigned char Cr);
// ITU-R BT.601 studio range, integer form, each component clamped to 0..255.
void ConvertRGB2YCbCr(int r, int g, int b, unsigned char* Y, unsigned char* Cb, unsigned char* Cr);

#endif  // MAIN_KORA_DISPLAY_GX_DRAW_H_
