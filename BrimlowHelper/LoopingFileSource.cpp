/*
 * Serves blocks out of a sound held whole in memory, wrapping at its end. The file constructor
 * decodes and resamples through readFile, then delegates to the samples constructor, which checks
 * the length and fixes the start offset. After that neither changes, and makeBlock works out each
 * position from firstSample alone, with no cursor kept between blocks.
 */
#include "BrimlowHelper/LoopingFileSource.h"

#include <algorithm>
#include <cmath>

#include "BLCapture/Audio/Resampler.h"
#include "BLCapture/Core/CaptureError.h"
#include "Platform/Audio/AudioFile.h"

namespace brimlow {
namespace {

constexpr int64_t kRate = 48000;
constexpr int64_t kReadFrames = 65536;

// Truncated to whole samples and wrapped into the file; an offset that is negative or not a
// number starts at the beginning.
int64_t startSample(double seconds, int64_t count) {
  double samples = seconds * kRate;
  if (!(samples > 0)) return 0;
  if (std::isinf(samples)) return 0;
  // With 96000 samples, an offset of 2.5 s is 120000 samples and wraps to 24000.
  return static_cast<int64_t>(std::fmod(std::trunc(samples), static_cast<double>(count)));
}

std::vector<float> checkedLength(std::vector<float> samples) {
  if (static_cast<int64_t>(samples.size()) < BlockPacer::kBlockSamples) {
    throw CaptureError::audio("The file is too short.");
  }
  return samples;
}

}  // namespace

std::vector<float> LoopingFileSource::readFile(const std::filesystem::path& file) {
  AudioFile audio(file.string());
  Resampler resampler(audio.processingFormat());
  std::vector<float> samples;
  for (int64_t position = 0; position < audio.frameCount();) {
    auto frames = static_cast<uint32_t>(std::min(audio.frameCount() - position, kReadFrames));
    PCMBuffer buffer(audio.processingFormat(), frames);
    uint32_t read = audio.read(buffer);
    // A file that yields fewer frames than it announces would otherwise loop here for ever.
    if (read == 0) break;
    position += read;
    std::vector<float> converted = resampler.convert(buffer);
    samples.insert(samples.end(), converted.begin(), converted.end());
  }
  return samples;
}

LoopingFileSource::LoopingFileSource(const std::filesystem::path& file, double startAtSeconds,
                                     std::shared_ptr<SessionClock> clock, rt::Executor* ticksOn)
    : LoopingFileSource(readFile(file), startAtSeconds, std::move(clock), ticksOn) {}

// samples_ is declared before startAt_, so the length check runs first and startSample never gets
// a count of zero.
LoopingFileSource::LoopingFileSource(std::vector<float> samples, double startAtSeconds,
                                     std::shared_ptr<SessionClock> clock, rt::Executor* ticksOn)
    : PacedSource("helper.file", std::move(clock), ticksOn),
      samples_(checkedLength(std::move(samples))),
      startAt_(startSample(startAtSeconds, sampleCount())) {}

LoopingFileSource::~LoopingFileSource() {
  stop();
}

void LoopingFileSource::makeBlock(int64_t firstSample, std::span<float> block) {
  // For 1000 samples, startAt_ 900 and firstSample 1920, this gives (900 + 920) % 1000 = 820, and
  // the block wraps after 180 samples.
  size_t position = static_cast<size_t>((startAt_ + firstSample % sampleCount()) % sampleCount());
  for (float& sample : block) {
    sample = samples_[position];
    if (++position == samples_.size()) position = 0;
  }
}

}  // namespace brimlow
