#!/usr/bin/env python3
"""The network lab: the real mspudp server and clients across Linux network
namespaces, through an nftables router with masquerade (NAT), loss and
partition rules, and VDE wirefilter for delay.

Each scenario builds its own lab under names that carry this process's id,
so scenarios run side by side; everything a lab creates is removed when the
scenario ends, fails or the harness is stopped. Needs root, `ip netns`,
nft, conntrack, vde_switch and wirefilter; without them it prints
"skipped: ..." and exits 77.

    sudo python3 tests/netns/lab.py --mspudp build/default/tools/mspudp/mspudp
"""

import argparse
import math
import os
import re
import secrets
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import traceback
import zlib

SKIP = 77
PREFIX = "zlab"
NS_RE = re.compile(r"^" + PREFIX + r"(\d+)-")
CMD_TIMEOUT = 20  # seconds for any one ip/nft/conntrack call

# ---------------------------------------------------------------------------
# small helpers


def sh(argv, check=True, timeout=CMD_TIMEOUT, input_text=None):
    r = subprocess.run(argv, input=input_text, capture_output=True, text=True, timeout=timeout)
    if check and r.returncode != 0:
        raise RuntimeError("%s: exit %d: %s" % (" ".join(argv), r.returncode, (r.stderr or r.stdout).strip()))
    return r


def nsx(ns, *argv, **kw):
    return sh(["ip", "netns", "exec", ns] + list(argv), **kw)


