/*
 * Writes small WAV files and reads them back to check the sample layout, the mono mix, the limits
 * of 16-bit output and the errors for unreadable files. Each test gets a directory of its own,
 * made before it runs and removed with its contents afterwards. The process id and the test's name
 * in the path keep runs at the same time apart.
 */
#include "Platform/Audio/AudioFile.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <limits>

#include "Platform/Audio/SampleConversion.h"

namespace brimlow {
namespace {

class AudioFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("audiofile-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string path(const char* name) const { return (dir_ / name).string(); }

  std::filesystem::path dir_;
};

TEST_F(AudioFileTest, ReadsStereoAsInterleavedFloatAndMixesToMonoByAveraging) {
  const std::vector<float> interleaved{0.5f, 0.1f, -0.25f, 0.25f, 1.0f, -1.0f};
  AudioFile::write(path("stereo.wav"), interleaved, 44100, 2);

  AudioFile file(path("stereo.wav"));
  EXPECT_EQ(file.processingFormat(), (AudioFormat{44100, 2, SampleFormat::float32, true}));
  EXPECT_EQ(file.frameCount(), 3);
  EXPECT_EQ(file.readAll(), interleaved);

  // Goes back to the first frame, so the read below takes frames 0 and 1.
  file.seekToStart();
  PCMBuffer two(file.processingFormat(), 2);
  EXPECT_EQ(file.read(two), 2u);
  EXPECT_EQ(two.sample(1, 1), 0.25f);

  double rate = 0;
  // Each frame is averaged: 0.5 and 0.1 give 0.3, and the other two pairs cancel to 0.
  EXPECT_EQ(AudioFile::readMono(path("stereo.wav"), &rate), (std::vector<float>{0.3f, 0.0f, 0.0f}));
  EXPECT_EQ(rate, 44100);
}

TEST_F(AudioFileTest, SixteenBitWritingClampsInsteadOfWrapping) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const std::vector<float> samples{2.0f, -2.0f, 0.5f, nan};
  AudioFile::write(path("pcm16.wav"), samples, 16000, 1, AudioFile::Encoding::int16);

  const std::vector<float> back = AudioFile::readMono(path("pcm16.wav"));
  ASSERT_EQ(back.size(), 4u);
  // 2.0 stops at 32767, the largest 16-bit value, and is divided by 32768 on reading. -2.0 stops
  // at -32768, exactly -1, and NaN comes out as the largest value too.
  EXPECT_EQ(back[0], 32767.0f / 32768.0f);
  EXPECT_EQ(back[1], -1.0f);
  EXPECT_EQ(back[2], 0.5f);
  EXPECT_EQ(back[3], 32767.0f / 32768.0f);
}

TEST_F(AudioFileTest, UnreadableFilesThrowTheLibrarysText) {
  try {
    AudioFile file(path("missing.wav"));
    FAIL() << "opened a missing file";
  } catch (const AudioFileError& error) {
    EXPECT_FALSE(std::string(error.what()).empty());
  }
  // This file exists, so the error must come from its contents and not from its path.
  std::FILE* junk = std::fopen(path("junk.wav").c_str(), "w");
  std::fputs("not a sound file at all", junk);
  std::fclose(junk);
  EXPECT_THROW(AudioFile{path("junk.wav")}, AudioFileError);
}

}  // namespace
}  // namespace brimlow
