// Whole capture runs of the built executable, driven over pipes as the shell drives it: the
// shell-driven form with looping speech files, the one-shot form, refused commands, the end of
// input, and the real devices against the private sound server of scripts/pulse-rig.sh.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <opus.h>
#include <sndfile.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "BLCapture/Core/CaptureError.h"
#include "BrimlowHelper/WireOut.h"
#include "Support/PrivateRig.h"
#include "Support/RigDevices.h"
#include "Support/RigLock.h"
#include "Support/SpeechFixtures.h"
#include "tests/BrimlowHelper/ChildProcess.h"
#include "tests/BrimlowHelper/PacketFile.h"

namespace brimlow {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::ChildProcess;
using testing::LittleEndian;
using testing::Packet;
using testing::PacketFile;
using Kind = WireOut::Kind;
using Strings = std::vector<std::string>;

// Deadlines only reached when something is broken; generous for sanitizer builds.
constexpr auto kBound = 60s;

// One audio packet as read off the wire: its channel, its running number there, its time in
// milliseconds and the encoded audio.
struct Frame {
  int channel;
  uint32_t seq, t;
  std::vector<uint8_t> opus;
};

// Marks where an utterance stopped. Its number is that of a frame on the same channel, and its
// time is not before that frame's.
struct UtteranceEnd {
  int channel;
  uint32_t seq, t;
};

// Reads a payload as text after leaving out `skip` leading bytes, and the payload must be at least
// that long. Log and ended packets are text from the first byte; opened and report packets have
// eight bytes ahead of theirs.
std::string text(const Packet& packet, size_t skip = 0) {
  return std::string(packet.payload.begin() + skip, packet.payload.end());
}

// One run of the helper with the shell's side of the protocol.
class Shell {
 public:
  explicit Shell(std::vector<std::string> arguments) : helper_(withProgram(std::move(arguments))) {}

  // Writes the code, the payload's length in two bytes with the low one first, then the payload.
  // An open with "{}" goes out as 5, 2, 0 and the two braces. The length field holds at most
  // 65535.
  void send(uint8_t code, const std::string& payload) {
    std::vector<uint8_t> frame{code, static_cast<uint8_t>(payload.size()),
                               static_cast<uint8_t>(payload.size() >> 8)};
    frame.insert(frame.end(), payload.begin(), payload.end());
    helper_.write(frame);
  }
  void open(const std::string& json = "{}") { send(5, json); }
  void start(const std::string& json) { send(6, json); }
  void switchMicrophone() { send(7, "{}"); }
  void quit() { send(8, ""); }
  // Stop, pause and resume are a lone code byte with no length after it, so they bypass send().
  // Quit does carry a length, which is zero.
  void stop() { helper_.write({2}); }
  void pause() { helper_.write({3}); }
  void resume() { helper_.write({4}); }
  // The code is followed directly by eight fixed bytes, again without a length.
  void ping() { helper_.write({1, 1, 2, 3, 4, 5, 6, 7, 8}); }
  void closeInput() { helper_.closeInput(); }

  // Reads until `done` holds for the packets so far; false at the deadline or end of output.
  bool awaitUntil(const std::function<bool(const Shell&)>& done,
                  ChildProcess::Clock::duration within = kBound) {
    auto deadline = ChildProcess::Clock::now() + within;
    size_t seen = 0;
    // The condition is tested before the first wait, so one that already holds returns at once,
    // even with no time left to wait.
    while (!done(*this)) {
      auto now = ChildProcess::Clock::now();
      if (now >= deadline) return false;
      // Waits for one packet more than last seen, in slices of at most 200 ms, so that a helper
      // that has exited is noticed long before a deadline of a minute.
      auto all = helper_.awaitPackets(
          seen + 1, std::min<ChildProcess::Clock::duration>(deadline - now, 200ms));
      // The optional itself is tested, so exit code 0 counts as exited too. The condition gets one
      // last look, because the final packets may have arrived between the test above and the exit.
      if (all.size() == seen && helper_.awaitExit(0s)) return done(*this);
      seen = all.size();
    }
    return true;
  }
  bool awaitCount(Kind kind, size_t count, ChildProcess::Clock::duration within = kBound) {
    return awaitUntil([&](const Shell& shell) { return shell.of(kind).size() >= count; }, within);
  }
  std::optional<int> awaitExit(ChildProcess::Clock::duration within = kBound) {
    return helper_.awaitExit(within);
  }

