// The device transcriber's record of what it handed to the analyzer: one entry per fed frame
// or inserted second of silence, mapping analyzer positions back to pipeline time and to the
// moment of hand-over. Lines take their times and lag from it; it is trimmed after each final
// result so it holds only what a later result can still ask about.
//
//   CallTimes times;
//   times.frames.push_back({.start = 0, .t = 400, .at = uptimeNanos});
//   CallTimes::Entry e = times.lookup(1234);   // the last entry starting at or before 1234
//   times.forget(16000);                        // drop entries wholly before position 16000
#pragma once

#include <cstdint>
#include <vector>

namespace brimlow {

struct CallTimes {
  struct Entry {
    int64_t start = 0;  // analyzer position of the entry's first sample
    int64_t t = 0;      // pipeline time, ms
    uint64_t at = 0;    // uptime at hand-over, ns

    bool operator==(const Entry&) const = default;
  };

  std::vector<Entry> frames;  // in hand-over order: `start` never decreases
  bool afterEnd = false;      // a second of silence is owed before the next frame

  // The entry holding `position`; a position before the first entry gives the first entry,
  // an empty record gives {0, 0, 0}.
  Entry lookup(int64_t position) const;
  // Drops the entries before the first one starting at or after `position`; nothing when no
  // entry starts there.
  void forget(int64_t position);
};

}  // namespace brimlow
