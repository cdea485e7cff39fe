/*
 * Checks how JSON command payloads become typed requests, and which numbers the wire refuses. Text
 * goes through payloadObject and then a reader for the command, and the result is mostly compared
 * whole with an expected value. Optional fields of the wrong type fall back to defaults, while a
 * fault in a required field drops the whole result. The wire's number limits are a separate step,
 * wireProblem, so the readers let through numbers that it then names in a sentence.
 */
#include "BrimlowHelper/CommandPayloads.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

namespace brimlow {
namespace {

using nlohmann::json;
using Mode = CaptureCommand::Mode;

// Takes raw text, not a json value, so a case can hold text that does not parse. The span only
// borrows `text`, which outlives the call.
json payload(const std::string& text) {
  return payloadObject(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

// Sets only the required parts and leaves the rest at the struct's defaults, so comparing with it
// also checks that the reader fills in those same defaults.
VoicesRequest defaultVoices() {
  VoicesRequest voices;
  voices.channel = 0;
  voices.modelPath = "/m.onnx";
  voices.print.vector = {0.1f, 0.2f};
  return voices;
}

TEST(CommandPayloads, OpenRequestKeysAndDefaults) {
  struct Case {
    std::string payload;
    OpenRequest expected;
  };
  auto quiet = [](int64_t ms) {
    OpenRequest request;
    request.otherSideQuietMs = ms;
    return request;
  };
  OpenRequest shell;
  shell.transcribe = true;
  shell.relay = true;
  OpenRequest full;
  full.micUID = "usb-mic";
  full.transcribe = true;
  full.otherSideQuietMs = 999;
  full.appleFinishes = true;
  // The quiet time has a floor: 300 is kept and 299 falls back to the default. A whole number
  // written as 1000.0 is taken, 500.5 is not. Wrongly typed fields and unknown keys are ignored,
  // and text that is broken, empty, not an object or nested 30,000 deep gives a default request.
  const Case cases[] = {
      {R"({"transcribe": true, "transcriber": "shell", "other_side_quiet_ms": 1200})", shell},
      {R"({"other_side_quiet_ms": 300})", quiet(300)},
      {R"({"other_side_quiet_ms": 1000.0})", quiet(1000)},
      {R"({"other_side_quiet_ms": 299})", {}},
      {R"({"other_side_quiet_ms": 500.5})", {}},
      {R"({"transcribe": "yes", "transcriber": "apple", "mic": 7})", {}},
      {R"({"mic": "usb-mic", "transcribe": true, "other_side_quiet_ms": 999,
           "apple_finish": true, "unknown": [1]})",
       full},
      {"not json", {}},
      {"[1,2]", {}},
      {"", {}},
      {std::string(30000, '[') + std::string(30000, ']'), {}},
  };
  for (const auto& [text, expected] : cases) {
    // The nested case is 60,000 characters long, so a failure shows only the first 80.
    EXPECT_EQ(openRequestFromJSON(payload(text)), expected) << text.substr(0, 80);
  }
}

TEST(CommandPayloads, VoicesFillDefaultsAndDropWholeOnAnyRequiredFault) {
  auto voices = [](const std::string& text) { return voicesRequestFromJSON(json::parse(text)); };
  // Has no outer braces, so that more keys can be appended and the whole can also sit inside an
  // open request.
  const std::string base = R"("channel": 0, "model": "/m.onnx", "print": {"vector": [0.1, 0.2]})";
  auto read = voices("{" + base + "}");
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, defaultVoices());
  EXPECT_TRUE(read->print.otherMicrophones.empty());

