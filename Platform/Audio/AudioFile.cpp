/*
 * Wraps one libsndfile handle for reading and offers a one-shot WAV writer that keeps its handle
 * local. An open object owns its handle, and reads and seeks share the position inside it, so
 * readAll returns only what earlier reads left. Every read passes through read, whose zero result
 * ends the loop in readAll; readMono builds on that and mixes down at the end.
 */
#include "Platform/Audio/AudioFile.h"

#include <sndfile.h>

#include <algorithm>
#include <utility>

#include "Platform/Audio/SampleConversion.h"

namespace brimlow {

AudioFile::AudioFile(const std::string& path) {
  SF_INFO info{};
  file_ = sf_open(path.c_str(), SFM_READ, &info);
  // With no handle to ask, a null argument fetches the library's own record of the failed open.
  if (file_ == nullptr) throw AudioFileError(sf_strerror(nullptr));
  if (info.samplerate <= 0 || info.channels <= 0) {
    // A constructor that throws never reaches the destructor, so the handle must be closed here.
    sf_close(file_);
    file_ = nullptr;
    throw AudioFileError("The file holds no audio stream.");
  }
  format_ = AudioFormat{static_cast<double>(info.samplerate), static_cast<uint32_t>(info.channels),
                        SampleFormat::float32, true};
  frames_ = info.frames;
}

AudioFile::~AudioFile() {
  if (file_ != nullptr) sf_close(file_);
}

// Nulling the source's handle leaves its destructor nothing to close, so the file is closed once.
AudioFile::AudioFile(AudioFile&& other) noexcept
    : file_(std::exchange(other.file_, nullptr)), format_(other.format_), frames_(other.frames_) {}

AudioFile& AudioFile::operator=(AudioFile&& other) noexcept {
  if (this != &other) {
    if (file_ != nullptr) sf_close(file_);
    file_ = std::exchange(other.file_, nullptr);
    format_ = other.format_;
    frames_ = other.frames_;
  }
  return *this;
}

uint32_t AudioFile::read(PCMBuffer& buffer) {
  // The library writes as many floats per frame as the file has channels, so a buffer of another
  // shape could be overrun. Zero length also ends a caller's read loop.
  if (buffer.format() != format_ || file_ == nullptr) {
    buffer.setFrameLength(0);
    return 0;
  }
  // Counts here are frames, not samples: 4800 stereo frames fill up to 9600 floats.
  const sf_count_t got =
      sf_readf_float(file_, buffer.floatSamples().data(), buffer.frameCapacity());
  buffer.setFrameLength(got > 0 ? static_cast<uint32_t>(got) : 0);
  return buffer.frameLength();
}

std::vector<float> AudioFile::readAll() {
  std::vector<float> samples;
  PCMBuffer block(format_, 16384);
  while (read(block) > 0) {
    // The last block is often part full. Taking 100 stereo frames as 200 samples leaves out stale
    // data from the block before.
    auto filled = block.floatSamples().first(size_t{block.frameLength()} * format_.channelCount);
    samples.insert(samples.end(), filled.begin(), filled.end());
  }
  return samples;
}

void AudioFile::seekToStart() {
  if (file_ != nullptr) sf_seek(file_, 0, SEEK_SET);
}

bool AudioFile::seek(int64_t frame) {
  if (file_ == nullptr || frame < 0) return false;
  // A target past the end becomes the end: frame 5000 of 4800 seeks to 4800, where the next read
  // gives 0.
  return sf_seek(file_, std::min<int64_t>(frame, frames_), SEEK_SET) >= 0;
}

std::vector<float> AudioFile::readMono(const std::string& path, double* sampleRate) {
  AudioFile file(path);
  if (sampleRate != nullptr) *sampleRate = file.format_.sampleRate;
  std::vector<float> interleaved = file.readAll();
  const uint32_t channels = file.format_.channelCount;
  if (channels == 1) return interleaved;
  PCMBuffer buffer(file.format_, static_cast<uint32_t>(interleaved.size() / channels));
  std::copy(interleaved.begin(), interleaved.begin() + buffer.floatSamples().size(),
            buffer.floatSamples().begin());
  // monoFloat mixes only the filled length, which starts at 0, so without this the result would be
  // empty.
  buffer.setFrameLength(buffer.frameCapacity());
  return monoFloat(buffer);
}

namespace {

void writeFrames(SNDFILE* file, std::span<const float> interleaved, int channels,
                 AudioFile::Encoding encoding) {
  // Integer division drops an incomplete last frame: 7 samples in 2 channels write 3 frames.
  const sf_count_t frames = static_cast<sf_count_t>(interleaved.size()) / channels;
  sf_count_t written = 0;
  if (encoding == AudioFile::Encoding::float32) {
    written = sf_writef_float(file, interleaved.data(), frames);
  } else {
    std::vector<short> ints(interleaved.size());
    // Full scale is clamped, so 1.0 becomes 32767 instead of wrapping to a negative value.
    for (size_t i = 0; i < ints.size(); ++i) ints[i] = int16FromFloat(interleaved[i]);
    written = sf_writef_short(file, ints.data(), frames);
  }
  if (written != frames) throw AudioFileError(sf_strerror(file));
}

}  // namespace

void AudioFile::write(const std::string& path, std::span<const float> interleaved, int sampleRate,
                      int channels, Encoding encoding) {
  SF_INFO info{};
  info.samplerate = sampleRate;
  info.channels = channels;
  info.format =
      SF_FORMAT_WAV | (encoding == Encoding::float32 ? SF_FORMAT_FLOAT : SF_FORMAT_PCM_16);
  // Refusing channels <= 0 here also protects the division in writeFrames.
  if (channels <= 0 || !sf_format_check(&info)) throw AudioFileError("Unsupported WAV format.");
  SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
  if (file == nullptr) throw AudioFileError(sf_strerror(nullptr));
  try {
    writeFrames(file, interleaved, channels, encoding);
  } catch (...) {
    sf_close(file);
    throw;
  }
  sf_close(file);
}

}  // namespace brimlow