  // Splits all the output so far again on every call, and the accessors below build on it. Two
  // calls in a row may therefore see different packets, so a test that compares counts must take
  // them in a deliberate order.
  std::vector<Packet> packets() const { return testing::splitFrames(helper_.out()); }
  std::vector<Packet> of(Kind kind) const { return PacketFile::of(packets(), kind); }
  Strings texts(Kind kind) const {
    Strings found;
    for (auto& packet : of(kind)) found.push_back(text(packet));
    return found;
  }
  Strings ended() const { return texts(Kind::ended); }
  bool hasLog(const std::string& prefix) const {
    Strings all = logs();
    return std::any_of(all.begin(), all.end(),
                       [&](const std::string& line) { return line.rfind(prefix, 0) == 0; });
  }
  Strings logs() const { return texts(Kind::log); }
  // Answers for the first opened packet, even if later ones report another microphone. Without any
  // it is a JSON null, in which looking up a key finds null as well, so wait for the packet before
  // checking a field.
  json opened() const {
    auto opened = of(Kind::opened);
    return opened.empty() ? json() : json::parse(text(opened.front(), 8));
  }
  std::vector<Frame> frames(int channel) const {
    std::vector<Frame> found;
    for (auto& packet : of(Kind::frame)) {
      LittleEndian in(packet.payload);
      // Braces make the reads run from left to right, which the wire order depends on; the same
      // reads as function arguments could run in any order.
      Frame frame{in.u8(), in.u32(), in.u32(), {}};
      // Eight bytes that these tests do not use. They must still be read, since the two-byte audio
      // length and the audio itself come after them.
      in.u64();
      frame.opus = in.bytes(in.u16());
      if (frame.channel == channel) found.push_back(std::move(frame));
    }
    return found;
  }
  std::vector<UtteranceEnd> utteranceEnds(int channel) const {
    std::vector<UtteranceEnd> found;
    for (auto& packet : of(Kind::utteranceEnd)) {
      LittleEndian in(packet.payload);
      UtteranceEnd end{in.u8(), in.u32(), in.u32()};
      if (end.channel == channel) found.push_back(end);
    }
    return found;
  }
  // Names of the packets from the `from`th on.
  Strings kinds(size_t from = 0) const { return PacketFile::kinds(packets(), from); }
  size_t count() const { return packets().size(); }
  std::string errText() const { return helper_.errText(); }

 private:
  // Static because it runs while the child process member is still being built. The program's path
  // has to come first in the list.
  static std::vector<std::string> withProgram(std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), BRIMLOW_HELPER_PATH);
    return arguments;
  }

  ChildProcess helper_;
};

// Speech followed by a stretch of silence, as a 48 kHz WAV the helper can loop: every pass
// gives at least one utterance and its end.
std::string speechWithPause(const std::string& words, const std::string& voice) {
  auto path = fixtures::fixtureDirectory() / ("pause-" + voice + ".wav");
  // A file from an earlier call or run is used again, which saves the synthesis.
  if (std::filesystem::exists(path)) return path;
  std::vector<float> samples = fixtures::speechSamples(fixtures::flite(words, voice));
  // Adds 72000 zero samples, which is 1.5 s at 48 kHz: the gap that lets an utterance end before
  // the file loops.
  samples.resize(samples.size() + 48000 * 3 / 2, 0.0f);
  SF_INFO info{};
  info.samplerate = 48000;
  info.channels = 1;
  info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
  // Written under another name and renamed when complete, so the check for an existing file cannot
  // find a half-written one.
  auto temporary = path.string() + ".part";
  SNDFILE* file = sf_open(temporary.c_str(), SFM_WRITE, &info);
  sf_writef_float(file, samples.data(), static_cast<sf_count_t>(samples.size()));
  sf_close(file);
  std::filesystem::rename(temporary, path);
  return path;
}

// Every frame decodes to `frameMs` of audio; answers the loudest frame's RMS.
float decodeAll(const std::vector<Frame>& frames, int frameMs) {
  int error = 0;
  // One decoder serves the whole list because Opus carries state from frame to frame. Pass the
  // frames of a single channel, in order.
  OpusDecoder* decoder = opus_decoder_create(48000, 1, &error);
  EXPECT_EQ(error, OPUS_OK);
  float loudest = 0;
  // Room for 5760 samples, or 120 ms at 48 kHz, the longest audio an Opus packet can hold.
  std::vector<float> pcm(5760);
  for (const Frame& frame : frames) {
    int samples =
        opus_decode_float(decoder, frame.opus.data(), static_cast<opus_int32>(frame.opus.size()),
                          pcm.data(), static_cast<int>(pcm.size()), 0);
    // There are 48 samples to a millisecond, so a 20 ms frame gives 960 and a 60 ms frame 2880.
    EXPECT_EQ(samples, frameMs * 48) << "frame " << frame.seq;
    double sum = 0;
    // A failed decode returns a negative number. It is clamped to zero here and left out of the
    // loudness below, so the failure shows up just once, in the check above.
    for (int i = 0; i < std::max(samples, 0); ++i) sum += double(pcm[i]) * pcm[i];
    if (samples > 0) loudest = std::max(loudest, float(std::sqrt(sum / samples)));
  }
  opus_decoder_destroy(decoder);
  return loudest;
}

