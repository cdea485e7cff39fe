// Follows who speaks inside the labelled microphone channel while it is transcribed. The 16 kHz
// audio is cut into overlapping 1.5 s windows on a grid that restarts with every stretch (the
// audio between two utterance ends); each mostly voiced window is embedded on a thread of its
// own, and a window that sounds unlike the stretch's running voice marks a turn at its middle.
// Beside the turns it keeps the voice heard since speech last resumed (the mark) and shows it to
// the transcriber, which judges it to say who speaks now; speech too short for a window is
// judged as one piece at the next quiet.
//
//   VoiceTurns turns(labeler.embed());           // the labeller's embedding callback
//   turns.setOnShown([](const VoiceNow& v, int64_t voicedEnd) { ... });
//   turns.add(samples16k);                       // pipeline queue: every sample the analyzer gets
//   turns.speechResumed(afterSamples);  turns.quiet(forSamples);  turns.newStretch();
//   turns.drain();                               // result task: jobs queued so far are done
//   while (auto mark = turns.firstTurn(after)) ...
//
// Threads: add, newStretch, speechResumed, quiet, shownVoice and skipped come from one caller
// (the channel pipeline's queue); drain and firstTurn from another (the result task). Window and
// piece jobs run on the object's own serial queue, never on the shared pool, because drain()
// waits for them synchronously. The embedding callback and onShown run on that queue, outside
// the lock. The object must not be destroyed from its own queue.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <vector>

#include "BLCapture/Transcription/Embedding.h"
#include "Platform/Runtime/SerialQueue.h"

namespace brimlow {

// A voice as heard since a mark: the sum of its unit embeddings (not normalised), where its words
// begin and where the line it belongs to begins, as analyzer positions.
struct VoiceNow {
  std::vector<float> vector;
  int64_t from = 0;
  int64_t lineFrom = 0;

  bool operator==(const VoiceNow&) const = default;
};

class VoiceTurns {
 public:
  using Embed = EmbedOperation;
  // The newly shown voice and where the judged audio's last voiced 20 ms block ends.
  using OnShown = std::function<void(const VoiceNow&, int64_t voicedEnd)>;

  static constexpr int64_t kSampleRate = 16000;
  static constexpr double kWindowSeconds = 1.5;
  static constexpr double kHopSeconds = 0.5;
  static constexpr int64_t kWindowSamples = 24000;
  static constexpr int64_t kHopSamples = 8000;
  static constexpr int64_t kHalfWindow = 12000;
  static constexpr float kSameVoice = 0.3f;
  static constexpr int kFormingWindows = 2;
  static constexpr float kVoicedRms = 0.01f;
  static constexpr int64_t kBlockSamples = 320;
  static constexpr int kMaxInFlight = 4;
  static constexpr double kMinPieceSeconds = 1.0;
  static constexpr int64_t kMinPieceSamples = 16000;
  static constexpr int64_t kMaxPieceSamples = 96000;
  static constexpr double kDefaultMarkHeardSeconds = 1.5;
  // The most audio ever kept: the longest piece plus a second of the quiet that ends it. Speech
  // that goes on without a pause would otherwise keep everything since it resumed.
  static constexpr int64_t kMostKeptSamples = kMaxPieceSamples + kSampleRate;

  explicit VoiceTurns(Embed embed, double markHeardSeconds = kDefaultMarkHeardSeconds);
  // Lets the queued jobs finish first.
  ~VoiceTurns();
  VoiceTurns(const VoiceTurns&) = delete;
  VoiceTurns& operator=(const VoiceTurns&) = delete;

  // Set once, before audio comes.
  void setOnShown(OnShown onShown);

  void add(std::span<const float> samples);
  // Right after the second of zeros that follows an utterance end.
  void newStretch();
  // Speech came back after that many samples of quiet.
  void speechResumed(int64_t afterSamples);
  // The channel has been quiet for that many samples.
  void quiet(int64_t forSamples);

  // The voice heard since the mark, while it is still current.
  std::optional<VoiceNow> shownVoice();
  // Speech since the mark could not be judged.
  bool skipped();
  // The first turn mark above a position.
  std::optional<int64_t> firstTurn(int64_t after);
  // Returns once every job queued before the call has run. Never from the object's queue.
  void drain();

  // Samples held for windows and pieces still to come (for memory checks).
  int64_t keptSamples();

  struct Splits {
    std::vector<size_t> splits;     // word indexes at which new lines begin, ascending, all > 0
    bool startsAtTurn = false;      // a turn fell on the first word
    bool nextStartsAtTurn = false;  // a turn fell on the result's end

    bool operator==(const Splits&) const = default;
  };
  // Maps turn marks to the words at which a result's new lines begin, preferring words that
  // begin a sentence within half a window of the mark. Lines shorter than a second are not cut.
  static Splits splitPoints(std::span<const int64_t> starts, const std::set<size_t>& sentenceStarts,
                            int64_t end, std::span<const int64_t> turns);

  static bool mostlyVoiced(std::span<const float> samples);
  // End offset of the last voiced 20 ms block; 0 when none.
  static int64_t lastVoicedEnd(std::span<const float> samples);

 private:
  struct Place {
    int stretch = 0;
    int64_t start = 0;      // first sample of the judged audio
    int64_t from = 0;       // the mark when the job was made
    int64_t wordsFrom = 0;  // where the words of that mark begin
    int64_t lineFrom = 0;   // where the stretch's line begins
  };

  void judgeWindow(const Place& place, std::span<const float> samples);
  void judgePiece(const Place& place, std::span<const float> samples, int64_t samplesStart);
  void publish(int64_t start, std::span<const float> samples, bool announce);
  void trim(int64_t upTo);                                          // under lock_
  std::span<const float> buffered(int64_t from, int64_t to) const;  // under lock_

  const Embed embed_;
  const int64_t markHeardSamples_;

  std::mutex lock_;
  OnShown onShown_;
  // buffer_[head_..] holds positions kept_ up to handed_; the head moves on as audio is dropped
  // and the vector is compacted once half of it is dead.
  std::vector<float> buffer_;
  size_t head_ = 0;
  int64_t kept_ = 0;
  int64_t handed_ = 0;
  int stretch_ = 0;
  int64_t stretchStart_ = 0;
  int64_t nextIndex_ = 0;
  int waiting_ = 0;
  std::vector<int64_t> turns_;
  int64_t markAt_ = 0;
  int64_t quietFrom_ = 0;
  int64_t stretchLineFrom_ = 0;
  bool stretchMarked_ = false;
  int64_t shownLine_ = 0;
  int shownStretch_ = -1;
  int64_t shownFrom_ = 0;
  int64_t shownStart_ = 0;
  std::optional<std::vector<float>> shownVoice_;
  int64_t speechAt_ = 0;
  bool shownIsPiece_ = false;
  std::optional<int64_t> waitingFrom_;
  int64_t waitingQuietFrom_ = 0;
  int judgedStretch_ = -1;
  bool skipped_ = false;

  // Touched only by jobs on queue_, one at a time.
  int voiceStretch_ = -1;
  std::optional<std::vector<float>> voice_;
  int formed_ = 0;
  std::optional<std::vector<float>> now_;
  int nowStretch_ = -1;
  int64_t nowFrom_ = 0;
  int64_t nowStart_ = 0;
  int64_t line_ = 0;

  // Last: it is drained before anything its jobs touch goes away.
  rt::SerialQueue queue_;
};

}  // namespace brimlow
