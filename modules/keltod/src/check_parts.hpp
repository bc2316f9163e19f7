#pragma once
// The parts of `keltod check` that differ between the systems (check_posix.cpp, check_win.cpp).

#include <string>

#include "check.hpp"

namespace kelto::keltod {

// The report being written: one line for each thing looked at.
class Report {
 public:
  void good(const std::string& what, const std::string& detail) { add("ok  ", what, detail); }
  // A line that informs without judging: the status stays as it is.
  void info(const std::string& what, const std::string& detail) { add("info", what, detail); }
  void bad(const std::string& what, const std::string& detail) {
    add("FAIL", what, detail);
    status_ = 4;
  }
  CheckReport done() { return {std::move(text_), status_}; }

 private:
  void add(const char* mark, const std::string& what, const std::string& detail) {
    std::string label = what + ":";
    if (label.size() < 18) label.resize(18, ' ');
    text_ += std::string(mark) + "  " + label + " " + detail + "\n";
  }
  std::string text_;
  int status_ = 0;
};


// How a folder of the channel is kept, for its line: "mode 0700, owner jo" on POSIX.
std::string describe_dir(const std::string& dir);

// The graphical session line: the session this process runs in, or, outside any session (a
// shell over SSH), the one that the serving keltod recorded.
void check_session(Report& r, const std::string& home);

// Names the fleet home in this process's environment, for the backend's `check` that it runs.
void set_home_for_backend(const std::string& home);

}  // namespace kelto::keltod
