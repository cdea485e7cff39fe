// A writer process is killed at random points while it appends and acknowledges; after each kill
// the spool it left is found, read back and uploaded, and the next writer either resumes it or
// makes a new spool of the same session, as a restarted run does. Whatever reached the data file
// must be there once and intact, nothing acknowledged may come back, and nothing else may
// appear. SPOOL_CRASH_SEED=<n> replays a run. Two live processes never share a spool.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <random>
#include <set>

#include "BLCapture/Spool/Spool.h"
#include "tests/BLCapture/Spool/SpoolTesting.h"

namespace brimlow {
namespace {

using namespace testing;
namespace fs = std::filesystem;
using FrameId = std::pair<int64_t, int64_t>;

// Sizes vary from frame to frame so that records do not line up by chance.
SpoolFrame crashFrame(int64_t channel, int64_t seq) {
  return frameOf(channel, seq, size_t(1 + (seq * 37 + channel * 11) % 250));
}

// What the writer tells the parent, one message per completed step.
struct Report {
  char kind;  // 'A' appended, 'k' about to acknowledge, 'K' acknowledged
  int64_t channel;
  int64_t seq;
  bool spilling;  // after an append: the spool writes every frame it holds
};

bool readReport(int fd, Report& report) {
  auto* at = reinterpret_cast<char*>(&report);
  size_t got = 0;
  while (got < sizeof report) {
    ssize_t n = ::read(fd, at + got, sizeof report - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    got += size_t(n);
  }
  return true;
}

// Stops after `limit` reports and waits there, so that a round's work stays small; the kill
// comes somewhere before that.
[[noreturn]] void writeUntilKilled(const fs::path& dir, uint64_t seed, int limit, int fd) {
  std::mt19937_64 random(seed);
  auto found = Spool::waiting(dir);
  bool resume = !found.empty() && random() % 2 == 0;
  auto spool = resume ? Spool::resume(found.front()) : Spool::make(infoOf("crash"), dir);
  auto next = spool->nextSeqs();
  auto acked = spool->acked();
  int told = 0;
  auto tell = [fd, &told](Report report) {
    if (::write(fd, &report, sizeof report) != sizeof report) ::_exit(3);
    ++told;
  };
  for (;;) {
    while (told >= limit) ::pause();
    int64_t channel = int64_t(random() % 2);
    if (random() % 100 < 88) {
      int64_t seq = next[channel]++;
      spool->append(crashFrame(channel, seq));
      tell({'A', channel, seq, spool->isSpilling()});
      continue;
    }
    int64_t from = acked.count(channel) ? acked[channel] + 1 : 0;
    if (next[channel] <= from) continue;
    int64_t upTo = from + int64_t(random() % uint64_t(next[channel] - from));
    tell({'k', channel, upTo, false});
    spool->ack(channel, upTo);
    acked[channel] = upTo;
    tell({'K', channel, upTo, false});
  }
}

// The parent's account of what the writers reported.
struct Account {
  std::set<FrameId> onDisk;          // reached the data file, not acknowledged
  std::vector<FrameId> held;         // appended by the current writer, perhaps only in memory
  std::map<int64_t, int64_t> acked;  // acknowledgements that completed
  // Acknowledgements that may have completed: a kill between the cut of the data file and the
  // saving of the info file loses frames the receiver already has.
  std::map<int64_t, int64_t> pending;

  void take(const Report& report) {
    FrameId id{report.channel, report.seq};
    if (report.kind == 'A') {
      held.push_back(id);
      if (report.spilling) {
        onDisk.insert(held.begin(), held.end());
        held.clear();
      }
    } else if (report.kind == 'k') {
      pending[report.channel] = std::max(pending[report.channel], report.seq);
    } else {
      acknowledge(report.channel, report.seq);
    }
  }
  void acknowledge(int64_t channel, int64_t seq) {
    auto [mark, fresh] = acked.emplace(channel, seq);
    if (!fresh) mark->second = std::max(mark->second, seq);
    std::erase_if(onDisk, [&](const FrameId& f) { return covered(acked, f); });
    std::erase_if(held, [&](const FrameId& f) { return covered(acked, f); });
  }
  static bool covered(const std::map<int64_t, int64_t>& marks, const FrameId& id) {
    auto mark = marks.find(id.first);
    return mark != marks.end() && id.second <= mark->second;
  }
};

void check(const std::vector<SpoolFrame>& frames, const Account& account, const char* what) {
  std::set<FrameId> seen;
  for (const auto& frame : frames) {
    FrameId id{frame.channel, frame.seq};
    ASSERT_EQ(frame, crashFrame(frame.channel, frame.seq)) << what << ": garbage frame";
    ASSERT_TRUE(seen.insert(id).second) << what << ": frame twice";
    ASSERT_FALSE(Account::covered(account.acked, id))
        << what << ": acknowledged frame " << id.first << "/" << id.second;
  }
  for (const auto& id : account.onDisk) {
    if (Account::covered(account.pending, id)) continue;
    ASSERT_TRUE(seen.count(id)) << what << ": lost frame " << id.first << "/" << id.second;
  }
}

TEST(SpoolCrashTest, WhatReachedTheFileSurvivesAKillAtAnyPoint) {
  uint64_t seed = 20261217;
  if (const char* given = std::getenv("SPOOL_CRASH_SEED")) seed = std::strtoull(given, nullptr, 10);
  SCOPED_TRACE("SPOOL_CRASH_SEED=" + std::to_string(seed));
  std::mt19937_64 random(seed);
  TempDir temp;
  fs::path dir = temp / "spool";
  Account account;
  for (int round = 0; round < 100; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    int pipe[2];
    ASSERT_EQ(::pipe2(pipe, O_CLOEXEC), 0);
    uint64_t writerSeed = random();
    int reportsBeforeKill = 1 + int(random() % 120);
    int limit = reportsBeforeKill + int(random() % 64);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(pipe[0]);
      writeUntilKilled(dir, writerSeed, limit, pipe[1]);
    }
    ::close(pipe[1]);
    account.held.clear();
    Report report{};
    int reports = 0;
    while (readReport(pipe[0], report)) {
      account.take(report);
      if (++reports == reportsBeforeKill) ::kill(pid, SIGKILL);
    }
    ::close(pipe[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "writer status " << status;

    auto found = Spool::waiting(dir);
    if (found.empty()) {
      ASSERT_TRUE(account.onDisk.empty()) << "the spool vanished";
      continue;
    }
    ASSERT_EQ(found.size(), 1u);
    auto saved = found[0].info.ackedByChannel();
    for (const auto& [channel, seq] : account.acked) {
      ASSERT_TRUE(saved.count(channel) && saved[channel] >= seq) << "acknowledgement not saved";
    }
    auto stored = Spool::storedFrames(found[0]);
    ASSERT_TRUE(stored);
    check(*stored, account, "read back");
    auto upload = Spool::upload(found[0]);
    ASSERT_TRUE(upload);
    SpoolBytes stream;
    auto chunks = upload->makeIterator();
    while (auto chunk = chunks.next()) stream.insert(stream.end(), chunk->begin(), chunk->end());
    ASSERT_EQ(int64_t(stream.size()), upload->length);
    std::string head = "BLS1 " + std::to_string(stored->size()) + " 0=mixed 1=them\n";
    ASSERT_EQ(std::string(stream.begin(), stream.begin() + head.size()), head);
    auto uploaded = SpoolFile::decodeRecords(std::span<const uint8_t>(stream).subspan(head.size()));
    ASSERT_EQ(uploaded, *stored);
    // The next writer goes on from what the info file says.
    for (const auto& [channel, seq] : saved) account.acknowledge(channel, seq);
  }
}

TEST(SpoolCrashTest, TwoProcessesNeverShareASpool) {
  TempDir temp;
  fs::path dir = temp / "spool";
  SpoolLog log;
  int ready[2], go[2];
  ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(go, O_CLOEXEC), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    auto spool = Spool::make(infoOf("meeting-1"), dir);
    for (const auto& frame : framesRange(0, 1, 100)) spool->append(frame);
    char signal = 'r';
    if (::write(ready[1], &signal, 1) != 1 || ::read(go[0], &signal, 1) != 1) ::_exit(2);
    for (const auto& frame : framesRange(0, 101, 200)) spool->append(frame);
    spool->finish();
    ::_exit(spool->fileURL() ? 0 : 1);
  }
  ::close(ready[1]);
  ::close(go[0]);
  char signal = 0;
  ASSERT_EQ(::read(ready[0], &signal, 1), 1);

  auto second = Spool::make(infoOf("meeting-1"), dir);
  EXPECT_FALSE(second->fileURL() || second->infoURL());
  EXPECT_EQ(log.lines(), (std::vector<std::string>{"spool file not opened, keeping frames in "
                                                   "memory: the spool is open elsewhere"}));
  for (const auto& frame : framesRange(1, 1, 100)) second->append(frame);
  second->ack(0, 50);
  second->finish();
  EXPECT_TRUE(Spool::waiting(dir).empty());

  ASSERT_EQ(::write(go[1], "g", 1), 1);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "writer status " << status;
  ::close(ready[0]);
  ::close(go[1]);
  auto found = Spool::waiting(dir);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_TRUE(found[0].info.acked.empty());
  EXPECT_EQ(Spool::storedFrames(found[0]), framesRange(0, 1, 200));
}

}  // namespace
}  // namespace brimlow
