#include "dispatch.hpp"

#include "support/paths.hpp"
#include "support/sys.hpp"
#include "support/text.hpp"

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

int dispatch(int argc, char** argv, const char* path_env) {
  const char* argv0 = argc > 0 ? argv[0] : nullptr;
  const auto list = [&] { return usage(known_words(search_dirs(argv0, path_env))); };
  if (argc < 2) {
    support::write_stderr(list());
    return 2;
  }
  const std::string_view word(argv[1]);
  if (word == "--help" || word == "-h") {
    support::write_stdout(list());
    return 0;
  }
  if (word.starts_with('-')) {
    support::write_stderr("kelto: unknown flag " + support::quoted_literal(word) +
                          " (kelto's only flag is --help; a command's flags go after it)\n" + list());
    return 2;
  }
  if (valid_word(word)) {
    if (auto status = run_word(word, argc, argv, search_dirs(argv0, path_env))) return *status;
  }
  support::write_stderr("kelto: " + support::quoted_literal(word) + " is not a kelto command\n" + list());
  return 2;
}

}  // namespace kelto::dispatch
