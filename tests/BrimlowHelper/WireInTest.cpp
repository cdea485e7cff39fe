/*
 * Checks how bytes from the shell are cut into commands, first by the parser alone and then by the
 * reader thread over a real pipe. The reader tests write bytes, close the pipe and compare the
 * commands that were handed on. End of input appears as a last quit command, and the end callback
 * tells the test that the list is complete. The list is shared between the reader's thread and the
 * test under a lock.
 */
#include "BrimlowHelper/WireIn.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <future>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace brimlow {
namespace {

using Command = std::pair<Wire::In, Wire::Bytes>;
using ::testing::ElementsAre;

// No expected frame means that the bytes so far are too few and the parser must wait for more.
struct ParseCase {
  Wire::Bytes input;
  std::optional<WireIn::Frame> expected;
};

TEST(WireInParse, CutsEachCommandByItsCode) {
  // A ping has no length field: its code is followed by eight bytes, so nine are consumed.
  Wire::Bytes ping = {1, 1, 2, 3, 4, 5, 6, 7, 8};
  // The length is two bytes, low byte first. 0xFFFF is the largest, 65535 bytes of payload, which
  // with the three bytes in front makes 65538 consumed.
  Wire::Bytes longQuit = {8, 0xFF, 0xFF};
  longQuit.resize(3 + 65535, 0x41);
  // Consumed counts the frame alone: {2, 9, 9} uses one byte and leaves two for the next call. An
  // unknown code such as 0, 10 or 0xFF gives a frame without a command that uses one byte, so a
  // reader can step over it.
  const ParseCase cases[] = {
      {{}, std::nullopt},
      {{1, 1, 2, 3, 4}, std::nullopt},
      {ping, WireIn::Frame{Wire::In::ping, {1, 2, 3, 4, 5, 6, 7, 8}, 9}},
      {{2, 9, 9}, WireIn::Frame{Wire::In::stop, {}, 1}},
      {{3}, WireIn::Frame{Wire::In::pause, {}, 1}},
      {{4}, WireIn::Frame{Wire::In::resume, {}, 1}},
      {{5, 0}, std::nullopt},
      {{5, 0, 0}, WireIn::Frame{Wire::In::open, {}, 3}},
      {{6, 1, 0, '{', 2}, WireIn::Frame{Wire::In::start, {'{'}, 4}},
      {{7, 0, 0}, WireIn::Frame{Wire::In::switchMicrophone, {}, 3}},
      {{9, 3, 0, 0x41, 0x42}, std::nullopt},
      {{9, 3, 0, 0x41, 0x42, 0x43}, WireIn::Frame{Wire::In::transcribed, {0x41, 0x42, 0x43}, 6}},
      {longQuit, WireIn::Frame{Wire::In::quit, Wire::Bytes(65535, 0x41), 65538}},
      {{0, 2}, WireIn::Frame{std::nullopt, {}, 1}},
      {{10}, WireIn::Frame{std::nullopt, {}, 1}},
      {{0xFF, 5, 0, 0}, WireIn::Frame{std::nullopt, {}, 1}},
  };
  for (const auto& [input, expected] : cases) {
    auto frame = WireIn::parseFrame(input);
    ASSERT_EQ(frame.has_value(), expected.has_value()) << ::testing::PrintToString(input);
    if (!frame) continue;
    EXPECT_EQ(frame->command, expected->command) << ::testing::PrintToString(input);
    EXPECT_EQ(frame->payload, expected->payload) << ::testing::PrintToString(input);
    EXPECT_EQ(frame->consumed, expected->consumed) << ::testing::PrintToString(input);
  }
}

// Runs the reader over a pipe on its own thread and keeps every command it hands on.
class WireInReader : public ::testing::Test {
 protected:
  void SetUp() override {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    readEnd_ = fds[0];
    writeEnd_ = fds[1];
    WireIn::start(
        readEnd_,
        [this](Wire::In in, Wire::Bytes payload) {
          // The callback runs on the reader's thread while the test may be copying the list.
          std::lock_guard hold(lock_);
          commands_.emplace_back(in, std::move(payload));
          // Kept from the first command only. Linux limits a thread name to 16 bytes with its
          // closing zero, so the array is large enough.
          if (!threadName_[0]) pthread_getname_np(pthread_self(), threadName_, sizeof threadName_);
          // A promise can be set once and throws the second time, so a test may send one ping at
          // most.
          if (in == Wire::In::ping) pinged_.set_value();
        },
        [this] { ended_.set_value(); });
  }

