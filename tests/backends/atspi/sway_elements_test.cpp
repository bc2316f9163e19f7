// Element commands against a GTK window under headless sway: the accessibility bus does not
// depend on the display server, so find, press and text work there as under X11; the boxes,
// which a Wayland client gives within its own surface, are on the screen.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <thread>

#include "backends/wayland/sway_session.hpp"
#include "common/helpers.hpp"

namespace kelto::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using json = nlohmann::json;

// sway with a session bus of its user's own, and the accessibility tests' GTK 3 window on it.
class SwayElements : public ::testing::Test {
 protected:
  SwaySession sway{1024, 768};
  std::string address;
  std::vector<std::string> as_user;

  void SetUp() override {
    const std::string folder = sway.user_folder("dbus");
    address = "unix:path=" + folder + "/bus";
    sway.launch({"dbus-daemon", "--session", "--nofork", "--nopidfile", "--address=" + address});
    for (int i = 0; i < 100 && !exists(folder + "/bus"); ++i) std::this_thread::sleep_for(50ms);
    ASSERT_TRUE(exists(folder + "/bus"));
    if (::geteuid() == 0) {
      const passwd* pw = ::getpwnam(sway_user());
      ASSERT_NE(pw, nullptr);
      as_user = {"setpriv", "--reuid=" + std::to_string(pw->pw_uid), "--regid=" + std::to_string(pw->pw_gid),
                 "--clear-groups", "--"};
    }
  }

  void launch_probe(const std::string& title) {
    const std::string probe = sway.out_dir() + "/probe_app.py";
    fs::copy_file(std::string(KELTO_SOURCE_DIR) + "/tests/backends/atspi/probe_app.py", probe,
                  fs::copy_options::overwrite_existing);
    ::chmod(probe.c_str(), 0644);
    sway.launch({"/usr/bin/python3", probe, "gtk3", title},
                {"GDK_BACKEND=wayland", "DBUS_SESSION_BUS_ADDRESS=" + address, "GTK_A11Y=atspi"});
    sway.wait_window("probe-gtk3");
  }

  // lin-quorl as the session's user, with sway's IPC socket unless `ipc` is false.
  RunResult lq(const std::vector<std::string>& args, bool ipc = true) {
    std::vector<std::string> argv = as_user;
    argv.insert(argv.end(), {"env", "-i", "PATH=/usr/bin:/bin", "HOME=" + sway.out_dir(),
                             "XDG_RUNTIME_DIR=" + sway.runtime_dir(), "WAYLAND_DISPLAY=wayland-1"});
    if (ipc) argv.push_back("SWAYSOCK=" + sway.ipc_socket());
    argv.insert(argv.end(), {"DBUS_SESSION_BUS_ADDRESS=" + address, sway.backend()});
    argv.insert(argv.end(), args.begin(), args.end());
    RunOptions o;
    o.env = Env::clean().set("PATH", "/usr/sbin:/usr/bin:/sbin:/bin");
    o.timeout_s = 30;
    return run(argv, o);
  }

  // The button, once the window is on the bus.
  RunResult find_button(const std::vector<std::string>& more = {}) {
    std::vector<std::string> args{"find", "--app", "probe-gtk3", "--role", "push button", "--name", "Press me"};
    args.insert(args.end(), more.begin(), more.end());
    RunResult found;
    for (int i = 0; i < 100; ++i) {
      found = lq(args);
      if (found.status == 0) break;
      std::this_thread::sleep_for(100ms);
    }
    return found;
  }

  // Polls the label, which counts the button's clicks.
  bool label_becomes(const std::string& want) {
    std::string label;
    for (int i = 0; i < 40 && label != want + "\n"; ++i) {
      label = lq({"text", "--app", "probe-gtk3", "--role", "label"}).out;
      if (label != want + "\n") std::this_thread::sleep_for(100ms);
    }
    return label == want + "\n";
  }
};

