// PlayAnswerGate: packets wait at a media's appsinks while a PLAY is being
// answered, and go on once every hold is released.
#include "vistra/play_answer_gate.h"

#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>
#include <gst/gst.h>
#include <gtest/gtest.h>

#include <memory>

#include "tests/support/wait_bound.h"

namespace {

// Long enough for a packet that is not held to reach the appsink on a
// loaded machine most of the time; a held one never does.
constexpr GstClockTime kHeldFor = 300 * GST_MSECOND;

class PlayAnswerGateTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { gst_init(nullptr, nullptr); }

  void SetUp() override {
    mPipeline = gst_parse_launch("appsrc name=src is-live=true format=time ! appsink name=sink sync=false", nullptr);
    ASSERT_NE(mPipeline, nullptr);
    mSource = gst_bin_get_by_name(GST_BIN(mPipeline), "src");
    mSink = gst_bin_get_by_name(GST_BIN(mPipeline), "sink");
  }
  void TearDown() override {
    mGate.reset();
    gst_element_set_state(mPipeline, GST_STATE_NULL);
    gst_object_unref(mSource);
    gst_object_unref(mSink);
    gst_object_unref(mPipeline);
  }

  void Play() { ASSERT_NE(gst_element_set_state(mPipeline, GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE); }
  void Push() { ASSERT_EQ(gst_app_src_push_buffer(GST_APP_SRC(mSource), gst_buffer_new_allocate(nullptr, 64, nullptr)), GST_FLOW_OK); }
  // True when a packet reached `sink` within `bound`.
  static bool Arrives(GstElement* sink, GstClockTime bound) {
    GstSample* sample = gst_app_sink_try_pull_sample(GST_APP_SINK(sink), bound);
    if (sample == nullptr) return false;
    gst_sample_unref(sample);
    return true;
  }
  static GstClockTime Bound() { return static_cast<GstClockTime>(WaitBound().count()) * GST_MSECOND; }

  GstElement* mPipeline = nullptr;
  GstElement* mSource = nullptr;
  GstElement* mSink = nullptr;
  std::unique_ptr<PlayAnswerGate> mGate;
};

TEST_F(PlayAnswerGateTest, PacketsPassWithoutAHold) {
  mGate = std::make_unique<PlayAnswerGate>(mPipeline);
  Play();
  Push();
  EXPECT_TRUE(Arrives(mSink, Bound()));
}

TEST_F(PlayAnswerGateTest, PacketsWaitUntilTheLastHoldIsReleased) {
  mGate = std::make_unique<PlayAnswerGate>(mPipeline);
  std::unique_ptr<PlayAnswerGate::Hold> first = mGate->Take();
  std::unique_ptr<PlayAnswerGate::Hold> second = mGate->Take();
  Play();
  Push();
  EXPECT_FALSE(Arrives(mSink, kHeldFor));
  first.reset();
  EXPECT_FALSE(Arrives(mSink, kHeldFor));
  second.reset();
  EXPECT_TRUE(Arrives(mSink, Bound()));
}

// The appsinks for interleaved viewers are made during the first such
// viewer's PLAY, inside a bin of the pipeline: they are held as well.
TEST_F(PlayAnswerGateTest, AnAppSinkAddedLaterIsHeldToo) {
  GstElement* pipeline = gst_pipeline_new("late");
  mGate = std::make_unique<PlayAnswerGate>(pipeline);
  GstElement* inner =
      gst_parse_bin_from_description("appsrc name=late-src is-live=true format=time ! appsink name=late-sink sync=false", FALSE, nullptr);
  ASSERT_NE(inner, nullptr);
  ASSERT_TRUE(gst_bin_add(GST_BIN(pipeline), inner));
  GstElement* source = gst_bin_get_by_name(GST_BIN(inner), "late-src");
  GstElement* sink = gst_bin_get_by_name(GST_BIN(inner), "late-sink");
  std::unique_ptr<PlayAnswerGate::Hold> hold = mGate->Take();
  ASSERT_NE(gst_element_set_state(pipeline, GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);
  ASSERT_EQ(gst_app_src_push_buffer(GST_APP_SRC(source), gst_buffer_new_allocate(nullptr, 64, nullptr)), GST_FLOW_OK);
  EXPECT_FALSE(Arrives(sink, kHeldFor));
  hold.reset();
  EXPECT_TRUE(Arrives(sink, Bound()));
  mGate.reset();
  gst_element_set_state(pipeline, GST_STATE_NULL);
  gst_object_unref(source);
  gst_object_unref(sink);
  gst_object_unref(pipeline);
}

}  // namespace
