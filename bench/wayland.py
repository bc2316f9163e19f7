#!/usr/bin/env python3
"""Benchmarks lin-quorl on wlroots against wtype, grim and swaymsg, side by side under one
headless sway.

Both sides run in alternating order in several short rounds; each figure is the median of the
rounds' ratios, because typing changes what the screen holds and the machine is shared. Typing
goes into a real foot, which echoes and draws every character while a reader in it (cat)
appends what it receives to a file, so every run of either side is checked character by
character (and the runs where wtype lost its first character are counted). The screenshot is of
that screen, the terminal full of text. The click is compared with sway's own seat commands in
one swaymsg (move the cursor, press and release button 1); lin-quorl sends those same commands
itself where SWAYSOCK is the compositor's and the seat has a pointer, so that figure is mostly
the cost of starting each program.

A headless sway has no keyboard and no pointer, and a seat that gains its first one makes
lin-quorl wait for a round trip or two while every client asks for it; a desktop with a real
keyboard and mouse never waits. So the figures with budgets are taken on a seat that already has
both (held by the tests' wlroots driver, as a real desktop has them); typing and the click are
then measured once more on the bare seat, for information. sway refuses root: run as root, the
session and every command of either side run as the unprivileged user kelto-desk (created the
way the tests create it when missing); run as anyone else, as that user. Prints one line per
figure and exits non-zero when a budget is missed or lin-quorl typed a character wrong.
"""
import json
import os
import pwd
import resource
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
ROUNDS = int(os.environ.get("KELTO_BENCH_ROUNDS", "7"))
USER, HOME = "kelto-desk", "/var/lib/kelto-desk"
WIDTH, HEIGHT = 1920, 1080


def alternate(ours_cmd, ref_cmd, measure):
    """bench/run.py's alternating rounds, ROUNDS of them."""
    return alternate_rounds(ours_cmd, ref_cmd, measure, ROUNDS)


ASCII_200 = ("The quick brown fox jumps over the lazy dog; PACK MY BOX WITH FIVE DOZEN LIQUOR JUGS! "
             "(1+2)*3 = 9, x < y > z & a | b ~ c ^ d % e $ f # g @ h `quoted' \"double\" [list] {set} "
             "path/to\\file? ok. Sphinx of black quartz, judge my vow.")[:200]


def account():
    """The uid and gid the session runs as: this process's own, or kelto-desk's when root."""
    if os.geteuid() != 0:
        return os.geteuid(), os.getegid()
    try:
        pw = pwd.getpwnam(USER)
    except KeyError:
        subprocess.run(["useradd", "--system", "--no-create-home", "--home-dir", HOME, "--shell", "/bin/sh", USER],
                       check=True)
        pw = pwd.getpwnam(USER)
    return pw.pw_uid, pw.pw_gid


class Session:
    """A headless sway of WIDTH x HEIGHT with its runtime folder in `tmp`, run as the account."""

    def __init__(self, tmp):
        self.uid, self.gid = account()
        self.procs = []
        self.mine = os.path.join(tmp, "user")
        run_dir = os.path.join(self.mine, "run")
        os.makedirs(run_dir)
        os.chmod(tmp, 0o755)
        for d in (self.mine, run_dir):
            os.chown(d, self.uid, self.gid)
            os.chmod(d, 0o700)
        config = os.path.join(tmp, "sway.config")
        with open(config, "w") as f:
            f.write(f"output HEADLESS-1 resolution {WIDTH}x{HEIGHT} position 0 0\n"
                    "default_border none\nfocus_follows_mouse no\nxwayland disable\n")
        os.chmod(config, 0o644)
        self.env = {"PATH": "/usr/bin:/bin", "HOME": self.mine, "XDG_RUNTIME_DIR": run_dir, "LANG": "C.UTF-8"}
        self.start(["sway", "-c", config], extra={"WLR_BACKENDS": "headless", "WLR_RENDERER": "pixman",
                                                   "WLR_LIBINPUT_NO_DEVICES": "1"})
        if not wait_for(lambda: os.path.exists(os.path.join(run_dir, "wayland-1")) and
                        any(n.startswith("sway-ipc.") for n in os.listdir(run_dir))):
            raise SystemExit("sway did not start")
        sock = next(n for n in os.listdir(run_dir) if n.startswith("sway-ipc."))
        self.env.update(WAYLAND_DISPLAY="wayland-1", SWAYSOCK=os.path.join(run_dir, sock))

    def as_user(self):
        if os.geteuid() != 0:
            return {}
        return {"user": self.uid, "group": self.gid, "extra_groups": []}

    def start(self, args, extra=None):
        env = dict(self.env, **(extra or {}))
        self.procs.append(subprocess.Popen(args, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                           stderr=subprocess.DEVNULL, **self.as_user()))

    def sh(self, args):
        return subprocess.run(args, env=self.env, check=True, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                              text=True, **self.as_user())

    def timed(self, args):
        t0 = time.perf_counter()
        run = subprocess.run(args, env=self.env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                             **self.as_user())
        dt = time.perf_counter() - t0
        if run.returncode != 0:
            raise SystemExit(f"{args[0]} failed ({run.returncode}): {run.stderr.decode(errors='replace')}")
        return dt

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
        """One figure; with `budget` None it is for information only."""
        good = budget is None or ratio <= budget
        self.ok &= good
        verdict = "information only" if budget is None else f"budget <= {budget:.2f}  {'ok' if good else 'MISSED'}"
        print(f"{name}: {ours * scale:.1f} {unit} vs {ref * scale:.1f} {unit} ({ref_name})  ratio {ratio:.2f}  "
              f"{verdict}", flush=True)

    def fail(self, text):
        self.ok = False
        print(text, flush=True)