TEST_F(SwayElements, FindPressAndTextInAWaylandGtkWindow) {
  launch_probe("Sway probe");
  const RunResult found = find_button();
  ASSERT_EQ(found.status, 0) << found.err;
  const RunResult pressed = lq({"press", found.out.substr(0, found.out.find(' '))});
  ASSERT_EQ(pressed.status, 0) << pressed.err;
  EXPECT_TRUE(label_becomes("pressed 1"));
}

// The GTK window away from the layout's origin, tiled beside foot and then floating where sway
// is told to put it: the button's box is where sway shows the window, and both click --element
// and a click at the centre of the printed box raise the window's count by one each.
TEST_F(SwayElements, BoxesAreOnTheScreenAndClicksLandInThem) {
  sway.launch_foot(sway.out_dir() + "/foot.txt", kFootTitle, kFootId);
  sway.wait_window(kFootId);
  launch_probe("Sway placed probe");
  int clicks = 0;
  struct Placement {
    const char* name;
    std::vector<std::vector<std::string>> commands;
  };
  const Placement placements[] = {
      {"tiled beside foot", {}},
      {"floating at 300,200", {{"[app_id=probe-gtk3] floating enable"}, {"[app_id=probe-gtk3] move position 300 200"}}},
  };
  for (const auto& p : placements) {
    SCOPED_TRACE(p.name);
    for (const auto& c : p.commands) sway.swaymsg(c);
    std::vector<int> rect;
    ASSERT_TRUE(eventually([&] {
      rect = sway.window_rect("probe-gtk3");
      return rect[0] >= 100;
    })) << sway.tree().dump();
    // Once the window has taken its new size (GTK answers sway's configure a little later), the
    // button's box lies within it.
    RunResult found;
    json j;
    const auto within = [&] {
      rect = sway.window_rect("probe-gtk3");
      found = find_button({"--json"});
      const json doc = json::parse(found.out, nullptr, false);
      if (found.status != 0 || !doc.is_object() || !doc.contains("elements")) return false;
      j = doc["elements"];
      if (!j.is_array() || j.size() != 1 || !j[0].contains("box")) return false;
      const json& b = j[0]["box"];
      return b["x"].get<int>() >= rect[0] && b["y"].get<int>() >= rect[1] &&
             b["x"].get<int>() + b["width"].get<int>() <= rect[0] + rect[2] &&
             b["y"].get<int>() + b["height"].get<int>() <= rect[1] + rect[3];
    };
    eventually(within);
    ASSERT_EQ(found.status, 0) << found.err;
    ASSERT_TRUE(j.is_array() && j.size() == 1 && j[0].contains("box")) << found.out;
    const json box = j[0]["box"];
    EXPECT_FALSE(j[0].contains("box_relative_to_window")) << found.out;
    EXPECT_GE(box["x"].get<int>(), rect[0]) << found.out << " in " << rect[0] << "," << rect[1];
    EXPECT_GE(box["y"].get<int>(), rect[1]) << found.out << " in " << rect[0] << "," << rect[1];
    EXPECT_LE(box["x"].get<int>() + box["width"].get<int>(), rect[0] + rect[2]) << found.out;
    EXPECT_LE(box["y"].get<int>() + box["height"].get<int>(), rect[1] + rect[3]) << found.out;

    RunResult r = lq({"click", "--element", "--app", "probe-gtk3", "--role", "push button", "--name", "Press me"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(label_becomes("pressed " + std::to_string(++clicks)));
    r = lq({"click", std::to_string(box["x"].get<int>() + box["width"].get<int>() / 2),
            std::to_string(box["y"].get<int>() + box["height"].get<int>() / 2)});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(label_becomes("pressed " + std::to_string(++clicks)));
  }
}

TEST_F(SwayElements, TreeShowsTheWindowThatWindowsMarksActive) {
  launch_probe("Sway probe");
  ASSERT_EQ(find_button().status, 0);
  // tree without --app shows the window that windows marks active (the probe, focused as it
  // came), with sway's IPC socket (windows' processes known) and without (titles and classes
  // only); it says which window that is when it is not on the accessibility bus (foot).
  for (const bool ipc : {true, false}) {
    auto each = [&](const std::vector<std::string>& args) { return lq(args, ipc); };
    const RunResult windows = each({"windows", "--json"});
    ASSERT_EQ(windows.status, 0) << windows.err;
    nlohmann::json active;
    for (const auto& w : nlohmann::json::parse(windows.out, nullptr, false)) {
      if (w.value("active", false)) active = w;
    }
    ASSERT_EQ(active.value("title", ""), "Sway probe") << windows.out;
    const RunResult tree = each({"tree", "--json"});
    ASSERT_EQ(tree.status, 0) << tree.err << windows.out;
    const auto t = nlohmann::json::parse(tree.out, nullptr, false);
    EXPECT_EQ(t.value("app", ""), "probe-gtk3") << tree.out;
    if (ipc) {
      EXPECT_EQ(t.value("pid", -2L), active.value("pid", -1L)) << windows.out;
    }
    ASSERT_EQ(t["windows"].size(), 1u) << tree.out;
    EXPECT_EQ(t["windows"][0].value("name", ""), "Sway probe");
  }
  sway.launch_foot(sway.out_dir() + "/foot.txt", "sway foot", "sway-foot");
  sway.wait_window("sway-foot");
  RunResult off_bus;
  for (int i = 0; i < 50; ++i) {
    off_bus = lq({"tree"}, false);
    if (off_bus.err.find("sway foot") != std::string::npos) break;
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(off_bus.status, 1);
  EXPECT_NE(off_bus.err.find("the active window \"sway foot\""), std::string::npos) << off_bus.err;
  EXPECT_NE(off_bus.err.find("is not on the accessibility bus"), std::string::npos) << off_bus.err;
}


// A sway started without a session bus (from a console, without dbus-user-session): its
// applications are on no accessibility bus. `kelto drive doctor` (which relays lin-quorl's check)
// and the element commands themselves say how to start the session so that they are.
TEST(SwayWithoutASessionBus, DoctorAndTheElementCommandsSayHowToGetOne) {
  SwaySession sway(800, 600);
  const std::string drive = sway.share(KELTO_DRIVE_BIN);
  std::vector<std::string> argv;
  if (::geteuid() == 0) {
    const passwd* pw = ::getpwnam(sway_user());
    ASSERT_NE(pw, nullptr);
    argv = {"setpriv", "--reuid=" + std::to_string(pw->pw_uid), "--regid=" + std::to_string(pw->pw_gid),
            "--clear-groups", "--"};
  }
  argv.insert(argv.end(), {"env", "-i", "PATH=/usr/bin:/bin", "HOME=" + sway.out_dir(),
                           "XDG_RUNTIME_DIR=" + sway.runtime_dir(), "WAYLAND_DISPLAY=wayland-1",
                           "KELTO_DRIVE_BACKEND=" + sway.backend(), drive, "doctor"});
  RunOptions o;
  o.env = Env::clean().set("PATH", "/usr/sbin:/usr/bin:/sbin:/bin");
  o.timeout_s = 30;
  const RunResult doctor = run(argv, o);
  // The rest of the session drives: only the element commands are missing, which is a warning.
  EXPECT_EQ(doctor.status, 0) << doctor.out << doctor.err;
  const auto line_at = doctor.out.find("warn accessibility bus: no session bus: ");
  ASSERT_NE(line_at, std::string::npos) << doctor.out;
  const std::string line = doctor.out.substr(line_at, doctor.out.find('\n', line_at) - line_at);
  for (const char* fix : {"dbus-run-session sway", "dbus-user-session", "element commands need it"}) {
    EXPECT_NE(line.find(fix), std::string::npos) << fix << " missing from: " << line;
  }

  const RunResult found = sway.lin_quorl({"find", "--role", "push button"});
  EXPECT_EQ(found.status, 4) << found.out << found.err;
  EXPECT_EQ(found.out, "");
  EXPECT_NE(found.err.find("dbus-run-session sway"), std::string::npos) << found.err;
}

}  // namespace
}  // namespace kelto::testing
