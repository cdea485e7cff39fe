// A WireOut whose packets go down a pipe, read on a thread of its own as the shell reads the
// helper's output, so a test can write as much as it likes and then take every packet back.
//
//   WirePipe pipe;
//   relay.feed(...);                      // writes through pipe.out()
//   auto packets = pipe.close();          // everything written, in order
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include "BrimlowHelper/WireOut.h"
#include "tests/BrimlowHelper/PacketReading.h"

namespace brimlow::testing {

class WirePipe {
 public:
  static constexpr uint64_t kClock = 0x0102030405060708;

  WirePipe() {
    int ends[2];
    if (pipe2(ends, O_CLOEXEC)) throw std::runtime_error("pipe");
    readEnd_ = ends[0];
    writeEnd_ = ends[1];
    out_ = std::make_unique<WireOut>(writeEnd_, [] { return kClock; });
    reader_ = std::thread([this] {
      uint8_t chunk[65536];
      ssize_t n;
      while ((n = read(readEnd_, chunk, sizeof chunk)) > 0)
        bytes_.insert(bytes_.end(), chunk, chunk + n);
    });
  }

  ~WirePipe() { close(); }

  WireOut& out() { return *out_; }

  // Ends the stream (nothing may be written after this) and answers every whole packet.
  std::vector<Packet> close() {
    if (writeEnd_ >= 0) {
      ::close(writeEnd_);
      writeEnd_ = -1;
      reader_.join();
      ::close(readEnd_);
    }
    size_t rest = 0;
    auto packets = splitFrames(bytes_, &rest);
    if (rest != 0) throw std::runtime_error("a partial packet at the end");
    return packets;
  }

 private:
  int readEnd_ = -1;
  int writeEnd_ = -1;
  std::unique_ptr<WireOut> out_;
  std::vector<uint8_t> bytes_;
  std::thread reader_;
};

}  // namespace brimlow::testing
