#!/usr/bin/env python3
"""Benchmarks the Windows road under Wine against the Linux road on the same machine.

- A remote `type` of 20 characters to a Windows peer (a Wine prefix on a desktop of its own,
  reached through a loopback sshd whose key runs `wine kelto-drive.exe --serve-ssh`, keltod.exe
  and win-quorl.exe typing into a Win32 window) against the same drive to a Linux peer (a loopback
  sshd, keltod and lin-quorl typing into an xterm under Xvfb, the X11 road): <= 1.5x. Both are
  signed and verified; both sides run in alternating order in several rounds, and every typed
  text is checked for what arrived.
- keltod.exe's own cost per signed request (request renamed in to answer renamed, less a run of
  a Windows program that does nothing, which is what its backend is here) against one
  `ssh-keygen -Y verify` of the same claim: <= 1.5x. Under Wine the verify is ssh-keygen.exe,
  the tests' stand-in that hands the work to this machine's ssh-keygen, so keltod.exe's figure
  also holds one start of a Windows program; that start alone is printed beside it, not judged.
- keltod.exe idle for 5 s: 0 ticks of CPU (the Wine process's own, from /proc).

Prints one line per figure and exits non-zero when a budget is missed or a text went astray.
Needs the Linux build (build/) and the Windows build (build-windows/), which it makes.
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

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from run import LoopbackSshd, _Arrivals, _proc_fields, alternate, channel_round_trip, wait_for  # noqa: E402
from lin_quorl import Session  # noqa: E402  (Xvfb with openbox, as the Linux benches use it)
from win_quorl import Wine, Report, read_state, CC  # noqa: E402  (the Wine desktop, as the Windows benches use it)

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.environ.get("KELTO_BUILD_DIR", os.path.join(ROOT, "build"))
WBUILD = os.environ.get("KELTO_WINDOWS_BUILD_DIR", os.path.join(ROOT, "build-windows"))
ROUNDS = int(os.environ.get("KELTO_BENCH_ROUNDS", "7"))
TEXT = "The quick brown fox!"  # 20 characters
assert len(TEXT) == 20


def win(path):
    """The Windows path of a file of this machine (the prefix's Z: drive is the whole file system)."""
    return "Z:" + path.replace("/", "\\")


def timed(args, env, stdin=subprocess.DEVNULL):
    t0 = time.perf_counter()
    run = subprocess.run(args, env=env, stdin=stdin, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    took = time.perf_counter() - t0
    if run.returncode != 0:
        raise SystemExit(f"{' '.join(args[:5])} failed ({run.returncode}): {run.stderr.decode(errors='replace')}")
    return took


def build(tmp):
    subprocess.run([os.path.join(ROOT, "scripts", "deps.sh"), "xvfb", "openbox", "xterm", "x11-xkb-utils"], check=True)
    if not os.path.exists(os.path.join(BUILD, "build.ninja")):
        subprocess.run(["cmake", "-S", ROOT, "-B", BUILD, "-G", "Ninja", "-DKELTO_WERROR=ON"], check=True,
                       stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", BUILD, "--target", "kelto", "kelto-drive", "keltod", "lin-quorl"], check=True,
                   stdout=subprocess.DEVNULL)
    subprocess.run([os.path.join(ROOT, "scripts", "build-windows.sh")], check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", WBUILD, "--target", "ssh-keygen-standin"], check=True, stdout=subprocess.DEVNULL)
    probe, noop = os.path.join(tmp, "win_probe.exe"), os.path.join(tmp, "win_noop.exe")
    subprocess.run([CC, "-O2", "-municode", "-mwindows", "-static", "-o", probe,
                    os.path.join(ROOT, "bench", "win_probe.c")], check=True)
    subprocess.run([CC, "-O2", "-static", "-o", noop, os.path.join(ROOT, "bench", "win_noop.c")], check=True)
    return probe, noop


def requester_env(tmp, sshd, peers, key):
    home = os.path.join(tmp, "home")
    os.makedirs(home, exist_ok=True)
    return {"PATH": sshd.bin + ":/usr/bin:/bin", "HOME": home, "LANG": "C.UTF-8", "KELTO_NODE": "bench",
            "KELTO_PEERS": peers, "KELTO_DRIVE_SIGNING_KEY": key}


def main():
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    names = sys.argv[1:]
    want = lambda n: not names or n in names
    tmp = tempfile.mkdtemp(prefix="kelto-windows-bench-")
    probe, noop = build(tmp)
    report = Report()
    procs, sshds, session, wine = [], [], None, None
    print(f"load average at the start: {' '.join(f'{x:.2f}' for x in os.getloadavg())}", flush=True)
    try:
        key = os.path.join(tmp, "id_ed25519")
        subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", key], check=True)
        signers = os.path.join(tmp, "allowed_signers")
        with open(signers, "w") as f:
            f.write("bench " + open(key + ".pub").read())

        # The Windows peer: its desktop, ssh-keygen.exe where Windows' OpenSSH keeps it, the
        # window to type into, keltod.exe serving its home.
        wine = Wine(os.path.join(tmp, "wine"))
        openssh = os.path.join(wine.prefix, "drive_c", "windows", "system32", "OpenSSH")
        os.makedirs(openssh, exist_ok=True)
        shutil.copy(os.path.join(WBUILD, "e2e_wine", "ssh-keygen.exe"), openssh)
        state = os.path.join(tmp, "state.txt")
        wine.start(["wine", probe, win(state)])
        if not wait_for(lambda: read_state(state) is not None, timeout=120):
            raise SystemExit("the probe window did not start")
        wq = os.path.join(WBUILD, "backends", "windows", "win-quorl.exe")
        timed(["wine", wq, "wait", "--title", "Kelto bench"], wine.env)
        timed(["wine", wq, "focus", "--title", "Kelto bench"], wine.env)
        wfleet = os.path.join(tmp, "wfleet")
        os.makedirs(wfleet)
        wenv = dict(wine.env, KELTO_HOME=win(wfleet), KELTO_DRIVE_BACKEND=win(wq))
        wlog = os.path.join(tmp, "keltod-exe.log")
        keltod_exe = subprocess.Popen(["wine", os.path.join(WBUILD, "modules", "keltod", "keltod.exe"), "--home",
                                       win(wfleet), "--allowed-signers", win(signers)],
                                      env=wenv, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                      stderr=open(wlog, "w"))
        procs.append(keltod_exe)
        if not wait_for(lambda: "keltod: serving" in open(wlog).read(), timeout=60):
            raise SystemExit("keltod.exe did not serve: " + open(wlog).read())
        wsshd = LoopbackSshd(os.path.join(tmp, "wssh"), {})
        sshds.append(wsshd)
        # The key's forced command, as the README's authorized_keys line has it for Wine.
        forced = "env " + " ".join(f"{k}='{wenv[k]}'" for k in ("WINEPREFIX", "DISPLAY", "WINEDEBUG", "LANG", "LC_ALL",
                                                                "KELTO_HOME", "KELTO_DRIVE_BACKEND"))
        forced += f" wine {os.path.join(WBUILD, 'kelto-drive.exe')} --serve-ssh"
        with open(os.path.join(wsshd.dir, "authorized_keys"), "w") as f:
            escaped = forced.replace('"', '\\"')  # sshd reads no other escape in the option
            f.write(f'command="{escaped}",no-pty,no-port-forwarding ' + open(wsshd.user_key + ".pub").read())

        # The Linux peer: Xvfb with openbox, an xterm whose reader appends what it gets to a file,
        # keltod with the real lin-quorl.
        session = Session(os.path.join(tmp, "x"))
        lq = os.path.join(BUILD, "backends", "linux", "lin-quorl")
        term = os.path.join(tmp, "term.txt")
        open(term, "w").close()
        session.start(["xterm", "-T", "Terminal", "-geometry", "110x45+60+60", "-e", "sh", "-c",
                       f"stty -icanon echo; : > {term}.ready; exec cat >> {term}"])
        subprocess.run([lq, "wait", "--title", "Terminal"], env=session.env, check=True, stdout=subprocess.DEVNULL)
        if not wait_for(lambda: os.path.exists(term + ".ready")):
            raise SystemExit("the reader in the xterm did not start")
        subprocess.run([lq, "focus", "--title", "Terminal"], env=session.env, check=True, stdout=subprocess.DEVNULL)
        lbin = os.path.join(tmp, "lbin")
        os.makedirs(lbin)
        os.symlink(os.path.join(BUILD, "kelto"), os.path.join(lbin, "kelto"))
        lfleet = os.path.join(tmp, "lfleet")
        os.makedirs(lfleet)
        llog = os.path.join(tmp, "keltod.log")
        procs.append(subprocess.Popen([os.path.join(BUILD, "keltod"), "--home", lfleet, "--allowed-signers", signers],
                                      env=dict(session.env, KELTO_DRIVE_BACKEND=lq), stderr=open(llog, "w")))
        if not wait_for(lambda: "serving" in open(llog).read()):
            raise SystemExit("keltod did not serve: " + open(llog).read())
        lsshd = LoopbackSshd(os.path.join(tmp, "lssh"), {"PATH": lbin + ":/usr/bin:/bin", "KELTO_HOME": lfleet,
                                                         "KELTO_DRIVE_BACKEND": lq})
        sshds.append(lsshd)

        peers = os.path.join(tmp, "peers.json")
        with open(peers, "w") as f:
            f.write('{"peers":{"winpeer":{"host":"loopback"},"linpeer":{"host":"loopback"}}}')
        envs = {"ours": requester_env(os.path.join(tmp, "rw"), wsshd, peers, key),
                "ref": requester_env(os.path.join(tmp, "rl"), lsshd, peers, key)}
        kelto = os.path.join(BUILD, "kelto")

        if want("type"):
            wrong = {"ours": [], "ref": []}

            def run_one(side, cmd):
                times = []
                for _ in range(3):
                    if side == "ours":
                        before = read_state(state)[0]
                        times.append(timed(cmd, envs[side]))
                        # The line end, untimed and local, after which the window writes what came.
                        timed(["wine", wq, "type", "--", "\n"], wine.env)
                        wait_for(lambda: read_state(state)[0] > before, timeout=30)
                        got = read_state(state)[4]
                    else:
                        start = os.path.getsize(term)
                        times.append(timed(cmd, envs[side]))
                        timed([lq, "type", "--", "\n"], session.env)
                        deadline = time.monotonic() + 30
                        while True:
                            with open(term, "rb") as f:
                                f.seek(start)
                                data = f.read()
                            if b"\n" in data or time.monotonic() > deadline:
                                break
                            time.sleep(0.01)
                        got = data.split(b"\n")[0].decode(errors="replace")
                    if got != TEXT:
                        wrong[side].append(got)
                return statistics.median(times)

            ours, ref, ratio = alternate([kelto, "drive", "--node", "winpeer", "type", "--", TEXT],
                                         [kelto, "drive", "--node", "linpeer", "type", "--", TEXT], run_one, ROUNDS)
            report.ratio("remote type of 20 characters to the Wine peer, signed", ours, ref,
                         "the same to a Linux peer, X11", ratio, 1.5)
            for side, who in (("ours", "Wine peer"), ("ref", "Linux peer")):
                if wrong[side]:
                    report.fail(f"  {who}: {len(wrong[side])} of {3 * ROUNDS} runs WRONG, for example {wrong[side][0]!r}")
                else:
                    print(f"  {who}: every run exact ({3 * ROUNDS} of {3 * ROUNDS})", flush=True)
            if "signature=verified" not in open(wlog).read() or "signature=verified" not in open(llog).read():
                report.fail("  a daemon did not verify a signature")

        if want("daemon"):
            daemon_figures(report, tmp, key, signers, noop, wine)

        if want("idle"):
            time.sleep(1)
            before, _ = _proc_fields(keltod_exe.pid)
            time.sleep(5)
            after, _ = _proc_fields(keltod_exe.pid)
            report.limit("keltod.exe idle for 5 s, CPU", float(after - before), 0, "ticks")
        print(f"load average at the end: {' '.join(f'{x:.2f}' for x in os.getloadavg())}", flush=True)
    finally:
        for p in procs:
            p.terminate()
        for p in procs:
            try:
                p.wait(timeout=10)
            except subprocess.TimeoutExpired:
                p.kill()
        for s in sshds:
            s.stop()
        if session:
            session.stop()
        if wine:
            wine.stop()
        shutil.rmtree(tmp, ignore_errors=True)
    return 0 if report.ok else 1


def daemon_figures(report, tmp, key, signers, noop, wine, requests=60, timed_last=40):
    """keltod.exe's own cost per signed request against one `ssh-keygen -Y verify` of the same
    claim, on a home of its own whose backend is a Windows program that does nothing."""
    home = os.path.join(tmp, "dfleet")
    drive = os.path.join(home, "drive")
    os.makedirs(home)
    log = os.path.join(tmp, "keltod-exe-daemon.log")
    env = dict(wine.env, KELTO_DRIVE_BACKEND=win(noop))
    daemon = subprocess.Popen(["wine", os.path.join(WBUILD, "modules", "keltod", "keltod.exe"), "--home", win(home),
                               "--allowed-signers", win(signers)],
                              env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=open(log, "w"))
    try:
        if not wait_for(lambda: "keltod: serving" in open(log).read(), timeout=60):
            raise SystemExit("keltod.exe did not serve: " + open(log).read())
        # keltod answers only a request whose requester still runs, by the Windows process id
        # that leads the request's id: here a process that outlives every request, keltod.exe.
        windows_pid = int(open(os.path.join(drive, "keltod", "lock")).read().split()[0])
        arrivals = _Arrivals(os.path.join(drive, "responses"))
        claim_file, sig_file = os.path.join(tmp, "claim"), os.path.join(tmp, "claim.sig")
        verify = ["/usr/bin/ssh-keygen", "-Y", "verify", "-f", signers, "-I", "bench", "-n", "drive@kelto.dev",
                  "-s", sig_file]
        standin = ["wine", "C:\\windows\\system32\\OpenSSH\\ssh-keygen.exe", "-Y", "verify", "-f", win(signers), "-I",
                   "bench", "-n", "drive@kelto.dev", "-s", win(sig_file)]
        daemon_times, verify_times, standin_times, backend_times = [], [], [], []
        for i in range(requests):
            now = int(time.time())
            nonce = f"{os.getpid():x}-{time.time_ns():x}-{i:x}"
            claim = json.dumps({"v": 1, "identity": "bench", "issued_at": now, "nonce": nonce, "args": ["apps"]},
                               separators=(",", ":"))
            sig = subprocess.run(["ssh-keygen", "-Y", "sign", "-n", "drive@kelto.dev", "-f", key],
                                 input=claim.encode(), capture_output=True, check=True).stdout.decode()
            rid = f"{windows_pid}-{time.time_ns()}-{i}"
            request = json.dumps({"id": rid, "driver": win(noop), "args": ["apps"], "actor": "bench",
                                  "created_ms": time.time_ns() // 1_000_000, "issued_at": now, "nonce": nonce,
                                  "signature": sig}, separators=(",", ":"))
            took = channel_round_trip(drive, arrivals, rid, request, "keltod.exe")
            if i >= requests - timed_last:
                with open(claim_file, "w") as f:
                    f.write(claim)
                with open(sig_file, "w") as f:
                    f.write(sig)
                daemon_times.append(took)
                verify_times.append(_timed_run(verify, claim_file, wine.env))
                standin_times.append(_timed_run(standin, claim_file, wine.env))
                backend_times.append(_timed_run(["wine", noop], None, wine.env))
        own = statistics.median(daemon_times) - statistics.median(backend_times)
        ref = statistics.median(verify_times)
        report.ratio("keltod.exe per signed request, less a backend run", own, ref,
                     "ssh-keygen -Y verify of the same claim", own / ref, 1.5)
        standin = statistics.median(standin_times)
        print(f"  (not judged) the verify keltod.exe runs, wine ssh-keygen.exe -Y verify: {standin * 1000:.1f} ms; "
              f"a backend run, wine win_noop.exe: {statistics.median(backend_times) * 1000:.1f} ms; "
              f"keltod.exe less both: {(own - standin) * 1000:.1f} ms", flush=True)
    finally:
        daemon.terminate()
        daemon.wait()


def _timed_run(argv, stdin_path, env):
    with open(stdin_path or "/dev/null", "rb") as stdin:
        t0 = time.perf_counter()
        run = subprocess.run(argv, env=env, stdin=stdin, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        took = time.perf_counter() - t0
    if run.returncode != 0:
        raise SystemExit(f"{' '.join(argv[:3])} failed ({run.returncode})")
    return took


if __name__ == "__main__":
    sys.exit(main())
