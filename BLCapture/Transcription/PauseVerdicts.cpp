/*
 * Turns the voice heard at a pause into words to send now, or into an owed pause that later checks
 * may still send. pauseWithWords and checkOwed both go through voiceVerdict, which advances the
 * run and takes the text from its start. An owed pause is in withWords at once, but reaches theirs
 * or the reasons only through owedSentLate or giveUpOwed.
 */
#include "BLCapture/Transcription/PauseVerdicts.h"

namespace brimlow {

void TheirRun::note(const std::optional<std::string>& speaker, int64_t voiceFrom,
                    int64_t lineFrom) {
  if (speaker == kThem) {
    // A run that opens the utterance starts with its line; one that follows another voice
    // starts where this voice began.
    if (last == Known::nothingYet)
      from = lineFrom;
    else if (last != Known::them)
      from = voiceFrom;
    last = Known::them;
  } else if (speaker == kYou) {
    from.reset();
    last = Known::you;
  } else if (last == Known::nothingYet) {
    // An unknown voice after a known one changes nothing, so a run survives it. Before any known
    // voice it makes a later run start at voiceFrom instead of lineFrom.
    last = Known::notKnown;
  }
}

VoiceVerdict PauseVerdicts::voiceVerdict(ChannelTranscriber& transcriber) {
  const std::optional<HeardVoice> heard = transcriber.heardVoice();
  if (!heard) {
    return {std::nullopt, "",
            transcriber.judgedYet() ? NotTheirs::notJudgedYet : NotTheirs::tooShort};
  }
  run_.note(heard->speaker, heard->from, heard->lineFrom);
  if (heard->speaker != kThem || !run_.from)
    return {heard->speaker, "", heard->notTheirs.value_or(NotTheirs::noVoiceNear)};
  std::string text = transcriber.wordsSince(*run_.from);
  std::optional<NotTheirs> why;
  // Their voice, but no words since the run began: isTheirsToSend is then false, and the pause is
  // owed rather than sent.
  if (text.empty()) why = NotTheirs::heldBack;
  return {std::string(kThem), std::move(text), why};
}

std::optional<std::string> PauseVerdicts::pauseWithWords(ChannelTranscriber& transcriber) {
  VoiceVerdict verdict = voiceVerdict(transcriber);
  pauses_.withWords += 1;
  if (!verdict.isTheirsToSend()) {
    owe(verdict);
    return std::nullopt;
  }
  pauses_.theirs += 1;
  return std::move(verdict.text);
}

std::optional<std::string> PauseVerdicts::checkOwed(ChannelTranscriber& transcriber) {
  if (transcriber.wordsSoFar().empty()) {
    // The line went out before anyone judged the voice.
    if (owedWhy_ == NotTheirs::notJudgedYet) owedWhy_ = NotTheirs::lineOutFirst;
    giveUpOwed();
    return std::nullopt;
  }
  VoiceVerdict verdict = voiceVerdict(transcriber);
  if (verdict.isTheirsToSend()) {
    owedSentLate();
    return std::move(verdict.text);
  }
  // A later unknown voice leaves the stored one alone, so a pause already put down to the user is
  // not counted as unsure.
  if (verdict.speaker == kYou) owedVoice_ = kYou;
  owedWhy_ = verdict.why;
  return std::nullopt;
}

void PauseVerdicts::owedSentLate() {
  owed_ = false;
  pauses_.theirs += 1;
}

void PauseVerdicts::owedStillBecause(std::optional<NotTheirs> why) {
  if (why) owedWhy_ = why;
}

void PauseVerdicts::giveUpOwed() {
  // Makes a repeated call harmless: a closed pause is not counted twice.
  if (!owed_) return;
  owed_ = false;
  pauses_.count(owedVoice_, owedWhy_);
}

PauseVoices PauseVerdicts::snapshot() const {
  PauseVoices copy = pauses_;
  if (owed_) copy.count(owedVoice_, owedWhy_);
  return copy;
}

void PauseVerdicts::owe(const VoiceVerdict& verdict) {
  owed_ = true;
  owedVoice_ = verdict.speaker;
  owedWhy_ = verdict.why;
}

}  // namespace brimlow
