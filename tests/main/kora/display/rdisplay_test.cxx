// The TV display pipeline over the simulated board's display driver, 2D
// engine and ION memory: buffer exchange, dropped frames, layer updates,
// mirroring, TV standards, sub-stream pictures, the web picture and
// shut-down under load.
#include "main/kora/display/rdisplay.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <iterator>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/ion_registry.h"
#include "tests/main/kora/display/display_fixture.h"
#include "tests/support/fake_clock.h"
#include "tests/support/log_capture.h"
#include "tests/support/picture_probe.h"
#include "tests/support/recording_neighbours.h"
#include "tests/support/stdout_capture.h"
#include "tests/support/wait_until.h"
#include "tests/support/waitable_list.h"

namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

// The format code handed to every Init; the driver lines read back later show it as "format 76".
constexpr int kFormat = 76;
// Written as the serial in the sub-stream cases so that IsVSS reports true, which the test asserts
// before going on.
constexpr char kVssSerial[] = "21030c410752550119";

// Sub-stream pictures as the display hands them on.
struct SubFrames {
  // One picture as handed to the sink: the descriptor is copied by value, so later reuse of the
  // caller's descriptor cannot change what was recorded, and vclip tells a clip picture from a
  // live one.
  struct Entry {
    bool vclip;
    V4L2BUF_t frame;
  };
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<Entry> entries;

  // The lambda captures this, so a SubFrames must outlive every display holding its sink; each
  // test declares it before the display so it is destroyed after it.
  RDisplay::SubFrameSink Sink() {
    return [this](V4L2BUF_t* frame, bool vclip) {
      std::lock_guard<std::mutex> lock(mutex);
      entries.push_back({vclip, *frame});
      changed.notify_all();
    };
  }
  // Counts live pictures only; clip pictures (vclip set) are left out.
  size_t Live() {
    std::lock_guard<std::mutex> lock(mutex);
    size_t n = 0;
    for (const Entry& e : entries) n += !e.vclip;
    return n;
  }
  // Returns true once at least count live pictures have arrived, or false when WaitBound runs out;
  // the predicate recounts under the lock on every wake.
  bool WaitLive(size_t count) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, WaitBound(), [&] {
      size_t n = 0;
      for (const Entry& e : entries) n += !e.vclip;
      return n >= count;
    });
  }
};

// A display whose overlay records what it is given and can be held.
class ProbeDisplay : public RDisplay {
 public:
  // One overlay draw: two luma samples from row 240, the mirror flag, and the buffer pointer, kept
  // so a test can tell whether two draws used the same buffer.
  struct Drawn {
    int left;   // luma at (100, 240)
    int right;  // luma at (620, 240)
    bool mirror;
    uint8_t* image;
  };

  ProbeDisplay(SubFrameSink sink, const Clock& clock) : RDisplay(std::move(sink), clock) {}
  // The hold is released first, so a display thread parked in DrawDisplay can leave it before
  // StopUntilExit runs.
  ~ProbeDisplay() override {
    Hold(false);
    StopUntilExit();
  }

  // Records the draw, then blocks while held, keeping the display thread inside drawing; tests use
  // this to make the next SetFrame arrive mid-draw.
  void DrawDisplay(uint8_t* image, bool mirror) override {
    std::unique_lock<std::mutex> lock(mMutex);
    mDrawn.push_back({image[240 * kWidth + 100], image[240 * kWidth + 620], mirror, image});
    mChanged.notify_all();
    mChanged.wait(lock, [this] { return !mHold; });
  }

  // notify_all wakes a DrawDisplay waiting on the hold as well as any WaitDrawn caller.
  void Hold(bool hold) {
    std::lock_guard<std::mutex> lock(mMutex);
    mHold = hold;
    mChanged.notify_all();
  }
  // True once count draws are recorded; false when the bound runs out first.
  bool WaitDrawn(size_t count, milliseconds bound = milliseconds(5000)) {
    std::unique_lock<std::mutex> lock(mMutex);
    return mChanged.wait_for(lock, bound, [&] { return mDrawn.size() >= count; });
  }
  // Hands a frame in until the overlay sees it: a frame that comes while
  // the display thread still finishes the one before is dropped.
  bool Feed(V4L2BUF_t* frame, size_t drawnCount) {
    // 250 tries of 20 ms give about the same 5 s bound as WaitDrawn's default.
    for (int i = 0; i < 250; ++i) {
      SetFrame(frame);
      if (WaitDrawn(drawnCount, milliseconds(20))) return true;
    }
    return false;
  }
  // Returns a copy under the lock, so the caller can read it while the display thread keeps
  // appending.
  std::vector<Drawn> drawn() {
    std::lock_guard<std::mutex> lock(mMutex);
    return mDrawn;
  }