  // Voice numbers start at 1, so 0 and -4 are raised to it.
  for (const char* firstVoice : {"0", "-4", "1"}) {
    EXPECT_EQ(voices("{" + base + ", \"first_voice\": " + firstVoice + "}")->firstVoice, 1);
  }
  EXPECT_EQ(voices("{" + base + ", \"first_voice\": 3.0}")->firstVoice, 3);
  // The shell's number is unbounded; voice numbers count up from it and must not overflow.
  for (const char* firstVoice : {"1000000001", "9223372036854775807"}) {
    EXPECT_EQ(voices("{" + base + ", \"first_voice\": " + firstVoice + "}")->firstVoice,
              1'000'000'000);
  }

  // A whole 2.0 passes as a channel. -2.5e300 is beyond a float's range and becomes minus infinity
  // rather than dropping the print, and "high" is no number, so rejectThreshold keeps 0.3.
  // shortJoinThreshold, mergeThreshold and followSeconds are read from inside "print" but land on
  // the request itself.
  auto tuned = voices(R"({"channel": 2.0, "model": "m", "print": {"vector": [1, -2.5e300],
      "matchThreshold": 0.7, "rejectThreshold": "high", "youMargin": 2,
      "minLabelSeconds": 1, "maxLabelSeconds": 9.5, "shortJoinThreshold": 0.4,
      "mergeThreshold": 0.6, "followSeconds": 1.25}})");
  ASSERT_TRUE(tuned);
  EXPECT_EQ(tuned->channel, 2);
  EXPECT_EQ(tuned->print.vector, (std::vector<float>{1.0f, -INFINITY}));
  EXPECT_EQ(tuned->print.matchThreshold, 0.7f);
  EXPECT_EQ(tuned->print.rejectThreshold, 0.3f);
  EXPECT_EQ(tuned->print.youMargin, 2.0f);
  EXPECT_EQ(tuned->print.minLabelSeconds, 1.0);
  EXPECT_EQ(tuned->print.maxLabelSeconds, 9.5);
  EXPECT_EQ(tuned->shortJoinThreshold, 0.4f);
  EXPECT_EQ(tuned->mergeAt, 0.6f);
  EXPECT_EQ(tuned->followSeconds, 1.25);

  // Each text breaks one requirement: an object at the top, a whole-number channel, a non-empty
  // text as model, and a print object whose vector is a non-empty list of numbers only.
  const char* dropped[] = {
      R"([1])",
      R"({"model": "m", "print": {"vector": [0.1]}})",
      R"({"channel": 0.5, "model": "m", "print": {"vector": [0.1]}})",
      R"({"channel": 0, "model": "", "print": {"vector": [0.1]}})",
      R"({"channel": 0, "model": 3, "print": {"vector": [0.1]}})",
      R"({"channel": 0, "model": "m", "print": [0.1]})",
      R"({"channel": 0, "model": "m", "print": {"vector": []}})",
      R"({"channel": 0, "model": "m", "print": {"vector": [0.1, "0.2"]}})",
      R"({"channel": 0, "model": "m", "print": {}})",
  };
  for (const char* text : dropped) EXPECT_FALSE(voices(text)) << text;
  // A default-constructed json is null, which is dropped like any other non-object.
  EXPECT_FALSE(voicesRequestFromJSON(json()));

  // Faulty voices cost only the voices: the open request around them keeps its transcribe.
  OpenRequest withVoices =
      openRequestFromJSON(payload(R"({"transcribe": true, "voices": {)" + base + "}}"));
  EXPECT_TRUE(withVoices.transcribe);
  EXPECT_EQ(withVoices.voices, defaultVoices());
  OpenRequest badVoices =
      openRequestFromJSON(payload(R"({"transcribe": true, "voices": {"channel": 0}})"));
  EXPECT_TRUE(badVoices.transcribe);
  EXPECT_FALSE(badVoices.voices);
}

TEST(CommandPayloads, StartArguments) {
  struct Case {
    std::string payload;
    std::optional<StartArguments> expected;
  };
  // frame_ms is the one required field and must be a whole number that fits int64_t: 60.5, 1e300
  // and 18446744073709551615 give nothing, while INT64_MIN passes here. Modes match by exact case,
  // so "TEXT" falls back to audio, and a start_ms given as text falls back to 0.
  const Case cases[] = {
      {R"({"frame_ms": 60})", StartArguments{60, Mode::audio, 0, {}}},
      {R"({"frame_ms": 60, "mode": "TEXT"})", StartArguments{60, Mode::audio, 0, {}}},
      {R"({"frame_ms": 20.0, "mode": "text-keep", "start_ms": 4000, "start_seqs": {"1": 9}})",
       StartArguments{20, Mode::textKeepAudio, 4000, {{1, 9}}}},
      {R"({"frame_ms": 60, "mode": 1, "start_ms": "5"})", StartArguments{60, Mode::audio, 0, {}}},
      {R"({"mode": "text"})", std::nullopt},
      {R"({"frame_ms": 60.5})", std::nullopt},
      {R"({"frame_ms": 1e300})", std::nullopt},
      {R"({"frame_ms": 18446744073709551615})", std::nullopt},
      {R"({"frame_ms": -9223372036854775808})", StartArguments{INT64_MIN, Mode::audio, 0, {}}},
      {"{", std::nullopt},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(startArgumentsFromJSON(payload(text)), expected) << text;
  }
}

