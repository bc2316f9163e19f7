// kelto.exe: runs kelto-<word>.exe with the rest of the arguments; see dispatch.hpp. The
// arguments arrive as UTF-16 and go on as UTF-8.
#include <string>
#include <vector>

#include "dispatch.hpp"
#include "support/sys.hpp"
#include "support/wide.hpp"

int wmain(int argc, wchar_t** argv) {
  std::vector<std::string> args;
  for (int i = 0; i < argc; ++i) {
    auto a = kelto::support::utf8_strict(argv[i]);
    if (!a) {
      kelto::support::write_stderr("kelto: argument " + std::to_string(i) + " is not text: " + a.error() + "\n");
      return 2;
    }
    args.push_back(std::move(*a));
  }
  std::vector<char*> words;
  for (auto& a : args) words.push_back(a.data());
  words.push_back(nullptr);
  const auto path = kelto::support::env_var("PATH");
  return kelto::dispatch::dispatch(argc, words.data(), path ? path->c_str() : nullptr);
}
