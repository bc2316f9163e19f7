#pragma once
// Runs the built win-quorl.exe as a user's program would: its own process, its output read
// through pipes, with a deadline.

#include <string>
#include <vector>

namespace kelto::win_quorl::testing {

struct Ran {
  int status = -1;  // -1: it did not finish in time (and was ended)
  std::string out;  // raw bytes (UTF-8 text, or PNG)
  std::string err;
};

// win-quorl with these arguments (quoted for its command line as Windows parses it), on this
// process's desktop or on `desktop` ("station\\desktop").
Ran quorl(const std::vector<std::wstring>& args, const wchar_t* desktop = nullptr);

// The DLLs win-quorl loaded while it ran with these arguments (file names, lower case), seen
// by running it under this process as its debugger, and its exit status (-1: it did not
// finish in time). Its output goes to NUL.
struct Loaded {
  int status = -1;
  std::vector<std::wstring> modules;
};
Loaded quorl_modules(const std::vector<std::wstring>& args);

// UTF-8 to UTF-16, and back, for comparisons.
std::wstring wide(const std::string& utf8);
std::string narrow(const std::wstring& text);

}  // namespace kelto::win_quorl::testing
