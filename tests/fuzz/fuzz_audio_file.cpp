// The sound-file sources over files whose headers and sizes may lie: opening, reading and
// converting either work or fail with the file layer's error, never worse.
#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <memory>
#include <string>

#include "BLCapture/Audio/FileSource.h"
#include "BrimlowHelper/LoopingFileSource.h"
#include "Platform/Runtime/RunLoop.h"
#include "tests/Support/ManualClock.h"

namespace {

constexpr std::chrono::nanoseconds kSecond = std::chrono::seconds(1);

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const int fd = memfd_create("fuzzed-audio", 0);
  if (fd < 0) std::abort();
  if (ftruncate(fd, 0) != 0 || pwrite(fd, data, size, 0) != ssize_t(size)) std::abort();
  const std::string path = "/proc/self/fd/" + std::to_string(fd);

  try {
    brimlow::LoopingFileSource::readFile(path);
  } catch (const std::exception&) {
  }

  // A second of playback in two ticks, the second one late; they tick when the fuzzer says so.
  auto clock = std::make_shared<brimlow::testing::ManualClock>(kSecond.count());
  brimlow::rt::RunLoop loop;
  brimlow::FileSource source(path, clock, &loop);
  size_t delivered = 0;
  try {
    source.start([&](std::span<const float> block, uint64_t) {
      if (block.size() != brimlow::FileSource::kBlockLength) std::abort();
      ++delivered;
    });
  } catch (const std::exception&) {
    return 0;
  }
  for (std::chrono::nanoseconds step : {kSecond / 5, kSecond * 4 / 5}) {
    if (clock->armed() != 1) std::abort();
    clock->advance(step);
    loop.runUntilIdle();
  }
  source.stop();
  if (delivered != 50) std::abort();
  return 0;
}
