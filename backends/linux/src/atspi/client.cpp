// The accessibility bus through GDBus: every call asynchronous, many in flight at once, each
// bounded by the run's deadline, so that a walk of a thousand elements costs a few round trips'
// worth of waiting and a stopped application costs at most the deadline.
#include "atspi/client.hpp"

#include <gio/gio.h>
#include <malloc.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <utility>

#include "atspi/items.hpp"
#include "atspi/roles.hpp"

namespace kelto::lin_quorl::atspi {

namespace {

constexpr const char* kAccessible = "org.a11y.atspi.Accessible";
constexpr const char* kRegistry = "org.a11y.atspi.Registry";
constexpr const char* kRootPath = "/org/a11y/atspi/accessible/root";

// Owns one GVariant reference.
struct Variant {
  GVariant* v = nullptr;
  Variant() = default;
  explicit Variant(GVariant* x) : v(x) {}
  Variant(Variant&& o) noexcept : v(std::exchange(o.v, nullptr)) {}
  Variant& operator=(Variant&& o) noexcept {
    std::swap(v, o.v);
    return *this;
  }
  ~Variant() {
    if (v) g_variant_unref(v);
  }
};

// How a call ended.
struct Reply {
  Variant value;
  enum Kind { Ok, Timeout, Gone, Refused } kind = Ok;  // Gone: object or application no longer there
  std::string error;
};

// One call of a batch.
struct Call {
  const Ref* ref;
  const char* iface;
  const char* method;
  GVariant* args;  // floating, or null
  const char* reply_type;
};

std::string text_of(const char* s) { return s ? std::string(s) : std::string(); }

std::string read_comm(long pid) {
  if (pid <= 0) return {};
  std::ifstream f("/proc/" + std::to_string(pid) + "/comm");
  std::string line;
  if (!f || !std::getline(f, line)) return {};
  if (line.size() > 64) line.resize(64);
  return line;
}

constexpr std::size_t kMaxNodes = 100000;

unsigned offers_of(GVariantIter* ifaces) {
  unsigned offers = 0;
  const char* iface = nullptr;
  while (g_variant_iter_next(ifaces, "&s", &iface)) offers |= offer_of(iface);
  return offers;
}

std::uint64_t states_of(GVariantIter* words) {
  std::uint64_t states = 0;
  guint32 word = 0;
  unsigned shift = 0;
  while (g_variant_iter_next(words, "u", &word) && shift < 64) {
    states |= static_cast<std::uint64_t>(word) << shift;
    shift += 32;
  }
  return states;
}

// The objects of a GetItems reply as GDBus gives it; empty when it is of neither layout.
Cache read_cache(GVariant* reply) {
  const std::string_view type = g_variant_get_type_string(reply);
  const bool counted = type == "(a((so)(so)(so)iiassusau))";
  const bool listed = type == "(a((so)(so)(so)a(so)assusau))";
  if (!counted && !listed) return {};
  GVariant* items = g_variant_get_child_value(reply, 0);
  const gsize n = std::min<gsize>(g_variant_n_children(items), kMaxCached);
  CacheBuilder b;
  for (gsize i = 0; i < n; ++i) {
    GVariant* item = g_variant_get_child_value(items, i);
    const char *bus = nullptr, *path = nullptr, *app_bus = nullptr, *app_path = nullptr, *parent_bus = nullptr,
               *parent_path = nullptr, *name = nullptr, *description = nullptr;
    GVariantIter *ifaces = nullptr, *states = nullptr, *children = nullptr;
    CacheItem c;
    c.listed = listed;
    guint32 role = 0;
    if (counted) {
      gint32 index = -1, count = -1;
      g_variant_get(item, "((&s&o)(&s&o)(&s&o)iias&su&sau)", &bus, &path, &app_bus, &app_path, &parent_bus,
                    &parent_path, &index, &count, &ifaces, &name, &role, &description, &states);
      c.index = index;
      c.count = count;
    } else {
      g_variant_get(item, "((&s&o)(&s&o)(&s&o)a(so)as&su&sau)", &bus, &path, &app_bus, &app_path, &parent_bus,
                    &parent_path, &children, &ifaces, &name, &role, &description, &states);
      const char *cb = nullptr, *cp = nullptr;
      while (g_variant_iter_next(children, "(&s&o)", &cb, &cp)) c.children.emplace_back(cp);
      g_variant_iter_free(children);
    }
    c.bus = text_of(bus);
    c.path = text_of(path);
    c.parent = text_of(parent_path);
    c.name = text_of(name);
    c.role = role;
    c.offers = offers_of(ifaces);
    c.states = states_of(states);
    g_variant_iter_free(ifaces);
    g_variant_iter_free(states);
    b.add(std::move(c));
    g_variant_unref(item);
  }
  g_variant_unref(items);
  return b.finish();
}

}  // namespace

std::string element_id(const Ref& r) { return r.bus + r.path; }

std::optional<Ref> parse_element_id(std::string_view id) {
  if (id.size() < 4 || id.size() > 1024 || id.front() != ':') return std::nullopt;
  const auto slash = id.find('/');
  if (slash == std::string_view::npos || slash < 2) return std::nullopt;
  Ref r{std::string(id.substr(0, slash)), std::string(id.substr(slash))};
  if (!g_dbus_is_unique_name(r.bus.c_str()) || !g_variant_is_object_path(r.path.c_str())) return std::nullopt;
  return r;
}

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(g_ascii_tolower(c));
  return out;
}

