/*
 * Pairs microphone frames with the reference audio of the same moment and runs them through an
 * echo processor. Reference buffers and restart marks wait in the inbox, and process() moves them
 * onto the reference line just after the new microphone samples have gone onto theirs. A frame is
 * then admitted by mayProcessFrame, processed, and dropped from the microphone line while the
 * reference is trimmed behind it. Lines, processor and counters belong to lock_, which the private
 * steps expect to be held; report() reads and clears the counters under it.
 */
#include "BLCapture/Audio/AlignedEchoCanceller.h"

#include <algorithm>
#include <cmath>
#include <string>

namespace brimlow {

namespace {

constexpr double kRate = EchoCanceller::kSampleRate;
// Must stay equal to kFrameLength / kRate (960 / 48000): the waiting and restart tests use this
// figure, the sample handling uses the other.
constexpr double kFrameSeconds = 0.02;
// The reference kept before the frame just processed.
constexpr double kReferenceKeptSeconds = 0.05;

// Host times are nanoseconds of the monotonic clock.
double secondsOf(uint64_t hostTime) {
  return static_cast<double>(hostTime) * 1e-9;
}

// Whole samples in a span of time, truncated; a count a hair below an integer (seconds do not
// add up exactly in binary) counts as that integer, so 20 ms is 960 samples, never 959.
double wholeSamples(double seconds) {
  return std::trunc(seconds * kRate + 1e-6);
}

// A coupling never goes back to undecided.
std::string couplingLine(EchoCoupling::State state) {
  if (state == EchoCoupling::State::coupled) {
    return "echo: the computer's sound echoes into the microphone; AEC3 takes it out";
  }
  return "echo: no echo of the computer's sound reaches the microphone; it goes on with noise "
         "suppression only";
}

}  // namespace

LogHook EchoCanceller::log;

std::unique_ptr<EchoCanceller> EchoCanceller::make(bool noiseSuppression, double lead,
                                                   double maxWait) {
  auto makeProcessor = [noiseSuppression]() -> std::unique_ptr<EchoProcessor> {
    return noiseSuppression ? EchoProcessor::makeCoupled(kSampleRate)
                            : EchoProcessor::makeWebRtc(kSampleRate, false);
  };
  // Made here so that a failure shows at once as nullptr; the same factory then serves restarts,
  // so a fresh processor keeps the noise suppression setting.
  auto processor = makeProcessor();
  if (!processor) return nullptr;
  return std::make_unique<AlignedEchoCanceller>(std::move(processor), lead, maxWait, makeProcessor);
}

AlignedEchoCanceller::AlignedEchoCanceller(std::unique_ptr<EchoProcessor> processor, double lead,
                                           double maxWait, MakeProcessor remake)
    : lead_(lead), maxWait_(maxWait), remake_(std::move(remake)), processor_(std::move(processor)) {
  // Needs a non-null processor. restartIfDue repeats this call for each replacement.
  processor_->setDelay(kStreamDelayMs);
}

// Needs `start` to be set.
double AlignedEchoCanceller::TimedLine::end() const {
  return *start + static_cast<double>(samples.size()) / kRate;
}

// A restart's point is known only once the new recording's first samples are placed, so the mark
// waits through empty buffers. If an earlier restart has not been taken yet, its point stands and
// the later one adds none.
double AlignedEchoCanceller::TimedLine::append(std::span<const float> more, double time,
                                               bool untimed) {
  const double begins = place(more, time, untimed);
  if (restarting && !more.empty()) {
    restarting = false;
    if (!restartAt) restartAt = begins;
  }
  return begins;
}

// The half sample (about 10 microseconds) absorbs rounding in sums of seconds: with a restart at
// 1.00 s, a frame ending at 1.00 s leaves it pending and one ending at 1.02 s takes it.
bool AlignedEchoCanceller::TimedLine::takeRestartBefore(double frameEnd) {
  const double halfSample = 0.5 / kRate;
  if (!restartAt || frameEnd <= *restartAt + halfSample) return false;
  silenceBefore(*restartAt);
  restartAt.reset();
  return true;
}

// Compares the buffer's host time with the end of the line and answers where its samples really
// went, which may differ from `time` by the tolerated jitter. Untimed buffers join the end.
double AlignedEchoCanceller::TimedLine::place(std::span<const float> more, double time,
                                              bool untimed) {
  if (more.empty()) return start ? end() : time;
  if (untimed || !start) {
    if (!start) start = untimed ? 0.0 : time;
    samples.insert(samples.end(), more.begin(), more.end());
    return end() - static_cast<double>(more.size()) / kRate;
  }
  const double gap = time - end();
  const double duration = static_cast<double>(samples.size()) / kRate;
  // `start` does not move for jitter, so small deviations in one direction add up in `gap` until
  // they reach 10 ms and a branch below corrects the line.
  if (std::abs(gap) < 0.01) {
    // Jitter: taken as contiguous.
  } else if (gap > 0 && gap < 1) {
    // A gap of 30 ms becomes 1440 zeros, so the samples after it keep their times.
    samples.insert(samples.end(), static_cast<size_t>(wholeSamples(gap)), 0.0f);
  } else if (gap < 0 && duration > -gap) {
    // A buffer that begins 30 ms before the end replaces the last 1440 samples.
    const size_t overlap = std::min(samples.size(), static_cast<size_t>(wholeSamples(-gap)));
    samples.resize(samples.size() - overlap);
  } else {
    // Also reached when the line has run empty and the buffer lies 10 ms or more before its end,
    // since a duration of zero covers no overlap.
    samples.clear();
    start = time;
  }
  samples.insert(samples.end(), more.begin(), more.end());
  return end() - static_cast<double>(more.size()) / kRate;
}

// `count` must not exceed the samples held. Moving `start` along keeps the times of the remaining
// samples unchanged.
void AlignedEchoCanceller::TimedLine::dropFront(size_t count) {
  samples.erase(samples.begin(), samples.begin() + static_cast<ptrdiff_t>(count));
  if (start) *start += static_cast<double>(count) / kRate;
}

// Zeroing rather than erasing keeps the line's length and times. The clamp lets a time before the
// line touch nothing and one past its end silence it all.
void AlignedEchoCanceller::TimedLine::silenceBefore(double time) {
  if (!start) return;
  const double count =
      std::clamp(std::round((time - *start) * kRate), 0.0, static_cast<double>(samples.size()));
  std::fill_n(samples.begin(), static_cast<size_t>(count), 0.0f);
}

void AlignedEchoCanceller::addReference(std::span<const float> samples, uint64_t hostTime) {
  // Copied before the lock is taken, to keep the time under it short.
  InboxEntry entry{std::vector<float>(samples.begin(), samples.end()), hostTime};
  std::lock_guard guard(inboxLock_);
  inbox_.push_back(std::move(entry));
  while (inbox_.size() > kInboxLimit) {
    // The oldest samples go; a restart stays, so that the change is never missed.
    inbox_.erase(inbox_.begin() + (inbox_.front().restart ? 1 : 0));
  }
}

// Queued among the buffers, since its position tells which of them belong to the new recording.
void AlignedEchoCanceller::referenceRestarted() {
  std::lock_guard guard(inboxLock_);
  inbox_.push_back(InboxEntry{{}, 0, true});
}

void AlignedEchoCanceller::microphoneRestarted() {
  std::lock_guard guard(lock_);
  microphone_.markRestart();
}

std::vector<std::vector<float>> AlignedEchoCanceller::process(std::span<const float> samples,
                                                              uint64_t hostTime) {
  std::vector<std::vector<float>> frames;
  std::vector<EchoCoupling::State> changes;
  {
    std::lock_guard guard(lock_);
    const bool untimed = hostTime == 0;
    if (untimed) ++untimed_;
    microphone_.append(samples, secondsOf(hostTime), untimed);
    // Brings over the reference that has arrived so far, so the loop below judges the wait by its
    // newest end.
    drainInbox();
    while (microphone_.samples.size() >= kFrameLength && microphone_.start && mayProcessFrame()) {
      frames.push_back(processFrame());
      // Taken frame by frame: a restart replaces the processor that made them.
      for (EchoCoupling::State state : processor_->takeCouplingChanges()) changes.push_back(state);
    }
  }
  // Sent after the lock is released, so a slow log hook does not hold up report().
  for (EchoCoupling::State state : changes) log(couplingLine(state));
  return frames;
}

// Decides whether the oldest microphone frame goes now, counting how its reference stood.
bool AlignedEchoCanceller::mayProcessFrame() {
  const double backlog = static_cast<double>(microphone_.samples.size()) / kRate;
  if (!reference_.start) {
    // Without a reference the frame waits for the backlog limit alone; a maxWait of 0.3 s is 14400
    // samples. Such frames stay out of aheadSum_.
    if (maxWait_ > backlog) return false;
    ++unreferenced_;
    return true;
  }
  const double need = lead_ + *microphone_.start + kFrameSeconds;
  const double referenceEnd = reference_.end();
  if (need > referenceEnd && maxWait_ > backlog) return false;
  // With lead 0 and a frame starting at 1.00 s, a reference ending at 1.05 s is 0.03 s ahead,
  // while one ending at 1.01 s gives -0.01 and counts as unreferenced. Counting comes after the
  // early returns, so a waiting frame is not counted on each try.
  const double ahead = referenceEnd - need;
  if (ahead < 0) ++unreferenced_;
  aheadSum_ += ahead;
  ++aheadCount_;
  return true;
}

// The first frame that reaches past a restart goes to a fresh processor, with the older
// recording's samples in it silenced; a frame that ends at the restart is still the old one's.
void AlignedEchoCanceller::restartIfDue() {
  const double frameEnd = *microphone_.start + kFrameSeconds;
  // Both lines are asked before the test: short-circuiting would leave the second restart pending
  // and bring another fresh processor for it a frame later.
  const bool microphoneDue = microphone_.takeRestartBefore(frameEnd);
  const bool referenceDue = reference_.takeRestartBefore(lead_ + frameEnd);
  if (!(microphoneDue || referenceDue) || !remake_) return;
  if (auto fresh = remake_()) {
    processor_ = std::move(fresh);
    processor_->setDelay(kStreamDelayMs);
  }
}

std::vector<float> AlignedEchoCanceller::processFrame() {
  // Comes first because it may silence samples of this very frame in both lines and swap the
  // processor.
  restartIfDue();
  const double time = lead_ + *microphone_.start;
  std::span<const float> frame(microphone_.samples.data(), kFrameLength);
  std::vector<float> reference = referenceChunk(time);
  // The render goes in before its capture: CouplingEchoProcessor queues the render's power here
  // and uses it when it judges the capture.
  processor_->processRender(reference);
  std::vector<float> out(kFrameLength, 0.0f);
  processor_->processCapture(frame, out);
  for (size_t i = 0; i < kFrameLength; ++i) {
    inEnergy_ += frame[i] * frame[i];
    outEnergy_ += out[i] * out[i];
  }
  ++frames_;
  // `frame` points into these samples, so they go only after its last use.
  microphone_.dropFront(kFrameLength);
  trimReference(time - kReferenceKeptSeconds);
  return out;
}

void AlignedEchoCanceller::drainInbox() {
  std::deque<InboxEntry> entries;
  {
    // Swapping the queue out keeps the inbox lock brief, so addReference does not wait while the
    // entries are placed.
    std::lock_guard guard(inboxLock_);
    entries.swap(inbox_);
  }
  for (const InboxEntry& entry : entries) {
    if (entry.restart) {
      reference_.markRestart();
      continue;
    }
    reference_.append(entry.samples, secondsOf(entry.hostTime), entry.hostTime == 0);
  }
  // trimReference follows the microphone and alone would not bound a reference that runs far
  // ahead; the oldest samples go.
  if (reference_.samples.size() > kReferenceLimit && reference_.start) {
    reference_.dropFront(reference_.samples.size() - kReferenceLimit);
  }
}

// Takes the samples nearest to `time` and leaves zeros wherever the line has none. A line of 960
// samples starting at 1.00 s, asked for 1.01 s, has offset 480: its last 480 samples come first,
// then 480 zeros.
std::vector<float> AlignedEchoCanceller::referenceChunk(double time) const {
  std::vector<float> chunk(kFrameLength, 0.0f);
  if (!reference_.start) return chunk;
  const auto offset = static_cast<int64_t>(std::round((time - *reference_.start) * kRate));
  const auto count = static_cast<int64_t>(reference_.samples.size());
  for (int64_t i = 0; i < static_cast<int64_t>(kFrameLength); ++i) {
    const int64_t index = offset + i;
    if (index >= 0 && index < count) chunk[static_cast<size_t>(i)] = reference_.samples[index];
  }
  return chunk;
}

// A `before` earlier than the line's start gives a negative count, and nothing is dropped.
void AlignedEchoCanceller::trimReference(double before) {
  if (!reference_.start) return;
  const double count = std::min(static_cast<double>(reference_.samples.size()),
                                wholeSamples(before - *reference_.start));
  if (count >= 1) reference_.dropFront(static_cast<size_t>(count));
}

std::optional<EchoCanceller::Report> AlignedEchoCanceller::report() {
  std::lock_guard guard(lock_);
  int64_t untimedInInbox = 0;
  {
    std::lock_guard inboxGuard(inboxLock_);
    untimedInInbox = std::count_if(inbox_.begin(), inbox_.end(), [](const InboxEntry& entry) {
      return !entry.restart && entry.hostTime == 0;
    });
  }
  if (frames_ <= 0 || inEnergy_ <= 0) return std::nullopt;
  return takeReport(untimedInInbox);
}

EchoCanceller::Report AlignedEchoCanceller::takeReport(int64_t untimedInInbox) {
  const float erle = processor_->erle();
  const int32_t delay = processor_->delay();
  Report report;
  // An output with a hundredth of the input's energy gives 20 dB. The floor keeps the ratio finite
  // when the output is all zeros.
  report.reductionDB = 10 * std::log10(inEnergy_ / std::max(1e-12, outEnergy_));
  report.frames = frames_;
  report.unreferenced = unreferenced_;
  if (aheadCount_ >= 1) report.aheadMs = aheadSum_ / static_cast<double>(aheadCount_) * 1000;
  report.untimed = untimedInInbox + untimed_;
  // A NaN erle or a negative delay is treated as no value, and its field stays absent.
  if (!std::isnan(erle)) report.erleDB = static_cast<double>(erle);
  if (delay >= 0) report.delayMs = delay;
  inEnergy_ = outEnergy_ = aheadSum_ = 0;
  frames_ = unreferenced_ = aheadCount_ = untimed_ = 0;
  return report;
}

}  // namespace brimlow
