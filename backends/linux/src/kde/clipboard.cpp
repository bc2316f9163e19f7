#include "kde/clipboard.hpp"

#include <fcntl.h>
#include <gio/gio.h>
#include <poll.h>
#include <unistd.h>
#include <wayland-client.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "support/sys.hpp"
#include "support/text.hpp"
#include "wlr-data-control-unstable-v1-client-protocol.h"

namespace kelto::lin_quorl::kde {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// How long KWin may take to answer, the holder to give its text, and an asker to take ours.
constexpr auto kAnswer = 5000ms;
constexpr auto kHolder = 3000ms;
constexpr auto kAsker = 2000ms;
// A clipboard's text larger than this is not read; more waiting requests than this are not kept.
constexpr std::size_t kTextLimit = 1 << 20;
constexpr std::size_t kMostPending = 256;
constexpr std::size_t kMostOffers = 64;
constexpr std::size_t kMimeLimit = 256;

// The text types offered, and taken from a holder, the best first.
constexpr const char* kTextTypes[] = {"text/plain;charset=utf-8", "UTF8_STRING", "text/plain", "STRING", "TEXT"};

DataControl* self(void* data) { return static_cast<DataControl*>(data); }

void on_global(void* data, wl_registry*, std::uint32_t name, const char* interface, std::uint32_t version) {
  if (interface != nullptr) self(data)->announce(name, interface, version);
}
void on_global_remove(void*, wl_registry*, std::uint32_t) {}
const wl_registry_listener kRegistry = {on_global, on_global_remove};

void on_mime(void* data, zwlr_data_control_offer_v1* offer, const char* mime) { self(data)->offer_type(offer, mime); }
const zwlr_data_control_offer_v1_listener kOffer = {on_mime};

void on_data_offer(void* data, zwlr_data_control_device_v1*, zwlr_data_control_offer_v1* offer) {
  self(data)->offered(offer);
}
void on_selection(void* data, zwlr_data_control_device_v1*, zwlr_data_control_offer_v1* offer) {
  self(data)->selection(offer);
}
void on_finished(void* data, zwlr_data_control_device_v1*) { self(data)->finished(); }
void on_primary(void*, zwlr_data_control_device_v1*, zwlr_data_control_offer_v1* offer) {
  // The primary selection is not this command's: its offer is dropped.
  if (offer) zwlr_data_control_offer_v1_destroy(offer);
}
const zwlr_data_control_device_v1_listener kDevice = {on_data_offer, on_selection, on_finished, on_primary};

void on_send(void* data, zwlr_data_control_source_v1* source, const char*, int fd) { self(data)->send(source, fd); }
void on_cancelled(void* data, zwlr_data_control_source_v1* source) { self(data)->cancelled(source); }
const zwlr_data_control_source_v1_listener kSource = {on_send, on_cancelled};

void on_done(void* data, wl_callback*, std::uint32_t) { *static_cast<bool*>(data) = true; }
const wl_callback_listener kCallback = {on_done};

int rank(std::string_view mime) {
  for (int i = 0; i < static_cast<int>(std::size(kTextTypes)); ++i) {
    if (mime == kTextTypes[i]) return i;
  }
  return -1;
}

clip::Error failed(std::string text) { return clip::Error{false, std::move(text)}; }

}  // namespace

bool clipboard_manager_runs(std::chrono::milliseconds timeout) {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!bus) return false;
  GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                                "NameHasOwner", g_variant_new("(s)", "org.kde.klipper"),
                                                G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE,
                                                static_cast<int>(timeout.count()), nullptr, nullptr);
  g_object_unref(bus);
  if (!reply) return false;
  gboolean owned = FALSE;
  g_variant_get(reply, "(b)", &owned);
  g_variant_unref(reply);
  return owned;
}

clip::Result<std::unique_ptr<DataControl>> DataControl::open(wl_display* display) {
  std::unique_ptr<DataControl> c(new DataControl());
  c->display_ = display;
  c->registry_ = wl_display_get_registry(c->display_);
  wl_registry_add_listener(c->registry_, &kRegistry, c.get());
  if (auto r = c->pump(true, kAnswer); !r) return std::unexpected(r.error());
  if (!c->manager_ || !c->seat_) {
    return std::unexpected(clip::Error{true, std::string("KWin offers no clipboard to its clients (") + kDataControl + ")"});
  }
  c->device_ = zwlr_data_control_manager_v1_get_data_device(c->manager_, c->seat_);
  zwlr_data_control_device_v1_add_listener(c->device_, &kDevice, c.get());
  // The device is told at once what the clipboard holds.
  if (auto r = c->pump(true, kAnswer); !r) return std::unexpected(r.error());
  return c;
}