// Numbers run on by one from `first`; times rise in whole gate frames.
void expectNumbered(const std::vector<Frame>& frames, uint32_t first) {
  // A failed ASSERT leaves this function but not its caller, which carries on with its own checks.
  ASSERT_FALSE(frames.empty());
  EXPECT_EQ(frames.front().seq, first);
  for (size_t i = 1; i < frames.size(); ++i) {
    EXPECT_EQ(frames[i].seq, frames[i - 1].seq + 1);
    // Times have to rise but may jump by more than one frame, since silence between utterances is
    // not sent; the numbers have no such gaps.
    EXPECT_GT(frames[i].t, frames[i - 1].t);
    EXPECT_EQ(frames[i].t % 20, 0u);
  }
}

class CaptureProcess : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override {
    // Skipping in SetUp keeps the test body from running at all.
    if (!fixtures::speechToolsAvailable()) GTEST_SKIP() << "no speech synthesiser";
  }
};

TEST_P(CaptureProcess, ShellDrivenRunInTheAudioMode) {
  const int frameMs = GetParam();
  const std::string speech = speechWithPause("we will meet again on monday at noon", "slt");
  Shell shell({"capture", "--source", "file:" + speech});
  shell.ping();
  shell.open();
  // The fields of the opened packet are read below, so it has to be there first. The ping went out
  // before the open, so its pong is expected by now too.
  ASSERT_TRUE(shell.awaitCount(Kind::opened, 1));
  EXPECT_EQ(shell.of(Kind::pong).size(), 1u);
  const std::string name = std::filesystem::path(speech).filename();
  EXPECT_EQ(shell.opened()["microphone"], nullptr);
  EXPECT_EQ(shell.opened()["description"].get<std::string>().rfind(name + " (", 0), 0u);

  // Channel 0 is told to number from 100 and channel 1 is left out, so it starts at 0. The times
  // of both begin at 1000 ms or later.
  shell.start(R"({"frame_ms": )" + std::to_string(frameMs) +
              R"(, "start_ms": 1000, "start_seqs": {"0": 100}})");
  // Waits for the log line instead of the started packet, because both the packet and the earlier
  // log lines are checked next.
  ASSERT_TRUE(shell.awaitUntil([](const Shell& s) { return s.hasLog("capture: started, "); }));
  // Kept in a local so that the payload lives as long as the reader on it.
  const Packet startedPacket = shell.of(Kind::started)[0];
  LittleEndian started(startedPacket.payload);
  started.u64();
  EXPECT_EQ(started.u32(), uint32_t(frameMs));
  EXPECT_EQ(started.u8(), 2);
  EXPECT_EQ(started.u8(), 0);
  EXPECT_EQ(started.u8(), 1);  // the bundle's speech model
  Strings logs = shell.logs();
  EXPECT_NE(std::find(logs.begin(), logs.end(), "speech model (Silero): loaded"), logs.end());
  EXPECT_NE(std::find(logs.begin(), logs.end(),
                      "capture: started, " + shell.opened()["description"].get<std::string>() +
                          ", mode audio, frame " + std::to_string(frameMs) + " ms, from 1000 ms"),
            logs.end());

  // Speech on both channels, its ends, levels and the five-second report.
  ASSERT_TRUE(shell.awaitUntil([](const Shell& s) {
    // Two utterance ends and a report are needed before any counting. The report is the slowest to
    // come, which is why at least 40 levels packets can be expected after it.
    return !s.utteranceEnds(0).empty() && !s.utteranceEnds(1).empty() &&
           !s.of(Kind::report).empty();
  })) << ::testing::PrintToString(shell.kinds());
  EXPECT_GE(shell.of(Kind::levels).size(), 40u);
  for (int channel : {0, 1}) {
    auto frames = shell.frames(channel);
    expectNumbered(frames, channel == 0 ? 100 : 0);
    EXPECT_GE(frames.front().t, 1000u);
    // The floor on the loudest frame shows that sound came through the encoder; silence would
    // decode to the right length just as well.
    EXPECT_GT(decodeAll(frames, frameMs), 0.005f);
    // An utterance end carries the number of the utterance's last packet.
    for (const UtteranceEnd& end : shell.utteranceEnds(channel)) {
      EXPECT_TRUE(std::any_of(frames.begin(), frames.end(),
                              [&](const Frame& f) { return f.seq == end.seq && f.t <= end.t; }));
    }
  }
  std::string report = text(shell.of(Kind::report)[0], 8);
  EXPECT_NE(report.find("mixed: "), std::string::npos) << report;
  EXPECT_NE(report.find("them: "), std::string::npos) << report;

  // Paused: levels go on, audio stops; resumed: audio comes again.
  shell.pause();
  // Levels packets serve as the clock here. The first 20 after the pause let frames already under
  // way arrive, then the frame count is taken, and it must be the same 20 levels later.
  const size_t levels = shell.of(Kind::levels).size();
  ASSERT_TRUE(shell.awaitCount(Kind::levels, levels + 20));
  const size_t framesWhilePaused = shell.of(Kind::frame).size();
  ASSERT_TRUE(shell.awaitCount(Kind::levels, levels + 40));
  EXPECT_EQ(shell.of(Kind::frame).size(), framesWhilePaused);
  shell.resume();
  ASSERT_TRUE(shell.awaitCount(Kind::frame, framesWhilePaused + 5));

  // Taken before the stop is sent, so the tail holds everything from the stop on, possibly with a
  // few packets that were still on their way.
  const size_t beforeStop = shell.count();
  shell.stop();
  ASSERT_TRUE(shell.awaitCount(Kind::ended, 1));
  Strings tail = shell.kinds(beforeStop);
  auto statusAt = std::find(tail.begin(), tail.end(), "status");
  ASSERT_NE(statusAt, tail.end());
  EXPECT_EQ(tail.back(), "ended");
  EXPECT_EQ(std::count(tail.begin(), tail.end(), "status"), 1);
  // Searches from the status to the end: a frame after it would be missing from the totals that
  // the status gives.
  EXPECT_EQ(std::find(statusAt, tail.end(), "frame"), tail.end());  // the audio ended first
  EXPECT_EQ(shell.ended(), Strings{"the shell said stop"});
  const Packet status = shell.of(Kind::status).back();
  // The fields have to be read in wire order. The first eight bytes are passed over, and the
  // sizes, the CPU time and the counts follow.
  LittleEndian stats(status.payload);
  stats.u64();
  EXPECT_GT(stats.u64(), 1u << 20);  // resident
  EXPECT_GT(stats.u64(), 0u);        // footprint
  EXPECT_GT(stats.f64(), 0.0);       // CPU seconds
  // The helper's own count of frames must match what arrived, so a frame lost on the way out would
  // show here.
  EXPECT_EQ(stats.u32(), shell.of(Kind::frame).size());
  EXPECT_EQ(stats.u32(), 0u);

  shell.quit();
  EXPECT_EQ(shell.awaitExit(10s), 0);
  // Quitting with no capture running ends the process without a second ended packet.
  EXPECT_EQ(shell.ended(), Strings{"the shell said stop"});  // nothing left to quit
  EXPECT_EQ(shell.errText(), "");
}

