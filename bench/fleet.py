#!/usr/bin/env python3
"""Many peers at once: the README's recipe for driving every peer of the peers file with one
command line (the peer names through `xargs -P`), over 20 peers, against the same recipe over one
peer alone.

Each peer is a fleet home of its own with its own keltod and the scripted backend, reached
through the loopback sshd under a `Host` alias of its own: the alias logs in with a key of its
own, whose authorized_keys line runs a session that selects the peer's fleet home. Prints the
wall times and their ratio, checks that every peer answered on its one line, and that every
request was run exactly once (one answered line in its keltod's log and one taken marker per
request, none refused), and exits non-zero when a check fails or the budget is missed.

`./bench/fleet.py [PEERS]` (default 20).
"""
import os
import re
import resource
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import run  # noqa: E402  (the loopback sshd, the build tree and the environment of bench/run.py)

PEER_NAMES = os.path.join(run.BUILD, "libexec", "kelto", "peer-names")
ROUNDS = int(os.environ.get("KELTO_BENCH_ROUNDS", "5"))
# The wall time of driving every peer at once, over that of one peer alone: within half of what
# driving them one after another would take.
BUDGET = 10.0


def readme_recipe():
    """The shell function `drive_all` as the README shows it, read from the README itself, so
    that the bench runs what users copy."""
    text = open(os.path.join(run.ROOT, "README.md"), encoding="utf-8").read()
    start = text.find("drive_all() {\n")
    end = text.find("\n}\n", start)
    if start < 0 or end < 0:
        raise SystemExit("fleet: the README shows no drive_all() function")
    return text[start:end + 3]


def build():
    subprocess.run([os.path.join(run.ROOT, "scripts", "deps.sh")], check=True)
    if not os.path.exists(os.path.join(run.BUILD, "build.ninja")):
        subprocess.run(["cmake", "-S", run.ROOT, "-B", run.BUILD, "-G", "Ninja", "-DKELTO_WERROR=ON"],
                       check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", run.BUILD, "--target", "kelto", "kelto-drive", "keltod", "kelto-peer-names"],
                   check=True, stdout=subprocess.DEVNULL)


class Fleet:
    """`count` peers behind one loopback sshd, each with its fleet home and its keltod."""

    def __init__(self, tmp, count):
        self.tmp = tmp
        self.names = [f"peer{i:02d}" for i in range(1, count + 1)]
        self.peer_bin = os.path.join(tmp, "peer-bin")
        os.makedirs(self.peer_bin)
        shutil.copy(os.path.join(run.ROOT, "testing", "lin-quorl"), self.peer_bin)
        os.symlink(run.KELTO, os.path.join(self.peer_bin, "kelto"))
        self.peer_path = self.peer_bin + ":/usr/bin:/bin"
        self.sshd = run.LoopbackSshd(tmp, {"PATH": self.peer_path})
        self.daemons = []
        self.signers = os.path.join(tmp, "allowed_signers")
        with open(self.signers, "w") as f:
            f.write("bench " + open(self.sshd.user_key + ".pub").read())
        # The loopback Host entry, copied once per peer under the peer's own name and key.
        loopback = open(self.sshd.config).read().split("\n", 1)[1]
        for name in self.names:
            home = self.home(name)
            os.makedirs(home)
            key = os.path.join(self.sshd.dir, "key-" + name)
            subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", name, "-f", key], check=True)
            session = os.path.join(self.sshd.dir, "session-" + name)
            with open(session, "w") as f:
                f.write(f"#!/bin/sh\nexport PATH='{self.peer_path}' KELTO_HOME='{home}'\n"
                        'exec /bin/sh -c "$SSH_ORIGINAL_COMMAND"\n')
            os.chmod(session, 0o755)
            with open(os.path.join(self.sshd.dir, "authorized_keys"), "a") as f:
                f.write(f'command="{session}",no-pty ' + open(key + ".pub").read())
            with open(self.sshd.config, "a") as f:
                f.write(f"Host {name}\n" + loopback.replace(self.sshd.user_key, key))
        for name in self.names:
            log = open(self.log(name), "w")
            self.daemons.append(subprocess.Popen(
                [os.path.join(run.BUILD, "keltod"), "--home", self.home(name), "--allowed-signers", self.signers],
                env=dict(os.environ, PATH=self.peer_path), stderr=log))
            log.close()
        for name in self.names:
            while "serving" not in open(self.log(name)).read():
                time.sleep(0.01)

    def home(self, name):
        return os.path.join(self.tmp, "fleets", name)

    def log(self, name):
        return os.path.join(self.tmp, "keltod-" + name + ".log")

    def peers_file(self, names):
        path = os.path.join(self.tmp, f"peers-{len(names)}.json")
        with open(path, "w") as f:
            f.write('{"peers":{' + ",".join(f'"{n}":{{"host":"{n}"}}' for n in names) + "}}")
        return path

    def cpu_seconds(self):
        """CPU of the peers' side so far, sshd's and the keltods', each with its reaped children
        (sshd's: the logins and sessions, serve-local; keltod's: ssh-keygen verifying, the backend)."""
        def of(pid):
            stat = open(f"/proc/{pid}/stat").read()
            return sum(int(x) for x in stat[stat.rindex(")") + 2:].split()[11:15]) / os.sysconf("SC_CLK_TCK")
        return of(self.sshd.proc.pid), sum(of(d.pid) for d in self.daemons)

    def stop(self):
        for daemon in self.daemons:
            daemon.terminate()
            daemon.wait()
        self.sshd.stop()


def _own_children_cpu():
    usage = resource.getrusage(resource.RUSAGE_CHILDREN)
    return usage.ru_utime + usage.ru_stime