DataControl::~DataControl() {
  if (!display_) return;
  for (int fd : pending_) ::close(fd);
  drop_source();
  for (auto& o : offers_) zwlr_data_control_offer_v1_destroy(o.proxy);
  if (current_.proxy) zwlr_data_control_offer_v1_destroy(current_.proxy);
  if (device_) zwlr_data_control_device_v1_destroy(device_);
  if (manager_) zwlr_data_control_manager_v1_destroy(manager_);
  if (seat_) wl_seat_destroy(seat_);
  if (registry_) wl_registry_destroy(registry_);
  (void)pump(true, kAnswer);  // KWin has the offer withdrawn before this command goes on
}

void DataControl::announce(std::uint32_t name, const char* interface, std::uint32_t version) {
  if (std::strcmp(interface, wl_seat_interface.name) == 0 && !seat_) {
    seat_ = static_cast<wl_seat*>(wl_registry_bind(registry_, name, &wl_seat_interface, 1));
  } else if (std::strcmp(interface, zwlr_data_control_manager_v1_interface.name) == 0 && !manager_ && version >= 1) {
    // Version 1: the clipboard alone, without the primary selection.
    manager_ = static_cast<zwlr_data_control_manager_v1*>(
        wl_registry_bind(registry_, name, &zwlr_data_control_manager_v1_interface, 1));
  }
}

void DataControl::offered(zwlr_data_control_offer_v1* offer) {
  if (offers_.size() >= kMostOffers) {
    zwlr_data_control_offer_v1_destroy(offer);
    return;
  }
  offers_.push_back({offer, "", false});
  zwlr_data_control_offer_v1_add_listener(offer, &kOffer, this);
}

void DataControl::offer_type(zwlr_data_control_offer_v1* offer, const char* mime) {
  if (mime == nullptr) return;
  const std::string_view m(mime, ::strnlen(mime, kMimeLimit));
  for (auto& o : offers_) {
    if (o.proxy != offer) continue;
    o.any_type = true;
    const int r = rank(m);
    if (r >= 0 && (o.text_type.empty() || r < rank(o.text_type))) o.text_type = std::string(m);
  }
}

void DataControl::selection(zwlr_data_control_offer_v1* offer) {
  if (current_.proxy && current_.proxy != offer) zwlr_data_control_offer_v1_destroy(current_.proxy);
  current_ = {};
  if (!offer) return;
  const auto it = std::ranges::find(offers_, offer, &Offer::proxy);
  if (it == offers_.end()) {
    current_ = {offer, "", true};  // one not kept (too many at once): held, of no known type
    return;
  }
  current_ = *it;
  offers_.erase(it);
}

void DataControl::send(zwlr_data_control_source_v1* source, int fd) {
  if (source != source_ || pending_.size() >= kMostPending) {
    ::close(fd);  // asked of an offer given up, or beyond the bound: the asker is given nothing
    return;
  }
  pending_.push_back(fd);
}

void DataControl::cancelled(zwlr_data_control_source_v1* source) {
  // Another program took the clipboard: this offer is asked for no more.
  if (source == source_) drop_source();
}

void DataControl::drop_source() {
  if (!source_) return;
  zwlr_data_control_source_v1_destroy(source_);
  source_ = nullptr;
}

clip::Result<clip::Held> DataControl::read() {
  if (finished_) return std::unexpected(clip::Error{true, "KWin ended this program's clipboard device"});
  if (auto r = pump(true, kAnswer); !r) return std::unexpected(r.error());
  if (!current_.proxy) return clip::Held{clip::Held::Nothing, {}};
  if (current_.text_type.empty()) return clip::Held{current_.any_type ? clip::Held::Other : clip::Held::Nothing, {}};
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(failed("cannot make a pipe: " + support::os_error_text(errno)));
  support::UniqueFd in(fds[0]);
  zwlr_data_control_offer_v1_receive(current_.proxy, current_.text_type.c_str(), fds[1]);
  auto sent = pump(false, 0ms);
  ::close(fds[1]);
  if (!sent) return std::unexpected(sent.error());
  // The holder writes while KWin runs: read with a deadline and a bound.
  ::fcntl(in.get(), F_SETFL, ::fcntl(in.get(), F_GETFL) | O_NONBLOCK);
  std::string text;
  const auto deadline = Clock::now() + kHolder;
  for (;;) {
    char buf[65536];
    const ssize_t n = ::read(in.get(), buf, sizeof buf);
    if (n > 0) {
      text.append(buf, static_cast<std::size_t>(n));
      if (text.size() > kTextLimit) return std::unexpected(failed("the clipboard holds more text than lin-quorl reads (1 MiB)"));
      continue;
    }
    if (n == 0) break;
    if (errno != EAGAIN && errno != EINTR) return std::unexpected(failed("cannot read the clipboard: " + support::os_error_text(errno)));
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return std::unexpected(failed("the clipboard's holder did not give its text in time"));
    pollfd p{in.get(), POLLIN, 0};
    (void)::poll(&p, 1, static_cast<int>(std::min<long>(left.count(), 50)));
    (void)pump(false, 0ms);
  }
  return clip::Held{clip::Held::Text, std::move(text)};
}

