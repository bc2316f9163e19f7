#!/usr/bin/env python3
"""Benchmarks lin-quorl on KDE Plasma (KWin's fake input and ScreenShot2) under a private
headless KWin with Xwayland, against the tools a Plasma user has today.

Typing and clicking are measured against xdotool driving the same X11 clients through Xwayland
(the only tool that reaches them, and X11 windows only): 200 ASCII characters into an xterm
whose reader (cat) appends what it receives to a file, checked character by character every run,
and a click on the tests' GTK window (an X11 client here, GDK_BACKEND=x11), which counts it. The
screenshot of the whole 1280x800 screen (to a PNG file) is measured against one
CaptureWorkspace call made from Python (the raw pixels written to a file, no PNG): the
interface's own floor. Both sides run in alternating rounds; each figure is the median of the
rounds' ratios. A desktop file in the session user's home grants lin-quorl-bus and Python the
interfaces, as the package's grants the installed lin-quorl-bus.

KWin refuses root: run as root, the session and every command run as the unprivileged user
kelto-desk (created the way the tests create it when missing). Prints one line per figure and
exits non-zero when a budget is missed or a character or click went astray.
"""
import json
import os
import pwd
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from run import Report, alternate as alternate_rounds, wait_for  # noqa: E402  (shared with bench/run.py)

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.environ.get("KELTO_BUILD_DIR", os.path.join(ROOT, "build"))
ROUNDS = int(os.environ.get("KELTO_BENCH_ROUNDS", "7"))
USER, HOME = "kelto-desk", "/var/lib/kelto-desk"
WIDTH, HEIGHT = 1280, 800

ASCII_200 = ("The quick brown fox jumps over the lazy dog; PACK MY BOX WITH FIVE DOZEN LIQUOR JUGS! "
             "(1+2)*3 = 9, x < y > z & a | b ~ c ^ d % e $ f # g @ h `quoted' \"double\" [list] {set} "
             "path/to\\file? ok. Sphinx of black quartz, judge my vow.")[:200]

# One CaptureWorkspace call, KWin writing the raw pixels straight into the file argv[1]: the
# reference screenshot.
CAPTURE = r'''
import os, sys
from gi.repository import Gio, GLib
fd = os.open(sys.argv[1], os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
fds = Gio.UnixFDList.new()
fds.append(fd)
os.close(fd)
bus.call_with_unix_fd_list_sync("org.kde.KWin", "/org/kde/KWin/ScreenShot2", "org.kde.KWin.ScreenShot2",
    "CaptureWorkspace", GLib.Variant("(a{sv}h)", ({}, 0)), GLib.VariantType("(a{sv})"),
    Gio.DBusCallFlags.NONE, 10000, fds, None)
'''


def account():
    if os.geteuid() != 0:
        return None
    try:
        pw = pwd.getpwnam(USER)
    except KeyError:
        subprocess.run(["useradd", "--system", "--no-create-home", "--home-dir", HOME, "--shell", "/bin/sh", USER],
                       check=True)
        pw = pwd.getpwnam(USER)
    return pw


def desktop_file(program, wayland, dbus):
    return ("[Desktop Entry]\nType=Application\nName=%s\nExec=%s\nNoDisplay=true\n"
            "X-KDE-Wayland-Interfaces=%s\nX-KDE-DBUS-Restricted-Interfaces=%s\n" %
            (os.path.basename(program), program, wayland, dbus))


