// An hour of a call's microphone, a male and a female voice taking turns (some cutting in),
// through a labelling device transcriber in process: the build's recogniser (pocketsphinx), the
// test speaker model centred on the two voices, a print from other sentences of the male voice.
// Frames go in as the channel pipeline hands them over (quiet notices, resumed speech,
// utterance ends after a second of quiet), as fast as the recogniser takes them: after each
// utterance end the feed waits for that utterance's line. Shows the resident memory each
// minute of audio (flat after the first: at most 5 MB of growth) and the CPU per second of
// audio of the voice work alone (embedder and turns) beside the analyzer's.
//
//   BRIMLOW_BENCH_MINUTES=60 build/bench/brimlow_bench --benchmark_filter=LabelledHour
#include <benchmark/benchmark.h>
#include <pthread.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "BLCapture/Transcription/DeviceTranscriber.h"
#include "BLCapture/Transcription/SpeakerLabeler.h"
#include "Platform/Runtime/Task.h"
#include "Platform/Runtime/WorkerPool.h"
#include "Platform/Speech/PocketsphinxEngine.h"
#include "Support/SpeechFixtures.h"
#include "Support/TurnsRecording.h"
#include "bench/VoiceBench.h"

namespace brimlow {
namespace {

constexpr int kRate = 48000;
constexpr size_t kFrame = 960;  // 20 ms
constexpr int64_t kFrameMs = 20;
constexpr float kSpeechRms = 0.012f;  // the gate's threshold
constexpr int64_t kPauseMs = 200;
constexpr int64_t kEndAfterMs = 1000;  // the padding a transcribed utterance ends after
using fixtures::TurnVoice;

// About 70 s of turns, some cut in on the voice before them, played over and over.
const fixtures::TurnsRecording& turns() {
  static const fixtures::TurnsRecording recording = fixtures::turnsRecording(
      {
          {"we will review the budget next week and then the plans for the year", TurnVoice::male,
           1.2},
          {"the meeting starts at noon on monday with the whole team and the new people from sales",
           TurnVoice::female, 1.2},
          {"please send the report to the whole team before the end of the day", TurnVoice::male,
           0},
          {"thank you all for joining the call today and for all the good questions about the plan",
           TurnVoice::female, 1.2},
          {"let us talk about the new design and what the customers said about it", TurnVoice::male,
           1.2},
          {"the project is running two days late because of the holidays and the new office move",
           TurnVoice::female, 0},
          {"i think the numbers look good this quarter and better than last year", TurnVoice::male,
           1.2},
          {"can we move the review to thursday afternoon after the lunch with the customer team",
           TurnVoice::female, 1.2},
          {"the customer asked for a second proposal with a lower price", TurnVoice::male, 1.2},
          {"we should hire two more people this year for the support team and one for the shop",
           TurnVoice::female, 1.2},
      },
      0.5, kRate);
  return recording;
}

// The recording padded to whole frames, as it is played.
const std::vector<float>& played() {
  static const std::vector<float> samples = [] {
    std::vector<float> padded = turns().samples;
    padded.resize((padded.size() + kFrame - 1) / kFrame * kFrame, 0.0f);
    return padded;
  }();
  return samples;
}

std::optional<TurnVoice> voiceAt(int64_t sample) {
  const fixtures::TurnsRecording& recording = turns();
  sample %= int64_t(played().size());
  for (const auto& turn : recording.turns) {
    if (sample >= turn.start && sample < turn.end) return turn.voice;
  }
  return std::nullopt;
}

// CPU seconds of the process's threads named `name`, from /proc (in clock ticks).
double threadsCpuSeconds(std::string_view name) {
  double ticks = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::string comm;
    std::getline(std::ifstream(task.path() / "comm"), comm);
    if (comm != name) continue;
    std::string stat;
    std::getline(std::ifstream(task.path() / "stat"), stat);
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    std::string field;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
      if (i >= 14) ticks += std::stod(field);  // utime, stime
    }
  }
  return ticks / double(::sysconf(_SC_CLK_TCK));
}

double threadCpuSeconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return double(now.tv_sec) + double(now.tv_nsec) * 1e-9;
}

bool onVoiceTurnsThread() {
  char name[16] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  return std::string_view(name) == "voice-turns";
}

// The embedder's time off the voice-turns thread (labelling lines), whose own time is read
// from /proc with the turns' work.
struct TimedEmbed {
  EmbedOperation operation(std::shared_ptr<const SpeakerEmbedder> model) {
    return [model, this](std::span<const float> samples) {
      if (onVoiceTurnsThread()) return model->embed(samples);
      const double start = threadCpuSeconds();
      std::optional<Embedding> embedding = model->embed(samples);
      nanos += int64_t((threadCpuSeconds() - start) * 1e9);
      return embedding;
    };
  }
  std::atomic<int64_t> nanos{0};
};

// The lines as they come, checked against the voice that spoke.
struct Lines {
  void add(const TranscribedLine& line) {
    std::lock_guard lock(mutex);
    count += 1;
    lastEnd = std::max(lastEnd, line.tEnd);
    const std::optional<TurnVoice> voice = voiceAt((line.tStart + line.tEnd) / 2 * (kRate / 1000));
    if (line.speaker && voice) {
      marked += 1;
      if (*line.speaker == (voice == TurnVoice::male ? "you" : "them")) right += 1;
    }
    changed.notify_all();
  }
  // False when no line reached `t` within the bound.
  bool awaitEnd(int64_t t) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(10), [&] { return lastEnd >= t; });
  }
  std::mutex mutex;
  std::condition_variable changed;
  int64_t lastEnd = -1;
  int64_t count = 0, marked = 0, right = 0;
};

template <typename T>
T wait(rt::Task<T> task) {
  return rt::blockingWait(rt::WorkerPool::shared(), std::move(task));
}

