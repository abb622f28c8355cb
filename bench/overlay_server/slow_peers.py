#!/usr/bin/env python3
"""A page's poll beside peers that make the overlay server wait, and memory after large bodies.

    python3 bench/overlay_server/slow_peers.py <vanto binary> [seconds per load]

Runs `vanto --headless` on a temporary data folder with every outside service on a closed
loopback port. A poller asks GET /api/tiktok/status over a new connection every 50 ms, and
after a busy reply retries 20 ms later, as the pages do; its latency is the time until a 200
(a poll still unanswered after 10 s counts as 10 s, so a blocked server ends its run).
It polls the idle program first (the anchor), then beside each load:
  - 60 sound-proxy calls to a loopback upstream that accepts and never answers (and how long
    those beyond the proxy's pool take to hear "busy");
  - 60 clients with a 2 KB receive buffer that ask for a 64 MiB cached audio file and never read;
  - 500 idle connections, a hundredth of them closed and replaced every 10 ms.
Then, on a fresh program: 40 writers PUT 1.9 MB states for 20 s, and its RSS 60 s later is
set beside its idle RSS before the burst. Every figure is printed as
  NAME: ours <value> <unit>, anchor <value> <unit> (<anchor name>), ratio <ours/anchor>
"""

import os
import resource
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

POLL_CAP_S = 10.0
AUDIO_NAME = "big-1700000000000.webm"
AUDIO_BYTES = 64 * 1024 * 1024


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def ratio(ours, anchor):
    return "n/a" if anchor == 0 else f"{ours / anchor:.2f}"


def figure(name, ours, anchor, unit, anchor_name, anchor_unit=None):
    def shown(value):
        return str(value) if isinstance(value, int) else f"{value:.1f}"
    print(f"{name}: ours {shown(ours)} {unit}, anchor {shown(anchor)} {anchor_unit or unit} ({anchor_name}), "
          f"ratio {ratio(ours, anchor)}", flush=True)


class Program:
    """`vanto --headless` on a temporary data folder; `soft_descriptors` sets its soft
    descriptor limit before it starts, as a desktop session's default would, and
    `address_space` its address-space limit in bytes, as `prlimit --as` does."""

    def __init__(self, binary, soft_descriptors=None, address_space=None):
        self.work = tempfile.mkdtemp(prefix="overlay-slow-peers-")
        self.data = os.path.join(self.work, "data")
        self.port = free_port()
        dead = f"http://127.0.0.1:{free_port()}"
        env = {k: v for k, v in os.environ.items()
               if k not in ("DISPLAY", "WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS")
               and not k.lower().endswith("_proxy")}
        env.update({
            "VANTO_APP_DATA_DIR": self.data, "VANTO_OVERLAY_PORT": str(self.port),
            "VANTO_CLOUD_BASE_URL": dead, "VANTO_REMOTE_CONFIG_URL": dead + "/config.json",
            "VANTO_LIVE_WEB_ORIGIN": dead, "VANTO_GROQ_BASE_URL": dead, "VANTO_YOUTUBE_ORIGIN": dead,
            "NO_PROXY": "127.0.0.1,localhost", "no_proxy": "127.0.0.1,localhost",
        })
        self.log = open(os.path.join(self.work, "program.out"), "wb")

        def set_limits():
            if soft_descriptors is not None:
                hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
                resource.setrlimit(resource.RLIMIT_NOFILE, (soft_descriptors, hard))
            if address_space is not None:
                resource.setrlimit(resource.RLIMIT_AS, (address_space, address_space))
        limited = soft_descriptors is not None or address_space is not None
        self.process = subprocess.Popen([binary, "--headless"], env=env, stdin=subprocess.DEVNULL,
                                        stdout=self.log, stderr=subprocess.STDOUT,
                                        preexec_fn=set_limits if limited else None)
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            if self.process.poll() is not None:
                sys.exit(f"the program ended: {open(self.log.name, 'rb').read().decode(errors='replace')}")
            if b"Overlay server listening" in open(self.log.name, "rb").read():
                return
            time.sleep(0.05)
        self.stop()
        sys.exit("the program did not start within 60 s")

    def rss_mb(self):
        with open(f"/proc/{self.process.pid}/status") as status:
            for line in status:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1]) / 1024
        return 0.0

    def request(self, method, target, body=b"", extra=""):
        head = f"{method} {target} HTTP/1.1\r\nHost: 127.0.0.1:{self.port}\r\n{extra}"
        if body:
            head += f"Content-Type: application/json\r\nContent-Length: {len(body)}\r\n"
        return head.encode() + b"\r\n" + body

    def stop(self):
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self.log.close()
        shutil.rmtree(self.work, ignore_errors=True)


