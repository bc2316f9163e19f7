// Arguments to Invocation: NUL-separated words; parsing never crashes and keeps its promises.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "cli.hpp"

// Cuts the input into words at NUL bytes, parses them as a command line, and aborts when a refusal
// carries no message or an accepted Run or ServeLocal breaks its bounds.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string> args;
  std::string word;
  for (std::size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      args.push_back(word);
      word.clear();
    } else {
      word.push_back(static_cast<char>(data[i]));
    }
  }
  // An empty argument needs a NUL of its own: the bytes a, 0, 0 give "a" and "", while a, 0 gives
  // only "a".
  if (!word.empty()) args.push_back(word);
  auto parsed = kelto::drive::parse(args);
  if (!parsed) {
    if (parsed.error().message.empty()) std::abort();
    return 0;
  }
  if (const auto* run = std::get_if<kelto::drive::Run>(&*parsed)) {
    if (run->command.empty() || run->timeout.count() < 1 || run->timeout.count() > 3600) std::abort();
    (void)kelto::drive::pane_redirect(*run);
  }
  if (const auto* serve = std::get_if<kelto::drive::ServeLocal>(&*parsed)) {
    if (serve->command.empty()) std::abort();
  }
  return 0;
}
