#!/usr/bin/env python3
"""Benchmarks lin-quorl against xdotool and scrot, side by side under one Xvfb with openbox.

Both sides run in alternating order in several short rounds; each figure is the median of the
rounds' ratios, because typing changes what the screen holds and the machine is shared. Typing
goes into a real xterm, which echoes and draws every character while a reader in it (cat)
appends what it receives to a file; clicks go to a small X client (x_recorder.c) that records
them; so every run is also checked for correctness. The screenshot is of that screen, the
xterm full of text. Prints one line per figure and exits non-zero when a budget is missed or a
character went astray.
"""
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from run import alternate as alternate_rounds, wait_for  # noqa: E402  (shared with bench/run.py)

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.environ.get("KELTO_BUILD_DIR", os.path.join(ROOT, "build"))
LQ = os.path.join(BUILD, "backends", "linux", "lin-quorl")
ROUNDS = int(os.environ.get("KELTO_BENCH_ROUNDS", "7"))


def alternate(ours_cmd, ref_cmd, measure):
    """bench/run.py's alternating rounds, ROUNDS of them."""
    return alternate_rounds(ours_cmd, ref_cmd, measure, ROUNDS)


ASCII_200 = ("The quick brown fox jumps over the lazy dog; PACK MY BOX WITH FIVE DOZEN LIQUOR JUGS! "
             "(1+2)*3 = 9, x < y > z & a | b ~ c ^ d % e $ f # g @ h `quoted' \"double\" [list] {set} "
             "path/to\\file? ok. Sphinx of black quartz, judge my vow.")[:200]
# Fifty characters that a US keyboard lacks, 33 of them different (accented Latin, symbols,
# Greek, Cyrillic, Japanese), as text repeats its characters: one batch of spare keycodes.
FOREIGN_50 = ("éüñçàøåæœ€ßÉÜÑ¿¡«»ΩπλжшщЖ日本語のテキスト" + "éüñ€ß日本語のテキストΩπ«»")[:50]


def sh(args, env, **kw):
    return subprocess.run(args, env=env, check=True, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, **kw)