  // The read end is closed only after the reader has reported its end, otherwise it could still be
  // reading from that descriptor.
  void TearDown() override {
    if (writeEnd_ >= 0) endInput();
    close(readEnd_);
  }

  void send(const Wire::Bytes& bytes) {
    ASSERT_EQ(write(writeEnd_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }

  // Closing the write end is what the reader sees as end of input. The wait comes before the copy
  // so that the final quit is in it. Call it once per test, as the future can be taken once; the
  // -1 keeps TearDown from doing it again.
  std::vector<Command> endInput() {
    close(writeEnd_);
    writeEnd_ = -1;
    ended_.get_future().wait();
    return commands();
  }

  std::vector<Command> commands() {
    std::lock_guard hold(lock_);
    return commands_;
  }

  // The reader has taken everything written so far out of the pipe.
  void awaitDrained() {
    // FIONREAD tells how many bytes still lie in the pipe. Zero means that they have been read,
    // not that they have been handled.
    int queued = 1;
    while (ioctl(readEnd_, FIONREAD, &queued) == 0 && queued > 0) std::this_thread::yield();
  }

  int readEnd_ = -1;
  int writeEnd_ = -1;
  std::mutex lock_;
  std::vector<Command> commands_;
  char threadName_[16] = {};
  std::promise<void> pinged_;
  std::promise<void> ended_;
};

TEST_F(WireInReader, HandsOnCommandsInOrderSkippingGarbageAndEndsWithQuit) {
  // 0 is skipped, 2 is stop, 5 with length 0 is open, 0xEE is skipped, 9 carries three bytes, then
  // come pause and resume. Quit is not in the input; the end of input adds it.
  send({0, 2, 5, 0, 0, 0xEE, 9, 3, 0, 0x41, 0x42, 0x43, 3, 4});
  EXPECT_THAT(endInput(), ElementsAre(Command{Wire::In::stop, {}}, Command{Wire::In::open, {}},
                                      Command{Wire::In::transcribed, {0x41, 0x42, 0x43}},
                                      Command{Wire::In::pause, {}}, Command{Wire::In::resume, {}},
                                      Command{Wire::In::quit, {}}));
  EXPECT_STREQ(threadName_, "wire-in");
}

TEST_F(WireInReader, PingSplitOverTwoReadsIsHandedOnOnceWhenWhole) {
  send({1, 0xA1, 0xA2, 0xA3});
  // Without this wait both writes could be taken in one read, and the split would not be tested.
  awaitDrained();
  send({0xA4, 0xA5, 0xA6, 0xA7, 0xA8});
  // Waiting before the input ends shows that the ping is handed on as soon as it is whole.
  pinged_.get_future().wait();
  EXPECT_THAT(endInput(),
              ElementsAre(Command{Wire::In::ping, {0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7, 0xA8}},
                          Command{Wire::In::quit, {}}));
}

TEST_F(WireInReader, PartialFrameAtEndOfInputIsDroppedForQuit) {
  // The open command promises four bytes and two arrive, so it is dropped, while the stop before
  // it still counts.
  send({2, 5, 4, 0, '{', '}'});
  EXPECT_THAT(endInput(), ElementsAre(Command{Wire::In::stop, {}}, Command{Wire::In::quit, {}}));
}

TEST_F(WireInReader, LongPayloadArrivingInPiecesIsWhole) {
  Wire::Bytes frame = {6, 0xFF, 0xFF};
  // The payload counts up and wraps every 256 bytes. Pieces are 1000 bytes, not a multiple of 256,
  // so a lost or swapped piece shows in the comparison.
  for (int i = 0; i < 65535; ++i) frame.push_back(static_cast<uint8_t>(i));
  for (size_t at = 0; at < frame.size(); at += 1000) {
    send(Wire::Bytes(frame.begin() + at, frame.begin() + std::min(at + 1000, frame.size())));
  }
  auto commands = endInput();
  ASSERT_EQ(commands.size(), 2u);
  EXPECT_EQ(commands[0].first, Wire::In::start);
  EXPECT_EQ(commands[0].second, Wire::Bytes(frame.begin() + 3, frame.end()));
}

}  // namespace
}  // namespace brimlow