def main():
    names = sys.argv[1:]
    want = lambda n: not names or n in names
    subprocess.run([os.path.join(ROOT, "scripts", "deps.sh"), "sway", "foot", "wtype", "grim"], check=True)
    if not os.path.exists(os.path.join(BUILD, "build.ninja")):
        subprocess.run(["cmake", "-S", ROOT, "-B", BUILD, "-G", "Ninja", "-DKELTO_WERROR=ON"], check=True,
                       stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", BUILD, "--target", "lin-quorl", "test_wlr_driver"], check=True,
                   stdout=subprocess.DEVNULL)
    tmp = tempfile.mkdtemp(prefix="lin-quorl-wayland-bench-")
    # The session's user runs lin-quorl from here (the build folder may be closed to them), with
    # the programs it hands runs to beside it.
    lq = os.path.join(tmp, "lin-quorl")
    for prog in ("lin-quorl", "lin-quorl-display", "lin-quorl-bus"):
        shutil.copy(os.path.join(BUILD, "backends", "linux", prog), tmp)
        os.chmod(os.path.join(tmp, prog), 0o755)
    holder = os.path.join(tmp, "wlr_driver")
    shutil.copy(os.path.join(BUILD, "backends", "linux", "test_wlr_driver"), holder)
    os.chmod(holder, 0o755)
    session = None
    report = Report()
    print(f"load average at the start: {' '.join(f'{x:.2f}' for x in os.getloadavg())}", flush=True)
    try:
        session = Session(tmp)
        term_file = os.path.join(session.mine, "term.txt")
        # The typing target: a terminal full of text whose shell reads every byte typed without
        # waiting for a line (the terminal still echoes and draws it) and appends it to a file.
        session.start(["foot", "--app-id=bench-foot", "sh", "-c",
                       f"ls -l /usr/bin | head -n 60; stty -icanon echo; : > {term_file}; exec cat >> {term_file}"])
        session.sh([lq, "wait", "--class", "bench-foot"])
        if not wait_for(lambda: os.path.exists(term_file)):
            raise SystemExit("the reader in foot did not start")
        session.sh([lq, "focus", "--class", "bench-foot"])

        def typed_since(start, timeout=30.0):
            """What the reader appended after offset `start`, up to a newline typed after it: the
            newline arrives once the terminal has read every key before it."""
            session.sh([lq, "type", "--", "\n"])
            deadline = time.monotonic() + timeout
            while True:
                with open(term_file, "rb") as f:
                    f.seek(start)
                    data = f.read()
                if b"\n" in data or time.monotonic() > deadline:
                    return data.split(b"\n")[0].decode(errors="replace")
                time.sleep(0.01)

        def typing(label, budget):
            text = ASCII_200
            ref_runs = {"exact": 0, "lost first": 0, "other": 0}

            def run_one(side, cmd):
                start = os.path.getsize(term_file)
                took = session.timed(cmd)
                got = typed_since(start)
                if side == "ours" and got != text:
                    report.fail(f"type: lin-quorl typed {got!r}, not {text!r}")
                if side == "ref":
                    kind = "exact" if got == text else "lost first" if got == text[1:] else "other"
                    ref_runs[kind] += 1
                    if kind == "other":
                        print(f"  wtype typed {got!r}", flush=True)
                return took

            ours, ref, ratio = alternate([lq, "type", "--", text], ["wtype", "--", text], run_one)
            report.ratio(f"type 200 ASCII characters into foot{label}", ours, ref, "wtype", ratio, budget)
            print(f"  lin-quorl: every run exact unless reported above; wtype: {ref_runs['exact']} of {ROUNDS} "
                  f"exact, {ref_runs['lost first']} lost the first character, {ref_runs['other']} otherwise wrong",
                  flush=True)

        def long_typing():
            # For information: a long text, paced by what foot reads of it (wtype is left out: it
            # takes minutes for this).
            text = ASCII_200 * 50
            times = []
            for _ in range(3):
                start = os.path.getsize(term_file)
                times.append(session.timed([lq, "type", "--", text]))
                got = typed_since(start, timeout=120.0)
                if got != text:
                    report.fail(f"type: lin-quorl typed {len(got)} characters of 10,000, "
                                f"the first difference at {next((i for i, (a, b) in enumerate(zip(got, text)) if a != b), len(got))}")
            took = statistics.median(times)
            print(f"type 10,000 ASCII characters into foot: {took * 1000:.0f} ms ({len(text) / took:.0f} characters a "
                  f"second)  information only", flush=True)

        def click(label, budget):
            # A point in the empty right half of the terminal: a click there changes nothing.
            x, y = WIDTH * 3 // 4, HEIGHT // 2
            cpu = {"ours": [], "ref": []}

            def run_one(side, cmd):
                # The processor time each side's process takes as well, which a loaded machine
                # stretches far less than the elapsed time.
                before = resource.getrusage(resource.RUSAGE_CHILDREN)
                took = session.timed(cmd)
                after = resource.getrusage(resource.RUSAGE_CHILDREN)
                cpu[side].append(after.ru_utime + after.ru_stime - before.ru_utime - before.ru_stime)
                return took

            ours, ref, ratio = alternate(
                [lq, "click", str(x), str(y)],
                ["swaymsg", f"seat - cursor set {x} {y}; seat - cursor press button1; seat - cursor release button1"],
                lambda side, cmd: statistics.median(run_one(side, cmd) for _ in range(15)))
            report.ratio(f"click X Y{label}", ours, ref, "swaymsg seat - cursor set X Y, press and release button1",
                         ratio, budget)
            mine, theirs = statistics.median(cpu["ours"]), statistics.median(cpu["ref"])
            report.ratio(f"  processor time of one click{label}", mine, theirs, "swaymsg", mine / theirs, None)

        # The bare seat first, for information (no budget: the first device's waits are by design).
        bare = " (a seat with no keyboard or pointer)"
        if want("type"):
            typing(bare, None)
        if want("click"):
            click(bare, None)
        session.start([holder, "hold"])
        held = lambda: {i["type"] for i in json.loads(session.sh(["swaymsg", "-t", "get_inputs"]).stdout)}
        if not wait_for(lambda: {"keyboard", "pointer"} <= held()):
            raise SystemExit("the driver holding a keyboard and a pointer did not start")
        session.sh([lq, "focus", "--class", "bench-foot"])
        if want("type"):
            typing("", 0.5)
        if want("type10k"):
            long_typing()
        if want("screenshot"):
            ours_png, ref_png = os.path.join(session.mine, "ours.png"), os.path.join(session.mine, "ref.png")
            ours, ref, ratio = alternate([lq, "screenshot", "-o", ours_png], ["grim", ref_png],
                                         lambda side, cmd: statistics.median(session.timed(cmd) for _ in range(3)))
            report.ratio(f"screenshot {WIDTH}x{HEIGHT} (foot full of text) to a PNG file", ours, ref, "grim", ratio,
                         1.0)
            size, ref_size = os.path.getsize(ours_png), os.path.getsize(ref_png)
            report.ratio("screenshot file size", size, ref_size, "grim", size / ref_size, 1.2, unit="KiB",
                         scale=1 / 1024)
        if want("click"):
            click("", 1.0)
        print(f"load average at the end: {' '.join(f'{x:.2f}' for x in os.getloadavg())}", flush=True)
    finally:
        if session:
            session.stop()
        shutil.rmtree(tmp, ignore_errors=True)
    return 0 if report.ok else 1


if __name__ == "__main__":
    sys.exit(main())
