/*
 * Answers the screen, move and click commands, and single button presses and releases, over sway's
 * IPC socket, and passes other work to `elsewhere_`. `connect()` has to succeed first, because it
 * fills the `seat_` that `screen()`, `move()`, `click()` and `button()` dereference. Those methods
 * take the layout or the pointer from the seat and convert its errors with `failure()` and
 * `seam()`. A null pointer from the seat is no error: it means the pointer commands cannot be
 * used, and the run is handed over before any of them is sent.
 */
#include "wlr/sway_desktop.hpp"

#include "wlr/seam.hpp"
#include "wlr/sway_seat.hpp"

namespace kelto::lin_quorl::wlr {

namespace {

namespace d = desktop;

class SwayDesktop final : public d::Desktop {
 public:
  SwayDesktop(const d::SessionChoice& choice, const d::WaylandProbe& probe, Failure (*elsewhere)())
      : choice_(choice), probe_(probe), elsewhere_(elsewhere) {}

  lin_quorl::Result<void> connect() override {
    seat_ = SwaySeat::attach(probe_);
    if (!seat_) return away();
    return {};
  }

  d::SessionInfo info() const override { return {"wayland", choice_.display, "wlroots", probe_.name(choice_), -1}; }

  // `elsewhere_` returns only when the handover failed, so the check is a failure by definition
  // and its text is the reason.
  std::vector<d::Check> checks() override { return {{"display", "fail", elsewhere_().text}}; }

  lin_quorl::Result<void> can(d::Command cmd) override {
    // Commands listed here stay in this process; any other is handed over at this point, before
    // its own method is called.
    if (cmd == d::Command::Screen || cmd == d::Command::Move || cmd == d::Command::Click) return {};
    return away();
  }

  // Key names are not read here: a command that names keys goes elsewhere once it is parsed.
  std::optional<d::KeySym> keysym(std::string_view name) const override {
    if (name.empty()) return std::nullopt;
    return d::KeySym{0};
  }

  lin_quorl::Result<d::Rect> screen() override {
    // The seat keeps this answer, so a later `pointer()` call uses the same layout without asking
    // sway again.
    auto s = seat_->seat();
    if (!s) return std::unexpected(failure(s.error()));
    return d::Rect{s->layout.x, s->layout.y, s->layout.width, s->layout.height};
  }

  lin_quorl::Result<void> move(d::Point to) override {
    // With a button left down, the motion must reach the client: the virtual pointer's.
    if (seat_->button_held()) return away();
    auto p = seat_->pointer();
    if (!p) return std::unexpected(failure(p.error()));
    if (!*p) return away();
    return seam((*p)->move(to.x, to.y));
  }

  lin_quorl::Result<void> click(std::optional<d::Point> at, d::Button button, int count) override {
    // Wheel buttons have to leave here, since the mapping below turns whatever is not right or
    // middle into the left button.
    if (button == d::Button::WheelUp || button == d::Button::WheelDown) return away();
    auto p = seat_->pointer();
    if (!p) return std::unexpected(failure(p.error()));
    if (!*p) return away();
    const Button b = button == d::Button::Right ? Button::Right : button == d::Button::Middle ? Button::Middle : Button::Left;
    std::optional<std::pair<int, int>> where;
    // Without a point, `where` stays empty and the click lands where the pointer already is.
    if (at) where = std::pair{at->x, at->y};
    return seam((*p)->click(where, b, count));
  }

  lin_quorl::Result<void> button(std::optional<d::Point> at, d::Button button, bool down) override {
    auto p = seat_->pointer();
    if (!p) return std::unexpected(failure(p.error()));
    if (!*p) return away();
    // A release at a point moves there first through the virtual pointer (see move()).
    if (!down && at) return away();
    const Button b = button == d::Button::Right ? Button::Right : button == d::Button::Middle ? Button::Middle : Button::Left;
    std::optional<std::pair<int, int>> where;
    if (at) where = std::pair{at->x, at->y};
    auto r = seam((*p)->button(where, b, down));
    // Recorded only after sway accepted the command. The mark outlives this process, and `move()`
    // in a later run reads it to decide whether to hand over.
    if (r) seat_->mark_button_held(down);
    return r;
  }
  // Held keys need the virtual keyboard.
  lin_quorl::Result<void> click_holding(const std::vector<d::KeySym>&, std::optional<d::Point>, d::Button,
                                        int) override {
    return away();
  }

  lin_quorl::Result<d::Point> cursor() override { return away(); }
  lin_quorl::Result<void> drag(d::Point, d::Point) override { return away(); }
  lin_quorl::Result<void> type(std::u32string_view, std::chrono::milliseconds) override { return away(); }
  lin_quorl::Result<void> press(const std::vector<std::vector<d::KeySym>>&) override { return away(); }
  lin_quorl::Result<std::vector<d::WindowInfo>> windows() override { return away(); }
  lin_quorl::Result<void> focus(const d::WindowQuery&) override { return away(); }
  lin_quorl::Result<d::WindowInfo> wait(const d::WindowQuery&, std::chrono::milliseconds) override { return away(); }
  lin_quorl::Result<d::Rect> window_area(const d::WindowQuery&) override { return away(); }
  lin_quorl::Result<d::Shot> screenshot(d::Rect) override { return away(); }

 private:
  // Hands the run over; here only when that failed.
  std::unexpected<Failure> away() const { return std::unexpected(elsewhere_()); }

  d::SessionChoice choice_;
  d::WaylandProbe probe_;
  Failure (*elsewhere_)();
  std::unique_ptr<SwaySeat> seat_;
};

}  // namespace

std::unique_ptr<d::Desktop> make_sway_desktop(const d::SessionChoice& choice, const d::WaylandProbe& probe,
                                              Failure (*elsewhere)()) {
  return std::make_unique<SwayDesktop>(choice, probe, elsewhere);
}

}  // namespace kelto::lin_quorl::wlr
