/*
 * Pins down how the capture command's arguments turn into options and what the errors say. Both
 * helpers call the same parser: one turns the thrown error into its text, the other lets it escape
 * and fail the test. Bad numbers fall back to a value, while unknown flags and bad modes or
 * sources throw.
 */
#include "BrimlowHelper/CaptureOptions.h"

#include <gtest/gtest.h>

#include <cmath>

#include "BLCapture/Core/CaptureError.h"

namespace brimlow::CaptureCommand {
namespace {

std::string failure(std::vector<std::string> arguments) {
  try {
    parseOptions(arguments);
  } catch (const CaptureError& error) {
    EXPECT_EQ(error.kind(), CaptureError::Kind::audio);
    return error.description();
  }
  // Returned when nothing was thrown, so a comparison with the expected text fails readably.
  return "no failure";
}

Options parsed(std::vector<std::string> arguments) {
  return parseOptions(arguments);
}

TEST(CaptureOptions, Defaults) {
  Options none = parsed({});
  EXPECT_EQ(none.source, (Source{Source::Kind::synthetic, {}}));
  EXPECT_EQ(none.mode, Mode::audio);
  EXPECT_FALSE(none.frameMs);
  EXPECT_FALSE(none.mic);
  EXPECT_EQ(none.seconds, 0);
}

TEST(CaptureOptions, Sources) {
  auto here = std::filesystem::current_path();
  EXPECT_EQ(parseSource("devices"), (Source{Source::Kind::devices, {}}));
  // Empty pieces between commas are dropped, leaving two files here. A relative path is resolved
  // against the current directory and an absolute one is kept.
  EXPECT_EQ(parseSource("file:a.wav,,/tmp/b.wav"),
            (Source{Source::Kind::files, {here / "a.wav", "/tmp/b.wav"}}));
  EXPECT_EQ(parsed({"--source", "file:,x.wav,"}).source,
            (Source{Source::Kind::files, {here / "x.wav"}}));
  // The count is taken after empty pieces are dropped, so "file:,," has none and fails like
  // "file:".
  const std::pair<std::vector<std::string>, std::string> failures[] = {
      {{"--source", "file:"}, "--source file: takes one or two files"},
      {{"--source", "file:,,"}, "--source file: takes one or two files"},
      {{"--source", "file:a,b,c"}, "--source file: takes one or two files"},
      {{"--source"}, "--source takes devices, file:<wav>[,<wav>], or synthetic"},
      {{"--source", "Devices"}, "--source takes devices, file:<wav>[,<wav>], or synthetic"},
  };
  for (const auto& [arguments, text] : failures) EXPECT_EQ(failure(arguments), text);
}

TEST(CaptureOptions, ValuesAndFailures) {
  // A flag with an unreadable or absent value gives 60, whereas leaving the flag out gives no
  // value at all.
  EXPECT_EQ(parsed({"--frame-ms", "abc"}).frameMs, 60);
  EXPECT_EQ(parsed({"--frame-ms"}).frameMs, 60);
  EXPECT_EQ(parsed({"--frame-ms", "+40"}).frameMs, 40);
  EXPECT_EQ(parsed({"--frame-ms", " 40"}).frameMs, 60);
  EXPECT_EQ(parsed({"--frame-ms", "99999999999999999999"}).frameMs, 60);
  EXPECT_EQ(parsed({"--frame-ms", "20", "--frame-ms", "40"}).frameMs, 40);
  EXPECT_EQ(parsed({"--mode", "text-keep"}).mode, Mode::textKeepAudio);
  EXPECT_EQ(parsed({"--mic", "usb"}).mic, "usb");
  // A later flag replaces an earlier one even when it has no value, so this clears "usb".
  EXPECT_EQ(parsed({"--mic", "usb", "--mic"}).mic, std::nullopt);
  // The next argument is taken as the value even if it looks like a flag.
  EXPECT_EQ(parsed({"--mic", "--frame-ms"}).mic, "--frame-ms");

  // The whole text has to be a finite number: a space at either end gives 0, as does 1e300. A
  // negative number passes through unchanged.
  const std::pair<const char*, double> seconds[] = {
      {"2.9", 2.9}, {"abc", 0}, {"-1", -1},   {" 2", 0},     {"2 ", 0},
      {"inf", 0},   {"nan", 0}, {"1e300", 0}, {"+1.5", 1.5}, {"", 0},
  };
  for (const auto& [text, expected] : seconds) {
    EXPECT_EQ(parsed({"--seconds", text}).seconds, expected) << text;
  }
  EXPECT_EQ(parsed({"--seconds"}).seconds, 0);

  EXPECT_EQ(failure({"--bogus"}), "Unknown flag --bogus");
  EXPECT_EQ(failure({"--frame-ms", "60", "extra"}), "Unknown flag extra");
  EXPECT_EQ(failure({"--mode"}), "--mode takes audio, text, or text-keep");
  EXPECT_EQ(failure({"--mode", "--frame-ms", "60"}), "--mode takes audio, text, or text-keep");
  // Arguments are judged from left to right, and the first bad one decides the error.
  EXPECT_EQ(failure({"--bogus", "--mode", "x"}), "Unknown flag --bogus");
}

}  // namespace
}  // namespace brimlow::CaptureCommand
