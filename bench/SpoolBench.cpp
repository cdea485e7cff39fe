// What the spool costs per frame: appending 120-byte frames (60 ms Opus packets at 16 kbit/s)
// through the memory window into the data file, and reading them back, frame by frame as
// sending does and as one upload stream; and what an acknowledgement costs, whose info file is
// synced with its directory (beside the same saves unsynced). bench/spool_throughput.sh runs these
// beside the disk's own sequential write speed. SPOOL_BENCH_DIR names where the files go (default:
// the temporary directory).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "BLCapture/Spool/Spool.h"
#include "BLCapture/Spool/SpoolIO.h"

namespace brimlow {
namespace {

constexpr int64_t kBenchFrames = 20000;
constexpr size_t kFrameBytes = 120;

class BenchDir {
 public:
  BenchDir() {
    const char* base = std::getenv("SPOOL_BENCH_DIR");
    std::string pattern =
        ((base ? std::filesystem::path(base) : std::filesystem::temp_directory_path()) /
         "spool-bench.XXXXXX")
            .string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    path_ = pattern;
  }
  ~BenchDir() { std::filesystem::remove_all(path_); }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

SpoolInfo benchInfo(int round) {
  SpoolInfo info = SpoolInfo::make({.sessionId = "bench" + std::to_string(round),
                                    .startedAt = std::chrono::system_clock::now(),
                                    .roles = {{0, "mixed"}, {1, "them"}}});
  info.kind = "audio";
  return info;
}

SpoolFrame benchFrame(int64_t i, const SpoolBytes& packet) {
  return SpoolFrame{i % 2, i / 2, (i / 2) * 60, packet};
}

std::shared_ptr<Spool> filledSpool(const BenchDir& dir) {
  auto spool = Spool::make(benchInfo(0), dir.path());
  SpoolBytes packet(kFrameBytes, 0x5a);
  for (int64_t i = 0; i < kBenchFrames; ++i) spool->append(benchFrame(i, packet));
  return spool;
}

void reportFrames(benchmark::State& state) {
  int64_t frames = int64_t(state.iterations()) * kBenchFrames;
  state.SetItemsProcessed(frames);
  state.SetBytesProcessed(frames * int64_t(SpoolFile::kHeaderSize + kFrameBytes));
}

void BM_SpoolAppend120(benchmark::State& state) {
  BenchDir dir;
  SpoolBytes packet(kFrameBytes, 0x5a);
  int round = 0;
  for (auto _ : state) {
    auto spool = Spool::make(benchInfo(++round), dir.path());
    for (int64_t i = 0; i < kBenchFrames; ++i) spool->append(benchFrame(i, packet));
    state.PauseTiming();
    spool->discard();
    spool.reset();
    state.ResumeTiming();
  }
  reportFrames(state);
}
BENCHMARK(BM_SpoolAppend120)->Unit(benchmark::kMillisecond);

void BM_SpoolReadBackEachFrame(benchmark::State& state) {
  BenchDir dir;
  auto spool = filledSpool(dir);
  for (auto _ : state) {
    spool->markAllUnsent();
    while (auto frame = spool->nextUnsent()) benchmark::DoNotOptimize(frame->packet.data());
  }
  reportFrames(state);
}
BENCHMARK(BM_SpoolReadBackEachFrame)->Unit(benchmark::kMillisecond);

void BM_SpoolReadBackUpload(benchmark::State& state) {
  BenchDir dir;
  auto spool = filledSpool(dir);
  for (auto _ : state) {
    auto upload = spool->makeUpload();
    auto chunks = upload->makeIterator();
    while (auto chunk = chunks.next()) benchmark::DoNotOptimize(chunk->data());
  }
  reportFrames(state);
}
BENCHMARK(BM_SpoolReadBackUpload)->Unit(benchmark::kMillisecond);

void BM_SpoolReadBackWaiting(benchmark::State& state) {
  BenchDir dir;
  filledSpool(dir)->finish();
  auto waiting = Spool::waiting(dir.path()).at(0);
  for (auto _ : state) {
    auto upload = Spool::upload(waiting);
    auto chunks = upload->makeIterator();
    while (auto chunk = chunks.next()) benchmark::DoNotOptimize(chunk->data());
  }
  reportFrames(state);
}
BENCHMARK(BM_SpoolReadBackWaiting)->Unit(benchmark::kMillisecond);

// Each acknowledgement saves the info file. Arg 1: synced as the spool does; 0: the syncs
// skipped, which shows their share.
void BM_SpoolAckEachFrame(benchmark::State& state) {
  constexpr int64_t kAcks = 200;
  BenchDir dir;
  spoolio::Syscalls saved = spoolio::syscalls();
  if (state.range(0) == 0) spoolio::syscalls().fsync = [](int) { return 0; };
  SpoolBytes packet(kFrameBytes, 0x5a);
  int round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto spool = Spool::make(benchInfo(++round), dir.path());
    for (int64_t i = 0; i < kAcks; ++i) spool->append(benchFrame(i, packet));
    state.ResumeTiming();
    for (int64_t i = 0; i < kAcks; ++i) spool->ack(i % 2, i / 2);
    state.PauseTiming();
    spool->discard();
    state.ResumeTiming();
  }
  spoolio::syscalls() = saved;
  state.SetItemsProcessed(int64_t(state.iterations()) * kAcks);
}
BENCHMARK(BM_SpoolAckEachFrame)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace brimlow
