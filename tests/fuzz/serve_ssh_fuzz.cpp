// The client command of a restricted key. Whatever the bytes, reading them never fails to
// answer; words that are taken come back the same when the requester quotes them again, and
// every list of words, quoted as the requester quotes it, is taken whole.
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_check.hpp"
#include "serve_ssh.hpp"
#include "support/text.hpp"

namespace {

std::string quoted(const std::vector<std::string>& words) {
  std::string line;
  for (const auto& w : words) line += (line.empty() ? "" : " ") + kelto::support::sh_quote(w);
  return line;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kelto::drive;
  const std::string raw(reinterpret_cast<const char*>(data), size);

  if (const auto words = ssh_words(raw)) {
    const auto again = ssh_words(quoted(*words));
    FUZZ_CHECK(again && *again == *words);
  } else {
    FUZZ_CHECK(!words.error().empty());
  }
  const auto request = read_ssh_command(raw);
  FUZZ_CHECK(request || !request.error().empty());

  // Any bytes, cut into words at each NUL, are taken back exactly once quoted.
  std::vector<std::string> words{""};
  for (const char c : raw) {
    if (c == '\0') words.emplace_back();
    else words.back() += c;
  }
  const auto back = ssh_words(quoted(words));
  FUZZ_CHECK(back && *back == words);
  return 0;
}
