/*
 * Builds a recording by trimming each synthesised turn to its sound, scaling it to a common level
 * and appending it to one buffer while noting its sample range. turnsRecording also writes the
 * result as a WAV and caches it whole, under its own lock. voiceSentences uses the same trimming
 * and scaling but keeps no joined result, relying on the speech files cached beneath it.
 */
#include "Support/TurnsRecording.h"

#include <cmath>
#include <map>
#include <mutex>

#include "Platform/Audio/AudioFile.h"
#include "Support/FliteScript.h"

namespace brimlow::fixtures {
namespace {

constexpr float kGate = 0.012f;  // the gate's speech threshold
constexpr double kLevel = 0.1;   // -20 dB

// Measures the level over 20 ms frames (960 samples at 48000 Hz) and applies one gain to the whole
// turn. If the counted frames have an RMS of 0.05, the gain is 0.1 / 0.05 = 2.
std::vector<float> levelled(const std::vector<float>& samples, int sampleRate) {
  const int64_t first = firstSound(samples);
  int64_t last = int64_t(samples.size());
  while (last > first && std::fabs(samples[size_t(last) - 1]) < 0.02f) --last;
  std::vector<float> said(samples.begin() + first, samples.begin() + last);
  const size_t frame = size_t(sampleRate) / 50;
  double power = 0;
  size_t counted = 0;
  for (size_t at = 0; at + frame <= said.size(); at += frame) {
    double energy = 0;
    for (size_t i = at; i < at + frame; ++i) energy += double(said[i]) * said[i];
    // Frames under the gate are left out, since pauses would lower the measured level and so raise
    // the gain.
    if (energy / double(frame) < double(kGate) * kGate) continue;
    power += energy;
    counted += frame;
  }
  // Speech shorter than a frame, or with no frame over the gate, comes back trimmed but unscaled;
  // this also avoids dividing by zero.
  if (counted == 0) return said;
  const auto gain = float(kLevel / std::sqrt(power / double(counted)));
  for (float& sample : said) sample *= gain;
  return said;
}

std::string keyOf(const std::vector<Turn>& turns, double leadSeconds, int sampleRate) {
  std::string key = std::to_string(leadSeconds) + "|" + std::to_string(sampleRate);
  for (const Turn& turn : turns) {
    key += "|" + turn.text + "|" + std::to_string(int(turn.voice)) + "|" +
           std::to_string(turn.gapSeconds);
  }
  return key;
}

}  // namespace

Speech turnSpeech(const std::string& text, TurnVoice voice, int sampleRate) {
  if (voice == TurnVoice::male) return flite(text, "awb", sampleRate);
  return {Speech::Engine::espeak, "en-us+f4", text, 90, -1, sampleRate};
}

TurnsRecording turnsRecording(const std::vector<Turn>& turns, double leadSeconds, int sampleRate) {
  static std::mutex lock;
  static std::map<std::string, TurnsRecording> cache;
  static int made = 0;
  const std::string key = keyOf(turns, leadSeconds, sampleRate);
  std::lock_guard guard(lock);
  if (auto found = cache.find(key); found != cache.end()) return found->second;

  TurnsRecording recording;
  recording.sampleRate = sampleRate;
  recording.samples.assign(size_t(std::llround(leadSeconds * sampleRate)), 0.0f);
  for (const Turn& turn : turns) {
    const std::vector<float> said =
        levelled(speechSamples(turnSpeech(turn.text, turn.voice, sampleRate)), sampleRate);
    const auto start = int64_t(recording.samples.size());
    recording.samples.insert(recording.samples.end(), said.begin(), said.end());
    // The end is one past the last spoken sample, taken before the gap is added, so gaps belong to
    // no turn. With the default lead, a 30000-sample turn spans 24000 to 54000, and after a 1 s
    // gap the next starts at 102000.
    recording.turns.push_back({turn.voice, start, int64_t(recording.samples.size())});
    recording.samples.insert(recording.samples.end(),
                             size_t(std::llround(turn.gapSeconds * sampleRate)), 0.0f);
  }
  recording.path = (fixtureDirectory() / ("turns-" + std::to_string(made++) + ".wav")).string();
  AudioFile::write(recording.path, recording.samples, sampleRate, 1);
  // Cached only once the WAV is written, so a failure is tried again on the next call. The caller
  // gets a copy and can change it freely.
  return cache.emplace(key, std::move(recording)).first->second;
}

std::vector<float> voiceSentences(TurnVoice voice, const std::vector<std::string>& texts,
                                  int sampleRate) {
  std::vector<float> all;
  for (const std::string& text : texts) {
    const std::vector<float> said =
        levelled(speechSamples(turnSpeech(text, voice, sampleRate)), sampleRate);
    all.insert(all.end(), said.begin(), said.end());
  }
  return all;
}

}  // namespace brimlow::fixtures
