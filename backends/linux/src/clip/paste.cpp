#include "clip/paste.hpp"

#include <thread>

namespace kelto::lin_quorl::clip {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto kPoll = 2ms;
// How long the clipboard manager may take to copy the restored text, and how long after one
// request another may still come.
constexpr auto kRestoreFirst = 1000ms;
constexpr auto kRestoreQuiet = 50ms;
constexpr int kRestoreMost = 5;

Failure failure(const Error& e) { return e.unavailable ? lin_quorl::unavailable(e.text) : lin_quorl::fail(e.text); }

std::string seconds(std::chrono::milliseconds t) {
  const auto tenths = (t.count() + 50) / 100;
  return std::to_string(tenths / 10) + (tenths % 10 ? "." + std::to_string(tenths % 10) : "") + " s";
}

// Answers requests as they come until `quiet` passes without one, or `limit` since the start;
// how many came, and whether it went quiet.
struct Quiet {
  int requests = 0;
  bool quiet = false;
};
Quiet until_quiet(Clipboard& clip, std::string_view give, std::chrono::milliseconds quiet, std::chrono::milliseconds limit) {
  const auto start = Clock::now();
  auto last = start;
  Quiet q;
  for (;;) {
    const auto now = Clock::now();
    if (const int n = clip.answer(give); n > 0) {
      q.requests += n;
      last = now;
    }
    if (now - last >= quiet) {
      q.quiet = true;
      return q;
    }
    if (now - start >= limit) return q;
    std::this_thread::sleep_for(kPoll);
  }
}

}  // namespace

lin_quorl::Result<void> paste(Clipboard& clip, const std::string& text, const std::function<lin_quorl::Result<void>()>& press,
                              const std::string& keys, std::optional<Held>& saved, PasteWitness* witness,
                              const PasteTimes& times) {
  if (!saved) {
    auto held = clip.read();
    if (!held) return std::unexpected(failure(held.error()));
    saved = std::move(*held);
  }
  if (auto r = clip.offer(); !r) return std::unexpected(failure(r.error()));
  // The session's clipboard manager asks as soon as the text is offered, and so does any other
  // reader that watches the clipboard: all are given what it held (and the manager copies it
  // once more when it is put back), and the keys wait until none is asking any more.
  const std::string_view held = saved->kind == Held::Text ? std::string_view(saved->text) : std::string_view();
  const auto manager_deadline = Clock::now() + times.manager;
  int first = 0;
  while ((first = clip.answer(held)) == 0 && Clock::now() < manager_deadline) std::this_thread::sleep_for(kPoll);
  Quiet before = until_quiet(clip, held, times.quiet, times.settle_limit);
  before.requests += first;
  if (!before.quiet) {
    return std::unexpected(lin_quorl::fail(
        "another program keeps reading the clipboard (" + std::to_string(before.requests) + " requests in " +
        seconds(times.settle_limit) + ", each given what it held before), so the focused window's paste could not be "
        "told from its reads: nothing was pasted (the text has characters the keyboard layout lacks, which only the clipboard carries)"));
  }
  if (auto r = press(); !r) return r;
  // The window's request: the first after the keys. Any other that comes while the paste lasts
  // is answered with the text too, whoever asks, so that a window asking after a late reader is
  // not given nothing, or the restored text.
  const auto first_deadline = Clock::now() + times.first_request;
  int after = 0;
  while ((after = clip.answer(text)) == 0 && Clock::now() < first_deadline) std::this_thread::sleep_for(kPoll);
  if (after == 0) {
    return std::unexpected(lin_quorl::fail("the focused window did not take the pasted text (" + keys + ")"));
  }
  // The widget's change ends the paste, where a witness can see it; else the clipboard's quiet.
  if (witness) {
    const auto shown_deadline = Clock::now() + times.shown;
    for (;;) {
      after += clip.answer(text);
      const std::optional<bool> changed = witness->changed();
      if (changed == true) return {};
      if (!changed) break;
      if (Clock::now() >= shown_deadline) {
        return std::unexpected(lin_quorl::fail(
            "the focused widget's text did not change (" +
            (after == 1 ? std::string("one client asked") : std::to_string(after) + " clients asked") +
            " for the text after " + keys +
            "): the paste was taken by another program reading the clipboard, or not used by the window"));
      }
      std::this_thread::sleep_for(10ms);
    }
  }
  after += until_quiet(clip, text, times.quiet, times.tail_limit).requests;
  if (after > 1) {
    return std::unexpected(lin_quorl::fail(
        std::to_string(after) + " clients asked for the pasted text after " + keys +
        ": another program read the clipboard during the paste, and which request was the focused window's cannot "
        "be told, so the text may have reached that program and not the window"));
  }
  return {};
}

void restore(Clipboard& clip, const Held& saved) {
  if (saved.kind != Held::Text) {
    (void)clip.clear();
    return;
  }
  if (!clip.offer()) return;
  // The clipboard manager copies it; other readers may ask too: answered while they come.
  const auto deadline = Clock::now() + kRestoreFirst;
  int served = 0;
  while ((served = clip.answer(saved.text)) == 0 && Clock::now() < deadline) std::this_thread::sleep_for(kPoll);
  if (served > 0) {
    for (int more = 0; more < kRestoreMost; ++more) {
      if (until_quiet(clip, saved.text, kRestoreQuiet, kRestoreQuiet * 2).quiet) break;
    }
  }
  if (clip.release()) (void)until_quiet(clip, saved.text, kRestoreQuiet, kRestoreQuiet * 2);
}

}  // namespace kelto::lin_quorl::clip
