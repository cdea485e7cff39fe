// Reading and writing sound files (libsndfile). Any readable file is read as interleaved
// 32-bit float frames at its own rate and channel count; writing takes float samples and
// stores them as 32-bit float or as 16-bit PCM converted by our own rounding rule.
//
//   AudioFile file("call.wav");                 // throws AudioFileError with the library's text
//   PCMBuffer buffer(file.processingFormat(), 4800);
//   while (file.read(buffer) > 0) { ... }
//   file.seekToStart();                          // for looping
//
//   AudioFile::write("out.wav", samples, 48000, 1, AudioFile::Encoding::int16);
#pragma once

#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "Platform/Audio/AudioFormat.h"
#include "Platform/Audio/PCMBuffer.h"

struct sf_private_tag;

namespace brimlow {

class AudioFileError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class AudioFile {
 public:
  enum class Encoding { float32, int16 };

  // Opens for reading; throws AudioFileError when the file cannot be opened or decoded.
  explicit AudioFile(const std::string& path);
  ~AudioFile();
  AudioFile(AudioFile&& other) noexcept;
  AudioFile& operator=(AudioFile&& other) noexcept;
  AudioFile(const AudioFile&) = delete;
  AudioFile& operator=(const AudioFile&) = delete;

  // Interleaved float at the file's rate and channel count.
  const AudioFormat& processingFormat() const { return format_; }
  int64_t frameCount() const { return frames_; }

  // Fills `buffer` (which must be in processingFormat()) from the current position up to its
  // capacity; sets and returns its frame length, 0 at the end of the file.
  uint32_t read(PCMBuffer& buffer);
  // Reads the whole rest of the file, interleaved.
  std::vector<float> readAll();
  void seekToStart();
  // To frame `frame` (at most the end); false when the file cannot seek there.
  bool seek(int64_t frame);

  // Whole file, channels averaged to mono.
  static std::vector<float> readMono(const std::string& path, double* sampleRate = nullptr);

  // Writes interleaved samples as a WAV file; throws AudioFileError on failure.
  static void write(const std::string& path, std::span<const float> interleaved, int sampleRate,
                    int channels, Encoding encoding = Encoding::float32);

 private:
  sf_private_tag* file_ = nullptr;
  AudioFormat format_;
  int64_t frames_ = 0;
};

}  // namespace brimlow
