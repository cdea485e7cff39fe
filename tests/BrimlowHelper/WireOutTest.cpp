/*
 * Checks the packets that WireOut writes: their bytes, their limits, their counters and how they
 * behave with many threads or a closed reader. Most tests let it write to an anonymous file in
 * memory and read the bytes back, either raw or cut into packets. A fixed clock makes the time
 * fields predictable. The thread and closed-output tests use a pipe instead, because they depend
 * on partial writes and on a reader that goes away.
 */
#include "BrimlowHelper/WireOut.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>
#include <vector>

#include "tests/BrimlowHelper/PacketReading.h"

namespace brimlow {
namespace {

using testing::LittleEndian;
using testing::Packet;
using testing::splitFrames;
using Kind = WireOut::Kind;

// Eight different bytes, so a wrong byte order or a cut field shows at once. The text below is the
// same number, low byte first.
constexpr uint64_t kClock = 0x1122334455667788;
constexpr const char* kClockBytes = "88 77 66 55 44 33 22 11";

// Takes bytes as hexadecimal tokens between spaces; an empty text gives no bytes.
std::vector<uint8_t> hex(const std::string& text) {
  std::istringstream in(text);
  std::vector<uint8_t> bytes;
  std::string token;
  while (in >> token) bytes.push_back(static_cast<uint8_t>(std::stoul(token, nullptr, 16)));
  return bytes;
}

// Adds text behind the bytes, so an expected payload can be written as a binary head and a
// readable tail.
std::vector<uint8_t> operator+(std::vector<uint8_t> head, std::string_view tail) {
  head.insert(head.end(), tail.begin(), tail.end());
  return head;
}

// A WireOut over an anonymous file, so that everything it wrote can be read back.
class WireOutFile {
 public:
  // The descriptor is declared before the writer and so is made first, which the writer's
  // construction relies on.
  WireOutFile() : fd_(memfd_create("wire-out", 0)), out_(fd_, [] { return kClock; }) {}
  ~WireOutFile() { close(fd_); }

  WireOut& out() { return out_; }

