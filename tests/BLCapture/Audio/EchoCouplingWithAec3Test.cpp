// The coupling decision over the real AEC3 and noise suppressor, on a few seconds of synthetic
// sound: headphones (no echo) with noise or a voice playing, speakers (an echo path), and a
// call that moves from speakers to headphones and back.
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <random>

#include "BLCapture/Audio/EchoProcessor.h"

namespace brimlow {
namespace {

using State = EchoCoupling::State;

constexpr size_t kRate = 48000;
constexpr size_t kFrame = 960;

double decibels(double power) {
  return 10 * std::log10(std::max(power, 1e-20));
}

std::vector<float> noise(double seconds, double levelDB, unsigned seed) {
  std::mt19937 generator(seed);
  std::normal_distribution<float> normal(0, static_cast<float>(std::pow(10.0, levelDB / 20)));
  std::vector<float> samples(static_cast<size_t>(seconds * kRate));
  for (float& s : samples) s = normal(generator);
  return samples;
}

// A voice-like sound: a gliding harmonic tone in syllables that dip to nothing between them,
// around −32 dBFS, and a hiss like a consonant's for 100 ms of every 500 ms, around −40 dBFS.
std::vector<float> voice(double seconds, double pitchHz, double syllableHz) {
  std::vector<float> samples = noise(seconds, -40, static_cast<unsigned>(pitchHz));
  const double hissPhase = 1 / syllableHz;
  double phase = 0;
  for (size_t n = 0; n < samples.size(); ++n) {
    const double t = static_cast<double>(n) / kRate;
    phase += 2 * std::numbers::pi * pitchHz * (1 + 0.08 * std::sin(2 * std::numbers::pi * 3 * t)) /
             kRate;
    double tone = 0;
    for (int k = 1; k <= 30; ++k) tone += std::sin(k * phase) / k;
    const double envelope = std::abs(std::sin(std::numbers::pi * syllableHz * t));
    const bool hissing = std::fmod(t + hissPhase, 0.5) < 0.1;
    samples[n] = static_cast<float>(0.015 * tone * envelope) + (hissing ? samples[n] : 0.0f);
  }
  return samples;
}

// What speakers do: the reference delayed by 80 ms, 12 dB down, a little smeared.
std::vector<float> echoOf(const std::vector<float>& reference) {
  const size_t delay = kRate * 80 / 1000;
  std::vector<float> echo(reference.size(), 0.0f);
  for (size_t n = delay + 1; n < reference.size(); ++n) {
    echo[n] = 0.2f * reference[n - delay] + 0.05f * reference[n - delay - 1];
  }
  return echo;
}

std::vector<float> louder(std::vector<float> samples, float gain) {
  for (float& s : samples) s *= gain;
  return samples;
}

std::vector<float> added(std::vector<float> a, const std::vector<float>& b) {
  for (size_t n = 0; n < std::min(a.size(), b.size()); ++n) a[n] += b[n];
  return a;
}

struct Coupled {
  std::vector<float> output;
  std::vector<State> states;  // after each 10 ms chunk

