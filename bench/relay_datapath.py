#!/usr/bin/env python3
"""The relay's data path: bulk throughput and CPU per GB, and added latency.

    bench/relay_datapath.py [--build DIR] [--reference NAME=BINARY]... [--haproxy]
        [--gib 2] [--rounds 3] [--pings 5000]

Relays one established connection at a time from a client to a target on
loopback and measures, for each relay in the same rounds:

  one way     the client sends --gib GiB, the target reads and discards them;
  both ways   client and target each send --gib GiB at once and read the
              other's;
  ping-pong   --pings round trips of 64 bytes through each relay, and the
              same round trips straight to the target (the reference), so the
              difference is what the relay adds; all relays run at once and
              take turns in batches of 50.

Throughput is the bytes relayed (both directions counted) over the wall time
from the first byte sent to the last byte read. CPU is the relay process's
own (user + system, all threads, from /proc/PID/task/*/schedstat) over the
same span, per GB relayed, and over the pings, per round trip. The relays:

  node            the build's speedup_node (a GA handshake first, done here)
  node -pipes 0   the same node copying every byte (no splice)
  NAME            each --reference binary, another build of speedup_node
  haproxy         with --haproxy: haproxy in mode tcp, its defaults otherwise
                  (the Debian package; not a test dependency)

The client and the target are Python threads moving 1 MiB per call; their
cost is the same for every relay and is not counted.
"""

import argparse
import os
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import node_relays  # noqa: E402  (the handshake, written out in Python)

CHUNK = 1 << 20
PING = 64


# ---- the target: one listener per behaviour, a thread per connection ------

def serve(listener: socket.socket, handler) -> None:
    while True:
        conn, _ = listener.accept()
        threading.Thread(target=handler, args=(conn,), daemon=True).start()


def read_to_end(conn: socket.socket) -> int:
    """Bytes read until end of stream; a reset ends the count too (the
    client checks what arrived)."""
    buf = bytearray(CHUNK)
    total = 0
    while True:
        try:
            n = conn.recv_into(buf)
        except ConnectionResetError:
            return total
        if n == 0:
            return total
        total += n


def send_bytes(conn: socket.socket, size: int) -> None:
    block = memoryview(bytes(CHUNK))
    left = size
    while left > 0:
        n = min(left, CHUNK)
        conn.sendall(block[:n])
        left -= n


def discard(conn: socket.socket) -> None:
    with conn:
        read_to_end(conn)


def make_duplex(size: int):
    def duplex(conn: socket.socket) -> None:
        with conn:
            sender = threading.Thread(target=lambda: (send_bytes(conn, size),
                                                      conn.shutdown(socket.SHUT_WR)))
            sender.start()
            read_to_end(conn)
            sender.join()
    return duplex


def echo(conn: socket.socket) -> None:
    conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    with conn:
        while True:
            data = conn.recv(65536)
            if not data:
                return
            conn.sendall(data)


def start_target(size: int) -> dict:
    addrs = {}
    for name, handler in (("discard", discard), ("duplex", make_duplex(size)), ("echo", echo)):
        listener = socket.socket()
        listener.bind(("127.0.0.1", 0))
        listener.listen(64)
        addrs[name] = "127.0.0.1:%d" % listener.getsockname()[1]
        threading.Thread(target=serve, args=(listener, handler), daemon=True).start()
    return addrs


# ---- the relays -----------------------------------------------------------

def cpu_ns(pid: int) -> int:
    total = 0
    for tid in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/schedstat" % (pid, tid)) as f:
                total += int(f.read().split()[0])
        except FileNotFoundError:
            pass  # a thread that ended between the listing and the read
    return total


