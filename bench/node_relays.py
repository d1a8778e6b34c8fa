#!/usr/bin/env python3
"""speedup_node at scale: many concurrent relays, and its stop.

    bench/node_relays.py [--build DIR] [--relays N] [--rounds R] [--reference BINARY]

Starts an echo target and a speedup_node on loopback, opens N relays
through the node (each a GA handshake, then a round trip of a few bytes
that stays open), and reads the node's resident memory, threads and open
descriptors from /proc: first idle (the reference), then with the N relays
open. Then it sends SIGTERM with the relays still open and times the exit.

The same is done again with the node's standard error a pipe that is full
and that nobody reads (a stalled log reader): the relays must still open,
and the stop must still be quick. The reference for the stop times is the
stop of an idle node with a working log, measured in the same run.

--reference runs the same rows, in the same rounds, with another build of
the node (for example one built from an earlier commit), given only the
options every version has; a stop that takes longer than 30 s is cut with
SIGKILL and shown as such. With a reference, each round also reads a large
answer (--mib, default 256) through two nodes of each build with
build/bench/bench_plain_reader from the scripts' HTTP target
(scripts/lib/http_target.py), and prints both rates and their ratio.

Only the standard library is used; the handshake (RC4 and the TLV request)
is written out here, as the probe speaks it.
"""

import argparse
import fcntl
import os
import resource
import selectors
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time
import uuid

KEY = os.environ.get("SPEEDUP_HANDSHAKE_KEY", "bench-key-22-chars-abc")


def rc4(key: bytes, data: bytes) -> bytes:
    s = list(range(256))
    j = 0
    for i in range(256):
        j = (j + s[i] + key[i % len(key)]) & 0xFF
        s[i], s[j] = s[j], s[i]
    out = bytearray(len(data))
    i = j = 0
    for n, byte in enumerate(data):
        i = (i + 1) & 0xFF
        j = (j + s[i]) & 0xFF
        s[i], s[j] = s[j], s[i]
        out[n] = byte ^ s[(s[i] + s[j]) & 0xFF]
    return bytes(out)


def ga_request(session: str, nexthop: str, dst: str) -> bytes:
    body = b""
    for tag, text in ((11, session), (10, nexthop), (4, dst)):
        value = text.encode()
        body += struct.pack(">HI", tag, len(value)) + value
    return struct.pack(">HI", 25, len(body)) + body


def read_exact(sock: socket.socket, n: int) -> bytes:
    data = b""
    while len(data) < n:
        chunk = sock.recv(n - len(data))
        if not chunk:
            raise ConnectionError("closed after %d of %d bytes" % (len(data), n))
        data += chunk
    return data


def open_relay(node: str, target: str) -> socket.socket:
    host, port = node.rsplit(":", 1)
    sock = socket.create_connection((host, int(port)), timeout=10)
    sock.sendall(rc4(KEY.encode(), ga_request(str(uuid.uuid4()), "0;" + target, target)))
    answer = rc4(KEY.encode(), read_exact(sock, 29))
    if answer[12] != 0:  # the result code's value byte
        raise RuntimeError("relay refused: %r" % answer)
    return sock


def echo_target(listener: socket.socket) -> None:
    """Echoes every connection until the parent kills it."""
    sel = selectors.DefaultSelector()
    listener.setblocking(False)
    sel.register(listener, selectors.EVENT_READ)
    while True:
        for key, _ in sel.select():
            if key.fileobj is listener:
                try:
                    conn, _ = listener.accept()
                except BlockingIOError:
                    continue
                conn.setblocking(False)
                sel.register(conn, selectors.EVENT_READ)
                continue
            conn = key.fileobj
            try:
                data = conn.recv(65536)
            except BlockingIOError:
                continue
            except ConnectionError:
                data = b""
            if data:
                conn.sendall(data)  # a few bytes: they fit the socket buffer
            else:
                sel.unregister(conn)
                conn.close()


def proc_figures(pid: int) -> dict:
    figures = {}
    with open("/proc/%d/status" % pid) as status:
        for line in status:
            key, _, value = line.partition(":")
            if key in ("VmRSS", "VmHWM", "VmSize", "Threads"):
                figures[key] = int(value.split()[0])
    figures["fds"] = len(os.listdir("/proc/%d/fd" % pid))
    return figures


class NotListening(Exception):
    """The node wrote no address within 5 s."""


