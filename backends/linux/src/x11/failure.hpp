#pragma once
// The backend's error type, shared by every session type (see desktop/failure.hpp).

#include "desktop/failure.hpp"
