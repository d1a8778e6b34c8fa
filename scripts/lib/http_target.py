#!/usr/bin/env python3
"""The HTTP/1.0 target of the project's scripts and benchmarks.

    http_target.py -addr-file FILE [--size BYTES | --text TEXT | --endless]

Listens on 127.0.0.1 on a free port and writes its address ("127.0.0.1:PORT"
and a newline) to FILE once it accepts, written to a temporary name and
renamed so a reader never sees half of it. Every connection gets a whole
request head, then one fixed 200 answer, then the close: with --size a body
of that many bytes (default 64), with --text that text, with --endless a
body that never ends (the target writes until the client goes away). A
connection that ends before a whole request (a dial without -ioCopy) is
simply dropped. Runs until it is killed.
"""
import argparse
import os
import sys
import socketserver

CHUNK = 1 << 20


class Handler(socketserver.BaseRequestHandler):
    def handle(self):
        self.request.settimeout(30)
        received = b""
        try:
            while b"\r\n\r\n" not in received:
                chunk = self.request.recv(4096)
                if not chunk:
                    return
                received += chunk
                if len(received) > 65536:
                    return
            self.request.sendall(self.server.answer)
            if self.server.endless:
                self.send_forever()
        except OSError:
            return

    def send_forever(self):
        body = memoryview(b"0123456789abcdef" * (CHUNK // 16))
        sent = 0
        try:
            while True:
                sent += self.request.send(body)
        except OSError:
            pass
        sys.stderr.write("sent=%d\n" % sent)
        sys.stderr.flush()


class Server(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True
    request_queue_size = 512


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("-addr-file", dest="addr_file", required=True)
    body = parser.add_mutually_exclusive_group()
    body.add_argument("--size", type=int, default=64)
    body.add_argument("--text")
    body.add_argument("--endless", action="store_true")
    args = parser.parse_args()

    if args.endless:
        head = b"HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\n"
        answer = head
    else:
        if args.text is not None:
            payload = args.text.encode()
        else:
            payload = (b"0123456789abcdef" * (args.size // 16 + 1))[: args.size]
        answer = (
            b"HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\nContent-Length: "
            + str(len(payload)).encode()
            + b"\r\n\r\n"
            + payload
        )
    with Server(("127.0.0.1", 0), Handler) as server:
        server.answer = answer
        server.endless = args.endless
        tmp = args.addr_file + ".tmp"
        with open(tmp, "w") as f:
            f.write("127.0.0.1:%d\n" % server.server_address[1])
        os.rename(tmp, args.addr_file)
        server.serve_forever()


if __name__ == "__main__":
    main()