bool command_named(const App& app, std::string_view want) {
  return lower(app.command).find(lower(want)) != std::string::npos;
}

}  // namespace

bool App::named(std::string_view want) const {
  return lower(name).find(lower(want)) != std::string::npos || command_named(*this, want);
}

std::string App::label() const {
  std::string who = !name.empty() ? name : !command.empty() ? command : root.bus;
  if (pid > 0) who += " (pid " + std::to_string(pid) + ")";
  return who;
}

struct Client::Impl {
  GMainContext* context = nullptr;
  GDBusConnection* session = nullptr;
  GDBusConnection* bus = nullptr;
  // Each application's cache of its objects, read once per client; empty where it offers none.
  // Every call goes through the bus: an application (GTK 3's bridge) keeps each connection made
  // to its own socket, and the main-loop source that serves it, until it exits, so that every
  // run through it would leave the application slower.
  std::map<std::string, Cache> caches;
  bool cached = true;
  std::string address;
  std::chrono::steady_clock::time_point until;
  std::chrono::milliseconds deadline{};

  ~Impl() {
    if (bus) g_object_unref(bus);
    if (session) g_object_unref(session);
    if (context) {
      g_main_context_pop_thread_default(context);
      g_main_context_unref(context);
    }
  }

  // Each application's time spent waiting for it so far, and those left out (by connection).
  std::map<std::string, std::chrono::milliseconds> spent;
  std::map<std::string, std::string> late;
  std::vector<LeftOut> left;

  int remaining_ms() const {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    return static_cast<int>(std::max<long long>(1, left.count()));
  }

  // What is left of the deadline of the application on `bus`; a service of the bus's own (the
  // registry, the bus daemon) has the whole deadline for each batch.
  std::chrono::milliseconds budget(const std::string& bus) const {
    if (!bus.starts_with(':')) return deadline;
    auto it = spent.find(bus);
    return it == spent.end() ? deadline : std::max(std::chrono::milliseconds(0), deadline - it->second);
  }

  static std::string duration_text(std::chrono::milliseconds d) {
    const long ms = static_cast<long>(d.count());
    if (ms % 1000 == 0) return std::to_string(ms / 1000) + " s";
    if (ms >= 1000) return std::to_string(ms / 1000) + "." + std::to_string(ms % 1000 / 100) + " s";
    return std::to_string(ms) + " ms";
  }
  std::string seconds() const { return duration_text(deadline); }

