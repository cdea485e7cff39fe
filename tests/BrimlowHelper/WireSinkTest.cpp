/*
 * Sends frames, lines, labels and words through a WireSink into a PacketFile, then reads the
 * packets back to check their bytes, their order and the sink's table of sent numbers. Frames,
 * lines and voice labels are waited for on a run loop, while words and utterance ends are plain
 * calls. Binary payloads are read front to back, each read moving on to the next field, so the
 * order of the expectations is the order on the wire. Lines and labels are compared as parsed
 * JSON.
 */
#include "BrimlowHelper/WireSink.h"

#include <gtest/gtest.h>

#include <thread>

#include "BrimlowHelper/LineJSON.h"
#include "Platform/Runtime/RunLoop.h"
#include "tests/BrimlowHelper/PacketFile.h"

namespace brimlow {
namespace {

using nlohmann::json;
using testing::LittleEndian;
using testing::PacketFile;
using Kind = WireOut::Kind;

// Blocks until the sink has finished with the frame, on a run loop of its own, so frames delivered
// one after another land in call order.
void deliver(WireSink& sink, EncodedFrame frame) {
  rt::RunLoop loop;
  rt::blockingWait(loop, sink.frame(std::move(frame)));
}

TEST(WireSink, RemembersTheNumberAfterTheHighestFrameSentPerChannel) {
  PacketFile file;
  WireSink sink(file.out(), false);
  EXPECT_TRUE(sink.sent().empty());
  // Frame 5 sets channel 0's next number to 6, and frame 3 arriving later must not pull it back to
  // 4.
  deliver(sink, {0, 5, {1, 2, 3}, 100});
  deliver(sink, {0, 3, {4}, 120});
  deliver(sink, {1, 0, {5}, 100});
  sink.utteranceEnd(0, 9, 140);  // ends never count
  EXPECT_EQ(sink.sent(), (std::map<int64_t, int64_t>{{0, 6}, {1, 1}}));
  EXPECT_EQ(file.kinds(), (std::vector<std::string>{"frame", "frame", "frame", "utteranceEnd"}));
  auto packets = file.packets();
  LittleEndian first(packets[0].payload);
  // The payload starts with the channel in one byte, then the frame number and the frame's last
  // value in 32 bits each.
  EXPECT_EQ(first.u8(), 0);
  EXPECT_EQ(first.u32(), 5u);
  EXPECT_EQ(first.u32(), 100u);
}

// A sink made for a switch starts from the numbers the session starts from, so a channel that
// sends nothing keeps its place; once closed it drops a stopped run's lines and labels.
TEST(WireSink, StartsFromTheSessionsNumbersAndDropsLinesOnceClosed) {
  PacketFile file;
  WireSink sink(file.out(), false, {{0, 40}, {1, 7}});
  deliver(sink, {1, 7, {1}, 100});
  EXPECT_EQ(sink.sent(), (std::map<int64_t, int64_t>{{0, 40}, {1, 8}}));
  sink.close();
  rt::RunLoop loop;
  // Both waits must still finish after the close; only the packets are absent, which leaves the
  // one frame sent before it.
  rt::blockingWait(loop, sink.line({1, 0, 900, "too late", 5000, {}, {}, {}, {}, {}}));
  rt::blockingWait(loop, sink.voiceLabel({0, 4, std::nullopt, std::nullopt}));
  EXPECT_EQ(file.kinds(), (std::vector<std::string>{"frame"}));
}

TEST(WireSink, SentTableHoldsTheHighestAcrossConcurrentDeliveries) {
  PacketFile file;
  WireSink sink(file.out(), true);
  EXPECT_TRUE(sink.keepsAudio());
  std::vector<std::thread> threads;
  for (int64_t channel = 0; channel < 2; ++channel) {
    // The channel is captured by value because the loop goes on changing it while the threads run.
    threads.emplace_back([&sink, channel] {
      rt::RunLoop loop;
      for (int64_t seq = 0; seq < 200; ++seq) {
        // As 7 and 200 share no factor, each channel sends every number from 0 to 199 once, out of
        // order: 0, 7, 14 up to 196, then 3. The last one sent is 193, so a table keeping the
        // latest number would end at 194 and not 200.
        rt::blockingWait(loop, sink.frame({channel, (seq * 7) % 200, {1}, seq * 20}));
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(sink.sent(), (std::map<int64_t, int64_t>{{0, 200}, {1, 200}}));
  EXPECT_EQ(file.of(Kind::frame).size(), 400u);
}

TEST(WireSink, WordsPacketCarriesQuietWhoAndTheClippedText) {
  PacketFile file;
  WireSink sink(file.out(), false);
  sink.words(1, -20, "  so\nwe said  ", true, "them");
  // The text has 702 characters and its last 600 are kept: 598 of the a's and the closing "bc".
  sink.words(0, 40, std::string(700, 'a') + "bc", false, "someone");
  auto words = file.of(Kind::words);
  ASSERT_EQ(words.size(), 2u);
  LittleEndian quiet(words[0].payload);
  EXPECT_EQ(quiet.u8(), 1);
  EXPECT_EQ(quiet.u32(), 0u);  // a time below zero goes out as 0
  EXPECT_EQ(quiet.u8(), 1);
  // "them" goes out as 2, and "someone" in the second packet as 0.
  EXPECT_EQ(quiet.u8(), 2);
  EXPECT_EQ(quiet.rest(), "so we said");
  LittleEndian longer(words[1].payload);
  // Skips the channel byte and the 32-bit time.
  longer.bytes(5);
  EXPECT_EQ(longer.u8(), 0);
  EXPECT_EQ(longer.u8(), 0);
  EXPECT_EQ(longer.rest(), std::string(598, 'a') + "bc");
}

TEST(WireSink, LinesAndVoiceLabelsGoOutAsTheirJSON) {
  PacketFile file;
  WireSink sink(file.out(), false);
  rt::RunLoop loop;
  // The five fields left empty come out as an empty words array and four nulls, so their keys are
  // still present.
  TranscribedLine bare{1, 1000, 2400, "hello there", 350, {}, {}, {}, {}, {}};
  TranscribedLine marked{0,     0,    900, "we agree", 120, {{"we", 0, 300}, {"agree", 300, 900}},
                         "you", 0.7f, 3,   0.25f};
  rt::blockingWait(loop, sink.line(bare));
  rt::blockingWait(loop, sink.line(marked));
  rt::blockingWait(loop, sink.voiceLabel({0, 4, std::nullopt, std::nullopt}));
  rt::blockingWait(loop, sink.voiceLabel({0, 5, "them", 2}));

  auto lines = file.of(Kind::line);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(PacketFile::json(lines[0]), json::parse(R"({"channel":1,"t_start":1000,"t_end":2400,
      "lag_ms":350,"text":"hello there","words":[],"speaker":null,"voice":null,
      "voice_score":null,"voice_alike":null})"));
  json second = PacketFile::json(lines[1]);
  EXPECT_EQ(second["words"], json::parse(R"([{"text":"we","t_start":0,"t_end":300},
      {"text":"agree","t_start":300,"t_end":900}])"));
  EXPECT_EQ(second["speaker"], "you");
  EXPECT_EQ(second["voice"], 3);
  // The 32-bit score widened, not rounded back to the decimal it was written as.
  EXPECT_EQ(second["voice_score"].get<double>(), static_cast<double>(0.7f));
  EXPECT_NE(second["voice_score"].get<double>(), 0.7);
  // The two voice labels are already written here and do not count as lines.
  EXPECT_EQ(file.out().counts().lines, 2);

  auto labels = file.of(Kind::voiceLabel);
  ASSERT_EQ(labels.size(), 2u);
  EXPECT_EQ(PacketFile::json(labels[0]),
            json::parse(R"({"channel":0,"voice":4,"speaker":null,"into":null})"));
  EXPECT_EQ(PacketFile::json(labels[1]),
            json::parse(R"({"channel":0,"voice":5,"speaker":"them","into":2})"));
}

TEST(WireSink, LineTextThatIsNotUTF8StillGoesOut) {
  TranscribedLine line;
  line.text = "caf\xe9";
  // The lone byte e9 is not valid UTF-8, and the JSON library's default dump throws on it. The
  // replace handler writes U+FFFD instead, the bytes ef bf bd.
  EXPECT_EQ(lineJSON(line)["text"].dump(-1, ' ', false, json::error_handler_t::replace),
            "\"caf\xef\xbf\xbd\"");
  PacketFile file;
  WireSink sink(file.out(), false);
  rt::RunLoop loop;
  rt::blockingWait(loop, sink.line(line));
  EXPECT_EQ(file.of(Kind::line).size(), 1u);
}

}  // namespace
}  // namespace brimlow
