// kelto-drive.exe: reads the command line once (as UTF-16, made UTF-8), takes exactly one path,
// and ends with a status.
#include <string>
#include <vector>

#include "app.hpp"
#include "support/sys.hpp"
#include "support/wide.hpp"

int wmain(int argc, wchar_t** argv) {
  std::vector<std::string> args;
  args.reserve(static_cast<std::size_t>(argc > 0 ? argc - 1 : 0));
  for (int i = 1; i < argc; ++i) {
    auto a = kelto::support::utf8_strict(argv[i]);
    if (!a) {
      kelto::support::write_stderr("kelto-drive: argument " + std::to_string(i) + " is not text: " + a.error() + "\n");
      return 2;
    }
    args.push_back(std::move(*a));
  }
  return kelto::drive::run_main(args);
}
