#!/usr/bin/env python3
"""A poll beside idle connections under a low descriptor limit, and memory beside held bodies.

    python3 bench/overlay_server/held_peers.py <vanto binary>

Runs `vanto --headless` as slow_peers.py does (temporary data folder, outside services on a
closed loopback port).
  - Started with a soft descriptor limit of 1,024, systemd's default for desktop sessions (the
    hard limit stays). 1,100 connections are opened and kept open without sending a byte: each
    one the server closes is opened again. Beside them a page's poll of GET /api/tiktok/status
    starts ten times a second for 10 s, each on a connection of its own without waiting for the
    one before, as several overlays poll at once. A poll's latency is the time until a 200 (after
    a busy reply it retries 20 ms later); one unanswered after 10 s counts as 10 s. Its p99 is
    set beside the same polls on the same program before the idle connections opened (target:
    under 50 ms), and the polls answered beside the polls made.
  - On a fresh program, 400 connections each declare a 1,990,000-byte PUT /api/state body, send
    all of it but the last 1,000 bytes and hold. Once the server has read every byte sent, or
    has read none of what is left for a second (it takes no more), its highest RSS meanwhile is
    set beside its idle RSS before the connections opened (target: under idle + 150 MB).
Every figure is printed as
  NAME: ours <value> <unit>, anchor <value> <unit> (<anchor name>), ratio <ours/anchor>
"""

import resource
import selectors
import socket
import sys
import threading
import time

from slow_peers import POLL_CAP_S, Poller, Program, figure

SOFT_DESCRIPTOR_LIMIT = 1024
IDLE_CONNECTIONS = 1100
POLLS_PER_SECOND = 10
HELD_BODIES = 400
DECLARED_BODY_BYTES = 1_990_000
SENT_BODY_BYTES = 1_989_000


def p99(values):
    values = sorted(values)
    return values[min(len(values) - 1, int(len(values) * 0.99))]


class IdleConnections:
    """Connections that send nothing; each one the server closes (or answers) is opened again."""

    def __init__(self, port, count):
        self.port = port
        self.selector = selectors.DefaultSelector()
        self.stopping = threading.Event()
        self.missing = 0
        for _ in range(count):
            self.missing += not self.open_one()
        self.thread = threading.Thread(target=self.keep, daemon=True)
        self.thread.start()

    def open_one(self):
        try:
            s = socket.create_connection(("127.0.0.1", self.port), timeout=5)
        except OSError:
            return False
        self.selector.register(s, selectors.EVENT_READ)
        return True

    def keep(self):
        while not self.stopping.is_set():
            for key, _ in self.selector.select(timeout=0.1):
                self.selector.unregister(key.fileobj)
                key.fileobj.close()
                self.missing += 1
            while self.missing and not self.stopping.is_set() and self.open_one():
                self.missing -= 1

    def close(self):
        self.stopping.set()
        self.thread.join()
        for key in list(self.selector.get_map().values()):
            key.fileobj.close()
        self.selector.close()


def polls_on_schedule(poller, seconds):
    """Latencies of polls started POLLS_PER_SECOND times a second, each waited for on its own."""
    latencies = []
    lock = threading.Lock()

    def poll():
        latency, _ = poller.poll_once()
        with lock:
            latencies.append(latency)

    threads = []
    began = time.monotonic()
    for i in range(int(seconds * POLLS_PER_SECOND)):
        time.sleep(max(0.0, began + i / POLLS_PER_SECOND - time.monotonic()))
        thread = threading.Thread(target=poll, daemon=True)
        thread.start()
        threads.append(thread)
    for thread in threads:
        thread.join()
    return latencies


