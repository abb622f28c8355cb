#!/usr/bin/env python3
"""GET /api/state on the program itself beside nginx, idle and while a live stores events.

    python3 bench/overlay_server/state_beside_events.py <vanto binary> [seconds per run]

Runs `vanto --headless` as slow_peers.py does, stores a dashboard state of about 10 KB
through PUT /api/state, and serves the very bytes it answers from nginx with keep-alive off
(the anchor). wrk asks both, with keep-alive off too, at 1, 8 and 32 connections: first with
nothing else going on, then while a client posts 100 test events a second
(POST /api/tiktok/test, each answered once its event is committed), as a busy live stores its
events beside the Dock's reads. nginx is measured under the same events, so the ratio sets
the program's reply beside a server's that the events cannot slow down. Every figure is
printed as
  NAME: ours <value> <unit>, anchor <value> <unit> (<anchor name>), ratio <ours/anchor>
"""

import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time

from slow_peers import Program, exchange, figure, free_port

EVENTS_PER_SECOND = 100
ANCHOR_NAME = "nginx, keep-alive off"


def state_document():
    overlays = [{
        "id": f"overlay-{index}", "name": f"Overlay {index}", "type": "alert", "enabled": index % 2 == 0,
        "settings": {"theme": "karaoke", "fontSize": 28, "color": "#ffcc00", "duration": 5000,
                     "text": "Terima kasih atas hadiahnya! " * 4},
    } for index in range(24)]
    return {"tiktok": {"mode": "webcast", "username": "bench", "poolingInterval": 2500, "status": "disconnected"},
            "overlays": overlays, "activity": [f"Aktivitas nomor {index}" for index in range(40)]}


class Nginx:
    """nginx serving `files` (path -> bytes) from a folder of its own, keep-alive off."""

    def __init__(self, files):
        self.work = tempfile.mkdtemp(prefix="overlay-state-anchor-")
        os.chmod(self.work, 0o755)
        www = os.path.join(self.work, "www")
        for path, body in files.items():
            target = os.path.join(www, path)
            os.makedirs(os.path.dirname(target), exist_ok=True)
            with open(target, "wb") as f:
                f.write(body)
        subprocess.run(["chmod", "-R", "a+rX", www], check=True)
        self.port = free_port()
        conf = os.path.join(self.work, "nginx.conf")
        temp = {name: os.path.join(self.work, f"nginx-{name}") for name in ("body", "proxy", "fastcgi", "uwsgi", "scgi")}
        with open(conf, "w") as f:
            f.write(f"""worker_processes auto;
daemon off;
pid {self.work}/nginx.pid;
error_log {self.work}/nginx-error.log;
events {{ worker_connections 1024; }}
http {{
  access_log off;
  keepalive_timeout 0;
  client_body_temp_path {temp['body']};
  proxy_temp_path {temp['proxy']};
  fastcgi_temp_path {temp['fastcgi']};
  uwsgi_temp_path {temp['uwsgi']};
  scgi_temp_path {temp['scgi']};
  default_type application/json;
  server {{
    listen 127.0.0.1:{self.port};
    root {www};
    location / {{ add_header Access-Control-Allow-Origin *; add_header Cache-Control no-store; }}
  }}
}}
""")
        nginx = shutil.which("nginx") or "/usr/sbin/nginx"
        self.process = subprocess.Popen([nginx, "-c", conf, "-p", self.work], stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            if exchange(self.port, b"GET / HTTP/1.1\r\nHost: x\r\n\r\n", 1):
                return
            time.sleep(0.05)
        self.close()
        sys.exit("nginx did not start")

    def close(self):
        self.process.terminate()
        self.process.wait()
        shutil.rmtree(self.work, ignore_errors=True)


def wrk_rps(url, connections, seconds):
    threads = min(connections, 4)
    out = subprocess.run(["wrk", "-t", str(threads), "-c", str(connections), "-d", f"{seconds}s",
                          "-H", "Connection: close", url], capture_output=True, text=True).stdout
    for line in out.splitlines():
        if line.startswith("Requests/sec:"):
            return float(line.split()[1])
    return 0.0


class TestEvents:
    """Posts test events at a steady rate from a thread of its own until stopped."""

    def __init__(self, program, per_second):
        self.request = program.request("POST", "/api/tiktok/test", b'{"target":"gift-alert"}', "Connection: close\r\n")
        self.port = program.port
        self.interval = 1.0 / per_second
        self.stopping = threading.Event()
        self.stored = 0
        self.posted = 0
        self.began = time.monotonic()
        self.ended = None
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        due = time.monotonic()
        while not self.stopping.is_set():
            reply = exchange(self.port, self.request, 10)
            self.posted += 1
            self.stored += b'"ok":true' in reply
            due += self.interval
            time.sleep(max(0.0, due - time.monotonic()))

    def stop(self):
        self.stopping.set()
        self.thread.join()
        self.ended = time.monotonic()

    def stored_per_second(self):
        return self.stored / ((self.ended or time.monotonic()) - self.began)


def main():
    binary = os.path.realpath(sys.argv[1])
    seconds = int(float(sys.argv[2])) if len(sys.argv) > 2 else 3
    program = Program(binary)
    anchor = None
    try:
        body = json.dumps(state_document()).encode()
        reply = exchange(program.port, program.request("PUT", "/api/state", body, "Connection: close\r\n"), 10)
        if not reply.startswith(b"HTTP/1.1 200"):
            sys.exit(f"the state was not stored: {reply[:200]!r}")
        served = exchange(program.port, program.request("GET", "/api/state", b"", "Connection: close\r\n"), 10)
        served_body = served.partition(b"\r\n\r\n")[2]
        anchor = Nginx({"api/state": served_body})
        ours = f"http://127.0.0.1:{program.port}/api/state"
        theirs = f"http://127.0.0.1:{anchor.port}/api/state"
        print(f"# /api/state body: {len(served_body)} bytes", flush=True)

        idle = {}
        for connections in (1, 8, 32):
            idle[connections] = wrk_rps(ours, connections, seconds)
            figure(f"overlay_program_api_state_c{connections}_throughput", idle[connections],
                   wrk_rps(theirs, connections, seconds), "req/s", ANCHOR_NAME)

        events = TestEvents(program, EVENTS_PER_SECOND)
        time.sleep(1)
        try:
            for connections in (1, 8, 32):
                busy = wrk_rps(ours, connections, seconds)
                figure(f"overlay_program_api_state_beside_{EVENTS_PER_SECOND}_events_c{connections}_throughput",
                       busy, wrk_rps(theirs, connections, seconds), "req/s", ANCHOR_NAME)
                figure(f"overlay_program_api_state_beside_{EVENTS_PER_SECOND}_events_c{connections}_vs_idle",
                       busy, idle[connections], "req/s", "the same reads with no events")
        finally:
            events.stop()
        figure("overlay_program_test_events_stored_per_second", events.stored_per_second(), EVENTS_PER_SECOND,
               "events/s", "events asked for", "events/s")
    finally:
        if anchor:
            anchor.close()
        program.stop()


if __name__ == "__main__":
    main()