// The names come out as "20ms" and "60ms", so a failure tells which frame length it was.
INSTANTIATE_TEST_SUITE_P(FrameLengths, CaptureProcess, ::testing::Values(20, 60),
                         [](const auto& info) { return std::to_string(info.param) + "ms"; });

TEST(CaptureProcessCommands, RefusedAndFailedCommandsGetTheirEndedPackets) {
  // All commands are sent without waiting for answers. The helper takes them in order, so the list
  // of ended packets below can be matched to them one by one.
  Shell shell({"capture"});
  shell.start(R"({"frame_ms": 20})");
  shell.start(R"({"mode": "audio"})");
  shell.switchMicrophone();
  shell.pause();
  shell.resume();
  shell.stop();
  // Text that is not JSON still opens with the defaults, which is why the plain open after it is
  // refused as already running and why two opened packets are expected.
  shell.open("not json");
  shell.open();
  shell.stop();
  shell.open(R"({"transcribe": true})");
  // Opus has no 30 ms frame, so the encoder refuses it. The failed start also closes what was
  // open, and the next start, though valid, finds nothing open.
  shell.start(R"({"frame_ms": 30})");
  shell.start(R"({"frame_ms": 20})");
  shell.quit();
  EXPECT_EQ(shell.awaitExit(), 0);
  const std::string encoder = CaptureError::encoder(-1).description();
  // Pause and resume leave no entry, while the first stop gets its answer even with nothing open.
  // The final quit adds none, because the failed start had already ended things.
  EXPECT_EQ(shell.ended(),
            (Strings{"failed: nothing is open", "failed: the start command had no frame_ms",
                     "failed: The recording is not running.", "the shell said stop",
                     "failed: A recording is already running.", "the shell said stop",
                     "failed: " + encoder, "failed: nothing is open"}));
  auto opened = shell.of(Kind::opened);
  ASSERT_EQ(opened.size(), 2u);
  EXPECT_EQ(json::parse(text(opened[0], 8)),
            json::parse(R"({"microphone":null,"description":"made-up sound on both channels"})"));
  Strings logs = shell.logs();
  EXPECT_NE(std::find(logs.begin(), logs.end(), "capture: start failed: " + encoder), logs.end());
  EXPECT_TRUE(shell.of(Kind::started).empty());
  EXPECT_EQ(shell.errText(), "");
}

