/*
 * Answers questions about the compositor's window list and activates a window on it. Each public
 * call binds the manager afresh through a Watch, lets settle() wait for the first details of the
 * announced handles, and returns copies before the Watch destroys the proxies. The listener
 * callbacks run while the connection dispatches: they collect changes in a handle's `pending`, and
 * on_done publishes them as `current`, which listing and matching read. No handle outlives its
 * call, so a window is looked up again by title and app id each time.
 */
#include "wlr/toplevels.hpp"

#include <wayland-client.h>

#include <list>

#include "wlr-foreign-toplevel-management-unstable-v1-client-protocol.h"

namespace kelto::lin_quorl::wlr {
namespace {

// A handle and what the compositor has said of it; `current` is its state as of the last done.
struct Handle {
  // Destroyed by the Watch that holds the list, whether or not the window has closed.
  zwlr_foreign_toplevel_handle_v1* proxy = nullptr;
  // Not cleared by a done: the compositor later sends only what changed, so the other fields must
  // keep their last values.
  Toplevel pending;
  Toplevel current;
  // Stays true after the first done. Before that `current` holds only defaults, so listing and
  // matching skip the handle.
  bool done = false;
  // A closed window keeps its entry, so that pointers to it stay valid and its proxy still gets
  // destroyed; readers must test this flag.
  bool closed = false;
};

// The manager's view: every handle announced on one binding of the manager.
struct Tracker {
  std::list<Handle> handles;  // stable addresses: each is a listener's data
  bool finished = false;
};

void on_title(void* data, zwlr_foreign_toplevel_handle_v1*, const char* title) {
  static_cast<Handle*>(data)->pending.title = title ? title : "";
}
void on_app_id(void* data, zwlr_foreign_toplevel_handle_v1*, const char* app_id) {
  static_cast<Handle*>(data)->pending.app_id = app_id ? app_id : "";
}
// Empty, yet needed: libwayland aborts when an event arrives for which the listener has a null
// entry.
void on_output_enter(void*, zwlr_foreign_toplevel_handle_v1*, wl_output*) {}
void on_output_leave(void*, zwlr_foreign_toplevel_handle_v1*, wl_output*) {}
void on_state(void* data, zwlr_foreign_toplevel_handle_v1*, wl_array* state) {
  auto& t = static_cast<Handle*>(data)->pending;
  // The event carries the whole set of states, not a change, so a flag absent from the array has
  // to end up false.
  t.active = t.minimized = t.maximized = t.fullscreen = false;
  const auto* v = static_cast<const std::uint32_t*>(state->data);
  // wl_array counts its size in bytes: 8 bytes are two states.
  for (std::size_t i = 0; i < state->size / sizeof(std::uint32_t); ++i) {
    switch (v[i]) {
      case ZWLR_FOREIGN_TOPLEVEL_HANDLE_V1_STATE_ACTIVATED: t.active = true; break;
      case ZWLR_FOREIGN_TOPLEVEL_HANDLE_V1_STATE_MINIMIZED: t.minimized = true; break;
      case ZWLR_FOREIGN_TOPLEVEL_HANDLE_V1_STATE_MAXIMIZED: t.maximized = true; break;
      case ZWLR_FOREIGN_TOPLEVEL_HANDLE_V1_STATE_FULLSCREEN: t.fullscreen = true; break;
      default: break;
    }
  }
}
// Title, app id and state arrive as separate events; copying them together here keeps a waiting
// predicate from seeing a half-updated window.
void on_done(void* data, zwlr_foreign_toplevel_handle_v1*) {
  auto* h = static_cast<Handle*>(data);
  h->current = h->pending;
  h->done = true;
}
void on_closed(void* data, zwlr_foreign_toplevel_handle_v1*) { static_cast<Handle*>(data)->closed = true; }
void on_parent(void*, zwlr_foreign_toplevel_handle_v1*, zwlr_foreign_toplevel_handle_v1*) {}
// Filled by position, so the order must be that of the events in the generated protocol header.
const zwlr_foreign_toplevel_handle_v1_listener kHandleListener = {on_title, on_app_id, on_output_enter, on_output_leave,
                                                                  on_state, on_done,   on_closed,       on_parent};

void on_toplevel(void* data, zwlr_foreign_toplevel_manager_v1*, zwlr_foreign_toplevel_handle_v1* proxy) {
  auto* t = static_cast<Tracker*>(data);
  // The listener is added within the event that announces the handle, before its own events are
  // dispatched; without a listener they would be dropped.
  auto& h = t->handles.emplace_back();
  h.proxy = proxy;
  zwlr_foreign_toplevel_handle_v1_add_listener(proxy, &kHandleListener, &h);
}
void on_finished(void* data, zwlr_foreign_toplevel_manager_v1*) { static_cast<Tracker*>(data)->finished = true; }
const zwlr_foreign_toplevel_manager_v1_listener kManagerListener = {on_toplevel, on_finished};

// Listens to the manager for as long as it lives; the handles are destroyed with it.
class Watch {
 public:
  // The listener keeps the address of `tracker_`, so the object must stay where it was built; this
  // is why copying is deleted below.
  explicit Watch(Connection& c) : c_(c), manager_(c.bind_toplevel_manager()) {
    zwlr_foreign_toplevel_manager_v1_add_listener(manager_, &kManagerListener, &tracker_);
  }
  ~Watch() {
    // Once the proxies are destroyed, libwayland calls no listener for them, so none can reach the
    // Tracker after it is gone.
    for (auto& h : tracker_.handles) zwlr_foreign_toplevel_handle_v1_destroy(h.proxy);
    zwlr_foreign_toplevel_manager_v1_stop(manager_);
    wl_proxy_destroy(reinterpret_cast<wl_proxy*>(manager_));
    (void)c_.flush();
  }
  Watch(const Watch&) = delete;
  Watch& operator=(const Watch&) = delete;

