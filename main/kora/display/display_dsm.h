// The display of every service mode but the factory test: draws the
// driver-monitoring overlay into each shown picture. What is drawn depends
// on the monitoring operation mode and on the latest algorithm results
// (event word, PSR flags, face record), all read from the shared state
// board, and on the settings (InformationDisplay, speed unit, Signal).
//
// Texts and frames go through an OverlayCanvas; DrawDisplay binds it to the
// 720x480 picture, DrawOverlay takes any canvas. Runs on the display thread
// only, under the display's frame lock.
#ifndef MAIN_KORA_DISPLAY_DISPLAY_DSM_H_
#define MAIN_KORA_DISPLAY_DISPLAY_DSM_H_

#include <cstdint>

#include "main/kora/display/overlay_canvas.h"
#include "main/kora/display/rdisplay.h"
#include "main/kora/algorithm/dsm_types.h"

class SharedData;
struct calib_conf;

class DisplayDSM : public RDisplay {
 public:
  explicit DisplayDSM(SubFrameSink sink = SubBufSink(), const Clock& clock = Clock::System());
  ~DisplayDSM() override;

  void DrawDisplay(uint8_t* image, bool mirror) override;
  // The overlay of the current state onto `canvas`.
  void DrawOverlay(OverlayCanvas& canvas, bool mirror);

 private:
  // One drawing pass: the inputs read at its start.
  struct Pass {
    OverlayCanvas& canvas;
    const SharedData& board;
    const calib_conf& conf;
    int mode;
    bool miles;
  };

  int Speed(const Pass& pass, int kmh) const;
  void DrawCommon(const Pass& pass);
  void DrawFaceBox(const Pass& pass);
  void DrawCalibrationBox(const Pass& pass);
  void DrawNoneView(const Pass& pass);
  void DrawDetectView(const Pass& pass);
  void DrawCalibView(const Pass& pass);
  void DrawCameraSetupView(const Pass& pass);
  void DrawDriverName(const Pass& pass);
  void DrawSafeRange(const Pass& pass);
  void DrawHeadState(const Pass& pass);
  void DrawSpeedSettings(const Pass& pass);
  void Textf(const Pass& pass, int x, int y, OverlayColour colour, const char* format, ...)
      __attribute__((format(printf, 6, 7)));

  uint32_t mPfid = 0;
  TagPSRResult mPsr{};
  face_info_t mFace{};
  int mSpeed = 0;
  bool mMirror = false;
  const int mSerialModel;
};

#endif  // MAIN_KORA_DISPLAY_DISPLAY_DSM_H_
