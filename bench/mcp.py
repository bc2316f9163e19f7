#!/usr/bin/env python3
"""kelto-mcp's figures: one tools/call of click through the server against the same
`kelto drive click` run directly, both driving lin-quorl on a private Xvfb, and both driving
the smallest backend there is (which exits at once, so that only the two roads' own costs are
compared); and the server's resident memory after 1,000 calls against its memory at the start.

Run from the source tree after building (`scripts/build.sh`, or the targets kelto, kelto-drive,
kelto-mcp and lin-quorl); KELTO_BUILD_DIR names another build tree. Prints one line per figure
and exits non-zero when a budget is missed.
"""
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import run as bench  # noqa: E402  (the shared measuring and reporting)

MCP = os.path.join(bench.BUILD, "kelto-mcp")
LIN_QUORL = os.path.join(bench.BUILD, "backends", "linux", "lin-quorl")
# Calls per round: lin-quorl's click on Xvfb takes a good part of a second, the tiny backend none.
CALLS_X = int(os.environ.get("KELTO_BENCH_MCP_CALLS_X", "30"))
CALLS_TINY = int(os.environ.get("KELTO_BENCH_MCP_CALLS", "300"))


def xvfb():
    """A private Xvfb on a display number it picks itself; the process and the display."""
    r, w = os.pipe()
    proc = subprocess.Popen(["Xvfb", "-displayfd", str(w), "-screen", "0", "1024x768x24", "-nolisten", "tcp"],
                            pass_fds=[w], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(w)
    number = b""
    while not number.endswith(b"\n"):
        chunk = os.read(r, 16)
        if not chunk:
            raise SystemExit("Xvfb did not start")
        number += chunk
    os.close(r)
    return proc, ":" + number.decode().strip()


class Server:
    """kelto-mcp --local, initialized, answering one request at a time."""

    def __init__(self, env):
        self.proc = subprocess.Popen([MCP, "--local"], env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.DEVNULL)
        self.id = 0
        self.request("initialize", {"protocolVersion": "2025-06-18", "capabilities": {},
                                    "clientInfo": {"name": "bench", "version": "1"}})
        self.proc.stdin.write(b'{"jsonrpc":"2.0","method":"notifications/initialized"}\n')

    def request(self, method, params):
        self.id += 1
        self.proc.stdin.write((json.dumps({"jsonrpc": "2.0", "id": self.id, "method": method,
                                           "params": params}) + "\n").encode())
        self.proc.stdin.flush()
        answer = json.loads(self.proc.stdout.readline())
        if "error" in answer or answer["result"].get("isError"):
            raise SystemExit(f"kelto-mcp answered {answer}")
        return answer

    def click(self):
        """Seconds of one tools/call of click, from writing the request to reading the answer."""
        started = time.perf_counter()
        self.request("tools/call", {"name": "click", "arguments": {"x": 10, "y": 10}})
        return time.perf_counter() - started

    def rss_kib(self):
        with open(f"/proc/{self.proc.pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
        raise SystemExit("no VmRSS")

    def close(self):
        self.proc.stdin.close()
        return self.proc.wait(timeout=30)


def compare(report, env, name, calls):
    """Alternating short rounds: the direct command under hyperfine, then as many calls through a
    running server; the ratio is the median of the rounds' ratios of medians, so that a shared
    machine's load, which comes and goes, falls on both alike."""
    server = Server(env)
    for _ in range(min(calls, 20)):
        server.click()
    direct, through, ratios = [], [], []
    per_round = max(10, calls // 3)
    for _ in range(3 * bench.ROUNDS):
        d = bench.hyperfine([f"{bench.KELTO} drive click 10 10"], env, runs=per_round, warmup=3)[0]
        m = statistics.median(server.click() for _ in range(per_round))
        direct.append(d)
        through.append(m)
        ratios.append(m / d)
    report.add(f"kelto-mcp tools/call click, {name}", statistics.median(through), statistics.median(direct),
               statistics.median(ratios), 1.10, ref_name="kelto drive click run directly")
    if server.close() != 0:
        raise SystemExit("kelto-mcp did not end with status 0 when its input closed")


def memory(report, env):
    """After 1,000 calls, against the start (a fresh server after one call)."""
    server = Server(env)
    server.click()
    start = server.rss_kib()
    for _ in range(1000):
        server.click()
    end = server.rss_kib()
    print(f"kelto-mcp resident memory: {start / 1024.0:.2f} MiB after one call, {end / 1024.0:.2f} MiB after "
          f"1,000 more", flush=True)
    report.limit("kelto-mcp memory growth over 1,000 calls", (end - start) / 1024.0, 1.0, "MiB")
    if server.close() != 0:
        raise SystemExit("kelto-mcp did not end with status 0 when its input closed")


def main():
    for program in (MCP, bench.KELTO, bench.DRIVE, LIN_QUORL):
        if not os.access(program, os.X_OK):
            raise SystemExit(f"{program} is not built")
    report = bench.Report()
    with tempfile.TemporaryDirectory() as tmp:
        env = bench.base_env(tmp)
        env["KELTO_HOME"] = os.path.join(tmp, "fleet")
        x, display = xvfb()
        try:
            compare(report, dict(env, DISPLAY=display, KELTO_DRIVE_BACKEND=LIN_QUORL), "lin-quorl on Xvfb", CALLS_X)
        finally:
            x.terminate()
            x.wait()
        tiny = os.path.join(tmp, "tiny_backend")
        subprocess.run(["gcc", "-O2", "-static", "-o", tiny, os.path.join(bench.ROOT, "bench", "tiny_backend.c")],
                       check=True)
        tiny_env = dict(env, KELTO_DRIVE_BACKEND=tiny)
        compare(report, tiny_env, "the smallest backend", CALLS_TINY)
        memory(report, tiny_env)
    return 0 if all(report.rows) else 1


if __name__ == "__main__":
    sys.exit(main())
