#!/usr/bin/env python3
"""A remote click through kelto-mcp, over its kept connection to a peer behind the loopback sshd,
against what an agent's own script would run without signatures: one plain `ssh` over a warm
master connection running `lin-quorl click 10 10` on the peer. Both reach the scripted backend
(testing/lin-quorl), so that only the roads are compared: kelto-mcp's call signs the request,
runs kelto-drive, ssh over its master, serve-local on the peer, the drive channel and keltod's
check of the signature. Beside it, the same click on this machine through kelto-mcp.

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
        log = open(os.path.join(tmp, "keltod.log"), "w")
        daemon = subprocess.Popen([os.path.join(bench.BUILD, "keltod"), "--home", fleet, "--allowed-signers", signers],
                                  env=dict(os.environ, PATH=peer_bin + ":/usr/bin:/bin"), stderr=log)
        log.close()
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
