/*
 * Turns the wlr layer's `Result` and `Error` into the outer namespace's `Result` and `Failure`,
 * keeping the error text and carrying each error kind over to its counterpart.
 */
#pragma once
// The wlroots session library's errors as the desktop seam's.

#include <type_traits>

#include "desktop/failure.hpp"
#include "wlr/error.hpp"

namespace kelto::lin_quorl::wlr {

inline Failure failure(const Error& e) {
  switch (e.kind) {
    case Error::Kind::Usage: return lin_quorl::usage(e.text);
    case Error::Kind::Unavailable: return lin_quorl::unavailable(e.text);
    case Error::Kind::Fail: break;
  }
  return lin_quorl::fail(e.text);
}

template <class T>
lin_quorl::Result<T> seam(wlr::Result<T> r) {
  if (!r) return std::unexpected(failure(r.error()));
  // A void result holds nothing to move out.
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*r);
  }
}

}  // namespace kelto::lin_quorl::wlr