def pid_alive(pid):
    """True for a running process (a zombie, killed and not yet reaped, is gone)."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except (OSError, IndexError):
        return False


def kill_pids_of_ns(ns):
    """Kills what still runs inside one of our namespaces (only our own processes live there)."""
    r = sh(["ip", "netns", "pids", ns], check=False)
    for tok in r.stdout.split():
        try:
            os.kill(int(tok), signal.SIGKILL)
        except (ValueError, ProcessLookupError, PermissionError):
            pass


def delete_ns(ns):
    kill_pids_of_ns(ns)
    sh(["ip", "netns", "del", ns], check=False)


def our_namespaces():
    r = sh(["ip", "netns", "list"], check=False)
    return [line.split()[0] for line in r.stdout.splitlines() if line.strip()]


def remove_stale_labs():
    """Namespaces of an earlier run whose process is gone: safe to remove, nobody uses them."""
    removed = 0
    for ns in our_namespaces():
        m = NS_RE.match(ns)
        if m and int(m.group(1)) != os.getpid() and not pid_alive(int(m.group(1))):
            delete_ns(ns)
            removed += 1
    # Their temporary directories (key files, VDE sockets) too.
    tmp = tempfile.gettempdir()
    for name in os.listdir(tmp):
        m = re.match(r"^" + PREFIX + r"(\d+)-", name)
        if m and int(m.group(1)) != os.getpid() and not pid_alive(int(m.group(1))):
            shutil.rmtree(os.path.join(tmp, name), ignore_errors=True)
    return removed


def line_text(sender, seq):
    """A line that carries its sender, number and a checksum over the rest."""
    body = "s%d n%d %s" % (sender, seq, "x" * (seq % 37))
    return "%s c%08x" % (body, zlib.crc32(body.encode()))


LINE_RE = re.compile(r"^(s(\d+) n(\d+) x*) c([0-9a-f]{8})$")


def parse_line(text):
    """(sender, seq) of an intact line, None for anything else."""
    m = LINE_RE.match(text)
    if not m or zlib.crc32(m.group(1).encode()) != int(m.group(4), 16):
        return None
    return int(m.group(2)), int(m.group(3))


# ---------------------------------------------------------------------------
# processes


class Proc:
    """One process inside a namespace; every line of its output with the time it was read."""

    RECV_RE = re.compile(r"^recv tag=\d+ channel=\d+ type=\d+ len=(\d+): (.*)$")

    def __init__(self, name, ns, argv, log_dir, stdin=True, env=None):
        self.name = name
        self.started = time.monotonic()
        self.p = subprocess.Popen(["ip", "netns", "exec", ns] + argv, env=env,
                                  stdin=subprocess.PIPE if stdin else subprocess.DEVNULL,
                                  stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, bufsize=1,
                                  errors="replace", start_new_session=True)
        self.lines = []  # (t, text) of standard output
        self.err = []  # (t, text) of standard error
        self.cond = threading.Condition()
        self.log_path = os.path.join(log_dir, name + ".log")
        self.readers = [threading.Thread(target=self._read, args=(self.p.stdout, self.lines), daemon=True),
                        threading.Thread(target=self._read, args=(self.p.stderr, self.err), daemon=True)]
        for t in self.readers:
            t.start()

    def _read(self, stream, into):
        for text in stream:
            with self.cond:
                into.append((time.monotonic(), text.rstrip("\n")))
                self.cond.notify_all()

    def wait_line(self, pattern, timeout, after=0.0):
        """The first (t, match) of a line matching pattern read at or after `after`, waiting up to timeout."""
        rx = re.compile(pattern)
        end = time.monotonic() + timeout
        seen = 0
        with self.cond:
            while True:
                for i in range(seen, len(self.lines)):
                    t, text = self.lines[i]
                    m = rx.search(text)
                    if m and t >= after:
                        return t, m
                seen = len(self.lines)
                left = end - time.monotonic()
                if left <= 0 or self.p.poll() is not None and seen == len(self.lines):
                    return None
                self.cond.wait(min(left, 0.5))

    def matching(self, pattern):
        rx = re.compile(pattern)
        with self.cond:
            return [(t, m) for t, text in self.lines for m in [rx.search(text)] if m]

    def send(self, text):
        try:
            self.p.stdin.write(text + "\n")
            self.p.stdin.flush()
            return True
        except (BrokenPipeError, ValueError, OSError):
            return False

    def received(self):
        """(t, sender, seq) of intact lines, and the count of lines that arrived damaged."""
        out, bad = [], 0
        for t, m in self.matching(self.RECV_RE.pattern):
            got = parse_line(m.group(2))
            if got is None or int(m.group(1)) != len(m.group(2)):
                bad += 1
            else:
                out.append((t, got[0], got[1]))
        return out, bad

    def timeouts(self):
        return [t for t, _ in self.matching(r"^error tag=\d+ site=\d+ reason=1\b")]

    def end_input(self):
        if self.p.stdin:
            try:
                self.p.stdin.close()
            except OSError:
                pass

    def stop(self, term_after=3.0):
        """End of input first (a client drains and exits), then SIGTERM, then SIGKILL."""
        self.end_input()
        for sig, wait in ((None, term_after), (signal.SIGTERM, 5.0), (signal.SIGKILL, 5.0)):
            if sig is not None and self.p.poll() is None:
                try:
                    self.p.send_signal(sig)
                except ProcessLookupError:
                    pass
            try:
                self.p.wait(timeout=wait)
                break
            except subprocess.TimeoutExpired:
                continue
        for t in self.readers:
            t.join(timeout=2)
        with open(self.log_path, "w") as f:
            base = self.started
            for t, text in self.lines:
                f.write("%9.3f %s\n" % (t - base, text))
            for t, text in self.err:
                f.write("%9.3f stderr: %s\n" % (t - base, text))


# ---------------------------------------------------------------------------
# the lab


# The router: loss rules go into forward_f, a partition into cutoff; the
# NAT masquerades on the server side.
NFT_RULESET = """
table ip lab {
  chain cutoff {
  }
  chain forward_f {
    type filter hook forward priority 0; policy accept;
    jump cutoff
  }
  chain postrouting_n {
    type nat hook postrouting priority 100; policy accept;
    oifname "wan" masquerade
  }
}
"""


class Lab:
    """Namespaces <prefix>-srv (the relay), -rtr (the NAT router), -sw (the
    client network's bridge br0 and, for a delayed host, its own bridge, the
    taps and the VDE processes) and -h<k>, one per client host:

        h<k> eth0 10.77.I.1k -- sw br0 -- lan 10.77.I.1 rtr wan 172.16.I.1 -- eth0 172.16.I.2 srv
    """

    def __init__(self, ctx, row, index):
        self.ctx = ctx
        self.prefix = "%s%d-%s" % (PREFIX, os.getpid(), row)
        self.index = index
        self.dir = tempfile.mkdtemp(prefix=self.prefix + "-", dir=ctx.tmp)
        self.log_dir = os.path.join(ctx.out, row)
        os.makedirs(self.log_dir, exist_ok=True)
        self.namespaces = []
        self.taps = []
        self.pidfiles = []
        self.procs = []
        self.hosts = []
        self.public_ip = "172.16.%d.1" % index
        self.server_ip = "172.16.%d.2" % index
        self.port = None
        ctx.register(self)

    def ns(self, role):
        if self.ctx.stopping:
            raise RuntimeError("the lab is stopping")
        name = "%s-%s" % (self.prefix, role)
        sh(["ip", "netns", "add", name])
        self.namespaces.append(name)
        sh(["ip", "-n", name, "link", "set", "lo", "up"])
        return name

    def build(self, hosts=1, delayed=None):
        """hosts client namespaces; delayed = (host index, ms, jitter ms) puts that host behind wirefilter."""
        self.srv, self.rtr, self.sw = self.ns("srv"), self.ns("rtr"), self.ns("sw")
        i = self.index
        sh(["ip", "link", "add", "wan", "netns", self.rtr, "type", "veth", "peer", "name", "eth0", "netns", self.srv])
        sh(["ip", "-n", self.srv, "addr", "add", self.server_ip + "/24", "dev", "eth0"])
        sh(["ip", "-n", self.srv, "link", "set", "eth0", "up"])
        sh(["ip", "-n", self.rtr, "addr", "add", self.public_ip + "/24", "dev", "wan"])
        sh(["ip", "-n", self.rtr, "link", "set", "wan", "up"])
        # The client network's bridge lives in a namespace of its own: a host
        # that runs br_netfilter would pass bridged frames through the
        # router's conntrack and NAT a second time.
        sh(["ip", "-n", self.sw, "link", "add", "br0", "type", "bridge"])
        sh(["ip", "-n", self.sw, "link", "set", "br0", "up"])
        sh(["ip", "link", "add", "lan", "netns", self.rtr, "type", "veth", "peer", "name", "rtr", "netns", self.sw])
        sh(["ip", "-n", self.sw, "link", "set", "rtr", "master", "br0", "up"])
        sh(["ip", "-n", self.rtr, "addr", "add", "10.77.%d.1/24" % i, "dev", "lan"])
        sh(["ip", "-n", self.rtr, "link", "set", "lan", "up"])
        nsx(self.rtr, "sysctl", "-qw", "net.ipv4.ip_forward=1")
        nsx(self.rtr, "nft", "-f", "-", input_text=NFT_RULESET)
        for k in range(1, hosts + 1):
            h = self.ns("h%d" % k)
            sh(["ip", "link", "add", "eth0", "netns", h, "type", "veth", "peer", "name", "h%d" % k, "netns", self.sw])
            sh(["ip", "-n", h, "addr", "add", "10.77.%d.%d/24" % (i, 10 + k), "dev", "eth0"])
            sh(["ip", "-n", h, "link", "set", "eth0", "up"])
            sh(["ip", "-n", h, "route", "add", "default", "via", "10.77.%d.1" % i])
            if delayed and delayed[0] == k:
                self._delay_link(k, delayed[1], delayed[2])
            else:
                sh(["ip", "-n", self.sw, "link", "set", "h%d" % k, "master", "br0", "up"])
            self.hosts.append(h)

    def _delay_link(self, k, ms, jitter):
        """The host's link goes to its own bridge with tap A; tap B sits on br0; wirefilter carries A<->B."""
        r = self.sw
        bridge, tap_a, tap_b = "d%d" % k, "ta%d" % k, "tb%d" % k
        sh(["ip", "-n", r, "link", "add", bridge, "type", "bridge"])
        sh(["ip", "-n", r, "link", "set", "h%d" % k, "master", bridge, "up"])
        for tap, master in ((tap_a, bridge), (tap_b, "br0")):
            sh(["ip", "-n", r, "tuntap", "add", tap, "mode", "tap"])
            self.taps.append(tap)
            sh(["ip", "-n", r, "link", "set", tap, "master", master, "up"])
        sh(["ip", "-n", r, "link", "set", bridge, "up"])
        sock = os.path.join(self.dir, "vde%d" % k)
        sw_pid = os.path.join(self.dir, "switch%d.pid" % k)
        wf_pid = os.path.join(self.dir, "wirefilter%d.pid" % k)
        self.pidfiles += [sw_pid, wf_pid]
        nsx(r, "sh", "-c", "vde_switch --daemon --hub --tap %s --sock %s --pidfile %s </dev/null >%s/switch%d.log 2>&1"
            % (tap_a, sock, sw_pid, self.dir, k))
        # setsid: the shell leads its own process group, which cleanup ends as a whole.
        nsx(r, "sh", "-c", "setsid -f sh -c 'echo $$ >%s; sleep infinity | wirefilter -v %s:tap://%s -d %d+%d' "
            "</dev/null >%s/wirefilter%d.log 2>&1" % (wf_pid, sock, tap_b, ms, jitter, self.dir, k))

    # ---- router rules

    def nft(self, *rule):
        nsx(self.rtr, "nft", *rule)

    def set_loss(self, percent):
        for iface in ("lan", "wan"):
            self.nft("add", "rule", "ip", "lab", "forward_f", "iifname", iface, "numgen", "random", "mod", "100", "<",
                     str(percent), "drop")

    def partition(self):
        self.nft("add", "rule", "ip", "lab", "cutoff", "drop")

    def heal(self):
        self.nft("flush", "chain", "ip", "lab", "cutoff")

    def rebind_nat(self, lo, hi):
        """A new masquerade port range, then the mappings forgotten: every flow gets a new public port."""
        self.nft("flush", "chain", "ip", "lab", "postrouting_n")
        self.nft("add", "rule", "ip", "lab", "postrouting_n", "oifname", "wan", "meta", "l4proto", "udp", "masquerade",
                 "to", ":%d-%d" % (lo, hi))
        self.nft("add", "rule", "ip", "lab", "postrouting_n", "oifname", "wan", "masquerade")
        nsx(self.rtr, "conntrack", "-F", check=False)

    # ---- processes

    def start_server(self, verbosity=1, extra=(), port=0, name="server"):
        if self.ctx.stopping:
            raise RuntimeError("the lab is stopping")
        s = Proc(name, self.srv, [self.ctx.mspudp, "server", "--address", self.server_ip, "--port", str(port),
                                  "-v", str(verbosity)] + list(extra), self.log_dir, stdin=False)
        self.procs.append(s)
        got = s.wait_line(r"relay server listening on [0-9.]+:(\d+)", 15)
        if not got:
            raise RuntimeError("the server did not say where it listens")
        self.port = int(got[1].group(1))
        self.server = s
        return s

    def start_client(self, host, node, cipher="gcm", nat_ip=None, conf=1, name=None, trace_level=None):
        keys = self.ctx.keys
        argv = [self.ctx.mspudp, "client", "--server", self.server_ip, "--port", str(self.port), "--conf", str(conf),
                "--node", str(node), "--cipher", cipher, "--key-file", keys["key"], "--bind-timeout", "0",
                "--drain-ms", "1000"]
        argv += ["--cbc-iv-file", keys["cbc"]] if cipher == "cbc" else ["--iv-file", keys["iv"]]
        if nat_ip:
            argv += ["--nat-ip", nat_ip]
        if self.ctx.stopping:
            raise RuntimeError("the lab is stopping")
        env = None
        if trace_level is not None:
            env = dict(os.environ, ZOR_CONF_TRACE_LEVEL=str(trace_level))
        c = Proc(name or "node%d" % node, self.hosts[host - 1], argv, self.log_dir, env=env)
        c.node = node
        self.procs.append(c)
        return c

    def cleanup(self):
        # Every client drains at once; then each is waited for in turn.
        for p in self.procs:
            p.end_input()
        for p in self.procs:
            try:
                p.stop(term_after=2.0)
            except Exception:  # noqa: BLE001 - cleanup goes on whatever one process did
                pass
        self.procs = []
        for f in self.pidfiles:
            try:
                pid = int(open(f).read().split()[0])
                # The wirefilter shell leads its group (setsid); the switch is one process.
                try:
                    os.killpg(pid, signal.SIGKILL)
                except (ProcessLookupError, PermissionError):
                    os.kill(pid, signal.SIGKILL)
            except (OSError, ValueError, IndexError):
                pass
        self.pidfiles = []
        for tap in self.taps:
            sh(["ip", "-n", self.sw, "tuntap", "del", tap, "mode", "tap"], check=False)
        self.taps = []
        for ns in reversed(self.namespaces):
            delete_ns(ns)
        self.namespaces = []
        shutil.rmtree(self.dir, ignore_errors=True)
        self.ctx.unregister(self)