 private:
  std::mutex mMutex;
  std::condition_variable mChanged;
  std::vector<Drawn> mDrawn;
  bool mHold = false;
};

// The luma of a display buffer, by its physical address.
int BufferLuma(uint64_t phys, int x, int y) {
  // Finds the ION region holding the physical address and reads luma at (x, y) with kWidth as the
  // row stride; -1 when no region holds it.
  size_t offset = 0;
  auto region = IonRegistry::Instance().Find(static_cast<uint32_t>(phys), RDisplay::kWidth * RDisplay::kHeight, &offset);
  if (region == nullptr) return -1;
  return region->data()[offset + static_cast<size_t>(y) * RDisplay::kWidth + x];
}

class RDisplayTest : public DisplayFixture {
 protected:
  // The fixed seconds value comes back as tv_sec in every sub-stream picture.
  FakeClock clock{1767225600};
  SubFrames subFrames;
};

// Both frames arrive before the thread starts; only one draw happens and it shows luma 50, so the
// second neither queued behind nor replaced the first.
TEST_F(RDisplayTest, TwoFramesBeforeAWakeShowTheFirst) {
  ProbeDisplay display(subFrames.Sink(), clock);
  ASSERT_EQ(display.Init(1920, 1080, kFormat, nullptr, 1), 1);
  CameraFrame a(1920, 1080);
  CameraFrame b(1920, 1080);
  display.SetFrame(a.Fill(50, 50).descriptor());
  display.SetFrame(b.Fill(90, 90).descriptor());
  display.Start(0, 0);
  ASSERT_TRUE(subFrames.WaitLive(1));
  // Gives a second draw time to appear if one were pending.
  std::this_thread::sleep_for(milliseconds(200));
  const auto drawn = display.drawn();
  ASSERT_EQ(drawn.size(), 1u);
  EXPECT_NEAR(drawn[0].left, 50, 2);
}

TEST_F(RDisplayTest, FrameDuringDrawingIsDropped) {
  LogCapture log;
  ProbeDisplay display(subFrames.Sink(), clock);
  ASSERT_EQ(display.Init(1920, 1080, kFormat, nullptr, 1), 1);
  display.Start(0, 0);
  CameraFrame a(1920, 1080);
  CameraFrame b(1920, 1080);
  // Holding before the first frame keeps the display thread inside DrawDisplay, so frame b arrives
  // mid-draw and is logged as dropped exactly once.
  display.Hold(true);
  display.SetFrame(a.Fill(50, 50).descriptor());
  ASSERT_TRUE(display.WaitDrawn(1));
  display.SetFrame(b.Fill(90, 90).descriptor());
  EXPECT_EQ(log.Count("rdisplay drop set frame"), 1);
  display.Hold(false);
  ASSERT_TRUE(subFrames.WaitLive(1));
  std::this_thread::sleep_for(milliseconds(200));
  EXPECT_EQ(display.drawn().size(), 1u);
  // The next frame is taken again.
  ASSERT_TRUE(display.Feed(b.descriptor(), 2));
  EXPECT_NEAR(display.drawn()[1].left, 90, 2);
}

TEST_F(RDisplayTest, UpdatesAlternateAndTheShownBufferIsNeverScaledInto) {
  ProbeDisplay display(subFrames.Sink(), clock);
  ASSERT_EQ(display.Init(1920, 1080, kFormat, nullptr, 1), 1);
  display.Start(0, 0);
  CameraFrame frame(1920, 1080);
  std::vector<uint64_t> shown;
  // Values run 20, 50, …, 170; while frame i is held in drawing, the buffer shown for frame i - 1
  // must still read value - 30.
  for (int i = 0; i < 6; ++i) {
    const int value = 20 + 30 * i;
    display.Hold(true);
    ASSERT_TRUE(display.Feed(frame.Fill(static_cast<uint8_t>(value), static_cast<uint8_t>(value)).descriptor(),
                             static_cast<size_t>(i + 1)));
    if (i > 0) {
      // Drawing frame i: the layer still shows frame i - 1, untouched.
      EXPECT_NEAR(BufferLuma(shown.back(), 100, 240), value - 30, 2) << i;
    }
    display.Hold(false);
    ASSERT_TRUE(subFrames.WaitLive(static_cast<size_t>(i + 1)));
    const auto planes = Planes("0 0");
    // The chroma plane starts 720 × 480 = 345600 bytes after the luma, so the layer buffer is
    // 720x480 even for a 1920x1080 camera.
    EXPECT_EQ(planes.second - planes.first, 345600u);
    EXPECT_NEAR(BufferLuma(planes.first, 100, 240), value, 2);
    shown.push_back(planes.first);
  }
  // Shown addresses alternate between two buffers: each differs from the one before and equals the
  // one two before.
  for (size_t i = 1; i < shown.size(); ++i) {
    EXPECT_NE(shown[i], shown[i - 1]);
    if (i > 1) {
      EXPECT_EQ(shown[i], shown[i - 2]);
    }
  }
}

