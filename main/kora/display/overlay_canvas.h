// What the monitoring overlay draws with: texts at a baseline position and
// 3-pixel rectangle frames, in the display's colours. The display binds it
// to its picture (ImageCanvas); tests bind a recorder.
#ifndef MAIN_KORA_DISPLAY_OVERLAY_CANVAS_H_
#define MAIN_KORA_DISPLAY_OVERLAY_CANVAS_H_

// The display's colour table, in its order.
enum OverlayColour { kRed, kGreen, kBlue, kYellow, kBlack, kWhite, kOverlayColourCount };

class OverlayCanvas {
 public:
  virtual ~OverlayCanvas() = default;
  // A text (EUC-KR) whose baseline starts at (x, y).
  virtual void Text(int x, int y, const char* text, OverlayColour colour) = 0;
  // A rectangle frame from (x0, y0) to (x1, y1).
  virtual void Rect(int x0, int y0, int x1, int y1, OverlayColour colour) = 0;
};

#endif  // MAIN_KORA_DISPLAY_OVERLAY_CANVAS_H_
