/*
 * Talks to sway over its IPC socket: each request is framed by `send_request()`, its reply is read
 * by `read_answer()`, and both move their bytes through `io()` under one shared deadline. The free
 * functions for windows open a connection for each request through `ask()`, while `SwayIpc` keeps
 * one open for several. Replies are parsed as JSON and checked for shape before values are taken
 * from them. `SwayPointer` builds on `SwayIpc::run()`, turning layout points and buttons into seat
 * commands and using the count of commands that succeeded to tell whether a button may still be
 * down.
 */
#include "wlr/sway_ipc.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string_view>

#include "support/json.hpp"
#include "wlr/connection.hpp"

namespace kelto::lin_quorl::wlr {
namespace {

// Request types, written into the type field of the message header.
constexpr std::uint32_t kRunCommand = 0, kGetOutputs = 3, kGetTree = 4, kGetSeats = 101;
// A tree of a few hundred windows is well under this; anything larger is not sway's answer.
constexpr std::uint32_t kMaxReply = 16u << 20;

// A connected socket, closed when dropped.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Transfers exactly `size` bytes or fails. The deadline is a fixed point in time, so a peer that
// sends a few bytes at a time cannot extend it. A size of 0 succeeds at once, which is how an
// empty payload is read.
Result<void> io(int fd, char* data, std::size_t size, bool writing, std::chrono::steady_clock::time_point deadline) {
  std::size_t done = 0;
  while (done < size) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::unexpected(fail("sway's IPC socket did not answer in time"));
    pollfd p{fd, static_cast<short>(writing ? POLLOUT : POLLIN), 0};
    // A timeout or an interrupted wait goes back to the top, where the deadline decides whether to
    // go on.
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    // MSG_NOSIGNAL makes a write to a closed socket return an error; without it SIGPIPE would by
    // default end the process. Either call may move fewer bytes than asked, hence the offset by
    // `done`.
    ssize_t n = writing ? ::send(fd, data + done, size - done, MSG_NOSIGNAL) : ::recv(fd, data + done, size - done, 0);
    // On a non-blocking socket EAGAIN only means that nothing could be moved yet, so it is no
    // failure.
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return std::unexpected(fail(std::string("sway's IPC socket: ") + (n == 0 ? "closed" : std::strerror(errno))));
    done += static_cast<std::size_t>(n);
  }
  return {};
}

// One request, in the i3 IPC framing: "i3-ipc", length, type, payload.
Result<void> send_request(int fd, std::uint32_t type, const std::string& payload,
                          std::chrono::steady_clock::time_point deadline) {
  // The header takes 14 bytes: 6 of magic, then length and type with 4 each in the machine's own
  // byte order. The length counts the payload alone, so a 20-byte payload makes a 34-byte message.
  std::string msg = "i3-ipc";
  auto len = static_cast<std::uint32_t>(payload.size());
  msg.append(reinterpret_cast<const char*>(&len), 4);
  msg.append(reinterpret_cast<const char*>(&type), 4);
  msg += payload;
  return io(fd, msg.data(), msg.size(), true, deadline);
}

Result<std::string> read_answer(int fd, std::chrono::steady_clock::time_point deadline) {
  char header[14];
  if (auto r = io(fd, header, sizeof header, false, deadline); !r) return std::unexpected(r.error());
  if (std::memcmp(header, "i3-ipc", 6) != 0) return std::unexpected(fail("sway's IPC socket answered something else"));
  std::uint32_t reply_len = 0;
  // The length sits at bytes 6 to 9. The type that follows is not compared with the request, so
  // callers must read answers in the order they asked.
  std::memcpy(&reply_len, header + 6, 4);
  // Checked before the allocation below, which takes its size from the reply.
  if (reply_len > kMaxReply) return std::unexpected(fail("sway's IPC answer is too large"));
  std::string reply(reply_len, '\0');
  if (auto r = io(fd, reply.data(), reply.size(), false, deadline); !r) return std::unexpected(r.error());
  return reply;
}

// Returns a bare descriptor that the caller must close: `ask()` wraps it in `Fd`, `SwayIpc` closes
// it in its destructor. It is non-blocking so that the waiting happens in `io()`, under the
// deadline.
Result<int> connect_to(const std::string& socket) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return std::unexpected(fail(std::string("socket: ") + std::strerror(errno)));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // `>=` keeps room for the terminating zero that the copy below includes. With Linux's 108-byte
  // `sun_path`, a path of 107 bytes is the longest that fits.
  if (socket.size() >= sizeof addr.sun_path) {
    ::close(fd);
    return std::unexpected(fail("SWAYSOCK is too long"));
  }
  std::memcpy(addr.sun_path, socket.c_str(), socket.size() + 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0 && errno != EINPROGRESS) {
    // The message is built before the close, which may overwrite `errno`.
    auto e = unavailable("cannot connect to sway's IPC socket " + socket + ": " + std::strerror(errno));
    ::close(fd);
    return std::unexpected(e);
  }
  return fd;
}

