#!/usr/bin/env python3
"""The animation player's wasm, the largest page asset, from the program beside nginx.

    python3 bench/overlay_server/page_assets.py <vanto binary> [seconds per run]

Runs `vanto --headless` as slow_peers.py does and nginx on another loopback port serving the
very bytes the program answers (fetched from it), keep-alive off on both, since the program
closes every connection after its reply.
  - wrk -t2 -c16 on the wasm, on each server in turn for the same time, three rounds: the
    median of requests answered 200 per second (target: at least nginx's). The program once
    more with Accept-Encoding: br in each round, which it answers with the stored Brotli
    stream, beside the same nginx figure.
  - Beside 16 such readers of the program, a page's poll of GET /api/tiktok/messages ten
    times a second for 10 s, each on a connection of its own; its p99 until a 200 (after a busy reply
    it retries 20 ms later) beside the same polls with no readers (target: under 50 ms).
  - The program's RSS after all of that beside its idle RSS before its first page asset.
Every figure is printed as
  NAME: ours <value> <unit>, anchor <value> <unit> (<anchor name>), ratio <ours/anchor>
"""

import glob
import os
import re
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

from held_peers import polls_on_schedule
from slow_peers import Poller, Program, exchange, figure, free_port

READERS = 16
WRK_THREADS = 2
POLL_SECONDS = 10
ROUNDS = 3


def wasm_key():
    """The player's key in the embedded front end (its name carries a content hash)."""
    found = sorted(glob.glob("frontend/out/**/dotlottie-player*.wasm", recursive=True))
    if not found:
        sys.exit("no dotlottie-player*.wasm under frontend/out (build the program first)")
    return "/" + os.path.relpath(found[0], "frontend/out")


def fetch(port, target):
    """The whole body of a GET answered 200, or exit."""
    raw = f"GET {target} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nConnection: close\r\n\r\n".encode()
    with socket.create_connection(("127.0.0.1", port), timeout=30) as s:
        s.sendall(raw)
        data = bytearray()
        while True:
            chunk = s.recv(1 << 20)
            if not chunk:
                break
            data += chunk
    head, _, body = bytes(data).partition(b"\r\n\r\n")
    if not head.startswith(b"HTTP/1.1 200"):
        sys.exit(f"GET {target} answered {head[:40]!r}")
    length = re.search(rb"\r\nContent-Length: (\d+)", head, re.IGNORECASE)
    if not length or int(length.group(1)) != len(body):
        sys.exit(f"GET {target} sent {len(body)} bytes, not its Content-Length")
    return body


