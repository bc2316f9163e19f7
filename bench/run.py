#!/usr/bin/env python3
"""Runs every benchmark of kelto-drive and checks it against its budget.

Each figure is measured side by side with a reference run in the same way on the same machine,
and judged by the ratio of the two, so that a noisy, shared machine moves both alike. Prints one
line per figure and exits non-zero when any budget is missed.
"""
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.environ.get("KELTO_BUILD_DIR", os.path.join(ROOT, "build"))
DRIVE = os.path.join(BUILD, "kelto-drive")
BENCH = os.path.join(BUILD, "bench")
ROUNDS = int(os.environ.get("KELTO_BENCH_ROUNDS", "3"))


def build():
    subprocess.run([os.path.join(ROOT, "scripts", "build.sh")], check=True, stdout=subprocess.DEVNULL)
    os.makedirs(BENCH, exist_ok=True)
    for name in ("tiny_backend", "exec_shim", "run_two", "flood"):
        subprocess.run(["gcc", "-O2", "-static", "-o", os.path.join(BENCH, name),
                        os.path.join(ROOT, "bench", name + ".c")], check=True)


def hyperfine(commands, env, runs=300, warmup=30):
    """Median seconds of each command, run with hyperfine without a shell."""
    with tempfile.NamedTemporaryFile(suffix=".json") as out:
        args = ["hyperfine", "-N", "--style", "none", "--warmup", str(warmup), "--runs", str(runs),
                "--export-json", out.name] + commands
        subprocess.run(args, check=True, env=env, stdout=subprocess.DEVNULL)
        data = json.load(open(out.name))
    return [r["median"] for r in data["results"]]


def side_by_side(cmd, ref, env, runs=300, warmup=30):
    """Medians of both over several alternating rounds; the ratio is the median of the rounds'."""
    values, refs, ratios = [], [], []
    for _ in range(ROUNDS):
        v, r = hyperfine([cmd, ref], env, runs, warmup)
        values.append(v)
        refs.append(r)
        ratios.append(v / r)
    return statistics.median(values), statistics.median(refs), statistics.median(ratios)


class Report:
    def __init__(self):
        self.rows = []

    def add(self, name, value, ref, ratio, budget, unit="ms", scale=1000.0, ref_name=""):
        ok = ratio <= budget
        ref_text = f"{ref * scale:.2f} {unit} ({ref_name})" if ref is not None else "-"
        line = (f"{name}: {value * scale:.2f} {unit} vs {ref_text}  ratio {ratio:.2f}  "
                f"budget <= {budget:.2f}  {'ok' if ok else 'MISSED'}")
        print(line, flush=True)
        self.rows.append(ok)

    def limit(self, name, value, budget, unit):
        ok = value <= budget
        print(f"{name}: {value:.1f} {unit}  budget <= {budget:g} {unit}  {'ok' if ok else 'MISSED'}", flush=True)
        self.rows.append(ok)


def base_env(tmp):
    env = {"PATH": os.path.join(tmp, "bin") + ":/usr/bin:/bin", "HOME": os.path.join(tmp, "home"),
           "TMPDIR": os.path.join(tmp, "tmp"), "LANG": "C.UTF-8"}
    for d in ("bin", "home", "tmp"):
        os.makedirs(os.path.join(tmp, d), exist_ok=True)
    return env


def local_figures(report, tmp):
    env = base_env(tmp)
    backend = os.path.join(tmp, "bin", "lin-quorl")
    shutil.copy(os.path.join(BENCH, "tiny_backend"), backend)
    shim = os.path.join(BENCH, "exec_shim")

    v, r, ratio = side_by_side(f"{DRIVE} click --app Safari", f"{shim} {backend} click --app Safari", env)
    report.add("local pass-through", v, r, ratio, 1.30, ref_name="static exec shim")

    fleet = os.path.join(tmp, "fleet")
    os.makedirs(os.path.join(fleet, "config"), exist_ok=True)
    with open(os.path.join(fleet, "config", "sleep.json"), "w") as f:
        f.write('{"version":1,"state":"awake","since":1700000000,"policy":{"local_drive":true,"hub":true}}')
    policy_env = dict(env, KELTO_HOME=fleet)
    v, r, ratio = side_by_side(f"{DRIVE} click --app Safari", f"{shim} {backend} click --app Safari", policy_env)
    report.add("local pass-through, sleep policy present", v, r, ratio, 1.35, ref_name="static exec shim")

    v, r, ratio = side_by_side(f"{DRIVE} --describe", f"{shim} /bin/true", env)
    report.add("--describe", v, r, ratio, 1.20, ref_name="exec shim running /bin/true")


def doctor_figure(report, tmp):
    env = base_env(tmp)
    backend = os.path.join(tmp, "bin", "lin-quorl")
    shutil.copy(os.path.join(ROOT, "testing", "lin-quorl"), backend)
    v, r, ratio = side_by_side(f"{DRIVE} doctor", f"{os.path.join(BENCH, 'run_two')} {backend}", env,
                               runs=100, warmup=10)
    report.add("doctor (stand-in backend)", v, r, ratio, 1.30, ref_name="about + check run directly")


def main():
    build()
    report = Report()
    figures = [local_figures, doctor_figure]
    for figure in figures:
        with tempfile.TemporaryDirectory(prefix="kelto-bench-") as tmp:
            figure(report, tmp)
    missed = report.rows.count(False)
    print(f"{len(report.rows) - missed} budgets met, {missed} missed")
    return 1 if missed else 0


if __name__ == "__main__":
    sys.exit(main())
