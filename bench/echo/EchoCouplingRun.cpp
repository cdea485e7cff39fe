// The echo stage of old (AEC3 with noise suppression, its output always taken) and the coupled
// one side by side over calls made of flite sentences: for each case both get the same
// microphone and reference buffers from two file sources, interleaved, each timed on the
// thread's CPU clock; then `BrimlowHelper transcribe` (pocketsphinx) hears each cancelled
// microphone. Prints per case and
// behaviour the microphone's word errors, the far end's words heard in the microphone's lines, the
// echo removed over far-end-only stretches, and the coupling lines; then the echo stage's CPU and
// the targets. Run by bench/echo_coupling.sh.
//
//   brimlow_echo_coupling build/BrimlowHelper
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "BLCapture/Audio/AlignedEchoCanceller.h"
#include "BLCapture/Audio/FileSource.h"
#include "Platform/Audio/AudioFile.h"
#include "Platform/Runtime/RunLoop.h"
#include "Support/FliteScript.h"
#include "Support/ManualClock.h"
#include "Support/SpeechFixtures.h"
#include "Support/WordErrors.h"

namespace {

using namespace brimlow;

constexpr int kRate = 48000;
constexpr uint64_t kTick = 20'000'000;  // ns
constexpr uint64_t kStart = 1'000'000'000'000;

// The user's sentences and the far end's, in voices the general English model hears well.
const std::vector<fixtures::ScriptLine> kUser = {
    {"we will review the budget next week", "slt"},
    {"please send the report to the whole team", "rms"},
    {"the new office opens in the spring", "slt"},
    {"can you call me back after lunch", "rms"},
    {"the project is two weeks behind schedule", "slt"},
    {"let us talk about the design tomorrow morning", "rms"},
};
const std::vector<fixtures::ScriptLine> kFar = {
    {"the customer asked for a lower price", "awb"},
    {"our sales grew by ten percent this quarter", "kal16"},
    {"the server went down for an hour yesterday", "awb"},
    {"we need more people on the support team", "kal16"},
    {"the contract is ready for your signature", "awb"},
    {"thank you all for joining the call today", "kal16"},
};

struct Stretch {
  size_t from = 0, to = 0;  // samples
};

struct Case {
  std::string name;
  std::vector<float> microphone;
  std::vector<float> reference;
  std::string userText;
  std::vector<Stretch> farOnly = {};  // the far end talks into the room and the user is silent
  bool speakers = false;
  bool echoAsBefore = false;  // AEC3 alone cannot take 30 dB out
};

std::string joined(const std::vector<fixtures::ScriptLine>& lines) {
  std::string text;
  for (const auto& line : lines) text += line.text + " ";
  return text;
}

// The user and the far end taking turns: one track each, silent while the other talks.
struct Turns {
  std::vector<float> user, far;
  std::vector<Stretch> farLines;
  std::string userText;
};

Turns turns() {
  std::vector<fixtures::ScriptLine> lines;
  for (size_t i = 0; i < kUser.size(); ++i) {
    lines.push_back(kFar[i]);
    lines.push_back(kUser[i]);
  }
  const auto script = fixtures::fliteScript(lines, {.sampleRate = kRate, .gapSeconds = 0.7});
  Turns t{script.samples, script.samples, {}, joined(kUser)};
  for (size_t i = 0; i < script.lines.size(); ++i) {
    const auto& line = script.lines[i];
    auto& silent = i % 2 == 0 ? t.user : t.far;
    std::fill(silent.begin() + line.start, silent.begin() + line.end, 0.0f);
    if (i % 2 == 0) t.farLines.push_back({size_t(line.start), size_t(line.end)});
  }
  return t;
}

std::vector<float> noise(size_t count, double levelDB) {
  std::mt19937 generator(11);
  std::normal_distribution<float> normal(0, static_cast<float>(std::pow(10.0, levelDB / 20)));
  std::vector<float> samples(count);
  for (float& s : samples) s = normal(generator);
  return samples;
}

// Speakers in a room: the far end delayed, about 12 dB down, a little smeared.
std::vector<float> echoOf(const std::vector<float>& far, double delayMs) {
  const auto delay = static_cast<size_t>(delayMs * kRate / 1000);
  std::vector<float> echo(far.size(), 0.0f);
  for (size_t n = delay + 2; n < far.size(); ++n) {
    const size_t m = n - delay;
    echo[n] = 0.2f * far[m] + 0.08f * far[m - 1] + 0.03f * far[m - 2];
  }
  return echo;
}

std::vector<float> added(std::vector<float> a, const std::vector<float>& b) {
  for (size_t n = 0; n < std::min(a.size(), b.size()); ++n) a[n] += b[n];
  return a;
}

// The far end's lines from `from` to `to`, each with the half second after it, where only its
// echo can sound.
std::vector<Stretch> afterEcho(const std::vector<Stretch>& lines, size_t from, size_t to) {
  std::vector<Stretch> kept;
  for (const Stretch& line : lines) {
    if (line.from >= from && line.to <= to) kept.push_back({line.from, line.to + kRate / 2});
  }
  return kept;
}

std::vector<Case> cases() {
  const auto alone = fixtures::fliteScript(kUser, {.sampleRate = kRate, .gapSeconds = 0.7});
  const std::vector<float>& user = alone.samples;
  const std::string userText = joined(kUser);
  std::vector<Case> all;
  all.push_back({"silent reference", user, std::vector<float>(user.size()), userText});
  all.push_back({"noise at -70 dBFS", user, noise(user.size(), -70), userText});
  all.push_back({"noise at -50 dBFS", user, noise(user.size(), -50), userText});
  // The far end talks over the user, but into headphones.
  auto far =
      fixtures::fliteScript(kFar, {.sampleRate = kRate, .leadSeconds = 1.2, .gapSeconds = 0.3})
          .samples;
  far.resize(user.size());
  all.push_back({"double talk, no echo", user, far, userText});

  const Turns t = turns();
  // The computer played 20 dB quieter: AEC3 finds no delay and its filter does not adapt.
  std::vector<float> quiet = t.far;
  for (float& s : quiet) s *= 0.1f;
  all.push_back({"quiet speakers, echo at 80 ms", added(t.user, echoOf(quiet, 80)), quiet,
                 t.userText, afterEcho(t.farLines, 0, t.far.size()), true, true});
  for (double delayMs : {40.0, 80.0, 120.0}) {
    all.push_back({"speakers, echo at " + std::to_string(int(delayMs)) + " ms",
                   added(t.user, echoOf(t.far, delayMs)), t.far, t.userText,
                   afterEcho(t.farLines, 0, t.far.size()), true});
  }
  // Speakers, then headphones from the far end's third line to its fifth, then speakers again:
  // each move comes as the far end starts talking.
  const size_t off = t.farLines[2].from, on = t.farLines[4].from;
  std::vector<float> echo = echoOf(t.far, 80);
  std::fill(echo.begin() + off, echo.begin() + on, 0.0f);
  std::vector<Stretch> farOnly = afterEcho(t.farLines, 0, off);
  for (const Stretch& s : afterEcho(t.farLines, on, t.far.size())) farOnly.push_back(s);
  char name[64];
  std::snprintf(name, sizeof name, "speakers, headphones %.1f-%.1f s", double(off) / kRate,
                double(on) / kRate);
  all.push_back({name, added(t.user, echo), t.far, t.userText, farOnly, true, true});
  return all;
}

double threadSeconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

struct Stage {
  std::string name;
  std::unique_ptr<EchoCanceller> canceller;
  std::vector<float> output = {};
  double cpuSeconds = 0;
  std::vector<std::string> changes = {};

