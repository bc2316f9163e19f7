/*
 * Holds one Wayland connection to KWin, stores what its events tell, and makes every wait for an
 * answer bounded. The functions in the listener tables receive the Connection as their data
 * pointer and write into it; here they run only while dispatch_until dispatches. Opening binds the
 * seat, the outputs and then the fake input, while the keyboard and the window list are bound at
 * first use. Input calls only queue requests, which the next sync or other wait sends, and
 * ready_input belongs before the first of them. Window queries read windows_ and stacking_, which
 * the window listeners fill.
 */
#include "kde/wayland.hpp"

#include <poll.h>
#include <sys/mman.h>
#include <unistd.h>
#include <wayland-client.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <thread>

#include "fake-input-client-protocol.h"
#include "plasma-window-management-client-protocol.h"
#include "support/sys.hpp"
#include "support/text.hpp"
#include "wlr/peers.hpp"

namespace kelto::lin_quorl::kde {
namespace {

// A keymap larger than this is not one (KWin's is about 60 KiB).
constexpr std::uint32_t kMaxKeymap = 1 << 20;
// More windows than this, or a title longer than this, is not believed.
constexpr std::size_t kMaxWindows = 4096;
constexpr std::size_t kMaxText = 4096;

// Text longer than kMaxText bytes is cut there rather than refused, and a null pointer gives an
// empty string. strnlen also keeps the scan itself from running past that bound.
std::string bounded(const char* s) {
  if (s == nullptr) return {};
  return support::decode_lossy(std::string_view(s, ::strnlen(s, kMaxText)));
}

void on_global(void* data, wl_registry*, std::uint32_t name, const char* interface, std::uint32_t version) {
  if (interface != nullptr) static_cast<Connection*>(data)->announce(name, interface, version);
}
void on_global_remove(void*, wl_registry*, std::uint32_t) {}
const wl_registry_listener kRegistry = {on_global, on_global_remove};

void on_capabilities(void* data, wl_seat*, std::uint32_t caps) { static_cast<Connection*>(data)->set_capabilities(caps); }
void on_seat_name(void*, wl_seat*, const char*) {}
const wl_seat_listener kSeat = {on_capabilities, on_seat_name};

void on_keymap(void* data, wl_keyboard*, std::uint32_t format, int fd, std::uint32_t size) {
  static_cast<Connection*>(data)->set_keymap(fd, size, format);
}
void on_enter(void*, wl_keyboard*, std::uint32_t, wl_surface*, wl_array*) {}
void on_leave(void*, wl_keyboard*, std::uint32_t, wl_surface*) {}
void on_key(void*, wl_keyboard*, std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t) {}
void on_modifiers(void* data, wl_keyboard*, std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t group) {
  static_cast<Connection*>(data)->set_group(group);
}
void on_repeat(void*, wl_keyboard*, std::int32_t, std::int32_t) {}
const wl_keyboard_listener kKeyboard = {on_keymap, on_enter, on_leave, on_key, on_modifiers, on_repeat};

// Looks the output up with find, not operator[], so that an event for an unknown proxy does not
// add an empty entry that screen() would then count.
Connection::OutputState* output_of(void* data, wl_output* o) {
  auto& all = static_cast<Connection*>(data)->outputs();
  auto it = all.find(o);
  return it == all.end() ? nullptr : &it->second;
}
void on_geometry(void* data, wl_output* o, std::int32_t x, std::int32_t y, std::int32_t, std::int32_t, std::int32_t,
                 const char*, const char*, std::int32_t) {
  if (auto* s = output_of(data, o)) s->x = x, s->y = y;
}
void on_mode(void* data, wl_output* o, std::uint32_t flags, std::int32_t w, std::int32_t h, std::int32_t) {
  // An output may list several modes; only the one flagged as current gives the size, in physical
  // pixels, which screen() later divides by the scale.
  if (auto* s = output_of(data, o); s && (flags & WL_OUTPUT_MODE_CURRENT)) s->width = w, s->height = h;
}
void on_output_done(void*, wl_output*) {}
void on_scale(void* data, wl_output* o, std::int32_t factor) {
  // The scale is a divisor in screen(), so zero or a negative factor becomes 1.
  if (auto* s = output_of(data, o)) s->scale = factor > 0 ? factor : 1;
}
void on_output_text(void*, wl_output*, const char*) {}
const wl_output_listener kOutput = {on_geometry, on_mode, on_output_done, on_scale, on_output_text, on_output_text};

void on_show_desktop(void*, org_kde_plasma_window_management*, std::uint32_t) {}
void on_window(void*, org_kde_plasma_window_management*, std::uint32_t) {}
void on_stacking(void*, org_kde_plasma_window_management*, wl_array*) {}
void on_stacking_uuid(void* data, org_kde_plasma_window_management*, const char* uuids) {
  static_cast<Connection*>(data)->stacking(uuids);
}
void on_window_uuid(void* data, org_kde_plasma_window_management*, std::uint32_t id, const char* uuid) {
  static_cast<Connection*>(data)->window_mapped(id, uuid);
}
const org_kde_plasma_window_management_listener kManagement = {on_show_desktop, on_window, on_stacking,
                                                               on_stacking_uuid, on_window_uuid};

Window* win(void* data, org_kde_plasma_window* p) { return static_cast<Connection*>(data)->window(p); }
void on_title(void* d, org_kde_plasma_window* p, const char* t) {
  if (auto* w = win(d, p)) w->title = bounded(t);
}
void on_app_id(void* d, org_kde_plasma_window* p, const char* a) {
  if (auto* w = win(d, p)) w->app_id = bounded(a);
}
void on_state(void* d, org_kde_plasma_window* p, std::uint32_t s) {
  // Replaces the whole bit set, since the event carries all the state bits and not a change to
  // them.
  if (auto* w = win(d, p)) w->state = s;
}
void on_desktop(void*, org_kde_plasma_window*, std::int32_t) {}
void on_icon_name(void*, org_kde_plasma_window*, const char*) {}
void on_unmapped(void* d, org_kde_plasma_window* p) {
  // The entry is only flagged: it stays in windows_ and its proxy lives until the destructor.
  // mapped() leaves it out, and the waits for complete windows no longer wait for it.
  if (auto* w = win(d, p)) w->unmapped = true;
}
void on_initial(void* d, org_kde_plasma_window* p) {
  // Marks the end of the initial burst of events; until then the title, geometry and pid may still
  // hold their defaults, so mapped() hides the window.
  if (auto* w = win(d, p)) w->complete = true;
}
void on_parent(void*, org_kde_plasma_window*, org_kde_plasma_window*) {}
void on_window_geometry(void* d, org_kde_plasma_window* p, std::int32_t x, std::int32_t y, std::uint32_t w,
                        std::uint32_t h) {
  if (auto* win_ = win(d, p)) {
    win_->x = x, win_->y = y;
    // The size arrives unsigned; clamping keeps a value such as 4000000000 at 2147483647 instead
    // of letting it turn negative in the int.
    win_->width = static_cast<int>(std::min<std::uint32_t>(w, INT_MAX));
    win_->height = static_cast<int>(std::min<std::uint32_t>(h, INT_MAX));
  }
}
void on_icon(void*, org_kde_plasma_window*) {}
void on_pid(void* d, org_kde_plasma_window* p, std::uint32_t pid) {
  if (auto* w = win(d, p)) w->pid = pid;
}
void on_vd_entered(void*, org_kde_plasma_window*, const char*) {}
void on_vd_left(void*, org_kde_plasma_window*, const char*) {}
void on_menu(void*, org_kde_plasma_window*, const char*, const char*) {}
void on_activity_entered(void*, org_kde_plasma_window*, const char*) {}
void on_activity_left(void*, org_kde_plasma_window*, const char*) {}
void on_resource_name(void*, org_kde_plasma_window*, const char*) {}
// The entries are matched to the protocol's events by position, so their order must follow the
// protocol's, and events of no interest still need a handler.
const org_kde_plasma_window_listener kWindow = {
    on_title,   on_app_id,          on_state, on_desktop, on_icon_name,  on_unmapped,         on_initial,
    on_parent,  on_window_geometry, on_icon,  on_pid,     on_vd_entered, on_vd_left,          on_menu,
    on_activity_entered, on_activity_left, on_resource_name};

void on_done(void* data, wl_callback*, std::uint32_t) { *static_cast<bool*>(data) = true; }
const wl_callback_listener kCallback = {on_done};

// What remains until the deadline, never below zero: poll takes a negative timeout as "wait for
// ever", while zero makes it check once and return.
std::chrono::milliseconds left(std::chrono::steady_clock::time_point deadline) {
  auto d = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  return d.count() < 0 ? std::chrono::milliseconds(0) : d;
}

}  // namespace

Result<std::unique_ptr<Connection>> Connection::open(const std::string& socket) {
  // The constructor is private, which rules out make_unique. The object sits on the heap from the
  // start because the listeners keep its address, and any early return below runs the destructor,
  // which copes with a half-opened connection.
  std::unique_ptr<Connection> c(new Connection());
  // With a null name libwayland picks the display itself, from WAYLAND_DISPLAY.
  c->display_ = wl_display_connect(socket.empty() ? nullptr : socket.c_str());
  if (!c->display_) {
    return std::unexpected(unavailable("cannot connect to KWin at " + support::message_text(socket) + ": " +
                                       support::os_error_text(errno)));
  }
  c->registry_ = wl_display_get_registry(c->display_);
  wl_registry_add_listener(c->registry_, &kRegistry, c.get());
  // The globals; then the outputs' descriptions and the seat's devices.
  for (int i = 0; i < 2; ++i) {
    if (auto r = c->sync(); !r) return std::unexpected(r.error());
  }
  if (c->outputs_.empty()) return std::unexpected(unavailable("KWin has no output"));
  // Must be taken before the fake input is bound, as the fake device can itself add capabilities
  // to the seat. ready_input uses this copy to tell whether the seat had devices of its own.
  c->initial_capabilities_ = c->capabilities_;
  if (c->fake_input_name_ != 0) {
    c->fake_input_ = static_cast<org_kde_kwin_fake_input*>(
        wl_registry_bind(c->registry_, c->fake_input_name_, &org_kde_kwin_fake_input_interface, 4));
    // KWin drops what a client sends before it has said who it is.
    org_kde_kwin_fake_input_authenticate(c->fake_input_, "lin-quorl", "drive the desktop from the command line");
  }
  return c;
}

// Proxies go before the display they belong to, since they may not be used after the disconnect.
// Without a display nothing else was created, so there is nothing to undo.
Connection::~Connection() {
  if (!display_) return;
  for (auto& w : windows_) {
    if (w->proxy) org_kde_plasma_window_destroy(w->proxy);
  }
  if (wm_) wl_proxy_destroy(reinterpret_cast<wl_proxy*>(wm_));
  if (fake_input_) {
    (void)sync(std::chrono::milliseconds(1000));  // what was sent is handled before we go
    wl_proxy_destroy(reinterpret_cast<wl_proxy*>(fake_input_));
  }
  for (auto& [proxy, _] : outputs_) wl_output_destroy(proxy);
  if (keyboard_) wl_keyboard_destroy(keyboard_);
  if (seat_) wl_seat_destroy(seat_);
  if (registry_) wl_registry_destroy(registry_);
  wl_display_disconnect(display_);
}

void Connection::announce(std::uint32_t name, const char* interface, std::uint32_t version) {
  auto is = [&](const wl_interface& i) { return std::strcmp(interface, i.name) == 0; };
  // Asking for a version above the announced one is a protocol error that ends the connection,
  // hence the minimum: a seat announced at version 9 is bound at 5, one announced at 3 stays at 3.
  auto bind = [&](const wl_interface& i, std::uint32_t want) {
    return wl_registry_bind(registry_, name, &i, std::min(version, want));
  };
  if (is(wl_seat_interface) && !seat_) {
    seat_ = static_cast<wl_seat*>(bind(wl_seat_interface, 5));
    wl_seat_add_listener(seat_, &kSeat, this);
  } else if (is(wl_output_interface) && outputs_.size() < 64) {
    auto* o = static_cast<wl_output*>(bind(wl_output_interface, 2));
    // The entry is made before the listener is added, so output_of finds it when the first event
    // comes.
    outputs_[o].proxy = o;
    wl_output_add_listener(o, &kOutput, this);
  } else if (is(org_kde_kwin_fake_input_interface) && fake_input_name_ == 0 && version >= 4) {
    // Version 4 brings absolute motion and keys. Bound once the seat's own devices are known.
    fake_input_name_ = name;
  } else if (is(org_kde_plasma_window_management_interface) && wm_name_ == 0 && version >= 13) {
    // Version 13 names each window by its uuid as it is mapped.
    wm_name_ = name;
    wm_version_ = std::min(version, 16u);
  }
}

void Connection::set_capabilities(std::uint32_t caps) { capabilities_ = caps; }

const std::string& Connection::keymap_text() {
  // The question is put once per connection: after a timeout or on a seat without a keyboard,
  // later calls return the empty text at once instead of waiting again.
  if (keymap_asked_) return keymap_;
  keymap_asked_ = true;
  if (!seat_ || !(capabilities_ & WL_SEAT_CAPABILITY_KEYBOARD)) return keymap_;
  keyboard_ = wl_seat_get_keyboard(seat_);
  wl_keyboard_add_listener(keyboard_, &kKeyboard, this);
  // The keymap comes at once, and the active group with the modifiers on the first focus.
  (void)dispatch_until([&] { return keymap_came_; }, kAnswerTimeout);
  return keymap_;
}

void Connection::set_keymap(int fd, std::uint32_t size, std::uint32_t format) {
  // The descriptor that comes with the event is ours to close, so it is taken over before any of
  // the returns below.
  support::UniqueFd owned(fd);
  // Set even when the keymap is then rejected, because it means that an answer came; keymap_text
  // would otherwise wait out its full timeout for a keymap that cannot be used.
  keymap_came_ = true;
  if (format != WL_KEYBOARD_KEYMAP_FORMAT_XKB_V1 || size == 0 || size > kMaxKeymap) return;
  void* map = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
  if (map == MAP_FAILED) return;
  const char* text = static_cast<const char*>(map);
  // The size may count a terminating NUL, which does not belong in the string; strnlen drops it
  // and also copes with a text that has none.
  keymap_.assign(text, ::strnlen(text, size));
  ::munmap(map, size);
}

// The smallest rectangle around all outputs. A 1920x1080 output at 0,0 with scale 1 beside a
// 3840x2160 one at 1920,0 with scale 2 gives x1 = max(1920, 1920 + 3840 / 2) = 3840 and y1 = 1080,
// thus 3840x1080.
desktop::Rect Connection::screen() const {
  int x0 = INT_MAX, y0 = INT_MAX, x1 = INT_MIN, y1 = INT_MIN;
  for (const auto& [_, o] : outputs_) {
    x0 = std::min(x0, o.x), y0 = std::min(y0, o.y);
    x1 = std::max(x1, o.x + o.width / o.scale), y1 = std::max(y1, o.y + o.height / o.scale);
  }
  // With no outputs the extremes keep their starting values, x0 above x1, and the subtraction
  // below would overflow.
  if (x0 > x1) return {};
  return {x0, y0, x1 - x0, y1 - y0};
}

Result<void> Connection::ready_input() {
  if (input_ready_) return {};
  input_ready_ = true;
  constexpr std::uint32_t kBoth = WL_SEAT_CAPABILITY_POINTER | WL_SEAT_CAPABILITY_KEYBOARD;
  // Both bits are required: a seat that began with only a pointer still has to wait for its
  // keyboard.
  if ((initial_capabilities_ & kBoth) == kBoth) return {};
  if (auto r = dispatch_until([&] { return (capabilities_ & kBoth) == kBoth; }, kAnswerTimeout); !r) {
    return std::unexpected(fail("KWin did not give the seat a pointer and a keyboard for its fake input"));
  }
  const auto clients = wlr::OtherClients::find(wl_display_get_fd(display_));
  for (int pass = 0; pass < 2; ++pass) {
    const auto deadline = std::chrono::steady_clock::now() + kOtherClientsTimeout;
    // When the other clients cannot be found the loop is skipped and only the round trips remain.
    // An at_rest without an answer ends the wait just as a true one does, and running out of time
    // is not an error.
    while (clients && std::chrono::steady_clock::now() < deadline) {
      const auto rest = clients->at_rest();
      if (!rest || *rest) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (auto r = sync(); !r) return r;
  }
  return {};
}

// Requires has_fake_input(), as do the three calls below. Coordinates travel as 24.8 fixed point,
// so 100.5 is sent as 25728 and steps finer than 1/256 are lost.
void Connection::pointer_to(double x, double y) {
  org_kde_kwin_fake_input_pointer_motion_absolute(fake_input_, wl_fixed_from_double(x), wl_fixed_from_double(y));
}
void Connection::button(std::uint32_t code, bool down) { org_kde_kwin_fake_input_button(fake_input_, code, down ? 1 : 0); }
void Connection::axis(std::uint32_t a, double value) { org_kde_kwin_fake_input_axis(fake_input_, a, wl_fixed_from_double(value)); }
void Connection::key(std::uint32_t code, bool down) { org_kde_kwin_fake_input_keyboard_key(fake_input_, code, down ? 1 : 0); }

void Connection::window_mapped(std::uint32_t id, const char* uuid) {
  if (uuid == nullptr || windows_.size() >= kMaxWindows) return;
  // Each window has its own allocation, so pointers handed out by window() stay valid when
  // windows_ grows.
  auto w = std::make_unique<Window>();
  w->id = id;
  w->uuid = bounded(uuid);
  w->proxy = org_kde_plasma_window_management_get_window_by_uuid(wm_, w->uuid.c_str());
  // The window's events can only be dispatched after this handler returns, by which time the entry
  // is in windows_ and window() can find it.
  org_kde_plasma_window_add_listener(w->proxy, &kWindow, this);
  windows_.push_back(std::move(w));
}

// Each event carries the full order and replaces the former one. For "a;b;" the loop takes "a" (at
// 0, end 1) and "b" (at 2, end 3), then finds at = end = 4, skips the empty piece and stops at 5.
void Connection::stacking(const char* uuids) {
  stacking_.clear();
  const std::string all = bounded(uuids);
  for (std::size_t at = 0; at <= all.size();) {
    const std::size_t end = std::min(all.find(';', at), all.size());
    if (end > at) stacking_.push_back(all.substr(at, end - at));
    at = end + 1;
  }
}

Window* Connection::window(org_kde_plasma_window* proxy) {
  for (auto& w : windows_) {
    if (w->proxy == proxy) return w.get();
  }
  return nullptr;
}

Result<void> Connection::bind_window_management() {
  if (wm_) return {};
  if (wm_name_ == 0) return std::unexpected(unavailable("KWin does not offer its window list to this program"));
  wm_ = static_cast<org_kde_plasma_window_management*>(
      wl_registry_bind(registry_, wm_name_, &org_kde_plasma_window_management_interface, wm_version_));
  org_kde_plasma_window_management_add_listener(wm_, &kManagement, this);
  // The windows are announced on binding; each then sends its state.
  if (auto r = sync(); !r) return r;
  // The round trip above comes first because all_of holds for an empty list: without it the wait
  // would end before any window was announced. The windows it brings in are requested from within
  // the handlers, so their states arrive only after it, and this second wait collects them.
  return dispatch_until(
      [&] { return std::ranges::all_of(windows_, [](const auto& w) { return w->complete || w->unmapped; }); },
      kAnswerTimeout);
}

std::vector<Window> Connection::mapped() const {
  std::vector<Window> out;
  for (const auto& w : windows_) {
    if (w->complete && !w->unmapped) out.push_back(*w);
  }
  // A window missing from stacking_ ranks after all the listed ones, that is, on top. Since the
  // sort is stable, such windows keep the order in which they were announced, and so do all
  // windows when KWin has told no order.
  auto rank = [&](const Window& w) {
    const auto it = std::ranges::find(stacking_, w.uuid);
    return it == stacking_.end() ? stacking_.size() : static_cast<std::size_t>(it - stacking_.begin());
  };
  std::ranges::stable_sort(out, {}, rank);
  return out;
}

Result<std::vector<Window>> Connection::windows() {
  if (auto r = bind_window_management(); !r) return std::unexpected(r.error());
  // Brings in windows mapped since the last call; the wait after it lets their initial states
  // arrive.
  if (auto r = sync(); !r) return std::unexpected(r.error());
  if (auto r = dispatch_until(
          [&] { return std::ranges::all_of(windows_, [](const auto& w) { return w->complete || w->unmapped; }); },
          kAnswerTimeout);
      !r) {
    return std::unexpected(r.error());
  }
  return mapped();
}

Result<void> Connection::watch_windows(const std::function<bool(const std::vector<Window>&)>& done,
                                       std::chrono::milliseconds timeout, const std::string& what) {
  if (auto r = bind_window_management(); !r) return r;
  // The predicate is also tried on the windows already known, so a condition that holds at the
  // outset returns without waiting for a new event.
  auto r = dispatch_until([&] { return done(mapped()); }, timeout);
  // Only the plain timeout of dispatch_until is reworded, recognised by its exact text; a lost
  // connection passes through unchanged. A timeout of 1500 ms ends the message with "within 1.5
  // s".
  if (!r && r.error().status == Exit::Fail && r.error().text == "timeout") {
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%g", static_cast<double>(timeout.count()) / 1000.0);
    return std::unexpected(fail(what + " within " + seconds + " s"));
  }
  return r;
}

// Searches only windows already in windows_, so a windows() or watch_windows call has to come
// first.
Result<void> Connection::activate(const std::string& uuid) {
  for (auto& w : windows_) {
    if (w->uuid == uuid && w->proxy) {
      // The first argument selects the bits to change and the second gives their values, so the
      // other states stay as they are. The sync shows that KWin has handled the request, not that
      // the window is now active.
      org_kde_plasma_window_set_state(w->proxy, ORG_KDE_PLASMA_WINDOW_MANAGEMENT_STATE_ACTIVE,
                                      ORG_KDE_PLASMA_WINDOW_MANAGEMENT_STATE_ACTIVE);
      return sync();
    }
  }
  return std::unexpected(fail("no such window"));
}

Result<void> Connection::sync(std::chrono::milliseconds timeout) {
  bool done = false;
  wl_callback* cb = wl_display_sync(display_);
  wl_callback_add_listener(cb, &kCallback, &done);
  auto r = dispatch_until([&] { return done; }, timeout);
  // Must happen on failure too: the callback holds the address of the local `done`, and an answer
  // arriving after a timeout would write to a dead stack slot.
  wl_callback_destroy(cb);
  if (!r && r.error().text == "timeout") {
    return std::unexpected(fail("KWin did not answer within " + std::to_string(timeout.count()) + " ms"));
  }
  return r;
}

std::string Connection::failure_text() const {
  const int err = wl_display_get_error(display_);
  if (err == EPROTO) {
    const wl_interface* iface = nullptr;
    std::uint32_t id = 0;
    const std::uint32_t code = wl_display_get_protocol_error(display_, &iface, &id);
    // The interface can be null even for a protocol error, so "?" stands in for its name.
    return std::string("KWin raised a protocol error (") + (iface ? iface->name : "?") + " " + std::to_string(code) + ")";
  }
  return "the connection to KWin failed: " + support::os_error_text(err);
}

// Reads and dispatches events until `done` holds; "timeout" (Fail) when `timeout` passes first.
Result<void> Connection::dispatch_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  // One deadline for the whole wait, so a steady flow of unrelated events cannot prolong it.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (wl_display_dispatch_pending(display_) < 0) return std::unexpected(unavailable(failure_text()));
    if (done()) return {};
    // Reading may be prepared only while the queue is empty, so this dispatches until it is. From
    // then on each way out must either read or cancel, or other readers of this display would
    // block.
    while (wl_display_prepare_read(display_) != 0) {
      if (wl_display_dispatch_pending(display_) < 0) return std::unexpected(unavailable(failure_text()));
    }
    // The dispatching just above may have brought the awaited event; without this check poll could
    // wait for one that has already been handled.
    if (done()) {
      wl_display_cancel_read(display_);
      return {};
    }
    // Send what is queued, waiting (bounded) while the socket is full.
    while (wl_display_flush(display_) < 0) {
      if (errno != EAGAIN) {
        wl_display_cancel_read(display_);
        return std::unexpected(unavailable(failure_text()));
      }
      pollfd out{wl_display_get_fd(display_), POLLOUT, 0};
      if (::poll(&out, 1, static_cast<int>(left(deadline).count())) <= 0) {
        wl_display_cancel_read(display_);
        return std::unexpected(fail("timeout"));
      }
    }
    pollfd p{wl_display_get_fd(display_), POLLIN, 0};
    const int n = ::poll(&p, 1, static_cast<int>(left(deadline).count()));
    if (n < 0 && errno == EINTR) {
      wl_display_cancel_read(display_);
      continue;
    }
    if (n <= 0) {
      wl_display_cancel_read(display_);
      return std::unexpected(fail("timeout"));
    }
    // This ends the prepared read, even on failure, so no cancel follows. It only queues the
    // events; their handlers run at the top of the next round.
    if (wl_display_read_events(display_) < 0) return std::unexpected(unavailable(failure_text()));
  }
}

}  // namespace kelto::lin_quorl::kde
