#!/usr/bin/env python3
"""kelto mcp as an agent meets it, scripted rather than a model, through the MCP SDK's own
client (tests/mcp/client, installed with npm into <build>/mcp-client when missing):

- the form task: a GTK 3 window of ten entries and three check boxes (bench/form_app.py) filled
  and submitted once by a snapshot and its references, once by a screenshot and points in its
  space (where the script stands in for the model's eyes with the elements' boxes, read before);
  the calls, the bytes returned to the client and the wall time of each way, and the form's
  result checked each time;
- `snapshot` of the 1,007-element window of the elements benchmark (tests' probe window with
  1,000 buttons), its size and time, against `lin-quorl tree --json` of the same window.

Under its own Xvfb (1920x1080) + openbox and a private session bus. `./bench/mcp_agent.py`.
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
MCP = os.path.join(BUILD, "kelto-mcp")
LQ = os.path.join(BUILD, "backends", "linux", "lin-quorl")
PROBE = os.path.join(ROOT, "tests", "backends", "atspi", "probe_app.py")
FORM = os.path.join(ROOT, "bench", "form_app.py")
ROUNDS = int(os.environ.get("KELTO_BENCH_ROUNDS", "5"))
PY = "/usr/bin/python3"


def free_display():
    for n in range(160, 400):
        if not os.path.exists(f"/tmp/.X11-unix/X{n}") and not os.path.exists(f"/tmp/.X{n}-lock"):
            return f":{n}"
    raise SystemExit("no free display")


def client():
    """<build>/mcp-client with the SDK, as the tests install it."""
    d = os.path.join(BUILD, "mcp-client")
    os.makedirs(d, exist_ok=True)
    src = os.path.join(ROOT, "tests", "mcp", "client")
    for f in ("client.mjs", "package.json"):
        shutil.copyfile(os.path.join(src, f), os.path.join(d, f))
    if not os.path.exists(os.path.join(d, "node_modules", "@modelcontextprotocol", "sdk", "package.json")):
        subprocess.run(["npm", "install", "--no-audit", "--no-fund", "--loglevel=error"], cwd=d, check=True)
    return os.path.join(d, "client.mjs")


def run_plan(script, env, calls, tmp):
    plan = {"sessions": [{"command": MCP, "args": ["--local"], "env": env, "calls": calls}]}
    path = os.path.join(tmp, "plan.json")
    with open(path, "w") as f:
        json.dump(plan, f)
    started = time.perf_counter()
    r = subprocess.run(["node", script, path], stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=600)
    wall = time.perf_counter() - started
    if r.returncode != 0:
        raise SystemExit(f"the client failed: {r.stderr.decode(errors='replace')}")
    s = json.loads(r.stdout)["sessions"][0]
    for i, res in enumerate(s["results"]):
        if not res["ok"] or res["result"].get("isError"):
            raise SystemExit(f"call {i} ({calls[i]['name']}) failed: {json.dumps(res)[:600]}")
    return s["results"], wall


def size(result):
    """A result's bytes as the server sends them: compact JSON, UTF-8."""
    return len(json.dumps(result, separators=(",", ":"), ensure_ascii=False).encode())


def lq_json(env, *args):
    r = subprocess.run([LQ, *args], env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60)
    if r.returncode != 0:
        raise SystemExit(f"lin-quorl {' '.join(args)}: {r.stderr.decode(errors='replace')}")
    return json.loads(r.stdout)


