#!/usr/bin/env python3
"""Runs every benchmark of kelto-drive and checks it against its budget.

Each figure is measured side by side with a reference run in the same way on the same machine,
and judged by the ratio of the two, so that a noisy, shared machine moves both alike. Prints one
line per figure and exits non-zero when any budget is missed.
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
DRIVE = os.path.join(BUILD, "kelto-drive")
KELTO = os.path.join(BUILD, "kelto")
BENCH = os.path.join(BUILD, "bench")
ROUNDS = int(os.environ.get("KELTO_BENCH_ROUNDS", "3"))


def build():
    subprocess.run([os.path.join(ROOT, "scripts", "deps.sh"), "hyperfine", "time"], check=True)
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
        run = subprocess.run(args, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        if run.returncode != 0:
            # hyperfine's own warnings about outliers are noise here; its errors are not.
            sys.stderr.write(run.stderr)
            raise SystemExit(f"hyperfine failed on: {' | '.join(commands)}")
        data = json.load(open(out.name))
    return [r["median"] for r in data["results"]]


def side_by_side(cmd, ref, env, runs=300, warmup=30, rounds=ROUNDS):
    """Medians of both over several alternating rounds; the ratio is the median of the rounds'."""
    values, refs, ratios = [], [], []
    for _ in range(rounds):
        v, r = hyperfine([cmd, ref], env, runs, warmup)
        values.append(v)
        refs.append(r)
        ratios.append(v / r)
    return statistics.median(values), statistics.median(refs), statistics.median(ratios)


def alternate(ours_cmd, ref_cmd, measure, rounds):
    """Runs both sides in `rounds` rounds, in alternating order (the first side changes each
    round); `measure(side, cmd)`, side "ours" or "ref", gives a time. Returns the median time of
    each side and the median of the rounds' ratios."""
    ours, refs, ratios = [], [], []
    for rnd in range(rounds):
        sides = [("ours", ours_cmd), ("ref", ref_cmd)]
        if rnd % 2:
            sides.reverse()
        t = {side: measure(side, cmd) for side, cmd in sides}
        ours.append(t["ours"])
        refs.append(t["ref"])
        ratios.append(t["ours"] / t["ref"])
    return statistics.median(ours), statistics.median(refs), statistics.median(ratios)


