#!/usr/bin/env python3
"""speedup_node beside haproxy, socat and a lean epoll node, in one run.

    bench/node_compare.py [--full] [--node BINARY] [--build DIR] [--rows LIST]

Measures on loopback, side by side, the relays an operator could put in
the node's place, and prints one table of figures with their ratios:

  node     speedup_node (this tree's build, or --node BINARY, so that two
           builds of the node can be compared run against run)
  lean     bench_lean_node: one thread, one epoll loop, the same GA
           handshake and relaying, nothing else (the limit)
  haproxy  haproxy in `mode tcp`, as Debian ships it (default threads)
  socat    socat TCP-LISTEN,fork: a process per connection

The nodes learn the destination from the GA handshake; haproxy and socat
are configured with it. Every destination is bench_sink (one thread, one
epoll loop). The load generators are compiled (bench_conn_rate and the
others in bench/), one thread each unless a row says otherwise. Nothing is
pinned: the relay, the load generator and the sink share both cores under
the kernel's scheduler, as they would on a small host. CPU figures are the
relay process's own (utime + stime from /proc/PID/stat, with its reaped
children for socat), taken before and after each measured run.

Rows (--rows picks some, comma-separated; default all):
  rate      connections/s at 1, 16 and 64 clients in flight: connect, the
            handshake (nodes only), a 16-byte echo, close; the relay's CPU
            per connection; the generator's CPU share. The relays take
            turns in rounds, so a burst of load from elsewhere falls on
            all of them alike
  syscalls  system calls per connection: strace -c -f attached to the relay
            during a shorter run of 16 clients, not timed
  bulk      2 GiB (--full), one way and both ways at once, in rounds of one
            connection each: throughput and the relay's CPU per GiB moved
            (both directions counted)
  latency   64-byte round trips through the relay, taking turns with the
            same straight to the sink: the median and p99 the relay adds
  idle      resident memory per idle relay: N relays opened one after the
            other (each with one echo) and held; the growth of the
            proportional set size (PSS) of the relay's processes, divided
            by N
  silent    10,000 silent connections pressed onto the node (reopened as it
            drops them) while a keyed client makes a request every 200 ms:
            the node's peak RSS, threads and descriptors, and the requests
            served (nodes only)
  lockout   silent, then garbage clients from 8 source addresses
            (127.0.0.2-9), 64 each, reconnecting as fast as they can, while
            a keyed client from 127.0.1.1 makes a request every 200 ms: the
            share served within 3 s and their latency (nodes only; the
            node with its default limits)
  probes    2,000 speedup_probe dials with the node as entry and exit, to a
            target that keeps every connection open after the client's end
            of stream: failures counted (the node only)

--full runs each row at the length of the figures in BENCHMARKS.md; the
default quick mode takes a few seconds per row. haproxy, socat and strace
are installed when missing (scripts/install-deps.sh bench). The handshake
key is a local test value unless SPEEDUP_HANDSHAKE_KEY is set. Every
process started is stopped on the way out, Ctrl-C and SIGTERM included.
"""

import argparse
import dataclasses
import os
import re
import resource
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
KEY_DEFAULT = "bench-key-22-chars-abc"
CLK_TCK = os.sysconf("SC_CLK_TCK")
ROWS = ("rate", "syscalls", "bulk", "latency", "idle", "silent", "lockout", "probes")
RELAYS = ("node", "lean", "haproxy", "socat")
ATTACK_SOURCES = ",".join("127.0.0.%d" % i for i in range(2, 10))
KEYED_SOURCE = "127.0.1.1"


@dataclasses.dataclass
class Lengths:
    rate_seconds: int  # per relay and round
    rate_rounds: int
    rate_warmup: int
    traced: int
    bulk_bytes: int  # each way, over all rounds
    bulk_rounds: int
    ping_rounds: int
    idle_relays: int
    silent: int
    silent_seconds: int
    lockout_seconds: int
    probes: int


QUICK = Lengths(rate_seconds=1, rate_rounds=3, rate_warmup=1, traced=500,
                bulk_bytes=256 << 20, bulk_rounds=2, ping_rounds=2000, idle_relays=500,
                silent=10000, silent_seconds=5, lockout_seconds=5, probes=2000)
FULL = Lengths(rate_seconds=2, rate_rounds=5, rate_warmup=1, traced=2000,
               bulk_bytes=2 << 30, bulk_rounds=4, ping_rounds=20000, idle_relays=1000,
               silent=10000, silent_seconds=15, lockout_seconds=15, probes=2000)


class Failed(Exception):
    """A step of the benchmark could not be done; the message says which."""


def kv(line: str) -> dict:
    """key=value pairs of a generator's line; values as floats where they are numbers."""
    out = {}
    for field in line.split():
        key, sep, value = field.partition("=")
        if not sep:
            continue
        try:
            out[key] = float(value)
        except ValueError:
            out[key] = value
    return out