def exchange(port, raw, timeout):
    """The reply's first bytes (status line), or b"" on a failure or time-out."""
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
            s.sendall(raw)
            data = b""
            while len(data) < 64 * 1024:
                chunk = s.recv(65536)
                if not chunk:
                    break
                data += chunk
            return data
    except OSError:
        return b""


class Poller:
    """The page's poll: latency until a 200, and how many busy replies it met on the way."""

    def __init__(self, program):
        self.program = program
        self.request = program.request("GET", "/api/tiktok/status")

    def poll_once(self):
        began = time.monotonic()
        busy = 0
        while time.monotonic() - began < POLL_CAP_S:
            left = POLL_CAP_S - (time.monotonic() - began)
            reply = exchange(self.program.port, self.request, max(0.1, left))
            if reply.startswith(b"HTTP/1.1 200"):
                break
            busy += reply.startswith(b"HTTP/1.1 503")
            time.sleep(0.02)
        return min(time.monotonic() - began, POLL_CAP_S) * 1000, busy

    def poll_for(self, seconds):
        latencies, busy = [], 0
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            latency, refused = self.poll_once()
            latencies.append(latency)
            busy += refused
            time.sleep(0.05)
        latencies.sort()
        return latencies[min(len(latencies) - 1, int(len(latencies) * 0.99))], busy, len(latencies)


class SilentUpstream:
    """Accepts connections and never answers; closing it ends every download waiting on it."""

    def __init__(self):
        self.listener = socket.create_server(("127.0.0.1", 0), backlog=1024)
        self.port = self.listener.getsockname()[1]
        self.held = []
        threading.Thread(target=self.accept, daemon=True).start()

    def accept(self):
        while True:
            try:
                self.held.append(self.listener.accept()[0])
            except OSError:
                return

    def close(self):
        self.listener.close()
        for s in self.held:
            s.close()


def with_load(start_load, stop_load, poller, seconds):
    stop = threading.Event()
    threads = start_load(stop)
    time.sleep(1.0)
    result = poller.poll_for(seconds)
    stop.set()
    stop_load()
    for thread in threads:
        thread.join(timeout=20)
    time.sleep(1.0)
    return result


def proxy_load(program, upstream, count, busy_ms):
    """`busy_ms` gathers how long each call beyond the proxy's pool took to hear "busy"."""
    raw = program.request("GET", f"/api/notif-sound/proxy?url=http://127.0.0.1:{upstream.port}/a.mp3")

    def call(stop):
        while not stop.is_set():
            began = time.monotonic()
            reply = exchange(program.port, raw, 20)
            if not reply.startswith(b"HTTP/1.1 5"):
                continue
            if reply.startswith(b"HTTP/1.1 503"):
                busy_ms.append((time.monotonic() - began) * 1000)
            time.sleep(0.02)

    def start(stop):
        threads = [threading.Thread(target=call, args=(stop,), daemon=True) for _ in range(count)]
        for thread in threads:
            thread.start()
        return threads
    return start


def unread_load(program, count):
    raw = program.request("GET", f"/api/youtube/audio/{AUDIO_NAME}")
    sockets = []

    def start(stop):
        for _ in range(count):
            s = socket.socket()
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 2048)
            s.connect(("127.0.0.1", program.port))
            s.sendall(raw)
            sockets.append(s)
        return []

    def stop_load():
        for s in sockets:
            s.close()
    return start, stop_load