  void timed(const std::function<void()>& work) {
    const double before = threadSeconds();
    work();
    cpuSeconds += threadSeconds() - before;
  }
};

// Both stages over the case's files, fed as a capture run feeds its canceller: every 20 ms the
// reference source's due blocks, then the microphone's.
void runStages(const std::string& micPath, const std::string& referencePath, size_t samples,
               std::vector<Stage>& stages) {
  // Both tick on this thread, the reference first (it started first).
  auto clock = std::make_shared<testing::ManualClock>(kStart);
  rt::RunLoop loop;
  Stage* current = nullptr;
  EchoCanceller::log.set([&](const std::string& line) {
    char at[32];
    std::snprintf(at, sizeof at, "%.2f s ", static_cast<double>(clock->hostTime() - kStart) * 1e-9);
    if (current) current->changes.push_back(at + line);
  });
  FileSource microphone(micPath, clock, &loop);
  FileSource reference(referencePath, clock, &loop);
  reference.start([&](std::span<const float> block, uint64_t hostTime) {
    for (Stage& stage : stages)
      stage.timed([&] { stage.canceller->addReference(block, hostTime); });
  });
  microphone.start([&](std::span<const float> block, uint64_t hostTime) {
    for (Stage& stage : stages) {
      current = &stage;
      stage.timed([&] {
        for (auto& frame : stage.canceller->process(block, hostTime)) {
          stage.output.insert(stage.output.end(), frame.begin(), frame.end());
        }
      });
    }
  });
  const uint64_t end =
      kStart + static_cast<uint64_t>(samples) * 1'000'000'000ull / kRate + 500'000'000ull;
  for (uint64_t at = kStart + kTick; at < end; at += kTick) {
    clock->advanceTo(std::chrono::nanoseconds(at - kStart));
    loop.runUntilIdle();
  }
  microphone.stop();
  reference.stop();
}

// What the helper's own recogniser (pocketsphinx, cutting at pauses) hears in a file: the
// lines' texts in order.
std::string heard(const std::string& helper, const std::string& path) {
  const std::string command = fixtures::shellQuoted(helper) + " transcribe " +
                              fixtures::shellQuoted(path) + " --speed 0 2>/dev/null";
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return {};
  std::string out;
  char buffer[4096];
  while (size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
  pclose(pipe);
  std::string text;
  size_t at = 0;
  while (at < out.size()) {
    const size_t end = std::min(out.find('\n', at), out.size());
    if (end > at) text += nlohmann::json::parse(out.substr(at, end - at)).value("text", "") + " ";
    at = end + 1;
  }
  return text;
}

std::vector<std::string> farWordsHeard(const std::string& text) {
  std::set<std::string> userWords, farWords;
  for (const auto& w : fixtures::words(joined(kUser))) userWords.insert(w);
  for (const auto& w : fixtures::words(joined(kFar))) {
    if (!userWords.count(w) && w.size() > 4) farWords.insert(w);
  }
  std::vector<std::string> heard;
  for (const auto& w : fixtures::words(text)) {
    if (farWords.count(w)) heard.push_back(w);
  }
  return heard;
}

// Output lags the microphone by AEC3's ~15 ms; over stretches of seconds that is noise.
double removedDB(const Case& c, const std::vector<float>& output) {
  double in = 0, out = 0;
  for (const Stretch& s : c.farOnly) {
    for (size_t n = s.from; n < std::min({s.to, output.size(), c.microphone.size()}); ++n) {
      in += double{c.microphone[n]} * c.microphone[n];
      out += double{output[n]} * output[n];
    }
  }
  return 10 * std::log10(std::max(in, 1e-20) / std::max(out, 1e-20));
}

struct Result {
  double errors = 0;
  std::vector<std::string> farWords;
  double removed = 0;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: brimlow_echo_coupling HELPER\n");
    return 2;
  }
  const std::string helper = argv[1];
  if (!fixtures::speechToolsAvailable()) {
    std::fprintf(stderr, "flite, espeak-ng or sox missing\n");
    return 1;
  }
  const std::filesystem::path dir = fixtures::fixtureDirectory();
  const std::vector<Case> all = cases();
  const char* names[] = {"aec3", "coupled"};
  std::map<std::string, double> cpu;
  double audioSeconds = 0;
  std::vector<std::array<std::string, 2>> outputs(all.size());
  std::vector<std::array<std::vector<std::string>, 2>> changes(all.size());
  std::vector<std::array<double, 2>> removed(all.size());
  for (size_t i = 0; i < all.size(); ++i) {
    const Case& c = all[i];
    const std::string base = (dir / ("case" + std::to_string(i))).string();
    AudioFile::write(base + "-mic.wav", c.microphone, kRate, 1);
    AudioFile::write(base + "-ref.wav", c.reference, kRate, 1);
    std::vector<Stage> stages;
    stages.push_back({names[0], std::make_unique<AlignedEchoCanceller>(
                                    EchoProcessor::makeWebRtc(kRate, true), 0.0, 0.3)});
    stages.push_back({names[1], EchoCanceller::make(true, 0.0, 0.3)});
    runStages(base + "-mic.wav", base + "-ref.wav", c.microphone.size(), stages);
    audioSeconds += static_cast<double>(c.microphone.size()) / kRate;
    for (size_t k = 0; k < 2; ++k) {
      outputs[i][k] = base + "-" + names[k] + ".wav";
      AudioFile::write(outputs[i][k], stages[k].output, kRate, 1);
      cpu[names[k]] += stages[k].cpuSeconds;
      changes[i][k] = stages[k].changes;
      removed[i][k] = removedDB(c, stages[k].output);
    }
  }

  // One recogniser at a time: several at once hear slightly different words. The last file
  // is the silent case's microphone as made.
  std::vector<std::string> files;
  for (const auto& pair : outputs) files.insert(files.end(), pair.begin(), pair.end());
  files.push_back((dir / "case0-mic.wav").string());
  std::vector<std::string> texts;
  for (const std::string& file : files) texts.push_back(heard(helper, file));
  const std::string& cleanText = texts.back();

  std::printf("load average: ");
  std::fflush(stdout);
  std::system("cut -d' ' -f1-3 /proc/loadavg");
  std::printf("word errors of the microphone as recorded (no echo stage): %.2f\n\n",
              fixtures::wordErrors(joined(kUser), cleanText).rate());
  std::printf("%-32s | %-28s | %-28s\n", "case", "AEC3 always (today)", "coupled (mended)");
  std::printf("%-32s | %8s %8s %10s | %8s %8s %10s\n", "", "errors", "far wds", "echo dB", "errors",
              "far wds", "echo dB");
  std::vector<std::array<Result, 2>> results(all.size());
  for (size_t i = 0; i < all.size(); ++i) {
    for (size_t k = 0; k < 2; ++k) {
      const std::string& text = texts[2 * i + k];
      results[i][k] = {fixtures::wordErrors(all[i].userText, text).rate(), farWordsHeard(text),
                       removed[i][k]};
    }
    auto echo = [&](size_t k) {
      return all[i].speakers ? std::to_string(std::lround(results[i][k].removed)) : "-";
    };
    std::printf("%-32s | %8.2f %8zu %10s | %8.2f %8zu %10s\n", all[i].name.c_str(),
                results[i][0].errors, results[i][0].farWords.size(), echo(0).c_str(),
                results[i][1].errors, results[i][1].farWords.size(), echo(1).c_str());
    for (size_t k = 0; k < 2; ++k) {
      if (results[i][k].farWords.empty()) continue;
      std::string listed;
      for (const auto& w : results[i][k].farWords) listed += " " + w;
      std::printf("    far-end words heard (%s):%s\n", names[k], listed.c_str());
    }
    for (const std::string& line : changes[i][1]) std::printf("    %s\n", line.c_str());
  }
  std::printf(
      "\necho stage CPU over %.0f s of audio: AEC3 always %.2f %% of a core, coupled %.2f %%\n",
      audioSeconds, 100 * cpu["aec3"] / audioSeconds, 100 * cpu["coupled"] / audioSeconds);

  // The targets, on the coupled stage.
  const double silent = results[0][1].errors;
  bool met = true;
  auto check = [&](bool ok, const std::string& what) {
    std::printf("%s %s\n", ok ? "met:    " : "MISSED: ", what.c_str());
    met = met && ok;
  };
  for (size_t i = 1; i < all.size(); ++i) {
    const Result& r = results[i][1];
    if (all[i].name.starts_with("noise")) {
      check(r.errors <= silent + 0.05, all[i].name + ": errors within 0.05 of the silent case");
    } else if (!all[i].speakers) {
      check(r.errors <= silent + 0.12, all[i].name + ": errors within 0.12 of the silent case");
    } else {
      check(r.farWords.empty(), all[i].name + ": no far-end word in the microphone's lines");
      if (all[i].echoAsBefore) {
        check(r.removed >= results[i][0].removed - 1,
              all[i].name + ": echo removed within 1 dB of today's");
      } else {
        check(r.removed >= 30, all[i].name + ": at least 30 dB of echo removed");
      }
      check(r.errors <= results[i][0].errors + 1e-9, all[i].name + ": words no worse than today");
    }
  }
  return met ? 0 : 1;
}
