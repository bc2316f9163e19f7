#include "gnome/remote_desktop.hpp"

#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <initializer_list>
#include <thread>
#include <utility>

#include "gnome/seat.hpp"

namespace kelto::lin_quorl::gnome {

namespace {

using namespace std::chrono_literals;

constexpr const char* kRemoteDesktopPath = "/org/gnome/Mutter/RemoteDesktop";
constexpr const char* kScreenCastPath = "/org/gnome/Mutter/ScreenCast";
constexpr const char* kRdSession = "org.gnome.Mutter.RemoteDesktop.Session";
constexpr const char* kScSession = "org.gnome.Mutter.ScreenCast.Session";
// A type no clipboard manager keeps and no application asks for: an offer that holds nothing.
constexpr const char* kNothingMime = "application/x-lin-quorl-nothing";
constexpr std::uint32_t kNumLock = 0xff7f;
constexpr std::uint32_t kShift = 0xffe1;
// How long the first key may take to reach the compositor's clients.
constexpr auto kWarmUpTimeout = 3s;
// How long the end of a command waits for its devices to leave the seat.
constexpr auto kDevicesGone = 1s;

// An owned GVariant.
struct Variant {
  GVariant* v = nullptr;
  explicit Variant(GVariant* p = nullptr) : v(p) {}
  ~Variant() {
    if (v) g_variant_unref(v);
  }
  Variant(const Variant&) = delete;
  Variant& operator=(const Variant&) = delete;
};

std::string take(GError* e) {
  std::string text = e && e->message ? e->message : "unknown error";
  if (e) g_error_free(e);
  return text;
}

// Calls `method` and checks the answer's type; the answer, or why there is none.
Result<std::unique_ptr<Variant>> call(GDBusConnection* bus, const char* dest, const std::string& path,
                                      const char* iface, const char* method, GVariant* args, const char* reply) {
  GError* err = nullptr;
  GVariant* r = g_dbus_connection_call_sync(bus, dest, path.c_str(), iface, method, args,
                                            reply ? G_VARIANT_TYPE(reply) : nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START,
                                            static_cast<int>(kCallTimeout.count()), nullptr, &err);
  if (!r) {
    const bool missing = err && (g_error_matches(err, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN) ||
                                 g_error_matches(err, G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER) ||
                                 g_error_matches(err, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD));
    return std::unexpected(Error{missing, std::string(iface) + "." + method + ": " + take(err)});
  }
  return std::make_unique<Variant>(r);
}

Result<std::string> object_path(GDBusConnection* bus, const char* dest, const std::string& path, const char* iface,
                                const char* method, GVariant* args) {
  auto r = call(bus, dest, path, iface, method, args, "(o)");
  if (!r) return std::unexpected(r.error());
  const char* p = nullptr;
  g_variant_get((*r)->v, "(&o)", &p);
  return std::string(p);
}

// A property's value, checked for type.
Result<std::unique_ptr<Variant>> property(GDBusConnection* bus, const char* dest, const std::string& path,
                                          const char* iface, const char* name, const char* type) {
  auto r = call(bus, dest, path, "org.freedesktop.DBus.Properties", "Get", g_variant_new("(ss)", iface, name), "(v)");
  if (!r) return std::unexpected(r.error());
  GVariant* inner = nullptr;
  g_variant_get((*r)->v, "(v)", &inner);
  auto v = std::make_unique<Variant>(inner);
  if (!g_variant_is_of_type(inner, G_VARIANT_TYPE(type))) {
    return std::unexpected(Error{false, std::string(name) + " has the type " + g_variant_get_type_string(inner) +
                                            ", not " + type});
  }
  return v;
}

}  // namespace

Result<std::unique_ptr<RemoteSession>> RemoteSession::open(const std::string& wayland_socket) {
  // Watching the seat from before the session starts, so that its devices' arrival is seen.
  auto seat = SeatWatch::open(wayland_socket);
  if (!seat) return std::unexpected(seat.error());
  std::unique_ptr<RemoteSession> s(new RemoteSession());
  GError* err = nullptr;
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &err);
  if (!address) return std::unexpected(Error{true, "no session bus: " + take(err)});
  // A connection of this command's own, so that Mutter ends the session when it closes.
  s->bus_ = g_dbus_connection_new_for_address_sync(
      address, static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                 G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &err);
  g_free(address);
  if (!s->bus_) return std::unexpected(Error{true, "cannot reach the session bus: " + take(err)});
  g_dbus_connection_set_exit_on_close(s->bus_, FALSE);
  if (auto r = s->start(); !r) return std::unexpected(r.error());
  s->seat_ = std::move(*seat);
  // The pointer is announced at its first event and each client then asks for its own, which no
  // other client can see: its first event goes before the keyboard's warm-up, so that clients
  // have that time too before the command's first pointer event.
  if (auto r = s->notify("NotifyPointerMotionRelative", g_variant_new("(dd)", 0.0, 0.0)); !r) {
    return std::unexpected(r.error());
  }
  // The keyboard too is announced to clients at its first event (a harmless shift, which may be
  // lost), and each client then asks for its own; the warm-up follows the announcement.
  if (auto r = s->keysym(kShift, true); !r) return std::unexpected(r.error());
  if (auto r = s->keysym(kShift, false); !r) return std::unexpected(r.error());
  if (auto r = s->seat_->wait_for(false, kWarmUpTimeout); !r) return std::unexpected(r.error());
  if (auto r = s->pointer_ready(); !r) return std::unexpected(r.error());
  if (auto r = s->warm_up(); !r) return std::unexpected(r.error());
  return s;
}

