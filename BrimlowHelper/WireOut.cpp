/*
 * Each sender checks its values, builds a packet in a buffer of its own and passes it to write,
 * which fills in the header and puts the frame out under the lock. That lock also guards the
 * counts, the broken flag and the hook. Since packets are built and stamped outside it, threads
 * wait for each other only while writing, and the clock values of two threads' packets can reach
 * the wire out of order.
 */
#include "BrimlowHelper/WireOut.h"

#include <unistd.h>

#include <algorithm>
#include <bit>
#include <nlohmann/json.hpp>
#include <vector>

#include "BLCapture/Transcription/WordsClip.h"
#include "BrimlowHelper/WholeWrite.h"
#include "BrimlowHelper/Wire.h"
#include "Platform/Clock/Clock.h"

namespace brimlow {
namespace {

constexpr size_t kHeader = 5;
constexpr uint8_t kClockWidth = 8;

// Times just below zero are sent as 0 instead of losing the packet; values too large are still
// refused by the range checks.
int64_t notBelowZero(int64_t value) {
  return std::max<int64_t>(value, 0);
}

}  // namespace

// One frame under construction: the five header bytes are kept free until the payload is done.
class WireOut::Packet {
 public:
  // The size only reserves memory; a wrong one costs a reallocation, not a malformed packet,
  // because seal measures what was really added.
  explicit Packet(size_t payloadSize) {
    bytes_.reserve(kHeader + payloadSize);
    bytes_.resize(kHeader);
  }

  Packet& u8(uint8_t value) {
    bytes_.push_back(value);
    return *this;
  }
  Packet& u16(uint16_t value) { return little(value, 2); }
  Packet& u32(uint32_t value) { return little(value, 4); }
  Packet& u64(uint64_t value) { return little(value, 8); }
  // The bits go out unchanged: 1.0f is 0x3F800000 and leaves as 00 00 80 3F.
  Packet& f32(float value) { return u32(std::bit_cast<uint32_t>(value)); }
  Packet& f64(double value) { return u64(std::bit_cast<uint64_t>(value)); }
  Packet& bytes(std::span<const uint8_t> data) {
    bytes_.insert(bytes_.end(), data.begin(), data.end());
    return *this;
  }
  Packet& text(std::string_view data) {
    bytes_.insert(bytes_.end(), data.begin(), data.end());
    return *this;
  }

  size_t payloadSize() const { return bytes_.size() - kHeader; }

  // Fills in the length and code; false when the payload is too long for the length field.
  bool seal(Kind kind) {
    // The length also counts the code byte, so a payload of 4294967295 bytes would wrap it to 0;
    // one byte less is the longest that fits.
    if (payloadSize() >= static_cast<uint64_t>(Wire::kU32Max)) return false;
    uint32_t length = static_cast<uint32_t>(payloadSize() + 1);
    // A 9-byte payload gives length 10, sent as 0A 00 00 00.
    for (int i = 0; i < 4; ++i) bytes_[i] = static_cast<uint8_t>(length >> (8 * i));
    bytes_[4] = static_cast<uint8_t>(kind) + 1;
    return true;
  }

  std::span<const uint8_t> frame() const { return bytes_; }

 private:
  // Lowest byte first whatever the machine's own order: 300 at width 2 becomes 2C 01.
  Packet& little(uint64_t value, int width) {
    for (int i = 0; i < width; ++i) bytes_.push_back(static_cast<uint8_t>(value >> (8 * i)));
    return *this;
  }

