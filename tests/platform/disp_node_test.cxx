// The display driver and frame buffer stand-ins: layer state as text, the
// TV picture file, refused requests.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fb.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "platform/device_nodes.h"
#include "platform/disp_driver.h"
#include "platform/disp_node.h"
#include "platform/ion_registry.h"
#include "tests/support/test_root.h"

namespace {

// Each test gets a fresh root and an open /dev/disp. Because root is a member, it already exists
// when SetUp opens the node under it.
class DispNodeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fd = DeviceNodes::Open("/dev/disp", O_RDWR);
    ASSERT_GE(fd, 0);
  }
  void TearDown() override { DeviceNodes::Close(fd); }

  // Slot 0 holds the screen index, which stays 0 here; the two call arguments go in slots 1 and 2.
  int Call(unsigned long request, unsigned long a1 = 0, unsigned long a2 = 0) {
    unsigned long args[4] = {0, a1, a2, 0};
    return DeviceNodes::Ioctl(fd, request, args);
  }
  int SetLayer(disp_layer_config* config) {
    return Call(DISP_LAYER_SET_CONFIG, reinterpret_cast<unsigned long>(config), 1);
  }
  // A shown 720x480 NV12 layer on `y` (its chroma right after the luma).
  static disp_layer_config Layer(uint32_t y) {
    disp_layer_config config;
    std::memset(&config, 0, sizeof(config));
    config.info.mode = LAYER_MODE_BUFFER;
    config.info.zorder = 2;
    config.info.fb.addr[0] = y;
    // The luma takes 720*480 = 345600 bytes, so the chroma starts there. With 4:2:0 sampling its
    // planes are 360x240, and the whole frame is 518400 bytes.
    config.info.fb.addr[1] = y + 720 * 480;
    config.info.fb.size[0] = {720, 480};
    config.info.fb.size[1] = config.info.fb.size[2] = {360, 240};
    config.info.fb.format = DISP_FORMAT_YUV420_SP_UVUV;
    config.enable = true;
    return config;
  }

  TestRoot root;
  int fd = -1;
};

TEST_F(DispNodeTest, SwitchesTheTvStandard) {
  EXPECT_EQ(Call(DISP_DEVICE_SWITCH, DISP_OUTPUT_TYPE_TV, DISP_TV_MOD_PAL), 0);
  EXPECT_EQ(Call(DISP_GET_SCN_WIDTH), 720);
  EXPECT_EQ(Call(DISP_GET_SCN_HEIGHT), 576);
  EXPECT_EQ(root.ReadFile("/dev/disp"), "output 2 mode 11 screen 720x576\n");
  EXPECT_EQ(Call(DISP_DEVICE_SWITCH, DISP_OUTPUT_TYPE_TV, 5), -1);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(Call(DISP_DEVICE_SWITCH, DISP_OUTPUT_TYPE_TV, DISP_TV_MOD_NTSC), 0);
  EXPECT_EQ(Call(DISP_GET_SCN_HEIGHT), 480);
  // A nonzero screen index in slot 0 is refused.
  unsigned long otherScreen[4] = {1, 0, 0, 0};
  EXPECT_EQ(DeviceNodes::Ioctl(fd, DISP_GET_SCN_WIDTH, otherScreen), -1);
}