clip::Result<void> DataControl::offer() {
  if (finished_) return std::unexpected(clip::Error{true, "KWin ended this program's clipboard device"});
  // A request still waiting is answered (with nothing) before the offer changes.
  (void)answer("");
  drop_source();
  source_ = zwlr_data_control_manager_v1_create_data_source(manager_);
  zwlr_data_control_source_v1_add_listener(source_, &kSource, this);
  for (const char* mime : kTextTypes) zwlr_data_control_source_v1_offer(source_, mime);
  zwlr_data_control_device_v1_set_selection(device_, source_);
  return pump(true, kAnswer);
}

clip::Result<void> DataControl::clear() {
  (void)answer("");
  drop_source();
  if (!finished_) zwlr_data_control_device_v1_set_selection(device_, nullptr);
  return pump(true, kAnswer);
}

clip::Result<void> DataControl::release() {
  // What was asked by now is kept, to be answered; then the offer goes.
  if (auto r = pump(false, 0ms); !r) return r;
  drop_source();
  return pump(true, kAnswer);
}

int DataControl::answer(std::string_view text) {
  (void)pump(false, 0ms);
  int answered = 0;
  for (int fd : std::exchange(pending_, {})) {
    // An asker that stops reading cannot hold the command: the text goes within a deadline.
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    const auto deadline = Clock::now() + kAsker;
    for (std::size_t at = 0; at < text.size();) {
      const ssize_t n = ::write(fd, text.data() + at, text.size() - at);
      if (n > 0) {
        at += static_cast<std::size_t>(n);
      } else if (n < 0 && (errno == EAGAIN || errno == EINTR) && Clock::now() < deadline) {
        pollfd p{fd, POLLOUT, 0};
        (void)::poll(&p, 1, 10);
      } else {
        break;
      }
    }
    ::close(fd);
    ++answered;
  }
  return answered;
}

std::string DataControl::failure_text() const {
  const int err = wl_display_get_error(display_);
  if (err == EPROTO) {
    const wl_interface* iface = nullptr;
    std::uint32_t id = 0;
    const std::uint32_t code = wl_display_get_protocol_error(display_, &iface, &id);
    return std::string("KWin raised a protocol error on the clipboard (") + (iface ? iface->name : "?") + " " +
           std::to_string(code) + ")";
  }
  return "the clipboard's connection to KWin failed: " + support::os_error_text(err);
}

clip::Result<void> DataControl::pump(bool round_trip, std::chrono::milliseconds timeout) {
  bool done = !round_trip;
  wl_callback* cb = nullptr;
  if (round_trip) {
    cb = wl_display_sync(display_);
    wl_callback_add_listener(cb, &kCallback, &done);
  }
  const auto deadline = Clock::now() + timeout;
  auto finish = [&](clip::Result<void> r) {
    if (cb) wl_callback_destroy(cb);
    return r;
  };
  for (;;) {
    if (wl_display_dispatch_pending(display_) < 0) return finish(std::unexpected(clip::Error{true, failure_text()}));
    while (wl_display_prepare_read(display_) != 0) {
      if (wl_display_dispatch_pending(display_) < 0) return finish(std::unexpected(clip::Error{true, failure_text()}));
    }
    // Send what is queued, waiting (bounded) while the socket is full.
    while (wl_display_flush(display_) < 0) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      pollfd out{wl_display_get_fd(display_), POLLOUT, 0};
      if (errno != EAGAIN || ::poll(&out, 1, static_cast<int>(std::max<long>(left.count(), 0))) <= 0) {
        wl_display_cancel_read(display_);
        return finish(std::unexpected(errno == EAGAIN ? failed("KWin did not take the clipboard's requests in time")
                                                      : clip::Error{true, failure_text()}));
      }
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    pollfd p{wl_display_get_fd(display_), POLLIN, 0};
    const int n = ::poll(&p, 1, done ? 0 : static_cast<int>(std::max<long>(left.count(), 0)));
    if (n <= 0) {
      wl_display_cancel_read(display_);
      if (n < 0 && errno == EINTR) continue;
      if (done) return finish({});
      return finish(std::unexpected(failed("KWin did not answer for the clipboard within " +
                                           std::to_string(timeout.count()) + " ms")));
    }
    if (wl_display_read_events(display_) < 0) return finish(std::unexpected(clip::Error{true, failure_text()}));
    if (wl_display_dispatch_pending(display_) < 0) return finish(std::unexpected(clip::Error{true, failure_text()}));
    if (done) return finish({});
  }
}

}  // namespace kelto::lin_quorl::kde
