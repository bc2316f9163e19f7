#pragma once
// A button held down across runs on a session whose runs' own input devices go when the run
// ends (Mutter's remote-desktop session, a wlroots virtual pointer). `mouse down` starts a holder:
// this program again, detached, with a pointer device of its own (Desktop::held_pointer()), which
// presses, tells the run that it holds, and keeps the button down until a run asks it to let go
// (`mouse up`), the session ends, or its deadline passes. Runs reach it through a socket in a
// folder of the user's own (XDG_RUNTIME_DIR/lin-quorl, 0700) named by the display; each side
// checks that the other is the same user.

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/desktop.hpp"

namespace kelto::lin_quorl::desktop {

// How long a button stays down without a `mouse up`, unless the run says otherwise.
inline constexpr std::chrono::seconds kHoldDefault{60};
// The longest hold a run may ask for.
inline constexpr std::chrono::seconds kHoldLongest{600};

// What a run asks of the holder: press (down), release (up) or move, at a point when given.
struct HolderRequest {
  enum class Kind { Down, Up, Move } kind = Kind::Down;
  Button button = Button::Left;
  std::optional<Point> at;
  std::chrono::seconds hold = kHoldDefault;  // down: how long from now the buttons stay down
  bool operator==(const HolderRequest&) const = default;
};

// The request as one line of the socket ("down 1 60 X Y\n"), and read back from one (without its
// newline); Usage for anything else.
std::string request_line(const HolderRequest& r);
Result<HolderRequest> parse_request(std::string_view line);

// The holder's socket for the session on `display`, its folder made (0700) when missing and
// `make`; Unavailable, saying why, when XDG_RUNTIME_DIR (or that folder) is not this user's alone.
Result<std::string> holder_socket(const std::string& display, bool make);

// Hands `r` to the holder serving `socket` and waits (bounded) for its answer: the request's
// outcome, or none when no holder serves there (a socket left by one that died is removed).
std::optional<Result<void>> ask_holder(const std::string& socket, const HolderRequest& r);

// Whether the last holder of `socket` let go of its buttons at its deadline, with no run asking;
// the mark it left is removed, so that this is told once.
bool released_at_deadline(const std::string& socket);

// Starts `args` in this program (/proc/self/exe) as a holder: in a session of its own, its
// standard streams /dev/null, the write end of a pipe on descriptor 3. Returns its pid once it
// writes that it holds, or the failure it writes; fails when it says nothing within `timeout`
// (it is then ended).
Result<pid_t> start_holder(const std::vector<std::string>& args, std::chrono::milliseconds timeout);

// The descriptor on which a holder tells its starter how the first press went.
inline constexpr int kHolderReportFd = 3;
// Whether this process was started by start_holder() (descriptor 3 is a pipe).
bool started_as_holder();
// Writes `r` to the starter (once) and closes the descriptor.
void report_to_starter(const Result<void>& r);

// Blocks the signals that end a process (SIGTERM, SIGINT, SIGHUP, SIGQUIT) in this thread and
// in every thread it starts from now on, so that the holder takes them as events and lets go
// first: called before anything starts a thread (a bus connection's).
void block_end_signals();

// The holder's work: binds `socket`, carries out `first` (a press), reports to the starter, then
// serves runs' requests until no button is down, the session ends (`pointer`'s session
// descriptor hangs up), a signal that ends processes comes, or the deadline passes; buttons are
// released before it returns. `check` tells whether a point is on the screen.
Result<void> serve_as_holder(HeldPointer& pointer, const std::string& socket, const HolderRequest& first,
                             const std::function<Result<void>(Point)>& check);

}  // namespace kelto::lin_quorl::desktop
