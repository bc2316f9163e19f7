// kelto: runs kelto-<word> with the rest of the arguments; see dispatch.hpp.
#include <cstdlib>

#include "dispatch.hpp"

int main(int argc, char** argv) { return kelto::dispatch::dispatch(argc, argv, std::getenv("PATH")); }
