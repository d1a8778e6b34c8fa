#!/usr/bin/env python3
"""A tiny HTTP/1.0 target for load and memory runs of the probe.

    http_target.py PORT_FILE [BODY_BYTES]

Listens on 127.0.0.1 on a free port, writes that port to PORT_FILE once it
accepts, and answers every request with one fixed 200 answer, then closes.
A connection that ends before a whole request (a dial without -ioCopy) is
simply dropped. Runs until it is killed.
"""
import os
import socket
import socketserver
import sys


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
        except OSError:
            return


class Server(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True
    request_queue_size = 512


def main():
    port_file = sys.argv[1]
    body_bytes = int(sys.argv[2]) if len(sys.argv) > 2 else 64
    body = (b"0123456789abcdef" * (body_bytes // 16 + 1))[:body_bytes]
    answer = (
        b"HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\nContent-Length: "
        + str(len(body)).encode()
        + b"\r\n\r\n"
        + body
    )
    with Server(("127.0.0.1", 0), Handler) as server:
        server.answer = answer
        # Written to a temporary name and renamed, so a reader never sees a
        # half-written port.
        tmp = port_file + ".tmp"
        with open(tmp, "w") as f:
            f.write(str(server.server_address[1]))
        os.rename(tmp, port_file)
        server.serve_forever()


if __name__ == "__main__":
    main()
