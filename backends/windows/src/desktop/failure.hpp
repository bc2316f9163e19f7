#pragma once
// The one error type of win-quorl: an exit status and the message that explains it.

#include <expected>
#include <string>

namespace kelto::win_quorl {

// Exit statuses of the backend contract, the same as every backend's.
enum class Exit : int { Ok = 0, Fail = 1, Usage = 2, Unavailable = 4 };

// Why a command could not do its work.
struct Failure {
  Exit status = Exit::Fail;
  std::string text;
};

template <class T>
using Result = std::expected<T, Failure>;

// Nothing matched, timed out, or Windows refused.
inline Failure fail(std::string text) { return {Exit::Fail, std::move(text)}; }
// A malformed command line.
inline Failure usage(std::string text) { return {Exit::Usage, std::move(text)}; }
// No interactive desktop, or a command Windows has no way to do here.
inline Failure unavailable(std::string text) { return {Exit::Unavailable, std::move(text)}; }

}  // namespace kelto::win_quorl
