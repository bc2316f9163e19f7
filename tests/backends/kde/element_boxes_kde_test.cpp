// Element boxes on KDE Plasma: the applications of a KWin session give their elements' boxes
// within their own surface, and lin-quorl puts them on the screen where KWin shows that surface
// (a Qt window, a GTK window without decorations and one that draws its own title bar and
// shadow, each where KWin places it, away from the screen's corner). A click on an element, or at
// the centre of the box that find prints, raises the button's counter by exactly one.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <thread>

#include "backends/kde/kde_session.hpp"
#include "backends/wayland/sway_session.hpp"
#include "kde/placement.hpp"

namespace kelto::testing {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
namespace kde = lin_quorl::kde;

std::string needs() {
  if (!have("kwin_wayland") || !have("dbus-daemon") || !have("gdbus") ||
      run({"/usr/bin/python3", "-c", "import gi, PyQt5.QtWidgets"}).status != 0 ||
      run({"sh", "-c", "ls /usr/lib/x86_64-linux-gnu/qt5/plugins/platforms/libqwayland-generic.so"}).status != 0 ||
      run({"sh", "-c", "ls /usr/libexec/at-spi-bus-launcher"}).status != 0)
    return "needs kwin_wayland, dbus-daemon, gdbus, python3-gi, python3-pyqt5, qtwayland5 and at-spi2-core";
  return "";
}

json parse(const std::string& text) {
  auto doc = json::parse(text, nullptr, false);
  return doc.is_discarded() ? json::object() : doc;
}

TEST(KdeElementBoxes, ClicksLandOnTheElementsOfPlacedWindows) {
  if (auto why = needs(); !why.empty()) GTEST_SKIP() << why;
  KdeSession session(1280, 800);
  const std::string probe = session.out_dir() + "/probe.py";
  std::filesystem::copy_file(source_dir() + "/tests/backends/kde/probe.py", probe);
  struct Window {
    const char* name;
    std::string kit, app, title;
    bool csd;
  };
  const Window windows[] = {
      {"Qt 5", "qt", "kelto-qt-probe", "kelto Qt boxes", false},
      {"GTK 3", "gtk", "org.kelto.GtkProbe", "kelto GTK boxes", false},
      {"GTK 3 with its own title bar and shadow", "gtk", "org.kelto.GtkCsdProbe", "kelto GTK framed boxes", true},
  };
  for (const auto& w : windows) {
    SCOPED_TRACE(w.name);
    const std::string state_file = session.out_dir() + "/" + w.kit + (w.csd ? "-csd" : "") + ".json";
    std::vector<std::string> argv{"/usr/bin/python3", probe, w.kit, state_file, w.title};
    if (w.csd) argv.push_back("--csd");
    session.launch(argv, {"QT_QPA_PLATFORM=wayland", "GDK_BACKEND=wayland", "QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1"});
    auto clicks = [&] { return parse(read_file(state_file)).value("clicks", -1); };
    const std::vector<std::string> find{"find", "--app", w.app, "--role", "push button", "--name", "Press me", "--json"};
    // The box find prints once the window stands where KWin put it.
    json box;
    RunResult last;
    ASSERT_TRUE(eventually([&] {
      last = session.lin_quorl(find);
      const json doc = parse(last.out);
      if (last.status != 0 || !doc.contains("elements") || doc["elements"].size() != 1) return false;
      const json& e = doc["elements"][0];
      if (!e.contains("box") || e.contains("box_relative_to_window")) return false;
      const bool same = e["box"] == box;
      box = e["box"];
      return same && clicks() == 0;
    }, 30s)) << last.out << last.err << session.lin_quorl({"windows"}).out;
    // KWin does not put the window at the screen's corner, so that a box left within the window
    // would be off the button.
    const json list = parse(session.lin_quorl({"windows", "--json"}).out);
    json window;
    for (const auto& x : list) {
      if (x.value("title", "") == w.title) window = x;
    }
    ASSERT_TRUE(window.is_object()) << list.dump();
    EXPECT_GT(window["x"].get<int>(), 50) << window.dump();
    EXPECT_GT(window["y"].get<int>(), 50) << window.dump();
    // The button is within what KWin shows of the window: a shadow around it is not.
    EXPECT_GE(box["x"].get<int>(), window["x"].get<int>()) << box.dump() << " in " << window.dump();
    EXPECT_GE(box["y"].get<int>(), window["y"].get<int>() + (w.csd ? 20 : 0)) << box.dump() << " in " << window.dump();
    EXPECT_LE(box["x"].get<int>() + box["width"].get<int>(), window["x"].get<int>() + window["width"].get<int>());

    const RunResult r =
        session.lin_quorl({"click", "--element", "--app", w.app, "--role", "push button", "--name", "Press me"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(eventually([&] { return clicks() == 1; }, 5s)) << clicks();
    const int x = box["x"].get<int>() + box["width"].get<int>() / 2;
    const int y = box["y"].get<int>() + box["height"].get<int>() / 2;
    const RunResult c = session.lin_quorl({"click", std::to_string(x), std::to_string(y)});
    ASSERT_EQ(c.status, 0) << c.err;
    EXPECT_TRUE(eventually([&] { return clicks() == 2; }, 5s)) << clicks();
    std::this_thread::sleep_for(300ms);  // no further click comes after
    EXPECT_EQ(clicks(), 2);
  }
}

// What KWin's script answers is read within bounds, and an element's window is the one window
// of its process, title and frame.
TEST(KdeSurfacePlaces, ReadsTheAnswerAndMatchesOneWindow) {
  struct Bad {
    const char* why;
    std::string answer;
  };
  const Bad bad[] = {
      {"not JSON", "[[1, \"a\""},
      {"not a list", "{\"pid\": 1}"},
      {"short entry", "[[1, \"a\", 0, 0, 10, 10, 0, 0, 10]]"},
      {"title not text", "[[1, 2, 0, 0, 10, 10, 0, 0, 10, 10]]"},
      {"fractional place", "[[1, \"a\", 0.5, 0, 10, 10, 0, 0, 10, 10]]"},
      {"negative size", "[[1, \"a\", 0, 0, -10, 10, 0, 0, 10, 10]]"},
      {"far off", "[[1, \"a\", 0, 0, 10, 10, 0, 0, 10, 99999999999]]"},
  };
  for (const auto& b : bad) EXPECT_FALSE(kde::parse_places(b.answer)) << b.why;

  const auto places = kde::parse_places(
      R"([[7, "Editor", 100, 80, 320, 247, 74, 57, 372, 299],
          [7, "Editor", 500, 80, 320, 247, 474, 57, 372, 299],
          [7, "Twin", 10, 10, 50, 50, 10, 10, 50, 50],
          [7, "Twin", 10, 10, 50, 50, 12, 40, 46, 18]])");
  ASSERT_TRUE(places) << places.error().text;
  auto info = [](long pid, std::string title, int x, int y, int w, int h) {
    lin_quorl::desktop::WindowInfo i;
    i.pid = pid;
    i.title = std::move(title);
    i.x = x, i.y = y, i.width = w, i.height = h;
    return i;
  };
  const auto second = kde::surface_of(*places, info(7, "Editor", 500, 80, 320, 247));
  ASSERT_TRUE(second) << second.error().text;
  EXPECT_EQ(second->x, 474);
  EXPECT_EQ(second->y, 57);
  EXPECT_EQ(second->width, 372);
  struct Refused {
    const char* why;
    lin_quorl::desktop::WindowInfo w;
    const char* says;
  };
  const Refused refused[] = {
      {"another process", info(8, "Editor", 100, 80, 320, 247), "moved or closed"},
      {"moved since", info(7, "Editor", 101, 80, 320, 247), "moved or closed"},
      {"two alike", info(7, "Twin", 10, 10, 50, 50), "cannot be told"},
  };
  for (const auto& r : refused) {
    const auto got = kde::surface_of(*places, r.w);
    ASSERT_FALSE(got) << r.why;
    EXPECT_EQ(got.error().status, lin_quorl::Exit::Unavailable) << r.why;
    EXPECT_NE(got.error().text.find(r.says), std::string::npos) << r.why << ": " << got.error().text;
  }
}

}  // namespace
}  // namespace kelto::testing