  // Sends every call at once and waits for all their replies, or each application's deadline.
  // Calls to an application already left out are not sent: they end as Timeout at once. With
  // `enough`, which is asked after each reply, the calls still out are given `grace` once it
  // holds, and then end as Timeout too.
  std::vector<Reply> batch(GDBusConnection* conn, const std::vector<Call>& calls,
                           const std::function<bool(const std::vector<Reply>&, const std::vector<bool>&)>& enough = {},
                           std::chrono::milliseconds grace = {}) {
    struct State;
    struct Slot {
      State* state;
      std::size_t index;
    };
    struct State {
      std::vector<Reply> replies;
      std::vector<bool> answered;
      std::vector<std::chrono::steady_clock::time_point> at;
      std::size_t left = 0;
      GCancellable* cancel = nullptr;
      GSource* grace_timer = nullptr;
    };
    const auto start = std::chrono::steady_clock::now();
    State st;
    st.replies.resize(calls.size());
    st.answered.assign(calls.size(), false);
    st.at.assign(calls.size(), start);
    std::vector<Slot> slots(calls.size());
    // One timer for the whole batch, which cancels what is still out when the deadline comes: a
    // timeout per call would put thousands of timers in the loop, each looked at on every turn.
    // A batch's applications have the same deadline left in practice (their first calls go out
    // together); the least of them is the batch's.
    std::chrono::milliseconds wait = deadline;
    for (const auto& c : calls) {
      if (!late.contains(c.ref->bus)) wait = std::min(wait, budget(c.ref->bus));
    }
    st.cancel = g_cancellable_new();
    auto cancel_all = [](gpointer c) {
      g_cancellable_cancel(static_cast<GCancellable*>(c));
      return G_SOURCE_REMOVE;
    };
    GSource* timer = g_timeout_source_new(static_cast<guint>(std::max<long long>(1, wait.count())));
    g_source_set_callback(timer, cancel_all, st.cancel, nullptr);
    g_source_attach(timer, context);
    for (std::size_t i = 0; i < calls.size(); ++i) {
      const Call& c = calls[i];
      slots[i] = Slot{&st, i};
      if (late.contains(c.ref->bus)) {
        if (c.args) g_variant_unref(g_variant_ref_sink(c.args));
        st.replies[i].kind = Reply::Timeout;
        st.replies[i].error = "left out";
        continue;
      }
      ++st.left;
      g_dbus_connection_call(
          conn, c.ref->bus.empty() ? nullptr : c.ref->bus.c_str(), c.ref->path.c_str(), c.iface,
          c.method, c.args, c.reply_type ? G_VARIANT_TYPE(c.reply_type) : nullptr,
          // Only the bus's own services (the registry) are started on demand.
          c.ref->bus.starts_with(':') ? G_DBUS_CALL_FLAGS_NO_AUTO_START : G_DBUS_CALL_FLAGS_NONE, G_MAXINT, st.cancel,
          [](GObject* source, GAsyncResult* res, gpointer data) {
            auto* slot = static_cast<Slot*>(data);
            Reply& reply = slot->state->replies[slot->index];
            GError* err = nullptr;
            GVariant* v = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), res, &err);
            if (v) {
              reply.value = Variant(v);
            } else {
              reply.error = err ? err->message : "unknown error";
              if (g_error_matches(err, G_IO_ERROR, G_IO_ERROR_TIMED_OUT) ||
                  g_error_matches(err, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
                reply.kind = Reply::Timeout;
              } else if (g_error_matches(err, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_OBJECT) ||
                         g_error_matches(err, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN) ||
                         g_error_matches(err, G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER) ||
                         g_error_matches(err, G_DBUS_ERROR, G_DBUS_ERROR_NO_REPLY) ||
                         g_error_matches(err, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_INTERFACE)) {
                reply.kind = Reply::Gone;
              } else {
                reply.kind = Reply::Refused;
              }
              g_clear_error(&err);
            }
            if (reply.kind != Reply::Timeout) slot->state->answered[slot->index] = true;
            slot->state->at[slot->index] = std::chrono::steady_clock::now();
            --slot->state->left;
          },
          &slots[i]);
    }
    while (st.left > 0) {
      g_main_context_iteration(context, TRUE);
      if (enough && !st.grace_timer && st.left > 0 && enough(st.replies, st.answered)) {
        st.grace_timer = g_timeout_source_new(static_cast<guint>(std::max<long long>(1, grace.count())));
        g_source_set_callback(st.grace_timer, cancel_all, st.cancel, nullptr);
        g_source_attach(st.grace_timer, context);
      }
    }
    if (st.grace_timer) {
      g_source_destroy(st.grace_timer);
      g_source_unref(st.grace_timer);
    }
    g_source_destroy(timer);
    g_source_unref(timer);
    g_object_unref(st.cancel);
    // Each application's wait: until its last reply, or the end for one that did not answer.
    const auto end = std::chrono::steady_clock::now();
    std::map<std::string, std::chrono::steady_clock::time_point> last;
    for (std::size_t i = 0; i < calls.size(); ++i) {
      const std::string& bus = calls[i].ref->bus;
      if (!bus.starts_with(':') || late.contains(bus)) continue;
      auto& t = last.try_emplace(bus, start).first->second;
      t = std::max(t, st.replies[i].kind == Reply::Timeout ? end : st.at[i]);
    }
    for (const auto& [bus, t] : last) {
      spent[bus] += std::chrono::duration_cast<std::chrono::milliseconds>(t - start);
    }
    return std::move(st.replies);
  }

  Reply call(GDBusConnection* conn, const Ref& r, const char* iface, const char* method, GVariant* args,
             const char* type) {
    return std::move(batch(conn, {Call{&r, iface, method, args, type}}).front());
  }

  // The application's cache (empty when it offers none, or an unusable one); Fail when it hangs.
  // Its reply is read straight off a connection of its own to the bus where that can be done.
  Result<const Cache*> cache_of(const App& app) {
    auto it = caches.find(app.root.bus);
    if (it != caches.end()) return &it->second;
    Cache cache;
    if (late.contains(app.root.bus)) return std::unexpected(timed_out(app));
    const auto start = std::chrono::steady_clock::now();
    WireItems items = read_items(address, app.root.bus, app.root.path, start + budget(app.root.bus));
    spent[app.root.bus] += std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    if (items.kind == WireItems::Timeout) return std::unexpected(timed_out(app));
    if (items.kind == WireItems::Ok) {
      cache = std::move(items.cache);
    } else {
      Ref at{app.root.bus, "/org/a11y/atspi/cache"};
      Reply r = call(bus, at, "org.a11y.atspi.Cache", "GetItems", nullptr, nullptr);
      if (r.kind == Reply::Timeout) return std::unexpected(timed_out(app));
      if (r.value.v) cache = read_cache(r.value.v);
    }
    return &caches.emplace(app.root.bus, std::move(cache)).first->second;
  }

  // Leaves `app` out of the rest of the run, for not answering within `waited`.
  Failure give_up(const App& app, std::chrono::milliseconds waited) {
    const std::string why = "did not answer within " + duration_text(waited);
    if (late.emplace(app.root.bus, why).second) left.push_back(LeftOut{app, why});
    return fail("application " + app.label() + " " + late.at(app.root.bus));
  }
  Failure timed_out(const App& app) { return give_up(app, deadline); }
};

