#include "x11/windows.hpp"

#include <X11/Xatom.h>
#include <X11/Xutil.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <thread>

#include "support/text.hpp"

namespace kelto::lin_quorl::x11 {

namespace {

// Raw property contents, or nothing when absent or of another type.
struct Property {
  Atom type = None;
  int format = 0;
  unsigned long count = 0;
  unsigned char* data = nullptr;
  ~Property() {
    if (data != nullptr) XFree(data);
  }
};

bool read_property(Display* d, Window w, Atom prop, Atom want, Property& out, long max_items = 1 << 16) {
  unsigned long after = 0;
  if (XGetWindowProperty(d, w, prop, 0, max_items, False, want, &out.type, &out.format, &out.count, &after,
                         &out.data) != Success) {
    out.data = nullptr;
    return false;
  }
  return out.data != nullptr && (want == AnyPropertyType || out.type == want);
}

std::optional<long> card(const Connection& c, Window w, const char* name, Atom type = XA_CARDINAL) {
  Property p;
  if (!read_property(c.get(), w, c.atom(name), type, p, 1) || p.format != 32 || p.count < 1) return std::nullopt;
  return reinterpret_cast<const long*>(p.data)[0];
}

std::optional<Window> window_prop(const Connection& c, Window w, const char* name) {
  auto v = card(c, w, name, XA_WINDOW);
  if (!v) return std::nullopt;
  return static_cast<Window>(*v);
}

std::string text_prop(const Connection& c, Window w, const char* name, Atom type) {
  Property p;
  if (!read_property(c.get(), w, c.atom(name), type, p) || p.format != 8) return {};
  return std::string(reinterpret_cast<const char*>(p.data), p.count);
}

std::string latin1_to_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (const char ch : bytes) support::append_utf8(out, static_cast<unsigned char>(ch));
  return out;
}

// A text property as UTF-8, in whatever encoding the client chose: STRING is Latin-1,
// COMPOUND_TEXT goes through Xlib's converters, anything else is taken as UTF-8. Bytes that
// do not decode become U+FFFD, so that no output ever carries invalid UTF-8.
std::string any_text_prop(const Connection& c, Window w, const char* name) {
  Property p;
  if (!read_property(c.get(), w, c.atom(name), AnyPropertyType, p) || p.format != 8) return {};
  const std::string_view bytes(reinterpret_cast<const char*>(p.data), p.count);
  if (p.type == XA_STRING) return latin1_to_utf8(bytes);
  if (p.type == c.atom("COMPOUND_TEXT")) {
    XTextProperty tp{p.data, p.type, p.format, p.count};
    char** list = nullptr;
    int n = 0;
    if (Xutf8TextPropertyToTextList(c.get(), &tp, &list, &n) >= 0 && list != nullptr) {
      std::string out;
      for (int i = 0; i < n; ++i) out += (i == 0 ? "" : " ") + std::string(list[i]);
      XFreeStringList(list);
      return support::decode_lossy(out);
    }
  }
  return support::decode_lossy(bytes);
}

std::string lower(std::string s) {
  for (char& ch : s) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return s;
}

WindowInfo describe_window(const Connection& c, Window w, Window active) {
  WindowInfo info;
  info.id = w;
  info.active = w == active;
  info.pid = card(c, w, "_NET_WM_PID").value_or(-1);
  if (auto d = card(c, w, "_NET_WM_DESKTOP")) info.desktop = static_cast<long>(static_cast<unsigned long>(*d) & 0xffffffffUL);
  info.title = support::decode_lossy(text_prop(c, w, "_NET_WM_NAME", c.atom("UTF8_STRING")));
  if (info.title.empty()) info.title = any_text_prop(c, w, "WM_NAME");
  const std::string cls = latin1_to_utf8(text_prop(c, w, "WM_CLASS", XA_STRING));
  const auto nul = cls.find('\0');
  info.instance = cls.substr(0, nul);
  if (nul != std::string::npos) {
    info.klass = cls.substr(nul + 1);
    if (!info.klass.empty() && info.klass.back() == '\0') info.klass.pop_back();
  }
  XWindowAttributes attrs{};
  if (XGetWindowAttributes(c.get(), w, &attrs)) {
    Window child = None;
    XTranslateCoordinates(c.get(), w, c.root(), 0, 0, &info.x, &info.y, &child);
    info.width = attrs.width;
    info.height = attrs.height;
  }
  return info;
}

void send_root_message(const Connection& c, Window w, const char* type, long l0, long l1 = 0, long l2 = 0) {
  XEvent ev{};
  ev.xclient.type = ClientMessage;
  ev.xclient.window = w;
  ev.xclient.message_type = c.atom(type);
  ev.xclient.format = 32;
  ev.xclient.data.l[0] = l0;
  ev.xclient.data.l[1] = l1;
  ev.xclient.data.l[2] = l2;
  XSendEvent(c.get(), c.root(), False, SubstructureRedirectMask | SubstructureNotifyMask, &ev);
}

}  // namespace