TEST(CaptureProcessCommands, EndOfInputStopsARunningCaptureAndEndsTheProcess) {
  Shell shell({"capture", "--source", "synthetic"});
  shell.open();
  shell.start(R"({"frame_ms": 20})");
  // A few levels packets prove that the capture is running before its input is closed.
  ASSERT_TRUE(shell.awaitCount(Kind::levels, 3));
  const size_t before = shell.count();
  auto closed = std::chrono::steady_clock::now();
  shell.closeInput();
  EXPECT_EQ(shell.awaitExit(), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - closed, 5s);  // not the 5 s end-of-input exit
  Strings tail = shell.kinds(before);
  ASSERT_FALSE(tail.empty());
  EXPECT_EQ(tail.back(), "ended");
  EXPECT_EQ(std::count(tail.begin(), tail.end(), "status"), 1);
  // The end of input is treated as a quit, so the ended packet gives the same reason.
  EXPECT_EQ(shell.ended(), Strings{"the shell said quit"});
}

// Two files, one per channel, run at once for 11 s: a status at 10 s and one at the stop.
TEST(CaptureProcessOneShot, TwoFilesStopAfterTheirSeconds) {
  if (!fixtures::speechToolsAvailable()) GTEST_SKIP() << "no speech synthesiser";
  const std::string mine = speechWithPause("the budget is due on friday", "slt");
  const std::string theirs = speechWithPause("can you hear me now", "awb");
  const auto began = std::chrono::steady_clock::now();
  // With a frame length on the command line the helper opens and starts by itself; no command is
  // sent in this test.
  Shell shell({"capture", "--source", "file:" + mine + "," + theirs, "--frame-ms", "60",
               "--seconds", "11.7"});
  EXPECT_EQ(shell.awaitExit(), 0);
  EXPECT_GE(std::chrono::steady_clock::now() - began, 11s);
  EXPECT_EQ(shell.opened()["description"],
            std::filesystem::path(mine).filename().string() + " as the microphone and " +
                std::filesystem::path(theirs).filename().string() + " as the computer's sound");
  EXPECT_EQ(shell.of(Kind::started).size(), 1u);
  EXPECT_EQ(shell.of(Kind::status).size(), 2u);
  // The fraction is dropped: 11.7 becomes 11, both in the text and in the least time checked
  // above.
  EXPECT_EQ(shell.ended(), Strings{"11 s are up"});
  EXPECT_EQ(shell.kinds().back(), "ended");
  for (int channel : {0, 1}) {
    auto frames = shell.frames(channel);
    expectNumbered(frames, 0);
    EXPECT_GT(decodeAll(frames, 60), 0.005f);
    EXPECT_FALSE(shell.utteranceEnds(channel).empty());
  }
  // A report comes every five seconds, so an 11 s run gives one at about 5 s and one at about 10
  // s.
  EXPECT_GE(shell.of(Kind::report).size(), 2u);
}

TEST(CaptureProcessOneShot, FailedOpenEndsTheRunAtOnce) {
  Shell shell({"capture", "--source", "file:/nonexistent/nothing.wav", "--frame-ms", "20"});
  EXPECT_EQ(shell.awaitExit(), 0);
  Strings ended = shell.ended();
  // The one-shot form goes on to its start after the failed open, and that start fails in turn:
  // hence two ended packets and still exit code 0.
  ASSERT_EQ(ended.size(), 2u);
  EXPECT_EQ(ended[0].rfind("failed: ", 0), 0u);
  EXPECT_EQ(ended[1], "failed: nothing is open");
  Strings logs = shell.logs();
  ASSERT_FALSE(logs.empty());
  // Cuts off the eight characters of "failed: ", leaving the reason, which the log has to repeat
  // word for word.
  EXPECT_EQ(logs[0], "capture: open failed: " + ended[0].substr(8));
}

// ---- Real devices against the private sound server

