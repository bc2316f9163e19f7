#include <string>
#include <vector>

#include "cli/app.hpp"
#include "win32/wide.hpp"

// The arguments as Windows holds them (UTF-16), made UTF-8 for the command line.
int wmain(int argc, wchar_t** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) {
    auto a = kelto::win_quorl::win32::utf8_strict(argv[i]);
    if (!a) return kelto::win_quorl::cli::refuse_arguments("argument " + std::to_string(i) + " holds " + a.error());
    args.push_back(std::move(*a));
  }
  return kelto::win_quorl::cli::run(args);
}
