// keltod, the desktop daemon: serves the drive channel inside the user's graphical session.

#include <string>
#include <vector>

#include "app.hpp"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  return kelto::keltod::run(args);
}
