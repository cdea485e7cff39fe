// The built executable, run as the shell runs it: with pipes, arguments and exit codes.
#include <gtest/gtest.h>
#include <time.h>

#include <nlohmann/json.hpp>

#include "BrimlowHelper/EntryPoint.h"
#include "BrimlowHelper/WireOut.h"
#include "tests/BrimlowHelper/ChildProcess.h"

namespace brimlow {
namespace {

using namespace std::chrono_literals;
using testing::ChildProcess;

constexpr auto kBound = 20s;  // only ever reached when something is broken

// An empty text is not decimal, and a sign or a space fails too.
bool isDecimal(std::string_view text) {
  return !text.empty() &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Nanoseconds on the clock that the helper's clock command prints, so readings from both processes
// can be compared.
uint64_t rawClock() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC_RAW, &now);
  return static_cast<uint64_t>(now.tv_sec) * 1'000'000'000u + static_cast<uint64_t>(now.tv_nsec);
}

// `out` and `bytes` hold the same output, as text and as raw bytes for the packet printer. `code`
// is empty when the helper was still running at the bound.
struct Finished {
  std::string out, err;
  std::vector<uint8_t> bytes;
  std::optional<int> code;
};

// Input is closed at once, so a run that reads commands sees the end of input straight away.
// awaitExit also gathers the output, so it has to come before the texts are read.
Finished runHelper(std::vector<std::string> arguments) {
  arguments.insert(arguments.begin(), BRIMLOW_HELPER_PATH);
  ChildProcess helper(arguments);
  helper.closeInput();
  auto code = helper.awaitExit(kBound);
  return {helper.outText(), helper.errText(), helper.out(), code};
}

// The packet printer's lines for what the helper wrote.
std::string printed(const std::vector<uint8_t>& bytes) {
  ChildProcess printer(
      {"/usr/bin/python3", BRIMLOW_SOURCE_DIR "/scripts/packets.py", "--no-clock"});
  printer.write(bytes);
  printer.closeInput();
  EXPECT_EQ(printer.awaitExit(kBound), 0);
  return printer.outText();
}

TEST(WireHelperProcess, MissingOrUnknownCommandWordShowsTheUsage) {
  // No word, a word in the wrong case, an unknown word before a known one, and an empty word: only
  // an exact first word counts.
  const std::vector<std::string> cases[] = {{}, {"Capture"}, {"bogus", "clock"}, {""}};
  for (const auto& arguments : cases) {
    Finished run = runHelper(arguments);
    EXPECT_EQ(run.code, 2);
    EXPECT_EQ(run.err, EntryPoint::usage());
    EXPECT_EQ(run.out, "");
  }
  std::string usage(EntryPoint::usage());
  // The comparison above holds for whatever usage() returns; these checks pin parts of the text
  // itself.
  EXPECT_EQ(std::count(usage.begin(), usage.end(), '\n'), 8);
  EXPECT_NE(usage.find("[--mic uid]   (the shell's"), std::string::npos);
  EXPECT_NE(usage.find("capture \xE2\x80\xA6 --frame-ms"), std::string::npos);
  EXPECT_NE(usage.find("[--seconds n]      (one run"), std::string::npos);
}

TEST(WireHelperProcess, ClockPrintsTheRawMonotonicClock) {
  // Processes on one machine share this clock, so the readings on either side of the run must
  // bracket the printed one.
  uint64_t before = rawClock();
  Finished run = runHelper({"clock", "ignored"});
  uint64_t after = rawClock();
  EXPECT_EQ(run.code, 0);
  // Comes before stoull, which throws when no number leads the text and stops without complaint at
  // a stray character after one.
  ASSERT_TRUE(run.out.ends_with('\n') && isDecimal(run.out.substr(0, run.out.size() - 1)))
      << run.out;
  uint64_t printed = std::stoull(run.out);
  EXPECT_GE(printed, before);
  EXPECT_LE(printed, after);
  EXPECT_EQ(run.err, "");
}

TEST(WireHelperProcess, PermissionsPrintThreeLines) {
  Finished run = runHelper({"permissions", "ignored"});
  EXPECT_EQ(run.code, 0);
  const std::string head = "bundle id: none\nmicrophone: authorized\nclock ns: ";
  ASSERT_TRUE(run.out.starts_with(head) && run.out.ends_with('\n')) << run.out;
  // Only the clock reading varies, so what follows the fixed head, less the final newline, must be
  // digits.
  EXPECT_TRUE(isDecimal(run.out.substr(head.size(), run.out.size() - head.size() - 1)));
}

TEST(WireHelperProcess, InputsPrintAJsonArrayLine) {
  Finished run = runHelper({"inputs"});
  EXPECT_EQ(run.code, 0);
  // back() on an empty string is undefined, so an empty output has to end the test here.
  ASSERT_FALSE(run.out.empty());
  EXPECT_EQ(run.out.back(), '\n');
  EXPECT_EQ(std::count(run.out.begin(), run.out.end(), '\n'), 1);
  auto inputs = nlohmann::json::parse(run.out);
  ASSERT_TRUE(inputs.is_array());
  for (const auto& input : inputs) {
    EXPECT_TRUE(input["id"].is_string());
    EXPECT_TRUE(input["label"].is_string());
    EXPECT_TRUE(input["silenced"].is_boolean());
    EXPECT_TRUE(input["isDefault"].is_boolean());
    EXPECT_TRUE(input["automatic"].is_boolean());
  }
  // Against the private sound server (scripts/pulse-rig.sh), its test microphone is the one
  // default and automatic input, and no monitor is listed.
  if (std::getenv("PULSE_SERVER") && std::getenv("BRIMLOW_PULSE_RIG")) {
    int found = 0;
    for (const auto& input : inputs) {
      std::string id = input["id"];
      EXPECT_EQ(id.find(".monitor"), std::string::npos) << id;
      if (id != "testmic") continue;
      ++found;
      EXPECT_TRUE(input["isDefault"]);
      EXPECT_TRUE(input["automatic"]);
    }
    EXPECT_EQ(found, 1) << run.out;
  }
}

TEST(WireHelperProcess, UnknownCaptureOptionEndsWithLogAndEndedPackets) {
  // A bad option is reported as packets on standard output with exit code 1, unlike a bad command
  // word, which gives text on standard error and 2.
  Finished run = runHelper({"capture", "--bogus"});
  EXPECT_EQ(run.code, 1);
  EXPECT_EQ(printed(run.bytes),
            "log \"capture failed: Unknown flag --bogus\"\n"
            "ended \"failed: Unknown flag --bogus\"\n");
  EXPECT_EQ(run.err, "");
}

TEST(WireHelperProcess, PingIsAnsweredAndEndOfInputEndsTheRunWithZero) {
  ChildProcess helper({BRIMLOW_HELPER_PATH, "capture"});
  // 0xEE is no command the helper knows. It skips that single byte, so the ping after it, a 1 and
  // eight bytes, is still answered.
  helper.write({0xEE, 1, 1, 2, 3, 4, 5, 6, 7, 8});
  auto packets = helper.awaitPackets(1, kBound);
  ASSERT_EQ(packets.size(), 1u);
  EXPECT_EQ(packets[0].kind, static_cast<uint8_t>(WireOut::Kind::pong));
  EXPECT_EQ(std::vector<uint8_t>(packets[0].payload.begin() + 8, packets[0].payload.end()),
            (std::vector<uint8_t>{1, 2, 3, 4, 5, 6, 7, 8}));

  helper.write({9, 1});  // a frame cut short by the end of input
  auto closed = std::chrono::steady_clock::now();
  helper.closeInput();
  EXPECT_EQ(helper.awaitExit(kBound), 0);
  // Far tighter than kBound, so a helper that is slow to stop fails here even though awaitExit
  // accepted it.
  EXPECT_LT(std::chrono::steady_clock::now() - closed, 6s);
  EXPECT_EQ(helper.errText(), "");
}

TEST(WireHelperProcess, AShellThatStoppedReadingDoesNotKillTheHelper) {
  ChildProcess helper({BRIMLOW_HELPER_PATH, "capture"});
  // Closed before the commands go out, so the answers meet a pipe without a reader. ChildProcess
  // starts the helper with default signal actions, under which SIGPIPE ends a process; awaitExit
  // would then give 128 + 13 = 141 instead of 0.
  helper.closeOutput();
  helper.write({1, 1, 2, 3, 4, 5, 6, 7, 8, 5, 0, 0});  // a pong and an ended packet, unread
  helper.closeInput();
  EXPECT_EQ(helper.awaitExit(kBound), 0);
}

}  // namespace
}  // namespace brimlow
