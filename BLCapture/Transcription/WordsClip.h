// Words heard but not yet settled into a line ("words so far"), and the one clip that bounds
// every such text the system passes on.
//
//   clipWords("  hello\nworld  ")         == "hello world"
//   WordsGather gather;
//   if (gather.offer(text)) scheduleFlushIn50ms();
//   if (auto t = gather.take(true, identity)) send(*t);
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace brimlow {

inline constexpr size_t kClipScalars = 600;

// Line feeds become spaces, spaces and tabs are trimmed from both ends, and only the last 600
// Unicode scalars remain (trimmed again). Invalid UTF-8 comes out as U+FFFD.
std::string clipWords(const std::string& text);

// The latest unsettled result of an on-device transcriber, with where each timed word starts.
struct WordsSoFar {
  struct Start {
    int64_t offset = 0;  // in user-perceived characters from the start of `unsettled`
    int64_t at = 0;      // analyzer sample position
    bool operator==(const Start&) const = default;
  };

  std::string unsettled;
  std::optional<std::vector<Start>> starts;
  std::optional<int64_t> begins;

  bool operator==(const WordsSoFar& other) const { return unsettled == other.unsettled; }

  void update(const std::string& text, bool final, std::optional<std::vector<Start>> starts,
              std::optional<int64_t> begins);
  std::string text() const { return clipWords(unsettled); }
  // The clipped words spoken from analyzer position `position` on.
  std::string text(int64_t position, bool settled) const;
};

// Coalesces words-so-far updates into at most one notice per flush, never the same twice.
struct WordsGather {
  std::optional<std::string> newest;
  std::string sent;

  bool operator==(const WordsGather&) const = default;

  // True when nothing was pending: the caller must schedule a flush.
  bool offer(std::string text);
  std::optional<std::string> take(bool allowed,
                                  const std::function<std::string(const std::string&)>& toSend);
};

}  // namespace brimlow
