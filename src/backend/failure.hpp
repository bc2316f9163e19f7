#pragma once
// The one error type of the desktop backends: an exit status and the message that explains it.

#include <expected>
#include <string>

namespace kelto::backend {

// Exit statuses of the backend contract, the same for every backend.
enum class Exit : int { Ok = 0, Fail = 1, Usage = 2, Unavailable = 4 };

// Why a command could not do its work.
struct Failure {
  Exit status = Exit::Fail;
  std::string text;
  // The message, without the program's prefix.
  const std::string& display() const { return text; }
};

template <class T>
using Result = std::expected<T, Failure>;

// Nothing matched, timed out, or the desktop refused.
inline Failure fail(std::string text) { return {Exit::Fail, std::move(text)}; }
// A malformed command line.
inline Failure usage(std::string text) { return {Exit::Usage, std::move(text)}; }
// No desktop, a desktop that cannot do the command, or a missing extension.
inline Failure unavailable(std::string text) { return {Exit::Unavailable, std::move(text)}; }

}  // namespace kelto::backend