def poll_beside_idle_connections(binary):
    program = Program(binary, soft_descriptors=SOFT_DESCRIPTOR_LIMIT)
    try:
        poller = Poller(program)
        # The first request of a fresh program opens what later ones reuse.
        poller.poll_once()
        alone = polls_on_schedule(poller, 3)
        idle = IdleConnections(program.port, IDLE_CONNECTIONS)
        try:
            time.sleep(1.0)
            crowded = polls_on_schedule(poller, 10)
        finally:
            idle.close()
    finally:
        program.stop()
    name = f"overlay_poll_beside_{IDLE_CONNECTIONS}_idle_at_{SOFT_DESCRIPTOR_LIMIT}_descriptors"
    figure(f"{name}_p99", p99(crowded), p99(alone), "ms", "the same poll with no idle connections")
    answered = sum(latency < POLL_CAP_S * 1000 for latency in crowded)
    figure(f"{name}_answered", answered, len(crowded), "polls", "polls made")


def send_held_bodies(program):
    """Opens the connections and sends each its share; returns them, still open."""
    head = program.request(
        "PUT", "/api/state?sid=bench-held",
        extra=f"Content-Type: application/json\r\nContent-Length: {DECLARED_BODY_BYTES}\r\n")
    prefix = b'{"blob":"'
    payload = memoryview(head + prefix + b"x" * (SENT_BODY_BYTES - len(prefix)))
    selector = selectors.DefaultSelector()
    held = []
    for _ in range(HELD_BODIES):
        s = socket.create_connection(("127.0.0.1", program.port), timeout=5)
        s.setblocking(False)
        selector.register(s, selectors.EVENT_WRITE, 0)
        held.append(s)
    last_progress = time.monotonic()
    while selector.get_map() and time.monotonic() - last_progress < 1.0:
        for key, _ in selector.select(timeout=0.1):
            sent = key.data
            try:
                sent += key.fileobj.send(payload[sent:sent + 256 * 1024])
            except BlockingIOError:
                continue
            except OSError:
                # Refused or cut by the server: it holds nothing more of this one.
                selector.unregister(key.fileobj)
                continue
            last_progress = time.monotonic()
            if sent == len(payload):
                selector.unregister(key.fileobj)
            else:
                selector.modify(key.fileobj, selectors.EVENT_WRITE, sent)
    selector.close()
    return held


def unread_bytes(port):
    """Bytes on their way to the server's connections on `port` that it has not read yet: still
    queued on the client's side of the loopback or waiting in the server's receive queues."""
    total = 0
    with open("/proc/net/tcp") as table:
        next(table)
        for line in table:
            fields = line.split()
            local_port, remote_port = (int(address.split(":")[1], 16) for address in fields[1:3])
            established = fields[3] == "01"
            unsent, unread = (int(queue, 16) for queue in fields[4].split(":"))
            if established and local_port == port:
                total += unread
            elif established and remote_port == port:
                total += unsent
    return total


def memory_beside_held_bodies(binary):
    program = Program(binary)
    try:
        time.sleep(2)
        idle_rss = program.rss_mb()
        held = send_held_bodies(program)
        # The server is still reading what the loopback holds; the bodies are in once nothing
        # is left on the way, or what is left has stopped moving (the server takes no more).
        held_rss = program.rss_mb()
        left, since = unread_bytes(program.port), time.monotonic()
        while left and time.monotonic() - since < 1.0:
            time.sleep(0.1)
            held_rss = max(held_rss, program.rss_mb())
            now_left = unread_bytes(program.port)
            if now_left < left:
                left, since = now_left, time.monotonic()
        held_rss = max(held_rss, program.rss_mb())
        for s in held:
            s.close()
    finally:
        program.stop()
    figure(f"overlay_rss_beside_{HELD_BODIES}_held_1990000_byte_bodies", held_rss, idle_rss, "MB",
           "idle RSS before the connections opened")


def main():
    binary = sys.argv[1]
    # The client holds every idle connection and every poll in flight at once.
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    wanted = IDLE_CONNECTIONS + int(POLL_CAP_S * POLLS_PER_SECOND) + 100
    if hard < wanted:
        sys.exit(f"held_peers.py needs {wanted} descriptors; the hard limit is {hard}")
    resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, wanted), hard))
    poll_beside_idle_connections(binary)
    memory_beside_held_bodies(binary)


if __name__ == "__main__":
    main()