# ---------------------------------------------------------------------------
# traffic


class Speaker(threading.Thread):
    """Feeds a client numbered lines at a steady rate, for a bounded count and time."""

    def __init__(self, client, rate, count=None, duration=None):
        super().__init__(daemon=True)
        self.client, self.interval = client, 1.0 / rate
        self.count = count if count is not None else int(duration * rate)
        self.sent = []  # send times, by sequence number
        self.stop_flag = threading.Event()

    def run(self):
        start = time.monotonic()
        for seq in range(self.count):
            delay = start + seq * self.interval - time.monotonic()
            if delay > 0 and self.stop_flag.wait(delay):
                return
            if self.stop_flag.is_set() or not self.client.send(line_text(self.client.node, seq)):
                return
            self.sent.append(time.monotonic())

    def finish(self, timeout):
        self.join(timeout)
        self.stop_flag.set()
        self.join(2)


def wait_bound(clients, timeout):
    """Time of each client's first "bound" line after its start, None where none came."""
    end = time.monotonic() + timeout
    out = {}
    for c in clients:
        got = c.wait_line(r"^bound tag=", max(0.0, end - time.monotonic()))
        out[c.name] = got[0] - c.started if got else None
    return out


def bound_users(lab, hosts, within=20, **client_kw):
    """The relay, then one user on each host (node = host number), waited for
    until bound: the clients, their bind times, and the names of those not
    bound within `within` s."""
    lab.start_server()
    clients = [lab.start_client(k, k, **client_kw) for k in range(1, hosts + 1)]
    bound = wait_bound(clients, within)
    return clients, bound, [n for n, t in bound.items() if t is None]


