#pragma once
// A Wayland compositor of the smallest kind, for the sessions sway cannot stand for: it speaks
// the wire protocol on a socket of its own, announces the globals it is given (with one
// output of a known size), answers round trips and nothing else. It runs as a child process
// named "fake-compositor", as a compositor would, and ends with the object.

#include <sys/types.h>

#include <string>
#include <vector>

namespace kelto::testing {

class FakeCompositor {
 public:
  // Listens on `dir`/`name`, announcing `globals` (interface names) besides wl_seat and
  // wl_output when `with_output`. Throws when the socket cannot be made.
  FakeCompositor(const std::string& dir, const std::string& name, const std::vector<std::string>& globals,
                 bool with_output = true, int width = 640, int height = 480);
  ~FakeCompositor();
  FakeCompositor(const FakeCompositor&) = delete;
  FakeCompositor& operator=(const FakeCompositor&) = delete;
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

}  // namespace kelto::testing
