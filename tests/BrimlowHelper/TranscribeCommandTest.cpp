// The transcribe command's arguments, percentiles and summary line.
#include "BrimlowHelper/TranscribeCommand.h"

#include "BLCapture/Transcription/SpeechText.h"

#include <gtest/gtest.h>

#include <cmath>

#include "BLCapture/Core/CaptureError.h"

namespace brimlow {
namespace {

using TranscribeCommand::Options;

// Returns the message of a refused command line, or an empty string if it was accepted. Exceptions
// of other types pass through and fail the test.
std::string failureOf(const std::vector<std::string>& arguments) {
  try {
    TranscribeCommand::parseArguments(arguments);
  } catch (const CaptureError& error) {
    return error.description();
  }
  return "";
}

TEST(TranscribeCommand, Arguments) {
  Options o = TranscribeCommand::parseArguments(
      {"f.wav", "--speed", "0", "--seconds", "10", "--start", "2.5", "--speed", "2"});
  EXPECT_EQ(o.path, "f.wav");
  EXPECT_EQ(o.speed, 2.0);  // the last one counts
  EXPECT_EQ(o.seconds, 10.0);
  EXPECT_EQ(o.start, 2.5);

  // The final --seconds has no value after it and is not an error: the limit stays infinite.
  Options defaults = TranscribeCommand::parseArguments({"f.wav", "--speed", " 3", "--seconds"});
  EXPECT_EQ(defaults.speed, 1.0);  // not a number as it stands: the default
  EXPECT_TRUE(std::isinf(defaults.seconds));

  const std::string usage = "transcribe <wav> [--speed n] [--seconds n] [--start s]";
  EXPECT_EQ(failureOf({}), usage);
  EXPECT_EQ(failureOf({"f.wav", "--fast", "1"}), "Unknown flag --fast");
  // Unlike a bad speed, which falls back to its default, a negative or non-finite start is refused
  // with the usage line.
  for (const char* start : {"-1", "nan", "inf", "-inf"}) {
    SCOPED_TRACE(start);
    EXPECT_EQ(failureOf({"f.wav", "--start", start}), usage);
  }
}

TEST(TranscribeCommand, Percentiles) {
  EXPECT_EQ(TranscribeCommand::percentile({}, 0.5), 0);
  // The results match taking the sorted element at count times fraction, rounded down: 4 * 0.5
  // gives index 2, which is 300, and 4 * 0.9 = 3.6 gives index 3, which is 400.
  EXPECT_EQ(TranscribeCommand::percentile({100, 200, 300, 400}, 0.5), 300);
  EXPECT_EQ(TranscribeCommand::percentile({100, 200, 300, 400}, 0.9), 400);
  EXPECT_EQ(TranscribeCommand::percentile({7}, 0.9), 7);
}

TEST(TranscribeCommand, SummaryLine) {
  auto line = [](int64_t lagMs, std::vector<TranscribedLine::Word> words) {
    TranscribedLine made;
    made.lagMs = lagMs;
    made.words = std::move(words);
    return made;
  };
  // A word with equal start and end counts as a word but not as one with its own times.
  TranscribedLine a = line(100, {{"a", 0, 20}, {"b", 20, 20}});
  TranscribedLine b = line(300, {});
  TranscribedLine c = line(200, {{"c", 40, 60}});
  TranscribedLine d = line(400, {});
  // Seconds are cut, not rounded: 12.9 becomes 12.0 and 3.99 becomes 3.0. The lags arrive unsorted
  // as 100, 300, 200, 400; sorted, index 2 gives the median of 300.
  EXPECT_EQ(TranscribeCommand::summary(12.9, 3.99, 0, {a, b, c, d}),
            "transcribed 12.0 s of audio in 3.0 s at 0.0x: 4 lines, 3 words (2 with their own "
            "times), lag ms median 300 p90 400 max 400\n");
  // No lines give zeros, not a failure, and large times are written out in full, without an
  // exponent.
  EXPECT_EQ(TranscribeCommand::summary(100000.5, 100002, 2.5, {}),
            "transcribed 100000.0 s of audio in 100002.0 s at 2.5x: 0 lines, 0 words (0 with their "
            "own times), lag ms median 0 p90 0 max 0\n");
  // A whole number keeps its ".0".
  EXPECT_EQ(SpeechText::shortestDecimal(1), "1.0");
  EXPECT_EQ(SpeechText::shortestDecimal(0.1), "0.1");
}

}  // namespace
}  // namespace brimlow
