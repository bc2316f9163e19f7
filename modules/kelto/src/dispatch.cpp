#include "dispatch.hpp"

#include "support/paths.hpp"

namespace kelto::dispatch {

bool valid_word(std::string_view word) {
  return !word.empty() && !word.starts_with('-') && !support::has_folder(word);
}

std::string usage(const std::vector<std::string>& words) {
  std::string text =
      "usage: kelto <command> [<args>…]\n"
      "runs kelto-<command> with the arguments, found beside kelto first, then on PATH\n\n";
  if (words.empty()) {
    text += "no commands found (kelto-<command> beside kelto or on PATH)\n";
    return text;
  }
  text += "commands:\n";
  for (const auto& w : words) text += "  " + w + "\n";
  return text;
}

}  // namespace kelto::dispatch