# ---------------------------------------------------------------- /proc

def proc_cpu_us(pid: int) -> float:
    """utime + stime, with reaped children's, of a process, in microseconds."""
    with open("/proc/%d/stat" % pid) as f:
        rest = f.read().rsplit(")", 1)[1].split()
    ticks = sum(int(rest[i]) for i in (11, 12, 13, 14))
    return ticks * 1e6 / CLK_TCK


def proc_status(pid: int) -> dict:
    figures = {}
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            key, _, value = line.partition(":")
            if key in ("VmRSS", "Threads"):
                figures[key] = int(value.split()[0])
    figures["fds"] = len(os.listdir("/proc/%d/fd" % pid))
    return figures


def process_tree(pid: int) -> list:
    parents = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry) as f:
                parents[int(entry)] = int(f.read().rsplit(")", 1)[1].split()[1])
        except OSError:
            continue
    tree, todo = [pid], [pid]
    while todo:
        parent = todo.pop()
        for child, its_parent in parents.items():
            if its_parent == parent:
                tree.append(child)
                todo.append(child)
    return tree


def tree_pss_kib(pid: int) -> int:
    total = 0
    for member in process_tree(pid):
        try:
            with open("/proc/%d/smaps_rollup" % member) as f:
                for line in f:
                    if line.startswith("Pss:"):
                        total += int(line.split()[1])
                        break
        except OSError:
            continue
    return total


def listening(port: int) -> bool:
    with open("/proc/net/tcp") as f:
        for line in f.readlines()[1:]:
            fields = line.split()
            if fields[3] == "0A" and int(fields[1].split(":")[1], 16) == port:
                return True
    return False


def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


# ---------------------------------------------------------------- processes

class Processes:
    """Every process the run starts; all stopped by stop_all on every way out."""

    def __init__(self, workdir: str) -> None:
        self.workdir = workdir
        self.procs = []

    def start(self, name: str, argv: list, addr_file: bool = False, port: int = 0):
        """Starts a server; returns (process, its address). An addr_file server is
        given -addr-file; otherwise it must listen on 127.0.0.1:port."""
        path = os.path.join(self.workdir, name + ".addr")
        if addr_file:
            if os.path.exists(path):
                os.unlink(path)
            argv = argv + ["-addr-file", path]
        log = open(os.path.join(self.workdir, name + ".log"), "w")
        proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=log, stderr=log)
        log.close()
        self.procs.append(proc)
        for _ in range(500):
            if proc.poll() is not None:
                raise Failed("%s ended at start with status %d: %s" % (
                    name, proc.returncode, self.log_tail(name)))
            if addr_file and os.path.exists(path):
                with open(path) as f:
                    return proc, f.read().strip()
            if not addr_file and listening(port):
                return proc, "127.0.0.1:%d" % port
            time.sleep(0.02)
        raise Failed("%s did not listen within 10 s" % name)

    def run(self, argv: list, timeout: float) -> str:
        """Runs a generator to its end; its output line."""
        try:
            out = subprocess.run(argv, stdin=subprocess.DEVNULL, capture_output=True, text=True,
                                 timeout=timeout)
        except subprocess.TimeoutExpired:
            raise Failed("%s ran past %d s" % (os.path.basename(argv[0]), timeout))
        if out.returncode != 0 and not out.stdout:
            raise Failed("%s failed (%d): %s" % (os.path.basename(argv[0]), out.returncode,
                                                out.stderr.strip()))
        return out.stdout.strip()

    def background(self, argv: list, stdout_path: str):
        with open(stdout_path, "w") as out:
            proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=out,
                                    stderr=subprocess.STDOUT)
        self.procs.append(proc)
        return proc

    def stop(self, proc) -> None:
        if proc.poll() is None:
            proc.send_signal(signal.SIGTERM)
            try:
                proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()
        if proc in self.procs:
            self.procs.remove(proc)

    def stop_all(self) -> None:
        for proc in list(self.procs):
            self.stop(proc)

    def log_tail(self, name: str) -> str:
        try:
            with open(os.path.join(self.workdir, name + ".log")) as f:
                return f.read()[-600:].strip()
        except OSError:
            return ""


# ---------------------------------------------------------------- relays

class Relay:
    def __init__(self, kind: str, proc, addr: str, handshake: bool) -> None:
        self.kind, self.proc, self.addr, self.handshake = kind, proc, addr, handshake

    @property
    def pid(self) -> int:
        return self.proc.pid

    def dst_args(self, sink: str) -> list:
        return ["-dst", sink] if self.handshake else []


