#!/usr/bin/env python3
"""A remote click through kelto-mcp, over its kept connection to a peer behind the loopback sshd,
against what an agent's own script would run without signatures: one plain `ssh` over a warm
master connection running `lin-quorl click 10 10` on the peer. Both reach the scripted backend
(testing/lin-quorl), so that only the roads are compared: kelto-mcp's call signs the request,
runs kelto-drive, ssh over its master, serve-local on the peer, the drive channel and keltod's
check of the signature. Beside it, the same click on this machine through kelto-mcp, and where
the rest of a remote call's time goes, each part measured: signing and verifying (ssh-keygen
-Y sign and -Y verify alone, with the same key and a claim of the same form), the ssh round trip
over a warm master (`ssh loopback true`), the backend alone, and, from a run of calls with the
peer's `kelto` wrapped to stamp serve-local's start and end and keltod's log lines stamped as
they come, serve-local's whole run, keltod's part of it (its duration_ms) and how long
serve-local went on after keltod had answered (its poll of the channel).

`./bench/mcp_remote.py` from the source tree after building. Prints the figures and exits
non-zero when the budget (3.0x) is missed.
"""
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import run as bench  # noqa: E402  (the loopback sshd, the build tree and the measuring)

MCP = os.path.join(bench.BUILD, "kelto-mcp")
CALLS = int(os.environ.get("KELTO_BENCH_MCP_REMOTE_CALLS", "60"))
BUDGET = 3.0


class Server:
    """kelto-mcp, initialized, answering one request at a time."""

    def __init__(self, args, env):
        self.proc = subprocess.Popen([MCP] + args, env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.DEVNULL)
        self.id = 0
        self.request("initialize", {"protocolVersion": "2025-06-18", "capabilities": {},
                                    "clientInfo": {"name": "bench", "version": "1"}})

    def request(self, method, params):
        self.id += 1
        self.proc.stdin.write((json.dumps({"jsonrpc": "2.0", "id": self.id, "method": method,
                                           "params": params}) + "\n").encode())
        self.proc.stdin.flush()
        answer = json.loads(self.proc.stdout.readline())
        if "error" in answer or answer["result"].get("isError"):
            raise SystemExit(f"kelto-mcp answered {answer}")
        return answer

    def click(self, machine):
        started = time.perf_counter()
        self.request("tools/call", {"name": "click", "arguments": {"machine": machine, "x": 10, "y": 10}})
        return time.perf_counter() - started

    def close(self):
        self.proc.stdin.close()
        return self.proc.wait(timeout=30)


def plain_ssh(env):
    """Seconds of one `ssh loopback lin-quorl click 10 10`, started and reaped as a script would."""
    started = time.perf_counter()
    r = subprocess.run(["ssh", "loopback", "lin-quorl", "click", "10", "10"], env=env, stdout=subprocess.PIPE,
                       stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL)
    took = time.perf_counter() - started
    if r.returncode != 0 or not r.stdout.startswith(b"clicked"):
        raise SystemExit(f"ssh loopback lin-quorl click: status {r.returncode}, {r.stdout!r}")
    return took


def median_ms(seconds):
    return statistics.median(seconds) * 1000