// Video mirroring is the setting flipped for 1280x720 and the setting unchanged for 1920x1080; the
// overlay mirror always follows the setting.
TEST_F(RDisplayTest, MirrorFollowsTheSettingAndTheCameraSize) {
  struct Case {
    int width, height;
    bool setting;
    bool video;
  };
  for (const Case& c : {Case{1280, 720, false, true}, Case{1280, 720, true, false}, Case{1920, 1080, false, false},
                        Case{1920, 1080, true, true}}) {
    SCOPED_TRACE(std::to_string(c.width) + " mirror " + std::to_string(c.setting));
    SubFrames sub;
    conf().Miscellaneous.MirrorDisplay = c.setting;
    ProbeDisplay display(sub.Sink(), clock);
    ASSERT_EQ(display.Init(c.width, c.height, kFormat, nullptr, 1), 1);
    EXPECT_EQ(display.videoMirror(), c.video);
    EXPECT_EQ(display.overlayMirror(), c.setting);
    display.Start(0, 0);
    CameraFrame frame(c.width, c.height);
    display.SetFrame(frame.Fill(40, 200).descriptor());
    ASSERT_TRUE(sub.WaitLive(1));
    const auto drawn = display.drawn().at(0);
    EXPECT_EQ(drawn.mirror, c.setting);
    // With the video mirrored the left and right samples trade places, 40 and 200 within 4.
    EXPECT_NEAR(drawn.left, c.video ? 200 : 40, 4);
    EXPECT_NEAR(drawn.right, c.video ? 40 : 200, 4);
  }
}

// Setting 0 gives mode 14 with a 720x480 screen, 1 gives mode 11 with 720x576; the window follows
// the screen while buffer sizes and crop stay 720x480.
TEST_F(RDisplayTest, TvStandardSetsTheScreenAndKeepsTheBuffersAt720x480) {
  struct Case {
    int setting;
    const char* output;
    const char* window;
  };
  for (const Case& c : {Case{0, "output 2 mode 14 screen 720x480", "window 0 0 720 480 "},
                        Case{1, "output 2 mode 11 screen 720x576", "window 0 0 720 576 "}}) {
    SCOPED_TRACE(c.output);
    SubFrames sub;
    conf().Miscellaneous.VideoOutFormat = static_cast<uint8_t>(c.setting);
    ProbeDisplay display(sub.Sink(), clock);
    ASSERT_EQ(display.Init(1920, 1080, kFormat, nullptr, 1), 1);
    EXPECT_EQ(DriverLine("output"), c.output);
    const std::string layer = DriverLine("layer 0 0 ");
    EXPECT_NE(layer.find("enable 1 zorder 2 alpha 1 255"), std::string::npos) << layer;
    EXPECT_NE(layer.find(c.window), std::string::npos) << layer;
    // Chroma planes are 360x240, half the luma in each dimension.
    EXPECT_NE(layer.find("sizes 720x480 360x240 360x240 format 76 crop 0 0 720 480"), std::string::npos) << layer;
    auto planes = Planes("0 0");
    EXPECT_EQ(planes.second - planes.first, 345600u);  // at set-up
    display.Start(0, 0);
    CameraFrame frame(1920, 1080);
    for (int i = 0; i < 2; ++i) {
      ASSERT_TRUE(display.Feed(frame.Fill(60, 60).descriptor(), static_cast<size_t>(i + 1)));
      ASSERT_TRUE(sub.WaitLive(static_cast<size_t>(i + 1)));
      planes = Planes("0 0");
      EXPECT_EQ(planes.second - planes.first, 345600u);  // at every update
    }
  }
}

