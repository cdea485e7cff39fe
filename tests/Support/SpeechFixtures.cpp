/*
 * Turns a Speech description into shell commands, runs them and remembers the resulting WAV path
 * for the life of the process. speechFile does the central work: on a cache miss it synthesises a
 * raw file, has sox resample it, deletes the raw file and stores the path under a key built from
 * the description. Its mutex stays held while the tools run, so a second thread asking for the
 * same speech waits and then finds it made.
 */
#include "Support/SpeechFixtures.h"

#include <unistd.h>

#include <cstdlib>
#include <map>
#include <mutex>
#include <stdexcept>

#include "Platform/Audio/AudioFile.h"

namespace brimlow::fixtures {

namespace {

// Removes the process's fixture folder at exit.
struct Folder {
  Folder() {
    path =
        std::filesystem::temp_directory_path() / ("brimlow-fixtures-" + std::to_string(::getpid()));
    std::filesystem::create_directories(path);
  }
  ~Folder() {
    // The error_code overload reports a failed removal instead of throwing, which would terminate
    // the process from a destructor.
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
  }
  std::filesystem::path path;
};

// Pitch 0 is passed on but speed 0 is not, and flite gets neither. espeakMale("hi") gives:
// espeak-ng -v 'en-us' -s 160 -w '<out>' 'hi'. The sample rate is left to sox.
std::string synthesisCommand(const Speech& speech, const std::string& out) {
  if (speech.engine == Speech::Engine::flite) {
    return "flite -voice " + shellQuoted(speech.voice) + " -t " + shellQuoted(speech.text) +
           " -o " + shellQuoted(out);
  }
  std::string command = "espeak-ng -v " + shellQuoted(speech.voice);
  if (speech.pitch >= 0) command += " -p " + std::to_string(speech.pitch);
  if (speech.wordsPerMinute > 0) command += " -s " + std::to_string(speech.wordsPerMinute);
  return command + " -w " + shellQuoted(out) + " " + shellQuoted(speech.text);
}

// Has to cover every field that changes the sound, or two different speeches would share a file.
// flite("hi") gives "0|slt|-1|-1|48000|hi".
std::string keyOf(const Speech& speech) {
  return std::to_string(static_cast<int>(speech.engine)) + "|" + speech.voice + "|" +
         std::to_string(speech.pitch) + "|" + std::to_string(speech.wordsPerMinute) + "|" +
         std::to_string(speech.sampleRate) + "|" + speech.text;
}

std::mutex cacheLock;
std::map<std::string, std::string> cache;

}  // namespace

Speech flite(std::string text, std::string voice, int sampleRate) {
  return Speech{Speech::Engine::flite, std::move(voice), std::move(text), -1, -1, sampleRate};
}

Speech espeakMale(std::string text, int sampleRate) {
  return Speech{Speech::Engine::espeak, "en-us", std::move(text), -1, 160, sampleRate};
}

Speech espeakFemale(std::string text, int sampleRate) {
  return Speech{Speech::Engine::espeak, "en-us+f3", std::move(text), 70, -1, sampleRate};
}

bool speechToolsAvailable() {
  static const bool available =
      std::system(
          "{ command -v flite && command -v espeak-ng && command -v sox; } >/dev/null 2>&1") == 0;
  return available;
}

std::filesystem::path fixtureDirectory() {
  static Folder folder;
  return folder.path;
}

std::string speechFile(const Speech& speech) {
  const std::string key = keyOf(speech);
  std::lock_guard guard(cacheLock);
  if (auto found = cache.find(key); found != cache.end()) return found->second;
  // Entries are never erased, so the size under the lock is a fresh number for each new speech. A
  // failed attempt adds no entry, and the next one reuses its number.
  const auto base = fixtureDirectory() / ("speech-" + std::to_string(cache.size()));
  const std::string raw = base.string() + "-raw.wav";
  const std::string out = base.string() + ".wav";
  runQuietly(synthesisCommand(speech, raw));
  runQuietly("sox " + shellQuoted(raw) + " -r " + std::to_string(speech.sampleRate) +
             " -c 1 -e floating-point -b 32 " + shellQuoted(out) + " rate -v");
  std::filesystem::remove(raw);
  cache.emplace(key, out);
  return out;
}

std::vector<float> speechSamples(const Speech& speech) {
  return AudioFile::readMono(speechFile(speech));
}

}  // namespace brimlow::fixtures

namespace brimlow::fixtures {

std::string shellQuoted(const std::string& text) {
  std::string out = "'";
  // A single quote can't be escaped inside single quotes, so the word is closed, an escaped quote
  // added and the word reopened: it's becomes 'it'\''s'.
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

void runQuietly(const std::string& command) {
  if (std::system((command + " >/dev/null 2>&1").c_str()) != 0) {
    throw std::runtime_error("fixture command failed: " + command);
  }
}

}  // namespace brimlow::fixtures
