// How far the transcriber's final lines reach against how far a voice that is not the other
// side's has been shown: while the lines lag behind such a voice, words heard at a pause are
// held rather than taken as settled. Positions are analyzer samples at 16 kHz.
//
//   FinalLines finals;
//   finals.raiseNotTheirs(10000);
//   finals.isSettled(std::nullopt);          // false: lines reach 0, the voice 10000
//   finals.noteFinal(9000);                  // 1000: the mark lay that far beyond the lines
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>

namespace brimlow {

struct FinalLines {
  static constexpr int64_t kMargin = 4800;  // 0.3 s at 16 kHz

  int64_t finalUntil = 0;
  int64_t notTheirsUntil = 0;

  bool isSettled(std::optional<int64_t> lineFrom) const {
    return finalUntil + kMargin >= notTheirsUntil || (lineFrom && *lineFrom >= notTheirsUntil);
  }
  void raiseNotTheirs(int64_t position) { notTheirsUntil = std::max(notTheirsUntil, position); }
  // The distance from the mark to `position` when the lines were behind the mark.
  std::optional<int64_t> noteFinal(int64_t position) {
    const int64_t old = finalUntil;
    finalUntil = std::max(old, position);
    if (old < notTheirsUntil) return notTheirsUntil - position;
    return std::nullopt;
  }

  bool operator==(const FinalLines&) const = default;
};

}  // namespace brimlow