// A live picture goes on unless the model is VSS with no phone connected; a clip picture goes on,
// and first, when Snapshot_option is 1.
TEST_F(RDisplayTest, SubStreamPicturesByModelPhoneAndClipSetting) {
  struct Case {
    bool vss;
    bool phone;
    int clips;
    bool vclip;
    bool live;
  };
  const Case cases[] = {
      {false, false, 0, false, true}, {false, true, 0, false, true},  {true, false, 0, false, false},
      {true, true, 0, false, true},   {false, false, 1, true, true},  {true, false, 1, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("vss ") + (c.vss ? "1" : "0") + " phone " + (c.phone ? "1" : "0") + " clips " +
                 std::to_string(c.clips));
    // Each case starts from a fresh configuration, and the serial is written only for VSS cases.
    ConfigManager::Destroy();
    if (c.vss) {
      ASSERT_TRUE(ConfigManager::Instance()->WriteSerial(kVssSerial));
    }
    ASSERT_EQ(ConfigManager::Instance()->IsVSS(), c.vss);
    conf().Miscellaneous.Snapshot_option = static_cast<uint8_t>(c.clips);
    board().SetSmartPhoneConnected(c.phone);
    SaveImageManager::Instance()->SetSaveFlag(true);
    // Removed so the wait below sees only the picture of this case.
    fs::remove(root.Path(RDisplay::kCameraPicture));

    SubFrames sub;
    ProbeDisplay display(sub.Sink(), clock);
    ASSERT_EQ(display.Init(1920, 1080, kFormat, nullptr, 1), 1);
    display.Start(0, 0);
    CameraFrame frame(1920, 1080);
    display.SetFrame(frame.Fill(60, 60).descriptor());
    // The web picture is saved after the sub-stream pictures.
    for (int i = 0; i < 500 && !fs::exists(root.Path(RDisplay::kCameraPicture)); ++i) {
      std::this_thread::sleep_for(milliseconds(10));
    }
    ASSERT_TRUE(fs::exists(root.Path(RDisplay::kCameraPicture)));
    const uint64_t shown = Planes("0 0").first;
    // The lock is held while reading entries, as the display thread may still hand on pictures.
    std::lock_guard<std::mutex> lock(sub.mutex);
    ASSERT_EQ(sub.entries.size(), static_cast<size_t>(c.vclip) + static_cast<size_t>(c.live));
    size_t next = 0;
    if (c.vclip) {
      EXPECT_TRUE(sub.entries[next++].vclip);
    }
    if (c.live) {
      EXPECT_FALSE(sub.entries[next++].vclip);
    }
    for (const auto& entry : sub.entries) {
      // Every picture points at the shown buffer's luma, with phy_c 0, 720x480 and the fake
      // clock's seconds.
      EXPECT_EQ(entry.frame.phy_y, shown);
      EXPECT_EQ(entry.frame.phy_c, 0u);
      EXPECT_EQ(entry.frame.width, 720u);
      EXPECT_EQ(entry.frame.height, 480u);
      EXPECT_EQ(entry.frame.tv_sec, 1767225600u);
    }
  }
}

// The clip muxer's side of the sub-stream: the luma at (100, 240) of each
// clip picture it is handed.
class ClipPictures : public RecordingNeighbours {
 public:
  // Samples row 240, column 100, using the width handed in as the row stride.
  void TrevoVwrite(void* data, int width, int /*height*/, const timeval& /*time*/, ZKRealTime* /*osd*/) override {
    pictures.Add(static_cast<const uint8_t*>(data)[240 * width + 100]);
  }
  WaitableList<int> pictures;
};