const Keymap* RemoteSession::keymap() const {
  return seat_ && seat_->keymap() ? &*seat_->keymap() : nullptr;
}

int RemoteSession::wayland_fd() const { return seat_ ? seat_->fd() : -1; }

Result<void> RemoteSession::start() {
  if (auto v = property(bus_, kRemoteDesktop, kRemoteDesktopPath, kRemoteDesktop, "Version", "i"); v) {
    version_ = g_variant_get_int32((*v)->v);
  } else {
    return std::unexpected(Error{true, "Mutter's remote desktop is not on the session bus (" + v.error().text + ")"});
  }
  auto session = object_path(bus_, kRemoteDesktop, kRemoteDesktopPath, kRemoteDesktop, "CreateSession", nullptr);
  if (!session) return std::unexpected(session.error());
  session_ = *session;
  auto id = property(bus_, kRemoteDesktop, session_, kRdSession, "SessionId", "s");
  if (!id) return std::unexpected(id.error());
  GVariantBuilder props;
  g_variant_builder_init(&props, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&props, "{sv}", "remote-desktop-session-id",
                        g_variant_new_string(g_variant_get_string((*id)->v, nullptr)));
  auto cast = object_path(bus_, kScreenCast, kScreenCastPath, kScreenCast, "CreateSession",
                          g_variant_new("(a{sv})", &props));
  if (!cast) return std::unexpected(cast.error());
  cast_ = *cast;
  // The monitor the compositor names first: "" lets it choose (a headless session has one).
  GVariantBuilder stream_props;
  g_variant_builder_init(&stream_props, G_VARIANT_TYPE("a{sv}"));
  auto stream = object_path(bus_, kScreenCast, cast_, kScSession, "RecordMonitor",
                            g_variant_new("(sa{sv})", "", &stream_props));
  if (!stream) return std::unexpected(stream.error());
  stream_ = *stream;
  // The stream's PipeWire node is named in a signal once the session starts.
  node_signal_ = g_dbus_connection_signal_subscribe(
      bus_, kScreenCast, "org.gnome.Mutter.ScreenCast.Stream", "PipeWireStreamAdded", stream_.c_str(), nullptr,
      G_DBUS_SIGNAL_FLAGS_NONE,
      [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* params, gpointer self) {
        if (g_variant_is_of_type(params, G_VARIANT_TYPE("(u)"))) {
          guint32 node = 0;
          g_variant_get(params, "(u)", &node);
          static_cast<RemoteSession*>(self)->set_node(node);
        }
      },
      this, nullptr);
  if (auto r = call(bus_, kRemoteDesktop, session_, kRdSession, "Start", nullptr, "()"); !r) {
    return std::unexpected(r.error());
  }
  started_ = true;
  // The stream's parameters name the monitor's place and size once the session runs.
  auto params = property(bus_, kScreenCast, stream_, "org.gnome.Mutter.ScreenCast.Stream", "Parameters", "a{sv}");
  if (!params) return std::unexpected(params.error());
  if (GVariant* size = g_variant_lookup_value((*params)->v, "size", G_VARIANT_TYPE("(ii)"))) {
    g_variant_get(size, "(ii)", &width_, &height_);
    g_variant_unref(size);
  }
  if (width_ <= 0 || height_ <= 0) return std::unexpected(Error{false, "the screen cast stream gives no monitor size"});
  return {};
}