Client::Client(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Client::~Client() = default;

std::string Client::address() const { return impl_->address; }

Result<std::unique_ptr<Client>> Client::open(std::chrono::milliseconds deadline, bool cached) {
  // GDBus reads each message in a thread of its own, into thousands of small values for a large
  // tree; in an arena of that thread's own, each few of them grow it by one page and one system
  // call. The process's main arena grows in large steps.
  mallopt(M_ARENA_MAX, 1);
  mallopt(M_TOP_PAD, 4 << 20);
  auto impl = std::make_unique<Impl>();
  impl->deadline = deadline;
  impl->cached = cached;
  impl->until = std::chrono::steady_clock::now() + deadline;
  impl->context = g_main_context_new();
  g_main_context_push_thread_default(impl->context);
  GError* err = nullptr;
  if (const char* a = std::getenv("AT_SPI_BUS_ADDRESS"); a && *a) {
    impl->address = a;
  } else {
    if (!std::getenv("DBUS_SESSION_BUS_ADDRESS")) {
      const char* run = std::getenv("XDG_RUNTIME_DIR");
      if (!run || !g_file_test((std::string(run) + "/bus").c_str(), G_FILE_TEST_EXISTS)) {
        // The bus must be the session's, which its applications are on: say how to give it one.
        return std::unexpected(
            unavailable("no session bus: DBUS_SESSION_BUS_ADDRESS is not set and there is no $XDG_RUNTIME_DIR/bus "
                        "(the accessibility bus is found through it); start the session on one, as with: "
                        "dbus-run-session sway, or install dbus-user-session (a bus at $XDG_RUNTIME_DIR/bus for "
                        "every login) and log in again"));
      }
    }
    impl->session = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
    if (!impl->session) {
      std::string why = err ? err->message : "unknown error";
      g_clear_error(&err);
      return std::unexpected(unavailable("cannot reach the session bus: " + why));
    }
    // The launcher is started by the session bus when nothing runs it yet.
    GVariant* v = g_dbus_connection_call_sync(impl->session, "org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus",
                                              "GetAddress", nullptr, G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE,
                                              impl->remaining_ms(), nullptr, &err);
    if (!v) {
      std::string why = err ? err->message : "unknown error";
      g_clear_error(&err);
      return std::unexpected(
          unavailable("the accessibility bus is not reachable (is at-spi2-core installed?): " + why));
    }
    const char* addr = nullptr;
    g_variant_get(v, "(&s)", &addr);
    impl->address = text_of(addr);
    g_variant_unref(v);
  }
  impl->bus = g_dbus_connection_new_for_address_sync(
      impl->address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &err);
  if (!impl->bus) {
    std::string why = err ? err->message : "unknown error";
    g_clear_error(&err);
    return std::unexpected(unavailable("cannot connect to the accessibility bus at " + impl->address + ": " + why));
  }
  return std::unique_ptr<Client>(new Client(std::move(impl)));
}

Result<bool> Client::enabled() {
  if (!impl_->session) return true;
  Ref status{"org.a11y.Bus", "/org/a11y/bus"};
  Reply r = impl_->call(impl_->session, status, "org.freedesktop.DBus.Properties", "Get",
                        g_variant_new("(ss)", "org.a11y.Status", "IsEnabled"), "(v)");
  if (!r.value.v) return std::unexpected(fail("cannot read org.a11y.Status IsEnabled: " + r.error));
  GVariant* inner = nullptr;
  g_variant_get(r.value.v, "(v)", &inner);
  const bool on = g_variant_is_of_type(inner, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(inner);
  g_variant_unref(inner);
  return on;
}

// How long the other applications are waited for once one that a listing names has answered:
// they answer within milliseconds of each other unless they hang.
constexpr std::chrono::milliseconds kGrace{300};

Result<std::vector<App>> Client::apps(bool toolkit, const Choice& choice) {
  Ref registry{kRegistry, kRootPath};
  Reply r = impl_->call(impl_->bus, registry, kAccessible, "GetChildren", nullptr, "(a(so))");
  if (!r.value.v) return std::unexpected(fail("the accessibility registry did not answer: " + r.error));
  std::vector<App> apps;
  GVariantIter* it = nullptr;
  g_variant_get(r.value.v, "(a(so))", &it);
  const char *bus = nullptr, *path = nullptr;
  while (g_variant_iter_next(it, "(&s&o)", &bus, &path)) {
    if (apps.size() >= 4096) break;
    if (choice.bus && *choice.bus != bus) continue;
    apps.push_back(App{Ref{bus, path}, {}, -1, {}, {}, {}});
  }
  g_variant_iter_free(it);
  // Who each is, from the bus itself (which a stopped application cannot hold up), then their names.
  Ref daemon{"org.freedesktop.DBus", "/org/freedesktop/DBus"};
  std::vector<Call> calls;
  for (auto& a : apps) {
    calls.push_back({&daemon, "org.freedesktop.DBus", "GetConnectionUnixProcessID",
                     g_variant_new("(s)", a.root.bus.c_str()), "(u)"});
  }
  auto pids = impl_->batch(impl_->bus, calls);
  calls.clear();
  std::vector<App> asked;
  for (std::size_t i = 0; i < apps.size(); ++i) {
    if (pids[i].value.v) {
      guint32 pid = 0;
      g_variant_get(pids[i].value.v, "(u)", &pid);
      apps[i].pid = pid;
      apps[i].command = read_comm(pid);
    }
    if (choice.pid && apps[i].pid != *choice.pid) continue;
    asked.push_back(std::move(apps[i]));
  }
  for (auto& a : asked) {
    calls.push_back(
        {&a.root, "org.freedesktop.DBus.Properties", "Get", g_variant_new("(ss)", kAccessible, "Name"), "(v)"});
    if (toolkit) {
      calls.push_back({&a.root, "org.freedesktop.DBus.Properties", "Get",
                       g_variant_new("(ss)", "org.a11y.atspi.Application", "ToolkitName"), "(v)"});
      calls.push_back({&a.root, "org.freedesktop.DBus.Properties", "Get",
                       g_variant_new("(ss)", "org.a11y.atspi.Application", "Version"), "(v)"});
    }
  }
  const std::size_t per = toolkit ? 3 : 1;
  auto string_of = [](const Reply& rep) -> std::string {
    if (!rep.value.v) return {};
    GVariant* inner = nullptr;
    g_variant_get(rep.value.v, "(v)", &inner);
    std::string s = g_variant_is_of_type(inner, G_VARIANT_TYPE_STRING) ? g_variant_get_string(inner, nullptr) : "";
    g_variant_unref(inner);
    return s;
  };
  // With a name to choose by: enough once an application it names has answered and every one
  // still silent could only be named by the name it has not given.
  std::function<bool(const std::vector<Reply>&, const std::vector<bool>&)> enough;
  if (choice.named) {
    enough = [&](const std::vector<Reply>& replies, const std::vector<bool>& answered) {
      bool found = false;
      for (std::size_t i = 0; i < asked.size(); ++i) {
        bool whole = true;  // all of its calls answered
        for (std::size_t k = 0; k < per; ++k) whole = whole && answered[i * per + k];
        if (!whole) {
          if (command_named(asked[i], *choice.named)) return false;
          continue;
        }
        App a = asked[i];
        a.name = string_of(replies[i * per]);
        found = found || (replies[i * per].kind == Reply::Ok && a.named(*choice.named));
      }
      return found;
    };
  }
  const auto start = std::chrono::steady_clock::now();
  auto names = impl_->batch(impl_->bus, calls, enough, kGrace);
  const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  std::vector<App> out;
  for (std::size_t i = 0; i < asked.size(); ++i) {
    Reply& n = names[i * per];
    if (n.kind == Reply::Timeout) {
      // Cut short by the grace, or at its deadline.
      (void)impl_->give_up(asked[i], waited + std::chrono::milliseconds(100) >= impl_->deadline ? impl_->deadline : waited);
      continue;
    }
    if (n.kind == Reply::Gone) continue;  // left the bus since the registry listed it
    asked[i].name = string_of(n);
    if (toolkit) {
      asked[i].toolkit = string_of(names[i * per + 1]);
      asked[i].version = string_of(names[i * per + 2]);
    }
    if (choice.named && !asked[i].named(*choice.named)) continue;
    out.push_back(std::move(asked[i]));
  }
  return out;
}

Result<App> Client::app_of(const Ref& r) {
  Choice one;
  one.bus = r.bus;
  auto all = apps(true, one);
  if (!all) return std::unexpected(all.error());
  for (auto& a : *all) {
    if (a.root.bus == r.bus) return std::move(a);
  }
  for (const auto& l : impl_->left) {
    if (l.app.root.bus == r.bus) return std::unexpected(fail("application " + l.app.label() + " " + l.why));
  }
  return std::unexpected(fail("no such element: " + element_id(r) + " (its application is gone)"));
}

const std::vector<LeftOut>& Client::left_out() const { return impl_->left; }

bool Client::is_left_out(const App& app) const { return impl_->late.contains(app.root.bus); }

Result<std::vector<Node>> Client::walk(const App& app, const std::vector<Ref>& roots, int max_depth, unsigned fields) {
  // The cache answers for a whole tree in one call; for an element or its children alone (an
  // application's windows, of every application on the bus) it costs more than it saves, unless
  // it is at hand already.
  const Cache* cache = nullptr;
  if (impl_->cached && (max_depth > 1 || impl_->caches.contains(app.root.bus))) {
    auto c = impl_->cache_of(app);
    if (!c) return std::unexpected(c.error());
    if (!(*c)->empty()) cache = *c;
  }
  auto blank = [](Ref r, long parent, int depth) { return Node{std::move(r), parent, depth, {}, {}, {}, 0, {}, {}, {}}; };
  std::vector<Node> nodes;
  std::vector<std::size_t> level;
  for (const auto& r : roots) {
    nodes.push_back(blank(r, -1, 0));
    level.push_back(nodes.size() - 1);
  }
  std::vector<bool> gone;
  std::vector<unsigned> offers;  // per element: the interfaces behind kBox, kActions and kText
  const bool by_interface = fields & (kBox | kActions | kText);
  auto adopt = [&](std::size_t n, const std::string& bus, const std::string& path, std::vector<std::size_t>& next) {
    if (nodes.size() >= kMaxNodes || path == "/org/a11y/atspi/null") return;
    nodes.push_back(blank(Ref{!bus.empty() ? bus : nodes[n].ref.bus, path}, static_cast<long>(n), nodes[n].depth + 1));
    nodes[n].children.push_back(nodes.size() - 1);
    next.push_back(nodes.size() - 1);
  };
  // The shape, level by level, with the fields every element has: from the cache where it holds
  // an element (and its children whole), else asked of the element.
  while (!level.empty()) {
    std::vector<std::size_t> next;
    std::vector<Call> calls;
    std::vector<std::size_t> owner;
    auto add = [&](std::size_t n, const char* iface, const char* method, GVariant* args, const char* type) {
      calls.push_back({&nodes[n].ref, iface, method, args, type});
      owner.push_back(n);
    };
    // Children are taken in order, so those of the cache and those asked for wait for the replies.
    std::vector<std::size_t> parents;
    for (std::size_t n : level) {
      parents.push_back(n);
      const Cached* item = nullptr;
      if (cache) {
        auto it = cache->find(nodes[n].ref.path);
        if (it != cache->end()) item = &it->second;
      }
      offers.resize(nodes.size(), 0);
      if (item) {
        if (fields & kName) nodes[n].name = item->name;
        if (fields & kRole) nodes[n].role = std::string(role_name(item->role));
        if (fields & kStates) nodes[n].states = item->states;
        offers[n] = item->offers;
      } else {
        if (fields & kName) {
          add(n, "org.freedesktop.DBus.Properties", "Get", g_variant_new("(ss)", kAccessible, "Name"), "(v)");
        }
        if (fields & kRole) add(n, kAccessible, "GetRole", nullptr, "(u)");
        if (fields & kStates) add(n, kAccessible, "GetState", nullptr, "(au)");
        if (by_interface) add(n, kAccessible, "GetInterfaces", nullptr, "(as)");
      }
      // Asked even below the last level: whether it answers tells whether it is still there.
      if (!item || !item->whole) add(n, kAccessible, "GetChildren", nullptr, "(a(so))");
    }
    std::vector<Reply> replies;
    if (!calls.empty()) replies = impl_->batch(impl_->bus, calls);
    gone.resize(nodes.size(), false);
    std::map<std::size_t, GVariant*> asked;  // element -> its GetChildren reply
    for (std::size_t i = 0; i < calls.size(); ++i) {
      Reply& rep = replies[i];
      const std::size_t n = owner[i];
      const std::string_view method = calls[i].method;
      if (rep.kind == Reply::Timeout) return std::unexpected(impl_->timed_out(app));
      if (!rep.value.v) {
        // An element that is gone answers nothing; an interface it lacks is only that.
        if (method == "GetChildren" || method == "GetRole" || method == "GetState") gone[n] = true;
        continue;
      }
      GVariant* v = rep.value.v;
      if (method == "GetChildren") {
        asked[n] = v;
      } else if (method == "Get") {
        GVariant* inner = nullptr;
        g_variant_get(v, "(v)", &inner);
        if (g_variant_is_of_type(inner, G_VARIANT_TYPE_STRING)) nodes[n].name = g_variant_get_string(inner, nullptr);
        g_variant_unref(inner);
      } else if (method == "GetRole") {
        guint32 role = 0;
        g_variant_get(v, "(u)", &role);
        nodes[n].role = std::string(role_name(role));
      } else if (method == "GetState") {
        GVariantIter* it = nullptr;
        g_variant_get(v, "(au)", &it);
        nodes[n].states = states_of(it);
        g_variant_iter_free(it);
      } else if (method == "GetInterfaces") {
        GVariantIter* it = nullptr;
        g_variant_get(v, "(as)", &it);
        offers[n] = offers_of(it);
        g_variant_iter_free(it);
      }
    }
    for (std::size_t n : parents) {
      if (gone[n] || nodes[n].depth >= max_depth) continue;
      if (auto a = asked.find(n); a != asked.end()) {
        GVariantIter* it = nullptr;
        g_variant_get(a->second, "(a(so))", &it);
        const char *bus = nullptr, *path = nullptr;
        while (g_variant_iter_next(it, "(&s&o)", &bus, &path)) adopt(n, bus, path, next);
        g_variant_iter_free(it);
      } else if (cache) {
        for (const auto& path : cache->at(nodes[n].ref.path).children) {
          auto c = cache->find(path);
          adopt(n, c != cache->end() ? c->second.bus : std::string(), path, next);
        }
      }
    }
    gone.resize(nodes.size(), false);
    level = std::move(next);
  }
  offers.resize(nodes.size(), 0);
  // What no cache holds, for every element at once: its box, actions and text, by the interfaces
  // it offers (asking an element for an interface it lacks makes some toolkits complain).
  if (by_interface) {
    std::vector<Call> calls;
    std::vector<std::size_t> owner;
    for (std::size_t n = 0; n < nodes.size(); ++n) {
      if (gone[n] || (nodes[n].parent >= 0 && gone[nodes[n].parent])) continue;
      auto add = [&](const char* iface, const char* method, GVariant* args, const char* type) {
        calls.push_back({&nodes[n].ref, iface, method, args, type});
        owner.push_back(n);
      };
      if ((fields & kBox) && (offers[n] & kBox)) add("org.a11y.atspi.Component", "GetExtents", g_variant_new("(u)", 0u), "((iiii))");
      if ((fields & kActions) && (offers[n] & kActions)) add("org.a11y.atspi.Action", "GetActions", nullptr, "(a(sss))");
      if ((fields & kText) && (offers[n] & kText)) {
        // Its length first: not every toolkit takes -1 for "to the end".
        add("org.freedesktop.DBus.Properties", "Get", g_variant_new("(ss)", "org.a11y.atspi.Text", "CharacterCount"),
            "(v)");
      }
    }
    auto replies = impl_->batch(impl_->bus, calls);
    std::vector<std::pair<std::size_t, int>> texts;  // elements with text, and its length
    for (std::size_t i = 0; i < calls.size(); ++i) {
      Reply& rep = replies[i];
      const std::size_t n = owner[i];
      const std::string_view method = calls[i].method;
      if (rep.kind == Reply::Timeout) return std::unexpected(impl_->timed_out(app));
      if (!rep.value.v) continue;
      GVariant* v = rep.value.v;
      if (method == "GetExtents") {
        Box b;
        g_variant_get(v, "((iiii))", &b.x, &b.y, &b.width, &b.height);
        nodes[n].box = b;
      } else if (method == "GetActions") {
        GVariantIter* it = nullptr;
        g_variant_get(v, "(a(sss))", &it);
        const char *name = nullptr, *desc = nullptr, *keys = nullptr;
        while (g_variant_iter_next(it, "(&s&s&s)", &name, &desc, &keys)) nodes[n].actions.emplace_back(name);
        g_variant_iter_free(it);
      } else if (method == "Get") {
        GVariant* inner = nullptr;
        g_variant_get(v, "(v)", &inner);
        if (g_variant_is_of_type(inner, G_VARIANT_TYPE_INT32)) {
          const int count = g_variant_get_int32(inner);
          if (count > 0)
            texts.emplace_back(n, count);
          else
            nodes[n].text = std::string();
        }
        g_variant_unref(inner);
      }
    }
    if (!texts.empty()) {
      calls.clear();
      for (const auto& [n, count] : texts) {
        calls.push_back({&nodes[n].ref, "org.a11y.atspi.Text", "GetText", g_variant_new("(ii)", 0, count), "(s)"});
      }
      auto got = impl_->batch(impl_->bus, calls);
      for (std::size_t i = 0; i < got.size(); ++i) {
        if (got[i].kind == Reply::Timeout) return std::unexpected(impl_->timed_out(app));
        if (!got[i].value.v) continue;
        const char* t = nullptr;
        g_variant_get(got[i].value.v, "(&s)", &t);
        nodes[texts[i].first].text = text_of(t);
      }
    }
  }
  // Leave out what vanished, and everything under it.
  gone.resize(nodes.size(), false);
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    if (nodes[i].parent >= 0 && gone[nodes[i].parent]) gone[i] = true;
    if (!gone[i] && nodes[i].has(Defunct)) gone[i] = true;
  }
  if (std::none_of(gone.begin(), gone.end(), [](bool g) { return g; })) return nodes;
  std::vector<long> renumber(nodes.size(), -1);
  std::vector<Node> kept;
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    if (gone[i]) continue;
    renumber[i] = static_cast<long>(kept.size());
    kept.push_back(std::move(nodes[i]));
  }
  for (auto& k : kept) {
    if (k.parent >= 0) k.parent = renumber[k.parent];
    std::vector<std::size_t> ch;
    for (auto c : k.children) {
      if (renumber[c] >= 0) ch.push_back(static_cast<std::size_t>(renumber[c]));
    }
    k.children = std::move(ch);
  }
  return kept;
}

