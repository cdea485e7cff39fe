// What following turns costs: VoiceTurns fed as the labelling transcriber feeds it (16 kHz
// frames, pauses, utterance ends with their second of zeros) with two voices taking turns. One
// benchmark embeds by a stand-in that costs next to nothing (the turns' own work), one through
// the test speaker model of tests/Support/speaker_models.py (turns and embedder together, as
// in a call), and one feeds an hour and shows that the kept audio and the resident memory stay
// flat after the first minute.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <numbers>
#include <string>
#include <vector>

#include "BLCapture/Transcription/SpeakerEmbedder.h"
#include "BLCapture/Transcription/VoiceTurns.h"
#include "bench/AudioBench.h"
#include "bench/VoiceBench.h"

namespace brimlow {
namespace {

constexpr int64_t kFrame = 320;  // 20 ms at 16 kHz

// A buzz at `pitch` with its harmonics, as a voiced frame; the level swells at syllable rate.
void voice(std::vector<float>& out, double pitch, int64_t samples) {
  const size_t at = out.size();
  out.resize(at + static_cast<size_t>(samples));
  for (int64_t i = 0; i < samples; ++i) {
    const double t = static_cast<double>(i) / VoiceTurns::kSampleRate;
    double buzz = 0;
    for (int h = 1; h <= 6; ++h) buzz += std::sin(2 * std::numbers::pi * pitch * h * t) / h;
    out[at + static_cast<size_t>(i)] =
        static_cast<float>((0.1 + 0.05 * std::sin(2 * std::numbers::pi * 4 * t)) * buzz);
  }
}

// Which of the two voices a window holds most of, by the rate at which it crosses zero.
std::optional<std::vector<float>> crossings(std::span<const float> samples) {
  size_t crossed = 0;
  for (size_t i = 1; i < samples.size(); ++i) crossed += (samples[i - 1] < 0) != (samples[i] < 0);
  const double perSecond =
      static_cast<double>(crossed) * VoiceTurns::kSampleRate / static_cast<double>(samples.size());
  return perSecond < 2 * 170 ? std::vector<float>{1, 0} : std::vector<float>{0, 1};
}

// A minute of a call: 4 s turns of a low and a high voice, some with a pause inside, some
// handed over without one, an utterance end (and its second of zeros) every 12 s.
struct Step {
  enum Kind { audio, pause, end } kind;
  std::vector<float> samples;
};

std::vector<Step> minuteOfTurns() {
  std::vector<Step> steps;
  for (int turn = 0; turn < 15; ++turn) {
    const double pitch = turn % 2 == 0 ? 110 : 240;
    Step speech{Step::audio, {}};
    voice(speech.samples, pitch, 2 * VoiceTurns::kSampleRate);
    steps.push_back(speech);
    if (turn % 3 == 1) {
      steps.push_back({Step::pause, std::vector<float>(6400, 0.0f)});  // 0.4 s
    }
    Step more{Step::audio, {}};
    voice(more.samples, pitch, 2 * VoiceTurns::kSampleRate - (turn % 3 == 1 ? 6400 : 0));
    steps.push_back(more);
    if (turn % 3 == 2) steps.push_back({Step::end, {}});
  }
  return steps;
}

// Plays the steps as the transcriber would: frames go to add(); 200 ms into a quiet comes the
// quiet notice, speech after it resumes with the quiet's length; an utterance end adds a second
// of zeros and starts a new stretch. Every half second of audio it lets the jobs catch up, as
// they do in a live call, so that no window is dropped. Answers the audio seconds fed.
double play(VoiceTurns& turns, const std::vector<Step>& steps, int64_t* mostKept = nullptr) {
  int64_t fed = 0;
  int64_t quietFor = -1;
  for (const Step& step : steps) {
    if (step.kind == Step::end) {
      const std::vector<float> zeros(VoiceTurns::kSampleRate, 0.0f);
      turns.add(zeros);
      turns.newStretch();
      fed += VoiceTurns::kSampleRate;
      quietFor = VoiceTurns::kSampleRate;
      continue;
    }
    for (size_t at = 0; at < step.samples.size(); at += kFrame) {
      const auto frame = std::span(step.samples).subspan(at, kFrame);
      if (step.kind == Step::audio && quietFor >= 0) {
        turns.speechResumed(quietFor);
        quietFor = -1;
      }
      turns.add(frame);
      fed += kFrame;
      if (fed % VoiceTurns::kHopSamples == 0) {
        turns.drain();
        if (mostKept) *mostKept = std::max(*mostKept, turns.keptSamples());
      }
      if (step.kind == Step::pause) {
        quietFor = std::max<int64_t>(quietFor, 0) + kFrame;
        if (quietFor == 3200) turns.quiet(quietFor);
      }
    }
  }
  return static_cast<double>(fed) / VoiceTurns::kSampleRate;
}

// A minute of turns an iteration, its CPU reported per second of audio.
void measureMinutes(benchmark::State& state, VoiceTurns& turns) {
  const std::vector<Step> minute = minuteOfTurns();
  double seconds = 0;
  for (auto _ : state) {
    const double start = bench::processCpuSeconds();
    seconds = play(turns, minute);
    turns.drain();
    state.SetIterationTime(bench::processCpuSeconds() - start);
  }
  bench::reportCpuPerAudioSecond(state, seconds);
}

void BM_VoiceTurnsPerSecondOfAudio(benchmark::State& state) {
  VoiceTurns turns(crossings);
  measureMinutes(state, turns);
}
BENCHMARK(BM_VoiceTurnsPerSecondOfAudio)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_VoiceTurnsWithTestModel(benchmark::State& state) {
  static const std::shared_ptr<const SpeakerEmbedder> model = bench::testSpeakerModel();
  if (!model) return state.SkipWithError("no test speaker model (python3-onnx)");
  VoiceTurns turns([](std::span<const float> samples) { return model->embed(samples); });
  measureMinutes(state, turns);
}
BENCHMARK(BM_VoiceTurnsWithTestModel)->UseManualTime()->Unit(benchmark::kMillisecond);

// The hour: the kept audio never exceeds the longest piece and the process grows by at most
// a few MB after the first minute.
void BM_VoiceTurnsHour(benchmark::State& state) {
  const std::vector<Step> minute = minuteOfTurns();
  for (auto _ : state) {
    VoiceTurns turns(crossings);
    const double start = bench::processCpuSeconds();
    int64_t mostKept = 0;
    double seconds = play(turns, minute, &mostKept);
    turns.drain();
    const double afterFirstMinute = bench::residentMB();
    for (int m = 1; m < 60; ++m) seconds += play(turns, minute, &mostKept);
    turns.drain();
    const double cpu = bench::processCpuSeconds() - start;
    state.counters["audio_s"] = seconds;
    state.counters["cpu_ms_per_audio_s"] = 1000 * cpu / seconds;
    state.counters["rss_growth_MB"] = bench::residentMB() - afterFirstMinute;
    state.counters["most_kept_samples"] = static_cast<double>(mostKept);
    int64_t marks = 0;
    int64_t after = -1;
    while (auto mark = turns.firstTurn(after)) {
      after = *mark;
      marks += 1;
    }
    state.counters["turns"] = static_cast<double>(marks);
  }
}
BENCHMARK(BM_VoiceTurnsHour)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
}  // namespace brimlow
