/*
 * Gathers samples into fixed frames and turns each full frame into events. processFrame() takes
 * the frame's time, decides whether it is speech, reports the level and passes it to
 * keepUtterance(), a state machine over speaking_, hangover_ and preRoll_. Quiet frames wait in
 * the pre-roll until speech releases them, and enough quiet frames in a row close the utterance.
 */
#include "BLCapture/Audio/VoiceGate.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace brimlow {
namespace {

constexpr float kDetectorMinRms = 0.0005f;
constexpr float kStartProbability = 0.5f;
constexpr float kKeepProbability = 0.35f;
constexpr float kNoiseWeight = 0.05f;
constexpr float kSpeechOverNoise = 3.5f;
// Frame times are index × 20 ms; the index stops here so a time never overflows.
constexpr int64_t kLastFrameIndex = std::numeric_limits<int64_t>::max() / VoiceGate::kFrameMs;

float rootMeanSquare(std::span<const float> frame) {
  // Summed in double so that no finite frame gives an infinite level.
  double sum = 0;
  for (float sample : frame) sum += static_cast<double>(sample) * sample;
  return static_cast<float>(std::sqrt(sum / static_cast<double>(frame.size())));
}

}  // namespace

VoiceGate::VoiceGate(int64_t padFrames, float threshold, std::unique_ptr<SpeechStream> detector,
                     int64_t firstFrameIndex, bool normalizeLevel, float startGainDB)
    : padFrames_(std::max<int64_t>(padFrames, 0)),
      threshold_(threshold),
      frame_(kFrameSamples, 0.0f),
      frameIndex_(std::clamp<int64_t>(firstFrameIndex, 0, kLastFrameIndex)),
      detector_(std::move(detector)) {
  if (detector_ && normalizeLevel) level_.emplace(startGainDB);
}

std::vector<GateEvent> VoiceGate::push(std::span<const float> samples) {
  std::vector<GateEvent> events;
  for (float sample : samples) {
    frame_[fill_++] = std::isfinite(sample) ? sample : 0.0f;
    if (fill_ == kFrameSamples) {
      processFrame(events);
      fill_ = 0;
    }
  }
  return events;
}

std::optional<float> VoiceGate::levelGainDB() const {
  if (!level_) return std::nullopt;
  return level_->gainDB();
}

void VoiceGate::processFrame(std::vector<GateEvent>& events) {
  const float rms = rootMeanSquare(frame_);
  const int64_t t = nextFrameTime();
  frameIndex_ = std::min(frameIndex_ + 1, kLastFrameIndex);

  // While disabled, time still advances and levels are still reported, but the pre-roll is emptied
  // so that audio from this period cannot surface after enabling.
  if (!enabled_) {
    levelStep(rms, events);
    speaking_ = false;
    hangover_ = 0;
    preRoll_.clear();
    return;
  }
  const bool speech = decideSpeech(rms);
  // With level control, decideSpeech() has already applied it to frame_, so the reported level is
  // measured again, while observe() gets the level from before.
  levelStep(level_ ? rootMeanSquare(frame_) : rms, events);
  if (level_) level_->observe(speech, rms);
  keepUtterance(speech, t, events);
}

bool VoiceGate::decideSpeech(float rms) {
  if (detector_) {
    if (level_) level_->apply(frame_);
    const float p = detector_->process(frame_);
    // Going on takes less than starting: a probability of 0.4 keeps an utterance open but does not
    // begin one.
    return rms > kDetectorMinRms && p > (speaking_ ? kKeepProbability : kStartProbability);
  }
  // The floor follows only quiet-ish frames, so speech does not drag it up.
  if (2 * noise_ > rms) noise_ = noise_ * (1 - kNoiseWeight) + kNoiseWeight * rms;
  // From a floor of 0.004, a frame at 0.006 moves the floor to 0.0041 and is then compared with
  // 0.01435, or with threshold_ if that is higher. A frame at 0.01 would leave the floor
  // unchanged.
  return rms > std::max(threshold_, kSpeechOverNoise * noise_);
}

void VoiceGate::levelStep(float value, std::vector<GateEvent>& events) {
  // The countdown starts at 0, so frames 0, 10, 20 and so on report a level.
  if (levelCountdown_ < 1) {
    events.emplace_back(std::in_place_type<GateEvents::Level>, value);
    levelCountdown_ = kLevelEveryFrames;
  }
  levelCountdown_ -= 1;
}

void VoiceGate::keepUtterance(bool speech, int64_t t, std::vector<GateEvent>& events) {
  if (speech) {
    if (!speaking_) {
      speaking_ = true;
      for (Kept& kept : preRoll_)
        events.push_back(GateEvents::Frame{std::move(kept.samples), kept.t, false});
      preRoll_.clear();
    }
    hangover_ = padFrames_;
    events.push_back(GateEvents::Frame{frame_, t, true});
  } else if (speaking_) {
    // Hang-over frames belong to the utterance. With a padding of 2, the second quiet frame in a
    // row ends it; with 0, the first one is still sent and then ends it.
    events.push_back(GateEvents::Frame{frame_, t, false});
    hangover_ -= 1;
    if (hangover_ <= 0) {
      speaking_ = false;
      events.push_back(GateEvents::UtteranceEnd{t});
    }
  } else {
    keepPreRoll(t);
  }
}

void VoiceGate::keepPreRoll(int64_t t) {
  // With no padding the deque stays empty, and taking its front below would be undefined.
  if (padFrames_ == 0) return;
  if (static_cast<int64_t>(preRoll_.size()) < padFrames_) {
    preRoll_.push_back({frame_, t});
    return;
  }
  // Full: the oldest entry's storage takes the new frame, so quiet costs no allocation.
  Kept oldest = std::move(preRoll_.front());
  preRoll_.pop_front();
  oldest.samples.assign(frame_.begin(), frame_.end());
  oldest.t = t;
  preRoll_.push_back(std::move(oldest));
}

}  // namespace brimlow
