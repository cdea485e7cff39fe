/*
 * Aligns two word lists with an edit-distance table and reports the errors by kind. Each cell
 * carries its own split of substitutions, deletions and insertions, so the last cell holds the
 * answer and no path has to be traced back. Both lists are normalised first, so callers may pass
 * words that did not come from words().
 */
#include "Support/WordErrors.h"

#include <algorithm>
#include <cctype>

namespace brimlow::fixtures {

namespace {

std::string normalised(const std::string& word) {
  std::string out;
  // The unsigned type matters: std::isalnum and std::tolower are undefined for negative char
  // values.
  for (unsigned char c : word) {
    if (std::isalnum(c) || c == '\'') out += static_cast<char>(std::tolower(c));
  }
  return out;
}

}  // namespace

double WordErrors::rate() const {
  // Avoids dividing by zero: three words heard against an empty reference give 3.0.
  if (referenceWords == 0) return total() == 0 ? 0.0 : double(total());
  return double(total()) / referenceWords;
}

std::string WordErrors::describe() const {
  return std::to_string(total()) + " errors in " + std::to_string(referenceWords) + " words (" +
         std::to_string(substitutions) + " substituted, " + std::to_string(deletions) +
         " deleted, " + std::to_string(insertions) + " inserted)";
}

std::vector<std::string> words(const std::string& text) {
  std::vector<std::string> out;
  std::string current;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '\'') {
      current += static_cast<char>(std::tolower(c));
    } else if (!current.empty()) {
      out.push_back(std::move(current));
      // A moved-from string has unspecified contents, so it is cleared before the next word.
      current.clear();
    }
  }
  if (!current.empty()) out.push_back(std::move(current));
  return out;
}

WordErrors wordErrors(const std::vector<std::string>& reference,
                      const std::vector<std::string>& hypothesis) {
  struct Cell {
    int cost = 0, sub = 0, del = 0, ins = 0;
  };
  const size_t n = reference.size(), m = hypothesis.size();
  std::vector<std::string> ref(n), hyp(m);
  std::transform(reference.begin(), reference.end(), ref.begin(), normalised);
  std::transform(hypothesis.begin(), hypothesis.end(), hyp.begin(), normalised);

  // Edit distance over words, keeping how each cell's cost splits into kinds of error.
  std::vector<std::vector<Cell>> d(n + 1, std::vector<Cell>(m + 1));
  // Against an empty hypothesis each reference word is a deletion; in the row below, against an
  // empty reference, each heard word is an insertion.
  for (size_t i = 1; i <= n; ++i) d[i][0] = {int(i), 0, int(i), 0};
  for (size_t j = 1; j <= m; ++j) d[0][j] = {int(j), 0, 0, int(j)};
  for (size_t i = 1; i <= n; ++i) {
    for (size_t j = 1; j <= m; ++j) {
      Cell diagonal = d[i - 1][j - 1];
      if (ref[i - 1] != hyp[j - 1]) {
        ++diagonal.cost;
        ++diagonal.sub;
      }
      Cell up = d[i - 1][j];
      ++up.cost;
      ++up.del;
      Cell left = d[i][j - 1];
      ++left.cost;
      ++left.ins;
      // Strict comparisons let the diagonal win ties, which affects the split but not the total:
      // "a b" against "b c" counts as two substitutions, not a deletion and an insertion.
      Cell best = diagonal;
      if (up.cost < best.cost) best = up;
      if (left.cost < best.cost) best = left;
      d[i][j] = best;
    }
  }
  const Cell& last = d[n][m];
  return WordErrors{last.sub, last.del, last.ins, int(n)};
}

}  // namespace brimlow::fixtures