  // Waits until every handle announced so far has had its first done.
  Result<void> settle() {
    // The announcements follow the bind; a round trip brings them, another their details.
    if (auto r = c_.sync(); !r) return r;
    return c_.dispatch_until([&] {
      // A window may close before its first done, so a closed handle counts as settled. With no
      // windows at all the loop finds nothing to wait for and the list is settled too.
      for (auto& h : tracker_.handles)
        if (!h.done && !h.closed) return false;
      return true;
    });
  }
  std::list<Handle>& handles() { return tracker_.handles; }

 private:
  Connection& c_;
  zwlr_foreign_toplevel_manager_v1* manager_;
  Tracker tracker_;
};

// Each public function calls this before it builds a Watch, whose constructor binds the manager
// and cannot return an error.
Result<void> require(Connection& c) {
  if (!c.has_toplevel_manager())
    return std::unexpected(
        unavailable("the compositor offers no window list (zwlr_foreign_toplevel_manager_v1)"));
  return {};
}

// The one handle `match` selects, or why there is none.
Result<Handle*> pick(std::list<Handle>& handles, const WindowMatch& match) {
  std::vector<Handle*> found;
  for (auto& h : handles)
    if (h.done && !h.closed && match.matches(h.current)) found.push_back(&h);
  if (found.empty()) return std::unexpected(fail("no window matches"));
  if (found.size() > 1) {
    std::string names;
    // Lists the candidates so that the caller can narrow the match, for example: 2 windows match:
    // 'notes' (foot), 'logs' (foot).
    for (auto* h : found) names += (names.empty() ? "'" : ", '") + h->current.title + "' (" + h->current.app_id + ")";
    return std::unexpected(fail(std::to_string(found.size()) + " windows match: " + names));
  }
  return found.front();
}

}  // namespace

// The title matches as a case-sensitive substring, the app id only as a whole. With neither given
// every window matches, so activation then succeeds only if there is exactly one.
bool WindowMatch::matches(const Toplevel& t) const {
  if (title && t.title.find(*title) == std::string::npos) return false;
  if (app_id && t.app_id != *app_id) return false;
  return true;
}

Result<std::vector<Toplevel>> list_toplevels(Connection& connection) {
  if (auto r = require(connection); !r) return std::unexpected(r.error());
  Watch w(connection);
  if (auto r = w.settle(); !r) return std::unexpected(r.error());
  std::vector<Toplevel> out;
  for (auto& h : w.handles())
    if (h.done && !h.closed) out.push_back(h.current);
  return out;
}

Result<Toplevel> activate_toplevel(Connection& connection, const WindowMatch& match, std::chrono::milliseconds timeout) {
  if (auto r = require(connection); !r) return std::unexpected(r.error());
  Watch w(connection);
  if (auto r = w.settle(); !r) return std::unexpected(r.error());
  auto h = pick(w.handles(), match);
  if (!h) return std::unexpected(h.error());
  Handle* handle = *h;
  zwlr_foreign_toplevel_handle_v1_activate(handle->proxy, connection.seat());
  // The request itself has no reply; success shows as an activated state published by a later
  // done. A close ends the wait as well, since that state could then no longer come, and is told
  // apart below.
  auto r = connection.dispatch_until([&] { return handle->closed || handle->current.active; }, timeout);
  if (!r) return std::unexpected(fail("the window '" + handle->current.title + "' did not become active: " +
                                      r.error().text));
  if (handle->closed) return std::unexpected(fail("the window '" + handle->current.title + "' closed"));
  return handle->current;
}

Result<Toplevel> wait_toplevel(Connection& connection, const WindowMatch& match, bool active,
                               std::chrono::milliseconds timeout) {
  if (auto r = require(connection); !r) return std::unexpected(r.error());
  Watch w(connection);
  if (auto r = w.settle(); !r) return std::unexpected(r.error());
  Handle* hit = nullptr;
  // The predicate goes over the whole list again each time, so it sees windows announced during
  // the wait as well as changes of title or state in known ones.
  auto r = connection.dispatch_until(
      [&] {
        for (auto& h : w.handles())
          if (h.done && !h.closed && match.matches(h.current) && (!active || h.current.active)) {
            // Still valid after the wait, because the list never erases or moves an entry.
            hit = &h;
            return true;
          }
        return false;
      },
      timeout);
  if (!r || !hit) return std::unexpected(fail("no matching window appeared within " + std::to_string(timeout.count()) +
                                              " ms"));
  return hit->current;
}

}  // namespace kelto::lin_quorl::wlr