def wait_for(pred, timeout=20.0):
    """Polls `pred` until it holds or `timeout` seconds pass; its last answer."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if pred():
            return True
        time.sleep(0.01)
    return pred()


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

    # The dispatcher in front: `kelto drive …` against the exec shim in its place.
    v, r, ratio = side_by_side(f"{KELTO} drive click --app Safari", f"{shim} {DRIVE} click --app Safari", env)
    report.add("kelto drive click (dispatcher)", v, r, ratio, 1.30, ref_name="static exec shim running kelto-drive")


def doctor_figure(report, tmp):
    env = base_env(tmp)
    backend = os.path.join(tmp, "bin", "lin-quorl")
    shutil.copy(os.path.join(ROOT, "testing", "lin-quorl"), backend)
    v, r, ratio = side_by_side(f"{DRIVE} doctor", f"{os.path.join(BENCH, 'run_two')} {backend}", env,
                               runs=100, warmup=10)
    report.add("doctor (stand-in backend)", v, r, ratio, 1.30, ref_name="about + check run directly")


def peers_env(tmp, fake_ssh_body):
    """An environment whose `ssh` is a fake running `fake_ssh_body`, and a peer that uses it."""
    env = base_env(tmp)
    ssh = os.path.join(tmp, "bin", "ssh")
    with open(ssh, "w") as f:
        f.write("#!/bin/sh\n" + fake_ssh_body + "\n")
    os.chmod(ssh, 0o755)
    peers = os.path.join(tmp, "peers.json")
    with open(peers, "w") as f:
        f.write('{"peers":{"box":{"host":"me@box"}}}')
    # No signing key: the request goes unsigned (with its warning), which keeps ssh-keygen out.
    env.update(KELTO_PEERS=peers, KELTO_NODE="bench", KELTO_DRIVE_SIGNING_KEY=os.path.join(tmp, "no-key"))
    return env


def time_v(cmd, env):
    """Wall seconds, user+system seconds and peak resident KiB of one run under /usr/bin/time."""
    with tempfile.NamedTemporaryFile(suffix=".txt") as out:
        args = ["/usr/bin/time", "-o", out.name, "-f", "%e %U %S %M"] + cmd
        subprocess.run(args, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wall, user, system, rss = open(out.name).read().split()[-4:]
    return float(wall), float(user) + float(system), int(rss)


def drain_figures(report, tmp):
    flood = os.path.join(BENCH, "flood")
    env = peers_env(tmp, f"exec {flood}")
    env["FLOOD_BYTES"] = str(256 * 1024 * 1024)
    reference = f"/bin/bash -c '{flood} 2> >(cat > /dev/null) | cat > /dev/null'"
    v, r, ratio = side_by_side(f"{DRIVE} --node box shot", reference, env, runs=5, warmup=1)
    report.add("runner drain, 256 MiB on each stream", v, r, ratio, 1.50, ref_name="cat > /dev/null on each")
    peak = max(time_v([DRIVE, "--node", "box", "shot"], env)[2] for _ in range(3))
    report.limit("runner drain, peak resident memory", peak / 1024.0, 48, "MiB")


def waiting_figure(report, tmp):
    env = peers_env(tmp, "exec sleep 2")
    cpu = max(time_v([DRIVE, "--node", "box", "apps"], env)[1] for _ in range(3))
    report.limit("waiting for a peer command that sleeps 2 s, CPU", cpu * 1000.0, 60, "ms")


class LoopbackSshd:
    """A real sshd on a free 127.0.0.1 port with throw-away keys, reached as Host `loopback`
    through an `ssh` wrapper that adds `-F <config>`; sessions get the given environment."""

    def __init__(self, tmp, session_env):
        import socket
        self.dir = os.path.join(tmp, "sshd")
        os.makedirs(os.path.join(self.dir, "bin"))
        os.makedirs("/run/sshd", exist_ok=True)
        for key in ("host", "user"):
            subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "kelto-bench",
                            "-f", os.path.join(self.dir, key)], check=True)
        self.user_key = os.path.join(self.dir, "user")
        session = os.path.join(self.dir, "session.sh")
        with open(session, "w") as f:
            f.write("#!/bin/sh\n")
            for k, v in session_env.items():
                f.write(f"export {k}='{v}'\n")
            f.write('exec /bin/sh -c "$SSH_ORIGINAL_COMMAND"\n')
        os.chmod(session, 0o755)
        with open(os.path.join(self.dir, "authorized_keys"), "w") as f:
            f.write(f'command="{session}",no-pty ' + open(self.user_key + ".pub").read())
        sock = socket.socket()
        sock.bind(("127.0.0.1", 0))
        port = sock.getsockname()[1]
        sock.close()
        user = subprocess.run(["id", "-un"], capture_output=True, text=True).stdout.strip()
        with open(os.path.join(self.dir, "sshd_config"), "w") as f:
            f.write(f"Port {port}\nListenAddress 127.0.0.1\nHostKey {self.dir}/host\nPidFile none\n"
                    f"AuthorizedKeysFile {self.dir}/authorized_keys\nStrictModes no\nUsePAM no\n"
                    "PasswordAuthentication no\nKbdInteractiveAuthentication no\n"
                    f"PermitRootLogin prohibit-password\nAllowUsers {user}\nMaxStartups 64\n")
        config = os.path.join(self.dir, "ssh_config")
        with open(config, "w") as f:
            f.write(f"Host loopback\n  HostName 127.0.0.1\n  Port {port}\n  User {user}\n"
                    f"  IdentityFile {self.user_key}\n  IdentitiesOnly yes\n  StrictHostKeyChecking no\n"
                    "  UserKnownHostsFile /dev/null\n  LogLevel ERROR\n")
        wrapper = os.path.join(self.dir, "bin", "ssh")
        with open(wrapper, "w") as f:
            f.write(f"#!/bin/sh\nexec /usr/bin/ssh -F {config} \"$@\"\n")
        os.chmod(wrapper, 0o755)
        self.config = config
        self.bin = os.path.join(self.dir, "bin")
        self.master = False
        self.proc = subprocess.Popen(["/usr/sbin/sshd", "-D", "-e", "-f", os.path.join(self.dir, "sshd_config")],
                                     stderr=subprocess.PIPE, text=True)
        while "Server listening" not in self.proc.stderr.readline():
            pass

    def open_master(self):
        """The three lines of "Faster repeated drives" in the README, then the one command that
        opens the master: every later ssh to `loopback` rides on it."""
        with open(self.config, "a") as f:
            f.write(f"  ControlMaster auto\n  ControlPath {self.dir}/cm-%C\n  ControlPersist 300\n")
        subprocess.run([os.path.join(self.bin, "ssh"), "-fN", "loopback"], check=True)
        self.master = True

    def stop(self):
        if self.master:
            subprocess.run([os.path.join(self.bin, "ssh"), "-O", "exit", "loopback"],
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.proc.terminate()
        self.proc.wait()


def remote_drive_figure(report, tmp, master=False):
    peer_bin = os.path.join(tmp, "peer-bin")
    os.makedirs(peer_bin)
    shutil.copy(os.path.join(ROOT, "testing", "lin-quorl"), peer_bin)
    # The dispatcher, linked: it runs the kelto-drive beside its own file.
    os.symlink(KELTO, os.path.join(peer_bin, "kelto"))
    fleet = os.path.join(tmp, "fleet")
    os.makedirs(fleet)
    sshd = LoopbackSshd(tmp, {"PATH": peer_bin + ":/usr/bin:/bin", "KELTO_HOME": fleet})
    if master:
        sshd.open_master()
    signers = os.path.join(tmp, "allowed_signers")
    with open(signers, "w") as f:
        f.write("bench " + open(sshd.user_key + ".pub").read())
    daemon_log = open(os.path.join(tmp, "keltod.log"), "w")
    daemon = subprocess.Popen([os.path.join(BUILD, "keltod"), "--home", fleet, "--allowed-signers", signers],
                              env=dict(os.environ, PATH=peer_bin + ":/usr/bin:/bin"), stderr=daemon_log)
    try:
        env = base_env(tmp)
        env["PATH"] = sshd.bin + ":" + env["PATH"]
        peers = os.path.join(tmp, "peers.json")
        with open(peers, "w") as f:
            f.write('{"peers":{"box":{"host":"loopback"}}}')
        env.update(KELTO_PEERS=peers, KELTO_NODE="bench", KELTO_DRIVE_SIGNING_KEY=sshd.user_key)
        # Each run takes most of a second, long enough for the machine's mood to change between
        # hyperfine's block of one command and its block of the other: many short rounds keep
        # both sides under the same conditions.
        v, r, ratio = side_by_side(f"{DRIVE} --node box apps", "ssh loopback lin-quorl apps", env,
                                   runs=10, warmup=2, rounds=3 * ROUNDS)
        if master:
            # Over the master the handshake is gone from both sides, so what is left of the drive's
            # own cost (signing, verifying, the drive channel's poll) weighs more in the ratio.
            report.add("remote drive over a warm ssh master, signed", v, r, ratio, 2.00,
                       ref_name="ssh loopback lin-quorl over the same master")
        else:
            report.add("remote drive over loopback sshd, signed", v, r, ratio, 1.20,
                       ref_name="ssh loopback lin-quorl")
        if "signature=verified" not in open(os.path.join(tmp, "keltod.log")).read():
            print("remote drive: the daemon did not verify a signature", flush=True)
            report.rows.append(False)
    finally:
        daemon.terminate()
        daemon.wait()
        sshd.stop()


def _spawn_wait(argv, stdin_path=None):
    """Seconds from posix_spawn to reaping, for a program run the way keltod runs its children."""
    fd = os.open(stdin_path or "/dev/null", os.O_RDONLY)
    null = os.open("/dev/null", os.O_WRONLY)
    start = time.perf_counter()
    pid = os.posix_spawn(argv[0], argv, os.environ, file_actions=[
        (os.POSIX_SPAWN_DUP2, fd, 0), (os.POSIX_SPAWN_DUP2, null, 1), (os.POSIX_SPAWN_DUP2, null, 2)])
    _, status = os.waitpid(pid, 0)
    took = time.perf_counter() - start
    os.close(fd)
    os.close(null)
    if os.waitstatus_to_exitcode(status) != 0:
        raise SystemExit(f"{argv[0]} failed")
    return took


def _proc_fields(pid):
    stat = open(f"/proc/{pid}/stat").read()
    fields = stat[stat.rindex(")") + 2:].split()
    rss = next(int(l.split()[1]) for l in open(f"/proc/{pid}/status") if l.startswith("VmRSS:"))
    return int(fields[11]) + int(fields[12]), rss  # utime + stime in ticks, VmRSS in KiB


class _Arrivals:
    """Blocks until a file is renamed into a directory (inotify through libc), so that waiting
    for the daemon's answer costs no CPU that the daemon could have used."""
    IN_MOVED_TO = 0x80

    def __init__(self, directory):
        import ctypes
        self.libc = ctypes.CDLL(None, use_errno=True)
        self.fd = self.libc.inotify_init1(os.O_CLOEXEC)
        if self.fd < 0 or self.libc.inotify_add_watch(self.fd, directory.encode(), self.IN_MOVED_TO) < 0:
            raise SystemExit("inotify is not available")
        self.seen = set()

    def wait_for(self, name):
        while name not in self.seen:
            buf = os.read(self.fd, 65536)
            off = 0
            while off < len(buf):
                length = int.from_bytes(buf[off + 12:off + 16], "little")
                self.seen.add(buf[off + 16:off + 16 + length].rstrip(b"\0").decode())
                off += 16 + length
        self.seen.discard(name)

    def close(self):
        os.close(self.fd)