bool WindowQuery::matches(const WindowInfo& w) const {
  if (id) return w.id == *id;
  if (title) return w.title.find(*title) != std::string::npos;
  if (klass) return lower(*klass) == lower(w.klass) || lower(*klass) == lower(w.instance);
  return false;
}

std::string WindowQuery::describe() const {
  char buf[32];
  if (id) {
    std::snprintf(buf, sizeof buf, "0x%lx", static_cast<unsigned long>(*id));
    return buf;
  }
  if (title) return "title containing " + support::message_quoted(*title, '"');
  return "class " + support::message_quoted(klass.value_or(""), '"');
}

std::optional<std::string> ewmh_manager(const Connection& c) {
  ErrorTrap trap(c.get());
  auto check = window_prop(c, c.root(), "_NET_SUPPORTING_WM_CHECK");
  if (!check || *check == None) return std::nullopt;
  // The check window must point at itself, or it is a stale leftover of a manager that died.
  auto self = window_prop(c, *check, "_NET_SUPPORTING_WM_CHECK");
  if (trap.failed() || !self || *self != *check) return std::nullopt;
  std::string name = support::decode_lossy(text_prop(c, *check, "_NET_WM_NAME", c.atom("UTF8_STRING")));
  return name.empty() ? std::string("unnamed") : name;
}

Result<void> require_ewmh(const Connection& c) {
  if (!ewmh_manager(c)) {
    return std::unexpected(unavailable("no window manager that speaks EWMH is running, so windows cannot be listed or focused"));
  }
  return {};
}

std::vector<WindowInfo> list_windows(const Connection& c) {
  std::vector<WindowInfo> out;
  const Window active = window_prop(c, c.root(), "_NET_ACTIVE_WINDOW").value_or(None);
  Property p;
  if (!read_property(c.get(), c.root(), c.atom("_NET_CLIENT_LIST"), XA_WINDOW, p) || p.format != 32) return out;
  std::vector<Window> ids(reinterpret_cast<const long*>(p.data), reinterpret_cast<const long*>(p.data) + p.count);
  for (Window w : ids) {
    ErrorTrap trap(c.get());  // the window may vanish while it is read: then it is left out
    WindowInfo info = describe_window(c, w, active);
    if (!trap.failed()) out.push_back(std::move(info));
  }
  return out;
}

Result<WindowInfo> find_window(const Connection& c, const WindowQuery& q) {
  for (auto& w : list_windows(c)) {
    if (q.matches(w)) return w;
  }
  return std::unexpected(fail("no window matches " + q.describe()));
}

Result<void> activate(const Connection& c, const WindowInfo& w, std::chrono::milliseconds timeout) {
  if (w.desktop >= 0 && w.desktop != 0xffffffffL) {
    auto current = card(c, c.root(), "_NET_CURRENT_DESKTOP");
    if (current && *current != w.desktop) send_root_message(c, c.root(), "_NET_CURRENT_DESKTOP", w.desktop, CurrentTime);
  }
  // Source 2: a pager or other tool acting for the user, so managers do not refuse it.
  send_root_message(c, w.id, "_NET_ACTIVE_WINDOW", 2, CurrentTime, 0);
  XFlush(c.get());
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (window_prop(c, c.root(), "_NET_ACTIVE_WINDOW").value_or(None) == w.id) return {};
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  char buf[32];
  std::snprintf(buf, sizeof buf, "0x%lx", static_cast<unsigned long>(w.id));
  return std::unexpected(fail(std::string("the window manager did not activate window ") + buf));
}

Result<WindowInfo> wait_for(const Connection& c, const WindowQuery& q, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (auto w = find_window(c, q)) return w;
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return std::unexpected(fail("timed out waiting for a window with " + q.describe()));
}

}  // namespace kelto::lin_quorl::x11
