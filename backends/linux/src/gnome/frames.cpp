#include "gnome/frames.hpp"

#include <cctype>
#include <utility>

#include "atspi/client.hpp"

namespace kelto::lin_quorl::gnome {

namespace {

Error error_of(const Failure& f) { return Error{f.status == Exit::Unavailable, f.text}; }

bool terminal_name(const std::string& app) {
  std::string lower;
  for (char c : app) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower.find("term") != std::string::npos || lower == "kgx" || lower.find("console") != std::string::npos;
}

}  // namespace

Result<std::vector<Frame>> list_frames(std::chrono::milliseconds deadline, std::string* left_out) {
  auto client = atspi::Client::open(deadline);
  if (!client) return std::unexpected(error_of(client.error()));
  auto apps = (*client)->apps();
  if (!apps) return std::unexpected(error_of(apps.error()));
  std::vector<Frame> out;
  for (const auto& app : *apps) {
    // The application and its top-level children: one level, so never its whole cache.
    auto nodes = (*client)->walk(app, {app.root}, 1, atspi::kName | atspi::kRole | atspi::kStates | atspi::kBox);
    if (!nodes && (*client)->is_left_out(app)) continue;
    if (!nodes) return std::unexpected(error_of(nodes.error()));
    for (std::size_t i = 1; i < nodes->size(); ++i) {
      const atspi::Node& n = (*nodes)[i];
      if (n.role != "frame" && n.role != "window" && n.role != "dialog") continue;
      Frame f;
      f.app = app.name;
      f.pid = app.pid > 0 ? app.pid : -1;
      f.title = n.name;
      f.terminal = terminal_name(app.name);
      f.active = n.has(atspi::Active);
      if (n.box) {
        f.x = n.box->x;
        f.y = n.box->y;
        f.width = n.box->width;
        f.height = n.box->height;
      }
      out.push_back(std::move(f));
    }
  }
  if (left_out) {
    left_out->clear();
    for (const auto& l : (*client)->left_out()) {
      *left_out += (left_out->empty() ? "" : "; ") + l.app.label() + ", which " + l.why;
    }
  }
  return out;
}

}  // namespace kelto::lin_quorl::gnome
