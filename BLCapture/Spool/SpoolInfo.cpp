/*
 * Converts a spool's info between its typed form, its string-keyed maps and the JSON document.
 * encode() and decode() use isoDate and parseIsoDate for the start time, and the small readers in
 * the unnamed namespace check each JSON value's type before taking it. Channel maps keep their
 * keys as text, exactly as read; byChannel turns them into numbers on demand and settles which
 * entry wins when several keys mean one channel. decode() does not merge such keys: that takes a
 * call to mergeEqualKeys(). Bad input gives an absent result.
 */
#include "BLCapture/Spool/SpoolInfo.h"

#include <cstdio>
#include <limits>

#include "BLCapture/Spool/SpoolJSON.h"

namespace brimlow {
namespace {

using nlohmann::json;
using namespace std::chrono;

// Accepts digits only, so a sign or a space inside a date field is refused. The fields read here
// have at most four digits, far from overflowing an int.
std::optional<int> digits(std::string_view text, size_t at, size_t count) {
  if (at + count > text.size()) return std::nullopt;
  int value = 0;
  for (size_t i = at; i < at + count; ++i) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
    value = value * 10 + (text[i] - '0');
  }
  return value;
}

// `prefer(key, kept, value)` says whether a second key of the same channel replaces the first.
template <typename Value, typename Prefer>
std::map<int64_t, Value> byChannel(const std::map<std::string, Value>& source, Prefer prefer) {
  std::map<int64_t, Value> result;
  for (const auto& [key, value] : source) {
    auto channel = readDecimalKey(key);
    if (!channel) continue;
    // emplace leaves an existing entry alone, so the first key in string order stays unless
    // `prefer` chooses a later one. For channel 1 that order is "+1", "01", "1".
    auto [kept, fresh] = result.emplace(*channel, value);
    if (!fresh && prefer(key, *channel, kept->second, value)) kept->second = value;
  }
  return result;
}

// Keys that read as channel numbers become the channel's plain key; the others stay.
template <typename Value>
std::map<std::string, Value> plainKeys(const std::map<std::string, Value>& source,
                                       const std::map<int64_t, Value>& merged) {
  std::map<std::string, Value> result;
  for (const auto& [key, value] : source) {
    if (!readDecimalKey(key)) result.emplace(key, value);
  }
  // These cannot overwrite a key kept above, since a plain decimal key always reads as a number
  // and was skipped there.
  for (const auto& [channel, value] : merged) result[std::to_string(channel)] = value;
  return result;
}

// Missing and null both read as absent; any other type than the wanted one spoils the file.
template <typename T, typename Read>
bool readOptional(const json& object, const char* key, std::optional<T>& out, Read read) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return true;
  // An empty result from `read` means a wrong type, so the same optional is both the value and the
  // verdict.
  out = read(*it);
  return out.has_value();
}

std::optional<std::string> text(const json& value) {
  // get<std::string>() throws on any other type, so the type is tested first.
  if (!value.is_string()) return std::nullopt;
  return value.get<std::string>();
}

// The user and server are required and only orgId may be missing. Since readOptional calls this
// for "owner", a malformed owner makes decode() refuse the whole document.
std::optional<SpoolOwner> readOwner(const json& value) {
  if (!value.is_object()) return std::nullopt;
  auto userId = value.find("userId"), server = value.find("server");
  if (userId == value.end() || server == value.end()) return std::nullopt;
  auto user = text(*userId), host = text(*server);
  if (!user || !host) return std::nullopt;
  SpoolOwner result{*user, std::nullopt, *host};
  if (!readOptional(value, "orgId", result.orgId, text)) return std::nullopt;
  return result;
}

}  // namespace

std::optional<int64_t> readDecimalKey(std::string_view key) {
  if (key.empty()) return std::nullopt;
  // Negative numbers are built downwards, because the lowest 64-bit value has no positive
  // counterpart: "-12" goes 0, -1, -10, -12. A sign with no digits after it is refused.
  bool negative = key[0] == '-';
  if (key[0] == '+' || key[0] == '-') key.remove_prefix(1);
  if (key.empty()) return std::nullopt;
  int64_t value = 0;
  for (char c : key) {
    if (c < '0' || c > '9') return std::nullopt;
    int digit = c - '0';
    if (__builtin_mul_overflow(value, 10, &value)) return std::nullopt;
    if (negative ? __builtin_sub_overflow(value, digit, &value)
                 : __builtin_add_overflow(value, digit, &value)) {
      return std::nullopt;
    }
  }
  return value;
}