// A clip picture queued in the sub-stream's clip ring is the picture as it
// was shown, even after the display has scaled new frames into both of its
// buffers before the sub-stream thread takes the picture.
TEST_F(RDisplayTest, AQueuedClipPictureOutlivesTheRefillOfTheDisplayBuffer) {
  conf().Miscellaneous.Snapshot_option = 1;
  conf().Miscellaneous.vclip_osd = 0;
  ClipPictures muxer;
  SubBufManager* subStream = SubBufManager::Instance();
  subStream->SubCodecInit();  // its thread not started yet: the pictures wait in the ring
  // SubBufSink sends pictures into the real sub-stream instead of a recorder.
  ProbeDisplay display(RDisplay::SubBufSink(), clock);
  ASSERT_EQ(display.Init(1920, 1080, kFormat, nullptr, 1), 1);
  display.Start(0, 0);
  CameraFrame frame(1920, 1080);
  const uint8_t values[] = {50, 90, 130};
  // Buffers alternate, so the third frame (130) is scaled into the buffer the first (50) was shown
  // from.
  for (size_t i = 0; i < std::size(values); ++i) {
    ASSERT_TRUE(display.Feed(frame.Fill(values[i], values[i]).descriptor(), i + 1));
  }
  // The first picture's buffer now holds the third.
  const auto drawn = display.drawn();
  ASSERT_EQ(drawn[2].image, drawn[0].image);
  EXPECT_NEAR(drawn[0].image[240 * RDisplay::kWidth + 100], 130, 2);

  // The sub-stream starts only now, yet the muxer must get 50, 90 and 130 in order, so the ring
  // cannot be pointing into the refilled buffer.
  subStream->Start(0, 0);
  muxer.pictures.WaitForCount(std::size(values));
  subStream->Stop();
  const std::vector<int> clip = muxer.pictures.Items();
  ASSERT_EQ(clip.size(), std::size(values));
  for (size_t i = 0; i < clip.size(); ++i) EXPECT_NEAR(clip[i], values[i], 2) << "clip picture " << i;
}

// The web picture is saved on shown frames 1 and 16 only, among 16 checked.
TEST_F(RDisplayTest, WebPictureOnShownFrames1And16) {
  SaveImageManager::Instance()->SetSaveFlag(true);
  ProbeDisplay display(subFrames.Sink(), clock);
  ASSERT_EQ(display.Init(1920, 1080, kFormat, nullptr, 1), 1);
  display.Start(0, 0);
  CameraFrame frame(1920, 1080);
  const std::string picture = root.Path(RDisplay::kCameraPicture);
  // Frame k is drawn only after frame k - 1 was shown and saved.
  for (int k = 1; k <= 17; ++k) {
    // Feed returns after draw k, which comes only after frame k - 1 was shown and saved, so the
    // check below is about frame k - 1.
    ASSERT_TRUE(display.Feed(frame.Fill(static_cast<uint8_t>(k * 10), 30).descriptor(), static_cast<size_t>(k)));
    if (k == 1) continue;
    const int shown = k - 1;
    EXPECT_EQ(fs::exists(picture), shown == 1 || shown == 16) << "frame " << shown;
    if (fs::exists(picture)) {
      const auto info = ProbePicture(picture);
      ASSERT_TRUE(info.has_value());
      EXPECT_EQ(info->width, 720);
      EXPECT_EQ(info->height, 480);
      EXPECT_EQ(info->pixelFormat, "gray");
      const std::vector<uint8_t> luma = DecodeGray(picture);
      ASSERT_EQ(luma.size(), 720u * 480u);
      // Luma at (100, 240) is shown × 10 within JPEG error, e.g. 160 for frame 16.
      EXPECT_NEAR(luma[240 * 720 + 100], shown * 10, 6);
      // Removed so the next round sees only a new save.
      fs::remove(picture);
    }
  }
}

TEST_F(RDisplayTest, PictureInPictureHasItsOwnLayerAndBuffer) {
  ProbeDisplay display(subFrames.Sink(), clock);
  // The last Init argument 2 sets up the inset layer checked below.
  ASSERT_EQ(display.Init(1280, 720, kFormat, nullptr, 2), 1);
  const std::string ui = DriverLine("layer 1 0 ");
  EXPECT_NE(ui.find("enable 0 zorder 7 alpha 1 0"), std::string::npos) << ui;
  const std::string inset = DriverLine("layer 0 1 ");
  // The inset layer sits above the main one (zorder 3 against 2) with a 240x160 window at (440,
  // 285).
  EXPECT_NE(inset.find("enable 1 zorder 3 alpha 1 255 window 440 285 240 160"), std::string::npos) << inset;
  EXPECT_NE(inset.find("sizes 240x160 120x80 120x80 format 76 crop 0 0 240 160"), std::string::npos) << inset;
  CameraFrame frame(1280, 720);
  // No Start and no wait: the inset picture is in its buffer when SetFrame2 returns.
  display.SetFrame2(frame.Fill(77, 77).descriptor());
  const auto planes = Planes("0 1");
  EXPECT_EQ(planes.second - planes.first, 240u * 160u);
  size_t offset = 0;
  auto region = IonRegistry::Instance().Find(static_cast<uint32_t>(planes.first), 240 * 160, &offset);
  ASSERT_NE(region, nullptr);
  // Centre sample of the 240x160 inset: row 80, column 120.
  EXPECT_NEAR(region->data()[offset + 80 * 240 + 120], 77, 2);
}

