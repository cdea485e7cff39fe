// A WireOut over an anonymous in-memory file with a fixed clock, so in-process tests can read
// back every packet written, in order, without a reader that could fall behind.
//
//   PacketFile file;
//   service.handle(...);               // writes through file.out()
//   for (auto& packet : file.packets()) ...
//   auto texts = file.texts(WireOut::Kind::log);
//   auto names = PacketFile::kinds(otherPackets);   // the same reading of packets from elsewhere
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "BrimlowHelper/WireOut.h"
#include "tests/BrimlowHelper/PacketReading.h"
#include "tests/Support/KeptForever.h"

namespace brimlow::testing {

class PacketFile {
 public:
  static constexpr uint64_t kClock = 77;

  // The writer and its file are never released: process-wide log hooks set during a run may
  // still point at the writer after the test.
  PacketFile()
      : fd_(memfd_create("packets", 0)),
        out_(fixtures::keptForever<WireOut>(fd_, [] { return kClock; })) {}

  WireOut& out() { return out_; }

  std::vector<Packet> packets() const {
    std::vector<uint8_t> bytes(static_cast<size_t>(lseek(fd_, 0, SEEK_END)));
    if (pread(fd_, bytes.data(), bytes.size(), 0) != static_cast<ssize_t>(bytes.size())) return {};
    return splitFrames(bytes);
  }

  // The packets of one kind, from the `from`th packet on.
  std::vector<Packet> of(WireOut::Kind kind, size_t from = 0) const {
    return of(packets(), kind, from);
  }
  static std::vector<Packet> of(const std::vector<Packet>& all, WireOut::Kind kind,
                                size_t from = 0) {
    std::vector<Packet> found;
    for (size_t i = from; i < all.size(); ++i) {
      if (all[i].kind == static_cast<uint8_t>(kind)) found.push_back(all[i]);
    }
    return found;
  }

  // Texts of log or ended packets (the whole payload).
  std::vector<std::string> texts(WireOut::Kind kind, size_t from = 0) const {
    std::vector<std::string> found;
    for (auto& packet : of(kind, from)) {
      found.emplace_back(packet.payload.begin(), packet.payload.end());
    }
    return found;
  }

  size_t count() const { return packets().size(); }

  // The JSON after the clock of opened, line and voice-label packets.
  static nlohmann::json json(const Packet& packet) {
    return nlohmann::json::parse(packet.payload.begin() + 8, packet.payload.end());
  }

  // Readable one-word names of the packets since `from`, for checking order.
  std::vector<std::string> kinds(size_t from = 0) const { return kinds(packets(), from); }
  static std::vector<std::string> kinds(const std::vector<Packet>& all, size_t from = 0) {
    static const char* names[] = {"started",        "frame",
                                  "utteranceEnd",   "levels",
                                  "line",           "voiceLabel",
                                  "status",         "log",
                                  "pong",           "speaking",
                                  "ended",          "opened",
                                  "report",         "sustainedSpeech",
                                  "relayFrame",     "relayFinish",
                                  "askTranscribed", "words"};
    std::vector<std::string> found;
    for (size_t i = from; i < all.size(); ++i) found.push_back(names[all[i].kind]);
    return found;
  }

 private:
  int fd_;
  WireOut& out_;
};

}  // namespace brimlow::testing
