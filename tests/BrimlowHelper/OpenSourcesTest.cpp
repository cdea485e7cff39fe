/*
 * Opens capture sources from sound files and checks which channel plays which file, from which
 * sample, and under what description. Each test writes constant-level files into a temporary
 * directory of its own, passes them to the real opening code through a blocking wait, and inspects
 * the sources that come back. One file serves both channels at an offset, two files get a channel
 * each, and a missing or too short file makes the open throw.
 */
#include "BrimlowHelper/OpenSources.h"

#include <gtest/gtest.h>
#include <sndfile.h>
#include <stdlib.h>

#include <filesystem>

#include "BLCapture/Core/CaptureError.h"
#include "BrimlowHelper/LoopingFileSource.h"
#include "Platform/Runtime/RunLoop.h"

namespace brimlow {
namespace {

namespace fs = std::filesystem;
using Source = CaptureCommand::Source;

class OpenSourcesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp fills in the X's in place, so the pattern has to be a writable array, not a string
    // literal.
    char pattern[] = "/tmp/brimlow-open-XXXXXX";
    dir = mkdtemp(pattern);
  }
  void TearDown() override { fs::remove_all(dir); }

  fs::path wav(const std::string& name, int64_t frames) {
    fs::path path = dir / name;
    SF_INFO info{};
    info.samplerate = 48000;
    info.channels = 1;
    info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
    SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
    std::vector<float> samples(static_cast<size_t>(frames), 0.1f);
    sf_writef_float(file, samples.data(), frames);
    sf_close(file);
    return path;
  }

  OpenSources open(const Source& source) {
    rt::RunLoop loop;
    return rt::blockingWait(
        loop, openSources(source, std::nullopt, SourceMaker::system(), [](const std::string&) {}));
  }

  fs::path dir;
};

TEST_F(OpenSourcesTest, OneFilePlaysOnBothChannelsTheSecondFromHalfWay) {
  OpenSources sources = open({Source::Kind::files, {wav("call.wav", 4'584'000)}});  // 95.5 s
  // 4,584,000 frames at 48 kHz last 95.5 s; the description drops the fraction, while the offset
  // is exact: 4,584,000 / 2 = 2,292,000.
  EXPECT_EQ(sources.description, "call.wav (95 s) on both channels, the second from half-way");
  EXPECT_EQ(sources.microphone, std::nullopt);
  auto mic = std::dynamic_pointer_cast<LoopingFileSource>(sources.mic);
  auto other = std::dynamic_pointer_cast<LoopingFileSource>(sources.other);
  ASSERT_TRUE(mic && other);
  EXPECT_EQ(mic->startAt(), 0);
  EXPECT_EQ(other->startAt(), 2'292'000);  // 47.75 s
}

TEST_F(OpenSourcesTest, TwoFilesNameEachChannel) {
  OpenSources sources = open({Source::Kind::files, {wav("me.wav", 48000), wav("them.wav", 96000)}});
  EXPECT_EQ(sources.description, "me.wav as the microphone and them.wav as the computer's sound");
  auto mic = std::dynamic_pointer_cast<LoopingFileSource>(sources.mic);
  auto other = std::dynamic_pointer_cast<LoopingFileSource>(sources.other);
  ASSERT_TRUE(mic && other);
  EXPECT_EQ(mic->sampleCount(), 48000);
  EXPECT_EQ(other->sampleCount(), 96000);
  EXPECT_EQ(other->startAt(), 0);
}

TEST_F(OpenSourcesTest, FilesThatCannotPlayFailTheOpen) {
  EXPECT_THROW(open({Source::Kind::files, {dir / "missing.wav"}}), std::exception);
  try {
    // One frame short of 20 ms at 48 kHz, which is 960 frames.
    open({Source::Kind::files, {wav("short.wav", 959)}});
    FAIL() << "a file under one block opened";
  } catch (const CaptureError& error) {
    EXPECT_EQ(error.description(), "The file is too short.");
  }
}

}  // namespace
}  // namespace brimlow
