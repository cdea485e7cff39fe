// Speaker embeddings and the one operation every voice rule makes them through. The labeller
// and voice turns are handed an EmbedOperation and never see the model behind it; a copy of
// the operation keeps that model alive, so a labeller may go on embedding after the service
// has loaded another model.
//
//   EmbedOperation embed = [model](std::span<const float> s) { return model->embed(s); };
//   if (auto e = embed(samples16k)) similarity = Embeddings::dot(Embeddings::normalize(*e), print);
#pragma once

#include <functional>
#include <optional>
#include <span>
#include <vector>

namespace brimlow {

using Embedding = std::vector<float>;

// 16 kHz mono samples in; the embedding out, or nothing when the audio cannot be embedded.
// May be called from several threads at once.
using EmbedOperation = std::function<std::optional<Embedding>(std::span<const float>)>;

namespace Embeddings {

// Each value over the vector's length; all zeros stay zeros. The length is summed in doubles
// in index order: squares of floats overflow past 1.8e19 and vanish below 1e-23, and every
// caller gets the same bits for the same input. Empty stays empty.
Embedding normalize(std::span<const float> values);

// The vector's length, in double precision; infinite or NaN when a value is not finite.
double length(std::span<const float> values);

// A vector with a direction: all values finite and not all zero. Anything else normalises to
// nothing that can be compared.
bool hasDirection(std::span<const float> values);

// 0 when `a` is empty or the lengths differ: vectors of another model never look alike.
float dot(std::span<const float> a, std::span<const float> b);

bool allFinite(std::span<const float> values);

}  // namespace Embeddings

}  // namespace brimlow