Result<Node> Client::element(const App& app, const Ref& r, unsigned fields) {
  auto nodes = walk(app, {r}, 0, fields | kRole | kStates);
  if (!nodes) return std::unexpected(nodes.error());
  if (nodes->empty() || nodes->front().ref.path != r.path) {
    return std::unexpected(fail("no such element: " + element_id(r)));
  }
  // A widget taken out of its window may live on, parentless: it is no longer part of the
  // interface, so its id is stale. Its ancestors must lead to the application.
  Ref at = r;
  for (int up = 0; up < 64 && at.path != app.root.path; ++up) {
    Reply rep = impl_->call(impl_->bus, at, "org.freedesktop.DBus.Properties", "Get",
                            g_variant_new("(ss)", kAccessible, "Parent"), "(v)");
    if (rep.kind == Reply::Timeout) return std::unexpected(impl_->timed_out(app));
    if (!rep.value.v) return std::unexpected(fail("no such element: " + element_id(r)));
    GVariant* inner = nullptr;
    g_variant_get(rep.value.v, "(v)", &inner);
    const char *bus = nullptr, *path = nullptr;
    if (g_variant_is_of_type(inner, G_VARIANT_TYPE("(so)"))) g_variant_get(inner, "(&s&o)", &bus, &path);
    const std::string parent = text_of(path);
    if (bus && *bus) at.bus = bus;
    g_variant_unref(inner);
    if (parent.empty() || parent == "/org/a11y/atspi/null") {
      return std::unexpected(fail("no such element: " + element_id(r) + " (no longer in its window)"));
    }
    at.path = parent;
  }
  return std::move(nodes->front());
}