void BM_LabelledHour(benchmark::State& state) {
  if (!fixtures::speechToolsAvailable() || !speech::DecoderSettings{}.modelReadable()) {
    return state.SkipWithError("needs flite, espeak-ng, sox and the pocketsphinx model");
  }
  const char* asked = std::getenv("BRIMLOW_BENCH_MINUTES");
  const int minutes = asked ? std::max(2, std::atoi(asked)) : 60;
  // The voiced audio alone, as the labeller embeds it.
  auto voiced = [](TurnVoice voice, const std::vector<std::string>& texts) {
    return SpeakerLabeler::gatherVoiced(fixtures::voiceSentences(voice, texts, 16000), {}, {}, 1.0)
        .value();
  };
  const std::vector<float> male =
      voiced(TurnVoice::male, {"our group will present the quarterly results on thursday",
                               "the new building opens in the spring after a long delay"});
  const std::vector<float> female =
      voiced(TurnVoice::female, {"i would like to move the deadline to the end of the month",
                                 "the customer asked for a second proposal by friday"});
  const std::shared_ptr<const SpeakerEmbedder> model = bench::testSpeakerModel({male, female});
  if (!model) return state.SkipWithError("no test speaker model (python3-onnx)");
  const std::vector<float>& audio = played();

  for (auto _ : state) {
    TimedEmbed embed;
    SpeakerPrint print;
    print.vector = model->embed(male).value();
    auto labeler = std::make_shared<SpeakerLabeler>(embed.operation(model), print);
    speech::PocketsphinxEngine engine;
    std::atomic<int64_t> logged{0};
    DeviceTranscriber::log.set([&logged](const std::string&) { logged += 1; });
    std::shared_ptr<DeviceTranscriber> transcriber =
        wait(DeviceTranscriber::make("en-US", {}, /*fastResults=*/true, /*volatileResults=*/true,
                                     /*finishes=*/true, labeler, engine));
    Lines lines;
    std::atomic<int64_t> voiceLabels{0};
    transcriber->start(
        0,
        [&lines](TranscribedLine line) -> rt::Task<void> {
          lines.add(line);
          co_return;
        },
        [&voiceLabels](VoiceLabel) -> rt::Task<void> {
          voiceLabels += 1;
          co_return;
        });

    const auto wallStart = std::chrono::steady_clock::now();
    const double cpuStart = bench::processCpuSeconds();
    const int64_t total = int64_t(minutes) * 60 * kRate / int64_t(kFrame);
    double firstMinuteMB = 0, mostMB = 0;
    int64_t t = 0, quietMs = 0, silentMs = 0, lastSpeech = -1, late = 0;
    bool paused = false, inUtterance = false;
    for (int64_t frame = 0; frame < total; ++frame, t += kFrameMs) {
      const size_t at = size_t(frame) * kFrame % audio.size();
      const std::span<const float> samples = std::span(audio).subspan(at, kFrame);
      double power = 0;
      for (float s : samples) power += double(s) * s;
      const bool speech = std::sqrt(power / kFrame) > kSpeechRms;
      if (speech) {
        if (paused) transcriber->speechResumed(silentMs);
        silentMs = quietMs = 0;
        paused = false;
        inUtterance = true;
        lastSpeech = t;
      } else {
        silentMs += kFrameMs;
      }
      transcriber->feed(samples, t, speech);
      if (!speech && inUtterance) {
        quietMs += kFrameMs;
        if (quietMs == kPauseMs) {
          transcriber->quiet(quietMs);
          paused = true;
        }
        if (quietMs == kEndAfterMs) {
          transcriber->endUtterance();
          inUtterance = false;
          if (!lines.awaitEnd(lastSpeech - 500)) late += 1;
        }
      }
      if ((frame + 1) % (60 * kRate / int64_t(kFrame)) == 0) {
        const double mb = bench::residentMB();
        const int64_t minute = (frame + 1) / (60 * kRate / int64_t(kFrame));
        std::fprintf(stderr, "minute %lld: %.1f MB resident\n", static_cast<long long>(minute), mb);
        if (minute == 1) firstMinuteMB = mb;
        mostMB = std::max(mostMB, mb);
      }
    }
    transcriber->endUtterance();
    wait(transcriber->finish());
    const std::chrono::duration<double> wall = std::chrono::steady_clock::now() - wallStart;

    const double audioSeconds = double(total) * kFrameMs / 1000;
    const double turnsCpu = threadsCpuSeconds("voice-turns");
    const double lineEmbedCpu = double(embed.nanos) * 1e-9;
    const double voiceCpu = turnsCpu + lineEmbedCpu;
    const double analyzerCpu = threadsCpuSeconds("speech.decode");
    state.counters["audio_s"] = audioSeconds;
    state.counters["wall_s"] = wall.count();
    state.counters["rss_first_minute_MB"] = firstMinuteMB;
    state.counters["rss_growth_MB"] = mostMB - firstMinuteMB;
    state.counters["voice_cpu_ms_per_audio_s"] = 1000 * voiceCpu / audioSeconds;
    state.counters["turns_thread_cpu_s"] = turnsCpu;
    state.counters["line_embed_cpu_s"] = lineEmbedCpu;
    state.counters["analyzer_cpu_ms_per_audio_s"] = 1000 * analyzerCpu / audioSeconds;
    state.counters["process_cpu_ms_per_audio_s"] =
        1000 * (bench::processCpuSeconds() - cpuStart) / audioSeconds;
    state.counters["lines"] = double(lines.count);
    state.counters["marked_pct"] =
        lines.count ? 100.0 * double(lines.marked) / double(lines.count) : 0;
    state.counters["right_pct"] =
        lines.marked ? 100.0 * double(lines.right) / double(lines.marked) : 0;
    state.counters["voice_labels"] = double(voiceLabels);
    state.counters["voices"] = double(labeler->voices().size());
    state.counters["late_utterances"] = double(late);
    DeviceTranscriber::log.set(nullptr);
  }
}
BENCHMARK(BM_LabelledHour)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
}  // namespace brimlow
