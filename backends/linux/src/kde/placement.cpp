#include "kde/placement.hpp"

#include <fcntl.h>
#include <gio/gio.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <optional>

#include "support/sys.hpp"
#include "support/text.hpp"

namespace kelto::lin_quorl::kde {

namespace {

// The answer of a session with many windows is a few hundred kilobytes at most.
constexpr std::size_t kAnswerLimit = 1 << 20;
constexpr std::size_t kWindowLimit = 4096;
constexpr const char* kPath = "/org/kelto/LinQuorl/Places";
constexpr const char* kInterface = "org.kelto.LinQuorl.Places";

// The script KWin runs. Its two words are lin-quorl's own: the connection's unique name on the
// bus (":1.42", checked before use) and a random token, both of characters that need no quoting.
// KWin 5 lists its windows with clientList(), KWin 6 with windowList().
constexpr std::string_view kScript = R"JS(
var places = [];
var all = workspace.windowList ? workspace.windowList() : workspace.clientList();
for (var i = 0; i < all.length && i < 4096; ++i) {
  var w = all[i];
  var f = w.frameGeometry, b = w.bufferGeometry;
  if (!f || !b) continue;
  places.push([w.pid, String(w.caption).substring(0, 4096),
               Math.round(f.x), Math.round(f.y), Math.round(f.width), Math.round(f.height),
               Math.round(b.x), Math.round(b.y), Math.round(b.width), Math.round(b.height)]);
}
callDBus("@NAME@", "/org/kelto/LinQuorl/Places", "org.kelto.LinQuorl.Places", "Windows", "@TOKEN@",
         JSON.stringify(places));
)JS";

constexpr const char* kIntrospection =
    "<node><interface name='org.kelto.LinQuorl.Places'><method name='Windows'>"
    "<arg type='s' direction='in'/><arg type='s' direction='in'/></method></interface></node>";

std::string take(GError* e) {
  std::string text = e ? support::message_text(e->message) : "unknown error";
  if (e) g_error_free(e);
  return text;
}

bool unique_name(std::string_view n) {
  if (n.size() < 4 || n.size() > 64 || n[0] != ':') return false;
  bool dot = false;
  for (std::size_t i = 1; i < n.size(); ++i) {
    if (n[i] == '.' && i > 1 && n[i - 1] != '.') {
      dot = true;
    } else if (n[i] < '0' || n[i] > '9') {
      return false;
    }
  }
  return dot && n.back() != '.';
}

std::optional<std::string> random_token() {
  unsigned char bytes[16];
  if (::getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) return std::nullopt;
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

void replace(std::string& s, std::string_view what, std::string_view with) {
  if (const auto at = s.find(what); at != std::string::npos) s.replace(at, what.size(), with);
}

// What the call from KWin's script brought; filled by the method handler.
struct Waiting {
  std::string token, kwin;  // the token it must carry, and the sender it must come from
  std::optional<std::string> answer;
  std::string refused;
};

void on_call(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* method,
             GVariant* params, GDBusMethodInvocation* call, gpointer data) {
  auto& w = *static_cast<Waiting*>(data);
  if (std::string_view(method) != "Windows" || !g_variant_is_of_type(params, G_VARIANT_TYPE("(ss)")) || !sender ||
      w.kwin != sender) {
    g_dbus_method_invocation_return_dbus_error(call, "org.freedesktop.DBus.Error.AccessDenied", "not expected");
    return;
  }
  // The bus bounds a message's size; the answer is held to a smaller bound below.
  const gchar* token = nullptr;
  const gchar* answer = nullptr;
  g_variant_get(params, "(&s&s)", &token, &answer);
  if (token != w.token) {
    g_dbus_method_invocation_return_dbus_error(call, "org.freedesktop.DBus.Error.AccessDenied", "not expected");
    return;
  }
  const std::size_t size = std::char_traits<char>::length(answer);
  if (size > kAnswerLimit) {
    w.refused = "KWin's script answered with more than " + std::to_string(kAnswerLimit) + " bytes";
  } else {
    w.answer = std::string(answer, size);
  }
  g_dbus_method_invocation_return_value(call, nullptr);
}

// A private script file for KWin to read: in a new folder of this user's only, removed with the
// object.
class ScriptFile {
 public:
  static Result<ScriptFile> write(const std::string& text) {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    std::string tmpl = std::string(runtime && runtime[0] == '/' ? runtime : "/tmp") + "/lin-quorl-kwin.XXXXXX";
    if (!::mkdtemp(tmpl.data())) return std::unexpected(fail("cannot make a folder for KWin's script: " + support::os_error_text(errno)));
    ScriptFile f;
    f.dir_ = tmpl;
    f.path_ = tmpl + "/places.js";
    const int fd = ::open(f.path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return std::unexpected(fail("cannot write KWin's script: " + support::os_error_text(errno)));
    const bool whole = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    if (::close(fd) != 0 || !whole) return std::unexpected(fail("cannot write KWin's script"));
    return f;
  }
  ScriptFile() = default;
  ScriptFile(ScriptFile&& o) noexcept : dir_(std::move(o.dir_)), path_(std::move(o.path_)) { o.dir_.clear(); }
  ScriptFile& operator=(ScriptFile&&) = delete;
  ~ScriptFile() {
    if (dir_.empty()) return;
    ::unlink(path_.c_str());
    ::rmdir(dir_.c_str());
  }
  const std::string& path() const { return path_; }

 private:
  std::string dir_, path_;
};

GVariant* call(GDBusConnection* bus, const char* path, const char* iface, const char* method, GVariant* args,
               const char* reply, int timeout_ms, std::string& error) {
  GError* err = nullptr;
  GVariant* r = g_dbus_connection_call_sync(bus, "org.kde.KWin", path, iface, method, args,
                                            reply ? G_VARIANT_TYPE(reply) : nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START,
                                            timeout_ms, nullptr, &err);
  if (!r) error = take(err);
  return r;
}

int left_ms(std::chrono::steady_clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  return static_cast<int>(std::max<long long>(left.count(), 1));
}

// Runs the script and waits for its call, on a connection of this function's own.
Result<std::string> ask_kwin(GMainContext* ctx, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  GError* err = nullptr;
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &err);
  if (!address) return std::unexpected(unavailable("no session bus, on which KWin tells where windows are: " + take(err)));
  GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
      address,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &err);
  g_free(address);
  if (!bus) return std::unexpected(unavailable("cannot reach the session bus: " + take(err)));
  struct Closing {
    GDBusConnection* bus;
    ~Closing() {
      g_dbus_connection_close_sync(bus, nullptr, nullptr);
      g_object_unref(bus);
    }
  } closing{bus};
  g_dbus_connection_set_exit_on_close(bus, FALSE);

  const std::string name = g_dbus_connection_get_unique_name(bus) ? g_dbus_connection_get_unique_name(bus) : "";
  const auto token = random_token();
  if (!unique_name(name) || !token) return std::unexpected(fail("cannot name this program to KWin's script"));
  std::string error;
  GVariant* owner = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "GetNameOwner", g_variant_new("(s)", "org.kde.KWin"),
                                                G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE, left_ms(deadline), nullptr, &err);
  if (!owner) return std::unexpected(unavailable("KWin is not on the session bus: " + take(err)));
  Waiting waiting;
  waiting.token = *token;
  const gchar* kwin = nullptr;
  g_variant_get(owner, "(&s)", &kwin);
  waiting.kwin = kwin;
  g_variant_unref(owner);

  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
  static const GDBusInterfaceVTable kVtable{on_call, nullptr, nullptr, {}};
  const guint reg = g_dbus_connection_register_object(bus, kPath, node->interfaces[0], &kVtable, &waiting, nullptr, &err);
  g_dbus_node_info_unref(node);
  if (reg == 0) return std::unexpected(fail("cannot take KWin's answer: " + take(err)));
  struct Unregistering {
    GDBusConnection* bus;
    guint reg;
    ~Unregistering() { g_dbus_connection_unregister_object(bus, reg); }
  } unregistering{bus, reg};

