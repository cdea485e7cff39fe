// The packet printer that turns the helper's output into readable lines.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "BrimlowHelper/WireOut.h"
#include "tests/BrimlowHelper/ChildProcess.h"

namespace brimlow {
namespace {

using namespace std::chrono_literals;
using testing::ChildProcess;

struct Printed {
  std::string text;
  std::optional<int> exitCode;
};

// Runs the packet script as a child process on the given bytes and collects what it printed. The
// input is closed after the write so that the script meets the end of its input and can finish.
// Standard error must stay empty even when the bytes are malformed, so complaints about packets
// belong on standard output.
Printed print(const std::vector<uint8_t>& bytes, const std::string& option = "--no-clock") {
  ChildProcess printer({"/usr/bin/python3", BRIMLOW_SOURCE_DIR "/scripts/packets.py", option});
  printer.write(bytes);
  printer.closeInput();
  auto code = printer.awaitExit(30s);
  EXPECT_EQ(printer.errText(), "");
  return {printer.outText(), code};
}

// Writes one packet of each kind into an in-memory file and returns the raw bytes. The expected
// text in the test below follows the same order, so a packet added here needs its line at the same
// place there.
std::vector<uint8_t> everyKind() {
  int fd = memfd_create("packets", 0);
  {
    WireOut out(fd, [] { return uint64_t{1234}; });
    out.sendStarted(60, 2, 2, true);
    out.sendFrame({1, 7, std::vector<uint8_t>(120, 9), 1500});
    out.sendUtteranceEnd(0, 3, 200);
    // Given with channel 1 first, yet expected in channel order: 0:0.2500 1:0.5000.
    out.sendLevels({{1, 0.5f}, {0, 0.25f}});
    out.sendJSON({{"text", "hi"}}, WireOut::Kind::line);
    out.sendJSON({{"voice", 2}}, WireOut::Kind::voiceLabel);
    // The expected status line also ends in packets=1 lines=1, which matches the one frame and the
    // one line sent before it, so moving this call changes that text.
    out.sendStatus(1000, 2000, 1.5);
    // The quotes and the newline have to come out escaped, or this packet would spread over two
    // lines.
    out.log("capture: \"quoted\"\nnext");
    out.sendPong(std::vector<uint8_t>{1, 2, 3, 4, 5, 6, 7, 8});
    out.sendSpeaking(1, 250, "hello", "them");
    out.sendEnded("the shell said stop");
    out.sendJSON({{"microphone", nullptr}}, WireOut::Kind::opened);
    out.sendReport("ch0 ok");
    out.sendSustainedSpeech(0, 3000);
    out.sendRelayFrame(0, 40, std::vector<float>(320, 0.1f), true);
    out.sendRelayFinish(1);
    out.sendAskTranscribed();
    out.sendWords(0, 80, "so far", true, "you");
  }
  // Measured once the writer is gone. lseek leaves the position at the end, but pread takes an
  // offset of its own and still reads from the start.
  std::vector<uint8_t> bytes(static_cast<size_t>(lseek(fd, 0, SEEK_END)));
  pread(fd, bytes.data(), bytes.size(), 0);
  close(fd);
  return bytes;
}

TEST(PacketPrinter, OneReadableLinePerPacketKind) {
  Printed printed = print(everyKind());
  EXPECT_EQ(printed.exitCode, 0);
  EXPECT_EQ(printed.text,
            "started frame_ms=60 format=2 mode=text-keep detector=1\n"
            "frame ch=1 seq=7 t=1500 bytes=120\n"
            "utteranceEnd ch=0 seq=3 t=200\n"
            "levels 0:0.2500 1:0.5000\n"
            "line {\"text\":\"hi\"}\n"
            "voiceLabel {\"voice\":2}\n"
            "status resident=1000 footprint=2000 cpu=1.500 packets=1 lines=1\n"
            "log \"capture: \\\"quoted\\\"\\nnext\"\n"
            "pong 0102030405060708\n"
            "speaking ch=1 t=250 who=them \"hello\"\n"
            "ended \"the shell said stop\"\n"
            "opened {\"microphone\":null}\n"
            "report \"ch0 ok\"\n"
            "sustainedSpeech ch=0 ms=3000\n"
            "relayFrame ch=0 t=40 n=320 speech=1\n"
            "relayFinish ch=1\n"
            "askTranscribed\n"
            "words ch=0 t=80 quiet=1 who=you \"so far\"\n");
  // 23 characters reach just past the clock, enough to show that it stands right after the
  // packet's name.
  EXPECT_EQ(print(everyKind(), "--clock").text.substr(0, 23), "started clock=1234 fram");
}

// Steady packets are gathered until a line arrives, then printed as one summary per group ahead of
// it. Frames 4 and 5 of channel 0 become "x2 seq=4-5", although a frame of channel 1 came between
// them, and of the two levels only the last value, 0.25, is shown. The words summary comes before
// the levels, though the words were sent after them.
TEST(PacketPrinter, BriefFormFoldsTheSteadyPacketsAndShowsLinesWithTheirWords) {
  int fd = memfd_create("packets", 0);
  {
    WireOut out(fd, [] { return uint64_t{1234}; });
    out.sendFrame({0, 4, std::vector<uint8_t>(10, 1), 1200});
    out.sendFrame({1, 9, std::vector<uint8_t>(10, 1), 1200});
    out.sendFrame({0, 5, std::vector<uint8_t>(10, 1), 1260});
    out.sendLevels({{0, 0.5f}});
    out.sendLevels({{0, 0.25f}});
    out.sendWords(1, 1500, "that works", false, "them");
    out.sendJSON({{"channel", 1},
                  {"t_start", 1200},
                  {"t_end", 1900},
                  {"lag_ms", 420},
                  {"text", "that works"},
                  {"words",
                   {{{"text", "that"}, {"t_start", 1200}, {"t_end", 1400}},
                    {{"text", "works"}, {"t_start", 1400}, {"t_end", 1900}}}},
                  {"speaker", nullptr}},
                 WireOut::Kind::line);
    // Comes after the line, so it gets a summary of its own, counted afresh as x1 and printed when
    // the input ends.
    out.sendFrame({0, 6, std::vector<uint8_t>(10, 1), 1320});
  }
  std::vector<uint8_t> bytes(static_cast<size_t>(lseek(fd, 0, SEEK_END)));
  pread(fd, bytes.data(), bytes.size(), 0);
  close(fd);
  Printed printed = print(bytes, "--brief");
  EXPECT_EQ(printed.exitCode, 0);
  EXPECT_EQ(printed.text,
            "audio ch=0 x2 seq=4-5 t=1.20-1.26 s\n"
            "audio ch=1 x1 seq=9-9 t=1.20-1.20 s\n"
            "words ch=1 x1 t=1.50-1.50 s last \"that works\"\n"
            "levels x2 last 0:0.2500\n"
            "line ch=1 1.20-1.90 s lag=420 ms - \"that works\"  [that@1.20 works@1.40]\n"
            "audio ch=0 x1 seq=6-6 t=1.32-1.32 s\n");
}

TEST(PacketPrinter, FlagsMalformedAndUnfinishedInput) {
  // A frame is a four-byte little-endian length, a code byte and the payload, and the length
  // counts the code byte: 3 means code 9 and two bytes. The first two frames are bad but whole, so
  // reading goes on at the next one. The last promises 9 bytes and brings 2, which with its length
  // field leaves 6 unread.
  std::vector<uint8_t> bytes = {3, 0, 0, 0, 9,  1,   2,  // a pong of two bytes
                                1, 0, 0, 0, 40,          // an unknown code
                                2, 0, 0, 0, 11, 'o',     // an ended packet
                                9, 0, 0, 0, 8,  'p'};    // unfinished
  Printed printed = print(bytes);
  EXPECT_EQ(printed.exitCode, 1);
  EXPECT_EQ(printed.text,
            "malformed pong: too short\n"
            "unknown code 40, 0 bytes\n"
            "ended \"o\"\n"
            "partial frame at the end: 6 bytes\n");
}

}  // namespace
}  // namespace brimlow
