// What a spool's info file says about it: whose run it is, when it started, its channels' roles,
// what the receiver acknowledged, and its kind, which names its files and sets its memory
// window. The file is JSON that later processes read back; decode() refuses a file that lacks
// a key every spool writes.
//
//   auto info = SpoolInfo::make({.sessionId = "a1", .startedAt = now, .roles = {{0, "mixed"}}});
//   std::string json = info.encode();
//   std::optional<SpoolInfo> back = SpoolInfo::decode(json);
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace brimlow {

struct SpoolOwner {
  std::string userId;
  std::optional<std::string> orgId;
  std::string server;

  bool operator==(const SpoolOwner&) const = default;
};

struct SpoolInfo {
  using Time = std::chrono::system_clock::time_point;

  std::string sessionId;
  std::optional<std::string> conversationId;
  std::optional<std::string> projectId;
  std::optional<std::string> projectName;
  Time startedAt;
  std::map<std::string, std::string> roles;  // channel number in decimal → role
  std::map<std::string, int64_t> acked;      // channel number in decimal → highest acknowledged
  bool local = false;
  std::optional<std::string> kind;  // "audio", "text", "record" or absent
  std::optional<int64_t> source;
  std::optional<std::string> deviceFile;
  std::optional<int64_t> voices;
  std::optional<SpoolOwner> owner;

  bool operator==(const SpoolInfo&) const = default;

  // Typed values for make(): channel numbers are written in decimal, and the two flags choose
  // the kind ("text" before "record").
  struct Values {
    std::string sessionId{};
    std::optional<std::string> conversationId{};
    std::optional<std::string> projectId{};
    std::optional<std::string> projectName{};
    Time startedAt{};
    std::map<int64_t, std::string> roles{};
    std::map<int64_t, int64_t> acked{};
    bool local = false;
    bool text = false;
    bool record = false;
    std::optional<int64_t> source{};
    std::optional<std::string> deviceFile{};
    std::optional<SpoolOwner> owner{};
  };
  static SpoolInfo make(Values values);

  // The base name of the spool's files.
  std::string key() const;
  bool isText() const { return kind == "text"; }
  bool isRecordMode() const { return kind == "record"; }
  bool isAudio() const { return kind == "audio"; }
  bool isWholeAudio() const { return isRecordMode() || isAudio(); }
  // Keys that do not read as decimal channel numbers are left out. Keys that name one channel
  // ("1", "+1", "01") read as one: the larger acknowledgement, the role under the plain key.
  std::map<int64_t, std::string> rolesByChannel() const;
  std::map<int64_t, int64_t> ackedByChannel() const;
  // Rewrites keys that name one channel as that channel's plain key, so that a later write to
  // the plain key is the one read back.
  void mergeEqualKeys();
  // The audio spool that goes with this run.
  SpoolInfo audioInfo() const;

  std::string encode() const;
  // Absent when `json` is not an info file.
  static std::optional<SpoolInfo> decode(std::string_view json);
};

// "+1", "-2", "17"; nothing else, and nothing outside the 64-bit range.
std::optional<int64_t> readDecimalKey(std::string_view key);

// Internet date-time in UTC with whole seconds, as the info file writes "startedAt".
std::string isoDate(SpoolInfo::Time time);
std::optional<SpoolInfo::Time> parseIsoDate(std::string_view text);

}  // namespace brimlow