def wait_quiet(clients, expected, quiet=2.0, timeout=20.0):
    """Until every client has its expected intact lines, or none arrived for `quiet` s."""
    end = time.monotonic() + timeout
    last_total, last_change = -1, time.monotonic()
    while time.monotonic() < end:
        got = [len(c.received()[0]) for c in clients]
        if all(g >= e for g, e in zip(got, expected)):
            return
        if sum(got) != last_total:
            last_total, last_change = sum(got), time.monotonic()
        elif time.monotonic() - last_change > quiet:
            return
        time.sleep(0.2)


def delivery(receivers, speakers):
    """Counts over every (receiver, other speaker, line): delivered once, missing, duplicated, damaged."""
    delivered = missing = dup = bad = 0
    for r in receivers:
        lines, damaged = r.received()
        bad += damaged
        seen = {}
        for _, sender, seq in lines:
            seen[(sender, seq)] = seen.get((sender, seq), 0) + 1
        for s in speakers:
            if s.client is r:
                continue
            for seq in range(len(s.sent)):
                n = seen.get((s.client.node, seq), 0)
                delivered += n > 0
                missing += n == 0
                dup += max(0, n - 1)
        own = [k for k in seen if k[0] == r.node]
        bad += len(own)  # a member's own line coming back is no delivery
    return delivered, missing, dup, bad


class RelayMembers:
    """The relay's members as its event lines tell them: bound, moved, replaced, forgotten."""

    TAG_RE = re.compile(r"server_tag=(\d+)")
    # The last address of a line is where the member is now (a move names both).
    ADDR_RE = re.compile(r"(\d+\.\d+\.\d+\.\d+:\d+)")

    def __init__(self, server, until=None):
        self.members = {}  # server tag -> address
        self.events = {"bound": 0, "moved": 0, "replaced": 0, "forgotten": 0}
        for t, text in list(server.lines):
            if until is not None and t > until:
                break
            tag = self.TAG_RE.search(text)
            if not tag:
                continue
            tag = int(tag.group(1))
            addrs = self.ADDR_RE.findall(text)
            if text.startswith("member bound:"):
                self.events["bound"] += 1
                self.members[tag] = addrs[-1] if addrs else "?"
            elif text.startswith("member moved:"):
                self.events["moved"] += 1
                self.members[tag] = addrs[-1] if addrs else "?"
            elif text.startswith("member replaced:"):
                self.events["replaced"] += 1
                self.members.pop(tag, None)
            elif text.startswith("member forgotten"):
                self.events["forgotten"] += 1
                self.members.pop(tag, None)


# ---------------------------------------------------------------------------
# scenarios: each returns (held, figures text); an exception is a failure


def row_exchange(lab, cipher, sbc):
    lab.build(hosts=3)
    clients, bound, unbound = bound_users(lab, 3, cipher=cipher, nat_ip=lab.public_ip if sbc else None)
    if unbound:
        return False, "not bound: %s" % ", ".join(unbound)
    speakers = [Speaker(c, rate=20, count=50) for c in clients]
    for s in speakers:
        s.start()
    for s in speakers:
        s.finish(10)
    wait_quiet(clients, [100] * 3, quiet=3.0)
    delivered, missing, dup, bad = delivery(clients, speakers)
    expected = sum(len(s.sent) for s in speakers) * 2
    held = delivered == expected and missing == 0 and dup == 0 and bad == 0 and expected == 300
    return held, "3/3 bound (max %.0f ms); %d/%d delivered, %d missing, %d dup, %d damaged" % (
        max(bound.values()) * 1000, delivered, expected, missing, dup, bad)


def row_loss5(lab, duration):
    lab.build(hosts=3)
    lab.set_loss(5)
    clients, _, unbound = bound_users(lab, 3, within=40)
    if unbound:
        return False, "not bound under loss: %s" % ", ".join(unbound)
    speakers = [Speaker(c, rate=10, duration=duration) for c in clients]
    for s in speakers:
        s.start()
    for s in speakers:
        s.finish(duration + 15)
    wait_quiet(clients, [10 ** 9] * 3, quiet=2.0, timeout=5)
    delivered, missing, dup, bad = delivery(clients, speakers)
    lines = sum(len(s.sent) for s in speakers)
    # Each line crosses the router to the relay once (shared by both
    # receivers), then once more to each receiver: per line the count
    # delivered is X = B * Y, B ~ Bernoulli(q), Y ~ Binomial(2, q).
    q = 0.95
    mean_x = 2 * q * q
    var_x = q * (2 * q * (1 - q) + (2 * q) ** 2) - mean_x ** 2
    mean, sd = lines * mean_x, math.sqrt(lines * var_x)
    sigmas = (delivered - mean) / sd if sd else 0.0
    timeouts = sum(len(c.timeouts()) for c in clients)
    forgotten = RelayMembers(lab.server).events["forgotten"]
    held = timeouts == 0 and forgotten == 0 and dup == 0 and bad == 0 and abs(sigmas) <= 5.0 and lines > 0
    return held, ("%d lines, %d of %d deliveries (%.2f %%, expected %.2f %% +- %.2f), %+.1f sigma; "
                  "%d time-outs, %d members forgotten, %d dup, %d damaged" % (
                      lines, delivered, 2 * lines, 100.0 * delivered / (2 * lines), 100 * q * q,
                      100.0 * sd / (2 * lines), sigmas, timeouts, forgotten, dup, bad))


