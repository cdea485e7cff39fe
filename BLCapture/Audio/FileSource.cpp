#include "BLCapture/Audio/FileSource.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <vector>

#include "BLCapture/Audio/Resampler.h"
#include "BLCapture/Core/CaptureError.h"
#include "Platform/Audio/AudioFile.h"
#include "Platform/Clock/Clock.h"

namespace brimlow {

namespace {

constexpr std::chrono::milliseconds kTickPeriod{20};
constexpr uint32_t kReadFrames = 4096;
constexpr int64_t kNanos = 1'000'000'000;
constexpr int64_t kRate = 48000;

// value × multiplier / divisor in whole numbers, without overflow for any run's length.
int64_t scale(int64_t value, int64_t multiplier, int64_t divisor) {
  return value / divisor * multiplier + value % divisor * multiplier / divisor;
}

}  // namespace

// One per start; touched only by the ticks, one at a time.
struct FileSource::Reader {
  Reader(AudioFile file, uint64_t started)
      : file(std::move(file)), resampler(this->file.processingFormat()), started(started) {}

  // The blocks due when the tick began, no more: a late tick catches up, a slow consumer can
  // never keep a tick running for ever.
  void tick(uint64_t now, const OnSamples& onSamples) {
    const int64_t due = scale(int64_t(now > started ? now - started : 0), kRate, kNanos);
    while (due - sent >= kBlockLength && !stopping.load()) {
      const uint64_t firstSample = started + uint64_t(scale(sent, kNanos, kRate));
      sent += kBlockLength;
      std::vector<float> block = read(kBlockLength);
      onSamples(block, firstSample);
    }
  }

  std::vector<float> read(size_t count) {
    while (pending.size() < count && !ended) {
      PCMBuffer buffer(file.processingFormat(), kReadFrames);
      // A read error ends the file early; the rest is silence.
      if (readInto(buffer) == 0) {
        ended = true;
        break;
      }
      std::vector<float> converted = resampler.convert(buffer);
      pending.insert(pending.end(), converted.begin(), converted.end());
    }
    size_t taken = std::min(count, pending.size());
    std::vector<float> block(pending.begin(), pending.begin() + taken);
    pending.erase(pending.begin(), pending.begin() + taken);
    block.resize(count, 0.0f);
    return block;
  }

  uint32_t readInto(PCMBuffer& buffer) {
    try {
      return file.read(buffer);
    } catch (const std::exception&) {
      return 0;
    }
  }

  AudioFile file;
  Resampler resampler;
  uint64_t started;
  int64_t sent = 0;
  std::vector<float> pending;
  bool ended = false;
  std::atomic<bool> stopping{false};
};

FileSource::Timing FileSource::Timing::system() {
  return Timing{Clock::hostTime, [] { return Ticker::thread("file source"); }};
}

FileSource::FileSource(std::string path, Timing timing)
    : path_(std::move(path)), timing_(std::move(timing)) {}

FileSource::~FileSource() {
  stop();
}

void FileSource::start(OnSamples onSamples) {
  if (ticker_) return;
  std::shared_ptr<Reader> reader;
  try {
    reader = std::make_shared<Reader>(AudioFile(path_), timing_.now());
  } catch (const std::exception& error) {
    throw CaptureError::audio(std::string("The audio file could not be opened: ") + error.what());
  }
  reader_ = reader;
  ticker_ = timing_.makeTicker();
  ticker_->start(kTickPeriod, [reader, now = timing_.now, onSamples = std::move(onSamples)] {
    reader->tick(now(), onSamples);
  });
}

void FileSource::stop() {
  if (!ticker_) return;
  reader_->stopping = true;
  ticker_->stop();
  ticker_.reset();
  reader_.reset();
}

}  // namespace brimlow
