#pragma once
// What every way of sending input shares, with or without a Wayland connection: pointer
// buttons as evdev numbers them, and the signals held back while input is half sent.

#include <signal.h>

#include <cstdint>

namespace kelto::lin_quorl::wlr {

// Pointer buttons as evdev numbers them.
enum class Button : std::uint32_t { Left = 0x110, Right = 0x111, Middle = 0x112 };

// Holds back the signals that end a process (INT, TERM, HUP, QUIT, PIPE) while it lives, so
// that a key or button is never left down: the signal arrives once everything is released.
class HoldSignals {
 public:
  HoldSignals();
  ~HoldSignals();
  // Whether one of those signals is waiting: a long operation stops early, releasing first.
  bool pending() const;
  HoldSignals(const HoldSignals&) = delete;
  HoldSignals& operator=(const HoldSignals&) = delete;

 private:
  sigset_t previous_{};
};

}  // namespace kelto::lin_quorl::wlr