def row_silent(lab, duration):
    lab.build(hosts=3)
    clients, _, unbound = bound_users(lab, 3)
    if unbound:
        return False, "not bound: %s" % ", ".join(unbound)
    speaker = Speaker(clients[0], rate=5, duration=duration)
    speaker.start()
    speaker.finish(duration + 15)
    wait_quiet(clients[1:], [len(speaker.sent)] * 2, quiet=2.0, timeout=5)
    delivered, missing, dup, bad = delivery(clients[1:], [speaker])
    per_client = ", ".join("%s %d" % (c.name, len(c.timeouts())) for c in clients)
    forgotten = RelayMembers(lab.server).events["forgotten"]
    timeouts = sum(len(c.timeouts()) for c in clients)
    held = timeouts == 0 and forgotten == 0
    return held, "%.0f s, %d lines: time-outs %s; %d members forgotten; %d/%d delivered" % (
        duration, len(speaker.sent), per_client, forgotten, delivered, 2 * len(speaker.sent))


def first_after(receiver, after, senders=None):
    """Time of the first intact line the receiver read after `after` (from one of senders)."""
    times = [t for t, s, _ in receiver.received()[0] if t > after and (senders is None or s in senders)]
    return min(times) if times else None


def row_partition(lab, cut_s, resume_bound):
    lab.build(hosts=2)
    clients, _, unbound = bound_users(lab, 2)
    if unbound:
        return False, "not bound: %s" % ", ".join(unbound)
    speakers = [Speaker(c, rate=10, duration=cut_s + 40) for c in clients]
    for s in speakers:
        s.start()
    time.sleep(4)  # data flows both ways before the cut
    t_cut = time.monotonic()
    lab.partition()
    time.sleep(max(0.0, t_cut + cut_s - time.monotonic()))
    t_heal = time.monotonic()
    lab.heal()
    time.sleep(10)
    for s in speakers:
        s.stop_flag.set()
    for s in speakers:
        s.finish(2)
    after_cut = []
    for c in clients:
        ts = [t - t_cut for t in c.timeouts() if t > t_cut]
        after_cut.append(ts[0] if ts else None)
    resume = []
    for c in clients:
        t = first_after(c, t_heal)
        resume.append(t - t_heal if t else None)
    members = RelayMembers(lab.server)
    forgot = [t - t_cut for t, _ in lab.server.matching(r"^member forgotten") if t > t_cut]
    # The last line before the cut left about 0.1 s before it (up to 0.5 s
    # on a loaded machine), the check runs every second and fires past 15 s
    # of silence: (14.9, 16.0] after the cut, half a second less and a
    # second more for a loaded machine.
    timeouts_ok = all(t is not None and 14.5 <= t <= 17.0 for t in after_cut) and \
        all(len(c.timeouts()) == 1 for c in clients)
    resume_ok = all(r is not None and r <= resume_bound for r in resume)
    fmt = lambda v: "none" if v is None else "%.2f s" % v  # noqa: E731
    return timeouts_ok and resume_ok, (
        "time-outs after the cut: %s (bound 14.5-17 s); relay forgot %d members%s, replaced %d; data again after "
        "the heal: %s (bound %.1f s); %d members bound in all" % (
            ", ".join(fmt(t) for t in after_cut), len(forgot),
            (" at " + ", ".join(fmt(t) for t in forgot)) if forgot else "", members.events["replaced"],
            ", ".join(fmt(r) for r in resume), resume_bound, members.events["bound"]))


def row_rebind(lab):
    lab.build(hosts=3)
    clients, _, unbound = bound_users(lab, 3)
    if unbound:
        return False, "not bound: %s" % ", ".join(unbound)
    talkers = clients[:2]  # the third only listens: it moves by its keep-alive
    speakers = [Speaker(c, rate=10, duration=30) for c in talkers]
    for s in speakers:
        s.start()
    # The relay moves a member only once it has heard it from its bound
    # address: the listener's first keep-alive goes 3 to 4 s after it bound.
    time.sleep(6)
    before = RelayMembers(lab.server)
    old = set(before.members.values())
    # Outside the clients' own ports ([10000, 60000)): masquerading keeps a
    # source port it may, so a range holding one would leave that client's
    # mapping as it was, and the row would read it as a member not moved.
    lab.rebind_nat(61000, 61999)
    t_rebind = time.monotonic()  # the new mappings are in force from here
    time.sleep(12)  # under the relay's 30 s member time-out: a member not moved is still there
    for s in speakers:
        s.stop_flag.set()
    for s in speakers:
        s.finish(2)
    after = RelayMembers(lab.server)
    left = sorted(a for a in after.members.values() if a in old)
    # From the rebinding to the first line sent after it that reaches each client.
    sent_at = {s.client.node: s.sent for s in speakers}
    resume = []
    for c in clients:
        times = [t for t, sender, seq in c.received()[0]
                 if sender != c.node and seq < len(sent_at.get(sender, [])) and sent_at[sender][seq] > t_rebind]
        resume.append(min(times) - t_rebind if times else None)
    timeouts = sum(len(c.timeouts()) for c in clients)
    fmt = lambda v: "none" if v is None else "%.2f s" % v  # noqa: E731
    held = all(r is not None and r <= 5.0 for r in resume) and not left and len(after.members) == 3
    return held, ("data again after the rebinding: %s (bound 5 s); members at old addresses: %d (%s); "
                  "%d members, moved %d, replaced %d, forgotten %d; %d time-outs" % (
                      ", ".join(fmt(r) for r in resume), len(left), " ".join(left) or "-", len(after.members),
                      after.events["moved"] - before.events["moved"], after.events["replaced"],
                      after.events["forgotten"], timeouts))