TEST(CaptureProcessDevices, SpeechIntoTheMicrophoneAndTheSpeakersReachesBothChannels) {
  if (!std::getenv("PULSE_SERVER")) GTEST_SKIP() << "no private sound server (scripts/test.sh)";
  if (!fixtures::speechToolsAvailable()) GTEST_SKIP() << "no speech synthesiser";
  fixtures::RigLock lock;
  const std::string mine = speechWithPause("please send me the slides after the call", "slt");
  const std::string theirs = speechWithPause("the numbers look good this quarter", "awb");
  Shell shell({"capture", "--source", "devices", "--frame-ms", "20"});
  ASSERT_TRUE(shell.awaitUntil([](const Shell& s) { return s.hasLog("capture: started, "); }))
      << ::testing::PrintToString(shell.logs());
  Strings logs = shell.logs();
  ASSERT_GE(logs.size(), 3u);
  EXPECT_EQ(logs[0], "microphone permission before the ask: authorized");
  EXPECT_EQ(logs[1], "microphone permission after the ask: authorized");
  EXPECT_EQ(logs[2].rfind("microphone: ", 0), 0u);
  EXPECT_NE(logs[2].find("(testmic)"), std::string::npos) << logs[2];
  EXPECT_EQ(shell.opened()["microphone"]["id"], "testmic");

  // Both players run in the background and the shell waits for them, so the two voices sound at
  // the same time and the call returns when both are done.
  const std::string play =
      "paplay -d micfeed " + mine + " & paplay -d speakers " + theirs + " & wait";
  for (int pass = 0; pass < 3; ++pass) ASSERT_EQ(std::system(play.c_str()), 0);
  // Echo figures are missing from some reports, so every report so far is searched until one has
  // them.
  ASSERT_TRUE(shell.awaitUntil(
      [](const Shell& s) {
        for (auto& report : s.of(Kind::report)) {
          if (text(report, 8).find("; echo: ") != std::string::npos) return true;
        }
        return false;
      },
      30s))
      << ::testing::PrintToString(shell.texts(Kind::report));
  shell.stop();
  // In the one-shot form a stop ends the process as well, so no quit is needed.
  EXPECT_EQ(shell.awaitExit(), 0);
  EXPECT_EQ(shell.ended(), Strings{"the shell said stop"});
  for (int channel : {0, 1}) {
    auto frames = shell.frames(channel);
    EXPECT_GE(frames.size(), 50u) << "channel " << channel;  // at least a second of speech
    if (!frames.empty()) {
      EXPECT_GT(decodeAll(frames, 20), 0.005f);
    }
    EXPECT_FALSE(shell.utteranceEnds(channel).empty()) << "channel " << channel;
  }
}

// The meter values of the levels packets from the `from`th on, both channels' in turn.
std::vector<float> meterValues(const Shell& shell, size_t from) {
  std::vector<float> values;
  auto levels = shell.of(Kind::levels);
  for (size_t i = from; i < levels.size(); ++i) {
    LittleEndian in(levels[i].payload);
    // Passes over the clock. A count follows, then for each meter one byte that is skipped and a
    // four-byte float.
    in.u64();
    for (int count = in.u8(); count > 0; --count) {
      in.u8();
      values.push_back(in.f32());
    }
  }
  return values;
}

// The longest time between two levels packets from the `from`th on, by their clocks.
double largestLevelsGapSeconds(const Shell& shell, size_t from) {
  auto levels = shell.of(Kind::levels);
  double largest = 0;
  for (size_t i = from + 1; i < levels.size(); ++i) {
    const uint64_t before = LittleEndian(levels[i - 1].payload).u64();
    const uint64_t after = LittleEndian(levels[i].payload).u64();
    // The clocks are in nanoseconds. With fewer than two packets in range the loop does not run
    // and the answer is 0.
    largest = std::max(largest, double(after - before) / 1e9);
  }
  return largest;
}

// Log packets carry no clock: each is timed by the levels packet that follows it.
double secondsBetweenLogs(const Shell& shell, const std::string& first, const std::string& second) {
  std::optional<uint64_t> firstAt, secondAt;
  bool firstSeen = false, secondSeen = false;
  for (const Packet& packet : shell.packets()) {
    if (packet.kind == static_cast<uint8_t>(Kind::log)) {
      const std::string line = text(packet);
      firstSeen = firstSeen || line.rfind(first, 0) == 0;
      secondSeen = secondSeen || line.rfind(second, 0) == 0;
    } else if (packet.kind == static_cast<uint8_t>(Kind::levels)) {
      const uint64_t clock = LittleEndian(packet.payload).u64();
      // Stamped once, by the first levels packet after the line; later ones leave it alone.
      if (firstSeen && !firstAt) firstAt = clock;
      if (secondSeen && !secondAt) secondAt = clock;
    }
  }
  return firstAt && secondAt ? double(*secondAt - *firstAt) / 1e9 : -1;
}

// Looks for the text anywhere in a line, unlike hasLog(), so one call counts the lines of both
// "mic" and "tap".
size_t countLines(const Shell& shell, const std::string& part) {
  Strings logs = shell.logs();
  return size_t(std::count_if(logs.begin(), logs.end(), [&](const std::string& line) {
    return line.find(part) != std::string::npos;
  }));
}

