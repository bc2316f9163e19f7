// The wlroots tests' driver: one call of the wlroots library per run, made as the compositor's
// user (the tests run it with setpriv). Prints what the call returned; on failure the error's
// text on standard error and exit status 1 (2 for a usage error, 4 when unavailable).
//
//   type TEXT | key COMBO | move X Y | click X Y [left|right|middle] [COUNT] | scroll X Y STEPS
//   drag X1 Y1 X2 Y2 [PAUSE_MS] | windows | focus [--title T] [--app-id A]
//   wait [--title T] [--app-id A] [--active] TIMEOUT_MS | output
//   capture OUT.rgba [X Y W H] | png OUT.png [X Y W H]
//   hold [caps] (a keyboard, with Caps Lock on when asked, and a pointer in the seat until a
//   signal ends it) |
//   sway-windows | focus --id ID | capture-window OUT.rgba (--title T | --app-id A)   (SWAYSOCK)

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "wlr/capture.hpp"
#include "wlr/connection.hpp"
#include "wlr/keyboard.hpp"
#include "wlr/pointer.hpp"
#include "wlr/sway_ipc.hpp"
#include "wlr/toplevels.hpp"
#include "x11/png.hpp"

namespace wlr = kelto::lin_quorl::wlr;

namespace {

// Maps the error's kind to the exit status that main then returns. Nothing here calls exit, so the
// virtual devices and the connection are still destroyed on the way out.
int report(const wlr::Error& e) {
  std::cerr << "wlr_driver: " << e.display() << "\n";
  switch (e.kind) {
    case wlr::Error::Kind::Usage: return 2;
    case wlr::Error::Kind::Unavailable: return 4;
    default: return 1;
  }
}

int finish(const wlr::Result<void>& r) { return r ? 0 : report(r.error()); }

// Needs four words from `from` on. With fewer it gives nullopt, so `capture out.rgba 10 20` passes
// no region to the capture instead of failing.
std::optional<wlr::Rect> region(const std::vector<std::string>& a, std::size_t from) {
  if (a.size() < from + 4) return std::nullopt;
  return wlr::Rect{std::stoi(a[from]), std::stoi(a[from + 1]), std::stoi(a[from + 2]), std::stoi(a[from + 3])};
}

// Each option consumes the word after it, so `--title --active` looks for the title "--active".
// Words it does not know are skipped, which lets `wait` leave its timeout at the end. `--active`
// counts only when the caller passes a pointer for it.
wlr::WindowMatch match_of(const std::vector<std::string>& a, std::size_t from, bool* active = nullptr) {
  wlr::WindowMatch m;
  for (std::size_t i = from; i < a.size(); ++i) {
    if (a[i] == "--title" && i + 1 < a.size()) m.title = a[++i];
    else if (a[i] == "--app-id" && i + 1 < a.size()) m.app_id = a[++i];
    else if (a[i] == "--active" && active) *active = true;
  }
  return m;
}

void print(const wlr::Toplevel& t) { std::cout << (t.active ? "*" : "-") << "\t" << t.app_id << "\t" << t.title << "\n"; }

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> a(argv + 1, argv + argc);
  if (a.empty()) return 2;
  // The connection comes before the command is looked at, so even an unknown command reports a
  // failed connection rather than a usage error. The devices made below are declared after it and
  // so are destroyed before it.
  auto conn = wlr::Connection::open();
  if (!conn) return report(conn.error());
  wlr::Connection& c = **conn;
  const std::string& cmd = a[0];
  if (cmd == "output") {
    const auto& o = c.output_info();
    std::cout << o.name << " " << o.x << " " << o.y << " " << o.width << " " << o.height << "\n";
    return 0;
  }
  if (cmd == "hold") {
    auto kb = wlr::VirtualKeyboard::create(c);
    if (!kb) return report(kb.error());
    if (a.size() > 1 && a[1] == "caps") {
      if (auto r = (*kb)->key("Caps_Lock"); !r) return report(r.error());
    }
    auto p = wlr::VirtualPointer::create(c);
    if (!p) return report(p.error());
    // std::endl flushes: the process then sleeps without returning, and a reader on a pipe would
    // otherwise never see the word. Both devices stay in scope during the loop.
    std::cout << "ready" << std::endl;
    while (true) ::pause();
  }
  if (cmd == "type" || cmd == "key") {
    // The text must be a single argument, so a text with spaces has to be quoted by the caller.
    if (a.size() != 2) return 2;
    auto kb = wlr::VirtualKeyboard::create(c);
    if (!kb) return report(kb.error());
    return finish(cmd == "type" ? (*kb)->type(a[1]) : (*kb)->key(a[1]));
  }
  if (cmd == "move" || cmd == "click" || cmd == "scroll" || cmd == "drag") {
    auto p = wlr::VirtualPointer::create(c);
    if (!p) return report(p.error());
    auto& ptr = **p;
    if (cmd == "move" && a.size() == 3) return finish(ptr.move(std::stoi(a[1]), std::stoi(a[2])));
    if (cmd == "click" && a.size() >= 3) {
      // A word other than right or middle leaves the left button, and the count is read only after
      // a button word: `click 10 20 3` is one left click, `click 10 20 left 3` is three.
      auto b = wlr::Button::Left;
      if (a.size() > 3 && a[3] == "right") b = wlr::Button::Right;
      if (a.size() > 3 && a[3] == "middle") b = wlr::Button::Middle;
      int count = a.size() > 4 ? std::stoi(a[4]) : 1;
      return finish(ptr.click(std::stoi(a[1]), std::stoi(a[2]), b, count));
    }
    if (cmd == "scroll" && a.size() == 4) return finish(ptr.scroll(std::stoi(a[1]), std::stoi(a[2]), std::stoi(a[3])));
    if (cmd == "drag" && a.size() >= 5)
      return finish(ptr.drag(std::stoi(a[1]), std::stoi(a[2]), std::stoi(a[3]), std::stoi(a[4]),
                             std::chrono::milliseconds(a.size() > 5 ? std::stoi(a[5]) : 0)));
    // A pointer command with the wrong number of words ends here, after the pointer was created.
    return 2;
  }
  if (cmd == "windows") {
    auto list = wlr::list_toplevels(c);
    if (!list) return report(list.error());
    for (const auto& t : *list) print(t);
    return 0;
  }
  // `focus --id` has to be caught before the general `focus` below, where match_of would skip both
  // the option and the number and leave an empty match.
  if (cmd == "sway-windows" || (cmd == "focus" && a.size() == 3 && a[1] == "--id") || cmd == "capture-window") {
    auto socket = wlr::sway_socket();
    if (!socket) return report(cmd == "focus" ? wlr::ids_need_sway() : wlr::unavailable("SWAYSOCK is not set"));
    if (cmd == "focus") return finish(wlr::sway_focus(*socket, std::stoll(a[2])));
    auto list = wlr::sway_windows(*socket);
    if (!list) return report(list.error());
    if (cmd == "sway-windows") {
      for (const auto& w : *list)
        std::cout << w.id << "\t" << w.pid << "\t" << w.rect.x << "," << w.rect.y << "," << w.rect.width << ","
                  << w.rect.height << "\t" << (w.focused ? "*" : "-") << "\t" << w.app_id << "\t" << w.title << "\n";
      return 0;
    }
    auto m = match_of(a, 2);
    std::vector<wlr::SwayWindow> hits;
    for (const auto& w : *list)
      if (m.matches({w.title, w.app_id})) hits.push_back(w);
    // Exactly one window must match, so that an ambiguous title fails instead of capturing
    // whichever came first.
    if (hits.size() != 1) return report(wlr::fail(std::to_string(hits.size()) + " windows match"));
    // The capture gets only the window's rectangle, not the window itself.
    auto image = wlr::capture(c, hits[0].rect);
    if (!image) return report(image.error());
    std::ofstream out(a[1], std::ios::binary);
    // A text line with the size precedes the raw pixels, so a reader splits at the first newline:
    // a 2x1 picture is "2 1", a newline and 8 bytes.
    out << image->width << " " << image->height << "\n";
    out.write(reinterpret_cast<const char*>(image->pixels.data()), static_cast<std::streamsize>(image->pixels.size()));
    // A file that could not be opened also ends here, as writes to a failed stream do nothing.
    return out ? 0 : 1;
  }
  if (cmd == "focus") {
    auto t = wlr::activate_toplevel(c, match_of(a, 1));
    if (!t) return report(t.error());
    print(*t);
    return 0;
  }
  if (cmd == "wait" && a.size() >= 2) {
    bool active = false;
    auto m = match_of(a, 1, &active);
    // The timeout is the last word: `wait --app-id foot --active 5000` waits up to 5000 ms for an
    // active window with that app id.
    auto t = wlr::wait_toplevel(c, m, active, std::chrono::milliseconds(std::stoi(a.back())));
    if (!t) return report(t.error());
    print(*t);
    return 0;
  }
  if ((cmd == "capture" || cmd == "png") && a.size() >= 2) {
    auto image = wlr::capture(c, region(a, 2));
    if (!image) return report(image.error());
    std::ofstream out(a[1], std::ios::binary);
    if (cmd == "capture") {
      out << image->width << " " << image->height << "\n";
      out.write(reinterpret_cast<const char*>(image->pixels.data()), static_cast<std::streamsize>(image->pixels.size()));
    } else {
      kelto::lin_quorl::x11::RgbImage rgb{image->width, image->height, {}};
      rgb.rgb.reserve(static_cast<std::size_t>(image->width) * image->height * 3);
      // Copies the first three bytes of each four and drops the fourth, so 8 bytes of pixels
      // become 6.
      for (std::size_t i = 0; i < image->pixels.size(); i += 4)
        rgb.rgb.insert(rgb.rgb.end(), image->pixels.begin() + i, image->pixels.begin() + i + 3);
      auto png = kelto::lin_quorl::x11::encode_png(rgb);
      // The output file is already open by now, so a failed encoding leaves it empty.
      if (!png) {
        std::cerr << "wlr_driver: " << png.error().display() << "\n";
        return 1;
      }
      out << *png;
    }
    return out ? 0 : 1;
  }
  // Unknown commands come here, as do `wait`, `capture` and `png` without their required argument.
  return 2;
}