class NodeRelay:
    def __init__(self, binary: str, workdir: str, extra: list) -> None:
        addr_file = os.path.join(workdir, "node.addr")
        if os.path.exists(addr_file):
            os.unlink(addr_file)
        self.proc = subprocess.Popen(
            [binary, "-listen", "127.0.0.1:0", "-addr-file", addr_file, "-idle", "600"] + extra,
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.pid = self.proc.pid
        for _ in range(250):
            if os.path.exists(addr_file):
                with open(addr_file) as f:
                    self.addr = f.read().strip()
                return
            if self.proc.poll() is not None:
                raise RuntimeError("%s ended with status %d" % (binary, self.proc.returncode))
            time.sleep(0.02)
        self.stop()
        raise RuntimeError("%s did not listen within 5 s" % binary)

    def connect(self, target: str) -> socket.socket:
        sock = node_relays.open_relay(self.addr, target)
        sock.settimeout(None)
        return sock

    def stop(self) -> None:
        self.proc.terminate()
        self.proc.wait(timeout=10)


class HaproxyRelay:
    """haproxy in mode tcp in front of one target; one per target port."""

    def __init__(self, workdir: str, targets: dict) -> None:
        self.ports = {}
        lines = ["global", "  maxconn 1000", "defaults", "  mode tcp", "  timeout connect 5s",
                 "  timeout client 120s", "  timeout server 120s"]
        for name, addr in targets.items():
            probe = socket.socket()
            probe.bind(("127.0.0.1", 0))
            port = probe.getsockname()[1]
            probe.close()
            self.ports[addr] = port
            lines += ["listen %s" % name, "  bind 127.0.0.1:%d" % port, "  server t %s" % addr]
        config = os.path.join(workdir, "haproxy.cfg")
        with open(config, "w") as f:
            f.write("\n".join(lines) + "\n")
        self.proc = subprocess.Popen(["haproxy", "-db", "-f", config], stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL)
        self.pid = self.proc.pid
        for _ in range(250):
            try:
                socket.create_connection(("127.0.0.1", list(self.ports.values())[0]), 1).close()
                break
            except OSError:
                time.sleep(0.02)
        else:
            self.stop()
            raise RuntimeError("haproxy did not listen")

    def connect(self, target: str) -> socket.socket:
        return socket.create_connection(("127.0.0.1", self.ports[target]))

    def stop(self) -> None:
        self.proc.terminate()
        self.proc.wait(timeout=10)


# ---- the measures ---------------------------------------------------------

def bulk(relay, target: str, size: int, both: bool) -> tuple:
    """(GB/s, CPU seconds per GB) for one connection carrying `size` bytes
    one way, or each way at once."""
    sock = relay.connect(target)
    got = [0]

    def receive() -> None:
        got[0] = read_to_end(sock)

    start_cpu = cpu_ns(relay.pid)
    start = time.monotonic()
    receiver = threading.Thread(target=receive)
    receiver.start()
    send_bytes(sock, size)
    sock.shutdown(socket.SHUT_WR)
    receiver.join()
    wall = time.monotonic() - start
    cpu = (cpu_ns(relay.pid) - start_cpu) / 1e9
    sock.close()
    expected = size if both else 0
    if got[0] != expected:
        raise RuntimeError("the client read %d bytes, not %d" % (got[0], expected))
    relayed = (2 if both else 1) * size / 1e9
    return relayed / wall, cpu / relayed


def ping_batch(sock: socket.socket, count: int, times: list) -> None:
    message = b"p" * PING
    for _ in range(count):
        start = time.perf_counter_ns()
        sock.sendall(message)
        node_relays.read_exact(sock, PING)
        times.append(time.perf_counter_ns() - start)


def pings(connects: dict, pids: dict, count: int) -> tuple:
    """For `count` 64-byte pings over each connection: the median round trip
    in microseconds, and the relay process's CPU per round trip in
    microseconds (for the connections with a pid). The connections take
    turns in batches, so that a change in the machine's load falls on all
    of them alike."""
    socks = {name: connect() for name, connect in connects.items()}
    times = {name: [] for name in socks}
    cpu = {name: 0 for name in pids}
    for sock in socks.values():
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        ping_batch(sock, 100, [])  # warm-up
    batch = 50
    for _ in range(max(1, count // batch)):
        for name, sock in socks.items():
            before = cpu_ns(pids[name]) if name in pids else 0
            ping_batch(sock, batch, times[name])
            if name in pids:
                cpu[name] += cpu_ns(pids[name]) - before
    for sock in socks.values():
        sock.close()
    p50 = {name: statistics.median(t) / 1000 for name, t in times.items()}
    return p50, {name: ns / 1000 / len(times[name]) for name, ns in cpu.items()}


def start_relay(path, extra, workdir: str, targets: dict):
    os.makedirs(workdir, exist_ok=True)
    return HaproxyRelay(workdir, targets) if path is None else NodeRelay(path, workdir, extra)


def main() -> int:
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build", default=os.path.join(root, "build"))
    parser.add_argument("--reference", action="append", default=[],
                        help="NAME=BINARY: another speedup_node to measure alike")
    parser.add_argument("--haproxy", action="store_true", help="measure haproxy in mode tcp too")
    parser.add_argument("--gib", type=float, default=2)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--pings", type=int, default=5000)
    args = parser.parse_args()
    binary = os.path.join(args.build, "tool/speedup_node/speedup_node")
    if not os.access(binary, os.X_OK):
        print("%s is missing; build the tree first" % binary, file=sys.stderr)
        return 2
    os.environ["SPEEDUP_HANDSHAKE_KEY"] = node_relays.KEY
    size = int(args.gib * (1 << 30))
    targets = start_target(size)

    with open("/proc/loadavg") as f:
        load = " ".join(f.read().split()[:3])
    print("machine: %d cores, kernel %s, %s, load average %s" % (
        os.cpu_count(), os.uname().release, time.strftime("%Y-%m-%d %H:%M UTC", time.gmtime()),
        load))
    print("bulk: %.1f GiB one way, and each way at once; ping-pong: %d x %d bytes" % (
        args.gib, args.pings, PING))

    relays = [("node", binary, []), ("node -pipes 0", binary, ["-pipes", "0"])]
    for reference in args.reference:
        name, _, path = reference.partition("=")
        relays.append((name, path, []))
    if args.haproxy:
        relays.append(("haproxy", None, None))

    results = {name: {"one": [], "both": [], "ping": [], "ping_cpu": []} for name, _, _ in relays}
    direct = []
    echo_port = int(targets["echo"].rsplit(":", 1)[1])
    with tempfile.TemporaryDirectory() as workdir:
        for r in range(1, args.rounds + 1):
            print("round %d" % r)
            for name, path, extra in relays:
                relay = start_relay(path, extra, workdir, targets)
                try:
                    one = bulk(relay, targets["discard"], size, False)
                    both = bulk(relay, targets["duplex"], size, True)
                finally:
                    relay.stop()
                results[name]["one"].append(one)
                results[name]["both"].append(both)
                print("  %-16s one way %5.2f GB/s %5.3f s/GB   both ways %5.2f GB/s %5.3f s/GB" % (
                    name, one[0], one[1], both[0], both[1]))
            running = {}
            try:
                for name, path, extra in relays:
                    running[name] = start_relay(path, extra, os.path.join(workdir, name), targets)
                connects = {"direct": lambda: socket.create_connection(("127.0.0.1", echo_port))}
                for name, relay in running.items():
                    connects[name] = lambda relay=relay: relay.connect(targets["echo"])
                p50, ping_cpu = pings(connects, {n: r.pid for n, r in running.items()},
                                      args.pings)
            finally:
                for relay in running.values():
                    relay.stop()
            direct.append(p50["direct"])
            for name, _, _ in relays:
                results[name]["ping"].append(p50[name])
                results[name]["ping_cpu"].append(ping_cpu[name])
            print("  ping p50 us: " + ", ".join("%s %.1f" % (n, v) for n, v in p50.items()))
            print("  relay CPU per ping us: " + ", ".join("%s %.1f" % (n, v)
                                                       for n, v in ping_cpu.items()))

    def med(name: str, key: str, i: int) -> float:
        return statistics.median(x[i] for x in results[name][key])

    base = "node"
    print("\n== medians over %d rounds ==" % args.rounds)
    print("%-16s %10s %10s %10s %10s %14s %12s" % ("", "one GB/s", "one s/GB", "both GB/s",
                                                 "both s/GB", "added ping us", "CPU/ping us"))
    for name, _, _ in relays:
        added = statistics.median(results[name]["ping"]) - statistics.median(direct)
        print("%-16s %10.2f %10.3f %10.2f %10.3f %14.1f %12.1f" % (
            name, med(name, "one", 0), med(name, "one", 1), med(name, "both", 0),
            med(name, "both", 1), added, statistics.median(results[name]["ping_cpu"])))
    print("\n== ratios, %s / other ==" % base)
    for name, _, _ in relays:
        if name == base:
            continue
        print("vs %-14s throughput one %.2f both %.2f   CPU per GB one %.2f both %.2f   "
              "CPU per ping %.2f" % (
                  name, med(base, "one", 0) / med(name, "one", 0),
                  med(base, "both", 0) / med(name, "both", 0),
                  med(base, "one", 1) / med(name, "one", 1),
                  med(base, "both", 1) / med(name, "both", 1),
                  statistics.median(results[base]["ping_cpu"]) /
                  statistics.median(results[name]["ping_cpu"])))
    return 0


if __name__ == "__main__":
    sys.exit(main())