// Each on a server of its own, so that killing it leaves the other rig tests alone.
TEST(CaptureProcessDevices, ARunCarriesOnThroughASoundServerRestart) {
  if (!std::getenv("PULSE_SERVER")) GTEST_SKIP() << "no private sound server (scripts/test.sh)";
  if (!fixtures::speechToolsAvailable()) GTEST_SKIP() << "no speech synthesiser";
  // Declared before the shell, so it is destroyed after it and the helper does not outlive its
  // server by accident.
  fixtures::PrivateRig rig;
  ASSERT_TRUE(rig.ok());
  const std::string mine = speechWithPause("please send me the slides after the call", "slt");
  const std::string theirs = speechWithPause("the numbers look good this quarter", "awb");
  const std::string play =
      "paplay -d micfeed " + mine + " & paplay -d speakers " + theirs + " & wait";
  Shell shell({"capture", "--source", "devices", "--frame-ms", "20"});
  ASSERT_TRUE(shell.awaitUntil([](const Shell& s) { return s.hasLog("capture: started, "); }));
  // Speech has to arrive on both channels before the kill, or the checks afterwards could not tell
  // a broken recovery from a run that never worked.
  ASSERT_EQ(std::system(play.c_str()), 0);
  ASSERT_TRUE(shell.awaitUntil(
      [](const Shell& s) { return s.frames(0).size() >= 10 && s.frames(1).size() >= 10; }));

  const size_t beforeKill = shell.of(Kind::levels).size();
  ASSERT_TRUE(rig.kill());
  // The loss is said when it happens, not when the server is back.
  ASSERT_TRUE(shell.awaitUntil(
      [](const Shell& s) {
        return s.hasLog("mic: the recording stopped (") && s.hasLog("tap: the recording stopped (");
      },
      3s));
  // While the server is away both meters read 0, never a frozen value.
  const size_t away = shell.of(Kind::levels).size();
  ASSERT_TRUE(shell.awaitCount(Kind::levels, away + 15));
  // The first five packets are left as time for the meters to fall. At least ten remain, so the
  // check below has values to look at.
  std::vector<float> meters = meterValues(shell, away + 5);
  EXPECT_EQ(std::count(meters.begin(), meters.end(), 0.0f), ptrdiff_t(meters.size()))
      << ::testing::PrintToString(meters);

  ASSERT_TRUE(rig.restart());
  // Back within a second of the server answering, and the line says how long it was away.
  ASSERT_TRUE(shell.awaitUntil(
      [](const Shell& s) {
        return s.hasLog("mic: the recording is back after ") &&
               s.hasLog("tap: the recording is back after ");
      },
      1s));
  for (const char* who : {"mic", "tap"}) {
    const std::string back = std::string(who) + ": the recording is back after ";
    const double awaySeconds =
        secondsBetweenLogs(shell, std::string(who) + ": the recording stopped (", back);
    for (const std::string& line : shell.logs()) {
      if (line.rfind(back, 0) != 0) continue;
      // stod reads the number right after the prefix and stops at whatever follows it. The 0.3 s
      // allows for the timing by levels packets, which is a little late at each end.
      EXPECT_NEAR(std::stod(line.substr(back.size())), awaySeconds, 0.3) << line;
    }
  }
  // The levels kept their pace throughout.
  EXPECT_LT(largestLevelsGapSeconds(shell, beforeKill), 0.5);
  // Counted after the recordings are back, so the ten new frames asked for on each channel must
  // come from the second playing.
  const size_t mineBefore = shell.frames(0).size(), theirsBefore = shell.frames(1).size();
  ASSERT_EQ(std::system(play.c_str()), 0);
  ASSERT_TRUE(shell.awaitUntil([&](const Shell& s) {
    return s.frames(0).size() >= mineBefore + 10 && s.frames(1).size() >= theirsBefore + 10;
  }));
  shell.stop();
  EXPECT_EQ(shell.awaitExit(), 0);
  EXPECT_EQ(shell.ended(), Strings{"the shell said stop"});
  // The numbers start at 0 and have no gap or restart, although the recordings were lost in
  // between.
  for (int channel : {0, 1}) expectNumbered(shell.frames(channel), 0);
  // One line for the microphone and one for the computer's sound: the loss is reported once each,
  // not on every attempt to reconnect.
  EXPECT_EQ(countLines(shell, ": the recording stopped ("), 2u);
  EXPECT_EQ(countLines(shell, ": the recording is back after "), 2u);
}