namespace {

Result<bool> boolean_call(Client::Impl& impl, const App& app, const Ref& r, const char* iface, const char* method,
                          GVariant* args) {
  Reply rep = impl.call(impl.bus, r, iface, method, args, "(b)");
  if (rep.kind == Reply::Timeout) return std::unexpected(impl.timed_out(app));
  if (rep.kind == Reply::Gone) return std::unexpected(fail("no such element: " + element_id(r)));
  if (!rep.value.v) return std::unexpected(fail(std::string(method) + " failed: " + rep.error));
  gboolean ok = FALSE;
  g_variant_get(rep.value.v, "(b)", &ok);
  return ok != FALSE;
}

}  // namespace

Result<bool> Client::do_action(const App& app, const Ref& r, int index) {
  return boolean_call(*impl_, app, r, "org.a11y.atspi.Action", "DoAction", g_variant_new("(i)", index));
}

Result<bool> Client::set_text(const App& app, const Ref& r, const std::string& text) {
  return boolean_call(*impl_, app, r, "org.a11y.atspi.EditableText", "SetTextContents",
                      g_variant_new("(s)", text.c_str()));
}

Result<bool> Client::grab_focus(const App& app, const Ref& r) {
  return boolean_call(*impl_, app, r, "org.a11y.atspi.Component", "GrabFocus", nullptr);
}

}  // namespace kelto::lin_quorl::atspi
