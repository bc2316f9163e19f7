#pragma once
// The error type of the wlroots session library: what went wrong and how a front end should
// report it.

#include <expected>
#include <string>

namespace kelto::lin_quorl::wlr {

// Why an operation could not do its work.
struct Error {
  enum class Kind { Fail, Usage, Unavailable };
  Kind kind = Kind::Fail;
  std::string text;
  // The message, without any program prefix.
  const std::string& display() const { return text; }
};

template <class T>
using Result = std::expected<T, Error>;

// Nothing matched, timed out, or the compositor refused.
inline Error fail(std::string text) { return {Error::Kind::Fail, std::move(text)}; }
// A malformed request (an unknown key name, a region outside the output).
inline Error usage(std::string text) { return {Error::Kind::Usage, std::move(text)}; }
// No Wayland display, or the compositor lacks a protocol.
inline Error unavailable(std::string text) { return {Error::Kind::Unavailable, std::move(text)}; }

}  // namespace kelto::lin_quorl::wlr
