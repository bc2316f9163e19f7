#pragma once
// A text pasted through a session's clipboard, said to have arrived only when the focused window
// can have been the one that took it. A session's clipboard tells its owner that someone asks
// for the text, never who: every program that reads the clipboard (an X11 program through
// Xwayland, a clipboard manager) asks as the focused window does. So nobody is given the text
// before the paste keys are pressed (whoever asks then is given what the clipboard held), the
// keys wait until nobody else is asking, and the paste is the window's only when the focused
// widget shows a change (where the session can read it) or else when one client alone asked.
// Any session whose clipboard works this way (Mutter's remote desktop, KWin's data control)
// drives it through `Clipboard`.

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "clip/error.hpp"
#include "desktop/failure.hpp"

namespace kelto::lin_quorl::clip {

// What a clipboard holds: nothing, text, or something that is not text.
struct Held {
  enum Kind { Nothing, Text, Other } kind = Nothing;
  std::string text;
};

// The clipboard of a session, owned by this command for a moment.
class Clipboard {
 public:
  virtual ~Clipboard() = default;
  // What it holds now (its text bounded in size and time).
  virtual Result<Held> read() = 0;
  // Makes this command the owner, offering plain text (given by answer()).
  virtual Result<void> offer() = 0;
  // Leaves it holding nothing.
  virtual Result<void> clear() = 0;
  // Gives the clipboard up: the session's clipboard manager offers its copy of the last text in
  // this command's place, while the command can still answer what was asked of it.
  virtual Result<void> release() = 0;
  // Answers the requests for the offered text that have come by now, without waiting, with
  // `text` (which need not be the offered one); how many there were.
  virtual int answer(std::string_view text) = 0;
};

// What the focused widget shows, where the session can read it, taken before the paste: whether
// that has changed since, or none when it cannot be read. While the pasted text is all that the
// clipboard gives, a change is the paste arriving (a window may turn it into something else: a
// single-line field drops line breaks, a password field shows as many dots).
class PasteWitness {
 public:
  virtual ~PasteWitness() = default;
  virtual std::optional<bool> changed() = 0;
};

// How long each step may take: other readers to fall quiet before the keys are pressed, the
// window to ask after them, and the quiet that ends the paste.
struct PasteTimes {
  // The session's clipboard manager asks for every text offered (Mutter's does): the keys wait
  // for its request, up to `manager`, so that a busy manager asking late is not taken for the
  // window. Zero for a session without one.
  std::chrono::milliseconds manager{1000};
  std::chrono::milliseconds quiet{150};
  std::chrono::milliseconds settle_limit{1500};
  std::chrono::milliseconds first_request{3000};
  std::chrono::milliseconds tail_limit{3000};
  // How long the witness may take to see the widget change after the window's request.
  std::chrono::milliseconds shown{1500};
};

// Offers `text` and presses the paste keys (`press`, named `keys` in messages) once no one else
// asks for it; every request that comes before is given what the clipboard held (a text, or
// nothing). Fails when other clients keep asking
// (nothing was pasted), when nobody asks (the window did not take it), or when more than one
// client asked after the keys (the window's request cannot be told from another's: the text
// may have gone elsewhere). Every request after the keys, until the clipboard has been quiet,
// is answered with the text, so that a window that asks after a late reader still gets it.
// With a `witness` that can read the focused widget, what it shows decides instead of how many
// asked: the paste is done when the widget has changed, and taken by another client (or not
// used) when it has not. `saved` receives what the clipboard held before, for restore().
lin_quorl::Result<void> paste(Clipboard& clip, const std::string& text, const std::function<lin_quorl::Result<void>()>& press,
                              const std::string& keys, std::optional<Held>& saved, PasteWitness* witness,
                              const PasteTimes& times = {});

// Puts back what the clipboard held: a text is offered again and served while it is asked for
// (the session's clipboard manager copies it, and offers its copy once the command gives the
// clipboard up); a clipboard that held nothing, or something other than text (which cannot be
// put back), is emptied. Every request is answered before the command ends: an X11 program
// left without an answer waits long after it.
void restore(Clipboard& clip, const Held& saved);

}  // namespace kelto::lin_quorl::clip