def drive_all(env, fleet, peers_file, expected):
    """Wall seconds of the recipe over `peers_file`, and the CPU seconds it cost on both sides
    (time.sleep while the peers' side finishes its bookkeeping is not counted), having checked
    its one line per peer."""
    own, (sshd, daemons) = _own_children_cpu(), fleet.cpu_seconds()
    start = time.perf_counter()
    # As the README runs it, but for where the peer-names helper is.
    done = subprocess.run(["/bin/sh", "-c", readme_recipe() + f"'{PEER_NAMES}' | drive_all apps"],
                          env=dict(env, KELTO_PEERS=peers_file),
                          capture_output=True, text=True)
    took = time.perf_counter() - start
    lines = sorted(done.stdout.splitlines())
    want = sorted(f"{n}\t0\tTerminal Files" for n in expected)
    if done.returncode != 0 or lines != want:
        raise SystemExit(f"fleet: the recipe answered status {done.returncode}:\n{done.stdout}{done.stderr}")
    # The sessions are reaped by sshd just after the connections close.
    time.sleep(0.2)
    sshd_after, daemons_after = fleet.cpu_seconds()
    return took, (_own_children_cpu() - own, sshd_after - sshd, daemons_after - daemons)


def answered_once(fleet, sent):
    """Whether each peer's keltod ran each request sent to it exactly once: as many answered
    lines in its log, all of them distinct requests run to exit 0, and as many taken markers."""
    ok = True
    for name in fleet.names:
        log = open(fleet.log(name)).read()
        answered = re.findall(r"^keltod: request (\S+) .* signature=verified exit=0 ", log, re.M)
        refused = re.findall(r"^keltod: request .* refused: .*$", log, re.M)
        taken = os.path.join(fleet.home(name), "drive", "keltod", "taken")
        markers = [m for m in os.listdir(taken)] if os.path.isdir(taken) else []
        done = [m for m in markers if m.endswith(".done")]
        if len(answered) != sent[name] or len(set(answered)) != len(answered) or refused or \
                len(done) != sent[name] or len(markers) != len(done):
            print(f"fleet: {name} was sent {sent[name]} requests; its keltod answered {len(answered)} "
                  f"({len(set(answered))} distinct), refused {len(refused)}, left {len(done)} done markers "
                  f"of {len(markers)}", flush=True)
            ok = False
    return ok


def cpu_text(rounds):
    """The median CPU of one drive over the rounds, in total and by side."""
    parts = [statistics.median(r[i] for r in rounds) * 1000 for i in range(3)]
    return f"{sum(parts):.0f} ms (requester {parts[0]:.0f}, sshd {parts[1]:.0f}, keltod {parts[2]:.0f})"


def main():
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    count = int(sys.argv[1]) if len(sys.argv) > 1 else 20
    build()
    uptime = subprocess.run(["uptime"], capture_output=True, text=True).stdout.strip()
    print(f"before the pass, on {os.cpu_count()} CPUs: {uptime}", flush=True)
    with tempfile.TemporaryDirectory(prefix="kelto-fleet-") as tmp:
        fleet = Fleet(tmp, count)
        try:
            env = run.base_env(tmp)
            client_bin = os.path.join(tmp, "client-bin")
            os.makedirs(client_bin)
            os.symlink(run.KELTO, os.path.join(client_bin, "kelto"))
            env["PATH"] = fleet.sshd.bin + ":" + client_bin + ":" + env["PATH"]
            env.update(KELTO_NODE="bench", KELTO_DRIVE_SIGNING_KEY=fleet.sshd.user_key)
            one, every = fleet.names[:1], fleet.names
            one_file, every_file = fleet.peers_file(one), fleet.peers_file(every)
            sent = {name: 0 for name in fleet.names}

            def count_sent(names):
                for n in names:
                    sent[n] += 1

            # A warm-up of each, then rounds that alternate the two, so that both see the same machine.
            for names, path in ((one, one_file), (every, every_file)):
                drive_all(env, fleet, path, names)
                count_sent(names)
            alone, together, ratios, cpu_alone, cpu_together = [], [], [], [], []
            for _ in range(ROUNDS):
                a, ca = drive_all(env, fleet, one_file, one)
                count_sent(one)
                t, ct = drive_all(env, fleet, every_file, every)
                count_sent(every)
                alone.append(a)
                together.append(t)
                ratios.append(t / a)
                cpu_alone.append(ca)
                cpu_together.append([c / count for c in ct])
            ok = answered_once(fleet, sent)
        finally:
            fleet.stop()
    ratio = statistics.median(ratios)
    print(f"{count} peers at once: {statistics.median(together) * 1000:.0f} ms "
          f"(rounds {', '.join(f'{t * 1000:.0f}' for t in together)}) vs one peer alone: "
          f"{statistics.median(alone) * 1000:.0f} ms (rounds {', '.join(f'{a * 1000:.0f}' for a in alone)})  "
          f"ratio {ratio:.2f}  budget <= {BUDGET:.2f}  {'ok' if ratio <= BUDGET else 'MISSED'}", flush=True)
    print(f"CPU per drive: {cpu_text(cpu_alone)} alone; {cpu_text(cpu_together)} each of {count} at once",
          flush=True)
    print(f"every request answered exactly once: {'ok' if ok else 'NO'} "
          f"({sum(sent.values())} requests over {count} keltods)", flush=True)
    uptime = subprocess.run(["uptime"], capture_output=True, text=True).stdout.strip()
    print(f"after the pass: {uptime}", flush=True)
    return 0 if ok and ratio <= BUDGET else 1


if __name__ == "__main__":
    sys.exit(main())
