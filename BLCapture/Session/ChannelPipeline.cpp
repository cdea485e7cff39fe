/*
 * Turns one channel's samples into events, all on one serial queue. The gate cuts the samples into
 * frames; each frame goes first to the transcriber, if there is one, then to the encoder, if there
 * is one. Quiet after speech becomes a pause, at which the words so far are sent, with a voice
 * verdict where the transcriber labels voices. Words the transcriber offers between frames come
 * back to the same queue through the mailbox and leave on a timer. Public calls post to the queue
 * or wait on it, so the state in Core needs no lock of its own.
 */
#include "BLCapture/Session/ChannelPipeline.h"

#include <algorithm>
#include <limits>
#include <mutex>
#include <string>
#include <utility>

#include "BLCapture/Audio/OpusEncoder.h"
#include "BLCapture/Audio/VoiceGate.h"
#include "BLCapture/Transcription/PauseVerdicts.h"
#include "BLCapture/Transcription/WordsClip.h"
#include "Platform/Runtime/RunChecker.h"
#include "Platform/Runtime/SerialQueue.h"

namespace brimlow {
namespace {

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

// Numbers and times come from the shell; they stop at the limits rather than overflow.
int64_t plusOne(int64_t n) {
  return n == kMax ? n : n + 1;
}
int64_t minusOne(int64_t n) {
  return n == kMin ? n : n - 1;
}
// Needs b to be zero or more: with a negative b, kMax - b would itself overflow. The callers add
// frame lengths.
int64_t plus(int64_t a, int64_t b) {
  return a > kMax - b ? kMax : a + b;
}

std::unique_ptr<rt::SerialQueue> makeQueue(const ChannelPipeline::Settings& settings) {
  if (settings.thread) return std::make_unique<rt::SerialQueue>(settings.thread);
  return std::make_unique<rt::SerialQueue>("capture.ch" + std::to_string(settings.channel));
}

// The gate counts time in whole frames, so a start two and a half frames in gives index 2, and a
// negative start gives 0.
int64_t firstFrameIndex(int64_t startMs) {
  return startMs < 0 ? 0 : startMs / VoiceGate::kFrameMs;
}

}  // namespace

// Posts onto the pipeline's queue for the transcriber's words callback, which may outlive the
// pipeline. Once closed, posts are dropped.
class ChannelPipeline::Mailbox {
 public:
  explicit Mailbox(rt::SerialQueue* queue) : queue_(queue) {}

  // The lock is held through the post, so close() cannot return while a post is still using the
  // queue.
  void post(rt::Job job) {
    std::lock_guard lock(mutex_);
    if (queue_ != nullptr) queue_->post(std::move(job));
  }
  void close() {
    std::lock_guard lock(mutex_);
    queue_ = nullptr;
  }

 private:
  std::mutex mutex_;
  rt::SerialQueue* queue_;
};

// Everything that lives on the queue.
class ChannelPipeline::Core {
 public:
  Core(Settings& settings, OnEvent onEvent);

  void connect(std::weak_ptr<Core> self, rt::Executor& queue, std::weak_ptr<Mailbox> mailbox,
               std::shared_ptr<SessionClock> clock);
  void process(std::span<const float> samples);
  void setEnabled(bool enabled);
  void offerWords(std::string text);
  void flushWords();
  void cancelFlush() {
    if (flush_) flush_();
  }

  std::optional<float> levelGain() const { return gate_.levelGainDB(); }
  int64_t lastSeq() const { return lastSeq_; }
  std::optional<PauseVoices> pauseVoices() const;
  bool encodes() const { return encoder_ != nullptr; }

 private:
  void handleFrame(std::span<const float> samples, int64_t t, bool speech);
  void transcribe(std::span<const float> samples, int64_t t, bool speech);
  void speakingNotice(int64_t t);
  void quietFrame(int64_t t);
  void gather(std::span<const float> samples, int64_t t);
  void encodeGathered();
  void utteranceEnd(int64_t t);
  void pauseReached(int64_t t);
  void checkOwed(int64_t t);
  void sendWords(int64_t t, std::string text, std::optional<std::string> speaker);
  void emit(ChannelEvent event) { onEvent_(event); }

  int64_t channel_;
  VoiceGate gate_;
  std::unique_ptr<OpusEncoder> encoder_;
  std::shared_ptr<ChannelTranscriber> transcriber_;
  int64_t seq_;      // the next packet's number
  int64_t lastSeq_;  // the last packet's; kept apart so that a number at the limit stays true
  OnEvent onEvent_;
  // Samples waiting to fill a packet; gatheredT_ is the capture time of the first of them.
  std::vector<float> gathered_;
  int64_t gatheredT_ = 0;
  std::optional<int64_t> lastSpeaking_;
  WordsGather words_;
  // Starts true, so quiet before the first speech is not taken for a pause.
  bool paused_ = true;
  // Quiet since the last speech frame, counted only until the pause is reached; silentMs_ goes on
  // counting through the pause.
  int64_t quietMs_ = 0;
  bool sendsWords_ = false;
  bool labels_ = false;
  PauseVerdicts verdicts_;
  int64_t silentMs_ = 0;

