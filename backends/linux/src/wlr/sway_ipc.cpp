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
#include <nlohmann/json.hpp>

#include "wlr/connection.hpp"

namespace kelto::lin_quorl::wlr {
namespace {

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

Result<void> io(int fd, char* data, std::size_t size, bool writing, std::chrono::steady_clock::time_point deadline) {
  std::size_t done = 0;
  while (done < size) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::unexpected(fail("sway's IPC socket did not answer in time"));
    pollfd p{fd, static_cast<short>(writing ? POLLOUT : POLLIN), 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    ssize_t n = writing ? ::send(fd, data + done, size - done, MSG_NOSIGNAL) : ::recv(fd, data + done, size - done, 0);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return std::unexpected(fail(std::string("sway's IPC socket: ") + (n == 0 ? "closed" : std::strerror(errno))));
    done += static_cast<std::size_t>(n);
  }
  return {};
}

// One request, in the i3 IPC framing: "i3-ipc", length, type, payload.
Result<void> send_request(int fd, std::uint32_t type, const std::string& payload,
                          std::chrono::steady_clock::time_point deadline) {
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
  std::memcpy(&reply_len, header + 6, 4);
  if (reply_len > kMaxReply) return std::unexpected(fail("sway's IPC answer is too large"));
  std::string reply(reply_len, '\0');
  if (auto r = io(fd, reply.data(), reply.size(), false, deadline); !r) return std::unexpected(r.error());
  return reply;
}

Result<int> connect_to(const std::string& socket) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return std::unexpected(fail(std::string("socket: ") + std::strerror(errno)));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (socket.size() >= sizeof addr.sun_path) {
    ::close(fd);
    return std::unexpected(fail("SWAYSOCK is too long"));
  }
  std::memcpy(addr.sun_path, socket.c_str(), socket.size() + 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0 && errno != EINPROGRESS) {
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
  auto deadline = std::chrono::steady_clock::now() + kAnswerTimeout;
  if (auto r = send_request(s.fd, type, payload, deadline); !r) return std::unexpected(r.error());
  return read_answer(s.fd, deadline);
}

// A coordinate or size from sway's answer, held to a range in which sums of a few of them cannot
// overflow; anything but a number is 0.
int coordinate(const nlohmann::json& r, const char* key) {
  constexpr long long kBound = 1LL << 24;
  if (!r.is_object() || !r.contains(key) || !r[key].is_number()) return 0;
  const long long v = r[key].is_number_integer() ? r[key].get<long long>() : 0;
  return static_cast<int>(std::clamp(v, -kBound, kBound));
}

Rect rect_of(const nlohmann::json& r) {
  return {coordinate(r, "x"), coordinate(r, "y"), coordinate(r, "width"), coordinate(r, "height")};
}

void collect(const nlohmann::json& node, std::vector<SwayWindow>& out, int depth) {
  if (depth > 64 || !node.is_object()) return;
  // Views are the nodes with a process: containers and workspaces have none.
  if (node.contains("pid") && node["pid"].is_number_integer()) {
    SwayWindow w;
    w.id = node.value("id", 0LL);
    w.pid = node["pid"].get<int>();
    if (node.contains("name") && node["name"].is_string()) w.title = node["name"].get<std::string>();
    if (node.contains("app_id") && node["app_id"].is_string()) w.app_id = node["app_id"].get<std::string>();
    w.focused = node.value("focused", false);
    Rect outer = node.contains("rect") ? rect_of(node["rect"]) : Rect{};
    Rect inner = node.contains("window_rect") ? rect_of(node["window_rect"]) : Rect{0, 0, outer.width, outer.height};
    w.rect = {outer.x + inner.x, outer.y + inner.y, inner.width, inner.height};
    out.push_back(std::move(w));
  }
  for (const char* key : {"nodes", "floating_nodes"})
    if (node.contains(key) && node[key].is_array())
      for (const auto& child : node[key]) collect(child, out, depth + 1);
}

}  // namespace

std::optional<std::string> sway_socket() {
  const char* s = std::getenv("SWAYSOCK");
  if (!s || !*s) return std::nullopt;
  return std::string(s);
}

Result<std::vector<SwayWindow>> sway_windows(const std::string& socket) {
  auto reply = ask(socket, kGetTree, "");
  if (!reply) return std::unexpected(reply.error());
  auto tree = nlohmann::json::parse(*reply, nullptr, false);
  if (tree.is_discarded()) return std::unexpected(fail("sway's window tree is not JSON"));
  std::vector<SwayWindow> out;
  try {
    collect(tree, out, 0);
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(fail(std::string("sway's window tree is not as expected: ") + e.what()));
  }
  return out;
}

Result<void> sway_focus(const std::string& socket, long long id) {
  auto reply = ask(socket, kRunCommand, "[con_id=" + std::to_string(id) + "] focus");
  if (!reply) return std::unexpected(reply.error());
  auto answer = nlohmann::json::parse(*reply, nullptr, false);
  if (answer.is_array() && !answer.empty() && answer[0].is_object() && answer[0].contains("success") &&
      answer[0]["success"] == true)
    return {};
  return std::unexpected(fail("no window has the id " + std::to_string(id)));
}

Result<std::unique_ptr<SwayIpc>> SwayIpc::open(const std::string& socket) {
  auto fd = connect_to(socket);
  if (!fd) return std::unexpected(fd.error());
  ucred cred{};
  socklen_t len = sizeof cred;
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
  auto seats = nlohmann::json::parse(*seats_text, nullptr, false);
  auto outputs = nlohmann::json::parse(*outputs_text, nullptr, false);
  if (!seats.is_array() || !outputs.is_array()) return std::unexpected(fail("sway's seats or outputs are not as expected"));
  Seat out;
  try {
    // "seat -" is whichever seat sway last used: every seat must have a pointer.
    out.pointer = !seats.empty();
    for (const auto& s : seats) {
      const auto caps = s.is_object() ? s.value("capabilities", 0u) : 0u;
      if ((caps & 1u) == 0) out.pointer = false;  // WL_SEAT_CAPABILITY_POINTER
    }
    bool any = false;
    int x1 = 0, y1 = 0, x2 = 0, y2 = 0;
    for (const auto& o : outputs) {
      if (!o.is_object() || !o.value("active", false) || !o.contains("rect")) continue;
      const Rect r = rect_of(o["rect"]);
      if (r.width <= 0 || r.height <= 0) continue;
      x1 = any ? std::min(x1, r.x) : r.x;
      y1 = any ? std::min(y1, r.y) : r.y;
      x2 = any ? std::max(x2, r.x + r.width) : r.x + r.width;
      y2 = any ? std::max(y2, r.y + r.height) : r.y + r.height;
      any = true;
    }
    if (!any) return std::unexpected(fail("sway has no active output"));
    out.layout = {x1, y1, x2 - x1, y2 - y1};
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(fail(std::string("sway's seats or outputs are not as expected: ") + e.what()));
  }
  return out;
}

Result<SwayIpc::Ran> SwayIpc::run(const std::vector<std::string>& commands) {
  std::string payload;
  for (const auto& c : commands) payload += (payload.empty() ? "" : "; ") + c;
  auto deadline = std::chrono::steady_clock::now() + kAnswerTimeout;
  if (auto r = send_request(fd_, kRunCommand, payload, deadline); !r) return std::unexpected(r.error());
  auto text = read_answer(fd_, deadline);
  if (!text) return std::unexpected(text.error());
  auto answer = nlohmann::json::parse(*text, nullptr, false);
  if (!answer.is_array()) return std::unexpected(fail("sway's answer to a command is not as expected"));
  Ran ran;
  for (const auto& a : answer) {
    if (a.is_object() && a.contains("success") && a["success"] == true) {
      ++ran.succeeded;
      continue;
    }
    ran.error = a.is_object() && a.contains("error") && a["error"].is_string() ? a["error"].get<std::string>()
                                                                               : "a command failed";
    break;
  }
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
  if (x < l.x || y < l.y || x >= l.x + l.width || y >= l.y + l.height)
    return std::unexpected(usage("(" + std::to_string(x) + ", " + std::to_string(y) + ") is outside the output (" +
                                 std::to_string(l.width) + "x" + std::to_string(l.height) + ")"));
  return {};
}

std::string SwayPointer::set_command(int x, int y) const {
  // sway maps `set` onto the layout's box from its corner, as the virtual pointer's absolute
  // motion does.
  return "seat - cursor set " + std::to_string(x - layout_.x) + " " + std::to_string(y - layout_.y);
}

Result<void> SwayPointer::move(int x, int y) {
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
  const std::size_t first_press = commands.size();
  const std::string press = "seat - cursor press " + sway_button(b);
  const std::string release = "seat - cursor release " + sway_button(b);
  for (int i = 0; i < count; ++i) {
    commands.push_back(press);
    commands.push_back(release);
  }
  HoldSignals hold;
  auto ran = ipc_.run(commands);
  // sway stops at the first command that fails: a press it ran without its release (or an
  // answer that never came) is released now, before the signals held back arrive.
  const bool maybe_down = !ran || (ran->succeeded > first_press && (ran->succeeded - first_press) % 2 == 1);
  if (maybe_down) (void)ipc_.run({release});
  if (!ran) return std::unexpected(ran.error());
  if (!ran->error.empty()) return std::unexpected(fail("sway did not click: " + ran->error));
  return {};
}

Error ids_need_sway() {
  return usage(
      "window ids need sway's IPC socket (SWAYSOCK is not set): the window list protocol gives no id that "
      "outlives a call; use --title or --class");
}

}  // namespace kelto::lin_quorl::wlr
