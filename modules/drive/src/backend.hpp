#pragma once
// The drive module's view of backend resolution (which lives in the core library, shared with
// the desktop daemon), and handing the process over to the backend.

#include <cstdint>
#include <string>
#include <vector>

#include "exec/backend.hpp"

namespace kelto::drive {

using exec::backend::is_executable_file;
using exec::backend::Locator;
using exec::backend::NoBackend;
using exec::backend::NotExecutable;
using exec::backend::NotInstalled;
using exec::backend::Os;
using exec::backend::PathLocator;
using exec::backend::resolve;
using exec::backend::ResolvedBackend;
using exec::backend::ResolveError;
using exec::backend::same_path;

// Hands the run to `program` with `args`. On POSIX the process is replaced by it and this
// returns only on failure, with 1, after writing "kelto-drive: could not execute …" to standard
// error. Windows has no exec: the program runs as a child with this process's standard
// handles, environment and working folder (Ctrl+C and Ctrl+Break reach it in the console they
// share, while this process ignores them), and its exit status is returned; a failure to start
// it is reported as above, with 1.
std::int64_t exec_local(const std::string& program, const std::vector<std::string>& args);

}  // namespace kelto::drive