def channel_round_trip(drive, arrivals, rid, request, daemon_name):
    """Seconds from a request renamed into the channel to its answer renamed into place; the
    answer must be a success, and both files are removed afterwards."""
    part = os.path.join(drive, "requests", rid + ".part")
    with open(part, "w") as f:
        f.write(request)
    answer = os.path.join(drive, "responses", rid + ".json")
    start = time.perf_counter()
    os.rename(part, os.path.join(drive, "requests", rid + ".json"))
    arrivals.wait_for(rid + ".json")
    took = time.perf_counter() - start
    body = json.load(open(answer))
    if body.get("daemon_error") or body.get("exit") != 0:
        raise SystemExit(f"{daemon_name} refused a bench request: {body}")
    os.unlink(answer)
    try:
        os.unlink(os.path.join(drive, "requests", rid + ".json"))
    except FileNotFoundError:
        pass
    return took


def daemon_figures(report, tmp, requests=1000, timed=200):
    """keltod's own cost per signed request (rename in to answer renamed, less the backend's run)
    against one `ssh-keygen -Y verify` of the same claim run directly; its idle CPU; its RSS."""
    home = os.path.join(tmp, "fleet")
    drive = os.path.join(home, "drive")
    backend = os.path.join(tmp, "bin", "lin-quorl")
    os.makedirs(os.path.dirname(backend))
    shutil.copy(os.path.join(BENCH, "tiny_backend"), backend)
    key = os.path.join(tmp, "id_ed25519")
    subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", key], check=True)
    signers = os.path.join(tmp, "allowed_signers")
    with open(signers, "w") as f:
        f.write("bench " + open(key + ".pub").read())

    def signed(i):
        # Signed just before its request is handed over (and outside the timed part), so that a
        # slow machine cannot age the issue time out of the daemon's window.
        now = int(time.time())
        nonce = f"{os.getpid():x}-{time.time_ns():x}-{i:x}"
        claim = json.dumps({"v": 1, "identity": "bench", "issued_at": now, "nonce": nonce, "args": ["apps"]},
                           separators=(",", ":"))
        sig = subprocess.run(["ssh-keygen", "-Y", "sign", "-n", "drive@kelto.dev", "-f", key], input=claim.encode(),
                             capture_output=True, check=True).stdout.decode()
        return claim, nonce, sig, now

    log = open(os.path.join(tmp, "keltod.log"), "w")
    daemon = subprocess.Popen([os.path.join(BUILD, "keltod"), "--home", home, "--allowed-signers", signers],
                              env=dict(os.environ, KELTO_DRIVE_BACKEND=backend), stderr=log)
    try:
        while not os.path.isdir(os.path.join(drive, "requests")) or "serving" not in open(log.name).read():
            time.sleep(0.01)
        claim_file = os.path.join(tmp, "claim")
        sig_file = os.path.join(tmp, "claim.sig")
        verify = ["/usr/bin/ssh-keygen", "-Y", "verify", "-f", signers, "-I", "bench", "-n", "drive@kelto.dev",
                  "-s", sig_file]
        daemon_times, verify_times, backend_times, rss = [], [], [], []
        arrivals = _Arrivals(os.path.join(drive, "responses"))
        for i in range(requests):
            claim, nonce, sig, now = signed(i)
            rid = f"{os.getpid()}-{time.time_ns()}-{i}"
            request = json.dumps({"id": rid, "driver": backend, "args": ["apps"], "actor": "bench",
                                  "created_ms": time.time_ns() // 1_000_000, "issued_at": now, "nonce": nonce,
                                  "signature": sig}, separators=(",", ":"))
            took = channel_round_trip(drive, arrivals, rid, request, "keltod")
            if i == 100 or i == requests - 1:
                rss.append(_proc_fields(daemon.pid)[1])
            if i >= requests - timed:
                # The reference on the same claim, right beside it.
                with open(claim_file, "w") as f:
                    f.write(claim)
                with open(sig_file, "w") as f:
                    f.write(sig)
                daemon_times.append(took)
                verify_times.append(_spawn_wait(verify, claim_file))
                backend_times.append(_spawn_wait([backend, "apps"]))
        own = statistics.median(daemon_times) - statistics.median(backend_times)
        ref = statistics.median(verify_times)
        report.add("keltod per signed request, less the backend's run", own, ref, own / ref, 1.30,
                   ref_name="ssh-keygen -Y verify of the same claim")
        cpu_before, _ = _proc_fields(daemon.pid)
        time.sleep(5)
        cpu_after, _ = _proc_fields(daemon.pid)
        report.limit("keltod idle for 5 s, CPU", float(cpu_after - cpu_before), 0, "ticks")
        report.limit(f"keltod resident memory growth from request 100 to {requests}", (rss[1] - rss[0]) / 1024, 1,
                     "MiB")
    finally:
        daemon.terminate()
        daemon.wait()


def remote_master_figure(report, tmp):
    remote_drive_figure(report, tmp, master=True)


def main():
    # A stopped bench still stops its sshd and daemon: SIGTERM unwinds like an exception.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    build()
    report = Report()
    figures = [local_figures, doctor_figure, drain_figures, waiting_figure, remote_drive_figure, daemon_figures, remote_master_figure]
    # Names on the command line pick figures, for example `bench/run.py drain remote`.
    wanted = sys.argv[1:]
    if wanted:
        figures = [f for f in figures if any(w in f.__name__ for w in wanted)]
    for figure in figures:
        with tempfile.TemporaryDirectory(prefix="kelto-bench-") as tmp:
            figure(report, tmp)
    missed = report.rows.count(False)
    print(f"{len(report.rows) - missed} budgets met, {missed} missed")
    return 1 if missed else 0


if __name__ == "__main__":
    sys.exit(main())