// One request and its answer on a connection of its own.
Result<std::string> ask(const std::string& socket, std::uint32_t type, const std::string& payload) {
  auto fd = connect_to(socket);
  if (!fd) return std::unexpected(fd.error());
  Fd s{*fd};
  // One deadline covers both sending and reading; time spent on the first is lost to the second.
  auto deadline = std::chrono::steady_clock::now() + kAnswerTimeout;
  if (auto r = send_request(s.fd, type, payload, deadline); !r) return std::unexpected(r.error());
  return read_answer(s.fd, deadline);
}

namespace json = support::json;

// sway's answer as a document; none when it is not JSON.
std::optional<json::Document> read_json(std::string text) {
  auto doc = json::parse_owned(std::move(text));
  if (!doc) return std::nullopt;
  return std::move(*doc);
}

// The member `key` of an object; none for anything else.
std::optional<json::Value> member(const json::Value& v, std::string_view key) {
  if (!v.is_object()) return std::nullopt;
  return v.find(key);
}

// Whether `v` is the member `true`.
bool is_true(const std::optional<json::Value>& v) { return v && v->kind() == json::Value::Kind::Bool && v->boolean(); }

// A coordinate or size from sway's answer, held to a range in which sums of a few of them cannot
// overflow; anything but a whole number is 0.
int coordinate(const json::Value& r, const char* key) {
  constexpr long long kBound = 1LL << 24;
  const auto v = member(r, key);
  if (!v || v->kind() != json::Value::Kind::Number || !v->is_integer_lexeme()) return 0;
  // A whole number past 64 bits is past the bound too.
  const long long n = v->as_i64().value_or(v->raw().starts_with('-') ? -kBound : kBound);
  // Clamped before the cast, so the narrowing to `int` cannot change the value.
  return static_cast<int>(std::clamp(n, -kBound, kBound));
}

Rect rect_of(const json::Value& r) {
  return {coordinate(r, "x"), coordinate(r, "y"), coordinate(r, "width"), coordinate(r, "height")};
}