def knows_option(binary: str, option: str) -> bool:
    usage = subprocess.run([binary, "-h"], capture_output=True, text=True, timeout=10)
    return option in usage.stderr


class Node:
    def __init__(self, binary: str, relays: int, workdir: str, stderr) -> None:
        self.addr_file = os.path.join(workdir, "node.addr")
        if os.path.exists(self.addr_file):
            os.unlink(self.addr_file)
        limit = str(relays * 2 + 64)
        args = [binary, "-listen", "127.0.0.1:0", "-addr-file", self.addr_file, "-max", limit,
                "-idle", "600"]
        if knows_option(binary, "-per-source"):
            args += ["-per-source", limit]
        self.proc = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                     stderr=stderr)
        for _ in range(250):
            if os.path.exists(self.addr_file):
                break
            if self.proc.poll() is not None:
                raise RuntimeError("the node ended with status %d" % self.proc.returncode)
            time.sleep(0.02)
        else:
            self.proc.kill()
            self.proc.wait()
            raise NotListening()
        with open(self.addr_file) as f:
            self.addr = f.read().strip()

    def stop_ms(self) -> float:
        """Milliseconds from SIGTERM to the exit; infinity past 30 s."""
        start = time.monotonic()
        self.proc.send_signal(signal.SIGTERM)
        try:
            status = self.proc.wait(timeout=30)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
            return float("inf")
        elapsed = (time.monotonic() - start) * 1000
        if status != 0:
            raise RuntimeError("the node exited with status %d" % status)
        return elapsed


def fill_pipe() -> tuple:
    """A pipe whose buffer is full; the read end is kept and never read."""
    read_end, write_end = os.pipe()
    flags = fcntl.fcntl(write_end, fcntl.F_GETFL)
    fcntl.fcntl(write_end, fcntl.F_SETFL, flags | os.O_NONBLOCK)
    written = 0
    try:
        while True:
            written += os.write(write_end, b"x" * 4096)
    except BlockingIOError:
        pass
    fcntl.fcntl(write_end, fcntl.F_SETFL, flags)
    return read_end, write_end, written


def run_relays(node: Node, target: str, count: int) -> tuple:
    start = time.monotonic()
    socks = [open_relay(node.addr, target) for _ in range(count)]
    opened = time.monotonic() - start
    for i, sock in enumerate(socks):
        message = b"ping %d" % i
        sock.sendall(message)
        if read_exact(sock, len(message)) != message:
            raise RuntimeError("relay %d echoed something else" % i)
    return socks, opened


def throughput(binary: str, bench_dir: str, target: str, workdir: str) -> float:
    """MiB/s of one plain read through two nodes of `binary`."""
    nodes = []
    try:
        for _ in range(2):
            with open(os.devnull, "w") as log:
                nodes.append(Node(binary, 16, workdir, log))
        out = subprocess.run(
            [os.path.join(bench_dir, "bench_plain_reader"), "-on", nodes[0].addr, "-off",
             nodes[1].addr, "-l2pop", target], capture_output=True, text=True, timeout=120)
        for field in out.stdout.split():
            if field.startswith("mib_per_s="):
                return float(field.split("=", 1)[1])
        raise RuntimeError("bench_plain_reader printed no rate: %s %s" % (out.stdout, out.stderr))
    finally:
        for node in nodes:
            node.stop_ms()