  std::vector<uint8_t> bytes_;
};

WireOut::WireOut() : WireOut(STDOUT_FILENO, Clock::rawNanos) {}

WireOut::WireOut(int fd, RawClock clock) : fd_(fd), clock_(std::move(clock)) {}

// The payload goes out as given, with no clock added, so the caller supplies every field the kind
// needs.
bool WireOut::send(Kind kind, std::span<const uint8_t> payload) {
  Packet packet(payload.size());
  packet.bytes(payload);
  return write(kind, packet);
}

bool WireOut::sendStarted(int64_t frameMs, uint8_t format, uint8_t mode,
                          bool speechDetectorLoaded) {
  if (!Wire::fitsU32(frameMs)) return false;
  // 8 clock + 4 frame length + 3 single bytes.
  Packet packet(15);
  packet.u64(clock_()).u32(static_cast<uint32_t>(frameMs)).u8(format).u8(mode);
  packet.u8(speechDetectorLoaded ? 1 : 0);
  return write(Kind::started, packet);
}

bool WireOut::sendFrame(const EncodedFrame& frame) {
  int64_t t = notBelowZero(frame.t);
  // Checked before the narrowing casts below, which would otherwise cut a value such as channel
  // 256 down to 0. Unlike the time, a negative channel or number is refused.
  if (!Wire::fitsU8(frame.channel) || !Wire::fitsU32(frame.seq) || !Wire::fitsU32(t) ||
      frame.packet.size() > static_cast<size_t>(Wire::kU16Max)) {
    return false;
  }
  Packet packet(19 + frame.packet.size());
  packet.u8(static_cast<uint8_t>(frame.channel)).u32(static_cast<uint32_t>(frame.seq));
  packet.u32(static_cast<uint32_t>(t)).u64(clock_());
  packet.u16(static_cast<uint16_t>(frame.packet.size())).bytes(frame.packet);
  return write(Kind::frame, packet);
}

bool WireOut::sendUtteranceEnd(int64_t channel, int64_t seq, int64_t t) {
  // Here the number is raised to 0 as well, so -1 is sent as 0, while a negative channel is still
  // refused.
  seq = notBelowZero(seq);
  t = notBelowZero(t);
  if (!Wire::fitsU8(channel) || !Wire::fitsU32(seq) || !Wire::fitsU32(t)) return false;
  Packet packet(17);
  packet.u8(static_cast<uint8_t>(channel)).u32(static_cast<uint32_t>(seq));
  packet.u32(static_cast<uint32_t>(t)).u64(clock_());
  return write(Kind::utteranceEnd, packet);
}

bool WireOut::sendLevels(const std::map<int64_t, float>& levels) {
  if (levels.size() > static_cast<size_t>(Wire::kU8Max)) return false;
  // All channels are checked before anything is built, so one bad channel refuses the whole packet
  // instead of leaving a gap in the list.
  for (const auto& [channel, rms] : levels) {
    if (!Wire::fitsU8(channel)) return false;
  }
  // 8 clock + 1 count, then 5 bytes per channel in ascending order: two channels make 19.
  Packet packet(9 + 5 * levels.size());
  packet.u64(clock_()).u8(static_cast<uint8_t>(levels.size()));
  for (const auto& [channel, rms] : levels) packet.u8(static_cast<uint8_t>(channel)).f32(rms);
  return write(Kind::levels, packet);
}

bool WireOut::sendJSON(const nlohmann::json& object, Kind kind) {
  std::string text;
  try {
    // Invalid UTF-8 is replaced by U+FFFD instead of throwing, so one bad byte in a text does not
    // lose the packet.
    text = object.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  } catch (const nlohmann::json::exception&) {
    return false;
  }
  Packet packet(kClockWidth + text.size());
  packet.u64(clock_()).text(text);
  return write(kind, packet);
}

bool WireOut::sendStatus(uint64_t residentBytes, uint64_t footprintBytes, double cpuSeconds) {
  uint64_t clock = clock_();
  // Copied under the lock and released before write takes it again; the mutex is not recursive, so
  // holding it across both would deadlock.
  Counts written = counts();
  // A count past 4294967295 stays at that value instead of wrapping to a small one.
  auto saturated = [](int64_t count) {
    return static_cast<uint32_t>(std::clamp<int64_t>(count, 0, Wire::kU32Max));
  };
  Packet packet(40);
  packet.u64(clock).u64(residentBytes).u64(footprintBytes).f64(cpuSeconds);
  packet.u32(saturated(written.packets)).u32(saturated(written.lines));
  return write(Kind::status, packet);
}

bool WireOut::log(std::string_view text) {
  Packet packet(text.size());
  packet.text(text);
  return write(Kind::log, packet);
}

bool WireOut::sendPong(std::span<const uint8_t> ping) {
  // The same 8 bytes that WireIn cuts out as a ping's payload; they are returned untouched after
  // the clock.
  if (ping.size() != 8) return false;
  Packet packet(16);
  packet.u64(clock_()).bytes(ping);
  return write(Kind::pong, packet);
}

bool WireOut::sendSpeaking(int64_t channel, int64_t t, const std::string& text,
                           const std::optional<std::string>& speaker) {
  // Stamped on entry, so the time spent clipping the text does not shift it.
  uint64_t clock = clock_();
  t = notBelowZero(t);
  if (!Wire::fitsU8(channel) || !Wire::fitsU32(t)) return false;
  std::string clipped = clipWords(text);
  Packet packet(14 + clipped.size());
  packet.u8(static_cast<uint8_t>(channel)).u32(static_cast<uint32_t>(t)).u64(clock);
  // The text has no length of its own and runs to the end of the frame, so it must stay the last
  // field.
  packet.u8(who(speaker)).text(clipped);
  return write(Kind::speaking, packet);
}

bool WireOut::sendEnded(std::string_view reason) {
  Packet packet(reason.size());
  packet.text(reason);
  return write(Kind::ended, packet);
}

bool WireOut::sendReport(std::string_view text) {
  Packet packet(kClockWidth + text.size());
  packet.u64(clock_()).text(text);
  return write(Kind::report, packet);
}

bool WireOut::sendSustainedSpeech(int64_t channel, int64_t ms) {
  ms = notBelowZero(ms);
  if (!Wire::fitsU8(channel) || !Wire::fitsU32(ms)) return false;
  Packet packet(13);
  packet.u8(static_cast<uint8_t>(channel)).u32(static_cast<uint32_t>(ms)).u64(clock_());
  return write(Kind::sustainedSpeech, packet);
}

bool WireOut::sendRelayFrame(int64_t channel, int64_t t, std::span<const float> samples,
                             bool speech) {
  uint64_t clock = clock_();
  t = notBelowZero(t);
  if (!Wire::fitsU8(channel) || !Wire::fitsU32(t)) return false;
  // Samples past 65535 are left out instead of refusing the packet; the count written is that of
  // the samples kept.
  size_t n = std::min(samples.size(), static_cast<size_t>(Wire::kU16Max));
  Packet packet(16 + 4 * n);
  packet.u8(static_cast<uint8_t>(channel)).u32(static_cast<uint32_t>(t)).u64(clock);
  packet.u16(static_cast<uint16_t>(n));
  for (float sample : samples.first(n)) packet.f32(sample);
  // Follows the samples, so a reader finds it at 15 + 4 * n bytes into the payload.
  packet.u8(speech ? 1 : 0);
  return write(Kind::relayFrame, packet);
}

bool WireOut::sendRelayFinish(int64_t channel) {
  if (!Wire::fitsU8(channel)) return false;
  Packet packet(9);
  packet.u8(static_cast<uint8_t>(channel)).u64(clock_());
  return write(Kind::relayFinish, packet);
}

bool WireOut::sendAskTranscribed() {
  Packet packet(kClockWidth);
  packet.u64(clock_());
  return write(Kind::askTranscribed, packet);
}

bool WireOut::sendWords(int64_t channel, int64_t t, const std::string& text, bool quiet,
                        const std::optional<std::string>& speaker) {
  t = notBelowZero(t);
  if (!Wire::fitsU8(channel) || !Wire::fitsU32(t)) return false;
  std::string clipped = clipWords(text);
  // 1 channel + 4 time + 1 quiet + 1 speaker; unlike the speaking packet, this one carries no
  // clock.
  Packet packet(7 + clipped.size());
  packet.u8(static_cast<uint8_t>(channel)).u32(static_cast<uint32_t>(t)).u8(quiet ? 1 : 0);
  packet.u8(who(speaker)).text(clipped);
  return write(Kind::words, packet);
}

WireOut::Counts WireOut::counts() const {
  std::lock_guard hold(lock_);
  return counts_;
}

bool WireOut::broken() const {
  std::lock_guard hold(lock_);
  return broken_;
}

uint8_t WireOut::who(const std::optional<std::string>& speaker) {
  if (speaker == "you") return 1;
  if (speaker == "them") return 2;
  return 0;
}

// A hook set after the break never runs, since only the failing write looks for it.
void WireOut::onBroken(std::function<void()> hook) {
  std::lock_guard hold(lock_);
  onBroken_ = std::move(hook);
}

bool WireOut::write(Kind kind, Packet& packet) {
  // Refused before the lock is taken, so an overlong packet does not mark the output as broken.
  if (!packet.seal(kind)) return false;
  std::function<void()> brokenHook;
  {
    std::lock_guard hold(lock_);
    if (broken_) return false;
    // Pieces of one frame follow each other under the lock, so nothing comes between them.
    if (writeWhole(fd_, packet.frame())) {
      // Counted only after the whole frame is written; the other kinds are not counted.
      if (kind == Kind::frame) ++counts_.packets;
      if (kind == Kind::line) ++counts_.lines;
      return true;
    }
    // The failed frame may be partly written, so anything sent after it would be read as its
    // remainder.
    broken_ = true;
    brokenHook = std::move(onBroken_);
  }
  // Called after the lock is released, so the hook may itself call broken or send without
  // deadlocking.
  if (brokenHook) brokenHook();
  return false;
}

}  // namespace brimlow
