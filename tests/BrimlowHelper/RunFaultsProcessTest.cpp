// Whole capture runs of the built helper when something around them fails: the shell stops
// reading, its input ends in the middle of a command, the resource bundle's speech model is
// missing or unreadable. Each run ends on its own, in order, and says what happened.
#include <gtest/gtest.h>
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
  fs::path bundle() const { return dir_ / ResourceBundle::bundleName; }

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

}  // namespace
}  // namespace brimlow
