// Shared pieces of the display tests: a board root with the display, 2D
// engine and ION stand-ins, the settings and the shared state board; camera
// frames in ION memory; the display driver's state as its node file shows it.
#ifndef TESTS_MAIN_KORA_DISPLAY_DISPLAY_FIXTURE_H_
#define TESTS_MAIN_KORA_DISPLAY_DISPLAY_FIXTURE_H_

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <sstream>
#include <string>

#include "main/kora/config/calib_conf.h"
#include "main/kora/camera/v4l2_buf.h"
#include "main/kora/config/config_manager.h"
#include "main/kora/device/ion_buffer.h"
#include "main/kora/display/save_image_manager.h"
#include "main/kora/state/shared_data.h"
#include "main/kora/state/shared_manager.h"
#include "main/kora/record/sub_buf_manager.h"
#include "tests/support/test_root.h"

// An NV12 camera frame in ION memory: luma `left` in the left half and
// `right` in the right half, chroma 128.
class CameraFrame {
 public:
  CameraFrame(int width, int height) : width(width), height(height) {
    EXPECT_TRUE(buffer.Allocate(static_cast<uint32_t>(width * height * 3 / 2)));
  }
  CameraFrame& Fill(uint8_t left, uint8_t right) {
    uint8_t* y = buffer.virt();
    for (int r = 0; r < height; ++r) {
      std::memset(y + static_cast<size_t>(r) * width, left, static_cast<size_t>(width / 2));
      std::memset(y + static_cast<size_t>(r) * width + width / 2, right, static_cast<size_t>(width / 2));
    }
    std::memset(y + static_cast<size_t>(width) * height, 128, static_cast<size_t>(width * height / 2));
    return *this;
  }
  V4L2BUF_t* descriptor() {
    frame = V4L2BUF_t{};
    frame.phy_y = buffer.phys();
    frame.phy_c = buffer.phys() + static_cast<uint32_t>(width * height);
    frame.vir_y = buffer.virt();
    frame.vir_c = buffer.virt() + width * height;
    frame.width = static_cast<uint32_t>(width);
    frame.height = static_cast<uint32_t>(height);
    return &frame;
  }

  const int width;
  const int height;
  IonBuffer buffer;
  V4L2BUF_t frame{};
};

class DisplayFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    ConfigManager::Destroy();
    SaveImageManager::Destroy();
    ASSERT_TRUE(Singleton<SharedManager>::Instance()->Init());
  }
  void TearDown() override {
    SaveImageManager::Destroy();
    SubBufManager::Destroy();
    ConfigManager::Destroy();
    Singleton<SharedManager>::Destroy();
  }

  calib_conf& conf() { return *ConfigManager::Instance()->GetCalibConf(); }
  SharedData& board() { return *Singleton<SharedManager>::Instance()->GetMemory(); }

  // The display driver's state file: the line that begins with `prefix`.
  std::string DriverLine(const std::string& prefix) const {
    std::istringstream lines(root.ReadFile("/dev/disp"));
    std::string line;
    while (std::getline(lines, line)) {
      if (line.compare(0, prefix.size(), prefix) == 0) return line;
    }
    return "";
  }
  // The planes of a layer: "0x... 0x..." as numbers.
  std::pair<uint64_t, uint64_t> Planes(const std::string& layer) const {
    const std::string line = DriverLine("layer " + layer + " ");
    const size_t at = line.find("planes ");
    if (at == std::string::npos) return {0, 0};
    std::istringstream in(line.substr(at + 7));
    uint64_t p0 = 0;
    uint64_t p1 = 0;
    in >> std::hex >> p0 >> p1;
    return {p0, p1};
  }

  TestRoot root;
};

#endif  // TESTS_MAIN_KORA_DISPLAY_DISPLAY_FIXTURE_H_