  std::vector<uint8_t> written() const {
    // Seeking to the end gives the size and leaves the offset where the next packet belongs. pread
    // does not move it, so a test can look at the bytes and go on sending.
    std::vector<uint8_t> bytes(static_cast<size_t>(lseek(fd_, 0, SEEK_END)));
    EXPECT_EQ(pread(fd_, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
    return bytes;
  }

  std::vector<Packet> packets() const {
    size_t rest = 0;
    auto bytes = written();
    auto packets = splitFrames(bytes, &rest);
    // Bytes left over would mean a packet that was cut short or has a wrong length.
    EXPECT_EQ(rest, 0u);
    return packets;
  }

 private:
  int fd_;
  WireOut out_;
};

// The expected payload is what follows the five bytes of length and kind, which the test checks
// separately.
struct PacketCase {
  const char* name;
  std::function<bool(WireOut&)> send;
  Kind kind;
  std::vector<uint8_t> payload;
};

// Numbers are little-endian and floats are in their IEEE form. Some cases also hold rules about
// content: an utterance end below zero is sent as 0, and the text of speaking loses its outer
// spaces and has its newline turned into a space.
TEST(WireOutPackets, EveryKindIsLaidOutByteForByte) {
  const std::string c = kClockBytes;
  const PacketCase cases[] = {
      {"started", [](WireOut& o) { return o.sendStarted(60, 2, 1, true); }, Kind::started,
       hex(c + " 3C 00 00 00 02 01 01")},
      {"frame",
       [](WireOut& o) {
         // Channel 1, sequence 7 in four bytes, then 1500, which is 0x05DC and so DC 05 00 00.
         // After the clock comes the packet's size in two bytes, 03 00, and the packet itself.
         return o.sendFrame({1, 7, {0xAA, 0xBB, 0xCC}, 1500});
       },
       Kind::frame, hex("01 07 00 00 00 DC 05 00 00 " + c + " 03 00 AA BB CC")},
      {"utterance end below zero", [](WireOut& o) { return o.sendUtteranceEnd(0, -1, -20); },
       Kind::utteranceEnd, hex("00 00 00 00 00 00 00 00 00 " + c)},
      {"levels sorted",
       [](WireOut& o) {
         // Given as channel 1 then 0 but sent with 0 first. After the count of two come 0.25 as 00
         // 00 80 3E and 0.5 as 00 00 00 3F.
         return o.sendLevels({{1, 0.5f}, {0, 0.25f}});
       },
       Kind::levels, hex(c + " 02 00 00 00 80 3E 01 00 00 00 3F")},
      {"no levels", [](WireOut& o) { return o.sendLevels({}); }, Kind::levels, hex(c + " 00")},
      {"line",
       [](WireOut& o) {
         return o.sendJSON({{"a", 1}}, Kind::line);
       },
       Kind::line, hex(c) + "{\"a\":1}"},
      {"voice label",
       [](WireOut& o) {
         return o.sendJSON({{"voice", 2}}, Kind::voiceLabel);
       },
       Kind::voiceLabel, hex(c) + "{\"voice\":2}"},
      {"status", [](WireOut& o) { return o.sendStatus(1000, 2000, 1.5); }, Kind::status,
       hex(c + " E8 03 00 00 00 00 00 00 D0 07 00 00 00 00 00 00"
               " 00 00 00 00 00 00 F8 3F 00 00 00 00 00 00 00 00")},
      {"log", [](WireOut& o) { return o.log("hi"); }, Kind::log, hex("") + "hi"},
      {"pong",
       [](WireOut& o) {
         return o.sendPong(std::vector<uint8_t>{1, 2, 3, 4, 5, 6, 7, 8});
       },
       Kind::pong, hex(c + " 01 02 03 04 05 06 07 08")},
      {"speaking", [](WireOut& o) { return o.sendSpeaking(1, 250, " hello\nworld ", "them"); },
       Kind::speaking, hex("01 FA 00 00 00 " + c + " 02") + "hello world"},
      {"ended", [](WireOut& o) { return o.sendEnded("the shell said stop"); }, Kind::ended,
       hex("") + "the shell said stop"},
      {"opened",
       [](WireOut& o) {
         return o.sendJSON({{"description", "x"}}, Kind::opened);
       },
       Kind::opened, hex(c) + "{\"description\":\"x\"}"},
      {"report", [](WireOut& o) { return o.sendReport("r"); }, Kind::report, hex(c) + "r"},
      {"sustained speech", [](WireOut& o) { return o.sendSustainedSpeech(1, 3000); },
       Kind::sustainedSpeech, hex("01 B8 0B 00 00 " + c)},
      {"relay frame",
       [](WireOut& o) {
         // Two samples are counted in two bytes, then 0.5 is 00 00 00 3F and -1 is 00 00 80 BF.
         // The last byte is the flag.
         return o.sendRelayFrame(0, 40, std::vector<float>{0.5f, -1.0f}, true);
       },
       Kind::relayFrame, hex("00 28 00 00 00 " + c + " 02 00 00 00 00 3F 00 00 80 BF 01")},
      {"relay finish", [](WireOut& o) { return o.sendRelayFinish(1); }, Kind::relayFinish,
       hex("01 " + c)},
      {"ask transcribed", [](WireOut& o) { return o.sendAskTranscribed(); }, Kind::askTranscribed,
       hex(c)},
      {"words", [](WireOut& o) { return o.sendWords(0, -5, "a\nb", true, "you"); }, Kind::words,
       hex("00 00 00 00 00 01 01") + "a b"},
      {"raw send", [](WireOut& o) { return o.send(Kind::words, hex("09 08")); }, Kind::words,
       hex("09 08")},
  };
  for (const auto& test : cases) {
    // A new file and writer for each case, so the counters inside the status packet are still
    // zero.
    WireOutFile file;
    ASSERT_TRUE(test.send(file.out())) << test.name;
    auto bytes = file.written();
    ASSERT_EQ(bytes.size(), 5 + test.payload.size()) << test.name;
    LittleEndian header(bytes);
    // The length covers the kind byte as well as the payload, but not its own four bytes. The kind
    // is sent as its value plus one.
    EXPECT_EQ(header.u32(), test.payload.size() + 1) << test.name;
    EXPECT_EQ(header.u8(), static_cast<uint8_t>(test.kind) + 1) << test.name;
    EXPECT_EQ(header.bytes(header.left()), test.payload) << test.name;
  }
}

TEST(WireOutPackets, SizesFollowTheirContent) {
  WireOutFile file;
  // The fields ahead of the data take 1 + 4 + 4 + 8 + 2 = 19 bytes. With 120 bytes of data and the
  // kind byte, the length field reads 140.
  ASSERT_TRUE(file.out().sendFrame({1, 7, std::vector<uint8_t>(120, 0x55), 1500}));
  ASSERT_TRUE(file.out().sendRelayFrame(0, 0, std::vector<float>(320, 0.1f), true));
  // The sample count has two bytes, so 70000 samples are cut to the first 65535 and the packet is
  // still sent.
  ASSERT_TRUE(file.out().sendRelayFrame(1, 0, std::vector<float>(70000, 0.2f), false));
  // No speaker and an unknown one are both sent as 0 in the speaker byte, at offset 13 behind
  // channel, time and clock.
  ASSERT_TRUE(file.out().sendSpeaking(0, 0, "x", std::nullopt));
  ASSERT_TRUE(file.out().sendSpeaking(0, 0, "x", "someone"));
  // The largest values that fit their fields, 2^32 - 1 and 65535 bytes, must still be accepted.
  ASSERT_TRUE(file.out().sendFrame({0, 4294967295, std::vector<uint8_t>(65535), 4294967295}));

  auto bytes = file.written();
  EXPECT_EQ(LittleEndian(bytes).u32(), 140u);
  EXPECT_EQ(bytes[4], 2);
  auto packets = file.packets();
  ASSERT_EQ(packets.size(), 6u);
  EXPECT_EQ(packets[0].payload.size(), 19u + 120u);
  EXPECT_EQ(packets[1].payload.size(), 1296u);
  EXPECT_EQ(packets[1].payload.back(), 1);
  EXPECT_EQ(packets[2].payload.size(), 16u + 4u * 65535u);
  LittleEndian relay(packets[2].payload);
  // Skips the channel, the time and the clock, 1 + 4 + 8 bytes, to reach the sample count.
  relay.bytes(13);
  EXPECT_EQ(relay.u16(), 65535);
  EXPECT_EQ(packets[3].payload[13], 0);
  EXPECT_EQ(packets[4].payload[13], 0);
  EXPECT_EQ(packets[5].payload.size(), 19u + 65535u);
}

// A value that does not fit its field refuses the whole packet, where a plain cast would wrap it:
// channel 256 would arrive as channel 0.
TEST(WireOutPackets, ValuesBeyondTheirFieldsSendNothing) {
  const std::pair<const char*, std::function<bool(WireOut&)>> refused[] = {
      {"channel 256",
       [](WireOut& o) {
         return o.sendFrame({256, 0, {1}, 0});
       }},
      {"channel -1",
       [](WireOut& o) {
         return o.sendFrame({-1, 0, {1}, 0});
       }},
      {"seq -1",
       [](WireOut& o) {
         return o.sendFrame({0, -1, {1}, 0});
       }},
      {"seq 2^32",
       [](WireOut& o) {
         return o.sendFrame({0, 4294967296, {1}, 0});
       }},
      {"time 2^32",
       [](WireOut& o) {
         return o.sendFrame({0, 0, {1}, 4294967296});
       }},
      {"packet 65536 bytes",
       [](WireOut& o) {
         return o.sendFrame({0, 0, std::vector<uint8_t>(65536), 0});
       }},
      {"utterance end channel", [](WireOut& o) { return o.sendUtteranceEnd(300, 0, 0); }},
      {"utterance end seq", [](WireOut& o) { return o.sendUtteranceEnd(0, 4294967296, 0); }},
      {"utterance end time", [](WireOut& o) { return o.sendUtteranceEnd(0, 0, INT64_MAX); }},
      {"levels channel",
       [](WireOut& o) {
         return o.sendLevels({{256, 0.1f}});
       }},
      {"levels count",
       [](WireOut& o) {
         // The channels 0 to 255 are fine one by one, but there are 256 of them and the count has
         // a single byte.
         std::map<int64_t, float> many;
         for (int channel = 0; channel < 256; ++channel) many[channel] = 0;
         return o.sendLevels(many);
       }},
      {"frame length -1", [](WireOut& o) { return o.sendStarted(-1, 2, 0, false); }},
      {"frame length 2^32", [](WireOut& o) { return o.sendStarted(4294967296, 2, 0, false); }},
      {"pong of 7 bytes", [](WireOut& o) { return o.sendPong(std::vector<uint8_t>(7)); }},
      {"speaking channel", [](WireOut& o) { return o.sendSpeaking(-1, 0, "a", "you"); }},
      {"speaking time", [](WireOut& o) { return o.sendSpeaking(0, 4294967296, "a", "you"); }},
      {"sustained ms", [](WireOut& o) { return o.sendSustainedSpeech(0, 4294967296); }},
      {"relay time",
       [](WireOut& o) { return o.sendRelayFrame(0, 4294967296, std::vector<float>(1), true); }},
      {"relay finish channel", [](WireOut& o) { return o.sendRelayFinish(256); }},
      {"words channel", [](WireOut& o) { return o.sendWords(256, 0, "a", false, {}); }},
      {"words time", [](WireOut& o) { return o.sendWords(0, 4294967296, "a", false, {}); }},
  };
  for (const auto& [name, send] : refused) {
    WireOutFile file;
    EXPECT_FALSE(send(file.out())) << name;
    // Not even the header may be written, or the receiver would wait for a payload that does not
    // come.
    EXPECT_TRUE(file.written().empty()) << name;
  }
}

TEST(WireOutPackets, CountersFollowFrameAndLinePacketsIntoTheStatus) {
  WireOutFile file;
  WireOut& out = file.out();
  // Ten good frames and two lines are what the counters must show. The log and the voice label
  // move neither of them.
  for (int i = 0; i < 10; ++i) out.sendFrame({0, i, {1, 2}, 20 * i});
  out.sendJSON({{"text", "one"}}, Kind::line);
  out.sendJSON({{"text", "two"}}, Kind::line);
  out.log("not counted");
  out.sendJSON({{"voice", 1}}, Kind::voiceLabel);
  out.sendFrame({0, -1, {1}, 0});  // refused, so not counted
  out.sendStatus(1, 2, 0.5);
  EXPECT_EQ(out.counts().packets, 10);
  EXPECT_EQ(out.counts().lines, 2);
  auto status = file.packets().back();
  ASSERT_EQ(status.kind, static_cast<uint8_t>(Kind::status));
  // The status ends with the two counters, four bytes each: first the frames, then the lines.
  LittleEndian tail(std::span(status.payload).last(8));
  EXPECT_EQ(tail.u32(), 10u);
  EXPECT_EQ(tail.u32(), 2u);
}

TEST(WireOutPackets, InvalidUtf8InJsonIsReplacedNotDropped) {
  WireOutFile file;
  // 0xFF can't occur in UTF-8, and the JSON library throws on it by default. It must come out as
  // the replacement character, EF BF BD, behind the eight clock bytes.
  EXPECT_TRUE(file.out().sendJSON({{"text", std::string("a\xFF")}}, Kind::line));
  auto packet = file.packets().at(0);
  EXPECT_EQ(std::string(packet.payload.begin() + 8, packet.payload.end()),
            "{\"text\":\"a\xEF\xBF\xBD\"}");
}

TEST(WireOutConcurrency, PacketsFromManyThreadsNeverInterleave) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  std::vector<uint8_t> received;
  // Has to run beside the writers: a pipe holds a limited amount, so without a reader the large
  // packets would block them for ever.
  std::thread reader([&] {
    uint8_t chunk[4096];
    ssize_t n;
    while ((n = read(fds[0], chunk, sizeof chunk)) > 0)
      received.insert(received.end(), chunk, chunk + n);
  });
  // 6 threads with 150 packets each give the 900 packets expected below.
  constexpr int kThreads = 6, kEach = 150;
  {
    WireOut out(fds[1], [] { return kClock; });
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t) {
      writers.emplace_back([&out, t] {
        for (int i = 0; i < kEach; ++i) {
          // Some packets are larger than the pipe, so the kernel takes them in pieces.
          size_t padding = (i % 10 == 0) ? 100000 : static_cast<size_t>(i * 7);
          // The text names its thread and number, and the filling is a letter of that thread's
          // own, so a foreign byte inside a packet is found.
          out.log(std::to_string(t) + ":" + std::to_string(i) + ":" +
                  std::string(padding, 'a' + t));
        }
      });
    }
    for (auto& writer : writers) writer.join();
  }
  // Closing the write end lets the reader's loop finish, and joining it makes received complete
  // and free to use from this thread.
  close(fds[1]);
  reader.join();
  close(fds[0]);