Result<bool> RemoteSession::num_lock() {
  auto v = property(bus_, kRemoteDesktop, session_, kRdSession, "NumLockState", "b");
  if (!v) return std::unexpected(v.error());
  return g_variant_get_boolean((*v)->v) != FALSE;
}

// Mutter drops the first key events of a new session until its virtual keyboard has reached
// the clients, even once the seat has announced it. Num Lock is pressed and the session's own NumLockState is watched until it turns,
// which happens only once the key has gone through; a second press puts it back.
Result<void> RemoteSession::warm_up() {
  auto before = num_lock();
  if (!before) return std::unexpected(before.error());
  for (bool want : {!*before, *before}) {
    const auto deadline = std::chrono::steady_clock::now() + kWarmUpTimeout;
    if (auto r = keysym(kNumLock, true); !r) return r;
    if (auto r = keysym(kNumLock, false); !r) return r;
    for (;;) {
      auto now = num_lock();
      if (!now) return std::unexpected(now.error());
      if (*now == want) break;
      if (std::chrono::steady_clock::now() >= deadline) {
        return std::unexpected(Error{false, "the session's virtual keyboard did not reach the compositor within 3 s"});
      }
      std::this_thread::sleep_for(5ms);
    }
  }
  return {};
}

Result<void> RemoteSession::notify(const char* method, GVariant* args) {
  auto r = call(bus_, kRemoteDesktop, session_, kRdSession, method, args, "()");
  if (!r) return std::unexpected(r.error());
  return {};
}

Result<void> RemoteSession::pointer_ready() {
  if (pointer_ready_) return {};
  if (auto r = seat_->wait_for(true, kWarmUpTimeout); !r) return r;
  pointer_ready_ = true;
  return {};
}

Result<std::uint32_t> RemoteSession::stream_node(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!node_) {
    if (std::chrono::steady_clock::now() >= deadline) {
      return std::unexpected(Error{true, "Mutter named no PipeWire stream for the screen cast (is PipeWire running?)"});
    }
    if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(5ms);
  }
  return *node_;
}

void RemoteSession::set_cast_node(const std::string& stream, std::uint32_t node) {
  if (stream == window_stream_) window_node_ = node;
  if (stream == monitor_stream_) monitor_node_ = node;
}

