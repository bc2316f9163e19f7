#!/usr/bin/env python3
"""Benchmarks win-quorl.exe against xdotool, side by side on one Wine desktop.

The desktop is the one the Windows tests use: a private Xvfb, a private Wine prefix with Wine's
virtual desktop turned on and its wineserver kept running. Both sides drive the same Win32
window (win_probe.c): win-quorl through SendInput inside Wine, xdotool through the X server,
the way a user of that desktop would. Both sides run in alternating order in several rounds;
each figure is the median of the rounds' ratios. Every run is checked for what arrived: each
typed text is ended with a line end (sent the same way as the text, untimed), and the window
writes what it received before it to a file; every click, each at the other of two points of
the button, raises the window's counter. `about` is timed against a Windows program that does
nothing, built with the same MinGW toolchain: both pay Wine's start of a program. Prints one line per figure and exits non-zero when a
budget is missed or a character went astray. (bench/run.py runs the Linux figures; this one
needs the MinGW-w64 build and Wine.)
"""
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from run import alternate as alternate_rounds, wait_for  # noqa: E402  (shared with bench/run.py)
from lin_quorl import ASCII_200, FOREIGN_50  # noqa: E402  (the same texts as on Linux)

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.environ.get("KELTO_WINDOWS_BUILD_DIR", os.path.join(ROOT, "build-windows"))
WQ = os.path.join(BUILD, "backends", "windows", "win-quorl.exe")
ROUNDS = int(os.environ.get("KELTO_BENCH_ROUNDS", "7"))
CC = "x86_64-w64-mingw32-gcc-posix"


def alternate(ours_cmd, ref_cmd, measure):
    return alternate_rounds(ours_cmd, ref_cmd, measure, ROUNDS)


def timed(args, env, out=subprocess.DEVNULL):
    t0 = time.perf_counter()
    run = subprocess.run(args, env=env, stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.PIPE)
    dt = time.perf_counter() - t0
    if run.returncode != 0:
        raise SystemExit(f"{' '.join(args[:3])} failed ({run.returncode}): {run.stderr.decode(errors='replace')}")
    return dt, run


