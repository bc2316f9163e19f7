#pragma once
// The drive module's view of backend resolution (which lives in the core library, shared with
// the desktop daemon), and handing the process over to the backend.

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

// Replaces the process by `program` with `args`; returns only on failure, after writing
// "kelto-drive: could not execute …" to standard error.
void exec_local(const std::string& program, const std::vector<std::string>& args);

}  // namespace kelto::drive