TEST_F(DispNodeTest, LayersAreKeptAndUnregisteredMemoryIsRefused) {
  auto buffer = IonRegistry::Instance().Allocate(720 * 480 * 3 / 2);
  ASSERT_NE(buffer, nullptr);
  disp_layer_config stray = Layer(0x1000);
  // 0x1000 lies in no registered buffer, so the layer is refused and no state text is written.
  EXPECT_EQ(SetLayer(&stray), -1);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(root.ReadFile("/dev/disp"), "");

  disp_layer_config config = Layer(buffer->phys());
  // Crop fields are 32.32 fixed point, so 720 << 32 appears as 720 in the state text.
  config.info.fb.crop = {0, 0, int64_t{720} << 32, int64_t{480} << 32};
  ASSERT_EQ(SetLayer(&config), 0);
  const std::string state = root.ReadFile("/dev/disp");
  char expected[256];
  std::snprintf(expected, sizeof(expected),
                "layer 0 0 enable 1 zorder 2 alpha 0 0 window 0 0 0 0 planes 0x%x 0x%x 0x0 sizes 720x480 360x240 "
                "360x240 format 76 crop 0 0 720 480\n",
                buffer->phys(), buffer->phys() + 720 * 480);
  EXPECT_NE(state.find(expected), std::string::npos) << state;

  // A buffer that ends before its chroma plane does is refused as well.
  auto small = IonRegistry::Instance().Allocate(720 * 480);
  disp_layer_config shortChroma = Layer(small->phys());
  // The buffer asked for only 720*480 bytes, enough for the luma alone, so the chroma plane Layer
  // places after it has no memory behind it.
  EXPECT_EQ(SetLayer(&shortChroma), -1);
  // Disabled, the addresses do not matter.
  stray.enable = false;
  stray.layer_id = 1;
  EXPECT_EQ(SetLayer(&stray), 0);

  disp_layer_config read;
  std::memset(&read, 0, sizeof(read));
  // The zeroed struct asks for channel 0, layer 0, which is the layer set above.
  ASSERT_EQ(Call(DISP_LAYER_GET_CONFIG, reinterpret_cast<unsigned long>(&read), 1), 0);
  EXPECT_EQ(read.info.fb.addr[0], buffer->phys());
  EXPECT_TRUE(read.enable);
  read.channel = 2;
  read.layer_id = 3;
  ASSERT_EQ(Call(DISP_LAYER_GET_CONFIG, reinterpret_cast<unsigned long>(&read), 1), 0);
  // A layer never set reads back disabled, and the asked channel and layer ids are kept.
  EXPECT_FALSE(read.enable);
  EXPECT_EQ(read.channel, 2u);
  EXPECT_EQ(read.layer_id, 3u);
  read.channel = 4;
  // Channel 4 is out of range; a null config and a count of 17 are refused below as well.
  EXPECT_EQ(Call(DISP_LAYER_GET_CONFIG, reinterpret_cast<unsigned long>(&read), 1), -1);
  EXPECT_EQ(Call(DISP_LAYER_SET_CONFIG, 0, 1), -1);
  EXPECT_EQ(Call(DISP_LAYER_SET_CONFIG, reinterpret_cast<unsigned long>(&config), 17), -1);
  // The registry is one shared instance, so each buffer is released to keep later tests' counts
  // right.
  IonRegistry::Instance().Release(buffer->phys());
  IonRegistry::Instance().Release(small->phys());
}

// Setting a shown layer copies its frame to the screen file, but at most once a second. The frame
// of 22s set within the second is not copied; the one set after 1100 ms is.
TEST_F(DispNodeTest, TvPictureAtMostOnceASecond) {
  auto buffer = IonRegistry::Instance().Allocate(720 * 480 * 3 / 2);
  ASSERT_NE(buffer, nullptr);
  std::memset(buffer->data(), 11, 720 * 480);
  std::memset(buffer->data() + 720 * 480, 128, 720 * 240);
  disp_layer_config config = Layer(buffer->phys());
  ASSERT_EQ(SetLayer(&config), 0);
  const std::string first = root.ReadFile(DispNode::kScreenFile);
  // 518400 bytes: the luma and chroma planes of the shown buffer.
  ASSERT_EQ(first.size(), 720u * 480u * 3 / 2);
  EXPECT_EQ(first[0], 11);
  EXPECT_EQ(first[720 * 480], static_cast<char>(128));

  std::memset(buffer->data(), 22, 720 * 480);
  ASSERT_EQ(SetLayer(&config), 0);
  EXPECT_EQ(root.ReadFile(DispNode::kScreenFile)[0], 11);  // within the second
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  ASSERT_EQ(SetLayer(&config), 0);
  EXPECT_EQ(root.ReadFile(DispNode::kScreenFile)[0], 22);
  IonRegistry::Instance().Release(buffer->phys());
}

// The frame buffer node starts at 720x480, keeps a height written through FBIOPUT and refuses a
// depth of 7 bits per pixel.
TEST(FbNodeTest, ScreenInformationIsKept) {
  TestRoot root;
  const int fd = DeviceNodes::Open("/dev/fb0", O_RDWR);
  ASSERT_GE(fd, 0);
  fb_var_screeninfo var;
  ASSERT_EQ(DeviceNodes::Ioctl(fd, FBIOGET_VSCREENINFO, &var), 0);
  EXPECT_EQ(var.xres, 720u);
  EXPECT_EQ(var.yres, 480u);
  var.yres = var.yres_virtual = 576;
  ASSERT_EQ(DeviceNodes::Ioctl(fd, FBIOPUT_VSCREENINFO, &var), 0);
  fb_var_screeninfo again;
  ASSERT_EQ(DeviceNodes::Ioctl(fd, FBIOGET_VSCREENINFO, &again), 0);
  EXPECT_EQ(again.yres, 576u);
  var.bits_per_pixel = 7;
  EXPECT_EQ(DeviceNodes::Ioctl(fd, FBIOPUT_VSCREENINFO, &var), -1);
  DeviceNodes::Close(fd);
}

}  // namespace
