#pragma once
// Random words for property tests: built from the pieces that break naive quoting (quotes, `$`,
// backticks, backslashes, line breaks, globs, options), non-ASCII text and bytes that are not
// UTF-8. Seeded, so a failure repeats; never holds a NUL, so every word can be an argument.

#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace kelto::testing {

class RandomWords {
 public:
  explicit RandomWords(std::uint32_t seed) : rng_(seed) {}
  // A word of zero to `max_pieces` pieces; it may hold bytes that are not UTF-8.
  std::string word(int max_pieces = 8);
  // The same, decoded the way the program decodes text (invalid sequences as U+FFFD).
  std::string text(int max_pieces = 8);
  // Zero to `max_words` words, each a word() or a text() at random.
  std::vector<std::string> words(int max_words = 6);
  // A number in [lo, hi].
  std::uint64_t number(std::uint64_t lo, std::uint64_t hi);

 private:
  std::mt19937 rng_;
};

}  // namespace kelto::testing