Result<RemoteSession::WindowCast> RemoteSession::cast_focused_window(std::chrono::milliseconds timeout) {
  if (window_) return *window_;
  if (!window_cast_.empty()) return std::unexpected(Error{false, "the window's screen cast did not start"});
  GVariantBuilder props;
  g_variant_builder_init(&props, G_VARIANT_TYPE("a{sv}"));
  auto cast = object_path(bus_, kScreenCast, kScreenCastPath, kScreenCast, "CreateSession",
                          g_variant_new("(a{sv})", &props));
  if (!cast) return std::unexpected(cast.error());
  window_cast_ = *cast;
  GVariantBuilder window_props, monitor_props;
  g_variant_builder_init(&window_props, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_init(&monitor_props, G_VARIANT_TYPE("a{sv}"));
  auto window = object_path(bus_, kScreenCast, window_cast_, kScSession, "RecordWindow",
                            g_variant_new("(a{sv})", &window_props));
  if (!window) return std::unexpected(window.error());
  window_stream_ = *window;
  auto monitor = object_path(bus_, kScreenCast, window_cast_, kScSession, "RecordMonitor",
                             g_variant_new("(sa{sv})", "", &monitor_props));
  if (!monitor) return std::unexpected(monitor.error());
  monitor_stream_ = *monitor;
  // The signals come to a context of the cast's own, which only the wait below runs.
  cast_context_ = g_main_context_new();
  g_main_context_push_thread_default(cast_context_);
  for (const std::string* stream : {&window_stream_, &monitor_stream_}) {
    cast_signals_.push_back(g_dbus_connection_signal_subscribe(
        bus_, kScreenCast, "org.gnome.Mutter.ScreenCast.Stream", "PipeWireStreamAdded", stream->c_str(), nullptr,
        G_DBUS_SIGNAL_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, const gchar* path, const gchar*, const gchar*, GVariant* params,
           gpointer self) {
          if (g_variant_is_of_type(params, G_VARIANT_TYPE("(u)"))) {
            guint32 node = 0;
            g_variant_get(params, "(u)", &node);
            static_cast<RemoteSession*>(self)->set_cast_node(path, node);
          }
        },
        this, nullptr));
  }
  g_main_context_pop_thread_default(cast_context_);
  if (auto r = call(bus_, kScreenCast, window_cast_, kScSession, "Start", nullptr, "()"); !r) {
    return std::unexpected(r.error());
  }
  WindowCast out;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!window_node_ || !monitor_node_) {
    if (std::chrono::steady_clock::now() >= deadline) {
      return std::unexpected(Error{true, "Mutter named no PipeWire stream for the window's screen cast"});
    }
    if (!g_main_context_iteration(cast_context_, FALSE)) std::this_thread::sleep_for(5ms);
  }
  out.window_node = *window_node_;
  out.monitor_node = *monitor_node_;
  window_ = out;
  return out;
}

Result<void> RemoteSession::enable_clipboard() {
  if (clipboard_) return {};
  // Its requests come in the context that answer() runs, the global default one, even when
  // another part of the command (an accessibility client) has made its own the thread's default.
  g_main_context_push_thread_default(nullptr);
  transfer_signal_ = g_dbus_connection_signal_subscribe(
      bus_, kRemoteDesktop, kRdSession, "SelectionTransfer", session_.c_str(), nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
      [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* params, gpointer self) {
        if (g_variant_is_of_type(params, G_VARIANT_TYPE("(su)"))) {
          const char* mime = nullptr;
          guint32 serial = 0;
          g_variant_get(params, "(&su)", &mime, &serial);
          static_cast<RemoteSession*>(self)->request(serial);
        }
      },
      this, nullptr);
  g_main_context_pop_thread_default(nullptr);
  GVariantBuilder options;
  g_variant_builder_init(&options, G_VARIANT_TYPE("a{sv}"));
  if (auto r = call(bus_, kRemoteDesktop, session_, kRdSession, "EnableClipboard", g_variant_new("(a{sv})", &options), "()");
      !r) {
    return std::unexpected(r.error());
  }
  clipboard_ = true;
  return {};
}

