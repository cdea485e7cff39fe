#include "Platform/Speech/UtteranceDecoder.h"

#include <pocketsphinx.h>
#include <sphinxbase/cmn.h>
#include <sphinxbase/err.h>
#include <sphinxbase/feat.h>

#include <algorithm>
#include <mutex>
#include <optional>
#include <string_view>

#include "Platform/Speech/SpeechError.h"

namespace brimlow::speech {

namespace {

// Frames are 10 ms.
constexpr int64_t kSamplesPerFrame = UtteranceDecoder::kSampleRate / 100;
// A frame's features come from a 25.6 ms window starting at the frame: its sound is centred
// half a window later.
constexpr int64_t kFrameCentre = 205;

void silenceLibraryLog() {
  // The library's log is one process-wide setting; set it once, before any decoder exists.
  static std::once_flag once;
  std::call_once(once, [] { err_set_logfp(nullptr); });
}

cmn_t* normaliser(ps_decoder_t* decoder) {
  feat_t* features = ps_get_feat(decoder);
  return features != nullptr ? features->cmn_struct : nullptr;
}

}  // namespace

UtteranceDecoder::UtteranceDecoder(const DecoderSettings& settings) {
  silenceLibraryLog();
  const std::vector<std::string> arguments = settings.arguments();
  std::vector<char*> argv;
  for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  cmd_ln_t* config = cmd_ln_parse_r(nullptr, ps_args(), int32(argv.size()), argv.data(), FALSE);
  if (config != nullptr) {
    decoder_ = ps_init(config);
    cmd_ln_free_r(config);  // the decoder keeps its own reference
  }
  if (decoder_ == nullptr) {
    throw SpeechError(
        "The speech recogniser could not load its English model. Install the Debian package " +
        std::string(DecoderSettings::kModelPackage) + ".");
  }
  if (cmn_t* cmn = normaliser(decoder_)) {
    initialMean_.resize(size_t(cmn->veclen));
    cmn_live_get(cmn, initialMean_.data());
  }
}

UtteranceDecoder::~UtteranceDecoder() {
  if (inUtterance_) ps_end_utt(decoder_);
  ps_free(decoder_);
}

void UtteranceDecoder::begin(int64_t position, bool freshMean) {
  if (inUtterance_) ps_end_utt(decoder_);
  // The running cepstral mean learns from every utterance, and after the exact zeros between
  // utterances it had moved so far that later sentences lost words: each starts afresh.
  if (cmn_t* cmn = normaliser(decoder_); freshMean && cmn != nullptr && !initialMean_.empty()) {
    cmn_live_set(cmn, initialMean_.data());
  }
  ps_start_utt(decoder_);
  inUtterance_ = true;
  start_ = position;
  fed_ = 0;
}

void UtteranceDecoder::process(std::span<const int16_t> samples) {
  if (!inUtterance_ || samples.empty()) return;
  ps_process_raw(decoder_, samples.data(), samples.size(), FALSE, FALSE);
  fed_ += int64_t(samples.size());
}

std::vector<DecodedWord> UtteranceDecoder::partial() {
  if (!inUtterance_) return {};
  return words();
}

std::vector<DecodedWord> UtteranceDecoder::end() {
  if (!inUtterance_) return {};
  ps_end_utt(decoder_);
  std::vector<DecodedWord> heard = words();
  inUtterance_ = false;
  start_ += fed_;
  fed_ = 0;
  return heard;
}

std::vector<DecodedWord> UtteranceDecoder::words() {
  std::vector<DecodedWord> heard;
  int32 score = 0;
  if (ps_get_hyp(decoder_, &score) == nullptr) return heard;
  // The search numbers frames from the start of the stream, not of the utterance, and not in
  // step with the samples fed; the sentence start marker opens every utterance's first frame.
  std::optional<int> base;
  for (ps_seg_t* segment = ps_seg_iter(decoder_); segment != nullptr;
       segment = ps_seg_next(segment)) {
    const char* entry = ps_seg_word(segment);
    int first = 0, last = 0;
    ps_seg_frames(segment, &first, &last);
    if (!base) base = entry != nullptr && std::string_view(entry) == "<s>" ? first : 0;
    std::string word = spokenWord(entry != nullptr ? entry : "");
    if (word.empty()) continue;
    // Frames past what was fed (the search's look-ahead) end at the last fed sample.
    const int64_t startAt =
        std::clamp<int64_t>((first - *base) * kSamplesPerFrame + kFrameCentre, 0, fed_);
    const int64_t endAt =
        std::clamp<int64_t>((last + 1 - *base) * kSamplesPerFrame + kFrameCentre, 0, fed_);
    heard.push_back({std::move(word), start_ + startAt, start_ + std::max(startAt, endAt)});
  }
  return heard;
}

std::string UtteranceDecoder::spokenWord(const std::string& entry) {
  if (entry.empty() || entry == "<s>" || entry == "</s>" || entry == "<sil>" || entry == "(NULL)" ||
      entry.front() == '[' || entry.front() == '+') {
    return {};
  }
  const size_t mark = entry.find('(');
  if (mark != std::string::npos && mark > 0 && entry.back() == ')') return entry.substr(0, mark);
  return entry;
}

}  // namespace brimlow::speech
