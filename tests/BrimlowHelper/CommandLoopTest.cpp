/*
 * Runs a CommandLoop over real pipes with a stub target, to show which commands queue and which do
 * not. Bytes written to the input pipe reach the loop, which calls the target and answers through
 * the WireOut on the other pipe. The target holds its open until the test settles a one-shot, so
 * whatever is noted before then has overtaken the open.
 */
#include "BrimlowHelper/CommandLoop.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Platform/Runtime/OneShot.h"
#include "Platform/Runtime/RunLoop.h"
#include "tests/BrimlowHelper/PacketReading.h"

namespace brimlow {
namespace {

using ::testing::ElementsAre;

// Notes what it is given; an open stays in hand until the test lets it go.
class SlowOpenTarget final : public CommandTarget {
 public:
  rt::Task<void> handle(Wire::In command, Wire::Bytes payload) override {
    note("begin " + std::to_string(static_cast<int>(command)) + ":" +
         std::to_string(payload.size()));
    if (command == Wire::In::open) {
      openBegun.settle();
      // The test settles the member while this copy is awaited, so copies of a OneShot must share
      // one state.
      rt::OneShot<void> release = releaseOpen;
      co_await release;
    }
    note("end " + std::to_string(static_cast<int>(command)));
  }

  void endTranscribedWait(bool done) override {
    note(done ? "transcribed" : "not transcribed");
    transcribed.settle();
  }

  std::vector<std::string> events() {
    std::lock_guard hold(lock_);
    return events_;
  }

  rt::OneShot<void> openBegun, releaseOpen, transcribed;

 private:
  void note(std::string event) {
    std::lock_guard hold(lock_);
    events_.push_back(std::move(event));
  }

  std::mutex lock_;
  std::vector<std::string> events_;
};

// Returns fewer than `count` bytes when the input ends, a read fails or 20 seconds pass without
// data.
std::vector<uint8_t> readPacketBytes(int fd, size_t count) {
  std::vector<uint8_t> bytes(count);
  size_t got = 0;
  while (got < count) {
    pollfd ready{fd, POLLIN, 0};
    if (poll(&ready, 1, 20'000) != 1) break;  // a bound, so that a failure does not hang
    ssize_t n = read(fd, bytes.data() + got, count - got);
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  bytes.resize(got);
  return bytes;
}

TEST(WireCommandLoop, PingAndTranscribedDoNotWaitBehindASlowCommand) {
  int in[2], out[2];
  ASSERT_EQ(pipe(in), 0);
  ASSERT_EQ(pipe(out), 0);
  WireOut writer(out[1], [] { return uint64_t{77}; });
  SlowOpenTarget target;
  rt::RunLoop main;
  CommandLoop loop(target, writer, main);
  rt::OneShot<void> readerDone;
  loop.start(in[0], [&] {
    readerDone.settle();
    // Posted, so that the quit runs inside main.run() and mainThread can be joined.
    main.post([&] { main.quit(); });
  });
  std::thread mainThread([&] { main.run(); });

  auto send = [&](std::vector<uint8_t> bytes) {
    ASSERT_EQ(write(in[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  };
  send({5, 2, 0, '{', '}', 1, 9, 8, 7, 6, 5, 4, 3, 2});
  target.openBegun.wait();
  // One pong: 5 bytes of frame header, then 8 of clock and the 8 echoed from the ping, 21 in all.
  auto pong = testing::splitFrames(readPacketBytes(out[0], 5 + 16));
  ASSERT_EQ(pong.size(), 1u);
  EXPECT_EQ(pong[0].kind, static_cast<uint8_t>(WireOut::Kind::pong));
  EXPECT_EQ(std::vector<uint8_t>(pong[0].payload.begin() + 8, pong[0].payload.end()),
            (std::vector<uint8_t>{9, 8, 7, 6, 5, 4, 3, 2}));

  send({9, 1, 0, 'x', 2});
  target.transcribed.wait();
  target.releaseOpen.settle();
  close(in[1]);
  readerDone.wait();
  mainThread.join();

  // Command 2 was sent while the open was held, yet begins only after "end 5"; closing the input
  // makes the loop hand over a final command 8.
  EXPECT_THAT(target.events(), ElementsAre("begin 5:2", "transcribed", "end 5", "begin 2:0",
                                           "end 2", "begin 8:0", "end 8"));
  close(in[0]);
  close(out[0]);
  close(out[1]);
}

}  // namespace
}  // namespace brimlow