class Wine:
    """Xvfb, a prefix with the virtual desktop, its wineserver; ended by pid and through the prefix."""

    def __init__(self, tmp):
        self.procs = []
        r, w = os.pipe()
        self.procs.append(subprocess.Popen(["Xvfb", "-displayfd", str(w), "-screen", "0", "1280x800x24",
                                            "-nolisten", "tcp", "-noreset"], pass_fds=(w,),
                                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        os.close(w)
        number = b""
        while not number.endswith(b"\n"):
            chunk = os.read(r, 16)
            if not chunk:
                raise SystemExit("Xvfb did not start")
            number += chunk
        os.close(r)
        self.prefix = os.path.join(tmp, "prefix")
        os.makedirs(self.prefix)
        self.env = dict(os.environ, DISPLAY=":" + number.decode().strip(), WINEPREFIX=self.prefix,
                        WINEDEBUG="-all", WINEDLLOVERRIDES="mscoree,mshtml=", LANG="C.UTF-8",
                        LC_ALL="C.UTF-8", WINEARCH="win64")
        self.env.pop("WAYLAND_DISPLAY", None)
        quiet = dict(env=self.env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        subprocess.Popen(["wineserver", "-p"], start_new_session=True, **quiet)
        subprocess.run(["timeout", "300", "wineboot", "-i"], **quiet)
        for key, name, value in (("Explorer", "Desktop", "Default"), ("Explorer\\Desktops", "Default", "1024x768")):
            subprocess.run(["timeout", "60", "wine", "reg", "add", "HKCU\\Software\\Wine\\" + key, "/v", name,
                            "/d", value, "/f"], **quiet)
        # The desktop that wineboot started predates the setting: a new server, and with it a
        # new desktop, the virtual one, for the first window.
        subprocess.run(["wineserver", "-k"], **quiet)
        subprocess.run(["timeout", "60", "wineserver", "-w"], **quiet)
        subprocess.Popen(["wineserver", "-p"], start_new_session=True, **quiet)

    def start(self, args):
        self.procs.append(subprocess.Popen(args, env=self.env, stdin=subprocess.DEVNULL,
                                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))

    def stop(self):
        subprocess.run(["wineserver", "-k"], env=self.env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        for p in reversed(self.procs):
            p.terminate()
        for p in self.procs:
            try:
                p.wait(timeout=10)
            except subprocess.TimeoutExpired:
                p.kill()


def read_state(path):
    """The probe's file: (lines, clicks, button x, button y, last text)."""
    try:
        with open(path, "rb") as f:
            data = f.read(65536)
    except FileNotFoundError:
        return None
    head, _, text = data.partition(b"\n")
    fields = head.split()
    if len(fields) != 4:
        return None
    return tuple(int(x) for x in fields) + (text.decode("utf-8", errors="replace"),)


class Report:
    def __init__(self):
        self.ok = True

    def ratio(self, name, ours, ref, ref_name, ratio, budget):
        good = ratio <= budget
        self.ok &= good
        print(f"{name}: {ours * 1000:.1f} ms vs {ref * 1000:.1f} ms ({ref_name})  ratio {ratio:.2f}  "
              f"budget <= {budget:.2f}  {'ok' if good else 'MISSED'}", flush=True)

    def limit(self, name, value, budget, unit):
        good = value <= budget
        self.ok &= good
        print(f"{name}: {value:g} {unit}  budget <= {budget:g} {unit}  {'ok' if good else 'MISSED'}", flush=True)

    def fail(self, text):
        self.ok = False
        print(text, flush=True)


def main():
    names = sys.argv[1:]
    want = lambda n: not names or n in names
    subprocess.run([os.path.join(ROOT, "scripts", "deps.sh"), "xvfb", "xdotool"], check=True)
    subprocess.run([os.path.join(ROOT, "scripts", "build-windows.sh")], check=True, stdout=subprocess.DEVNULL)
    tmp = tempfile.mkdtemp(prefix="win-quorl-bench-")
    probe, noop = os.path.join(tmp, "win_probe.exe"), os.path.join(tmp, "win_noop.exe")
    subprocess.run([CC, "-O2", "-municode", "-mwindows", "-static", "-o", probe,
                    os.path.join(ROOT, "bench", "win_probe.c")], check=True)
    subprocess.run([CC, "-O2", "-static", "-o", noop, os.path.join(ROOT, "bench", "win_noop.c")], check=True)
    screen_only = os.path.join(tmp, "win_screen.exe")
    subprocess.run([CC, "-O2", "-static", "-DASK_SCREEN", "-o", screen_only, os.path.join(ROOT, "bench", "win_noop.c")],
                   check=True)
    state = os.path.join(tmp, "state.txt")
    wine = None
    report = Report()
    print(f"load average at the start: {' '.join(f'{x:.2f}' for x in os.getloadavg())}", flush=True)
    try:
        wine = Wine(tmp)
        env = wine.env
        wq = ["wine", WQ]
        wine.start(["wine", probe, "Z:" + state.replace("/", "\\")])
        if not wait_for(lambda: read_state(state) is not None, timeout=120):
            raise SystemExit("the probe window did not start")
        timed(wq + ["wait", "--title", "Kelto bench"], env)
        timed(wq + ["focus", "--title", "Kelto bench"], env)
        # Screen coordinates inside Wine are the X screen's: the virtual desktop sits at 0,0.
        geometry = subprocess.run(["xdotool", "search", "--name", "Wine desktop", "getwindowgeometry", "--shell"],
                                  env=env, stdout=subprocess.PIPE, text=True).stdout
        at = dict(line.split("=", 1) for line in geometry.split() if "=" in line)
        if "X" not in at:
            raise SystemExit("Wine's virtual desktop is not there (no X window named \"Wine desktop\")")
        dx, dy = int(at["X"]), int(at["Y"])
        # The pointer over the desktop: X gives the keyboard to the window under it.
        subprocess.run(["xdotool", "mousemove", str(dx + 200), str(dy + 200)], env=env, check=True)

        def typing(name, text, budget):
            wrong = {"ours": [], "ref": []}

            def run_one(side, cmd):
                before = read_state(state)[0]
                took, _ = timed(cmd, env)
                end = wq + ["type", "--", "\n"] if side == "ours" else ["xdotool", "key", "Return"]
                timed(end, env)
                wait_for(lambda: read_state(state)[0] > before, timeout=30)
                lines, _, _, _, got = read_state(state)
                if lines != before + 1 or got != text:
                    wrong[side].append(got if lines > before else "(nothing arrived)")
                return took

            ours, ref, ratio = alternate(wq + ["type", "--delay", "0", "--", text],
                                         ["xdotool", "type", "--delay", "0", "--", text], run_one)
            report.ratio(name, ours, ref, "xdotool type --delay 0", ratio, budget)
            for side, who in (("ours", "win-quorl"), ("ref", "xdotool")):
                runs = wrong[side]
                if not runs:
                    print(f"  {who}: every run exact ({ROUNDS} of {ROUNDS})", flush=True)
                    continue
                if side == "ours":
                    report.fail(f"  win-quorl: {len(runs)} of {ROUNDS} runs WRONG, for example {runs[0]!r}")
                else:
                    print(f"  xdotool: {len(runs)} of {ROUNDS} runs WRONG, for example {runs[0]!r}", flush=True)

        if want("type"):
            typing("type 200 ASCII characters", ASCII_200, 1.0)
        if want("foreign"):
            typing("type 50 characters the US layout lacks", FOREIGN_50, 1.0)

        if want("click"):
            _, clicks0, bx, by, _ = read_state(state)
            per_round = 10
            counts = {"ours": 0, "ref": 0}
            # Two points of the button, 30 pixels apart, in turn: every click first moves the
            # pointer, as a click somewhere new does.
            points = [(bx - 30, by), (bx + 30, by)]

            def click_round(side, cmds):
                times = []
                for i in range(per_round):
                    before = read_state(state)[1]
                    times.append(timed(cmds[i % 2], env)[0])
                    # The next click starts once this one arrived (or gave up on it).
                    if wait_for(lambda: read_state(state)[1] > before, timeout=10):
                        counts[side] += 1
                return statistics.median(times)

            ours, ref, ratio = alternate([wq + ["click", str(x), str(y)] for x, y in points],
                                         [["xdotool", "mousemove", str(dx + x), str(dy + y), "click", "1"]
                                          for x, y in points],
                                         click_round)
            report.ratio("click X Y on a button, from 60 px away", ours, ref, "xdotool mousemove X Y click 1",
                         ratio, 1.0)
            total = read_state(state)[1] - clicks0
            print(f"  clicks that arrived: win-quorl {counts['ours']} of {ROUNDS * per_round}, xdotool "
                  f"{counts['ref']} of {ROUNDS * per_round} (counter +{total})", flush=True)
            if counts["ours"] != ROUNDS * per_round:
                report.fail("  win-quorl: clicks went missing")

        if want("about"):
            def starts(expected):
                def start_round(side, cmd):
                    times = []
                    for _ in range(10):
                        took, run = timed(cmd, env, out=subprocess.PIPE)
                        if side == "ours" and not re.fullmatch(expected, run.stdout):
                            report.fail(f"{' '.join(cmd[1:])} printed {run.stdout[:200]!r}")
                        times.append(took)
                    return statistics.median(times)
                return start_round

            ours, ref, ratio = alternate(wq + ["about"], ["wine", noop], starts(rb"name: win-quorl\n(.*\n)+"))
            report.ratio("about", ours, ref, "a Windows program that does nothing", ratio, 1.5)
            # Not judged: a command that needs the desktop against a program that only asks user32
            # for the screen's width (Wine's start of user32 and its display driver).
            ours, ref, ratio = alternate(wq + ["screen"], ["wine", screen_only], starts(rb"[0-9]+x[0-9]+\n"))
            print(f"  (for comparison, not judged) screen: {ours * 1000:.1f} ms vs {ref * 1000:.1f} ms (a program "
                  f"that only asks user32 for the screen's width)  ratio {ratio:.2f}", flush=True)
        print(f"load average at the end: {' '.join(f'{x:.2f}' for x in os.getloadavg())}", flush=True)
    finally:
        if wine:
            wine.stop()
        shutil.rmtree(tmp, ignore_errors=True)
    return 0 if report.ok else 1


if __name__ == "__main__":
    sys.exit(main())
