// A speaker-embedding model over 16 kHz speech: 80-bin log-mel filterbank features made here,
// then the model file the shell names ("feats" [1, T, 80] in, "embs" out) run by ONNX Runtime
// on two intra-op threads. The answer is unit length, so the dot product of two embeddings is
// their cosine. The object never changes after it is made; embed() may run on several threads
// at once.
//
//   auto model = std::make_shared<const SpeakerEmbedder>("/path/model.onnx");  // throws
//   EmbedOperation embed = SpeakerEmbedder::operation(model);   // keeps the model alive
//   std::optional<Embedding> e = embed(samples16k);             // absent under 8240 samples
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "BLCapture/Transcription/Embedding.h"

namespace brimlow {

class SpeakerEmbedder {
 public:
  static constexpr int kSampleRate = 16000;
  static constexpr size_t kMelBins = 80;
  static constexpr size_t kFrameLength = 400;  // 25 ms
  static constexpr size_t kFrameShift = 160;   // 10 ms
  // The fewest samples that give the 50 frames a model run needs: 400 + 49 × 160.
  static constexpr size_t kMinimumSamples = 8240;
  // An ONNX file is one protobuf message, which cannot pass 2 GiB; weights beyond that live
  // in files beside it.
  static constexpr int64_t kLargestModelBytes = 2147483647;

  // Loads the model. Throws the runtime's error when it cannot, or std::runtime_error when
  // the path does not name a regular file (a FIFO would block the load for ever) or the file
  // is larger than largestModelBytes.
  explicit SpeakerEmbedder(const std::filesystem::path& modelFile);
  ~SpeakerEmbedder();
  SpeakerEmbedder(const SpeakerEmbedder&) = delete;
  SpeakerEmbedder& operator=(const SpeakerEmbedder&) = delete;

  // The unit-length embedding; absent for too little audio, a failed run, or an answer with a
  // value that is not finite. An empty answer from the model gives an empty embedding.
  std::optional<Embedding> embed(std::span<const float> samples) const;

  // How many values an embedding has: the model's declared output shape (an open leading batch
  // dimension counts as one), else what one run on a fixed stretch of noise gave; absent when
  // neither tells.
  std::optional<size_t> outputLength() const { return outputLength_; }

  // The mean-removed log-mel features, one row of 80 per 10 ms frame lying wholly inside the
  // samples, row-major; empty under 400 samples.
  static std::vector<float> fbank(std::span<const float> samples);

  // embed() bound to a model that the operation keeps alive.
  static EmbedOperation operation(std::shared_ptr<const SpeakerEmbedder> model);

 private:
  struct Runtime;
  std::unique_ptr<Runtime> runtime_;
  std::optional<size_t> outputLength_;
};

}  // namespace brimlow
