// The shell's side of a capture run against the built helper: sends commands down its
// standard input and reads its packets back, every wait bounded so a test fails rather than
// hangs.
//
//   HelperShell shell({"--source", "synthetic"});
//   shell.command(Wire::In::open, R"({"transcribe": true, "transcriber": "shell"})");
//   size_t opened = shell.awaitKind(WireOut::Kind::opened);
//   shell.command(Wire::In::stop);
//   shell.awaitEnded();
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "BrimlowHelper/Wire.h"
#include "BrimlowHelper/WireOut.h"
#include "tests/BrimlowHelper/ChildProcess.h"
#include "tests/BrimlowHelper/PacketReading.h"

namespace brimlow::testing {

using namespace std::chrono_literals;

struct RelayFramePacket {
  uint8_t channel = 0;
  uint32_t t = 0;
  std::vector<float> samples;
  bool speech = false;
};

struct AudioFramePacket {
  uint8_t channel = 0;
  uint32_t seq = 0;
  uint32_t t = 0;
};

inline bool isKind(const Packet& packet, WireOut::Kind kind) {
  return packet.kind == static_cast<uint8_t>(kind);
}

inline RelayFramePacket relayFramePacket(const Packet& packet) {
  LittleEndian in(packet.payload);
  RelayFramePacket frame;
  frame.channel = in.u8();
  frame.t = in.u32();
  in.u64();
  frame.samples.resize(in.u16());
  for (float& sample : frame.samples) sample = in.f32();
  frame.speech = in.u8() == 1;
  if (in.left() != 0) throw std::runtime_error("relay frame with bytes left over");
  return frame;
}

inline AudioFramePacket audioFramePacket(const Packet& packet) {
  LittleEndian in(packet.payload);
  AudioFramePacket frame;
  frame.channel = in.u8();
  frame.seq = in.u32();
  frame.t = in.u32();
  return frame;
}

inline uint8_t relayFinishChannel(const Packet& packet) {
  return LittleEndian(packet.payload).u8();
}

inline std::string text(const Packet& packet) {
  return std::string(packet.payload.begin(), packet.payload.end());
}

// The JSON after the clock of an opened packet.
inline nlohmann::json clockedJSON(const Packet& packet) {
  return nlohmann::json::parse(packet.payload.begin() + 8, packet.payload.end());
}

class HelperShell {
 public:
  static constexpr auto kBound = 20s;  // reached only when something is broken

  explicit HelperShell(std::vector<std::string> captureArguments,
                       const std::vector<std::string>& environment = {})
      : child_(argv(captureArguments), environment) {}

  void command(Wire::In in, const std::string& payload = "") {
    std::vector<uint8_t> bytes{static_cast<uint8_t>(in)};
    if (in != Wire::In::stop && in != Wire::In::pause && in != Wire::In::resume) {
      bytes.push_back(static_cast<uint8_t>(payload.size() & 0xFF));
      bytes.push_back(static_cast<uint8_t>(payload.size() >> 8));
      bytes.insert(bytes.end(), payload.begin(), payload.end());
    }
    child_.write(bytes);
  }

  void ping(const std::vector<uint8_t>& eight) {
    std::vector<uint8_t> bytes{static_cast<uint8_t>(Wire::In::ping)};
    bytes.insert(bytes.end(), eight.begin(), eight.end());
    child_.write(bytes);
  }

  // Index of the first packet at or after `from` that `matches`; throws at the bound.
  size_t await(const std::function<bool(const Packet&)>& matches, size_t from = 0,
               std::chrono::steady_clock::duration within = kBound) {
    auto deadline = std::chrono::steady_clock::now() + within;
    for (;;) {
      std::vector<Packet> all = packets();
      for (size_t i = from; i < all.size(); ++i) {
        if (matches(all[i])) return i;
      }
      auto left = deadline - std::chrono::steady_clock::now();
      if (left <= 0s)
        throw std::runtime_error("no such packet in time; stderr: " + child_.errText());
      child_.awaitPackets(all.size() + 1, left);
    }
  }

  size_t awaitKind(WireOut::Kind kind, size_t from = 0,
                   std::chrono::steady_clock::duration within = kBound) {
    return await([kind](const Packet& packet) { return isKind(packet, kind); }, from, within);
  }

  // Waits until `count` packets of `kind` have come since `from`.
  void awaitCount(WireOut::Kind kind, size_t count, size_t from = 0) {
    size_t seen = 0;
    await(
        [&](const Packet& packet) {
          if (isKind(packet, kind)) ++seen;
          return seen >= count;
        },
        from);
  }

  // The texts of the log packets since `from`.
  std::vector<std::string> logs(size_t from = 0) {
    std::vector<std::string> found;
    std::vector<Packet> all = packets();
    for (size_t i = from; i < all.size(); ++i) {
      if (isKind(all[i], WireOut::Kind::log)) found.push_back(text(all[i]));
    }
    return found;
  }

  std::vector<Packet> packets() { return splitFrames(child_.out()); }
  size_t count() { return packets().size(); }

  // Quits and waits for the exit code.
  std::optional<int> quit() {
    command(Wire::In::quit);
    child_.closeInput();
    return child_.awaitExit(kBound);
  }

  void closeInput() { child_.closeInput(); }
  void closeOutput() { child_.closeOutput(); }
  std::optional<int> awaitExit(std::chrono::steady_clock::duration within = kBound) {
    return child_.awaitExit(within);
  }

  std::string errText() const { return child_.errText(); }

 private:
  static std::vector<std::string> argv(const std::vector<std::string>& arguments) {
    std::vector<std::string> all{BRIMLOW_HELPER_PATH, "capture"};
    all.insert(all.end(), arguments.begin(), arguments.end());
    return all;
  }

  ChildProcess child_;
};

}  // namespace brimlow::testing