  std::string text(kScript);
  replace(text, "@NAME@", name);
  replace(text, "@TOKEN@", *token);
  auto file = ScriptFile::write(text);
  if (!file) return std::unexpected(file.error());

  const std::string plugin = "lin-quorl-places-" + *token;
  GVariant* loaded = call(bus, "/Scripting", "org.kde.kwin.Scripting", "loadScript",
                          g_variant_new("(ss)", file->path().c_str(), plugin.c_str()), "(i)", left_ms(deadline), error);
  if (!loaded) return std::unexpected(unavailable("KWin's scripting did not load lin-quorl's script: " + error));
  gint32 id = -1;
  g_variant_get(loaded, "(i)", &id);
  g_variant_unref(loaded);
  struct Unloading {
    GDBusConnection* bus;
    const std::string& plugin;
    ~Unloading() {
      std::string ignored;
      if (GVariant* r = call(bus, "/Scripting", "org.kde.kwin.Scripting", "unloadScript",
                             g_variant_new("(s)", plugin.c_str()), "(b)", 2000, ignored)) {
        g_variant_unref(r);
      }
    }
  } unloading{bus, plugin};
  if (id < 0) return std::unexpected(unavailable("KWin's scripting refused lin-quorl's script"));

  // The script's object: /ID in KWin 5, /Scripting/ScriptID in KWin 6.
  GVariant* ran = nullptr;
  for (const std::string& path : {"/" + std::to_string(id), "/Scripting/Script" + std::to_string(id)}) {
    ran = call(bus, path.c_str(), "org.kde.kwin.Script", "run", nullptr, nullptr, left_ms(deadline), error);
    if (ran) break;
  }
  if (!ran) return std::unexpected(unavailable("KWin did not run lin-quorl's script: " + error));
  g_variant_unref(ran);