def start_app(argv, env, procs):
    app = subprocess.Popen(argv, env=env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    procs.append(app)
    if app.stdout.readline().strip() != b"ready":
        raise SystemExit(f"{argv[1]} did not start")
    time.sleep(0.5)
    return app


def stop(app, procs):
    app.terminate()
    app.wait(timeout=10)
    procs.remove(app)


def form_task(script, env, tmp, procs, way):
    app = start_app([PY, FORM, "Form " + way], env, procs)
    call = lambda name, args: {"name": name, "arguments": args}  # noqa: E731
    values = [f"value {i + 1}" for i in range(10)]
    calls = [call("focus", {"title": "Form " + way})]
    if way == "snapshot":
        calls.append(call("snapshot", {}))
        for i, v in enumerate(values):
            calls.append(call("type", {"element": f"$ref:1:text:Field {i + 1}", "text": v}))
        for j in range(3):
            calls.append(call("click", {"element": f"$ref:1:check box:Check {j + 1}"}))
        calls.append(call("click", {"element": "$ref:1:push button:Submit"}))
    else:
        # Where the model would see each element in the fitted screenshot of this screen.
        found = lq_json(env, "find", "--app", "kelto-form", "--role", "text", "--all", "--json")["elements"]
        found += lq_json(env, "find", "--app", "kelto-form", "--role", "check box", "--all", "--json")["elements"]
        found += lq_json(env, "find", "--app", "kelto-form", "--role", "push button", "--json")["elements"]
        boxes = {e["name"]: e["box"] for e in found}
        scale = 1429 / 1920
        at = lambda name: {"x": int((boxes[name]["x"] + boxes[name]["width"] / 2) * scale),  # noqa: E731
                           "y": int((boxes[name]["y"] + boxes[name]["height"] / 2) * scale), "space": "screenshot"}
        calls.append(call("screenshot", {}))
        for i, v in enumerate(values):
            calls.append(call("click", at(f"Field {i + 1}")))
            calls.append(call("type", {"text": v}))
        for j in range(3):
            calls.append(call("click", at(f"Check {j + 1}")))
        calls.append(call("click", at("Submit")))
    results, wall = run_plan(script, env, calls, tmp)
    app.stdout.flush()
    line = app.stdout.readline()
    stop(app, procs)
    got = json.loads(line)
    ok = got == {"entries": values, "checks": [True, True, True]}
    returned = sum(size(r["result"]) for r in results)
    print(f"form task by {way}: {len(calls)} calls, {returned / 1024:.1f} KiB returned, "
          f"{wall:.2f} s wall (the calls {sum(r['ms'] for r in results) / 1000:.2f} s), "
          f"form {'filled exactly' if ok else 'WRONG: ' + line.decode(errors='replace')}", flush=True)
    return ok


def snapshot_vs_tree(script, env, tmp, procs):
    app = start_app([PY, PROBE, "gtk3", "Bench", "--many", "1000"], env, procs)
    tree = [LQ, "tree", "--app", "probe-gtk3", "--json"]
    calls = [{"name": "snapshot", "arguments": {"app": "probe-gtk3"}},
             {"name": "snapshot", "arguments": {"app": "probe-gtk3", "max_bytes": 4000000}}]
    snap_ms, all_ms, tree_ms = [], [], []
    for _ in range(ROUNDS):
        results, _ = run_plan(script, env, calls, tmp)
        snap_ms.append(results[0]["ms"])
        all_ms.append(results[1]["ms"])
        t = time.perf_counter()
        out = subprocess.run(tree, env=env, stdout=subprocess.PIPE, check=True, timeout=60).stdout
        tree_ms.append((time.perf_counter() - t) * 1000)
    bounded, whole = results[0]["result"], results[1]["result"]
    print(f"snapshot, 1,007-element window: {size(bounded) / 1024:.1f} KiB, "
          f"{len(bounded['structuredContent']['elements'])} elements listed and "
          f"{bounded['structuredContent']['left_out']} counted past the default bound, "
          f"{statistics.median(snap_ms):.0f} ms; with max_bytes 4000000: {size(whole) / 1024:.1f} KiB, "
          f"{len(whole['structuredContent']['elements'])} elements, {statistics.median(all_ms):.0f} ms; "
          f"tree --json: {len(out) / 1024:.1f} KiB, {statistics.median(tree_ms):.0f} ms", flush=True)
    stop(app, procs)


def main():
    for p in (MCP, LQ):
        if not os.access(p, os.X_OK):
            raise SystemExit(f"{p} is not built")
    script = client()
    tmp = tempfile.mkdtemp(prefix="kelto-mcp-agent-")
    os.chmod(tmp, 0o700)
    procs, bus_pid = [], 0
    try:
        display = free_display()
        procs.append(subprocess.Popen(["Xvfb", display, "-screen", "0", "1920x1080x24", "-nolisten", "tcp"],
                                      stderr=subprocess.DEVNULL))
        time.sleep(0.7)
        env = dict(os.environ, DISPLAY=display, XDG_RUNTIME_DIR=tmp, GSK_RENDERER="cairo",
                   KELTO_HOME=os.path.join(tmp, "fleet"), KELTO_DRIVE_BACKEND=LQ)
        env.pop("WAYLAND_DISPLAY", None)
        env.pop("AT_SPI_BUS_ADDRESS", None)
        bus = subprocess.run(["dbus-daemon", "--session", "--fork", "--print-address=1", "--print-pid=1"], env=env,
                             stdout=subprocess.PIPE, check=True).stdout.decode().split("\n")
        env["DBUS_SESSION_BUS_ADDRESS"] = bus[0]
        bus_pid = int(bus[1])
        procs.append(subprocess.Popen(["openbox", "--sm-disable"], env=env, stderr=subprocess.DEVNULL))
        time.sleep(0.5)
        ok = all([form_task(script, env, tmp, procs, "snapshot"), form_task(script, env, tmp, procs, "screenshot")])
        snapshot_vs_tree(script, env, tmp, procs)
        return 0 if ok else 1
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
