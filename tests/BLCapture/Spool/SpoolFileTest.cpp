/*
 * Checks the byte layout of spool records, the JSON of transcribed lines stored inside them, and
 * the header and body of an upload. A record is an 11-byte header followed by the payload: one
 * byte of channel, four of sequence number, four of time and two of length, the high byte first.
 * Encoding and decoding are tested as a pair and also against literal bytes, since a mistake made
 * on both sides would cancel out in a round trip.
 */
#include "BLCapture/Spool/SpoolFile.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tests/BLCapture/Spool/SpoolTesting.h"

namespace brimlow {
namespace {

using testing::frameOf;
using testing::recordsOf;

TEST(SpoolFileTest, RecordsAtTheLimitsOfTheirFields) {
  struct Case {
    SpoolFrame frame;
    SpoolBytes header;  // the 11 bytes written
    size_t payload;
    SpoolFrame readBack;
  };
  SpoolBytes big = testing::payloadOf(0, 1, 70000);
  SpoolBytes cutBig(big.begin(), big.begin() + 65535);
  // Values too wide for their field keep their low bits: channel 300 is stored as 300 - 256 = 44,
  // sequence number 4294967296 as 0, and -1 as 255 or 4294967295. The payload is treated
  // differently: 70000 bytes are cut to 65535, the most that two length bytes can express, so the
  // record stays readable.
  Case cases[] = {
      {{1, 2, 3, big}, {1, 0, 0, 0, 2, 0, 0, 0, 3, 0xFF, 0xFF}, 65535, {1, 2, 3, cutBig}},
      {{0, 7, 140, {}}, {0, 0, 0, 0, 7, 0, 0, 0, 140, 0, 0}, 0, {0, 7, 140, {}}},
      {{0, 4294967296, 0, {9}}, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 1, {0, 0, 0, {9}}},
      {{300, 1, 0, {}}, {44, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0}, 0, {44, 1, 0, {}}},
      {{-1, -1, -2, {}},
       {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE, 0, 0},
       0,
       {255, 4294967295, 4294967294, {}}},
  };
  for (const auto& c : cases) {
    SpoolBytes record = SpoolFile::encodeRecord(c.frame);
    ASSERT_EQ(record.size(), 11 + c.payload);
    EXPECT_EQ(SpoolBytes(record.begin(), record.begin() + 11), c.header);
    // The size is predicted from the full packet length, so recordSize has to apply the same 65535
    // limit: 70000 gives 65546, not 70011.
    EXPECT_EQ(SpoolFile::recordSize(int64_t(c.frame.packet.size())), int64_t(record.size()));
    EXPECT_EQ(SpoolFile::decodeRecords(record), std::vector<SpoolFrame>{c.readBack});
  }
}

TEST(SpoolFileTest, PartialRecordsAtTheEndAreLeftOut) {
  std::vector<SpoolFrame> frames{frameOf(0, 1), frameOf(1, 1, 0), frameOf(0, 2, 300)};
  SpoolBytes bytes = recordsOf(frames);
  int64_t whole = int64_t(bytes.size());
  EXPECT_EQ(SpoolFile::decodeRecords(bytes), frames);
  EXPECT_EQ(SpoolFile::wholeRecordsLength(bytes), whole);
  // Cut inside the last payload, inside its header, and right after the one before.
  for (int64_t cut : {whole - 1, whole - 300 - 5, whole - 311}) {
    // The last record takes 11 + 300 = 311 bytes. The cuts leave 310 of them, then 6, which is
    // less than a header, then none; each time the first two frames come back and the whole length
    // ends where the third record began.
    SpoolBytes torn(bytes.begin(), bytes.begin() + cut);
    EXPECT_EQ(SpoolFile::decodeRecords(torn),
              std::vector<SpoolFrame>(frames.begin(), frames.end() - 1));
    EXPECT_EQ(SpoolFile::wholeRecordsLength(torn), whole - 311);
  }
  // Ten bytes are one short of a header, so nothing can be decoded.
  EXPECT_TRUE(SpoolFile::decodeRecords(SpoolBytes(10, 0)).empty());
  // A length field that promises more than is there.
  SpoolBytes lying = SpoolFile::encodeRecord(SpoolFrame{0, 1, 0, SpoolBytes(5, 1)});
  // Byte 10 is the low byte of the length, which now claims 50 payload bytes where 5 follow.
  lying[10] = 50;
  EXPECT_TRUE(SpoolFile::decodeRecords(lying).empty());
}

// A number read from a record has 32 bits; an acknowledgement may have more.
TEST(SpoolFileTest, StoredNumbersCompareWithAcknowledgementsInOneRange) {
  constexpr int64_t kLap = int64_t(1) << 32;
  struct Case {
    int64_t stored;
    std::optional<int64_t> acked;
    std::optional<int64_t> unacknowledged;
  };
  // The stored number is placed in the same lap of 2^32 as the acknowledgement before the two are
  // compared. Against 2^32 + 3, a stored 4 means 2^32 + 4 and is still unacknowledged, while a
  // stored 3 means 2^32 + 3 and is covered. With no acknowledgement the number is returned as it
  // is.
  Case cases[] = {
      {5, std::nullopt, 5},           {5, 3, 5},
      {3, 3, std::nullopt},           {0, -1, 0},
      {4, kLap + 3, kLap + 4},        {3, kLap + 3, std::nullopt},
      {kLap - 1, kLap - 2, kLap - 1}, {kLap - 1, kLap - 1, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SpoolFile::unacknowledgedSeq(c.stored, c.acked), c.unacknowledged)
        << c.stored << " against " << c.acked.value_or(-99);
  }
}

TEST(SpoolFileTest, StoredLinesKeepTextTimesSpeakerAndVoice) {
  TranscribedLine plain = testing::lineOf(1, 1000, 2500, "hello there");
  // Lag, word times and voice score are set here to show that they are not stored: the JSON below
  // has three keys, and the line read back has to equal one that never had these values.
  plain.lagMs = 80;
  plain.words = {{"hello", 1000, 1400}};
  plain.voiceScore = 0.5f;
  SpoolFrame frame = SpoolFile::frame(plain, 9);
  EXPECT_EQ(frame.channel, 1);
  EXPECT_EQ(frame.seq, 9);
  // The frame takes the end of the line as its time, not the start.
  EXPECT_EQ(frame.t, 2500);
  auto object = nlohmann::json::parse(frame.packet);
  EXPECT_EQ(object, nlohmann::json({{"s", 1000}, {"e", 2500}, {"x", "hello there"}}));
  TranscribedLine expected = testing::lineOf(1, 1000, 2500, "hello there");
  EXPECT_EQ(SpoolFile::line(frame), expected);

  TranscribedLine labelled = expected;
  labelled.speaker = "you";
  labelled.voice = 3;
  EXPECT_EQ(SpoolFile::line(SpoolFile::frame(labelled, 0)), labelled);
}

TEST(SpoolFileTest, StoredLinesReadStrictlyOnTheirRequiredKeys) {
  struct Case {
    const char* json;
    std::optional<SpoolFile::StoredLine> line;
  };
  // A whole number written as 1.0 is accepted, null in an optional key counts as absent, and an
  // unknown key is ignored. An optional key of the wrong type still rejects the entire line, as
  // does an end time beyond the signed 64-bit range.
  Case cases[] = {
      {R"({"s":1,"e":2,"x":"a"})", SpoolFile::StoredLine{1, 2, "a"}},
      {R"({"s":1.0,"e":2,"x":"a","w":null,"v":null,"z":5})", SpoolFile::StoredLine{1, 2, "a"}},
      {R"({"s":1,"e":2,"x":"a","w":"them","v":4})", SpoolFile::StoredLine{1, 2, "a", "them", 4}},
      {R"({"s":1,"e":2})", std::nullopt},
      {R"({"s":1,"x":"a"})", std::nullopt},
      {R"({"s":"1","e":2,"x":"a"})", std::nullopt},
      {R"({"s":1.5,"e":2,"x":"a"})", std::nullopt},
      {R"({"s":1,"e":2,"x":3})", std::nullopt},
      {R"({"s":1,"e":2,"x":"a","w":7})", std::nullopt},
      {R"({"s":1,"e":2,"x":"a","v":"7"})", std::nullopt},
      {R"({"s":1,"e":18446744073709551615,"x":"a"})", std::nullopt},
      {R"([1,2])", std::nullopt},
      {R"({"s":1,"e":2,"x":"a")", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    std::string text = c.json;
    EXPECT_EQ(SpoolFile::decodeStoredLine(SpoolBytes(text.begin(), text.end())), c.line) << c.json;
  }
}

TEST(SpoolFileTest, ALineTooLongForARecordIsShortenedAtACharacterBoundary) {
  // Two- and three-byte characters and quotes (which JSON escapes) past the record's limit.
  std::string text;
  while (text.size() < 90000) text += "ab\xC3\xA9\xE2\x82\xAC\"";
  TranscribedLine line = testing::lineOf(0, 0, 9000, text);
  line.speaker = "you";
  SpoolFrame frame = SpoolFile::frame(line, 0);
  ASSERT_LE(frame.packet.size(), 65535u);
  // The lower bound makes sure that shortening gives up little more than it has to.
  ASSERT_GT(frame.packet.size(), 65000u);
  // The line goes through a whole record because encodeRecord cuts at 65535 bytes without regard
  // to content. Had the packet been longer, its JSON would have lost its end and could not be
  // parsed.
  auto back = SpoolFile::line(SpoolFile::decodeRecords(SpoolFile::encodeRecord(frame)).at(0));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->speaker, "you");
  EXPECT_EQ(text.compare(0, back->text.size(), back->text), 0);
  size_t end = back->text.size();
  // UTF-8 continuation bytes have the form 10xxxxxx, so the first byte left out must not be one.
  EXPECT_TRUE(end == text.size() || (uint8_t(text[end]) & 0xC0) != 0x80)
      << "cut inside a character";
}

TEST(SpoolFileTest, UploadHeaderNamesMagicCountAndRolesInChannelOrder) {
  auto text = [](const SpoolBytes& bytes) { return std::string(bytes.begin(), bytes.end()); };
  EXPECT_EQ(text(SpoolFile::uploadHeader(3, {{1, "them"}, {0, "mixed"}}, false)),
            "BLS1 3 0=mixed 1=them\n");
  EXPECT_EQ(text(SpoolFile::uploadHeader(0, {}, false)), "BLS1 0\n");
  // The last argument selects the magic, BLT1 instead of BLS1. Spaces and equals signs in a role
  // are written unchanged.
  EXPECT_EQ(text(SpoolFile::uploadHeader(2, {{-1, "a b=c"}}, true)), "BLT1 2 -1=a b=c\n");
  // A line break in a role (it can come from a file) must not end the header early.
  EXPECT_EQ(text(SpoolFile::uploadHeader(1, {{0, "mi\r\nxed"}}, false)), "BLS1 1 0=mi  xed\n");

  std::vector<SpoolFrame> frames{frameOf(0, 1), frameOf(1, 1, 0)};
  // The count in the header comes from the frames, and a frame whose channel has no role, here
  // channel 1, is still written.
  SpoolBytes body = SpoolFile::uploadBody(frames, {{0, "mixed"}}, false);
  SpoolBytes expected = SpoolFile::uploadHeader(2, {{0, "mixed"}}, false);
  SpoolBytes records = recordsOf(frames);
  expected.insert(expected.end(), records.begin(), records.end());
  EXPECT_EQ(body, expected);
}

}  // namespace
}  // namespace brimlow