std::string isoDate(SpoolInfo::Time time) {
  // Both floors round towards the past, so times before 1970 come out right: half a second before
  // the epoch becomes -1 s, day -1, and prints as 1969-12-31T23:59:59Z. The fraction is lost, so
  // an info whose start has one does not compare equal after encode() and decode().
  auto seconds = floor<std::chrono::seconds>(time);
  auto days = floor<std::chrono::days>(seconds);
  year_month_day date(days);
  hh_mm_ss clock(seconds - days);
  char text[40];
  std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02dZ", int(date.year()),
                unsigned(date.month()), unsigned(date.day()), int(clock.hours().count()),
                int(clock.minutes().count()), int(clock.seconds().count()));
  return text;
}

// Takes a narrow form: capital T and Z, two-digit fields, no fraction of a second. The 20
// characters required first are the 19 up to the seconds plus at least one of zone, which makes
// the fixed indexes below valid.
std::optional<SpoolInfo::Time> parseIsoDate(std::string_view text) {
  // 2026-03-02T09:15:00Z, or with an offset: 2026-03-02T10:15:00+01:00
  if (text.size() < 20 || text[4] != '-' || text[7] != '-' || (text[10] != 'T') ||
      text[13] != ':' || text[16] != ':') {
    return std::nullopt;
  }
  auto y = digits(text, 0, 4), mo = digits(text, 5, 2), d = digits(text, 8, 2);
  auto h = digits(text, 11, 2), mi = digits(text, 14, 2), s = digits(text, 17, 2);
  // Month and day are left to date.ok() below, which knows the month lengths and leap years. A
  // leap second written as 60 is refused.
  if (!y || !mo || !d || !h || !mi || !s || *h > 23 || *mi > 59 || *s > 59) return std::nullopt;
  year_month_day date{year(*y), month(unsigned(*mo)), day(unsigned(*d))};
  if (!date.ok()) return std::nullopt;
  int offsetMinutes = 0;
  std::string_view zone = text.substr(19);
  if (zone == "Z") {
  } else if (zone.size() == 6 && (zone[0] == '+' || zone[0] == '-') && zone[3] == ':') {
    auto oh = digits(zone, 1, 2), om = digits(zone, 4, 2);
    if (!oh || !om || *oh > 23 || *om > 59) return std::nullopt;
    offsetMinutes = (*oh * 60 + *om) * (zone[0] == '-' ? -1 : 1);
  } else {
    return std::nullopt;
  }
  // The offset is taken away to reach UTC, and the minutes may go negative: 10:15 at +01:00 is 10
  // h plus (15 - 60) min, or 09:15.
  sys_seconds at = sys_days(date) + hours(*h) + minutes(*mi - offsetMinutes) + seconds(*s);
  // The clock counts nanoseconds in 64 bits: a date it cannot hold (before 1678, after 2261)
  // would overflow it.
  if (at < time_point_cast<seconds>(SpoolInfo::Time::min()) ||
      at > time_point_cast<seconds>(SpoolInfo::Time::max())) {
    return std::nullopt;
  }
  return SpoolInfo::Time(at);
}

SpoolInfo SpoolInfo::make(Values values) {
  SpoolInfo info;
  info.sessionId = std::move(values.sessionId);
  info.conversationId = std::move(values.conversationId);
  info.projectId = std::move(values.projectId);
  info.projectName = std::move(values.projectName);
  info.startedAt = values.startedAt;
  for (const auto& [channel, role] : values.roles) info.roles[std::to_string(channel)] = role;
  for (const auto& [channel, seq] : values.acked) info.acked[std::to_string(channel)] = seq;
  info.local = values.local;
  // With neither flag the kind stays absent. "audio" is never set here; it comes from audioInfo(),
  // or from a document that decode() reads.
  if (values.text) {
    info.kind = "text";
  } else if (values.record) {
    info.kind = "record";
  }
  info.source = values.source;
  info.deviceFile = std::move(values.deviceFile);
  info.owner = std::move(values.owner);
  return info;
}

// A run and its audio spool share a session id, so the suffix keeps their files apart: "a1" and
// "a1.audio".
std::string SpoolInfo::key() const {
  return isAudio() ? sessionId + ".audio" : sessionId;
}

