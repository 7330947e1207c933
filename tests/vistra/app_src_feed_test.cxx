// AppSrcFeed's running time, by which vistra's sources stamp what they
// push: none until the element plays, then the pipeline's.
#include "vistra/app_src_feed.h"

#include <gst/gst.h>
#include <gtest/gtest.h>

#include <memory>

#include "tests/support/wait_bound.h"

namespace {

class AppSrcFeedTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { gst_init(nullptr, nullptr); }

  void SetUp() override {
    mPipeline = gst_parse_launch("appsrc name=src is-live=true format=time ! fakesink sync=false async=false", nullptr);
    ASSERT_NE(mPipeline, nullptr);
    mAppSrc = gst_bin_get_by_name(GST_BIN(mPipeline), "src");
    mFeed = std::make_unique<AppSrcFeed>(GST_ELEMENT(gst_object_ref(mAppSrc)));
    mClock = gst_system_clock_obtain();
  }
  void TearDown() override {
    mFeed.reset();
    gst_element_set_state(mPipeline, GST_STATE_NULL);
    gst_object_unref(mAppSrc);
    gst_object_unref(mPipeline);
    gst_object_unref(mClock);
  }

  GstElement* mPipeline = nullptr;
  GstElement* mAppSrc = nullptr;
  GstClock* mClock = nullptr;
  std::unique_ptr<AppSrcFeed> mFeed;
};

TEST_F(AppSrcFeedTest, NoneWhileThePipelineHasNoBaseTime) {
  EXPECT_EQ(mFeed->RunningTime(), GST_CLOCK_TIME_NONE);
  // A live pipeline on its way to PLAYING: its elements have the clock but
  // not yet a base time, so clock minus base time is the clock's own reading.
  ASSERT_EQ(gst_element_set_state(mPipeline, GST_STATE_PAUSED), GST_STATE_CHANGE_NO_PREROLL);
  gst_element_set_clock(mPipeline, mClock);
  ASSERT_EQ(gst_element_get_base_time(mAppSrc), 0u);
  EXPECT_EQ(mFeed->RunningTime(), GST_CLOCK_TIME_NONE);
}

TEST_F(AppSrcFeedTest, ThePipelinesRunningTimeOncePlaying) {
  gst_pipeline_use_clock(GST_PIPELINE(mPipeline), mClock);
  const GstClockTime before = gst_clock_get_time(mClock);
  ASSERT_NE(gst_element_set_state(mPipeline, GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);
  GstState state = GST_STATE_NULL;
  const GstClockTime bound = static_cast<GstClockTime>(WaitBound().count()) * GST_MSECOND;
  ASSERT_NE(gst_element_get_state(mAppSrc, &state, nullptr, bound), GST_STATE_CHANGE_FAILURE);
  ASSERT_EQ(state, GST_STATE_PLAYING);
  const GstClockTime running = mFeed->RunningTime();
  ASSERT_TRUE(GST_CLOCK_TIME_IS_VALID(running));
  // Counted from the base time the pipeline set when it started playing.
  EXPECT_LE(running, gst_clock_get_time(mClock) - before);
  EXPECT_GE(gst_element_get_base_time(mAppSrc), before);
}

}  // namespace
