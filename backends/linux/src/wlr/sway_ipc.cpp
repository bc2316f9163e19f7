#include "wlr/sway_ipc.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>

#include "wlr/connection.hpp"

namespace kelto::lin_quorl::wlr {
namespace {

constexpr std::uint32_t kRunCommand = 0, kGetTree = 4;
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

// One request and its answer, in the i3 IPC framing: "i3-ipc", length, type, payload.
Result<std::string> ask(const std::string& socket, std::uint32_t type, const std::string& payload) {
  Fd s{::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0)};
  if (s.fd < 0) return std::unexpected(fail(std::string("socket: ") + std::strerror(errno)));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (socket.size() >= sizeof addr.sun_path) return std::unexpected(fail("SWAYSOCK is too long"));
  std::memcpy(addr.sun_path, socket.c_str(), socket.size() + 1);
  if (::connect(s.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0 && errno != EINPROGRESS)
    return std::unexpected(unavailable("cannot connect to sway's IPC socket " + socket + ": " + std::strerror(errno)));
  auto deadline = std::chrono::steady_clock::now() + kAnswerTimeout;
  std::string msg = "i3-ipc";
  auto len = static_cast<std::uint32_t>(payload.size());
  msg.append(reinterpret_cast<const char*>(&len), 4);
  msg.append(reinterpret_cast<const char*>(&type), 4);
  msg += payload;
  if (auto r = io(s.fd, msg.data(), msg.size(), true, deadline); !r) return std::unexpected(r.error());
  char header[14];
  if (auto r = io(s.fd, header, sizeof header, false, deadline); !r) return std::unexpected(r.error());
  if (std::memcmp(header, "i3-ipc", 6) != 0) return std::unexpected(fail("sway's IPC socket answered something else"));
  std::uint32_t reply_len = 0;
  std::memcpy(&reply_len, header + 6, 4);
  if (reply_len > kMaxReply) return std::unexpected(fail("sway's IPC answer is too large"));
  std::string reply(reply_len, '\0');
  if (auto r = io(s.fd, reply.data(), reply.size(), false, deadline); !r) return std::unexpected(r.error());
  return reply;
}

Rect rect_of(const nlohmann::json& r) {
  return {r.value("x", 0), r.value("y", 0), r.value("width", 0), r.value("height", 0)};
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

Error ids_need_sway() {
  return usage(
      "window ids need sway's IPC socket (SWAYSOCK is not set): the window list protocol gives no id that "
      "outlives a call; use --title or --class");
}

}  // namespace kelto::lin_quorl::wlr
