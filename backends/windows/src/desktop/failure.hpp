#pragma once
// The one error type of the backend, the one all the backends share.

#include "backend/failure.hpp"

namespace kelto::win_quorl {

// The names of the shared error type, in this backend's own namespace.
using backend::Exit, backend::Failure, backend::Result, backend::fail, backend::usage, backend::unavailable;

}  // namespace kelto::win_quorl