// The chosen microphone is unplugged and plugged back: the shell is told each time which
// device records, and channel 0's numbers run on through both moves.
TEST(CaptureProcessDevices, AChosenMicrophoneThatGoesAndComesBackIsNamedToTheShell) {
  if (!std::getenv("PULSE_SERVER")) GTEST_SKIP() << "no private sound server (scripts/test.sh)";
  if (!fixtures::speechToolsAvailable()) GTEST_SKIP() << "no speech synthesiser";
  fixtures::PrivateRig rig;
  ASSERT_TRUE(rig.ok());
  fixtures::loadSink("headfeed", 1);
  // Kept as text because the same module is loaded again later to plug the microphone back in.
  const std::string headsetModule = fixtures::microphoneModule("headsetmic", "headfeed");
  std::string headset = fixtures::loadModule(headsetModule);
  const std::string mine = speechWithPause("please send me the slides after the call", "slt");
  auto speakInto = [&](const std::string& sink, Shell& shell) {
    // Counted before the playing starts, so frames sent during it are included. Ten new frames on
    // channel 0 prove that the device fed by this sink is the one recording.
    const size_t before = shell.frames(0).size();
    EXPECT_EQ(std::system(("paplay -d " + sink + " " + mine).c_str()), 0);
    EXPECT_TRUE(shell.awaitUntil([&](const Shell& s) { return s.frames(0).size() >= before + 10; }))
        << sink;
  };
  auto microphones = [](const Shell& shell) {
    Strings ids;
    for (const Packet& packet : shell.of(Kind::opened)) {
      json opened = json::parse(text(packet, 8));
      // The field may be absent, as when a microphone is first opened, and that reads as not
      // moved.
      ids.push_back(opened["microphone"]["id"].get<std::string>() +
                    (opened.value("moved", false) ? " moved" : ""));
    }
    return ids;
  };

  Shell shell({"capture", "--source", "devices"});
  shell.open(R"({"mic": "headsetmic"})");
  shell.start(R"({"frame_ms": 20})");
  ASSERT_TRUE(shell.awaitUntil([](const Shell& s) { return s.hasLog("capture: started, "); }));
  speakInto("headfeed", shell);

  // Unloading the module takes the microphone away. The second opened packet should then name the
  // fallback, and speech into its feed shows that it really records.
  ASSERT_EQ(std::system(("pactl unload-module " + headset).c_str()), 0);
  ASSERT_TRUE(shell.awaitCount(Kind::opened, 2, 5s)) << ::testing::PrintToString(shell.logs());
  speakInto("micfeed", shell);
  headset = fixtures::loadModule(headsetModule);
  ASSERT_TRUE(shell.awaitCount(Kind::opened, 3, 5s)) << ::testing::PrintToString(shell.logs());
  speakInto("headfeed", shell);
  shell.stop();
  ASSERT_TRUE(shell.awaitCount(Kind::ended, 1));
  shell.quit();
  EXPECT_EQ(shell.awaitExit(), 0);

  // The order tells the whole story: the chosen microphone, the move to the other one, and the
  // move back without any command from the shell.
  EXPECT_EQ(microphones(shell), (Strings{"headsetmic", "testmic moved", "headsetmic moved"}));
  EXPECT_EQ(json::parse(text(shell.of(Kind::opened)[1], 8))["switched"], true);
  EXPECT_EQ(countLines(shell, "(headsetmic) is gone; recording "), 1u);
  EXPECT_EQ(countLines(shell, "(headsetmic) in place of "), 1u);
  // A move does not restart the numbering, so the shell can treat the channel as one stream.
  expectNumbered(shell.frames(0), 0);
  EXPECT_EQ(shell.ended(), Strings{"the shell said stop"});
}

TEST(CaptureProcessDevices, ARunWhoseServerNeverReturnsStillAnswersTheShell) {
  if (!std::getenv("PULSE_SERVER")) GTEST_SKIP() << "no private sound server (scripts/test.sh)";
  fixtures::PrivateRig rig;
  ASSERT_TRUE(rig.ok());
  Shell shell({"capture", "--source", "devices", "--frame-ms", "20"});
  ASSERT_TRUE(shell.awaitUntil([](const Shell& s) { return s.hasLog("capture: started, "); }));
  ASSERT_TRUE(rig.kill());
  // Both losses have to be reported first, so that the ping and the quit reach a helper whose
  // recordings are already gone.
  ASSERT_TRUE(shell.awaitUntil([](const Shell& s) {
    return s.hasLog("mic: the recording stopped (") && s.hasLog("tap: the recording stopped (");
  }));
  shell.ping();
  ASSERT_TRUE(shell.awaitCount(Kind::pong, 1));
  shell.quit();
  EXPECT_EQ(shell.awaitExit(), 0);
  // The capture still counts as running without its server, so the quit ends it and gives the
  // reason.
  EXPECT_EQ(shell.ended(), Strings{"the shell said quit"});
}

}  // namespace
}  // namespace brimlow
