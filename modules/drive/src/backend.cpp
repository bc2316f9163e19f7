#include "backend.hpp"

#include <cerrno>
#include <csignal>
#include <unistd.h>

#include "support/sys.hpp"
#include "support/text.hpp"

namespace kelto::drive {

std::int64_t exec_local(const std::string& program, const std::vector<std::string>& args) {
  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  // The backend starts with SIGPIPE at its default, whatever this process runs with.
  ::signal(SIGPIPE, SIG_DFL);
  ::execv(program.c_str(), argv.data());
  const int err = errno;
  ::signal(SIGPIPE, SIG_IGN);
  support::write_stderr("kelto-drive: could not execute " + support::message_text(support::decode_lossy(program)) +
                        ": " + support::os_error_text(err) + "\n");
  return 1;
}

}  // namespace kelto::drive
