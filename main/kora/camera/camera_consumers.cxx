/*
 * Each entry is a lambda that fetches its singleton with Instance() on every call, so the table
 * holds no object and uses whichever instance exists at that moment. Both display entries drop the
 * frame when no display is kept or the kept display is not ready.
 */
#include "main/kora/camera/camera_consumers.h"

#include "main/kora/record/codec_manager.h"
#include "main/kora/display/display_factory.h"
#include "main/kora/display/rdisplay.h"
#include "main/kora/algorithm/dsm_manager.h"
#include "main/kora/algorithm/monitoring_loss.h"

CameraConsumers CameraConsumers::Singletons() {
  CameraConsumers consumers;
  consumers.display = [](V4L2BUF_t* frame) {
    RDisplay* display = Singleton<DisplayFactory>::Instance()->KeptDisplay();
    if (display != nullptr && display->ready) display->SetFrame(frame);
  };
  consumers.inset = [](V4L2BUF_t* frame) {
    RDisplay* display = Singleton<DisplayFactory>::Instance()->KeptDisplay();
    if (display != nullptr && display->ready) display->SetFrame2(frame);
  };
  consumers.algorithm = [](void* image, unsigned long frameNumber) {
    Singleton<DsmManager>::Instance()->SetFrame(image, frameNumber);
  };
  consumers.recorder = [](void* frame, int channel) { Singleton<CodecManager>::Instance()->SetFrame(frame, channel); };
  consumers.captureEnded = [] { MonitoringLoss::Report(MonitoringLoss::kCapture); };
  return consumers;
}
