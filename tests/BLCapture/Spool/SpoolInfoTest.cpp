/*
 * Checks the JSON info file that lies beside a spool's data: what is written, what is refused on
 * reading, and how channel numbers are kept as string keys. Most tests build a SpoolInfo with make
 * or change the smallest valid document, then pass it through encode or decode. One test goes
 * through a real Spool, to show that merged channel keys survive an acknowledgement and reach the
 * disk. The last one sets environment variables to check where spools are kept.
 */
#include "BLCapture/Spool/SpoolInfo.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <nlohmann/json.hpp>

#include "BLCapture/Spool/Spool.h"
#include "tests/BLCapture/Spool/SpoolTesting.h"

namespace brimlow {
namespace {

using namespace std::chrono;
using nlohmann::json;

const SpoolInfo::Time nineFifteen = SpoolInfo::Time(sys_days(2026y / 3 / 2) + 9h + 15min);

// The smallest document that decode accepts. It is also exactly what encode writes for an info
// with nothing else set, so roles, acked and local are written even when empty or false.
json minimal() {
  return {{"sessionId", "a1"},
          {"startedAt", "2026-03-02T09:15:00Z"},
          {"roles", json::object()},
          {"acked", json::object()},
          {"local", false}};
}

TEST(SpoolInfoTest, EveryFieldSurvivesTheFile) {
  SpoolInfo info = SpoolInfo::make({.sessionId = "a1",
                                    .conversationId = "c",
                                    .projectId = "p",
                                    .projectName = "Plans",
                                    .startedAt = nineFifteen,
                                    .roles = {{0, "mixed"}, {1, "them"}},
                                    .acked = {{1, 41}},
                                    .local = true,
                                    .record = true,
                                    .source = 2,
                                    .deviceFile = "dev.wav",
                                    .owner = SpoolOwner{"u", "o", "s"}});
  // The voice count is set after make, so that the round trip below covers this field too.
  info.voices = 3;
  // Callers give channels as numbers; make turns them into decimal strings, because JSON object
  // keys are strings.
  EXPECT_EQ(info.roles, (std::map<std::string, std::string>{{"0", "mixed"}, {"1", "them"}}));
  EXPECT_EQ(info.acked, (std::map<std::string, int64_t>{{"1", 41}}));
  EXPECT_EQ(info.kind, "record");
  json written = json::parse(info.encode());
  EXPECT_EQ(written["startedAt"], "2026-03-02T09:15:00Z");
  EXPECT_EQ(written["owner"], json({{"userId", "u"}, {"orgId", "o"}, {"server", "s"}}));
  EXPECT_EQ(SpoolInfo::decode(info.encode()), info);

  // Absent values leave their keys out.
  SpoolInfo bare = SpoolInfo::make({.sessionId = "a1", .startedAt = nineFifteen});
  EXPECT_EQ(json::parse(bare.encode()), minimal());
  EXPECT_EQ(SpoolInfo::decode(bare.encode()), bare);
  // When both flags are set, text wins over record.
  EXPECT_EQ(SpoolInfo::make({.text = true, .record = true}).kind, "text");
}

TEST(SpoolInfoTest, AFileWithoutAKeyEverySpoolWritesIsNoSpool) {
  EXPECT_TRUE(SpoolInfo::decode(minimal().dump()).has_value());
  for (const char* key : {"sessionId", "startedAt", "roles", "acked", "local"}) {
    json document = minimal();
    document.erase(key);
    EXPECT_FALSE(SpoolInfo::decode(document.dump())) << "without " << key;
  }
  // Each entry replaces or adds one key of a valid document, so that value alone causes the
  // refusal. February 30 has the right form but is no date, and a fraction of a second is refused.
  // The first owner lacks its server; the second has a number as orgId, a key that may be null but
  // not of another type.
  std::pair<const char*, json> wrong[] = {
      {"sessionId", 5},
      {"startedAt", "2026-03-02 09:15:00"},
      {"startedAt", "2026-02-30T09:15:00Z"},
      {"startedAt", "2026-03-02T09:15:00.250Z"},
      {"roles", json::array()},
      {"roles", {{"0", 1}}},
      {"acked", {{"0", "3"}}},
      {"acked", {{"0", 1.5}}},
      {"local", 1},
      {"kind", 1},
      {"voices", "2"},
      {"owner", {{"userId", "u"}}},
      {"owner", {{"userId", "u"}, {"server", "s"}, {"orgId", 1}}},
  };
  for (const auto& [key, value] : wrong) {
    json document = minimal();
    document[key] = value;
    EXPECT_FALSE(SpoolInfo::decode(document.dump())) << key << " = " << value;
  }
  EXPECT_FALSE(SpoolInfo::decode("{\"sessionId\":"));
  EXPECT_FALSE(SpoolInfo::decode("[]"));

  // Optional keys may be null; keys nobody names are ignored.
  json document = minimal();
  for (const char* key : {"conversationId", "projectId", "projectName", "kind", "source",
                          "deviceFile", "voices", "owner"}) {
    document[key] = nullptr;
  }
  document["later"] = {1, 2};
  document["owner"] = {{"userId", "u"}, {"server", "s"}, {"orgId", nullptr}};
  auto info = SpoolInfo::decode(document.dump());
  ASSERT_TRUE(info);
  EXPECT_EQ(info->owner, (SpoolOwner{"u", std::nullopt, "s"}));
  EXPECT_FALSE(info->kind || info->voices || info->source || info->conversationId);
}

TEST(SpoolInfoTest, StartedAtKeepsWholeSecondsInUTC) {
  // The fraction is dropped, not rounded: 999 ms past 09:15:00 still gives 09:15:00.
  EXPECT_EQ(isoDate(nineFifteen + 999ms), "2026-03-02T09:15:00Z");
  EXPECT_EQ(parseIsoDate(isoDate(nineFifteen + 640ms)), nineFifteen);
  EXPECT_EQ(parseIsoDate("2026-03-02T10:45:00+01:30"), nineFifteen);
  EXPECT_EQ(parseIsoDate("2026-03-02T04:15:00-05:00"), nineFifteen);
  EXPECT_EQ(isoDate(SpoolInfo::Time(sys_days(1999y / 12 / 31) + 23h + 59min + 59s)),
            "1999-12-31T23:59:59Z");
  // The zone is required and its offset needs a colon, month and day need two digits, and hour 24
  // is refused. The years 0985 and 9999 are refused although the text is well formed.
  for (const char* bad :
       {"2026-03-02T09:15:00", "2026-03-02T24:00:00Z", "2026-13-02T09:15:00Z", "2026-3-2T09:15:00Z",
        "2026-03-02T09:15:00+0100", "x", "0985-01-01T00:00:00Z", "9999-12-31T23:59:59Z"}) {
    EXPECT_FALSE(parseIsoDate(bad)) << bad;
  }
}

TEST(SpoolInfoTest, KindNamesTheFilesAndTheViews) {
  SpoolInfo info = SpoolInfo::make({.sessionId = "a1", .startedAt = nineFifteen});
  EXPECT_EQ(info.key(), "a1");
  // Without a kind, none of the four views holds, so code that branches on them needs a case for
  // this.
  EXPECT_FALSE(info.isText() || info.isAudio() || info.isRecordMode() || info.isWholeAudio());
  info.kind = "audio";
  EXPECT_EQ(info.key(), "a1.audio");
  EXPECT_TRUE(info.isAudio() && info.isWholeAudio());
  info.kind = "record";
  EXPECT_EQ(info.key(), "a1");
  EXPECT_TRUE(info.isRecordMode() && info.isWholeAudio());
  // The comparison is case-sensitive, so this unknown kind gets neither the suffix nor the audio
  // view.
  info.kind = "Audio";
  EXPECT_EQ(info.key(), "a1");
  EXPECT_FALSE(info.isAudio());

  info.acked = {{"0", 5}};
  info.deviceFile = "d";
  info.voices = 2;
  // The copy has a key of its own, so it names different files. It starts without
  // acknowledgements, device file or voice count, whatever the source had.
  SpoolInfo audio = info.audioInfo();
  EXPECT_EQ(audio.kind, "audio");
  EXPECT_TRUE(audio.acked.empty());
  EXPECT_FALSE(audio.deviceFile || audio.voices);
  EXPECT_EQ(audio.key(), "a1.audio");
}

TEST(SpoolInfoTest, ChannelKeysReadAsDecimalNumbers) {
  SpoolInfo info;
  info.roles = {{"0", "mixed"}, {"1", "them"}, {"x", "y"}, {"-2", "far"}};
  EXPECT_EQ(info.rolesByChannel(),
            (std::map<int64_t, std::string>{{0, "mixed"}, {1, "them"}, {-2, "far"}}));
  // Keys that are not decimal numbers are skipped without affecting the others, so one odd key
  // does not make the map unreadable.
  info.acked = {{"+1", 4}, {"", 1}, {"1e3", 2}};
  EXPECT_EQ(info.ackedByChannel(), (std::map<int64_t, int64_t>{{1, 4}}));

  struct Case {
    const char* key;
    std::optional<int64_t> value;
  };
  // One sign and leading zeros are allowed; spaces, a second sign, hexadecimal and values outside
  // 64 bits are not. The standard parsers differ from this: strtoll skips leading spaces and
  // clamps on overflow, and from_chars refuses a plus sign.
  Case cases[] = {{"0", 0},
                  {"+1", 1},
                  {"-2", -2},
                  {"007", 7},
                  {"9223372036854775807", INT64_MAX},
                  {"-9223372036854775808", INT64_MIN},
                  {"9223372036854775808", std::nullopt},
                  {"-9223372036854775809", std::nullopt},
                  {"", std::nullopt},
                  {"+", std::nullopt},
                  {"-", std::nullopt},
                  {"+-1", std::nullopt},
                  {" 1", std::nullopt},
                  {"1 ", std::nullopt},
                  {"0x1", std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(readDecimalKey(c.key), c.value) << c.key;
}

// "1", "+1" and "01" name one channel: its acknowledgement is the largest of them, its role the
// one under the plain key, and merging leaves only the plain key, so that a later write to it is
// what reads back.
TEST(SpoolInfoTest, KeysThatNameOneChannelReadAsOne) {
  SpoolInfo info;
  // The map sorts these keys as "+1", "01", "1". Keeping the last would give 7 instead of 9 here,
  // and keeping the first would give the role "far" instead of "them" below.
  info.acked = {{"+1", 9}, {"01", 4}, {"1", 7}, {"x", 3}};
  info.roles = {{"+1", "far"}, {"1", "them"}, {"01", "near"}};
  EXPECT_EQ(info.ackedByChannel(), (std::map<int64_t, int64_t>{{1, 9}}));
  EXPECT_EQ(info.rolesByChannel(), (std::map<int64_t, std::string>{{1, "them"}}));
  info.mergeEqualKeys();
  // Merging moves the largest value to the plain key and leaves "x", which names no channel, in
  // place.
  EXPECT_EQ(info.acked, (std::map<std::string, int64_t>{{"1", 9}, {"x", 3}}));
  EXPECT_EQ(info.roles, (std::map<std::string, std::string>{{"1", "them"}}));

  testing::TempDir temp;
  SpoolInfo stored = testing::infoOf("a1");
  stored.acked = {{"+1", 5}, {"1", 2}};
  auto spool = Spool::make(stored, temp.path());
  // Spool::make has already merged the keys, so the acknowledgement of 6 below is measured against
  // 5, not 2.
  EXPECT_EQ(spool->acked(), (std::map<int64_t, int64_t>{{1, 5}}));
  spool->ack(1, 6);
  spool->finish();
  auto back = SpoolInfo::decode(testing::fileText(temp / "a1.audio.json"));
  EXPECT_EQ(back->ackedByChannel(), (std::map<int64_t, int64_t>{{1, 6}}));
}

// Sets an environment variable for one scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    // The old value is copied into a string, since the pointer from getenv may become invalid once
    // setenv changes the variable.
    if (const char* old = std::getenv(name)) old_ = old;
    value ? ::setenv(name, value, 1) : ::unsetenv(name);
  }
  // A variable that was not set before is removed again, not left as an empty string. Nested
  // scopes undo their changes in reverse order.
  ~ScopedEnv() { old_ ? ::setenv(name_, old_->c_str(), 1) : ::unsetenv(name_); }

 private:
  // Not a copy, so the name must outlive the object; the tests pass string literals.
  const char* name_;
  std::optional<std::string> old_;
};

TEST(SpoolInfoTest, DirectoryFollowsTheDataHomeOnlyWhenItIsAbsolute) {
  ScopedEnv home("HOME", "/home/someone");
  {
    ScopedEnv data("XDG_DATA_HOME", "/data/here");
    EXPECT_EQ(Spool::directory(), "/data/here/spool");
  }
  {
    // A relative path is ignored as if the variable were unset, so the spool's place does not
    // depend on the working directory.
    ScopedEnv data("XDG_DATA_HOME", "relative/data");
    EXPECT_EQ(Spool::directory(), "/home/someone/.local/share/spool");
  }
  ScopedEnv data("XDG_DATA_HOME", nullptr);
  EXPECT_EQ(Spool::directory(), "/home/someone/.local/share/spool");
}

}  // namespace
}  // namespace brimlow