def churn_load(program, count):
    sockets = []

    def open_one():
        try:
            sockets.append(socket.create_connection(("127.0.0.1", program.port), timeout=5))
        except OSError:
            pass

    def churn(stop):
        while not stop.is_set():
            for _ in range(max(1, count // 100)):
                if sockets:
                    sockets.pop(0).close()
                open_one()
            time.sleep(0.01)

    def start(stop):
        for _ in range(count):
            open_one()
        thread = threading.Thread(target=churn, args=(stop,), daemon=True)
        thread.start()
        return [thread]

    def stop_load():
        time.sleep(0.05)
        for s in list(sockets):
            s.close()
    return start, stop_load


def large_body_burst(program, writers, seconds):
    body = b'{"blob":"' + b"x" * (1900 * 1024) + b'"}'
    stop = threading.Event()

    def write(index):
        raw = program.request("PUT", f"/api/state?sid=bench-burst-{index % 8}", body)
        while not stop.is_set():
            exchange(program.port, raw, 20)

    threads = [threading.Thread(target=write, args=(i,), daemon=True) for i in range(writers)]
    for thread in threads:
        thread.start()
    time.sleep(seconds)
    stop.set()
    for thread in threads:
        thread.join(timeout=30)


def main():
    binary = os.path.realpath(sys.argv[1])
    seconds = float(sys.argv[2]) if len(sys.argv) > 2 else 8
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, min(hard, 4096)), hard))

    program = Program(binary)
    try:
        audio = os.path.join(program.data, "cache", "youtube", "audio", AUDIO_NAME)
        os.makedirs(os.path.dirname(audio), exist_ok=True)
        with open(audio, "wb") as f:
            f.write(os.urandom(1024 * 1024) * (AUDIO_BYTES // (1024 * 1024)))
        poller = Poller(program)
        idle_p99, _, _ = poller.poll_for(3)
        idle_name = "the same poll on the idle program"

        upstream = SilentUpstream()
        busy_ms = []
        p99, busy, polls = with_load(proxy_load(program, upstream, 60, busy_ms), upstream.close, poller, seconds)
        figure("overlay_poll_beside_60_silent_sound_proxies_p99", p99, idle_p99, "ms", idle_name)
        figure("overlay_poll_beside_60_silent_sound_proxies_busy", busy, polls, "replies", "polls made", "polls")
        # A call beyond the proxy's pool and queue is told "busy" without waiting on the upstream.
        busy_ms.sort()
        busy_p99 = busy_ms[min(len(busy_ms) - 1, int(len(busy_ms) * 0.99))] if busy_ms else POLL_CAP_S * 1000
        figure("overlay_sound_proxy_busy_reply_beside_60_silent_p99", busy_p99, idle_p99, "ms", idle_name)

        start, stop_load = unread_load(program, 60)
        p99, busy, polls = with_load(start, stop_load, poller, seconds)
        figure("overlay_poll_beside_60_unread_64mib_downloads_p99", p99, idle_p99, "ms", idle_name)
        figure("overlay_poll_beside_60_unread_64mib_downloads_busy", busy, polls, "replies", "polls made", "polls")

        start, stop_load = churn_load(program, 500)
        p99, busy, polls = with_load(start, stop_load, poller, seconds)
        figure("overlay_poll_beside_500_churning_idle_p99", p99, idle_p99, "ms", idle_name)
        figure("overlay_poll_beside_500_churning_idle_busy", busy, polls, "replies", "polls made", "polls")
    finally:
        program.stop()

    program = Program(binary)
    try:
        time.sleep(2)
        idle_rss = program.rss_mb()
        large_body_burst(program, 40, float(os.environ.get("BURST_SECONDS", 20)))
        time.sleep(float(os.environ.get("SETTLE_SECONDS", 60)))
        figure("overlay_rss_60s_after_large_body_burst", program.rss_mb(), idle_rss, "MB", "idle RSS before the burst")
    finally:
        program.stop()


if __name__ == "__main__":
    main()
