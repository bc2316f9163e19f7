#include "wlr/keyboard.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>
#include <wayland-client.h>
#include <xkbcommon/xkbcommon.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <thread>
#include <vector>

#include "virtual-keyboard-unstable-v1-client-protocol.h"
#include "wlr/pacing.hpp"

namespace kelto::lin_quorl::wlr {
namespace {

// The keymap in a sealed memory file, as the protocol hands it over: nobody can change it
// after the compositor has mapped it.
Result<int> sealed_file(const std::string& text) {
  int fd = memfd_create("kelto-keymap", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (fd < 0) return std::unexpected(fail(std::string("memfd_create: ") + std::strerror(errno)));
  std::size_t size = text.size() + 1;  // with its terminating NUL
  std::size_t done = 0;
  while (done < size) {
    ssize_t n = ::write(fd, text.c_str() + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      int e = errno;
      ::close(fd);
      return std::unexpected(fail(std::string("writing the keymap: ") + std::strerror(e)));
    }
    done += static_cast<std::size_t>(n);
  }
  if (fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) < 0) {
    int e = errno;
    ::close(fd);
    return std::unexpected(fail(std::string("sealing the keymap: ") + std::strerror(e)));
  }
  return fd;
}

// Within a burst of a long text the requests go out every so many characters, well within
// what the connection's buffer holds.
constexpr std::size_t kFlushChars = 16;

}  // namespace

Result<std::unique_ptr<VirtualKeyboard>> VirtualKeyboard::create(Connection& connection) {
  if (!connection.keyboard_manager())
    return std::unexpected(unavailable("the compositor offers no virtual keyboard (zwp_virtual_keyboard_manager_v1)"));
  auto* kb = zwp_virtual_keyboard_manager_v1_create_virtual_keyboard(connection.keyboard_manager(), connection.seat());
  std::unique_ptr<VirtualKeyboard> k(new VirtualKeyboard(connection, kb));
  k->context_ = xkb_context_new(static_cast<xkb_context_flags>(XKB_CONTEXT_NO_DEFAULT_INCLUDES | XKB_CONTEXT_NO_ENVIRONMENT_NAMES));
  if (!k->context_) return std::unexpected(fail("cannot create an xkb context"));
  // A keyboard is complete once it has a keymap: the usual keys until the text needs more.
  auto usual = Keymap::build({});
  if (!usual) return std::unexpected(usual.error());
  if (auto r = k->use(*usual); !r) return std::unexpected(r.error());
  if (auto r = connection.settle_new_device(WL_SEAT_CAPABILITY_KEYBOARD); !r) return std::unexpected(r.error());
  return k;
}

VirtualKeyboard::VirtualKeyboard(Connection& connection, zwp_virtual_keyboard_v1* keyboard)
    : connection_(connection), keyboard_(keyboard) {}

VirtualKeyboard::~VirtualKeyboard() {
  {
    HoldSignals hold;
    release_all();
    // Nothing is down now: the device may go with the connection, unread or not.
    zwp_virtual_keyboard_v1_destroy(keyboard_);
    (void)connection_.flush();
  }
  if (state_) xkb_state_unref(state_);
  if (keymap_) xkb_keymap_unref(keymap_);
  if (context_) xkb_context_unref(context_);
}

Result<void> VirtualKeyboard::use(const Keymap& map) {
  if (map.text() == keymap_text_) return {};
  // Compiled here first: a keymap the compositor would refuse is our fault, and the local
  // state gives the modifiers to send with each key.
  xkb_keymap* compiled =
      xkb_keymap_new_from_string(context_, map.text().c_str(), XKB_KEYMAP_FORMAT_TEXT_V1, XKB_KEYMAP_COMPILE_NO_FLAGS);
  if (!compiled) return std::unexpected(fail("the keymap does not compile"));
  auto fd = sealed_file(map.text());
  if (!fd) {
    xkb_keymap_unref(compiled);
    return std::unexpected(fd.error());
  }
  zwp_virtual_keyboard_v1_keymap(keyboard_, WL_KEYBOARD_KEYMAP_FORMAT_XKB_V1, *fd,
                                 static_cast<std::uint32_t>(map.text().size() + 1));
  ::close(*fd);
  if (state_) xkb_state_unref(state_);
  if (keymap_) xkb_keymap_unref(keymap_);
  keymap_ = compiled;
  state_ = xkb_state_new(keymap_);
  keymap_text_ = map.text();
  // The first key must not arrive before the compositor has taken the keymap: the round trip
  // waits until it has. The empty modifiers report makes the keyboard the seat's active one at
  // once, so that the focused client has our keymap before our first key, not with it. (A seat
  // that had no keyboard at all needs more: see Connection::settle_new_device.)
  zwp_virtual_keyboard_v1_modifiers(keyboard_, 0, 0, 0, 0);
  return connection_.sync();
}

void VirtualKeyboard::send(std::uint32_t key, bool down) {
  zwp_virtual_keyboard_v1_key(keyboard_, now_ms(), key,
                              down ? WL_KEYBOARD_KEY_STATE_PRESSED : WL_KEYBOARD_KEY_STATE_RELEASED);
  if (down) down_.insert(key);
  else down_.erase(key);
  auto changed = xkb_state_update_key(state_, key + 8, down ? XKB_KEY_DOWN : XKB_KEY_UP);
  if (changed & (XKB_STATE_MODS_DEPRESSED | XKB_STATE_MODS_LATCHED | XKB_STATE_MODS_LOCKED | XKB_STATE_LAYOUT_EFFECTIVE)) {
    zwp_virtual_keyboard_v1_modifiers(keyboard_, xkb_state_serialize_mods(state_, XKB_STATE_MODS_DEPRESSED),
                                      xkb_state_serialize_mods(state_, XKB_STATE_MODS_LATCHED),
                                      xkb_state_serialize_mods(state_, XKB_STATE_MODS_LOCKED),
                                      xkb_state_serialize_layout(state_, XKB_STATE_LAYOUT_EFFECTIVE));
  }
}

void VirtualKeyboard::release_all() {
  if (!state_ || down_.empty()) return;
  // Keys first, modifiers last, as a hand would.
  std::vector<std::uint32_t> keys(down_.begin(), down_.end());
  std::stable_partition(keys.begin(), keys.end(), [](std::uint32_t k) {
    return k != kKeyShift && k != kKeyControl && k != kKeyAlt && k != kKeySuper && k != kKeyAltGr;
  });
  for (auto k : keys) send(k, false);
  // A round trip, not just a flush: a compositor that sees the connection close drops what it
  // has not read yet, and a release it never reads leaves the device down for every client.
  (void)connection_.sync();
}

void VirtualKeyboard::tap(Stroke s, const std::vector<std::uint32_t>& modifiers) {
  std::vector<std::uint32_t> mods = modifiers;
  if (s.shift && std::find(mods.begin(), mods.end(), kKeyShift) == mods.end()) mods.push_back(kKeyShift);
  for (auto m : mods) send(m, true);
  send(s.key, true);
  send(s.key, false);
  for (auto it = mods.rbegin(); it != mods.rend(); ++it) send(*it, false);
}

Result<void> VirtualKeyboard::type(std::string_view text, std::chrono::milliseconds pause) {
  auto chars = decode_utf8(text);
  if (!chars) return std::unexpected(chars.error());
  auto runs = plan_runs(*chars);
  if (!runs) return std::unexpected(runs.error());
  HoldSignals hold;
  ReadPacer pacer(wl_display_get_fd(connection_.display()), chars->size());
  Result<void> result;
  std::size_t typed = 0;
  for (const auto& run : *runs) {
    auto map = Keymap::build(run.extra);
    if (!map) return std::unexpected(map.error());
    if (result = use(*map); !result) break;
    for (char32_t c : run.text) {
      if (hold.pending()) {
        result = std::unexpected(fail("interrupted by a signal"));
        break;
      }
      if (typed % kBurstChars == 0) pacer.before_burst();
      tap(*map->stroke(*keysym_for(c)), {});
      ++typed;
      // With a pause, each character is handled before the pause; without, every kFlushChars
      // go out together. Either way a burst ends in a round trip, then the pacer's look.
      const bool burst_ends = typed % kBurstChars == 0 || typed == chars->size();
      if (pause.count() > 0 || burst_ends) {
        if (result = connection_.sync(); !result) break;
      } else if (typed % kFlushChars == 0 && !(result = connection_.flush())) {
        break;
      }
      if (burst_ends && !(result = pacer.after_burst(typed, typed == chars->size(), [&] { return hold.pending(); })))
        break;
      if (pause.count() > 0) std::this_thread::sleep_for(pause);
    }
    if (!result) break;
  }
  release_all();
  if (result) result = connection_.sync();
  return result;
}

Result<void> VirtualKeyboard::key(std::string_view combo_text) {
  auto combo = parse_combo(combo_text);
  if (!combo) return std::unexpected(combo.error());
  std::vector<xkb_keysym_t> extra;
  if (!usual_stroke(combo->key)) extra.push_back(combo->key);
  auto map = Keymap::build(extra);
  if (!map) return std::unexpected(map.error());
  HoldSignals hold;
  auto result = use(*map);
  if (result) tap(*map->stroke(combo->key), combo->modifiers);
  release_all();
  if (result) result = connection_.sync();
  return result;
}

Result<void> VirtualKeyboard::hold(std::string_view combo_text, std::chrono::milliseconds duration) {
  auto combo = parse_combo(combo_text);
  if (!combo) return std::unexpected(combo.error());
  std::vector<xkb_keysym_t> extra;
  if (!usual_stroke(combo->key)) extra.push_back(combo->key);
  auto map = Keymap::build(extra);
  if (!map) return std::unexpected(map.error());
  HoldSignals hold;
  auto result = use(*map);
  if (result) {
    const Stroke s = *map->stroke(combo->key);
    std::vector<std::uint32_t> keys = combo->modifiers;
    if (s.shift && std::find(keys.begin(), keys.end(), kKeyShift) == keys.end()) keys.push_back(kKeyShift);
    keys.push_back(s.key);
    for (auto k : keys) send(k, true);
    result = connection_.sync();
    // The hold passes in short steps, so that a signal that ends the process is seen soon.
    const auto until = std::chrono::steady_clock::now() + duration;
    while (result && std::chrono::steady_clock::now() < until) {
      if (hold.pending()) {
        result = std::unexpected(fail("interrupted by a signal: the keys were released early"));
        break;
      }
      std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
          std::chrono::milliseconds(10), until - std::chrono::steady_clock::now()));
    }
    // In reverse: the key, then its modifiers.
    for (auto it = keys.rbegin(); it != keys.rend(); ++it) send(*it, false);
  }
  release_all();
  if (auto r = connection_.sync(); result && !r) result = r;
  return result;
}

Result<void> VirtualKeyboard::press_modifiers(const std::vector<std::uint32_t>& codes) {
  HoldSignals hold;
  for (auto k : codes) {
    if (!down_.contains(k)) send(k, true);
  }
  return connection_.sync();
}

Result<void> VirtualKeyboard::release() {
  HoldSignals hold;
  release_all();
  return connection_.sync();
}

}  // namespace kelto::lin_quorl::wlr
