// Runs a program with pipes on its standard input, output and error, as the shell runs the
// helper. Every wait has a deadline, so a test fails rather than hangs.
//
//   ChildProcess helper({BRIMLOW_HELPER_PATH, "capture"});   // or with {"NAME=value"} added
//   helper.write({1, 1, 2, 3, 4, 5, 6, 7, 8});
//   auto packets = helper.awaitPackets(1, 10s);
//   helper.closeInput();
//   EXPECT_EQ(helper.awaitExit(10s), 0);
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/BrimlowHelper/PacketReading.h"

extern char** environ;

namespace brimlow::testing {

class ChildProcess {
 public:
  using Clock = std::chrono::steady_clock;

  // `environment` entries ("NAME=value") come before this process's own, so they win.
  explicit ChildProcess(const std::vector<std::string>& argv,
                        const std::vector<std::string>& environment = {}) {
    int in[2], out[2], err[2];
    if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC)) {
      throw std::runtime_error("pipe");
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
    // The child starts with default signal actions, as under a shell, whatever this process
    // ignores.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t all;
    sigfillset(&all);
    posix_spawnattr_setsigdefault(&attributes, &all);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);
    std::vector<char*> args;
    for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    std::vector<char*> env;
    for (const auto& entry : environment) env.push_back(const_cast<char*>(entry.c_str()));
    for (char** entry = environ; *entry != nullptr; ++entry) env.push_back(*entry);
    env.push_back(nullptr);
    int failed = posix_spawn(&pid_, args[0], &actions, &attributes, args.data(), env.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    close(in[0]);
    close(out[1]);
    close(err[1]);
    if (failed) throw std::runtime_error("spawn " + argv[0]);
    in_ = in[1];
    out_ = out[0];
    err_ = err[0];
  }

  ~ChildProcess() {
    if (pid_ > 0 && !exitCode_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    for (int fd : {in_, out_, err_}) {
      if (fd >= 0) close(fd);
    }
  }

  void write(const std::vector<uint8_t>& bytes) {
    if (::write(in_, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) {
      throw std::runtime_error("write to the child");
    }
  }

  void closeInput() {
    close(in_);
    in_ = -1;
  }

  // As a shell that has gone away: nothing reads the child's output any more.
  void closeOutput() {
    close(out_);
    out_ = -1;
  }

  // Reads until `count` whole packets have arrived, the output ends, or the deadline passes.
  std::vector<Packet> awaitPackets(size_t count, Clock::duration within) {
    pumpUntil(Clock::now() + within, [&] { return splitFrames(stdout_).size() >= count; });
    return splitFrames(stdout_);
  }

  // The exit code, or nothing when the process is still running at the deadline.
  std::optional<int> awaitExit(Clock::duration within) {
    auto deadline = Clock::now() + within;
    pumpUntil(deadline, [] { return false; });
    while (!exitCode_) {
      int status = 0;
      pid_t done = waitpid(pid_, &status, WNOHANG);
      if (done == pid_) {
        exitCode_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      } else if (Clock::now() >= deadline) {
        return std::nullopt;
      } else {
        poll(nullptr, 0, 5);  // the pipes have closed; only the exit is left to see
      }
    }
    return exitCode_;
  }

  const std::vector<uint8_t>& out() const { return stdout_; }
  std::string outText() const { return std::string(stdout_.begin(), stdout_.end()); }
  std::string errText() const { return stderr_; }

 private:
  void pumpUntil(Clock::time_point deadline, const std::function<bool()>& done) {
    while (!done() && (out_ >= 0 || err_ >= 0)) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) return;
      pollfd fds[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
      if (poll(fds, 2, static_cast<int>(left.count())) <= 0) continue;
      drain(fds[0], out_,
            [&](const char* data, ssize_t n) { stdout_.insert(stdout_.end(), data, data + n); });
      drain(fds[1], err_, [&](const char* data, ssize_t n) { stderr_.append(data, n); });
    }
  }

  static void drain(const pollfd& ready, int& fd,
                    const std::function<void(const char*, ssize_t)>& keep) {
    if (fd < 0 || !(ready.revents & (POLLIN | POLLHUP | POLLERR))) return;
    char chunk[65536];
    ssize_t n = read(fd, chunk, sizeof chunk);
    if (n > 0) {
      keep(chunk, n);
    } else {
      close(fd);
      fd = -1;
    }
  }

  pid_t pid_ = -1;
  int in_ = -1, out_ = -1, err_ = -1;
  std::vector<uint8_t> stdout_;
  std::string stderr_;
  std::optional<int> exitCode_;
};

}  // namespace brimlow::testing