// The views under `node`; false when one of them is not as sway describes views.
bool collect(const json::Value& node, std::vector<SwayWindow>& out, int depth) {
  // Bounds the recursion: nodes nested deeper than 64 levels are left out without failing the
  // whole tree.
  if (depth > 64 || !node.is_object()) return true;
  // Views are the nodes with a process: containers and workspaces have none.
  const auto pid = member(node, "pid");
  if (pid && pid->kind() == json::Value::Kind::Number && pid->is_integer_lexeme()) {
    SwayWindow w;
    const auto p = pid->as_i64();
    // The upper limit is the largest 32-bit `int`, so the cast below keeps the value.
    if (!p || *p < 0 || *p > 0x7fffffff) return false;
    w.pid = static_cast<int>(*p);
    if (const auto id = member(node, "id")) {
      const auto v = id->kind() == json::Value::Kind::Number ? id->as_i64() : std::nullopt;
      // An id that is present but not a 64-bit whole number rejects the tree, as `sway_focus()`
      // would have to address the window by it.
      if (!v) return false;
      w.id = *v;
    }
    // A name or `app_id` that is missing or null leaves the string empty, and the window is still
    // listed.
    if (const auto name = member(node, "name"); name && name->is_string()) w.title = name->text();
    if (const auto app = member(node, "app_id"); app && app->is_string()) w.app_id = app->text();
    if (const auto focused = member(node, "focused")) {
      if (focused->kind() != json::Value::Kind::Bool) return false;
      w.focused = focused->boolean();
    }
    const auto rect = member(node, "rect");
    const Rect outer = rect ? rect_of(*rect) : Rect{};
    const auto window_rect = member(node, "window_rect");
    const Rect inner = window_rect ? rect_of(*window_rect) : Rect{0, 0, outer.width, outer.height};
    // `window_rect` is relative to `rect`. A `rect` at (100, 50) with a `window_rect` at (2, 20)
    // sized 796x578 gives content at (102, 70) of that size; without a `window_rect` the whole
    // outer box counts.
    w.rect = {outer.x + inner.x, outer.y + inner.y, inner.width, inner.height};
    out.push_back(std::move(w));
  }
  // Floating windows are in a list of their own, so both have to be walked. A node's own entry
  // comes before its children's.
  for (const char* key : {"nodes", "floating_nodes"}) {
    if (const auto children = member(node, key); children && children->is_array()) {
      for (const auto child : children->items()) {
        if (!collect(child, out, depth + 1)) return false;
      }
    }
  }
  return true;
}

}  // namespace

std::optional<std::string> sway_socket() {
  const char* s = std::getenv("SWAYSOCK");
  // A variable set to nothing counts as unset.
  if (!s || !*s) return std::nullopt;
  return std::string(s);
}

Result<std::vector<SwayWindow>> sway_windows(const std::string& socket) {
  auto reply = ask(socket, kGetTree, "");
  if (!reply) return std::unexpected(reply.error());
  const auto tree = read_json(std::move(*reply));
  if (!tree) return std::unexpected(fail("sway's window tree is not JSON"));
  std::vector<SwayWindow> out;
  if (!collect(*tree, out, 0)) return std::unexpected(fail("sway's window tree is not as expected"));
  return out;
}

Result<void> sway_focus(const std::string& socket, long long id) {
  // The id becomes a criterion, for example "[con_id=12] focus" for 12. Success is read from the
  // first entry of the reply array.
  auto reply = ask(socket, kRunCommand, "[con_id=" + std::to_string(id) + "] focus");
  if (!reply) return std::unexpected(reply.error());
  const auto answer = read_json(std::move(*reply));
  if (answer && answer->is_array() && !answer->items().empty() && is_true(member(*answer->items().begin(), "success")))
    return {};
  return std::unexpected(fail("no window has the id " + std::to_string(id)));
}

