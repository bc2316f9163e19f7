// keltod.exe: the arguments come as UTF-16 (wmain) and go on as UTF-8, as everywhere else.

#include <string>
#include <vector>

#include "app.hpp"
#include "support/sys.hpp"
#include "support/wide.hpp"

int wmain(int argc, wchar_t** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) {
    auto arg = kelto::support::utf8_strict(argv[i]);
    if (!arg) {
      kelto::support::write_stderr("keltod: argument " + std::to_string(i) + " is not valid text: " + arg.error() + "\n");
      return 2;
    }
    args.push_back(std::move(*arg));
  }
  return kelto::keltod::run(args);
}