TEST_F(RDisplayTest, StopWhileCamerasHammerTheDisplay) {
  StdoutCapture out;
  LogCapture log;
  ProbeDisplay display(subFrames.Sink(), clock);
  ASSERT_EQ(display.Init(1280, 720, kFormat, nullptr, 2), 1);
  display.Start(0, 0);
  CameraFrame main(1280, 720);
  CameraFrame inset(1280, 720);
  main.Fill(100, 100);
  inset.Fill(50, 50);
  std::atomic<bool> stop{false};
  // Two threads hammer the main and inset paths with no pause until stop is set.
  std::thread cameras[2] = {std::thread([&] {
                              while (!stop) display.SetFrame(main.descriptor());
                            }),
                            std::thread([&] {
                              while (!stop) display.SetFrame2(inset.descriptor());
                            })};
  // Stop while frames are being drawn.
  EXPECT_TRUE(WaitUntil([&] { return !display.drawn().empty(); })) << "no frame drawn";
  display.ThreadStop();
  std::this_thread::sleep_for(milliseconds(200));
  // A second ThreadStop on a stopped display must still log once and change nothing else.
  display.ThreadStop();
  stop = true;
  for (std::thread& t : cameras) t.join();
  EXPECT_FALSE(display.ready);
  EXPECT_EQ(log.Count("RDisplay Trhead Stop"), 2);
  // No request reached the engine with a freed buffer.
  EXPECT_EQ(out.Text().find("G2D Flag"), std::string::npos);
  // After the stop, layer 0 0 is reported disabled.
  EXPECT_NE(DriverLine("layer 0 0 ").find("enable 0"), std::string::npos);
  EXPECT_GT(display.drawn().size(), 0u);
}

// A display never given Init takes stops and frames without writing a line to the driver file,
// which stays empty.
TEST_F(RDisplayTest, NeverInitialisedDisplayStopsWithoutTouchingTheDriver) {
  LogCapture log;
  {
    ProbeDisplay display(subFrames.Sink(), clock);
    EXPECT_FALSE(display.ready);
    display.ThreadStop();
    display.ThreadStop();
    CameraFrame frame(1280, 720);
    display.SetFrame(frame.Fill(1, 1).descriptor());
    display.SetFrame2(frame.descriptor());
  }
  EXPECT_EQ(log.Count("RDisplay Trhead Stop"), 2);
  EXPECT_EQ(root.ReadFile("/dev/disp"), "");
}

}  // namespace

#include "main/kora/display/display_dsm.h"
#include "main/kora/display/display_factory.h"
#include "main/kora/display/display_manufacture.h"
#include "tests/support/wait_bound.h"

namespace {

// Factory-test mode gives a DisplayManufacture, other modes a DisplayDSM; the factory keeps the
// display and returns it again.
TEST_F(RDisplayTest, FactoryMakesTheDisplayOfTheServiceMode) {
  struct Case {
    SERVICE_STATE mode;
    bool manufacture;
  };
  for (const Case& c : {Case{SERVICE_STATE_FACTORY_TEST, true}, Case{SERVICE_STATE_NORMAL, false},
                        Case{SERVICE_STATE_REPLAY, false}}) {
    board().SetServiceOperationMode(c.mode);
    // Destroy before each case so the factory reads the new mode and holds no kept display.
    DisplayFactory::Destroy();
    EXPECT_EQ(DisplayFactory::Instance()->KeptDisplay(), nullptr);
    RDisplay* display = DisplayFactory::Instance()->GetDisplay();
    EXPECT_EQ(dynamic_cast<DisplayManufacture*>(display) != nullptr, c.manufacture);
    EXPECT_EQ(dynamic_cast<DisplayDSM*>(display) != nullptr, !c.manufacture);
    EXPECT_EQ(DisplayFactory::Instance()->GetDisplay(), display);  // kept
    EXPECT_EQ(DisplayFactory::Instance()->KeptDisplay(), display);
  }
  DisplayFactory::Destroy();
}

}  // namespace
