// Element commands against a GTK window under headless sway: the accessibility bus does not
// depend on the display server, so find, press and text work there as under X11.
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

TEST(SwayElements, FindPressAndTextInAWaylandGtkWindow) {
  SwaySession sway(800, 600);
  const std::string probe = sway.out_dir() + "/probe_app.py";
  fs::copy_file(std::string(KELTO_SOURCE_DIR) + "/tests/backends/atspi/probe_app.py", probe,
                fs::copy_options::overwrite_existing);
  ::chmod(probe.c_str(), 0644);

  // The session's user's own session bus.
  const std::string folder = sway.user_folder("dbus");
  const std::string address = "unix:path=" + folder + "/bus";
  sway.launch({"dbus-daemon", "--session", "--nofork", "--nopidfile", "--address=" + address});
  for (int i = 0; i < 100 && !exists(folder + "/bus"); ++i) std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(exists(folder + "/bus"));
  sway.launch({"/usr/bin/python3", probe, "gtk3", "Sway probe"},
              {"GDK_BACKEND=wayland", "DBUS_SESSION_BUS_ADDRESS=" + address, "GTK_A11Y=atspi"});
  sway.wait_window("probe-gtk3");

  std::vector<std::string> as_user;
  if (::geteuid() == 0) {
    const passwd* pw = ::getpwnam(sway_user());
    ASSERT_NE(pw, nullptr);
    as_user = {"setpriv", "--reuid=" + std::to_string(pw->pw_uid), "--regid=" + std::to_string(pw->pw_gid),
               "--clear-groups", "--"};
  }
  auto lq = [&](const std::vector<std::string>& args) {
    std::vector<std::string> argv = as_user;
    argv.insert(argv.end(), {"env", "-i", "PATH=/usr/bin:/bin", "HOME=" + sway.out_dir(),
                             "XDG_RUNTIME_DIR=" + sway.runtime_dir(), "WAYLAND_DISPLAY=wayland-1",
                             "DBUS_SESSION_BUS_ADDRESS=" + address, sway.backend()});
    argv.insert(argv.end(), args.begin(), args.end());
    RunOptions o;
    o.env = Env::clean().set("PATH", "/usr/sbin:/usr/bin:/sbin:/bin");
    o.timeout_s = 30;
    return run(argv, o);
  };
  RunResult found;
  for (int i = 0; i < 100; ++i) {
    found = lq({"find", "--app", "probe-gtk3", "--role", "push button", "--name", "Press me"});
    if (found.status == 0) break;
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_EQ(found.status, 0) << found.err;
  const RunResult pressed = lq({"press", found.out.substr(0, found.out.find(' '))});
  ASSERT_EQ(pressed.status, 0) << pressed.err;
  std::string label;
  for (int i = 0; i < 30 && label != "pressed 1\n"; ++i) {
    label = lq({"text", "--app", "probe-gtk3", "--role", "label"}).out;
    if (label != "pressed 1\n") std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(label, "pressed 1\n");

  // tree without --app shows the window that windows marks active (the probe, focused as it
  // came), with sway's IPC socket (windows' processes known) and without (titles and classes
  // only); it says which window that is when it is not on the accessibility bus (foot).
  const std::vector<std::string> bus_env{"DBUS_SESSION_BUS_ADDRESS=" + address};
  for (const bool ipc : {true, false}) {
    auto each = [&](const std::vector<std::string>& args) { return ipc ? sway.lin_quorl(args, true, 30, bus_env) : lq(args); };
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
    off_bus = lq({"tree"});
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
TEST(SwayElements, WithoutASessionBusDoctorAndTheCommandsSayHowToGetOne) {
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
