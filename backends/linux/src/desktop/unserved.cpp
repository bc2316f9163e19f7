#include "desktop/unserved.hpp"

#include "support/text.hpp"

namespace kelto::lin_quorl::desktop {

namespace {

class Unserved final : public Desktop {
 public:
  Unserved(const SessionChoice& choice, WaylandProbe probe, std::string reason)
      : choice_(choice), probe_(std::move(probe)), reason_(std::move(reason)) {}

  Result<void> connect() override {
    if (choice_.type != SessionType::Wayland) return std::unexpected(unavailable(why()));
    if (!probe_.compositor) return std::unexpected(unavailable(unreachable()));
    return {};
  }

  SessionInfo info() const override {
    return {std::string(type_name(choice_.type)), choice_.display, probe_.name(choice_), "", -1};
  }

  std::vector<Check> checks() override {
    std::vector<Check> out;
    if (!probe_.compositor) {
      out.push_back({"display", "fail", unreachable()});
    } else {
      const std::string who = probe_.compositor->name.empty() ? std::string("a compositor") : probe_.compositor->name;
      out.push_back({"display", "ok", support::message_text(choice_.display) + " reachable (" +
                                          support::message_text(who) + ", pid " +
                                          std::to_string(probe_.compositor->pid) + ")"});
    }
    if (choice_.xwayland) {
      out.push_back({"xwayland", "warn", "DISPLAY " + support::message_quoted(*choice_.xwayland, '"') +
                                             " is this session's XWayland: it reaches only X11 clients, so it is not "
                                             "taken for the desktop"});
    }
    return out;
  }

  Result<void> can(Command) override { return std::unexpected(unavailable(why())); }
  // Names cannot be checked without a keymap; the command is refused after parsing anyway.
  std::optional<KeySym> keysym(std::string_view name) const override {
    if (name.empty()) return std::nullopt;
    return KeySym{0};
  }

  Result<Rect> screen() override { return std::unexpected(unavailable(why())); }
  Result<Point> cursor() override { return std::unexpected(unavailable(why())); }
  Result<void> move(Point) override { return std::unexpected(unavailable(why())); }
  Result<void> click(std::optional<Point>, Button, int) override { return std::unexpected(unavailable(why())); }
  Result<void> drag(Point, Point) override { return std::unexpected(unavailable(why())); }
  Result<void> type(std::u32string_view, std::chrono::milliseconds) override {
    return std::unexpected(unavailable(why()));
  }
  Result<void> press(const std::vector<std::vector<KeySym>>&) override { return std::unexpected(unavailable(why())); }
  Result<std::vector<WindowInfo>> windows() override { return std::unexpected(unavailable(why())); }
  Result<void> focus(const WindowQuery&) override { return std::unexpected(unavailable(why())); }
  Result<WindowInfo> wait(const WindowQuery&, std::chrono::milliseconds) override {
    return std::unexpected(unavailable(why()));
  }
  Result<Rect> window_area(const WindowQuery&) override { return std::unexpected(unavailable(why())); }
  Result<Shot> screenshot(Rect) override { return std::unexpected(unavailable(why())); }

 private:
  std::string unreachable() const {
    return "no Wayland compositor answers on " + support::message_quoted(choice_.display, '"') + " (from " +
           choice_.because + "): " + probe_.unreachable;
  }
  std::string why() const {
    if (!reason_.empty()) return reason_;
    const std::string name = probe_.name(choice_);
    return "no Wayland implementation for " +
           (name.empty() ? std::string("this compositor") : support::message_text(name)) +
           " yet (a Wayland session, from " + choice_.because +
           "; lin-quorl drives X11 sessions and wlroots compositors such as sway, and this one offers none of the "
           "wlroots protocols)";
  }

  SessionChoice choice_;
  WaylandProbe probe_;
  std::string reason_;
};

}  // namespace

std::unique_ptr<Desktop> make_unserved(const SessionChoice& choice, WaylandProbe probe, std::string reason) {
  return std::make_unique<Unserved>(choice, std::move(probe), std::move(reason));
}

}  // namespace kelto::lin_quorl::desktop
