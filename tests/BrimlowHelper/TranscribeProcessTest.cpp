// The transcribe and speech-model commands of the built executable, over the on-device
// recogniser: a flite recording at 44.1 kHz stereo (so conversion is exercised) comes out as
// lines whose words match what was said.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "Platform/Audio/AudioFile.h"
#include "Platform/Speech/SpeechEngine.h"
#include "tests/BrimlowHelper/ChildProcess.h"
#include "tests/Support/FliteScript.h"
#include "tests/Support/SpeechFixtures.h"
#include "tests/Support/WordErrors.h"

namespace brimlow {
namespace {

using namespace std::chrono_literals;
using testing::ChildProcess;
namespace fs = std::filesystem;

constexpr auto kBound = 120s;  // only ever reached when something is broken

// An empty code never equals a number, so a check such as code == 0 also fails when the wait
// brought back no exit code.
struct Finished {
  std::string out, err;
  std::optional<int> code;
};

// The program goes in front as the child's first argument. Input is closed straight away, so a
// helper that reads standard input meets its end instead of waiting for the test.
Finished runHelper(const std::string& program, std::vector<std::string> arguments,
                   const std::vector<std::string>& environment = {}) {
  arguments.insert(arguments.begin(), program);
  ChildProcess helper(arguments, environment);
  helper.closeInput();
  // The wait needs its own statement, before the return. The values in the braces are evaluated
  // left to right, so a wait placed there would come after both texts had been taken, perhaps
  // while the child was still writing.
  auto code = helper.awaitExit(kBound);
  return {helper.outText(), helper.errText(), code};
}

// Takes what follows the command's name; an empty list runs transcribe with no file at all.
Finished transcribe(std::vector<std::string> arguments) {
  arguments.insert(arguments.begin(), "transcribe");
  return runHelper(BRIMLOW_HELPER_PATH, std::move(arguments));
}

// ASSERT_EQ needs a function that returns void, and a failure leaves just this function. The test
// is marked as failed, but the caller carries on.
void shell(const std::string& command) {
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

// The meeting sentences with a second and a half of quiet around each, as 44.1 kHz stereo.
const fixtures::FliteScript& script() {
  // Built on first use and kept for the rest of the process, so the tests share one synthesised
  // script, and the reference stays valid.
  static const fixtures::FliteScript made = fixtures::fliteScript(
      fixtures::meetingSentences(), {.sampleRate = 44100, .leadSeconds = 1.0, .gapSeconds = 1.5});
  return made;
}

const std::string& recording() {
  // The conversion runs once, on the first call. Sox writes the script's sound out as two
  // channels, which gives the helper channels to mix as well as a rate to convert.
  static const std::string path = [] {
    const std::string out = (fixtures::fixtureDirectory() / "meeting-44k-stereo.wav").string();
    shell("sox '" + script().path + "' -c 2 '" + out + "'");
    return out;
  }();
  return path;
}

// Parsing throws on a line that is not JSON, so stray text on standard output fails the test that
// reads it. Empty output gives an empty list, and the newline at the end adds no extra entry.
std::vector<nlohmann::json> jsonLines(const std::string& out) {
  std::vector<nlohmann::json> lines;
  std::istringstream in(out);
  std::string line;
  while (std::getline(in, line)) lines.push_back(nlohmann::json::parse(line));
  return lines;
}

// As the helper prints it; read back with the speed taken as digits and points.
constexpr const char* kSummary =
    "transcribed %lu.0 s of audio in %lu.0 s at %sx: %lu lines, %lu words (%lu with their own "
    "times), lag ms median %lu p90 %lu max %lu\n";

// The default value means that the text was not a summary; callers check matched before they use
// the strings.
struct Summary {
  bool matched = false;
  std::string audioSeconds;  // whole seconds, without the ".0"
  std::string speed;
  std::string lines;
};

// The last line of standard error, which must be the summary: read by its format, then written
// again and compared, since reading alone lets white space and extra text through.
Summary summaryOf(const std::string& err) {
  // The search starts one character before the end, to step over the newline that closes the last
  // line. For "a\nb\n" it starts at index 2, finds the newline at 1 and leaves "b\n". Text of
  // fewer than two characters is searched from 0, and text without an earlier newline is taken
  // whole.
  const size_t start = err.rfind('\n', err.size() >= 2 ? err.size() - 2 : 0);
  const std::string last = err.substr(start == std::string::npos ? 0 : start + 1);
  unsigned long audio = 0, took = 0, lines = 0, words = 0, timed = 0, p50 = 0, p90 = 0, most = 0;
  char speed[32] = {};
  std::string reading = kSummary;
  // Printing takes the speed as a string, but a plain %s would read on through the "x" and the
  // colon up to the next space. The set stops at the "x", and its width of 31 leaves room in speed
  // for the closing zero.
  reading.replace(reading.find("%s"), 2, "%31[0-9.]");
  // Nine values are read: eight whole numbers and the speed. The count reaches nine as soon as the
  // last number is read, so whatever follows it has not been compared yet.
  if (std::sscanf(last.c_str(), reading.c_str(), &audio, &took, speed, &lines, &words, &timed, &p50,
                  &p90, &most) != 9) {
    return {};
  }
  char again[256];
  std::snprintf(again, sizeof again, kSummary, audio, took, speed, lines, words, timed, p50, p90,
                most);
  // Writing the values again catches what reading forgives, such as leading zeros, doubled spaces
  // or words after the last number. The closing newline is part of the comparison, so a summary
  // that was cut short fails too.
  if (last != again) return {};
  return {true, std::to_string(audio), speed, std::to_string(lines)};
}

// A build without an on-device recogniser has nothing to transcribe with.
#define SKIP_WITHOUT_RECOGNISER()                                    \
  if (!speech::defaultSpeechEngine().isAvailable()) {                \
    GTEST_SKIP() << "this build has no on-device speech recogniser"; \
  }

TEST(TranscribeProcess, SpeechModelIsReady) {
  // The macro has to stand in the test body itself, since GTEST_SKIP returns from the function
  // that holds it.
  SKIP_WITHOUT_RECOGNISER();
  Finished run = runHelper(BRIMLOW_HELPER_PATH, {"speech-model"});
  EXPECT_EQ(run.code, 0);
  EXPECT_EQ(run.out, "{\"state\":\"ready\"}\n");
}

// The wrong arguments come first because they must be refused in a build without a recogniser too.
// The unreadable files are tried only where there is a recogniser.
TEST(TranscribeProcess, FlagsAndPathsThatAreWrong) {
  const std::string usage = "transcribe <wav> [--speed n] [--seconds n] [--start s]";
  struct Case {
    std::vector<std::string> arguments;
    std::string err;
  };
  // These are a missing path, an unknown flag, a negative start and a start that is not a number.
  // The last needs its own case: nan compares false with everything, so a plain test for less than
  // zero would let it through.
  const Case cases[] = {
      {{}, "transcribe failed: " + usage + "\n"},
      {{"f.wav", "--fast", "1"}, "transcribe failed: Unknown flag --fast\n"},
      {{"f.wav", "--start", "-2"}, "transcribe failed: " + usage + "\n"},
      {{"f.wav", "--start", "nan"}, "transcribe failed: " + usage + "\n"},
  };
  for (const Case& c : cases) {
    Finished run = transcribe(c.arguments);
    EXPECT_EQ(run.code, 2);
    // The whole of standard error is compared, so nothing may be printed before a usage error.
    EXPECT_EQ(run.err, c.err);
    EXPECT_EQ(run.out, "");
  }
  // A plain return keeps the checks above as a pass, where a skip would report the whole test as
  // skipped.
  if (!speech::defaultSpeechEngine().isAvailable()) return;
  // The file is named: the shell shows the user which one is missing.
  const std::string notThere = (fixtures::fixtureDirectory() / "not-there.wav").string();
  // The stream is a temporary, closed at the end of this statement, so the text is on disk before
  // the helper opens the file.
  std::ofstream(fixtures::fixtureDirectory() / "text.wav") << "not a sound file";
  const Case files[] = {
      {{notThere}, "transcribe failed: " + notThere + ": No such file or directory\n"},
      {{(fixtures::fixtureDirectory() / "text.wav").string()},
       "transcribe failed: " + (fixtures::fixtureDirectory() / "text.wav").string() +
           ": Format not recognised.\n"},
  };
  for (const Case& c : files) {
    Finished run = transcribe(c.arguments);
    EXPECT_EQ(run.code, 2);
    // Only the end is compared, which leaves room for start-up lines before the error.
    ASSERT_TRUE(run.err.ends_with(c.err)) << run.err;
    EXPECT_EQ(run.out, "");
  }
}

// The model folder is pointed at an empty directory through the environment. f.wav is not created
// here, and the expected message speaks of the model, not of the file.
TEST(TranscribeProcess, AMissingSpeechModelNamesItsPackage) {
  SKIP_WITHOUT_RECOGNISER();
  const fs::path empty = fixtures::fixtureDirectory() / "no-speech-model";
  fs::create_directories(empty);
  Finished run = runHelper(BRIMLOW_HELPER_PATH, {"transcribe", "f.wav"},
                           {"BRIMLOW_SPEECH_MODEL_DIR=" + empty.string()});
  EXPECT_EQ(run.code, 2);
  EXPECT_TRUE(run.err.ends_with(
      "transcriber readiness: downloading\n"
      "transcribe failed: pocketsphinx is not ready: the speech model is not installed (Debian "
      "package pocketsphinx-en-us)\n"))
      << run.err;
}

TEST(TranscribeProcess, TheConvertersTailIsCounted) {
  SKIP_WITHOUT_RECOGNISER();
  // Exactly three seconds at a rate that needs converting; quiet, so nothing is decoded.
  const fs::path quiet = fixtures::fixtureDirectory() / "quiet-3s-16k.wav";
  // 3 * 16000 samples at 16000 Hz make exactly three seconds, with no spare fraction to cover for
  // samples left behind in the converter.
  AudioFile::write(quiet.string(), std::vector<float>(3 * 16000, 0.0f), 16000, 1);
  Finished run = transcribe({quiet.string(), "--speed", "0"});
  ASSERT_EQ(run.code, 0) << run.err;
  Summary summary = summaryOf(run.err);
  ASSERT_TRUE(summary.matched) << run.err;
  EXPECT_EQ(summary.audioSeconds, "3");
  EXPECT_EQ(summary.lines, "0");
}

// Runs the whole recording through the helper, then checks the times of lines and words, the words
// against the script, and the summary against the printed lines.
TEST(TranscribeProcess, FlitesSentencesComeOutAsTimedLines) {
  SKIP_WITHOUT_RECOGNISER();
  if (!fixtures::speechToolsAvailable()) GTEST_SKIP() << "no speech synthesiser";
  const std::string& file = recording();
  // The length comes from the script's own samples, not from the helper, so the two can be
  // compared. The cast keeps the fraction that whole-number division would drop.
  const double seconds = double(script().samples.size()) / script().sampleRate;
  Finished run = transcribe({file, "--speed", "0"});
  ASSERT_EQ(run.code, 0) << run.err;
  EXPECT_TRUE(
      run.err.starts_with("bundle id: none; speech model (Silero): loaded\n"
                          "transcriber readiness: ready\n"))
      << run.err;

  std::vector<std::string> heard;
  // Starts below zero so that a first line at 0 ms passes.
  int64_t lastStart = -1;
  for (const nlohmann::json& line : jsonLines(run.out)) {
    EXPECT_EQ(line["channel"], 0);
    const int64_t tStart = line["t_start"];
    const int64_t tEnd = line["t_end"];
    EXPECT_LE(tStart, tEnd);
    // Lines come in order of their start, and two may start together.
    EXPECT_GE(tStart, lastStart);
    // The end of a line may lie up to one second past the end of the recording.
    EXPECT_LE(tEnd, int64_t(seconds * 1000) + 1000);
    lastStart = tStart;
    // The first word may not start before its line, nor a later word before the one ahead of it.
    // Only starts are compared, so neighbouring words may overlap.
    int64_t wordStart = tStart;
    for (const nlohmann::json& word : line["words"]) {
      EXPECT_GE(int64_t(word["t_start"]), wordStart);
      EXPECT_LE(int64_t(word["t_end"]), tEnd);
      wordStart = word["t_start"];
      heard.push_back(word["text"]);
    }
  }
  std::string said;
  for (const fixtures::ScriptLine& line : fixtures::meetingSentences()) said += line.text + " ";
  fixtures::WordErrors errors = fixtures::wordErrors(fixtures::words(said), heard);
  // Recognition is not exact, so up to one error in ten words is accepted.
  EXPECT_LE(errors.rate(), 0.10) << errors.describe();

  Summary summary = summaryOf(run.err);
  ASSERT_TRUE(summary.matched) << run.err;
  // The cast drops the fraction: a recording of 20.7 s must be reported as 20.
  EXPECT_EQ(std::stoi(summary.audioSeconds), int(seconds));
  EXPECT_EQ(summary.speed, "0.0");
  EXPECT_EQ(std::stoul(summary.lines), jsonLines(run.out).size());
}

// With a start of 1 and a length of 2, two seconds are fed and no line may start before 1000 ms. A
// start beyond the end of the recording is not an error: the helper exits with 0 and reports
// nothing heard.
TEST(TranscribeProcess, SecondsAndStartBoundWhatIsFed) {
  SKIP_WITHOUT_RECOGNISER();
  if (!fixtures::speechToolsAvailable()) GTEST_SKIP() << "no speech synthesiser";
  const std::string& file = recording();
  Finished some = transcribe({file, "--speed", "0", "--seconds", "2", "--start", "1"});
  ASSERT_EQ(some.code, 0) << some.err;
  Summary summary = summaryOf(some.err);
  ASSERT_TRUE(summary.matched) << some.err;
  EXPECT_EQ(summary.audioSeconds, "2");
  for (const nlohmann::json& line : jsonLines(some.out)) {
    EXPECT_GE(int64_t(line["t_start"]), 1000);  // the pipeline's clock starts at --start
  }

  Finished past = transcribe({file, "--speed", "0", "--start", "1000"});
  ASSERT_EQ(past.code, 0) << past.err;
  summary = summaryOf(past.err);
  ASSERT_TRUE(summary.matched) << past.err;
  EXPECT_EQ(summary.audioSeconds, "0");
  EXPECT_EQ(summary.lines, "0");
  EXPECT_EQ(past.out, "");
}

TEST(TranscribeProcess, WithoutTheVoiceModelTheEnergyGateStillTranscribes) {
  SKIP_WITHOUT_RECOGNISER();
  if (!fixtures::speechToolsAvailable()) GTEST_SKIP() << "no speech synthesiser";
  // The bundle is looked for beside the executable: a copy elsewhere has none.
  const fs::path dir = fixtures::fixtureDirectory() / "bare";
  fs::create_directories(dir);
  const fs::path copy = dir / "BrimlowHelper";
  // The fixture folder may still hold a copy from an earlier run; without this option the copy
  // would throw.
  fs::copy_file(BRIMLOW_HELPER_PATH, copy, fs::copy_options::overwrite_existing);
  Finished run = runHelper(copy.string(), {"transcribe", recording(), "--speed", "0"});
  ASSERT_EQ(run.code, 0) << run.err;
  EXPECT_TRUE(run.err.starts_with("bundle id: none; speech model (Silero): not found\n"))
      << run.err;
  // One line is enough here, as the test asks whether the gate lets speech through, not how well
  // the words match.
  EXPECT_FALSE(jsonLines(run.out).empty());
}

}  // namespace
}  // namespace brimlow