def http_target(bench_dir: str, mib: int, workdir: str) -> tuple:
    addr_file = os.path.join(workdir, "http.addr")
    script = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "scripts", "lib",
                          "http_target.py")
    proc = subprocess.Popen([sys.executable, script, "--size", str(mib << 20), "-addr-file",
                             addr_file],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    for _ in range(400):
        if os.path.exists(addr_file) and os.path.getsize(addr_file) > 0:
            with open(addr_file) as f:
                return proc, f.read().strip()
        time.sleep(0.02)
    proc.kill()
    raise RuntimeError("the HTTP target did not start")


def row(name: str, figures: dict, stop: float) -> None:
    stop_text = "%9.1f" % stop if stop != float("inf") else "    >30 s"
    print("  %-42s %9d %9d %8d %6d %s" % (name, figures["VmRSS"], figures["VmHWM"],
                                          figures["Threads"], figures["fds"], stop_text))


def measure(label: str, binary: str, relays: int, target: str, workdir: str) -> None:
    # The reference: an idle node's figures and its stop.
    with open(os.path.join(workdir, "idle.log"), "w") as log:
        idle_node = Node(binary, relays, workdir, log)
        time.sleep(0.2)
        idle = proc_figures(idle_node.proc.pid)
        idle_stop = idle_node.stop_ms()

    with open(os.path.join(workdir, "busy.log"), "w") as log:
        node = Node(binary, relays, workdir, log)
        socks, opened = run_relays(node, target, relays)
        busy = proc_figures(node.proc.pid)
        busy_stop = node.stop_ms()
        for s in socks:
            s.close()

    read_end, write_end, filled = fill_pipe()
    stalled = None
    try:
        stalled_node = Node(binary, relays, workdir, write_end)
    except NotListening:
        stalled_node = None
    os.close(write_end)
    if stalled_node:
        socks, stalled_opened = run_relays(stalled_node, target, relays)
        stalled = proc_figures(stalled_node.proc.pid)
        stalled_stop = stalled_node.stop_ms()
        for s in socks:
            s.close()
    os.close(read_end)

    row(label + "idle node", idle, idle_stop)
    row(label + "%d relays" % relays, busy, busy_stop)
    if stalled:
        row(label + "%d relays, stalled log" % relays, stalled, stalled_stop)
    else:
        print("  %-42s did not listen within 5 s" % (label + "stalled log"))
    print("    relays opened in %.2f s; ratio RSS %d relays / idle: %.2f, per relay %.1f KiB" % (
        opened, relays, busy["VmRSS"] / idle["VmRSS"], (busy["VmRSS"] - idle["VmRSS"]) / relays))
    print("    ratio stop with relays / idle stop: %.1f" % (busy_stop / idle_stop))
    if stalled:
        print("    stalled log (the pipe held %d bytes): relays opened in %.2f s; ratio stop / "
              "idle stop: %.1f" % (filled, stalled_opened, stalled_stop / idle_stop))


def main() -> int:
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build", default=os.path.join(root, "build"))
    parser.add_argument("--relays", type=int, default=1000)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--reference", help="another speedup_node binary to measure alike")
    parser.add_argument("--mib", type=int, default=256, help="answer size of the throughput row")
    args = parser.parse_args()
    binary = os.path.join(args.build, "tool/speedup_node/speedup_node")
    if not os.access(binary, os.X_OK):
        print("%s is missing; build the tree first" % binary, file=sys.stderr)
        return 2
    os.environ["SPEEDUP_HANDSHAKE_KEY"] = KEY
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    if hard < args.relays + 64:
        print("the descriptor limit %d is too low for %d relays" % (hard, args.relays),
              file=sys.stderr)
        return 2

    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(4096)
    target = "127.0.0.1:%d" % listener.getsockname()[1]
    target_pid = os.fork()
    if target_pid == 0:
        try:
            echo_target(listener)
        finally:
            os._exit(0)
    listener.close()

    with open("/proc/loadavg") as f:
        load = " ".join(f.read().split()[:3])
    print("machine: %d cores, kernel %s, %s, load average %s" % (
        os.cpu_count(), os.uname().release, time.strftime("%Y-%m-%d %H:%M UTC", time.gmtime()),
        load))
    print("relays: %d, each client -> node -> echo target on loopback" % args.relays)
    nodes = [("", binary)]
    if args.reference:
        nodes.append(("reference ", args.reference))
    bench_dir = os.path.join(args.build, "bench")
    http = None
    try:
        with tempfile.TemporaryDirectory() as workdir:
            if args.reference:
                http, http_addr = http_target(bench_dir, args.mib, workdir)
            for r in range(1, args.rounds + 1):
                print("round %d" % r)
                print("  %-42s %9s %9s %8s %6s %9s" % ("", "RSS KiB", "HWM KiB", "threads", "fds",
                                                       "stop ms"))
                for label, node_binary in nodes:
                    measure(label, node_binary, args.relays, target, workdir)
                if args.reference:
                    rate = throughput(binary, bench_dir, http_addr, workdir)
                    ref_rate = throughput(args.reference, bench_dir, http_addr, workdir)
                    print("  %d MiB through two nodes: %.1f MiB/s, reference %.1f MiB/s, ratio "
                          "%.2f" % (args.mib, rate, ref_rate, rate / ref_rate))
    finally:
        os.kill(target_pid, signal.SIGKILL)
        os.waitpid(target_pid, 0)
        if http:
            http.kill()
            http.wait()
    return 0


if __name__ == "__main__":
    sys.exit(main())
