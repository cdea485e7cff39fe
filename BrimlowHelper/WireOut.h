// The process's one writer of framed packets on standard output. Every packet leaves whole,
// in one piece, however many threads send at once:
//
//   WireOut out;                       // made once at start-up, kept until exit
//   out.log("capture: ready");
//   out.sendFrame(frame);
//
// Frame: u32 length (1 + payload), u8 code (kind + 1), payload; little-endian throughout.
// A builder whose values do not fit the packet's fields sends nothing and answers false, so
// no malformed packet ever reaches the wire. Once standard output is gone (the shell closed
// it), every later send answers false without writing, and the broken hook runs once.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "BLCapture/Core/EncodedFrame.h"

namespace brimlow {

class WireOut {
 public:
  enum class Kind : uint8_t {
    started = 0,
    frame = 1,
    utteranceEnd = 2,
    levels = 3,
    line = 4,
    voiceLabel = 5,
    status = 6,
    log = 7,
    pong = 8,
    speaking = 9,
    ended = 10,
    opened = 11,
    report = 12,
    sustainedSpeech = 13,
    relayFrame = 14,
    relayFinish = 15,
    askTranscribed = 16,
    words = 17,
  };

  struct Counts {
    int64_t packets = 0;  // frame packets written
    int64_t lines = 0;    // line packets written
  };

  using RawClock = std::function<uint64_t()>;

  // Standard output and the raw monotonic clock unless told otherwise.
  WireOut();
  WireOut(int fd, RawClock clock);
  WireOut(const WireOut&) = delete;
  WireOut& operator=(const WireOut&) = delete;

  bool send(Kind kind, std::span<const uint8_t> payload);

  bool sendStarted(int64_t frameMs, uint8_t format, uint8_t mode, bool speechDetectorLoaded);
  bool sendFrame(const EncodedFrame& frame);
  bool sendUtteranceEnd(int64_t channel, int64_t seq, int64_t t);
  bool sendLevels(const std::map<int64_t, float>& levels);
  bool sendJSON(const nlohmann::json& object, Kind kind);
  bool sendStatus(uint64_t residentBytes, uint64_t footprintBytes, double cpuSeconds);
  bool log(std::string_view text);
  bool sendPong(std::span<const uint8_t> ping);
  bool sendSpeaking(int64_t channel, int64_t t, const std::string& text,
                    const std::optional<std::string>& speaker);
  bool sendEnded(std::string_view reason);
  bool sendReport(std::string_view text);
  bool sendSustainedSpeech(int64_t channel, int64_t ms);
  bool sendRelayFrame(int64_t channel, int64_t t, std::span<const float> samples, bool speech);
  bool sendRelayFinish(int64_t channel);
  bool sendAskTranscribed();
  bool sendWords(int64_t channel, int64_t t, const std::string& text, bool quiet,
                 const std::optional<std::string>& speaker);

  Counts counts() const;
  // True once a write failed for good; nothing is written after that.
  bool broken() const;
  // Runs once, on the thread whose write failed first, outside the lock; it must not block.
  // Set it before anything is sent.
  void onBroken(std::function<void()> hook);

  // 1 for "you", 2 for "them", 0 for anything else or none.
  static uint8_t who(const std::optional<std::string>& speaker);

 private:
  class Packet;

  bool write(Kind kind, Packet& packet);

  mutable std::mutex lock_;
  const int fd_;
  const RawClock clock_;
  Counts counts_;
  bool broken_ = false;
  std::function<void()> onBroken_;
};

}  // namespace brimlow
