// The display thread's work per shown frame: the monitoring overlay of a
// full detect view with the board's large font (GNU Unifont, 9 MB), its
// glyphs cached or read afresh, and the web picture's JPEG at 720x480.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "main/kora/config/config_manager.h"
#include "main/kora/display/display_dsm.h"
#include "main/kora/display/gx_font.h"
#include "main/kora/display/save_image_manager.h"
#include "main/kora/state/shared_data.h"
#include "main/kora/state/shared_manager.h"
#include "tests/support/test_root.h"

namespace {

// A detect view with every item: overlay on, per-warning speeds, a Korean
// driver name, state texts and the face box.
void DetectView(SharedData* board) {
  calib_conf* conf = ConfigManager::Instance()->GetCalibConf();
  conf->Miscellaneous.InformationDisplay = true;
  conf->Speed.Signal = 1;
  board->SetOperationMode(DSM_OPERATION_DETECT);
  board->SetSpeed(87);
  board->SpeedType = 1;
  board->SetPfid(0x4 | 0x20 | 0x200 | 0x10000);
  TagPSRResult psr{};
  psr.word[0] = 0x2;
  board->SetPsr(psr);
  face_info_t face{};
  face.word[1] = 80;
  face.word[9] = 320;
  face.word[10] = 180;
  face.word[11] = 640;
  face.word[12] = 540;
  board->SetPfidRaw(face);
  const unsigned char name[SharedData::kNameSize] = {0xC8, 0xAB, 0xB1, 0xE6, 0xB5, 0xBF};
  board->SetCurrentFaceName(name, sizeof(name));
}

void Overlay(benchmark::State& state, bool cold) {
  TestRoot root;
  Singleton<SharedManager>::Instance()->Init();
  DetectView(Singleton<SharedManager>::Instance()->GetMemory());
  const std::string font = root.Path("/kora7/res/font/osd.bdf");
  gx_set_font(font.c_str());
  {
    DisplayDSM display;
    if (display.Init(1920, 1080, 76, nullptr, 1) != 1) {
      state.SkipWithError("display set-up failed");
      return;
    }
    std::vector<uint8_t> picture(720 * 480 * 3 / 2, 16);
    for (auto _ : state) {
      if (cold) {
        state.PauseTiming();
        gx_set_font(font.c_str());  // an empty glyph cache
        state.ResumeTiming();
      }
      display.DrawDisplay(picture.data(), false);
      benchmark::ClobberMemory();
    }
  }
  gx_set_font(nullptr);
  ConfigManager::Destroy();
  Singleton<SharedManager>::Destroy();
}

void DetectViewCachedGlyphs(benchmark::State& state) { Overlay(state, false); }
void DetectViewColdGlyphs(benchmark::State& state) { Overlay(state, true); }

void CalibJpeg720x480(benchmark::State& state) {
  TestRoot root;
  std::vector<uint8_t> picture(720 * 480 * 3 / 2);
  for (size_t i = 0; i < 720 * 480; ++i) picture[i] = static_cast<uint8_t>((i % 720) / 3 + (i / 720) / 4);
  SaveImageManager* saver = SaveImageManager::Instance();
  saver->SetSaveFlag(true);
  saver->SetCalibImagePtr(picture.data());
  for (auto _ : state) saver->saveCalibJPEG("/tmp/res/web/camera_image.jpg");
  SaveImageManager::Destroy();
}

}  // namespace

BENCHMARK(DetectViewCachedGlyphs)->Unit(benchmark::kMillisecond);
BENCHMARK(DetectViewColdGlyphs)->Unit(benchmark::kMillisecond);
BENCHMARK(CalibJpeg720x480)->Unit(benchmark::kMillisecond);