class Nginx:
    """nginx on a loopback port serving `files` ({target: bytes}) as they are."""

    def __init__(self, files):
        self.work = tempfile.mkdtemp(prefix="overlay-page-assets-")
        os.chmod(self.work, 0o755)
        root = os.path.join(self.work, "www")
        for target, body in files.items():
            path = os.path.join(root, target.lstrip("/"))
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "wb") as out:
                out.write(body)
        subprocess.run(["chmod", "-R", "a+rX", root], check=True)
        self.port = free_port()
        w = self.work
        config = os.path.join(w, "nginx.conf")
        with open(config, "w") as out:
            out.write(f"""worker_processes auto;
daemon off;
pid {w}/nginx.pid;
error_log {w}/nginx-error.log;
events {{ worker_connections 1024; }}
http {{
  access_log off;
  keepalive_timeout 0;
  sendfile on;
  client_body_temp_path {w}/nginx-body;
  proxy_temp_path {w}/nginx-proxy;
  fastcgi_temp_path {w}/nginx-fastcgi;
  uwsgi_temp_path {w}/nginx-uwsgi;
  scgi_temp_path {w}/nginx-scgi;
  types {{ application/wasm wasm; }}
  server {{
    listen 127.0.0.1:{self.port};
    root {root};
    location / {{ add_header Access-Control-Allow-Origin *; add_header Cache-Control no-store; }}
  }}
}}
""")
        program = shutil.which("nginx") or "/usr/sbin/nginx"
        self.process = subprocess.Popen([program, "-c", config, "-p", w], stdout=subprocess.DEVNULL,
                                        stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            if exchange(self.port, f"HEAD / HTTP/1.1\r\nHost: 127.0.0.1:{self.port}\r\n\r\n".encode(), 1):
                return
            time.sleep(0.05)
        self.stop()
        sys.exit("nginx did not start within 10 s")

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
            self.process.wait(10)
        shutil.rmtree(self.work, ignore_errors=True)


def wrk(port, target, seconds, extra_headers=()):
    """Requests answered 200 per second by READERS connections, each closed after its reply."""
    command = ["wrk", "-t", str(WRK_THREADS), "-c", str(READERS), "-d", f"{seconds}s", "-H", "Connection: close"]
    for header in extra_headers:
        command += ["-H", header]
    output = subprocess.run(command + [f"http://127.0.0.1:{port}{target}"], capture_output=True, text=True,
                            check=True).stdout
    total = re.search(r"(\d+) requests in ([\d.]+)(\w+)", output)
    failed = re.search(r"Non-2xx or 3xx responses: (\d+)", output)
    errors = re.search(r"Socket errors: connect (\d+), read (\d+), write (\d+), timeout (\d+)", output)
    if not total:
        sys.exit(f"wrk printed no total:\n{output}")
    elapsed = float(total.group(2)) * {"ms": 0.001, "s": 1, "m": 60}.get(total.group(3), 1)
    answered = int(total.group(1)) - (int(failed.group(1)) if failed else 0)
    # A read error is a reply cut short: wrk counts it among the requests, not as answered.
    answered -= int(errors.group(3)) if errors else 0
    return max(answered, 0) / elapsed


def main():
    binary = sys.argv[1]
    seconds = int(sys.argv[2]) if len(sys.argv) > 2 else 5
    target = wasm_key()
    program = Program(binary)
    nginx = None
    try:
        time.sleep(1.0)
        idle_rss = program.rss_mb()
        body = fetch(program.port, target)
        nginx = Nginx({target: body})
        if fetch(nginx.port, target) != body:
            sys.exit("nginx does not serve the program's bytes")
        anchor_name = f"nginx, the same {len(body)} bytes, keep-alive off"

        # Taken in turns, the median of each: a machine that is busy with something else for a
        # few seconds then weighs on both sides alike.
        runs = {"ours": [], "anchor": [], "ours_br": []}
        for _ in range(ROUNDS):
            runs["ours"].append(wrk(program.port, target, seconds))
            runs["anchor"].append(wrk(nginx.port, target, seconds))
            runs["ours_br"].append(wrk(program.port, target, seconds, ["Accept-Encoding: gzip, deflate, br"]))
        ours, anchor, ours_br = (statistics.median(runs[side]) for side in ("ours", "anchor", "ours_br"))
        figure("overlay_page_asset_wasm_c16_throughput", ours, anchor, "req/s", anchor_name)
        figure("overlay_page_asset_wasm_br_c16_throughput", ours_br, anchor, "req/s",
               anchor_name + ", uncompressed")

        poller = Poller(program)
        poller.request = program.request("GET", "/api/tiktok/messages")
        poller.poll_once()
        alone = sorted(latency for latency in polls_on_schedule(poller, 3))
        readers = threading.Thread(target=wrk, args=(program.port, target, POLL_SECONDS + 2))
        readers.start()
        time.sleep(1.0)
        crowded = sorted(polls_on_schedule(poller, POLL_SECONDS))
        readers.join()

        def p99(values):
            return values[min(len(values) - 1, int(len(values) * 0.99))]
        figure(f"overlay_poll_beside_{READERS}_wasm_readers_p99", p99(crowded), p99(alone), "ms",
               "the same polls with no readers")
        figure("overlay_page_asset_rss_after_readers", program.rss_mb(), idle_rss, "MB",
               "idle, before the first page asset")
    finally:
        if nginx:
            nginx.stop()
        program.stop()


if __name__ == "__main__":
    main()
