/*
 * Builds a recording with sox from separately synthesised sentences and works out by arithmetic
 * where each one lies in it. Every sentence is padded into a temporary WAV of its own, the WAVs
 * are joined in order, and the result is read back and checked against the computed length.
 * Finished scripts go into a process-wide cache, whose lock is not held while the tools run.
 */
#include "Support/FliteScript.h"

#include <cmath>
#include <cstdlib>
#include <map>
#include <mutex>
#include <stdexcept>

#include "Platform/Audio/AudioFile.h"
#include "Support/SpeechFixtures.h"

namespace brimlow::fixtures {

namespace {

// Two requests share a script only if all of this matches: one line "hi" by slt with the default
// layout gives 16000|0.500000|1.000000|slt:hi.
std::string keyOf(const std::vector<ScriptLine>& lines, const ScriptLayout& layout) {
  std::string key = std::to_string(layout.sampleRate) + "|" + std::to_string(layout.leadSeconds) +
                    "|" + std::to_string(layout.gapSeconds);
  for (const ScriptLine& line : lines) key += "|" + line.voice + ":" + line.text;
  return key;
}

std::mutex cacheLock;
std::map<std::string, FliteScript> cache;
int made = 0;  // names each script's files apart, even when two threads make the same one

}  // namespace

std::vector<ScriptLine> meetingSentences() {
  return {{"we will review the budget next week", "slt"},
          {"please send the report to the whole team", "awb"},
          {"let us talk about the new design", "rms"}};
}

int64_t firstSound(const std::vector<float>& samples, float floor) {
  for (size_t i = 0; i < samples.size(); ++i) {
    if (std::fabs(samples[i]) >= floor) return int64_t(i);
  }
  return int64_t(samples.size());
}

FliteScript fliteScript(const std::vector<ScriptLine>& lines, ScriptLayout layout) {
  const std::string key = keyOf(lines, layout);
  {
    std::lock_guard guard(cacheLock);
    if (auto found = cache.find(key); found != cache.end()) return found->second;
  }

  FliteScript script;
  script.sampleRate = layout.sampleRate;
  const int64_t lead = std::llround(layout.leadSeconds * layout.sampleRate);
  const int64_t gap = std::llround(layout.gapSeconds * layout.sampleRate);

  std::string joined = "sox -D";
  int64_t position = lead;
  std::vector<std::string> parts;
  {
    std::lock_guard guard(cacheLock);
    const auto base = fixtureDirectory() / ("script-" + std::to_string(made++));
    script.path = base.string() + ".wav";
    for (size_t i = 0; i < lines.size(); ++i) {
      parts.push_back(base.string() + "-" + std::to_string(i) + ".wav");
    }
  }
  for (size_t i = 0; i < lines.size(); ++i) {
    const Speech speech = flite(lines[i].text, lines[i].voice, layout.sampleRate);
    const std::vector<float> own = speechSamples(speech);
    FliteScript::Line line{lines[i].text, lines[i].voice, position, position + firstSound(own),
                           position + int64_t(own.size())};
    // sox pads with exact zeros; without dither nothing else is added.
    runQuietly("sox -D " + shellQuoted(speechFile(speech)) + " " + shellQuoted(parts[i]) + " pad " +
               std::to_string(i == 0 ? lead : 0) + "s " + std::to_string(gap) + "s");
    joined += " " + shellQuoted(parts[i]);
    // With a lead of 8000 and a gap of 16000, a first sentence of 20000 samples ends at 28000 and
    // the next starts at 44000.
    position = line.end + gap;
    script.lines.push_back(std::move(line));
  }
  // With no sentence there is nothing to join, so sox generates the lead alone, which matches the
  // untouched position.
  if (lines.empty()) {
    runQuietly("sox -D -n -r " + std::to_string(layout.sampleRate) +
               " -c 1 -e floating-point -b 32 " + shellQuoted(script.path) + " trim 0 " +
               std::to_string(lead) + "s");
  } else {
    runQuietly(joined + " " + shellQuoted(script.path));
  }
  for (const std::string& part : parts) std::filesystem::remove(part);

  script.samples = AudioFile::readMono(script.path);
  // Line positions are computed, not measured, so a different length would mean they point at the
  // wrong samples.
  if (int64_t(script.samples.size()) != position) {
    throw std::runtime_error("fixture script has " + std::to_string(script.samples.size()) +
                             " samples, expected " + std::to_string(position));
  }
  std::lock_guard guard(cacheLock);
  // If another thread stored the same key meanwhile, emplace keeps that entry and this call
  // returns it, so both callers get one path.
  return cache.emplace(key, std::move(script)).first->second;
}

}  // namespace brimlow::fixtures