// The plain key replaces whatever was kept before it. When no plain key exists, the first in
// string order stays, so "+1" wins over "01".
std::map<int64_t, std::string> SpoolInfo::rolesByChannel() const {
  return byChannel(roles, [](const std::string& key, int64_t channel, const std::string&,
                             const std::string&) { return key == std::to_string(channel); });
}

std::map<int64_t, int64_t> SpoolInfo::ackedByChannel() const {
  return byChannel(
      acked, [](const std::string&, int64_t, int64_t kept, int64_t value) { return value > kept; });
}

// For example acked {"+1": 5, "1": 3, "x": 7} becomes {"1": 5, "x": 7}. Without this, a later
// write of 4 to "1" would be hidden by the 5 under "+1".
void SpoolInfo::mergeEqualKeys() {
  roles = plainKeys(roles, rolesByChannel());
  acked = plainKeys(acked, ackedByChannel());
}

// Start, roles, owner and the project fields carry over. The acknowledgements are dropped, so the
// audio spool starts with none, and the new kind gives it its own key().
SpoolInfo SpoolInfo::audioInfo() const {
  SpoolInfo audio = *this;
  audio.kind = "audio";
  audio.acked.clear();
  audio.deviceFile.reset();
  audio.voices.reset();
  return audio;
}

std::string SpoolInfo::encode() const {
  // These five keys are written even when empty, because decode() insists on them; the optional
  // ones are left out when absent. A new required key would make decode() refuse files written
  // before it.
  json object{{"sessionId", sessionId},
              {"startedAt", isoDate(startedAt)},
              {"roles", roles},
              {"acked", acked},
              {"local", local}};
  if (conversationId) object["conversationId"] = *conversationId;
  if (projectId) object["projectId"] = *projectId;
  if (projectName) object["projectName"] = *projectName;
  if (kind) object["kind"] = *kind;
  if (source) object["source"] = *source;
  if (deviceFile) object["deviceFile"] = *deviceFile;
  if (voices) object["voices"] = *voices;
  if (owner) {
    json who{{"userId", owner->userId}, {"server", owner->server}};
    if (owner->orgId) who["orgId"] = *owner->orgId;
    object["owner"] = who;
  }
  return spooljson::dump(object);
}

std::optional<SpoolInfo> SpoolInfo::decode(std::string_view document) {
  json object = spooljson::parse(document);
  if (!object.is_object()) return std::nullopt;
  auto sessionId = object.find("sessionId"), startedAt = object.find("startedAt");
  auto roles = object.find("roles"), acked = object.find("acked"), local = object.find("local");
  // Each iterator is compared with end() before it is dereferenced, so the order inside every pair
  // of tests matters.
  if (sessionId == object.end() || !sessionId->is_string() || startedAt == object.end() ||
      !startedAt->is_string() || roles == object.end() || !roles->is_object() ||
      acked == object.end() || !acked->is_object() || local == object.end() ||
      !local->is_boolean()) {
    return std::nullopt;
  }
  SpoolInfo info;
  info.sessionId = sessionId->get<std::string>();
  auto started = parseIsoDate(startedAt->get_ref<const std::string&>());
  if (!started) return std::nullopt;
  info.startedAt = *started;
  // Keys are copied without a check, so one that names no channel survives a rewrite of the file;
  // rolesByChannel() passes over it.
  for (const auto& [channel, role] : roles->items()) {
    if (!role.is_string()) return std::nullopt;
    info.roles[channel] = role.get<std::string>();
  }
  for (const auto& [channel, seq] : acked->items()) {
    auto value = spooljson::integer(seq);
    if (!value) return std::nullopt;
    info.acked[channel] = *value;
  }
  info.local = local->get<bool>();
  // A kind other than the known ones is kept as text, and isText(), isRecordMode() and isAudio()
  // are then all false. Keys not named in this function are ignored, so decoding and encoding
  // again drops them.
  if (!readOptional(object, "conversationId", info.conversationId, text) ||
      !readOptional(object, "projectId", info.projectId, text) ||
      !readOptional(object, "projectName", info.projectName, text) ||
      !readOptional(object, "kind", info.kind, text) ||
      !readOptional(object, "source", info.source, spooljson::integer) ||
      !readOptional(object, "deviceFile", info.deviceFile, text) ||
      !readOptional(object, "voices", info.voices, spooljson::integer) ||
      !readOptional(object, "owner", info.owner, readOwner)) {
    return std::nullopt;
  }
  return info;
}

}  // namespace brimlow
