// Word error rate between a reference and what a recogniser heard: the fewest substitutions,
// deletions and insertions turning one into the other, over the reference's length. Words are
// compared lowercase without punctuation.
//
//   auto errors = fixtures::wordErrors(fixtures::words("The meeting starts."), heard);
//   EXPECT_LE(errors.rate(), 0.10) << errors.describe();
#pragma once

#include <string>
#include <vector>

namespace brimlow::fixtures {

struct WordErrors {
  int substitutions = 0;
  int deletions = 0;
  int insertions = 0;
  int referenceWords = 0;

  int total() const { return substitutions + deletions + insertions; }
  // Errors per reference word; 0 for two empty lists, 1 per word heard when nothing was said.
  double rate() const;
  std::string describe() const;
};

// Lowercase words of `text`: split at anything but letters, digits and apostrophes.
std::vector<std::string> words(const std::string& text);

WordErrors wordErrors(const std::vector<std::string>& reference,
                      const std::vector<std::string>& hypothesis);
inline WordErrors wordErrors(const std::string& reference, const std::string& hypothesis) {
  return wordErrors(words(reference), words(hypothesis));
}

}  // namespace brimlow::fixtures