def row_restart(lab, down_s, within_s):
    """The relay killed (SIGKILL) and started again on its port down_s later,
    while three conferences of four talkers each send 10 lines/s: the clients
    hear nothing until their 15 s receive time-out, then bind again from new
    ports. Until then they send on under the old relay's tags, numbered far
    ahead of the fresh bindings. The clients start a twelfth of a second
    apart, so that their once-a-second checks, and with them their time-outs,
    spread over the second: stale clients and fresh members meet. Every
    client must deliver again within within_s of the restart, no line may
    reach another conference, and the new relay may move no member."""
    conf_of = {n: (7, 300, 301)[(n - 1) % 3] for n in range(1, 13)}  # node -> conference
    lab.build(hosts=6)
    first = lab.start_server()
    clients = []
    for n in sorted(conf_of):
        clients.append(lab.start_client((n + 1) // 2, n, conf=conf_of[n]))
        time.sleep(1.0 / len(conf_of))
    bound = wait_bound(clients, 20)
    unbound = [n for n, t in bound.items() if t is None]
    if unbound:
        return False, "not bound: %s" % ", ".join(unbound)
    speakers = [Speaker(c, rate=10, duration=60) for c in clients]
    for s in speakers:
        s.start()
    time.sleep(4)  # every conference hears its talkers before the kill
    t_kill = time.monotonic()
    first.p.send_signal(signal.SIGKILL)
    first.p.wait(timeout=10)
    time.sleep(max(0.0, t_kill + down_s - time.monotonic()))
    second = lab.start_server(port=lab.port, name="server2")
    t_restart = time.monotonic()
    sent_at = {s.client.node: s.sent for s in speakers}

    def resumed():
        """Per talker: from the restart to the first line it sent after it that reached its conference."""
        out = {}
        for c in clients:
            for t, sender, seq in c.received()[0]:
                if conf_of.get(sender) == conf_of[c.node] and sender != c.node and \
                        seq < len(sent_at[sender]) and sent_at[sender][seq] > t_restart:
                    out[sender] = min(out.get(sender, t), t)
        return {n: t - t_restart for n, t in out.items()}

    # Every talker delivering again, or the bound and 2 s passed; then 3 s
    # more, for lines that cross late.
    end = t_restart + within_s + 2.0
    while time.monotonic() < end and len(resumed()) < len(clients):
        time.sleep(0.2)
    time.sleep(3.0)
    for s in speakers:
        s.stop_flag.set()
    for s in speakers:
        s.finish(2)
    resume = resumed()
    crossed = sum(1 for c in clients for _, sender, _ in c.received()[0] if conf_of.get(sender) != conf_of[c.node])
    members = RelayMembers(second)
    tags = lambda server: {int(m.group(1)) for _, m in server.matching(r"^member bound: .* server_tag=(\d+) ")}  # noqa: E731
    reused = tags(first) & tags(second)
    timeouts = [t - t_kill for c in clients for t in c.timeouts() if t > t_kill]
    fmt = lambda v: "none" if v is None else "%.2f s" % v  # noqa: E731
    held = len(resume) == len(clients) and all(r <= within_s for r in resume.values()) and crossed == 0 and \
        members.events["moved"] == 0
    return held, ("delivering again after the restart: %s (bound %.0f s); lines in another conference: %d; "
                  "new relay: %d members bound, moved %d, replaced %d, %d server tags of the old relay reused; "
                  "time-outs %d, %s to %s after the kill" % (
                      ", ".join("node%d %s" % (n, fmt(resume.get(n))) for n in sorted(conf_of)), within_s, crossed,
                      members.events["bound"], members.events["moved"], members.events["replaced"], len(reused),
                      len(timeouts), fmt(min(timeouts) if timeouts else None),
                      fmt(max(timeouts) if timeouts else None)))


def row_delay(lab, ms, jitter):
    lab.build(hosts=2, delayed=(1, ms, jitter))
    lab.start_server()
    slow = lab.start_client(1, 1)
    attached = slow.wait_line(r"^attached tag=", 10)
    bound_at = slow.wait_line(r"^bound tag=", 20)
    other = lab.start_client(2, 2)
    if not attached or not bound_at or wait_bound([other], 20)[other.name] is None:
        return False, "not bound"
    bind_ms = (bound_at[0] - attached[0]) * 1000
    # The first request waits for ARP through the wirefilter, then makes its
    # own round trip: two round trips, each crossing it twice at up to
    # ms + jitter, and 60 ms for process scheduling on a loaded machine.
    two_rtt = 2 * 2 * (ms + jitter) + 60
    speakers = [Speaker(c, rate=10, count=100) for c in (slow, other)]
    for s in speakers:
        s.start()
    for s in speakers:
        s.finish(20)
    wait_quiet([slow, other], [100, 100], quiet=3.0)
    delivered, missing, dup, bad = delivery([slow, other], speakers)
    expected = sum(len(s.sent) for s in speakers)
    held = bind_ms <= two_rtt and missing == 0 and dup == 0 and bad == 0 and expected == 200
    return held, "bound in %.0f ms (bound %d ms: two round trips and 60); %d/%d delivered, %d missing, %d dup, %d damaged" % (
        bind_ms, two_rtt, delivered, expected, missing, dup, bad)


def row_bind40(lab, users, loss, bound_s):
    lab.build(hosts=1)
    lab.set_loss(loss)
    lab.start_server(verbosity=2)
    # At trace level 2 each client's library writes a line per binding request it makes.
    clients = [lab.start_client(1, n, trace_level=2) for n in range(1, users + 1)]
    times = wait_bound(clients, bound_s)
    attempts = {}
    for c in clients:
        got = c.wait_line(r"^bound tag=", 0)
        with c.cond:
            sent = [t for t, text in c.err if "udp_binding_request remote_addr=" in text]
        # Two pipes, two readers: a request's line may be read just after the
        # answer's; the next request comes 3 s later at the earliest.
        attempts[c.name] = None if got is None else sum(1 for t in sent if t <= got[0] + 1.0)
    # The relay's view: binding requests that reached it (type=1), by address.
    addr_of_node = {}
    for _, m in lab.server.matching(r"^member bound: conf=\d+ node=(\d+) .* addr=([0-9.]+:\d+)"):
        addr_of_node.setdefault(int(m.group(1)), m.group(2))
    requests = {}
    for _, m in lab.server.matching(r"^in +([0-9.]+:\d+) len=\d+ type=1 "):
        requests[m.group(1)] = requests.get(m.group(1), 0) + 1
    per_user = [requests.get(addr_of_node.get(c.node, ""), 0) for c in clients]
    # Attempt k is answered with p = (1-loss)^2; a request is repeated every ~4 s.
    p = (1 - loss / 100.0) ** 2
    buckets = {}
    for k in attempts.values():
        k = "never" if k is None else max(1, min(k, 9))
        buckets[k] = buckets.get(k, 0) + 1
    dist = []
    for k in range(1, 10):
        predicted = users * p * (1 - p) ** (k - 1) if k < 9 else users * (1 - p) ** 8
        if buckets.get(k) or predicted >= 0.05:
            dist.append("%s%d: %d (%.1f)" % ("attempt " if k == 1 else "", k, buckets.get(k, 0), predicted))
    got = sorted(t for t in times.values() if t is not None)
    never = sum(1 for t in times.values() if t is None)
    req_hist = {}
    for n in per_user:
        req_hist[n] = req_hist.get(n, 0) + 1
    held = never == 0
    return held, ("%d/%d bound within %d s; bound by request k, seen (independent loss "
                  "predicts): %s; slowest %s s; requests reaching the relay per user: %s" % (
                      users - never, users, bound_s, ", ".join(dist) + (", never: %d" % never if never else ""),
                      " ".join("%.1f" % t for t in got[-3:]),
                      ", ".join("%dx%d" % (k, v) for k, v in sorted(req_hist.items()))))


def row_idle(lab, users, loss, idle_s, keep_alives):
    """Bound users that say nothing, under loss: how often one times out and binds again.

    A late "bound" under loss is mostly such a re-bind, not a slow first one:
    an idle client hears only the answers to its own keep-alives (one every
    4 s, each a round trip), unless the relay sends keep-alives of its own.
    Reported, not asserted: the counts are small and random."""
    lab.build(hosts=1)
    lab.set_loss(loss)
    lab.start_server(extra=() if keep_alives else ("--no-keep-alives",))
    clients = [lab.start_client(1, n) for n in range(1, users + 1)]
    times = wait_bound(clients, 60)
    if None in times.values():
        return False, "not bound"
    t0 = time.monotonic()
    time.sleep(idle_s)
    timeouts = [t - t0 for c in clients for t in c.timeouts() if t > t0]
    # A re-bind may say "bound" twice: the request made at the time-out and the
    # one made when the socket reopens are both answered.
    rebound = [c for c in clients if any(t > t0 for t, _ in c.matching(r"^bound tag="))]
    members = RelayMembers(lab.server)
    return True, ("%d users idle for %.0f s: %d time-outs (%d users bound again), relay forgot %d members" % (
        users, idle_s, len(timeouts), len(rebound), members.events["forgotten"]))


ROWS = [
    ("nat-gcm", "bind and exchange through the NAT, GCM", lambda lab, a: row_exchange(lab, "gcm", False)),
    ("nat-cbc", "bind and exchange through the NAT, CBC", lambda lab, a: row_exchange(lab, "cbc", False)),
    ("nat-sbc", "bind and exchange through the NAT, GCM with SBC", lambda lab, a: row_exchange(lab, "gcm", True)),
    ("loss5", "5 % loss each way, 2 minutes", lambda lab, a: row_loss5(lab, a.long_s)),
    ("silent", "one speaker, silent listeners, 2 minutes", lambda lab, a: row_silent(lab, a.long_s)),
    ("partition", "partition of 20 s, then healed", lambda lab, a: row_partition(lab, 20.0, a.resume_bound)),
    ("rebind", "NAT rebinding while data flows", lambda lab, a: row_rebind(lab)),
    ("restart", "relay killed, started again on its port after 5 s",
     lambda lab, a: row_restart(lab, down_s=5.0, within_s=16.0)),
    ("delay", "50 +- 10 ms delay on one client's link", lambda lab, a: row_delay(lab, 50, 10)),
    ("bind40", "20 % loss each way, 40 users binding", lambda lab, a: row_bind40(lab, 40, 20, 60)),
    ("idle40", "20 % loss each way, 40 idle users, relay keep-alives",
     lambda lab, a: row_idle(lab, 40, 20, a.long_s - 30, True)),
    ("idle40-off", "20 % loss each way, 40 idle users, no relay keep-alives",
     lambda lab, a: row_idle(lab, 40, 20, a.long_s - 30, False)),
]


# ---------------------------------------------------------------------------


class Context:
    def __init__(self, mspudp, out):
        self.mspudp = mspudp
        self.out = out
        self.tmp = tempfile.mkdtemp(prefix="%s%d-" % (PREFIX, os.getpid()))
        self.labs = []
        self.stopping = False  # no lab builds anything more once cleanup began
        self.lock = threading.Lock()
        os.chmod(self.tmp, 0o700)
        self.keys = {}
        for name, text in (("key", secrets.token_hex(32)), ("iv", secrets.token_hex(12)),
                           ("cbc", "".join(secrets.choice("ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnpqrstuvwxyz23456789")
                                           for _ in range(16)))):
            path = os.path.join(self.tmp, name)
            fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
            with os.fdopen(fd, "w") as f:
                f.write(text + "\n")
            self.keys[name] = path

    def register(self, lab):
        with self.lock:
            self.labs.append(lab)

    def unregister(self, lab):
        with self.lock:
            if lab in self.labs:
                self.labs.remove(lab)

    def cleanup(self):
        self.stopping = True
        with self.lock:
            labs = list(self.labs)
        for lab in labs:
            try:
                lab.cleanup()
            except Exception:  # noqa: BLE001 - the rest is still cleaned up
                traceback.print_exc()
        # Anything of this run still there (a lab half built when a signal came).
        mine = "%s%d-" % (PREFIX, os.getpid())
        for ns in our_namespaces():
            if ns.startswith(mine):
                delete_ns(ns)
        shutil.rmtree(self.tmp, ignore_errors=True)


def missing_requirement():
    # ip, nft and conntrack live in sbin, which a non-login PATH may lack.
    os.environ["PATH"] = os.environ.get("PATH", "") + ":/usr/sbin:/sbin"
    if not sys.platform.startswith("linux"):
        return "the network lab needs Linux"
    if os.geteuid() != 0:
        return "the network lab needs root (network namespaces, nftables)"
    for tool in ("ip", "nft", "conntrack", "vde_switch", "wirefilter"):
        if shutil.which(tool) is None:
            return "%s is not installed (packages iproute2, nftables, conntrack, vde2)" % tool
    probe = "%s%d-probe" % (PREFIX, os.getpid())
    r = sh(["ip", "netns", "add", probe], check=False)
    if r.returncode != 0:
        return "ip netns add does not work here: %s" % r.stderr.strip()
    try:
        r = nsx(probe, "nft", "add", "table", "ip", "probe", check=False)
        if r.returncode != 0:
            return "nftables does not work in a network namespace: %s" % r.stderr.strip()
    finally:
        delete_ns(probe)
    if not os.path.exists("/dev/net/tun"):
        return "no /dev/net/tun for the delay's tap devices"
    return None


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--mspudp", required=True, help="the mspudp binary")
    ap.add_argument("--out", default=None, help="directory for the logs (default: a temporary one, removed)")
    ap.add_argument("--rows", default="", help="comma-separated row names (default: all): " +
                    ", ".join(r[0] for r in ROWS))
    ap.add_argument("--long", dest="long_s", type=float, default=120.0, help="seconds of the two long rows")
    ap.add_argument("--resume-bound", type=float, default=4.5,
                    help="seconds for data to flow after a heal: the 4 s request period and 0.5 s of slack")
    a = ap.parse_args()

    why = missing_requirement()
    if why:
        print("skipped: " + why)
        return SKIP
    a.mspudp = os.path.abspath(a.mspudp)
    if not os.access(a.mspudp, os.X_OK):
        print("no mspudp binary at %s" % a.mspudp)
        return 1
    stale = remove_stale_labs()
    if stale:
        print("removed %d namespaces of an earlier run that is gone" % stale)
    keep_out = a.out is not None
    out = os.path.abspath(a.out) if keep_out else tempfile.mkdtemp(prefix="%s%d-out-" % (PREFIX, os.getpid()))
    os.makedirs(out, exist_ok=True)
    ctx = Context(a.mspudp, out)

    def on_signal(signum, _frame):
        raise KeyboardInterrupt("signal %d" % signum)

    for s in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        signal.signal(s, on_signal)

    wanted = [r for r in ROWS if not a.rows or r[0] in a.rows.split(",")]
    results = {}
    start = time.monotonic()

    def run_row(index, name, title, fn):
        lab = None
        t0 = time.monotonic()
        try:
            lab = Lab(ctx, name, index)
            held, figures = fn(lab, a)
        except Exception as e:  # noqa: BLE001 - a failed row is reported, the others go on
            held, figures = False, "error: %s" % e
            traceback.print_exc()
        finally:
            if lab is not None:
                lab.cleanup()
        results[name] = (held, figures, time.monotonic() - t0)
        print("%s %s (%.0f s): %s" % ("PASS" if held else "FAIL", title, time.monotonic() - t0, figures), flush=True)

    threads = [threading.Thread(target=run_row, args=(i + 1, n, t, f), daemon=True)
               for i, (n, t, f) in enumerate(wanted)]
    try:
        for t in threads:
            t.start()
        deadline = start + 300
        for t in threads:
            t.join(max(0.0, deadline - time.monotonic()))
        late = [t for t in threads if t.is_alive()]
        if late:
            print("the lab ran past 300 s; cleaning up")
    except KeyboardInterrupt as e:
        print("stopped (%s); cleaning up" % e)
        ctx.cleanup()
        return 1
    finally:
        ctx.cleanup()
        if not keep_out:
            shutil.rmtree(out, ignore_errors=True)

    print()
    print("%-50s %-5s %s" % ("row", "held", "figures"))
    for name, title, _ in wanted:
        held, figures, secs = results.get(name, (False, "did not finish", 0))
        print("%-50s %-5s %s" % (title, "yes" if held else "NO", figures))
    print("lab: %d rows in %.0f s" % (len(wanted), time.monotonic() - start))
    return 0 if len(results) == len(wanted) and all(r[0] for r in results.values()) else 1


if __name__ == "__main__":
    sys.exit(main())
