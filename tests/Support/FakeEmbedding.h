// A speaker model for tests that needs no model file: each registered tone stands for a voice,
// and the embedding of some audio is the vector of the tone that carries the most energy in it
// (absent when the audio is empty, no tone is registered, or every tone is below kFloor).
// Copies share one record of the calls, so a test can hand `operation()` to a labeller and
// still count what it embedded. Safe to call from several threads.
//
//   fixtures::FakeEmbedding fake;
//   fake.add(200, {1, 0, 0});
//   fake.add(700, {0, 1, 0});
//   SpeakerLabeler labeler(fake.operation(), print, ...);
//   labeler.label(fixtures::tone(200, 2.5), ...);   // embeds as {1, 0, 0}
//   EXPECT_EQ(fake.calls(), 1);
#pragma once

#include <cmath>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <numbers>
#include <optional>
#include <span>
#include <vector>

#include "BLCapture/Transcription/Embedding.h"

namespace brimlow::fixtures {

// A sine at `hz` for `seconds` at 16 kHz.
inline std::vector<float> tone(double hz, double seconds, float amplitude = 0.1f) {
  const auto count = static_cast<size_t>(std::llround(seconds * 16000));
  std::vector<float> samples(count);
  for (size_t i = 0; i < count; ++i) {
    samples[i] = amplitude * static_cast<float>(std::sin(2 * std::numbers::pi * hz * i / 16000.0));
  }
  return samples;
}

// Room tone: quiet (RMS well under 0.01) but never exact zeros, deterministic.
inline std::vector<float> roomTone(double seconds, float amplitude = 0.002f) {
  const auto count = static_cast<size_t>(std::llround(seconds * 16000));
  std::vector<float> samples(count);
  uint32_t state = 12345;
  for (size_t i = 0; i < count; ++i) {
    state = state * 1664525u + 1013904223u;
    float unit = static_cast<float>(state >> 8) / 16777216.0f;  // 0..1
    samples[i] = amplitude * (2 * unit - 1);
    if (samples[i] == 0) samples[i] = amplitude / 2;
  }
  return samples;
}

inline std::vector<float> joined(std::initializer_list<std::vector<float>> parts) {
  std::vector<float> all;
  for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

class FakeEmbedding {
 public:
  // `vector` need not be unit length: the labeller normalises what it is given.
  void add(double hz, Embedding vector) {
    std::lock_guard lock(state_->mutex);
    state_->tones[hz] = std::move(vector);
  }

  std::optional<Embedding> operator()(std::span<const float> samples) const {
    std::lock_guard lock(state_->mutex);
    state_->sampleCounts.push_back(samples.size());
    if (samples.empty() || state_->tones.empty()) return std::nullopt;
    double bestPower = 0;
    const Embedding* best = nullptr;
    for (const auto& [hz, vector] : state_->tones) {
      const double power = tonePower(samples, hz);
      if (power > bestPower) {
        bestPower = power;
        best = &vector;
      }
    }
    if (best == nullptr || bestPower < kFloor) return std::nullopt;
    return *best;
  }

  EmbedOperation operation() const {
    return [copy = *this](std::span<const float> samples) { return copy(samples); };
  }

  size_t calls() const {
    std::lock_guard lock(state_->mutex);
    return state_->sampleCounts.size();
  }
  // How many samples each call was given, in call order.
  std::vector<size_t> sampleCounts() const {
    std::lock_guard lock(state_->mutex);
    return state_->sampleCounts;
  }

  // Mean power of a tone below which it does not count (a 0.01-amplitude sine gives 5e-5).
  static constexpr double kFloor = 1e-6;

 private:
  // Goertzel: the mean power of the samples at `hz`, as a sine's amplitude² / 2.
  static double tonePower(std::span<const float> samples, double hz) {
    const double coefficient = 2 * std::cos(2 * std::numbers::pi * hz / 16000.0);
    double previous = 0, beforePrevious = 0;
    for (float sample : samples) {
      const double next = sample + coefficient * previous - beforePrevious;
      beforePrevious = previous;
      previous = next;
    }
    const double power = previous * previous + beforePrevious * beforePrevious -
                         coefficient * previous * beforePrevious;
    const double n = static_cast<double>(samples.size());
    return 2 * power / (n * n);
  }

  struct State {
    std::mutex mutex;
    std::map<double, Embedding> tones;
    std::vector<size_t> sampleCounts;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace brimlow::fixtures