Result<Held> RemoteSession::read() {
  if (auto e = enable_clipboard(); !e) return std::unexpected(e.error());
  GError* err = nullptr;
  GUnixFDList* fds = nullptr;
  GVariant* r = g_dbus_connection_call_with_unix_fd_list_sync(
      bus_, kRemoteDesktop, session_.c_str(), kRdSession, "SelectionRead",
      g_variant_new("(s)", "text/plain;charset=utf-8"), G_VARIANT_TYPE("(h)"), G_DBUS_CALL_FLAGS_NONE,
      static_cast<int>(kCallTimeout.count()), nullptr, &fds, nullptr, &err);
  if (!r) {
    // No owner at all is told apart from an owner without text, which cannot be put back.
    const bool nothing = g_error_matches(err, G_DBUS_ERROR, G_DBUS_ERROR_FILE_NOT_FOUND);
    g_clear_error(&err);
    return Held{nothing ? Held::Nothing : Held::Other, {}};
  }
  gint32 index = -1;
  g_variant_get(r, "(h)", &index);
  g_variant_unref(r);
  const int fd = fds ? g_unix_fd_list_get(fds, index, nullptr) : -1;
  if (fds) g_object_unref(fds);
  if (fd < 0) return Held{Held::Other, {}};
  // The holder writes while this process lets Mutter run: read with a deadline and a bound.
  constexpr std::size_t kLimit = 1 << 20;
  std::string text;
  const auto deadline = std::chrono::steady_clock::now() + kCallTimeout;
  bool done = false;
  while (!done && std::chrono::steady_clock::now() < deadline && text.size() <= kLimit) {
    g_main_context_iteration(nullptr, FALSE);
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 10) <= 0) continue;
    char buf[65536];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) text.append(buf, static_cast<std::size_t>(n));
    else if (n == 0 || errno != EINTR) done = true;
  }
  ::close(fd);
  if (!done || text.size() > kLimit) {
    return std::unexpected(Error{false, "the clipboard's holder did not give its text in time (or gave too much)"});
  }
  return Held{Held::Text, std::move(text)};
}

namespace {

// Offers the clipboard in `mimes` for this session (SetSelection); no mime types at all withdraw
// its offer.
Result<void> set_selection(GDBusConnection* bus, const std::string& session, std::initializer_list<const char*> mimes) {
  GVariantBuilder options;
  g_variant_builder_init(&options, G_VARIANT_TYPE("a{sv}"));
  if (mimes.size() != 0) {
    GVariantBuilder list;
    g_variant_builder_init(&list, G_VARIANT_TYPE("as"));
    for (const char* m : mimes) g_variant_builder_add(&list, "s", m);
    g_variant_builder_add(&options, "{sv}", "mime-types", g_variant_builder_end(&list));
  }
  if (auto r = call(bus, kRemoteDesktop, session, kRdSession, "SetSelection", g_variant_new("(a{sv})", &options), "()");
      !r) {
    return std::unexpected(r.error());
  }
  return {};
}

}  // namespace

Result<void> RemoteSession::offer() {
  if (auto e = enable_clipboard(); !e) return e;
  // A request still waiting is answered (with nothing) before the offer changes: an X11 program
  // whose request is left unanswered waits for it long after this command.
  (void)answer("");
  return set_selection(bus_, session_, {"text/plain;charset=utf-8", "text/plain", "UTF8_STRING", "STRING", "TEXT"});
}

Result<void> RemoteSession::clear() {
  if (auto e = enable_clipboard(); !e) return e;
  (void)answer("");
  if (auto r = set_selection(bus_, session_, {kNothingMime}); !r) return r;
  return release();
}

Result<void> RemoteSession::release() {
  if (auto e = enable_clipboard(); !e) return e;
  // Options without mime types withdraw this session's offer.
  return set_selection(bus_, session_, {});
}

