#!/usr/bin/env python3
"""Elements on the accessibility bus: `lin-quorl tree --json` of a GTK 3 window with about 1,000
elements, against a dump of the same tree with the same fields (role, name, states, box on screen,
actions, children) through the Python bindings (pyatspi), side by side in alternating rounds;
and `lin-quorl find` of one named button in that window. Under its own Xvfb + openbox and a
private session bus. Exits non-zero when a budget is missed: tree <= 0.3x pyatspi, find <= 50 ms.

`./bench/atspi.py [BUTTONS]` (default 1000).
"""
import json
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.environ.get("KELTO_BUILD_DIR", os.path.join(ROOT, "build"))
LQ = os.path.join(BUILD, "backends", "linux", "lin-quorl")
PROBE = os.path.join(ROOT, "tests", "backends", "atspi", "probe_app.py")
ROUNDS = int(os.environ.get("KELTO_BENCH_ROUNDS", "5"))
PY = "/usr/bin/python3"  # the system's, which has the GTK and pyatspi bindings

PYATSPI_DUMP = r'''
import json, sys, pyatspi
def node(a):
    st = a.getState()
    names = [n for s, n in ((pyatspi.STATE_FOCUSED, "focused"), (pyatspi.STATE_ENABLED, "enabled"),
             (pyatspi.STATE_CHECKED, "checked"), (pyatspi.STATE_SELECTED, "selected"),
             (pyatspi.STATE_VISIBLE, "visible"), (pyatspi.STATE_ACTIVE, "active")) if st.contains(s)]
    j = {"role": a.getRoleName(), "name": a.name, "states": names}
    try:
        e = a.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
        j["box"] = {"x": e.x, "y": e.y, "width": e.width, "height": e.height}
    except NotImplementedError:
        pass
    try:
        act = a.queryAction()
        j["actions"] = [act.getName(i) for i in range(act.nActions)]
    except NotImplementedError:
        j["actions"] = []
    j["children"] = [node(c) for c in a if c is not None]
    return j
desk = pyatspi.Registry.getDesktop(0)
app = next(a for a in desk if a is not None and a.name == sys.argv[1])
out = [node(w) for w in app]
print(len(json.dumps(out)))
'''


def free_display():
    for n in range(140, 400):
        if not os.path.exists(f"/tmp/.X11-unix/X{n}") and not os.path.exists(f"/tmp/.X{n}-lock"):
            return f":{n}"
    raise SystemExit("no free display")


def count(j):
    return 1 + sum(count(c) for c in j.get("children", []))


def timed(argv, env):
    t = time.perf_counter()
    r = subprocess.run(argv, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=120)
    if r.returncode != 0:
        raise SystemExit(f"{argv[0]} failed: {r.stderr.decode(errors='replace')}")
    return time.perf_counter() - t, r.stdout


def main():
    buttons = int(sys.argv[1]) if len(sys.argv) > 1 else 1000
    if not os.path.exists(LQ):
        raise SystemExit(f"build lin-quorl and lin-quorl-bus first ({LQ})")
    tmp = tempfile.mkdtemp(prefix="kelto-atspi-bench-")
    os.chmod(tmp, 0o700)
    procs = []
    bus_pid = 0
    try:
        display = free_display()
        procs.append(subprocess.Popen(["Xvfb", display, "-screen", "0", "1920x1080x24", "-nolisten", "tcp"],
                                      stderr=subprocess.DEVNULL))
        time.sleep(0.7)
        env = dict(os.environ, DISPLAY=display, XDG_RUNTIME_DIR=tmp, GSK_RENDERER="cairo")
        env.pop("WAYLAND_DISPLAY", None)
        env.pop("AT_SPI_BUS_ADDRESS", None)
        bus = subprocess.run(["dbus-daemon", "--session", "--fork", "--print-address=1", "--print-pid=1"], env=env,
                             stdout=subprocess.PIPE, check=True).stdout.decode().split("\n")
        env["DBUS_SESSION_BUS_ADDRESS"] = bus[0]
        bus_pid = int(bus[1])
        procs.append(subprocess.Popen(["openbox", "--sm-disable"], env=env, stderr=subprocess.DEVNULL))
        app = subprocess.Popen([PY, PROBE, "gtk3", "Bench", "--many", str(buttons)], env=env, stdout=subprocess.PIPE,
                               stderr=subprocess.DEVNULL)
        procs.append(app)
        app.stdout.readline()
        time.sleep(1.0)
        tree = [LQ, "tree", "--app", "probe-gtk3", "--json"]
        ref = [PY, "-c", PYATSPI_DUMP, "probe-gtk3"]
        _, out = timed(tree, env)
        nodes = count(json.loads(out)["windows"][0])
        timed(ref, env)  # warm both sides once
        ours, theirs = [], []
        for _ in range(ROUNDS):
            ours.append(timed(tree, env)[0])
            theirs.append(timed(ref, env)[0])
        find = [LQ, "find", "--app", "probe-gtk3", "--role", "push button", "--name", f"Item {buttons - 1}"]
        finds = [timed(find, env)[0] for _ in range(ROUNDS * 2)]
        o, t, f = statistics.median(ours), statistics.median(theirs), statistics.median(finds)
        ratio = o / t
        print(f"tree --json, {nodes} elements: lin-quorl {o * 1000:.0f} ms, pyatspi {t * 1000:.0f} ms, "
              f"ratio {ratio:.2f} (budget 0.30)")
        print(f"find one named button among them: {f * 1000:.0f} ms (budget 50 ms)")
        return 0 if ratio <= 0.3 and f <= 0.05 else 1
    finally:
        if bus_pid:
            try:
                os.kill(bus_pid, signal.SIGTERM)
            except ProcessLookupError:
                pass
        for p in reversed(procs):
            p.terminate()
            try:
                p.wait(timeout=5)
            except subprocess.TimeoutExpired:
                p.kill()
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
