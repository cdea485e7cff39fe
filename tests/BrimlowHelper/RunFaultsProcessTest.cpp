// Whole capture runs of the built helper when something around them fails: the shell stops
// reading, its input ends in the middle of a command, the resource bundle's speech model is
// missing or unreadable, the transcriber's model is missing or damaged, the voice model the
// shell names is no model. Each run ends on its own, in order, and says what happened.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "BLCapture/ResourceBundle.h"
#include "BrimlowHelper/WireOut.h"
#include "Platform/Speech/DecoderSettings.h"
#include "tests/BrimlowHelper/ChildProcess.h"
#include "tests/BrimlowHelper/HelperShell.h"
#include "tests/BrimlowHelper/PacketFile.h"

namespace brimlow {
namespace {

using namespace std::chrono_literals;
using testing::ChildProcess;
using testing::HelperShell;
using testing::LittleEndian;
using testing::Packet;
using testing::PacketFile;
using Kind = WireOut::Kind;
using nlohmann::json;
using Strings = std::vector<std::string>;
namespace fs = std::filesystem;

Strings texts(const std::vector<Packet>& packets, Kind kind) {
  Strings found;
  for (const Packet& packet : PacketFile::of(packets, kind)) {
    found.emplace_back(packet.payload.begin(), packet.payload.end());
  }
  return found;
}

void startSyntheticRun(HelperShell& shell) {
  shell.command(Wire::In::open, "{}");
  shell.command(Wire::In::start, R"({"frame_ms": 20})");
  shell.awaitCount(Kind::levels, 3);
}

TEST(RunFaults, ShellThatStopsReadingEndsTheRunPromptly) {
  HelperShell shell({"--source", "synthetic"});
  startSyntheticRun(shell);
  const auto closed = std::chrono::steady_clock::now();
  shell.closeOutput();  // its input stays open: only the failed writes can tell
  EXPECT_EQ(shell.awaitExit(), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - closed, 5s);  // the run quit, not the fallback
  EXPECT_EQ(shell.errText(), "");
}

TEST(RunFaults, InputEndingInsideACommandStopsInOrderWithNothingLost) {
  HelperShell shell({"--source", "synthetic"});
  startSyntheticRun(shell);
  const size_t before = shell.count();
  shell.command(Wire::In::ping);  // not whole: a ping needs eight bytes
  shell.closeInput();
  EXPECT_EQ(shell.awaitExit(), 0);
  std::vector<Packet> packets = shell.packets();
  ASSERT_GT(packets.size(), before);
  EXPECT_TRUE(testing::isKind(packets.back(), Kind::ended));
  EXPECT_EQ(texts(packets, Kind::ended), Strings{"the shell said quit"});
  EXPECT_TRUE(PacketFile::of(packets, Kind::pong).empty());
  std::map<uint8_t, uint32_t> next;
  for (const Packet& packet : PacketFile::of(packets, Kind::frame)) {
    testing::AudioFramePacket frame = testing::audioFramePacket(packet);
    EXPECT_EQ(frame.seq, next[frame.channel]++) << "channel " << int(frame.channel);
  }
  EXPECT_FALSE(next.empty());
}

// The helper, hard-linked into a folder of its own, finds whatever bundle that folder holds.
class HelperElsewhere {
 public:
  HelperElsewhere() {
    dir_ = fs::path(BRIMLOW_HELPER_PATH).parent_path() /
           ("faults-" + std::to_string(getpid()) + "-" + std::to_string(counter_++));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    std::error_code linked;
    fs::create_hard_link(BRIMLOW_HELPER_PATH, program(), linked);
    if (linked) fs::copy_file(BRIMLOW_HELPER_PATH, program());
  }
  ~HelperElsewhere() { fs::remove_all(dir_); }

  fs::path program() const { return dir_ / "BrimlowHelper"; }
  fs::path bundle() const { return dir_ / ResourceBundle::kBundleName; }

