#!/usr/bin/env python3
"""Benchmarks lin-quorl on GNOME (Mutter's remote-desktop and screen-cast interfaces) under a
private headless Mutter with PipeWire, WirePlumber and the tests' GTK window.

No other tool drives GNOME this way, so there is no reference to run beside it: the figures are
to be read against lin-quorl's own on the wlroots path under sway (bench/wayland.py), which
types the same 200 characters; the 50 characters beyond the layout are pasted through the
session's clipboard (which is restored), as wlroots types them with a keymap of its own. Typing goes into the GTK entry and is checked character by
character every round; the screenshot is of the whole 1280x800 monitor. Each figure is the
median of several rounds, the whole command as a user runs it (a new remote-desktop session per
command, with its wait for the session's keyboard and pointer to reach the clients).

Mutter refuses root: run as root, the session and every command run as the unprivileged user
kelto-desk (created the way the tests create it when missing). Prints one line per figure and
exits non-zero when a character went astray.
"""
import json
import os
import pwd
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.environ.get("KELTO_BUILD_DIR", os.path.join(ROOT, "build"))
ROUNDS = int(os.environ.get("KELTO_BENCH_ROUNDS", "7"))
USER, HOME = "kelto-desk", "/var/lib/kelto-desk"
WIDTH, HEIGHT = 1280, 800

ASCII_200 = ("The quick brown fox jumps over the lazy dog; PACK MY BOX WITH FIVE DOZEN LIQUOR JUGS! "
             "(1+2)*3 = 9, x < y > z & a | b ~ c ^ d % e $ f # g @ h `quoted' \"double\" [list] {set} "
             "path/to\\file? ok. Sphinx of black quartz, judge my vow.")[:200]
# 50 characters that a us layout lacks: pasted through the session's clipboard.
BEYOND_50 = ("héllo✓Ω日本😀ñßøåç→←∞≠≤≥€£¥©®™°±×" * 2)[:50]


def wait_for(pred, timeout=20.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if pred():
            return True
        time.sleep(0.02)
    return pred()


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


class Session:
    def __init__(self, tmp):
        self.pw = account()
        self.tmp, self.run, self.out = tmp, os.path.join(tmp, "run"), os.path.join(tmp, "out")
        os.chmod(tmp, 0o755)
        for d in (self.run, self.out):
            os.mkdir(d, 0o700)
            if self.pw:
                os.chown(d, self.pw.pw_uid, self.pw.pw_gid)
        for prog in ("lin-quorl", "lin-quorl-display", "lin-quorl-bus"):
            shutil.copy(os.path.join(BUILD, "backends", "linux", prog), tmp)
        shutil.copy(os.path.join(ROOT, "tests", "backends", "gnome", "gtk_window.py"), tmp)
        self.bus = os.path.join(self.run, "bus")
        self.procs = []

    def prefix(self):
        p = []
        if self.pw:
            p = ["setpriv", "--reuid=%d" % self.pw.pw_uid, "--regid=%d" % self.pw.pw_gid, "--clear-groups", "--"]
        return p + ["env", "-i", "PATH=/usr/bin:/bin", "HOME=" + self.out, "XDG_RUNTIME_DIR=" + self.run,
                    "LANG=C.UTF-8", "DBUS_SESSION_BUS_ADDRESS=unix:path=" + self.bus, "WAYLAND_DISPLAY=wayland-0"]

    def start(self, args):
        log = open(os.path.join(self.tmp, "session.log"), "ab")
        self.procs.append(subprocess.Popen(self.prefix() + args, stdin=subprocess.DEVNULL, stdout=log, stderr=log))

    def lq(self, args):
        return subprocess.run(self.prefix() + [os.path.join(self.tmp, "lin-quorl")] + args, capture_output=True,
                              timeout=60)

    def stop(self):
        for p in reversed(self.procs):
            p.terminate()
            try:
                p.wait(10)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()


def main():
    tmp = tempfile.mkdtemp(prefix="kelto-gnome-bench.")
    s = Session(tmp)
    failed = False
    try:
        s.start(["dbus-daemon", "--session", "--nofork", "--nopidfile", "--address=unix:path=" + s.bus])
        if not wait_for(lambda: os.path.exists(s.bus)):
            raise SystemExit("gnome bench: the session bus did not start")
        s.start(["pipewire"])
        if not wait_for(lambda: os.path.exists(os.path.join(s.run, "pipewire-0"))):
            raise SystemExit("gnome bench: pipewire did not start")
        s.start(["wireplumber"])
        s.start(["mutter", "--headless", "--wayland", "--no-x11", "--virtual-monitor", "%dx%d" % (WIDTH, HEIGHT)])
        if not wait_for(lambda: os.path.exists(os.path.join(s.run, "wayland-0"))):
            raise SystemExit("gnome bench: mutter did not start")
        state = os.path.join(s.out, "gtk.json")

        def gtk():
            try:
                with open(state, encoding="utf-8") as f:
                    return json.load(f)
            except (OSError, ValueError):
                return {}
        s.start(["env", "GDK_BACKEND=wayland", "/usr/bin/python3", os.path.join(tmp, "gtk_window.py"), state])
        if not wait_for(lambda: gtk().get("window") == [WIDTH, HEIGHT]):
            raise SystemExit("gnome bench: the GTK window did not appear")
        times = []
        for _ in range(ROUNDS):
            s.lq(["key", "ctrl+a", "BackSpace"])
            wait_for(lambda: gtk().get("entry") == "", 5)
            t0 = time.monotonic()
            r = s.lq(["type", "--", ASCII_200])
            times.append(time.monotonic() - t0)
            if r.returncode != 0 or not wait_for(lambda: gtk().get("entry") == ASCII_200, 10):
                print("gnome bench: typing went astray: %r" % gtk().get("entry"), file=sys.stderr)
                failed = True
        print("type 200 ASCII characters into a GTK entry: %.0f ms (median of %d)" %
              (statistics.median(times) * 1000, ROUNDS))
        shots = []
        for _ in range(ROUNDS):
            t0 = time.monotonic()
            r = s.lq(["screenshot", "-o", os.path.join(s.out, "shot.png")])
            shots.append(time.monotonic() - t0)
            if r.returncode != 0:
                print("gnome bench: screenshot failed: %s" % r.stderr.decode(errors="replace"), file=sys.stderr)
                failed = True
        print("screenshot of 1280x800 through PipeWire: %.0f ms (median of %d)" %
              (statistics.median(shots) * 1000, ROUNDS))
        pastes = []
        for _ in range(ROUNDS):
            s.lq(["key", "ctrl+a", "BackSpace"])
            wait_for(lambda: gtk().get("entry") == "", 5)
            t0 = time.monotonic()
            r = s.lq(["type", "--", BEYOND_50])
            pastes.append(time.monotonic() - t0)
            if r.returncode != 0 or not wait_for(lambda: gtk().get("entry") == BEYOND_50, 10):
                print("gnome bench: pasted text went astray: %r" % gtk().get("entry"), file=sys.stderr)
                failed = True
        print("type 50 characters beyond the layout (pasted, clipboard restored): %.0f ms (median of %d)" %
              (statistics.median(pastes) * 1000, ROUNDS))
    finally:
        s.stop()
        shutil.rmtree(tmp, ignore_errors=True)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