Result<std::unique_ptr<SwayIpc>> SwayIpc::open(const std::string& socket) {
  auto fd = connect_to(socket);
  if (!fd) return std::unexpected(fd.error());
  ucred cred{};
  socklen_t len = sizeof cred;
  // A failed lookup gives 0, which never equals a real process's id when the caller compares the
  // two.
  const pid_t peer = ::getsockopt(*fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 ? cred.pid : 0;
  return std::unique_ptr<SwayIpc>(new SwayIpc(*fd, peer));
}

std::unique_ptr<SwayIpc> SwayIpc::adopt(int fd, pid_t peer) {
  return std::unique_ptr<SwayIpc>(new SwayIpc(fd, peer));
}

SwayIpc::~SwayIpc() { ::close(fd_); }

Result<SwayIpc::Seat> SwayIpc::seat() {
  // Both questions at once: sway answers them in order.
  auto deadline = std::chrono::steady_clock::now() + kAnswerTimeout;
  if (auto r = send_request(fd_, kGetSeats, "", deadline); !r) return std::unexpected(r.error());
  if (auto r = send_request(fd_, kGetOutputs, "", deadline); !r) return std::unexpected(r.error());
  auto seats_text = read_answer(fd_, deadline);
  if (!seats_text) return std::unexpected(seats_text.error());
  auto outputs_text = read_answer(fd_, deadline);
  if (!outputs_text) return std::unexpected(outputs_text.error());
  const auto seats = read_json(std::move(*seats_text));
  const auto outputs = read_json(std::move(*outputs_text));
  if (!seats || !outputs || !seats->is_array() || !outputs->is_array()) {
    return std::unexpected(fail("sway's seats or outputs are not as expected"));
  }
  Seat out;
  // "seat -" is whichever seat sway last used: every seat must have a pointer.
  out.pointer = !seats->items().empty();
  for (const auto seat : seats->items()) {
    const auto caps = member(seat, "capabilities");
    // Capabilities that are missing or not a number count as 0, which means no pointer.
    const auto bits = caps && caps->kind() == json::Value::Kind::Number ? caps->as_u64() : std::nullopt;
    if ((bits.value_or(0) & 1u) == 0) out.pointer = false;  // WL_SEAT_CAPABILITY_POINTER
  }
  bool any = false;
  int x1 = 0, y1 = 0, x2 = 0, y2 = 0;
  for (const auto o : outputs->items()) {
    const auto rect = member(o, "rect");
    if (!is_true(member(o, "active")) || !rect) continue;
    const Rect r = rect_of(*rect);
    if (r.width <= 0 || r.height <= 0) continue;
    // `any` lets the first usable output set the box, so a layout that starts at x = 1920 is not
    // stretched back to 0. Outputs of 1920x1080 at (0, 0) and 1280x1024 at (1920, 0) give a box of
    // 3200x1080.
    x1 = any ? std::min(x1, r.x) : r.x;
    y1 = any ? std::min(y1, r.y) : r.y;
    x2 = any ? std::max(x2, r.x + r.width) : r.x + r.width;
    y2 = any ? std::max(y2, r.y + r.height) : r.y + r.height;
    any = true;
  }
  if (!any) return std::unexpected(fail("sway has no active output"));
  out.layout = {x1, y1, x2 - x1, y2 - y1};
  return out;
}

Result<SwayIpc::Ran> SwayIpc::run(const std::vector<std::string>& commands) {
  std::string payload;
  // Each entry must be a single command, because the number of successes is compared with the
  // number of entries below.
  for (const auto& c : commands) payload += (payload.empty() ? "" : "; ") + c;
  auto deadline = std::chrono::steady_clock::now() + kAnswerTimeout;
  if (auto r = send_request(fd_, kRunCommand, payload, deadline); !r) return std::unexpected(r.error());
  auto text = read_answer(fd_, deadline);
  if (!text) return std::unexpected(text.error());
  const auto answer = read_json(std::move(*text));
  if (!answer || !answer->is_array()) return std::unexpected(fail("sway's answer to a command is not as expected"));
  Ran ran;
  for (const auto a : answer->items()) {
    if (is_true(member(a, "success"))) {
      ++ran.succeeded;
      continue;
    }
    const auto error = member(a, "error");
    // The fallback text keeps `error` non-empty, since callers recognise a failure by that alone.
    ran.error = error && error->is_string() ? error->text() : "a command failed";
    break;
  }
  // A reply with fewer results than commands, none of them failed, must not pass as complete.
  if (ran.error.empty() && ran.succeeded < commands.size()) ran.error = "sway ran only part of the commands";
  return ran;
}

namespace {

std::string sway_button(Button b) {
  switch (b) {
    case Button::Left: return "button1";
    case Button::Middle: return "button2";
    case Button::Right: return "button3";
  }
  return "button1";
}

}  // namespace

Result<void> SwayPointer::check(int x, int y) const {
  const Rect& l = layout_;
  // The right and bottom edges lie outside: in a layout 1920 wide from 0, x = 1919 passes and 1920
  // fails. The test is against the box around all active outputs, so a gap between them passes
  // too.
  if (x < l.x || y < l.y || x >= l.x + l.width || y >= l.y + l.height)
    return std::unexpected(usage("(" + std::to_string(x) + ", " + std::to_string(y) + ") is outside the output (" +
                                 std::to_string(l.width) + "x" + std::to_string(l.height) + ")"));
  return {};
}

// With a layout starting at (-1920, 0), the point (100, 50) becomes "seat - cursor set 2020 50".
std::string SwayPointer::set_command(int x, int y) const {
  // sway maps `set` onto the layout's box from its corner, as the virtual pointer's absolute
  // motion does.
  return "seat - cursor set " + std::to_string(x - layout_.x) + " " + std::to_string(y - layout_.y);
}

Result<void> SwayPointer::move(int x, int y) {
  // A point outside the box fails here, before anything is sent.
  if (auto r = check(x, y); !r) return r;
  auto ran = ipc_.run({set_command(x, y)});
  if (!ran) return std::unexpected(ran.error());
  if (!ran->error.empty()) return std::unexpected(fail("sway did not move the pointer: " + ran->error));
  return {};
}

Result<void> SwayPointer::click(std::optional<std::pair<int, int>> at, Button b, int count) {
  if (at) {
    if (auto r = check(at->first, at->second); !r) return r;
  }
  std::vector<std::string> commands;
  if (at) commands.push_back(set_command(at->first, at->second));
  // 1 when a motion leads the list, else 0; subtracting it leaves the presses and releases that
  // ran. For a double click at a point, 4 successes are the motion, press, release and press: 4 -
  // 1 = 3 is odd, so the button is down. With 3 successes the rest is 2, and it is up.
  const std::size_t first_press = commands.size();
  const std::string press = "seat - cursor press " + sway_button(b);
  const std::string release = "seat - cursor release " + sway_button(b);
  for (int i = 0; i < count; ++i) {
    commands.push_back(press);
    commands.push_back(release);
  }
  // Has to exist before the message is sent and last past the extra release below, so that a
  // signal cannot end the process in between.
  HoldSignals hold;
  auto ran = ipc_.run(commands);
  // sway stops at the first command that fails: a press it ran without its release (or an
  // answer that never came) is released now, before the signals held back arrive.
  const bool maybe_down = !ran || (ran->succeeded > first_press && (ran->succeeded - first_press) % 2 == 1);
  // The outcome is dropped so that the caller gets the error of the click itself.
  if (maybe_down) (void)ipc_.run({release});
  if (!ran) return std::unexpected(ran.error());
  if (!ran->error.empty()) return std::unexpected(fail("sway did not click: " + ran->error));
  return {};
}

Result<void> SwayPointer::button(std::optional<std::pair<int, int>> at, Button b, bool down) {
  if (at) {
    if (auto r = check(at->first, at->second); !r) return r;
  }
  std::vector<std::string> commands;
  // The motion goes first, so a point that sway refuses stops the message before the button
  // changes.
  if (at) commands.push_back(set_command(at->first, at->second));
  commands.push_back(std::string("seat - cursor ") + (down ? "press " : "release ") + sway_button(b));
  auto ran = ipc_.run(commands);
  if (!ran) return std::unexpected(ran.error());
  if (!ran->error.empty()) return std::unexpected(fail(std::string("sway did not ") + (down ? "press" : "release") +
                                                       " the button: " + ran->error));
  return {};
}

Error ids_need_sway() {
  return usage(
      "window ids need sway's IPC socket (SWAYSOCK is not set): the window list protocol gives no id that "
      "outlives a call; use --title or --class");
}

}  // namespace kelto::lin_quorl::wlr