class Session:
    def __init__(self, tmp):
        self.pw = account()
        self.tmp, self.run, self.out = tmp, os.path.join(tmp, "run"), os.path.join(tmp, "out")
        os.chmod(tmp, 0o755)
        apps = os.path.join(self.out, ".local", "share", "applications")
        for d in (self.run, self.out, os.path.join(self.out, ".local"), os.path.join(self.out, ".local", "share"), apps):
            os.mkdir(d, 0o700)
            if self.pw:
                os.chown(d, self.pw.pw_uid, self.pw.pw_gid)
        # Stripped, as the package installs them: KWin reads a client's executable whole at each
        # connection, and the build tree's carry their debug information (ten times the size).
        for prog in ("lin-quorl", "lin-quorl-display", "lin-quorl-bus"):
            subprocess.run(["strip", "-o", os.path.join(tmp, prog), os.path.join(BUILD, "backends", "linux", prog)],
                           check=True)
        shutil.copy(os.path.join(ROOT, "tests", "backends", "kde", "probe.py"), tmp)
        # The package's file names /usr/libexec/kelto/lin-quorl-bus; these copies get their own.
        python = os.path.realpath("/usr/bin/python3")
        for name, text in (("lin-quorl.desktop", desktop_file(os.path.join(tmp, "lin-quorl-bus"),
                                                              "org_kde_kwin_fake_input,org_kde_plasma_window_management",
                                                              "org.kde.KWin.ScreenShot2")),
                           # Named as Debian's own entry for Python, which it then shadows: KWin
                           # takes the first file that names the program.
                           (os.path.basename(python) + ".desktop", desktop_file(python, "", "org.kde.KWin.ScreenShot2"))):
            path = os.path.join(apps, name)
            with open(path, "w") as f:
                f.write(text)
            if self.pw:
                os.chown(path, self.pw.pw_uid, self.pw.pw_gid)
        with open(os.path.join(tmp, "capture.py"), "w") as f:
            f.write(CAPTURE)
        # /usr/bin/kwin_wayland carries a file capability a container may not allow: a plain copy.
        shutil.copy("/usr/bin/kwin_wayland", os.path.join(tmp, "kwin_wayland"))
        self.bus = os.path.join(self.run, "bus")
        self.display = None
        self.procs = []

    def prefix(self):
        p = []
        if self.pw:
            p = ["setpriv", "--reuid=%d" % self.pw.pw_uid, "--regid=%d" % self.pw.pw_gid, "--clear-groups", "--"]
        env = ["PATH=/usr/bin:/bin", "HOME=" + self.out, "XDG_RUNTIME_DIR=" + self.run, "LANG=C.UTF-8",
               "DBUS_SESSION_BUS_ADDRESS=unix:path=" + self.bus, "WAYLAND_DISPLAY=wayland-0"]
        if self.display:
            env.append("DISPLAY=" + self.display)
        return p + ["env", "-i"] + env

    def start(self, args):
        log = open(os.path.join(self.tmp, "session.log"), "ab")
        p = subprocess.Popen(self.prefix() + args, stdin=subprocess.DEVNULL, stdout=log, stderr=log)
        self.procs.append(p)
        return p

    def cmd(self, args):
        return self.prefix() + args

    def lq(self, args):
        return subprocess.run(self.cmd([os.path.join(self.tmp, "lin-quorl")] + args), capture_output=True, timeout=60)

    def find_xwayland(self, kwin):
        try:
            with open("/proc/%d/task/%d/children" % (kwin.pid, kwin.pid)) as f:
                children = f.read().split()
            for c in children:
                with open("/proc/%s/comm" % c) as f:
                    if f.read().strip() != "Xwayland":
                        continue
                with open("/proc/%s/cmdline" % c, "rb") as f:
                    argv = f.read().split(b"\0")
                if len(argv) > 1 and argv[1].startswith(b":"):
                    self.display = argv[1].decode()
                    return subprocess.run(self.cmd(["xdotool", "getdisplaygeometry"]), capture_output=True).returncode == 0
        except OSError:
            pass
        return False

    def stop(self):
        for p in reversed(self.procs):
            p.terminate()
            try:
                p.wait(10)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()