def timed(argv, env, stdin=None, runs=30):
    """Median seconds of `argv`, run `runs` times as a program starts another."""
    took = []
    for _ in range(runs):
        started = time.perf_counter()
        r = subprocess.run(argv, env=env, input=stdin, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        took.append(time.perf_counter() - started)
        if r.returncode != 0:
            raise SystemExit(f"{argv[0]}: status {r.returncode}: {r.stderr!r}")
    return statistics.median(took)


class StampedLog:
    """keltod's standard error, into its log file, each line stamped (wall clock, ns) as it comes."""

    def __init__(self, stream, path):
        self.lines = []
        self.path = path
        self.thread = threading.Thread(target=self.read, args=(stream,), daemon=True)
        self.thread.start()

    def read(self, stream):
        with open(self.path, "w") as log:
            for line in stream:
                self.lines.append((time.time_ns(), line))
                log.write(line)
                log.flush()


def breakdown(server, tmp, peer_bin, sshd, env, signers, keltod_log, whole_s):
    """Each part of a remote call measured; the rows of the README's table, in ms."""
    key = sshd.user_key
    claim = json.dumps({"v": 1, "identity": "bench", "issued_at": int(time.time()), "nonce": "0" * 32,
                        "args": ["click", "10", "10"]}, separators=(",", ":")).encode()
    sign = ["ssh-keygen", "-Y", "sign", "-n", "drive@kelto.dev", "-f", key]
    signature = subprocess.run(sign, input=claim, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, check=True).stdout
    sig_path = os.path.join(tmp, "claim.sig")
    with open(sig_path, "wb") as f:
        f.write(signature)
    signing = timed(sign, env, claim)
    verifying = timed(["ssh-keygen", "-Y", "verify", "-f", signers, "-I", "bench", "-n", "drive@kelto.dev",
                       "-s", sig_path], env, claim)
    ssh_trip = timed(["ssh", "loopback", "true"], env)
    backend = timed([os.path.join(peer_bin, "lin-quorl"), "click", "10", "10"], env)

    # serve-local's start and end, stamped by a wrapper of the peer's kelto (the stamps' own
    # `date` runs fall outside them), beside keltod's log lines as they come.
    stamps = os.path.join(tmp, "serve-local.stamps")
    wrapper = os.path.join(peer_bin, "kelto")
    os.unlink(wrapper)
    with open(wrapper, "w") as f:
        f.write(f"#!/bin/sh\ns=$(date +%s%N)\n{bench.KELTO} \"$@\"\nrc=$?\n"
                f"echo \"$s $(date +%s%N)\" >> {stamps}\nexit $rc\n")
    os.chmod(wrapper, 0o755)
    seen = len(keltod_log.lines)
    for _ in range(CALLS):
        server.click("box")
    runs = [tuple(int(v) for v in line.split()) for line in open(stamps)]
    answered = [(t, line) for t, line in keltod_log.lines[seen:] if line.startswith("keltod: request ")]
    if len(runs) != CALLS or len(answered) != CALLS:
        raise SystemExit(f"{len(runs)} serve-local runs and {len(answered)} keltod answers for {CALLS} calls")
    serve_local = [(end - start) / 1e9 for start, end in runs]
    keltod = [int(line.rsplit("duration_ms=", 1)[1]) / 1000 for _, line in answered]
    after_answer = [max(0, end - t) / 1e9 for (_, end), (t, _) in zip(runs, answered)]
    rest = whole_s - signing - ssh_trip - statistics.median(serve_local)
    return [
        ("the whole call: kelto-mcp tools/call click on the peer", whole_s),
        ("signing: ssh-keygen -Y sign, alone", signing),
        ("the ssh round trip over the kept master: ssh loopback true", ssh_trip),
        ("on the peer: kelto drive serve-local, start to end", statistics.median(serve_local)),
        ("  of it, keltod from taking the request to its answer (duration_ms)", statistics.median(keltod)),
        ("    of that, keltod's verify: ssh-keygen -Y verify, alone", verifying),
        ("    of that, the backend run: lin-quorl click 10 10, alone", backend),
        ("  of it, serve-local's wait after keltod answered (the channel's wake-up)", statistics.median(after_answer)),
        ("the rest: kelto-mcp and kelto-drive on this side, the ssh client", rest),
    ]


def main():
    for program in (MCP, bench.KELTO, bench.DRIVE):
        if not os.access(program, os.X_OK):
            raise SystemExit(f"{program} is not built")
    report = bench.Report()
    with tempfile.TemporaryDirectory(prefix="kelto-bench-") as tmp:
        peer_bin = os.path.join(tmp, "peer-bin")
        os.makedirs(peer_bin)
        shutil.copy(os.path.join(bench.ROOT, "testing", "lin-quorl"), peer_bin)
        os.symlink(bench.KELTO, os.path.join(peer_bin, "kelto"))
        fleet = os.path.join(tmp, "fleet")
        os.makedirs(fleet)
        sshd = bench.LoopbackSshd(tmp, {"PATH": peer_bin + ":/usr/bin:/bin", "KELTO_HOME": fleet})
        signers = os.path.join(tmp, "allowed_signers")
        with open(signers, "w") as f:
            f.write("bench " + open(sshd.user_key + ".pub").read())
        daemon = subprocess.Popen([os.path.join(bench.BUILD, "keltod"), "--home", fleet, "--allowed-signers", signers],
                                  env=dict(os.environ, PATH=peer_bin + ":/usr/bin:/bin"), stderr=subprocess.PIPE,
                                  text=True)
        keltod_log = StampedLog(daemon.stderr, os.path.join(tmp, "keltod.log"))
        server = None
        try:
            bench.wait_for(lambda: "serving" in open(os.path.join(tmp, "keltod.log")).read())
            env = bench.base_env(tmp)
            env["PATH"] = sshd.bin + ":" + env["PATH"]
            env["KELTO_HOME"] = os.path.join(tmp, "requester")
            peers = os.path.join(tmp, "peers.json")
            with open(peers, "w") as f:
                f.write('{"peers":{"box":{"host":"loopback"}}}')
            env.update(KELTO_PEERS=peers, KELTO_NODE="bench", KELTO_DRIVE_SIGNING_KEY=sshd.user_key,
                       KELTO_DRIVE_BACKEND=os.path.join(peer_bin, "lin-quorl"))
            # The agent's own road: a warm master of its own, then plain ssh over it.
            sshd.open_master()
            server = Server(["--local", "--peer", "box"], env)
            for _ in range(5):
                server.click("box")
                server.click("local")
            remote, direct, local, ratios = [], [], [], []
            per_round = max(10, CALLS // 3)
            for _ in range(3 * bench.ROUNDS):
                d = statistics.median(plain_ssh(env) for _ in range(per_round))
                m = statistics.median(server.click("box") for _ in range(per_round))
                local.append(statistics.median(server.click("local") for _ in range(per_round)))
                remote.append(m)
                direct.append(d)
                ratios.append(m / d)
            report.add("kelto-mcp tools/call click on a peer, kept connection", statistics.median(remote),
                       statistics.median(direct), statistics.median(ratios), BUDGET,
                       ref_name="ssh loopback lin-quorl click over a warm master")
            print(f"kelto-mcp tools/call click on this machine: {statistics.median(local) * 1000:.1f} ms", flush=True)
            print("where a remote call's time goes (medians, ms):", flush=True)
            for name, seconds in breakdown(server, tmp, peer_bin, sshd, env, signers, keltod_log,
                                           statistics.median(remote)):
                print(f"  {name:<86} {seconds * 1000:6.1f}", flush=True)
            if server.close() != 0:
                raise SystemExit("kelto-mcp did not end with status 0 when its input closed")
            server = None
            keltod_log = open(os.path.join(tmp, "keltod.log")).read()
            if "signature=verified" not in keltod_log:
                print("the daemon did not verify a signature", flush=True)
                report.rows.append(False)
        finally:
            if server is not None:
                server.proc.kill()
                server.proc.wait()
            daemon.terminate()
            daemon.wait()
            sshd.stop()
    return 0 if all(report.rows) else 1


if __name__ == "__main__":
    sys.exit(main())