class Bench:
    def __init__(self, args, lengths: Lengths, workdir: str) -> None:
        self.args = args
        self.n = lengths
        self.procs = Processes(workdir)
        self.workdir = workdir
        self.bin = os.path.join(args.build, "bench")
        self.node_bin = args.node
        self.probe_bin = os.path.join(args.build, "tool", "speedup_probe", "speedup_probe")
        self.results = {}   # (row, relay) -> value
        self.notes = []     # lines printed after the table
        self.sinks = {}

    def tool(self, name: str) -> str:
        return os.path.join(self.bin, name)

    # -- peers

    def sink(self, mode: str, nbytes: int = 0) -> str:
        key = (mode, nbytes)
        if key not in self.sinks:
            argv = [self.tool("bench_sink"), "-mode", mode]
            if nbytes:
                argv += ["-bytes", str(nbytes)]
            self.sinks[key] = self.procs.start("sink-%s" % mode, argv, addr_file=True)
        return self.sinks[key][1]

    def drop_sink(self, mode: str, nbytes: int = 0) -> None:
        proc, _ = self.sinks.pop((mode, nbytes))
        self.procs.stop(proc)

    def node_starts(self, options: list) -> bool:
        """Whether the node starts with these options (it refuses a -max its
        limits cannot honour with status 2, at once)."""
        try:
            proc, _ = self.procs.start("node-try", [self.node_bin, "-listen", "127.0.0.1:0"] +
                                       options, addr_file=True)
        except Failed:
            return False
        self.procs.stop(proc)
        return True

    def fitting_max(self, want: int, options: list) -> int:
        """The largest -max up to `want` that the node starts with."""
        if self.node_starts(["-max", str(want)] + options):
            return want
        low, high = 1, want  # low fits, high does not
        if not self.node_starts(["-max", "1"] + options):
            raise Failed("the node does not start even with -max 1: %s" %
                         self.procs.log_tail("node-try"))
        while high - low > 1:
            mid = (low + high) // 2
            if self.node_starts(["-max", str(mid)] + options):
                low = mid
            else:
                high = mid
        return low

    def relay(self, kind: str, sink: str, node_options: list = None) -> Relay:
        if kind == "node":
            options = node_options if node_options is not None else [
                "-max", "4096", "-per-source", "65536", "-idle", "600"]
            proc, addr = self.procs.start("node", [self.node_bin, "-listen", "127.0.0.1:0"] +
                                          options, addr_file=True)
            return Relay(kind, proc, addr, True)
        if kind == "lean":
            proc, addr = self.procs.start("lean", [self.tool("bench_lean_node")], addr_file=True)
            return Relay(kind, proc, addr, True)
        port = free_port()
        if kind == "haproxy":
            config = os.path.join(self.workdir, "haproxy.cfg")
            with open(config, "w") as f:
                f.write(HAPROXY_CONFIG % {"port": port, "sink": sink})
            proc, addr = self.procs.start("haproxy", ["haproxy", "-f", config, "-db"], port=port)
            return Relay(kind, proc, addr, False)
        if kind == "socat":
            listen = "TCP-LISTEN:%d,bind=127.0.0.1,reuseaddr,fork,backlog=4096" % port
            proc, addr = self.procs.start("socat", ["socat", listen, "TCP:" + sink], port=port)
            return Relay(kind, proc, addr, False)
        raise ValueError(kind)

    # -- rows

    def rate(self) -> None:
        sink = self.sink("echo")
        relays = {kind: self.relay(kind, sink) for kind in RELAYS}
        try:
            self.notes.append("threads of each relay at rest: " + ", ".join(
                "%s %d" % (kind, proc_status(relay.pid)["Threads"])
                for kind, relay in relays.items()))
            for clients in (1, 16, 64):
                self.rate_level(clients, relays, sink)
        finally:
            for relay in relays.values():
                self.procs.stop(relay.proc)

    def rate_level(self, clients: int, relays: dict, sink: str) -> None:
        """One level of the rate row: the relays take turns, round by round,
        so that a burst of load from elsewhere falls on all of them alike."""
        completed = {kind: 0 for kind in relays}
        failed = dict(completed)
        seconds = {kind: 0.0 for kind in relays}
        cpu = dict(seconds)
        generator_cpu = dict(seconds)
        round_ratios = []
        for kind, relay in relays.items():
            self.procs.run(self.rate_command(relay, clients, sink) +
                           ["-seconds", str(self.n.rate_warmup)], 60)
        for _ in range(self.n.rate_rounds):
            per_second = {}
            for kind, relay in relays.items():
                time.sleep(0.2)
                cpu0 = proc_cpu_us(relay.pid)
                m = kv(self.procs.run(self.rate_command(relay, clients, sink) +
                                      ["-seconds", str(self.n.rate_seconds)],
                                      self.n.rate_seconds + 60))
                time.sleep(0.2)
                cpu[kind] += proc_cpu_us(relay.pid) - cpu0
                completed[kind] += m["completed"]
                failed[kind] += m["failed"]
                seconds[kind] += m["seconds"]
                generator_cpu[kind] += m["cpu_us"]
                per_second[kind] = m["per_second"]
            if per_second.get("haproxy"):
                round_ratios.append(per_second["node"] / per_second["haproxy"])
        for kind in relays:
            done = completed[kind]
            self.results[("rate%d" % clients, kind)] = done / seconds[kind]
            self.results[("cpu%d" % clients, kind)] = cpu[kind] / done if done else None
            if failed[kind]:
                self.notes.append("WARNING: %d of the %d cycles through %s at %d clients failed" % (
                    failed[kind], failed[kind] + done, kind, clients))
            self.notes.append(
                "rate %-7s %2d clients: %6.0f/s, %d failed, relay CPU %.1f us/conn, generator "
                "CPU %.0f%% of one core" % (
                    kind, clients, done / seconds[kind], failed[kind],
                    cpu[kind] / done if done else float("nan"),
                    100 * generator_cpu[kind] / (seconds[kind] * 1e6)))
        if round_ratios:
            self.notes.append("rate node/haproxy at %d clients, round by round: %s" % (
                clients, " ".join("%.2f" % r for r in round_ratios)))

    def rate_command(self, relay: Relay, clients: int, sink: str) -> list:
        return [self.tool("bench_conn_rate"), "-relay", relay.addr, "-clients",
                str(clients)] + relay.dst_args(sink)

    def syscalls(self) -> None:
        sink = self.sink("echo")
        for kind in RELAYS:
            relay = self.relay(kind, sink)
            try:
                base = [self.tool("bench_conn_rate"), "-relay", relay.addr, "-clients", "16"] + \
                    relay.dst_args(sink)
                self.procs.run(base + ["-count", "200"], 60)
                trace = os.path.join(self.workdir, "%s.strace" % kind)
                strace = subprocess.Popen(["strace", "-c", "-f", "-o", trace, "-p",
                                           str(relay.pid)], stdin=subprocess.DEVNULL,
                                          stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                self.procs.procs.append(strace)
                time.sleep(1.0)  # attached to every thread
                m = kv(self.procs.run(base + ["-count", str(self.n.traced), "-timeout", "30"],
                                      600))
                time.sleep(0.3)
                strace.send_signal(signal.SIGINT)
                strace.wait(timeout=30)
                self.procs.procs.remove(strace)
                calls = strace_calls(trace)
                done = m["completed"]
                self.results[("syscalls", kind)] = sum(calls.values()) / done
                per = sorted(((n / done, name) for name, n in calls.items()), reverse=True)
                self.notes.append("system calls per connection, %s (%d connections traced): %s" % (
                    kind, done, ", ".join("%s %.2f" % (name, v) for v, name in per if v >= 0.05)))
            finally:
                self.procs.stop(relay.proc)

    def bulk(self) -> None:
        # The bytes are moved in rounds that the relays take in turn, like
        # the rate row's, each round a connection of its own.
        nbytes = self.n.bulk_bytes // self.n.bulk_rounds
        for both in (False, True):
            sink = self.sink("duplex", nbytes) if both else self.sink("discard")
            row = "bulk2" if both else "bulk1"
            relays = {kind: self.relay(kind, sink) for kind in RELAYS}
            moved = {kind: 0.0 for kind in RELAYS}
            seconds = dict(moved)
            cpu = dict(moved)
            try:
                for _ in range(self.n.bulk_rounds):
                    for kind, relay in relays.items():
                        time.sleep(0.2)
                        cpu0 = proc_cpu_us(relay.pid)
                        argv = [self.tool("bench_bulk"), "-relay", relay.addr, "-bytes",
                                str(nbytes)] + relay.dst_args(sink) + (["-both"] if both else [])
                        m = kv(self.procs.run(argv, 600))
                        time.sleep(0.2)
                        cpu[kind] += proc_cpu_us(relay.pid) - cpu0
                        if m.get("ok") != "true":
                            raise Failed("bulk through %s: %s" % (kind, m))
                        moved[kind] += m["bytes_sent"] + m["bytes_received"]
                        seconds[kind] += m["seconds"]
            finally:
                for relay in relays.values():
                    self.procs.stop(relay.proc)
            for kind in RELAYS:
                gib = moved[kind] / (1 << 30)
                self.results[(row, kind)] = gib / seconds[kind]
                self.results[(row + "cpu", kind)] = cpu[kind] / 1e6 / gib
            if both:
                self.drop_sink("duplex", nbytes)

    def latency(self) -> None:
        sink = self.sink("echo")
        for kind in RELAYS:
            relay = self.relay(kind, sink)
            try:
                m = kv(self.procs.run([self.tool("bench_ping"), "-relay", relay.addr,
                                       "-reference", sink, "-n", str(self.n.ping_rounds)] +
                                      relay.dst_args(sink), 600))
                self.results[("lat50", kind)] = m["added_p50_us"]
                self.results[("lat99", kind)] = m["added_p99_us"]
                self.notes.append(
                    "64-byte round trip through %s: p50 %.1f us, p99 %.1f us; straight to the "
                    "sink, taking turns with it: p50 %.1f us, p99 %.1f us" % (
                        kind, m["p50_us"], m["p99_us"], m["direct_p50_us"], m["direct_p99_us"]))
            finally:
                self.procs.stop(relay.proc)

    def idle(self) -> None:
        sink = self.sink("echo")
        count = self.n.idle_relays
        for kind in RELAYS:
            relay = self.relay(kind, sink)
            crowd = None
            try:
                time.sleep(0.3)
                before = tree_pss_kib(relay.pid)
                rss_before = proc_status(relay.pid)["VmRSS"]
                ready = os.path.join(self.workdir, "idle.ready")
                if os.path.exists(ready):
                    os.unlink(ready)
                out = os.path.join(self.workdir, "idle.out")
                # One opening at a time: the figure is what a relay holds,
                # not what a burst of handshakes leaves behind.
                crowd = self.procs.background(
                    [self.tool("bench_crowd"), "-relay", relay.addr, "-mode", "relay",
                     "-per-source", str(count), "-opening", "1", "-seconds", "300",
                     "-ready-file", ready, "-ready-within", "120"] + relay.dst_args(sink), out)
                state = wait_ready(ready, crowd, 150)
                time.sleep(0.5)
                after = tree_pss_kib(relay.pid)
                rss_after = proc_status(relay.pid)["VmRSS"]
                held = int(state.get("open_now", 0))
                if held < count:
                    self.notes.append("idle relays through %s: only %d of %d opened (%s)" % (
                        kind, held, count, state))
                if held:
                    self.results[("idle", kind)] = (after - before) / held
                    self.notes.append(
                        "idle relays through %s: %d held; PSS of the relay's processes %d -> %d "
                        "KiB; RSS of the first %d -> %d KiB (%.2f KiB per relay)" % (
                            kind, held, before, after, rss_before, rss_after,
                            (rss_after - rss_before) / held))
            finally:
                if crowd:
                    self.procs.stop(crowd)
                self.procs.stop(relay.proc)

    def silent(self) -> None:
        sink = self.sink("echo")
        want = self.n.silent
        hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
        if hard != resource.RLIM_INFINITY and hard < want + 200:
            want = hard - 200
            self.notes.append("silent: the descriptor limit %d allows %d connections" % (
                hard, want))
        for kind in ("node", "lean"):
            options = None
            if kind == "node":
                extra = ["-per-source", "65536"]
                fit = self.fitting_max(want + 64, extra)
                options = ["-max", str(fit)] + extra
                self.notes.append("silent: the node ran with -max %d (asked %d) and -per-source "
                                  "65536" % (fit, want + 64))
            relay = self.relay(kind, sink, options)
            crowd = None
            try:
                time.sleep(0.3)
                idle = proc_status(relay.pid)
                ready = os.path.join(self.workdir, "silent.ready")
                if os.path.exists(ready):
                    os.unlink(ready)
                out = os.path.join(self.workdir, "silent.out")
                crowd = self.procs.background(
                    [self.tool("bench_crowd"), "-relay", relay.addr, "-mode", "silent",
                     "-per-source", str(want), "-reconnect", "-seconds",
                     str(self.n.silent_seconds + 30), "-ready-file", ready], out)
                state = wait_ready(ready, crowd, 30)
                sampler = Sampler(relay.pid)
                keyed = kv(self.procs.run(
                    [self.tool("bench_keyed"), "-relay", relay.addr, "-dst", sink, "-seconds",
                     str(self.n.silent_seconds)], self.n.silent_seconds + 60))
                peak = sampler.stop()
                self.procs.stop(crowd)
                with open(out) as f:
                    crowd_line = kv(f.read())
                crowd = None
                self.results[("silent_held", kind)] = peak["fds"] - idle["fds"]
                self.results[("silent_rss", kind)] = peak["VmRSS"] / 1024
                self.results[("silent_threads", kind)] = peak["Threads"] - idle["Threads"]
                self.results[("silent_served", kind)] = keyed["share_within"]
                self.notes.append(
                    "silent %s: %d connections pressed (%d open at the start of the keyed run, "
                    "%d dropped by the relay in all); peak RSS %.1f MiB (idle %.1f), threads %d "
                    "(idle %d), descriptors %d (idle %d); keyed: %d of %d served, %d within 3 s, "
                    "p50 %.1f ms, p99 %.1f ms; failures: %s" % (
                        kind, want, state.get("open_now", 0), crowd_line.get("dropped", 0),
                        peak["VmRSS"] / 1024, idle["VmRSS"] / 1024, peak["Threads"],
                        idle["Threads"], peak["fds"], idle["fds"], keyed["served"],
                        keyed["requests"], keyed["within_limit"], keyed["p50_ms"],
                        keyed["p99_ms"], keyed_failures(keyed)))
            finally:
                if crowd:
                    self.procs.stop(crowd)
                self.procs.stop(relay.proc)

    def lockout(self) -> None:
        sink = self.sink("echo")
        for mode in ("silent", "garbage"):
            for kind in ("node", "lean"):
                # The node as deployed: its default limits.
                relay = self.relay(kind, sink, [])
                crowd = None
                try:
                    out = os.path.join(self.workdir, "lockout.out")
                    crowd = self.procs.background(
                        [self.tool("bench_crowd"), "-relay", relay.addr, "-mode", mode,
                         "-sources", ATTACK_SOURCES, "-per-source", "64", "-reconnect",
                         "-seconds", str(self.n.lockout_seconds + 30)], out)
                    time.sleep(1.0)  # the crowd fills what it can first
                    keyed = kv(self.procs.run(
                        [self.tool("bench_keyed"), "-relay", relay.addr, "-dst", sink, "-source",
                         KEYED_SOURCE, "-seconds", str(self.n.lockout_seconds)],
                        self.n.lockout_seconds + 60))
                    elapsed = self.n.lockout_seconds + 1.0
                    self.procs.stop(crowd)
                    with open(out) as f:
                        crowd_line = kv(f.read())
                    crowd = None
                    self.results[("lock_" + mode, kind)] = keyed["share_within"]
                    if keyed["served"]:
                        self.results[("lock_%s_p99" % mode, kind)] = keyed["p99_ms"]
                    self.notes.append(
                        "lock-out, %s clients, %s: keyed %d of %d served, %d within 3 s, p50 "
                        "%.1f ms, p99 %.1f ms, max %.1f ms; failures: %s; the crowd opened %d "
                        "connections (%.0f/s)" % (
                            mode, kind, keyed["served"], keyed["requests"],
                            keyed["within_limit"], keyed["p50_ms"], keyed["p99_ms"],
                            keyed["max_ms"], keyed_failures(keyed),
                            crowd_line.get("opened", 0),
                            crowd_line.get("opened", 0) / crowd_line.get("seconds", elapsed)))
                finally:
                    if crowd:
                        self.procs.stop(crowd)
                    self.procs.stop(relay.proc)

    def probes(self) -> None:
        # The entry and the exit relay of every dial stay: the target never
        # closes. Room for all of them on the node, the per-source limit as
        # deployed.
        target = self.sink("hold")
        fit = self.fitting_max(2 * self.n.probes + 256, [])
        relay = self.relay("node", target, ["-max", str(fit)])
        try:
            argv = [self.probe_bin, "-t", str(self.n.probes - 1), "-on", relay.addr, "-off",
                    relay.addr, "-l2pop", target]
            try:
                out = subprocess.run(argv, stdin=subprocess.DEVNULL, capture_output=True,
                                     text=True, timeout=1200)
            except subprocess.TimeoutExpired:
                raise Failed("the probe run took longer than 1200 s")
            summary = [line for line in out.stdout.splitlines() if "successful" in line]
            if not summary:
                raise Failed("the probe printed no summary: %s" % out.stdout[-400:])
            words = summary[0].replace(",", "").split()
            failed = int(words[2])
            self.results[("probes", "node")] = failed
            errors = {}
            for line in out.stderr.splitlines():
                found = re.search(r'level=error msg=("(?:[^"\\]|\\.)*"|\S+)', line)
                if found:
                    # One kind of error, whatever the ports.
                    text = re.sub(r"\d+\.\d+\.\d+\.\d+:\d+", "ADDR", found.group(1))
                    errors[text] = errors.get(text, 0) + 1
            common = sorted(errors.items(), key=lambda item: -item[1])[:3]
            self.notes.append("probes: %s (node -max %d, default -per-source)%s" % (
                summary[0].strip(), fit, "".join("; %d times %s" % (n, text[:120])
                                                 for text, n in common)))
        finally:
            self.procs.stop(relay.proc)
            self.drop_sink("hold")


HAPROXY_CONFIG = """global
    maxconn 9000
defaults
    mode tcp
    timeout connect 5s
    timeout client 600s
    timeout server 600s
frontend relay
    bind 127.0.0.1:%(port)d
    default_backend sink
backend sink
    server sink %(sink)s
"""


def strace_calls(path: str) -> dict:
    """Calls per system call name from `strace -c` output."""
    calls, table = {}, False
    with open(path) as f:
        for line in f:
            fields = line.split()
            if fields and set(fields[0]) == {"-"}:
                table = not table
                continue
            if table and len(fields) >= 5 and fields[-1] != "total":
                calls[fields[-1]] = int(fields[3])
    if not calls:
        raise Failed("strace counted nothing (is tracing allowed here?)")
    return calls


def keyed_failures(keyed: dict) -> str:
    return "connect %d, refused %d, closed before the answer or echo %d, timeout %d" % (
        keyed["failed_connect"], keyed["failed_refused"], keyed["failed_closed"],
        keyed["failed_timeout"])


def wait_ready(path: str, proc, seconds: float) -> dict:
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        if os.path.exists(path):
            with open(path) as f:
                return kv(f.read())
        if proc.poll() is not None:
            raise Failed("the crowd ended before it was ready")
        time.sleep(0.05)
    raise Failed("the crowd was not ready within %d s" % seconds)


class Sampler:
    """Samples a process's RSS, threads and descriptors every 250 ms and
    keeps each one's peak."""

    def __init__(self, pid: int) -> None:
        self.pid = pid
        self.peak = {"VmRSS": 0, "Threads": 0, "fds": 0}
        self.done = threading.Event()
        self.thread = threading.Thread(target=self.loop, daemon=True)
        self.thread.start()

    def loop(self) -> None:
        while not self.done.wait(0.25):
            try:
                figures = proc_status(self.pid)
            except OSError:
                return
            for key, value in figures.items():
                self.peak[key] = max(self.peak[key], value)

    def stop(self) -> dict:
        self.done.set()
        self.thread.join()
        return self.peak


# ---------------------------------------------------------------- the table

# The figures the node's rework aims at: what a cell is compared with
# ("hap": the node's value over haproxy's; "node": the node's own value),
# how, and with what. None where the aim is to stay as today, which only a
# run of the earlier build (--node) can show.
GOALS = {
    "rate1": ("hap", ">=", 0.8),
    "rate16": ("hap", ">=", 0.9),
    "rate64": ("hap", ">=", 0.9),
    "cpu1": ("hap", "<=", 1.1),
    "cpu16": ("hap", "<=", 1.1),
    "cpu64": ("hap", "<=", 1.1),
    "bulk1": ("hap", ">=", 1.0),
    "bulk1cpu": ("hap", "<=", 0.55),
    "bulk2": ("hap", ">=", 1.0),
    "bulk2cpu": ("hap", "<=", 0.55),
    "silent_rss": ("node", "<", 40),
    "silent_threads": ("node", "<=", 0),
    "silent_served": ("node", ">=", 0.95),
    "lock_silent": ("node", ">=", 0.95),
    "lock_garbage": ("node", ">=", 0.95),
    "probes": ("node", "<=", 0),
}

TABLE = (
    # key, label, format, whether ratios mean anything
    ("rate1", "connections/s, 1 client", "%.0f", True),
    ("rate16", "connections/s, 16 clients", "%.0f", True),
    ("rate64", "connections/s, 64 clients", "%.0f", True),
    ("cpu1", "relay CPU per connection, us, 1 client", "%.1f", True),
    ("cpu16", "relay CPU per connection, us, 16 clients", "%.1f", True),
    ("cpu64", "relay CPU per connection, us, 64 clients", "%.1f", True),
    ("syscalls", "system calls per connection", "%.1f", True),
    ("bulk1", "bulk one way, GiB/s", "%.2f", True),
    ("bulk1cpu", "bulk one way, relay CPU s per GiB", "%.2f", True),
    ("bulk2", "bulk both ways, GiB/s (sum)", "%.2f", True),
    ("bulk2cpu", "bulk both ways, relay CPU s per GiB", "%.2f", True),
    ("lat50", "added latency p50, us (64-byte ping)", "%.1f", True),
    ("lat99", "added latency p99, us", "%.1f", True),
    ("idle", "memory per idle relay, KiB (PSS)", "%.2f", True),
    ("silent_held", "silent pressed: descriptors held", "%.0f", False),
    ("silent_rss", "silent pressed: peak RSS, MiB", "%.1f", True),
    ("silent_threads", "silent pressed: threads added", "%.0f", False),
    ("silent_served", "silent pressed: keyed share in 3 s", "%.3f", False),
    ("lock_silent", "lock-out, silent: keyed share in 3 s", "%.3f", False),
    ("lock_silent_p99", "lock-out, silent: keyed p99, ms", "%.1f", False),
    ("lock_garbage", "lock-out, garbage: keyed share in 3 s", "%.3f", False),
    ("lock_garbage_p99", "lock-out, garbage: keyed p99, ms", "%.1f", False),
    ("probes", "2,000 probes, entry = exit: failures", "%.0f", False),
)


def verdict(key: str, results: dict) -> tuple:
    """(the goal as text, whether this run meets it) for a row."""
    if key not in GOALS:
        return "", ""
    against, op, target = GOALS[key]
    node = results.get((key, "node"))
    value = node
    if against == "hap":
        other = results.get((key, "haproxy"))
        value = node / other if node is not None and other else None
    text = "%s%s%g" % ("hap x " if against == "hap" else "", op, target)
    if value is None:
        return text, "-"
    met = {">=": value >= target, "<=": value <= target, "<": value < target}[op]
    return text, "yes" if met else "NO"


def print_table(results: dict) -> None:
    row_format = "%-42s %9s %9s %9s %9s %9s %9s  %-12s %s"
    print(row_format % ("measure", "node", "lean", "haproxy", "socat", "node/hap", "node/lean",
                        "goal", "met"))
    for key, label, fmt, ratios_mean in TABLE:
        if not any((key, kind) in results for kind in RELAYS):
            continue
        cells = []
        for kind in RELAYS:
            value = results.get((key, kind))
            cells.append(fmt % value if value is not None else "-")
        ratios = []
        node = results.get((key, "node"))
        for ref in ("haproxy", "lean"):
            other = results.get((key, ref))
            ratios.append("%.2f" % (node / other) if ratios_mean and node is not None and other
                          else "-")
        print(row_format % tuple([label] + cells + ratios + list(verdict(key, results))))


# ---------------------------------------------------------------- main

def ensure_tools() -> None:
    missing = [tool for tool in ("haproxy", "socat", "strace") if shutil.which(tool) is None]
    if missing:
        print("installing %s (scripts/install-deps.sh bench)" % " ".join(missing))
        subprocess.run([os.path.join(ROOT, "scripts", "install-deps.sh"), "bench"], check=True)


def machine_line() -> str:
    model = ""
    with open("/proc/cpuinfo") as f:
        for line in f:
            if line.startswith("model name"):
                model = line.split(":", 1)[1].strip()
                break
    with open("/proc/loadavg") as f:
        load = " ".join(f.read().split()[:3])
    return "machine: %d cores, %s, kernel %s, %s, load average %s" % (
        os.cpu_count(), model, os.uname().release,
        time.strftime("%Y-%m-%d %H:%M UTC", time.gmtime()), load)


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--full", action="store_true", help="the lengths of the figures")
    parser.add_argument("--build", default=os.path.join(ROOT, "build"))
    parser.add_argument("--node", help="the speedup_node binary to measure (default: the build's)")
    parser.add_argument("--rows", default=",".join(ROWS), help="some of " + ",".join(ROWS))
    args = parser.parse_args()
    args.build = os.path.abspath(args.build)
    args.node = os.path.abspath(args.node or os.path.join(
        args.build, "tool", "speedup_node", "speedup_node"))
    rows = [row for row in args.rows.split(",") if row]
    unknown = [row for row in rows if row not in ROWS]
    if unknown:
        parser.error("unknown rows: %s" % ",".join(unknown))

    if os.path.exists(os.path.join(args.build, "build.ninja")):
        subprocess.run(["cmake", "--build", args.build, "-j", "2", "--target", "bench_all"],
                       check=True, stdout=subprocess.DEVNULL)
    for path in (args.node, os.path.join(args.build, "bench", "bench_conn_rate")):
        if not os.access(path, os.X_OK):
            print("%s is missing; build first: scripts/build.sh default" % path, file=sys.stderr)
            return 2
    ensure_tools()
    os.environ.setdefault("SPEEDUP_HANDSHAKE_KEY", KEY_DEFAULT)
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))

    lengths = FULL if args.full else QUICK
    print(machine_line())
    print("mode %s; node %s; nothing pinned: relay, generator and sink share the cores" % (
        "full" if args.full else "quick", args.node))

    # SIGTERM takes the same way out as Ctrl-C: every process is stopped.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    with tempfile.TemporaryDirectory(prefix="node_compare.") as workdir:
        bench = Bench(args, lengths, workdir)
        try:
            for row in rows:
                started = time.monotonic()
                try:
                    getattr(bench, row)()
                except Failed as err:
                    bench.notes.append("%s: FAILED: %s" % (row, err))
                print("  %s done in %.0f s" % (row, time.monotonic() - started), flush=True)
        finally:
            bench.procs.stop_all()
    print()
    print_table(bench.results)
    print()
    for note in bench.notes:
        print(note)
    return 0


if __name__ == "__main__":
    sys.exit(main())