def timed(cmd):
    t0 = time.perf_counter()
    r = subprocess.run(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    dt = time.perf_counter() - t0
    if r.returncode != 0:
        raise SystemExit("%s failed (%d): %s" % (cmd[-1], r.returncode, r.stderr.decode(errors="replace")))
    return dt


def main():
    # A stopped bench still ends its session and removes its folder.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    tmp = tempfile.mkdtemp(prefix="kelto-kde-bench.")
    s = Session(tmp)
    report = Report()
    failed = False
    try:
        s.start(["dbus-daemon", "--session", "--nofork", "--nopidfile", "--address=unix:path=" + s.bus])
        if not wait_for(lambda: os.path.exists(s.bus)):
            raise SystemExit("kde bench: the session bus did not start")
        kwin = s.start([os.path.join(tmp, "kwin_wayland"), "--virtual", "--width", str(WIDTH), "--height", str(HEIGHT),
                        "--xwayland", "--no-lockscreen", "--socket", "wayland-0"])
        if not wait_for(lambda: os.path.exists(os.path.join(s.run, "wayland-0")) and s.find_xwayland(kwin), 40):
            raise SystemExit("kde bench: kwin_wayland did not start")
        term = os.path.join(s.out, "xterm.txt")
        state = os.path.join(s.out, "gtk.json")
        s.start(["xterm", "-T", "kelto xterm", "-geometry", "100x30", "-e", "sh", "-c",
                 "stty -icanon -echo; exec cat > '%s'" % term])
        s.start(["env", "GDK_BACKEND=x11", "/usr/bin/python3", os.path.join(tmp, "probe.py"), "gtk", state, "kelto GTK"])

        def gtk():
            try:
                with open(state, encoding="utf-8") as f:
                    return json.load(f)
            except (OSError, ValueError):
                return {}

        def window(title):
            for w in json.loads(s.lq(["windows", "--json"]).stdout or b"[]"):
                if w["title"] == title:
                    return w
            return None
        if not wait_for(lambda: os.path.exists(term) and "area" in gtk().get("widgets", {}) and window("kelto xterm")
                        and window("kelto GTK"), 30):
            raise SystemExit("kde bench: the clients did not come up")

        # Typing into the xterm, every run checked.
        s.lq(["focus", "--title", "kelto xterm"])

        def type_once(side, cmd):
            start = os.path.getsize(term)
            took = timed(cmd)
            ok = wait_for(lambda: os.path.getsize(term) >= start + len(ASCII_200), 10)
            with open(term, "rb") as f:
                f.seek(start)
                got = f.read().decode(errors="replace")
            if not ok or got != ASCII_200:
                print("kde bench: %s typed %r" % (side, got), file=sys.stderr)
                nonlocal failed
                failed = True
            return took
        ours, ref, ratio = alternate_rounds(s.cmd([os.path.join(tmp, "lin-quorl"), "type", "--", ASCII_200]),
                                            s.cmd(["xdotool", "type", "--delay", "0", "--", ASCII_200]), type_once, ROUNDS)
        report.add("type 200 ASCII characters into an xterm (Xwayland)", ours, ref, ratio, 1.0,
                   ref_name="xdotool type --delay 0")

        # Clicks on the GTK button, each counted by the window.
        s.lq(["focus", "--title", "kelto GTK"])
        w, b = window("kelto GTK"), gtk()["widgets"]["button"]
        x, y = w["x"] + b[0] + b[2] // 2, w["y"] + b[1] + b[3] // 2

        def click_once(side, cmd):
            before = gtk().get("clicks", 0)
            took = timed(cmd)
            if not wait_for(lambda: gtk().get("clicks", 0) == before + 1, 5):
                print("kde bench: %s's click did not arrive once (%r)" % (side, gtk().get("clicks")), file=sys.stderr)
                nonlocal failed
                failed = True
            return took
        ours, ref, ratio = alternate_rounds(s.cmd([os.path.join(tmp, "lin-quorl"), "click", str(x), str(y)]),
                                            s.cmd(["xdotool", "mousemove", str(x), str(y), "click", "1"]), click_once, ROUNDS)
        report.add("click X Y on a GTK button (Xwayland)", ours, ref, ratio, 1.0, ref_name="xdotool mousemove X Y click 1")

        png, raw = os.path.join(s.out, "shot.png"), os.path.join(s.out, "shot.raw")
        ours, ref, ratio = alternate_rounds(s.cmd([os.path.join(tmp, "lin-quorl"), "screenshot", "-o", png]),
                                            s.cmd(["/usr/bin/python3", os.path.join(tmp, "capture.py"), raw]),
                                            lambda side, cmd: statistics.median(timed(cmd) for _ in range(3)), ROUNDS)
        report.add("screenshot 1280x800 to a PNG file", ours, ref, ratio, 1.5,
                   ref_name="one CaptureWorkspace call from Python, raw pixels")
        if os.path.getsize(raw) != WIDTH * HEIGHT * 4:
            print("kde bench: the reference captured %d bytes" % os.path.getsize(raw), file=sys.stderr)
        print("load average at the end: %s" % " ".join("%.2f" % x for x in os.getloadavg()), flush=True)
    finally:
        s.stop()
        shutil.rmtree(tmp, ignore_errors=True)
    return 0 if all(report.rows) and not failed else 1


if __name__ == "__main__":
    sys.exit(main())
