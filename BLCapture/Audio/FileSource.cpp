#include "BLCapture/Audio/FileSource.h"

#include <algorithm>
#include <atomic>
#include <utility>
#include <vector>

#include "BLCapture/Audio/Resampler.h"
#include "BLCapture/Core/CaptureError.h"
#include "Platform/Audio/AudioFile.h"

namespace brimlow {

namespace {

constexpr uint32_t kReadFrames = 4096;

}  // namespace

// One per start; touched only by the ticks, one at a time.
struct FileSource::Reader {
  Reader(AudioFile file, uint64_t started)
      : file(std::move(file)), resampler(this->file.processingFormat()), pacer(started) {}

  // The blocks due when the tick began, no more: a slow consumer can never keep a tick running
  // for ever. Blocks the pacer skipped after a stall are skipped in the file too.
  void tick(uint64_t now, const OnSamples& onSamples) {
    for (const BlockPacer::Block& due : pacer.due(now)) {
      if (stopping.load()) return;
      skip(due.firstSample - played);
      std::vector<float> block = read(kBlockLength);
      played = due.firstSample + kBlockLength;
      onSamples(block, due.hostTime);
    }
  }

  std::vector<float> read(size_t count) {
    fill(count);
    size_t taken = std::min(count, pending.size());
    std::vector<float> block(pending.begin(), pending.begin() + taken);
    pending.erase(pending.begin(), pending.begin() + taken);
    block.resize(count, 0.0f);
    return block;
  }

  void skip(int64_t count) {
    while (count > 0) {
      fill(size_t(std::min<int64_t>(count, kReadFrames)));
      if (pending.empty()) return;  // past the end of the file
      const size_t dropped = std::min(size_t(count), pending.size());
      pending.erase(pending.begin(), pending.begin() + dropped);
      count -= int64_t(dropped);
    }
  }

  void fill(size_t count) {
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
  BlockPacer pacer;
  int64_t played = 0;  // samples read from the file, played or skipped
  std::vector<float> pending;
  bool ended = false;
  std::atomic<bool> stopping{false};
};

FileSource::FileSource(std::string path, std::shared_ptr<SessionClock> clock, rt::Executor* ticksOn)
    : path_(std::move(path)), ticks_("file source", std::move(clock), ticksOn) {}

FileSource::~FileSource() {
  stop();
}

void FileSource::start(OnSamples onSamples) {
  if (reader_) return;
  std::shared_ptr<Reader> reader;
  try {
    reader = std::make_shared<Reader>(AudioFile(path_), ticks_.clock().hostTime());
  } catch (const std::exception& error) {
    throw CaptureError::audio(std::string("The audio file could not be opened: ") + error.what());
  }
  reader_ = reader;
  ticks_.start([reader, clock = &ticks_.clock(), onSamples = std::move(onSamples)] {
    reader->tick(clock->hostTime(), onSamples);
  });
}

void FileSource::stop() {
  if (!reader_) return;
  reader_->stopping = true;
  ticks_.stop();
  reader_.reset();
}

}  // namespace brimlow