  size_t rest = 0;
  auto packets = splitFrames(received, &rest);
  EXPECT_EQ(rest, 0u);
  ASSERT_EQ(packets.size(), static_cast<size_t>(kThreads * kEach));
  std::vector<int> next(kThreads, 0);
  for (const auto& packet : packets) {
    std::string text(packet.payload.begin(), packet.payload.end());
    int thread = std::stoi(text);
    // The thread number is one digit, so the first colon is at index 1 and the search for the
    // second starts behind it.
    size_t second = text.find(':', 2);
    int index = std::stoi(text.substr(text.find(':') + 1));
    // Packets of different threads may mix in any order, but those of one thread must keep theirs.
    ASSERT_EQ(index, next[thread]++) << "packets of one thread out of order";
    size_t padding = (index % 10 == 0) ? 100000 : static_cast<size_t>(index * 7);
    EXPECT_EQ(text.substr(second + 1), std::string(padding, 'a' + thread));
  }
}

TEST(WireOutPackets, ClosedOutputStopsWritingWithoutSignal) {
  signal(SIGPIPE, SIG_IGN);  // as the helper's entry point does
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  // With no read end left, the first write fails with EPIPE, and the ignored signal keeps the
  // process alive to see it.
  close(fds[0]);
  WireOut out(fds[1], [] { return kClock; });
  int told = 0;
  out.onBroken([&] {
    EXPECT_TRUE(out.broken());  // the lock is free again
    ++told;
  });
  EXPECT_FALSE(out.log("gone"));
  EXPECT_TRUE(out.broken());
  // A later packet is refused too. It is not counted, and the callback is not called a second
  // time.
  EXPECT_FALSE(out.sendFrame({0, 0, {1}, 0}));
  EXPECT_EQ(out.counts().packets, 0);
  EXPECT_EQ(told, 1);
  close(fds[1]);
}

}  // namespace
}  // namespace brimlow