TEST(CommandPayloads, SequenceNumberMap) {
  struct Case {
    std::string json;
    StartSeqs expected;
  };
  // Keys are whole decimal numbers with at most one sign, so "+3" is channel 3, while "+-2", " 1"
  // and "1.0" are skipped, as is 9223372036854775808, one past int64_t. When several keys name the
  // same channel the largest number wins: 40, 7 and 12 give 40, and 5 and 70 give 70. Values are
  // not held to the wire's range here, so -3 and 99999999999 stay.
  const Case cases[] = {
      {R"({"0": 12, "1": 40, "x": 3, "2": "7"})", {{0, 12}, {1, 40}}},
      {R"([1, 2])", {}},
      {R"({"-1": 5, "+3": 6.0, "": 1, "+": 1, "-": 1, "1.0": 1, " 1": 1, "+-2": 1})",
       {{-1, 5}, {3, 6}}},
      {R"({"9223372036854775808": 1, "-9223372036854775808": 2})", {{INT64_MIN, 2}}},
      {R"({"1": 40, "+1": 7, "01": 12})", {{1, 40}}},
      {R"({"1": 5, "+1": 70})", {{1, 70}}},
      {R"({"0": -3, "1": 99999999999})", {{0, -3}, {1, 99999999999}}},
      {"null", {}},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(startSeqsFromJSON(json::parse(text)), expected) << text;
  }
}

TEST(CommandPayloads, SwitchMicrophoneArguments) {
  EXPECT_EQ(switchMicrophoneArgumentsFromJSON(payload("nonsense")), SwitchMicrophoneArguments{});
  SwitchMicrophoneArguments expected{"usb", 20000, {{0, 3}}};
  EXPECT_EQ(switchMicrophoneArgumentsFromJSON(
                payload(R"({"mic": "usb", "start_ms": 20000.0, "start_seqs": {"0": 3}})")),
            expected);
  // A null mic counts as none and 1.5 is not whole, so both fields keep their defaults.
  EXPECT_EQ(switchMicrophoneArgumentsFromJSON(payload(R"({"mic": null, "start_ms": 1.5})")),
            SwitchMicrophoneArguments{});
}

TEST(CommandPayloads, NumbersTheWireCannotCarryAreNamed) {
  // 4294967295, the largest unsigned 32-bit number, still passes. A start time of -40 passes too,
  // while a negative frame_ms or sequence number does not.
  EXPECT_EQ(wireProblem(StartArguments{60, Mode::audio, -40, {{0, 0}, {1, 4294967295}}}),
            std::nullopt);
  const std::pair<StartArguments, std::string> starts[] = {
      {{4294967296, Mode::audio, 0, {}},
       "the start command's frame_ms 4294967296 does not fit the started packet (0 to "
       "4294967295)"},
      {{-20, Mode::audio, 0, {}},
       "the start command's frame_ms -20 does not fit the started packet (0 to 4294967295)"},
      {{60, Mode::audio, 4294967296, {}},
       "the start command's start_ms 4294967296 is later than the wire's times go (4294967295 "
       "ms)"},
      {{60, Mode::audio, 0, {{1, -1}}},
       "the start command's start_seqs gives channel 1 the number -1; sequence numbers run from "
       "0 to 4294967295"},
  };
  for (const auto& [start, sentence] : starts) EXPECT_EQ(wireProblem(start), sentence);
  EXPECT_EQ(wireProblem(SwitchMicrophoneArguments{std::nullopt, 0, {{0, 4294967296}}}),
            "the switch-microphone command's start_seqs gives channel 0 the number 4294967296; "
            "sequence numbers run from 0 to 4294967295");
  EXPECT_EQ(wireProblem(SwitchMicrophoneArguments{std::nullopt, INT64_MAX, {}}),
            "the switch-microphone command's start_ms 9223372036854775807 is later than the "
            "wire's times go (4294967295 ms)");
}

TEST(CaptureModeTest, TextsAndBytes) {
  EXPECT_EQ(CaptureCommand::parseMode("text-keep"), Mode::textKeepAudio);
  EXPECT_EQ(CaptureCommand::parseMode("Audio"), std::nullopt);
  EXPECT_EQ(CaptureCommand::modeFromByte(1), Mode::text);
  EXPECT_EQ(CaptureCommand::modeFromByte(3), std::nullopt);
  // Each mode's text must parse back to the same mode, so modeText and parseMode cannot drift
  // apart.
  for (Mode mode : {Mode::audio, Mode::text, Mode::textKeepAudio}) {
    EXPECT_EQ(CaptureCommand::parseMode(CaptureCommand::modeText(mode)), mode);
  }
}

}  // namespace
}  // namespace brimlow