  // First time (s) from `from` on at which the state is `state`, or −1.
  double firstAt(State state, double from = 0) const {
    for (size_t i = static_cast<size_t>(from * 100); i < states.size(); ++i) {
      if (states[i] == state) return static_cast<double>(i) / 100;
    }
    return -1;
  }
};

// As the canceller drives its processor: the reference frame, then the microphone frame.
Coupled couple(std::vector<float> reference, const std::vector<float>& microphone) {
  auto processor = EchoProcessor::makeCoupled(kRate);
  Coupled run;
  if (!processor) return run;
  processor->setDelay(10);
  std::vector<float> out(kFrame);
  State state = State::undecided;
  for (size_t at = 0; at + kFrame <= microphone.size(); at += kFrame) {
    processor->processRender(std::span(reference).subspan(at, kFrame));
    processor->processCapture(std::span(microphone).subspan(at, kFrame), out);
    run.output.insert(run.output.end(), out.begin(), out.end());
    // Each change is reported once; a frame holds two chunks.
    const std::vector<State> changes = processor->takeCouplingChanges();
    run.states.push_back(state);
    if (!changes.empty()) state = changes.back();
    run.states.push_back(state);
  }
  return run;
}

// Power of the signal's first difference: weighs the bands above 1 kHz, where a suppressor
// that takes the user for echo cuts.
double sharpPower(std::span<const float> samples) {
  double sum = 0;
  for (size_t n = 1; n < samples.size(); ++n) {
    const double d = samples[n] - samples[n - 1];
    sum += d * d;
  }
  return sum / static_cast<double>(samples.size());
}

double power(std::span<const float> samples) {
  double sum = 0;
  for (float s : samples) sum += double{s} * s;
  return sum / static_cast<double>(samples.size());
}

// From `from` to the end, with the output's lag behind the microphone (~15 ms) left aside.
std::span<const float> tail(const std::vector<float>& samples, double from) {
  return std::span(samples).subspan(static_cast<size_t>(from * kRate));
}

TEST(EchoCouplingWithAec3, WithoutEchoTheUserKeepsTheirHighBandsWhateverTheComputerPlays) {
  const double seconds = 4;
  const std::vector<float> user = voice(seconds, 210, 2.3);
  const struct {
    const char* name;
    std::vector<float> reference;
  } cases[] = {
      {"noise at -60 dBFS", noise(seconds, -60, 7)},
      {"another voice", voice(seconds, 120, 1.7)},
  };
  for (const auto& c : cases) {
    const Coupled run = couple(c.reference, user);
    const double decided = run.firstAt(State::notCoupled);
    EXPECT_GE(decided, 0) << c.name;
    EXPECT_LE(decided, 2.0) << c.name;
    EXPECT_EQ(run.states.back(), State::notCoupled) << c.name;
    const double keptDB =
        decibels(sharpPower(tail(run.output, 2.5))) - decibels(sharpPower(tail(user, 2.5)));
    EXPECT_GT(keptDB, -3) << c.name;
  }
}

TEST(EchoCouplingWithAec3, AnEchoPathIsCoupledAndTheEchoRemoved) {
  const double seconds = 8;
  const std::vector<float> reference = louder(voice(seconds, 120, 1.7), 4);
  const std::vector<float> microphone = added(echoOf(reference), noise(seconds, -80, 3));
  const Coupled run = couple(reference, microphone);
  const double coupled = run.firstAt(State::coupled);
  EXPECT_GE(coupled, 0);
  EXPECT_LE(coupled, 1.0);
  EXPECT_EQ(run.firstAt(State::notCoupled), -1);
  const double removedDB =
      decibels(power(tail(microphone, 3))) - decibels(power(tail(run.output, 3)));
  EXPECT_GE(removedDB, 20);
}

TEST(EchoCouplingWithAec3, ACallMovingFromSpeakersToHeadphonesAndBackFollows) {
  // Speakers for 6 s, headphones (the user talks, no echo) for 6 s, speakers again for 6 s.
  const double seconds = 18;
  const std::vector<float> reference = louder(voice(seconds, 120, 1.7), 4);
  const std::vector<float> echo = echoOf(reference);
  const std::vector<float> user = voice(seconds, 210, 2.3);
  std::vector<float> microphone = noise(seconds, -80, 5);
  for (size_t n = 0; n < microphone.size(); ++n) {
    const double t = static_cast<double>(n) / kRate;
    microphone[n] += (t >= 6 && t < 12) ? user[n] : echo[n];
  }
  const Coupled run = couple(reference, microphone);
  EXPECT_LE(run.firstAt(State::coupled), 1.0);
  const double headphones = run.firstAt(State::notCoupled);
  EXPECT_GE(headphones, 6.0);
  EXPECT_LE(headphones, 8.0);
  const double speakers = run.firstAt(State::coupled, 12);
  EXPECT_GE(speakers, 12.0);
  EXPECT_LE(speakers, 14.0);
  const double keptDB = decibels(sharpPower(std::span(run.output).subspan(9 * kRate, 3 * kRate))) -
                        decibels(sharpPower(std::span(user).subspan(9 * kRate, 3 * kRate)));
  EXPECT_GT(keptDB, -3);
  const double removedDB =
      decibels(power(tail(microphone, 15))) - decibels(power(tail(run.output, 15)));
  EXPECT_GE(removedDB, 20);
}

}  // namespace
}  // namespace brimlow