  bool late = false;
  GSource* timer = g_timeout_source_new(static_cast<guint>(left_ms(deadline)));
  g_source_set_callback(timer, [](gpointer p) -> gboolean { *static_cast<bool*>(p) = true; return G_SOURCE_REMOVE; },
                        &late, nullptr);
  g_source_attach(timer, ctx);
  while (!waiting.answer && waiting.refused.empty() && !late) g_main_context_iteration(ctx, TRUE);
  g_source_destroy(timer);
  g_source_unref(timer);
  if (!waiting.refused.empty()) return std::unexpected(fail(waiting.refused));
  if (!waiting.answer) {
    return std::unexpected(fail("KWin's script did not tell where windows are within " +
                                std::to_string(timeout.count()) + " ms"));
  }
  return std::move(*waiting.answer);
}

std::string rect_text(const desktop::Rect& r) {
  return std::to_string(r.width) + "x" + std::to_string(r.height) + " at " + std::to_string(r.x) + "," + std::to_string(r.y);
}

}  // namespace

Result<std::vector<SurfacePlace>> parse_places(std::string_view answer) {
  const auto doc = nlohmann::json::parse(answer, nullptr, false);
  auto bad = [] { return std::unexpected(fail("KWin's script answered in a form lin-quorl does not read")); };
  if (!doc.is_array() || doc.size() > kWindowLimit) return bad();
  std::vector<SurfacePlace> out;
  for (const auto& e : doc) {
    if (!e.is_array() || e.size() != 10 || !e[0].is_number_integer() || !e[1].is_string()) return bad();
    int v[8];
    for (std::size_t i = 0; i < 8; ++i) {
      const auto& n = e[i + 2];
      if (!n.is_number_integer() || n.get<long long>() < -(1 << 20) || n.get<long long>() > (1 << 20)) return bad();
      v[i] = n.get<int>();
    }
    if (v[2] < 0 || v[3] < 0 || v[6] < 0 || v[7] < 0) return bad();
    SurfacePlace p;
    p.pid = e[0].get<long>();
    p.caption = e[1].get<std::string>();
    p.frame = {v[0], v[1], v[2], v[3]};
    p.surface = {v[4], v[5], v[6], v[7]};
    out.push_back(std::move(p));
  }
  return out;
}

Result<std::vector<SurfacePlace>> surface_places(std::chrono::milliseconds timeout) {
  // The answer comes to a context of this call's own, which nothing else dispatches.
  GMainContext* ctx = g_main_context_new();
  g_main_context_push_thread_default(ctx);
  auto answer = ask_kwin(ctx, timeout);
  // What the closed connection left queued goes with the context.
  while (g_main_context_iteration(ctx, FALSE)) {
  }
  g_main_context_pop_thread_default(ctx);
  g_main_context_unref(ctx);
  if (!answer) return std::unexpected(answer.error());
  return parse_places(*answer);
}

Result<desktop::Rect> surface_of(const std::vector<SurfacePlace>& places, const desktop::WindowInfo& w) {
  const desktop::Rect frame{w.x, w.y, w.width, w.height};
  const SurfacePlace* found = nullptr;
  int count = 0;
  for (const auto& p : places) {
    if (p.pid != w.pid || p.caption != w.title) continue;
    if (p.frame.x != frame.x || p.frame.y != frame.y || p.frame.width != frame.width || p.frame.height != frame.height)
      continue;
    found = &p;
    ++count;
  }
  const std::string title = support::message_quoted(w.title, '"');
  if (count == 0) {
    return std::unexpected(unavailable("KWin's scripting shows no window " + title + " of " + rect_text(frame) +
                                       " as its window list does (it moved or closed meanwhile)"));
  }
  if (count > 1) {
    return std::unexpected(unavailable("KWin shows several windows " + title + " of one process at " + rect_text(frame) +
                                       ", and which one holds the element cannot be told"));
  }
  const desktop::Rect& s = found->surface;
  if (s.width <= 0 || s.height <= 0) {
    return std::unexpected(unavailable("KWin gives the window " + title + " no surface on the screen"));
  }
  return s;
}

}  // namespace kelto::lin_quorl::kde