  std::weak_ptr<Core> self_;
  std::weak_ptr<Mailbox> mailbox_;
  rt::Executor* queue_ = nullptr;
  std::shared_ptr<SessionClock> clock_;
  SessionClock::Cancel flush_;
  rt::RunChecker onQueue_;  // bound by the first job, which runs on the queue
};

namespace {

// Only a transcribed channel takes the override; audio alone always pads with 15 frames.
int64_t padFramesFor(const ChannelPipeline::Settings& settings) {
  if (!settings.transcriber) return ChannelPipeline::kPadFramesAudio;
  return settings.padFrames.value_or(ChannelPipeline::kPadFramesTranscribed);
}

}  // namespace

// Moves the detector and the transcriber out of settings. gate_ is declared before transcriber_,
// so padFramesFor still sees the transcriber in settings; the body must test the member instead.
ChannelPipeline::Core::Core(Settings& settings, OnEvent onEvent)
    : channel_(settings.channel),
      gate_(padFramesFor(settings), kGateThreshold, std::move(settings.detector),
            firstFrameIndex(settings.startMs), settings.normalizeLevel, settings.startGainDB),
      transcriber_(std::move(settings.transcriber)),
      seq_(settings.startSeq),
      lastSeq_(minusOne(settings.startSeq)),
      onEvent_(std::move(onEvent)) {
  // Calling an empty std::function throws, so emit() gets one that does nothing.
  if (!onEvent_) onEvent_ = [](const ChannelEvent&) {};
  if (!transcriber_ || settings.keepsAudio) {
    encoder_ = std::make_unique<OpusEncoder>(settings.frameMs);
    // Less than one packet is left over between frames, so a packet plus a gate frame is room
    // enough without growing.
    gathered_.reserve(encoder_->samplesPerFrame() + VoiceGate::kFrameSamples);
  }
}

// Separate from the constructor because a weak pointer to this Core exists only once a shared one
// owns it. The queue and clock are set before the words callback, whose jobs use them.
void ChannelPipeline::Core::connect(std::weak_ptr<Core> self, rt::Executor& queue,
                                    std::weak_ptr<Mailbox> mailbox,
                                    std::shared_ptr<SessionClock> clock) {
  self_ = std::move(self);
  queue_ = &queue;
  mailbox_ = std::move(mailbox);
  clock_ = std::move(clock);
  if (!transcriber_) return;
  sendsWords_ = transcriber_->givesWordsSoFar();
  labels_ = transcriber_->labelsVoices();
  if (!sendsWords_) return;
  // Core owns the transcriber, which keeps this callback; a strong pointer to Core in it would
  // make a cycle that never frees either.
  transcriber_->setOnWords([core = self_, mailbox = mailbox_](std::string text) {
    if (auto box = mailbox.lock()) {
      box->post([core, text = std::move(text)]() mutable {
        if (auto live = core.lock()) live->offerWords(std::move(text));
      });
    }
  });
}

void ChannelPipeline::Core::process(std::span<const float> samples) {
  BRIMLOW_CHECK_RUNS_ON(onQueue_);
  for (GateEvent& event : gate_.push(samples)) {
    if (auto* level = std::get_if<GateEvents::Level>(&event)) {
      emit(ChannelEvents::Level{channel_, level->rms});
    } else if (auto* frame = std::get_if<GateEvents::Frame>(&event)) {
      handleFrame(frame->samples, frame->t, frame->speech);
    } else {
      utteranceEnd(std::get<GateEvents::UtteranceEnd>(event).t);
    }
  }
}

void ChannelPipeline::Core::handleFrame(std::span<const float> samples, int64_t t, bool speech) {
  // The transcriber hears each frame before it is gathered for the encoder.
  if (transcriber_) transcribe(samples, t, speech);
  if (encoder_) gather(samples, t);
}

void ChannelPipeline::Core::transcribe(std::span<const float> samples, int64_t t, bool speech) {
  if (speech) {
    // Told before the feed below, so the transcriber knows how long the silence was before it
    // hears the first frame after it.
    if (paused_ && labels_) transcriber_->speechResumed(silentMs_);
    silentMs_ = 0;
  } else {
    silentMs_ = plus(silentMs_, VoiceGate::kFrameMs);
  }
  transcriber_->feed(samples, t, speech);
  // Sent for quiet frames too: it says that a frame was fed, not that anyone spoke.
  emit(ChannelEvents::Speech{channel_, t});
  if (speech) {
    paused_ = false;
    quietMs_ = 0;
    // Speech has gone on, so a verdict still owed for the last pause is no longer pursued.
    verdicts_.giveUpOwed();
    speakingNotice(t);
  } else {
    quietFrame(t);
  }
}

void ChannelPipeline::Core::speakingNotice(int64_t t) {
  // Spaced on the capture clock, across utterances and pauses alike.
  if (lastSpeaking_ && t - *lastSpeaking_ < kSpeakingEveryMs) return;
  lastSpeaking_ = t;
  if (labels_) {
    VoiceVerdict verdict = verdicts_.voiceVerdict(*transcriber_);
    emit(ChannelEvents::Speaking{channel_, t, std::move(verdict.text), verdict.speaker});
  } else {
    emit(ChannelEvents::Speaking{channel_, t, transcriber_->wordsSoFar(), std::nullopt});
  }
}

// Counts quiet up to kPauseMs and then raises the pause once, since pauseReached sets paused_.
// After that, quiet frames serve only to ask again for an owed verdict.
void ChannelPipeline::Core::quietFrame(int64_t t) {
  if (paused_) {
    if (verdicts_.owed()) checkOwed(t);
    return;
  }
  quietMs_ += VoiceGate::kFrameMs;
  if (quietMs_ < kPauseMs) return;
  if (labels_) transcriber_->quiet(quietMs_);
  pauseReached(t);
}

void ChannelPipeline::Core::gather(std::span<const float> samples, int64_t t) {
  // Only an empty buffer takes the frame's time; leftover samples keep the time that
  // encodeGathered moved on for them.
  if (gathered_.empty()) gatheredT_ = t;
  gathered_.insert(gathered_.end(), samples.begin(), samples.end());
  while (gathered_.size() >= encoder_->samplesPerFrame()) encodeGathered();
}

void ChannelPipeline::Core::encodeGathered() {
  // Packets shorter than a gate frame take their share in turn; the remainder waits.
  const size_t count = encoder_->samplesPerFrame();
  // An encode that yields no packet uses up no number, so packet numbers have no gaps, yet its
  // samples are still dropped and time still advances. With 10 ms packets gathered from 100, the
  // next one starts at 110.
  if (auto packet = encoder_->encode(std::span(gathered_).first(count))) {
    emit(ChannelEvents::Frame{EncodedFrame{channel_, seq_, std::move(*packet), gatheredT_}});
    lastSeq_ = seq_;
    seq_ = plusOne(seq_);
  }
  gathered_.erase(gathered_.begin(), gathered_.begin() + static_cast<ptrdiff_t>(count));
  gatheredT_ = plus(gatheredT_, encoder_->frameMs());
}

void ChannelPipeline::Core::utteranceEnd(int64_t t) {
  if (encoder_ && !gathered_.empty()) {
    // Fewer samples than a packet are left here, so this only adds silence. The tail goes out
    // before the end is announced, and the next utterance starts with an empty buffer.
    gathered_.resize(encoder_->samplesPerFrame(), 0.0f);
    encodeGathered();
  }
  if (transcriber_) {
    // The utterance can end before kPauseMs of quiet has been counted. The pause is then raised
    // here, ahead of endUtterance, so that its words are read while the utterance is still open.
    if (!paused_) {
      if (labels_) transcriber_->quiet(quietMs_);
      pauseReached(t);
    }
    transcriber_->endUtterance();
    verdicts_.startRun();
  } else {
    // Names the last packet made: starting at 5, five packets give 9, and none at all gives 4.
    emit(ChannelEvents::UtteranceEnd{channel_, lastSeq_, t});
  }
}

void ChannelPipeline::Core::pauseReached(int64_t t) {
  // Set before any words are sent, because sendWords puts paused_ into the event.
  paused_ = true;
  verdicts_.giveUpOwed();
  if (!sendsWords_) return;
  std::string soFar = transcriber_->wordsSoFar();
  if (soFar.empty()) {
    if (labels_) verdicts_.pauseWithoutWords();
    return;
  }
  if (!labels_) return sendWords(t, std::move(soFar), std::nullopt);
  // Without a text nothing is sent now; while verdicts_ reports one owed, later quiet frames ask
  // again through checkOwed.
  if (auto theirs = verdicts_.pauseWithWords(*transcriber_))
    sendWords(t, std::move(*theirs), std::string(kThem));
}

void ChannelPipeline::Core::checkOwed(int64_t t) {
  if (auto theirs = verdicts_.checkOwed(*transcriber_))
    sendWords(t, std::move(*theirs), std::string(kThem));
}

void ChannelPipeline::Core::sendWords(int64_t t, std::string text,
                                      std::optional<std::string> speaker) {
  // Copied before the move below. Every Words event leaves through here, so words_.sent holds the
  // latest text whichever path sent it.
  words_.sent = text;
  emit(ChannelEvents::Words{channel_, t, std::move(text), paused_, std::move(speaker)});
}

void ChannelPipeline::Core::setEnabled(bool enabled) {
  BRIMLOW_CHECK_RUNS_ON(onQueue_);
  gate_.setEnabled(enabled);
  if (enabled) return;
  // The part packet is dropped, not padded as at an utterance's end, so samples from before and
  // after the switch-off never share a packet.
  gathered_.clear();
  paused_ = true;
  verdicts_.giveUpOwed();
  if (transcriber_) transcriber_->endUtterance();
  verdicts_.startRun();
}

void ChannelPipeline::Core::offerWords(std::string text) {
  BRIMLOW_CHECK_RUNS_ON(onQueue_);
  if (!words_.offer(std::move(text))) return;
  // The timer fires on this queue, so flushWords shares words_ with the frame path without a lock.
  // flush_ keeps the means to cancel it for the destructor.
  flush_ = clock_->after(*queue_, kWordsEvery, [core = self_] {
    if (auto live = core.lock()) live->flushWords();
  });
}

void ChannelPipeline::Core::flushWords() {
  BRIMLOW_CHECK_RUNS_ON(onQueue_);
  // No frame is at hand when the timer fires, so the words take the time of the gate's next one.
  const int64_t t = gate_.nextFrameTime();
  if (!labels_ || !transcriber_) {
    if (auto text = words_.take(true, [](const std::string& pending) { return pending; }))
      sendWords(t, std::move(*text), std::nullopt);
    return;
  }
  const VoiceVerdict verdict = verdicts_.voiceVerdict(*transcriber_);
  // With labels, words go out only when the verdict names the other side, and the text sent is the
  // verdict's, not the pending one.
  std::optional<std::string> text =
      words_.take(verdict.speaker == kThem, [&](const std::string&) { return verdict.text; });
  // An owed verdict stays owed if there is no text to send, with the reason noted when the
  // transcriber does have words. Text that comes while still paused settles it as sent late.
  if (verdicts_.owed()) {
    if (!text) {
      if (!transcriber_->wordsSoFar().empty()) verdicts_.owedStillBecause(verdict.why);
      return;
    }
    if (paused_) verdicts_.owedSentLate();
  }
  if (text) sendWords(t, std::move(*text), std::string(kThem));
}

std::optional<PauseVoices> ChannelPipeline::Core::pauseVoices() const {
  // Empty tells a channel that labels no voices from one whose counts are still zero.
  if (!labels_) return std::nullopt;
  return verdicts_.snapshot();
}

ChannelPipeline::ChannelPipeline(Settings settings, OnEvent onEvent,
                                 std::shared_ptr<SessionClock> clock)
    : channel_(settings.channel),
      core_(std::make_shared<Core>(settings, std::move(onEvent))),
      queue_(makeQueue(settings)),
      mailbox_(std::make_shared<Mailbox>(queue_.get())) {
  encodes_ = core_->encodes();
  if (!clock) clock = SessionClock::system();
  // Runs on the constructing thread, before any job is queued. From here on the transcriber may
  // post words, so the queue and mailbox must already exist.
  core_->connect(core_, *queue_, mailbox_, std::move(clock));
}

ChannelPipeline::~ChannelPipeline() {
  // First, since the transcriber may outlive the pipeline and would otherwise post to a queue that
  // is gone.
  mailbox_->close();
  // The timer holds the queue by pointer: cancelled on the queue, after what is queued.
  queue_->post([core = core_] { core->cancelFlush(); });
  queue_.reset();
}

void ChannelPipeline::accept(std::vector<float> samples) {
  // The job shares ownership of Core and takes the samples with it, so it needs neither the
  // pipeline object nor the caller's buffer.
  queue_->post([core = core_, samples = std::move(samples)] { core->process(samples); });
}

void ChannelPipeline::setEnabled(bool enabled) {
  // Queued behind samples already accepted, so those still pass under the old setting.
  queue_->post([core = core_, enabled] { core->setEnabled(enabled); });
}

std::optional<float> ChannelPipeline::levelGain() {
  // Waits its turn on the queue, so the answer covers the samples accepted before the call;
  // capturing this is fine because the caller is blocked meanwhile.
  return queue_->sync([this] { return core_->levelGain(); });
}

int64_t ChannelPipeline::lastSeq() {
  return queue_->sync([this] { return core_->lastSeq(); });
}

std::optional<PauseVoices> ChannelPipeline::currentPauseVoices() {
  return queue_->sync([this] { return core_->pauseVoices(); });
}

}  // namespace brimlow
