#include "common/random_words.hpp"

#include <array>
#include <string_view>

#include "support/text.hpp"

namespace kelto::testing {

namespace {

constexpr std::array<std::string_view, 44> kPieces = {
    "'", "''", "'\\''", "\"", "\\\"", "$", "$HOME", "${x:-y}", "$(echo pwned)", "$((1+1))", "`id`", "\\",
    "\\\\", "\\n", "\n", "\r\n", "\t", " ", "  ", "*", "?", "[a-z]", "~", "#", ";", "&&", "|", "<", ">", "!",
    "%s", "-", "--", "-oProxyCommand=x", "é", "日本語", "✓", "\u00a0", "\u2028", "\xff", "\xc3",
    "\xed\xa0\x80", "\xf0\x9f\x98", "word"};

}  // namespace

std::uint64_t RandomWords::number(std::uint64_t lo, std::uint64_t hi) {
  return std::uniform_int_distribution<std::uint64_t>(lo, hi)(rng_);
}

std::string RandomWords::word(int max_pieces) {
  std::string w;
  const auto pieces = number(0, static_cast<std::uint64_t>(max_pieces));
  for (std::uint64_t i = 0; i < pieces; ++i) {
    if (number(0, 3) == 0) {
      w.push_back(static_cast<char>(number(1, 255)));  // any byte but NUL
    } else {
      w += kPieces[number(0, kPieces.size() - 1)];
    }
  }
  return w;
}

std::string RandomWords::text(int max_pieces) { return support::decode_lossy(word(max_pieces)); }

std::vector<std::string> RandomWords::words(int max_words) {
  std::vector<std::string> out(number(0, static_cast<std::uint64_t>(max_words)));
  for (auto& w : out) w = number(0, 1) == 0 ? word() : text();
  return out;
}

}  // namespace kelto::testing