int RemoteSession::answer(std::string_view text) {
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
  int answered = 0;
  for (std::uint32_t serial : std::exchange(pending_, {})) {
    GError* err = nullptr;
    GUnixFDList* fds = nullptr;
    GVariant* r = g_dbus_connection_call_with_unix_fd_list_sync(
        bus_, kRemoteDesktop, session_.c_str(), kRdSession, "SelectionWrite", g_variant_new("(u)", serial),
        G_VARIANT_TYPE("(h)"), G_DBUS_CALL_FLAGS_NONE, static_cast<int>(kCallTimeout.count()), nullptr, &fds, nullptr,
        &err);
    bool ok = false;
    if (r) {
      gint32 index = -1;
      g_variant_get(r, "(h)", &index);
      g_variant_unref(r);
      const int fd = fds ? g_unix_fd_list_get(fds, index, nullptr) : -1;
      if (fd >= 0) {
        // An asker that stops reading cannot hold the command: the text goes within a deadline.
        ok = true;
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
        const auto deadline = std::chrono::steady_clock::now() + kCallTimeout;
        for (std::size_t at = 0; ok && at < text.size();) {
          const ssize_t n = ::write(fd, text.data() + at, text.size() - at);
          if (n > 0) {
            at += static_cast<std::size_t>(n);
          } else if (n < 0 && (errno == EAGAIN || errno == EINTR) && std::chrono::steady_clock::now() < deadline) {
            pollfd p{fd, POLLOUT, 0};
            (void)::poll(&p, 1, 10);
          } else {
            ok = false;
          }
        }
        ::close(fd);
      }
    }
    g_clear_error(&err);
    if (fds) g_object_unref(fds);
    (void)call(bus_, kRemoteDesktop, session_, kRdSession, "SelectionWriteDone", g_variant_new("(ub)", serial, ok), "()");
    ++answered;
  }
  return answered;
}

Result<void> RemoteSession::keysym(std::uint32_t sym, bool down) {
  if (down) keysyms_down_.insert(sym); else keysyms_down_.erase(sym);
  return notify("NotifyKeyboardKeysym", g_variant_new("(ub)", sym, down));
}

Result<void> RemoteSession::keycode(std::uint32_t code, bool down) {
  if (down) keycodes_down_.insert(code); else keycodes_down_.erase(code);
  return notify("NotifyKeyboardKeycode", g_variant_new("(ub)", code, down));
}

Result<void> RemoteSession::button(int code, bool down) {
  if (auto r = pointer_ready(); !r) return r;
  if (down) buttons_down_.insert(code); else buttons_down_.erase(code);
  return notify("NotifyPointerButton", g_variant_new("(ib)", code, down));
}

Result<void> RemoteSession::move(double x, double y) {
  if (auto r = pointer_ready(); !r) return r;
  return notify("NotifyPointerMotionAbsolute", g_variant_new("(sdd)", stream_.c_str(), x, y));
}

Result<void> RemoteSession::scroll(int steps, bool horizontal) {
  // Mutter takes one step per call: the axis (0 vertical, 1 horizontal) and its direction.
  if (auto r = pointer_ready(); !r) return r;
  const int one = steps < 0 ? -1 : 1;
  for (int i = 0; i != steps; i += one) {
    if (auto r = notify("NotifyPointerAxisDiscrete", g_variant_new("(ui)", horizontal ? 1u : 0u, one)); !r) return r;
  }
  return {};
}

RemoteSession::~RemoteSession() {
  if (bus_) {
    // Whatever is still down goes up, in the reverse order of kind: buttons, then keys.
    for (int b : std::set<int>(buttons_down_)) (void)button(b, false);
    for (auto k : std::set<std::uint32_t>(keycodes_down_)) (void)keycode(k, false);
    for (auto k : std::set<std::uint32_t>(keysyms_down_)) (void)keysym(k, false);
    if (clipboard_) (void)answer("");
    if (!window_cast_.empty()) (void)call(bus_, kScreenCast, window_cast_, kScSession, "Stop", nullptr, nullptr);
    for (unsigned id : cast_signals_) g_dbus_connection_signal_unsubscribe(bus_, id);
    if (started_) (void)call(bus_, kRemoteDesktop, session_, kRdSession, "Stop", nullptr, nullptr);
    g_dbus_connection_flush_sync(bus_, nullptr, nullptr);
    if (node_signal_) g_dbus_connection_signal_unsubscribe(bus_, node_signal_);
    if (transfer_signal_) g_dbus_connection_signal_unsubscribe(bus_, transfer_signal_);
    g_object_unref(bus_);
    if (cast_context_) g_main_context_unref(cast_context_);
    // The session's devices leave the seat before the command ends, so that a command right
    // after it does not take them for its own.
    if (started_ && seat_) (void)seat_->wait_gone(kDevicesGone);
  }
}

}  // namespace kelto::lin_quorl::gnome
