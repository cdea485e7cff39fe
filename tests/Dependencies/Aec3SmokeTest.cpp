// Proves the WebRTC audio-processing module with AEC3 links and processes audio.
#include <modules/audio_processing/include/audio_processing.h>
#include <rtc_base/logging.h>

#include <gtest/gtest.h>
#include <vector>

TEST(Aec3Smoke, ProcessesOneTenMillisecondChunk) {
  rtc::LogMessage::LogToDebug(rtc::LS_NONE);
  rtc::scoped_refptr<webrtc::AudioProcessing> apm = webrtc::AudioProcessingBuilder().Create();
  ASSERT_TRUE(apm);
  webrtc::AudioProcessing::Config config;
  config.echo_canceller.enabled = true;
  config.noise_suppression.enabled = true;
  apm->ApplyConfig(config);

  webrtc::StreamConfig stream(48000, 1);
  // Ten milliseconds at 48000 Hz is 480 samples for the one channel. The calls below get bare
  // pointers without a length, so each buffer must hold a full chunk.
  std::vector<float> render(480, 0.1f), capture(480, 0.05f), out(480, 0.0f);
  const float* renderIn[] = {render.data()};
  float* renderOut[] = {render.data()};
  const float* captureIn[] = {capture.data()};
  float* captureOut[] = {out.data()};

  // The played sound goes in before the microphone chunk, so the canceller has its reference; 0
  // means no error.
  EXPECT_EQ(apm->ProcessReverseStream(renderIn, stream, stream, renderOut), 0);
  apm->set_stream_delay_ms(0);
  EXPECT_EQ(apm->ProcessStream(captureIn, stream, stream, captureOut), 0);
}