 private:
  static inline int counter_ = 0;
  fs::path dir_;
};

TEST(RunFaults, MissingOrUnreadableSpeechModelRunsOnTheEnergyGate) {
  enum class Bundle { none, empty, garbage, truncated };
  for (Bundle kind : {Bundle::none, Bundle::empty, Bundle::garbage, Bundle::truncated}) {
    SCOPED_TRACE(static_cast<int>(kind));
    HelperElsewhere helper;
    if (kind != Bundle::none) fs::create_directories(helper.bundle());
    const fs::path model = helper.bundle() / "silero_vad.onnx";
    if (kind == Bundle::garbage) std::ofstream(model) << "not a model at all";
    if (kind == Bundle::truncated) {
      fs::copy_file(fs::path(BRIMLOW_BUNDLE_DIR) / "silero_vad.onnx", model);
      fs::resize_file(model, fs::file_size(model) / 2);
    }
    ChildProcess run({helper.program(), "capture", "--source", "synthetic", "--frame-ms", "20",
                      "--seconds", "1"});
    ASSERT_EQ(run.awaitExit(HelperShell::kBound), 0);
    std::vector<Packet> packets = testing::splitFrames(run.out());
    auto started = PacketFile::of(packets, Kind::started);
    ASSERT_EQ(started.size(), 1u);
    LittleEndian fields(started[0].payload);
    fields.u64();
    fields.u32();
    fields.u8();
    fields.u8();
    EXPECT_EQ(fields.u8(), 0);  // no speech model
    Strings logs = texts(packets, Kind::log);
    EXPECT_NE(std::find(logs.begin(), logs.end(),
                        "speech model (Silero): not found; the gate uses the energy rule"),
              logs.end());
    EXPECT_FALSE(PacketFile::of(packets, Kind::frame).empty());
    EXPECT_EQ(texts(packets, Kind::ended), Strings{"1 s are up"});
    EXPECT_EQ(run.errText(), "");
  }
}

// A folder of the test's own, removed with everything in it.
class Folder {
 public:
  explicit Folder(const std::string& name) {
    path_ = fs::temp_directory_path() / (name + "-" + std::to_string(getpid()));
    fs::remove_all(path_);
    fs::create_directories(path_);
  }
  ~Folder() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// The open's answer: its JSON after the clock.
json openedAfter(HelperShell& shell, size_t from) {
  const size_t opened = shell.awaitKind(Kind::opened, from);
  return testing::clockedJSON(shell.packets().at(opened));
}

TEST(RunFaults, TranscriberModelMissingOrDamagedLeavesTheAudioModeWorking) {
  const fs::path debian = speech::DecoderSettings::kDebianFolder;
  if (!speech::DecoderSettings{}.modelReadable()) GTEST_SKIP() << "no pocketsphinx model";
  const std::string damaged =
      "The speech recogniser could not load its English model. Install the Debian package "
      "pocketsphinx-en-us.";
  const struct {
    const char* name;
    const char* cutShort;  // the model with this file cut to half; none: no model at all
    std::string opened;    // the open's sentence
    std::string failed;    // why a start in text mode failed
  } cases[] = {
      {"no model", nullptr,
       "this computer cannot transcribe yet: the speech model is not installed (Debian "
       "package pocketsphinx-en-us)",
       "this computer cannot transcribe yet: the speech model is not installed (Debian "
       "package pocketsphinx-en-us)"},
      {"damaged model", "en-us/means",
       "this computer cannot transcribe: the transcriber did not start: " + damaged, damaged},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Folder model("faults-model");
    if (c.cutShort) {
      // Links to Debian's files, all but the one cut short.
      fs::create_directories(model.path() / "en-us");
      for (const auto& entry : fs::recursive_directory_iterator(debian)) {
        const fs::path relative = fs::relative(entry.path(), debian);
        if (entry.is_regular_file() && relative != c.cutShort) {
          fs::create_symlink(entry.path(), model.path() / relative);
        }
      }
      fs::copy_file(debian / c.cutShort, model.path() / c.cutShort);
      fs::resize_file(model.path() / c.cutShort, fs::file_size(debian / c.cutShort) / 2);
    }
    HelperShell shell({"--source", "synthetic"},
                      {"BRIMLOW_SPEECH_MODEL_DIR=" + model.path().string()});
    shell.command(Wire::In::open, R"({"transcribe": true})");
    json opened = openedAfter(shell, 0);
    EXPECT_EQ(opened["transcribes"], false);
    EXPECT_EQ(opened["transcriber"], c.opened);

    // Text needs the transcriber: the start fails and says why.
    size_t from = shell.count();
    shell.command(Wire::In::start, R"({"frame_ms": 20, "mode": "text"})");
    const size_t failed = shell.awaitKind(Kind::ended, from);
    EXPECT_EQ(testing::text(shell.packets().at(failed)), "failed: " + c.failed);

    // The audio mode does not.
    from = shell.count();
    shell.command(Wire::In::open, R"({"transcribe": true})");
    openedAfter(shell, from);
    shell.command(Wire::In::start, R"({"frame_ms": 20})");
    shell.awaitCount(Kind::frame, 5, from);
    EXPECT_EQ(shell.quit(), 0);
    EXPECT_EQ(texts(shell.packets(), Kind::ended).back(), "the shell said quit");
    EXPECT_EQ(shell.errText(), "");
  }
}

TEST(RunFaults, VoiceModelPathThatHoldsNoModelLeavesTheLinesUnmarked) {
  if (!speech::DecoderSettings{}.modelReadable()) GTEST_SKIP() << "no pocketsphinx model";
  Folder folder("faults-voices");
  const fs::path fifo = folder.path() / "fifo.onnx", cut = folder.path() / "cut.onnx";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);  // nobody ever writes to it
  fs::copy_file(fs::path(BRIMLOW_BUNDLE_DIR) / "silero_vad.onnx", cut);
  fs::resize_file(cut, fs::file_size(cut) / 2);

  HelperShell shell({"--source", "synthetic"});
  for (const fs::path& path : {fifo, folder.path(), cut}) {
    SCOPED_TRACE(path);
    const size_t from = shell.count();
    json voices = {{"channel", 0}, {"model", path.string()}, {"print", {{"vector", {0.6, 0.8}}}}};
    shell.command(Wire::In::open, json{{"transcribe", true}, {"voices", voices}}.dump());
    json opened = openedAfter(shell, from);
    EXPECT_EQ(opened["transcribes"], true);
    EXPECT_EQ(opened["labels_by_voice"], json::array());
    EXPECT_EQ(opened["transcriber"],
              "pocketsphinx on both channels; the microphone's lines not "
              "marked by voice (the voice model would not load)");
    shell.command(Wire::In::stop);  // the next open needs this one closed
    shell.awaitKind(Kind::ended, from);
  }
  Strings logs = shell.logs();
  EXPECT_EQ(std::count(logs.begin(), logs.end(), "voice: the voice model loaded"), 0);
  EXPECT_EQ(shell.quit(), 0);
  EXPECT_EQ(shell.errText(), "");
}

}  // namespace
}  // namespace brimlow
