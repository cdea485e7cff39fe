// The sound-file sources over files whose headers and sizes may lie: opening, reading and
// converting either work or fail with the file layer's error, never worse.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <exception>
#include <functional>
#include <memory>
#include <string>

#include "BLCapture/Audio/FileSource.h"
#include "BrimlowHelper/LoopingFileSource.h"

namespace {

// Ticks only when the fuzzer says so.
class HandTicker final : public brimlow::Ticker {
 public:
  explicit HandTicker(std::function<void()>* tick) : tick_(tick) {}
  void start(std::chrono::nanoseconds, std::function<void()> tick) override {
    *tick_ = std::move(tick);
  }
  void stop() override { *tick_ = nullptr; }

 private:
  std::function<void()>* tick_;
};

constexpr uint64_t kSecond = 1'000'000'000;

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

  // A second of playback in two ticks, the second one late.
  uint64_t now = kSecond;
  std::function<void()> tick;
  brimlow::FileSource source(
      path, {[&] { return now; }, [&] { return std::make_unique<HandTicker>(&tick); }});
  size_t delivered = 0;
  try {
    source.start([&](std::span<const float> block, uint64_t) {
      if (block.size() != brimlow::FileSource::kBlockLength) std::abort();
      ++delivered;
    });
  } catch (const std::exception&) {
    return 0;
  }
  for (uint64_t step : {kSecond / 5, kSecond * 4 / 5}) {
    if (!tick) std::abort();
    now += step;
    tick();
  }
  source.stop();
  if (delivered != 50) std::abort();
  return 0;
}