def timed(args, env):
    t0 = time.perf_counter()
    run = subprocess.run(args, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    dt = time.perf_counter() - t0
    if run.returncode != 0:
        raise SystemExit(f"{args[0]} failed ({run.returncode}): {run.stderr.decode(errors='replace')}")
    return dt


def typed_since(path, start, env, timeout=30.0):
    """What the terminal's reader appended to `path` after offset `start`, up to a newline typed
    after it (with the Return key, which no run remaps). The newline arrives once the terminal
    has read every key before it: keys that a busy terminal reads late would otherwise be read
    with the next run's keyboard map and count as that run's characters."""
    sh([LQ, "type", "--", "\n"], env)
    deadline = time.monotonic() + timeout
    while True:
        with open(path, "rb") as f:
            f.seek(start)
            data = f.read()
        if b"\n" in data or time.monotonic() > deadline:
            return data.split(b"\n")[0]
        time.sleep(0.01)


class Session:
    def __init__(self, tmp):
        self.tmp = tmp
        self.procs = []
        r, w = os.pipe()
        self.start(["Xvfb", "-displayfd", str(w), "-screen", "0", "1920x1080x24", "-nolisten", "tcp"], pass_fds=(w,))
        os.close(w)
        number = b""
        while not number.endswith(b"\n"):
            chunk = os.read(r, 16)
            if not chunk:
                raise SystemExit("Xvfb did not start")
            number += chunk
        os.close(r)
        self.env = dict(os.environ, DISPLAY=":" + number.decode().strip(), LANG="C.UTF-8")
        self.env.pop("WAYLAND_DISPLAY", None)
        self.start(["openbox", "--sm-disable"])
        if not wait_for(lambda: subprocess.run([LQ, "windows"], env=self.env, stdout=subprocess.DEVNULL,
                                               stderr=subprocess.DEVNULL).returncode == 0):
            raise SystemExit("openbox did not start")

    def start(self, args, **kw):
        self.procs.append(subprocess.Popen(args, env=getattr(self, "env", None), stdout=subprocess.DEVNULL,
                                           stderr=subprocess.DEVNULL, **kw))

    def stop(self):
        for p in reversed(self.procs):
            p.terminate()
        for p in self.procs:
            try:
                p.wait(timeout=5)
            except subprocess.TimeoutExpired:
                p.kill()


class Report:
    def __init__(self):
        self.ok = True

    def ratio(self, name, ours, ref, ref_name, ratio, budget, unit="ms", scale=1000.0):
        good = ratio <= budget
        self.ok &= good
        print(f"{name}: {ours * scale:.1f} {unit} vs {ref * scale:.1f} {unit} ({ref_name})  ratio {ratio:.2f}  "
              f"budget <= {budget:.2f}  {'ok' if good else 'MISSED'}", flush=True)

    def fail(self, text):
        self.ok = False
        print(text, flush=True)


def main():
    names = sys.argv[1:]
    want = lambda n: not names or n in names
    subprocess.run([os.path.join(ROOT, "scripts", "deps.sh"), "xvfb", "openbox", "xterm", "x11-xkb-utils",
                    "xdotool", "scrot", "libx11-dev"], check=True)
    if not os.path.exists(os.path.join(BUILD, "build.ninja")):
        subprocess.run(["cmake", "-S", ROOT, "-B", BUILD, "-G", "Ninja", "-DKELTO_WERROR=ON"], check=True,
                       stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", BUILD, "--target", "lin-quorl"], check=True, stdout=subprocess.DEVNULL)
    tmp = tempfile.mkdtemp(prefix="lin-quorl-bench-")
    recorder = os.path.join(tmp, "x_recorder")
    subprocess.run(["gcc", "-O2", "-o", recorder, os.path.join(ROOT, "bench", "x_recorder.c"), "-lX11"], check=True)
    text_file, button_file, term_file = (os.path.join(tmp, n) for n in ("typed.txt", "buttons.txt", "term.txt"))
    for f in (text_file, button_file, term_file):
        open(f, "w").close()
    session = Session(tmp)
    report = Report()
    print(f"load average at the start: {' '.join(f'{x:.2f}' for x in os.getloadavg())}", flush=True)
    try:
        env = session.env
        session.start([recorder, "Recorder", text_file, button_file])
        # The typing target: a terminal full of text whose shell reads every byte typed without
        # waiting for a line (the terminal still echoes and draws it) and appends it to a file.
        session.start(["xterm", "-T", "Terminal", "-geometry", "110x45+760+60", "-e", "sh", "-c",
                       f"ls -l /usr/bin | head -n 44; stty -icanon echo; : > {term_file}.ready; exec cat >> {term_file}"])
        sh([LQ, "wait", "--title", "Recorder"], env)
        sh([LQ, "wait", "--title", "Terminal"], env)
        if not wait_for(lambda: os.path.exists(term_file + ".ready")):
            raise SystemExit("the reader in the xterm did not start")
        win = next(w for w in json.loads(sh([LQ, "windows", "--json"], env).stdout) if w["title"] == "Recorder")
        sh([LQ, "focus", "--title", "Recorder"], env)
        px, py = win["x"] + 200, win["y"] + 150

        if want("click"):
            ours, ref, ratio = alternate([LQ, "click", str(px), str(py)],
                                         ["xdotool", "mousemove", str(px), str(py), "click", "1"],
                                         lambda side, cmd: statistics.median(timed(cmd, env) for _ in range(15)))
            # Every click of either side must arrive as one press and one release at the point.
            lines = open(button_file).read().split()
            expected = ["P1", str(px), str(py), "R1", str(px), str(py)] * (ROUNDS * 30)
            if lines != expected:
                report.fail(f"click: the recorder saw {len(lines) // 3} button events, not {ROUNDS * 60} press/release pairs at {px},{py}")
            report.ratio("click X Y", ours, ref, "xdotool mousemove X Y click 1", ratio, 0.25)

        def typing(name, text, budget):
            ref_typed = set()

            def run_one(side, cmd):
                # Each run starts from the layout alone, without characters a run left behind.
                sh(["setxkbmap", layout], env)
                start = os.path.getsize(term_file)
                took = timed(cmd, env)
                got = typed_since(term_file, start, env).decode(errors="replace")
                if side == "ours" and got != text:
                    report.fail(f"{name}: lin-quorl typed {got!r}, not {text!r}")
                if side == "ref":
                    ref_typed.add(got)
                return took

            ours, ref, ratio = alternate([LQ, "type", "--delay", "0", "--", text],
                                         ["xdotool", "type", "--delay", "0", "--", text], run_one)
            report.ratio(name + " into an xterm", ours, ref, "xdotool type --delay 0", ratio, budget)
            for got in sorted(ref_typed):
                mark = "exact" if got == text else "WRONG"
                print(f"  xdotool typed ({mark}): {got!r}", flush=True)

        layout = "us"
        sh([LQ, "focus", "--title", "Terminal"], env)
        if want("type"):
            typing("type 200 ASCII characters", ASCII_200, 1.0)
        if want("foreign"):
            typing("type 50 characters the US layout lacks", FOREIGN_50, 1.0)
            layout = "de"
            typing("type the same 50 characters on the German layout", FOREIGN_50, 1.0)
            layout = "us"
            sh(["setxkbmap", "us"], env)

        if want("screenshot"):
            ours_png, ref_png = os.path.join(tmp, "ours.png"), os.path.join(tmp, "ref.png")
            ours, ref, ratio = alternate([LQ, "screenshot", "-o", ours_png], ["scrot", "-o", ref_png],
                                         lambda side, cmd: statistics.median(timed(cmd, env) for _ in range(3)))
            report.ratio("screenshot 1920x1080 (an xterm full of text) to a PNG file", ours, ref, "scrot", ratio, 1.0)
            size, ref_size = os.path.getsize(ours_png), os.path.getsize(ref_png)
            report.ratio("screenshot file size", size, ref_size, "scrot", size / ref_size, 1.2, unit="KiB",
                         scale=1 / 1024)
        print(f"load average at the end: {' '.join(f'{x:.2f}' for x in os.getloadavg())}", flush=True)
    finally:
        session.stop()
        shutil.rmtree(tmp, ignore_errors=True)
    return 0 if report.ok else 1


if __name__ == "__main__":
    sys.exit(main())
