#!/usr/bin/env python3
"""Memory and answers while another site's page reads every GET route in a loop, as <img> tags do.

    python3 bench/overlay_server/cross_site_reads.py <vanto binary> [seconds per route]

Runs `vanto --headless` as slow_peers.py does, once for each of a 2.9 MB and a 7.7 MB dashboard
document stored through PATCH /api/state?sid=big (many small records, as pages store them). For
each GET route, six loops read it for `seconds` (default 5) as another site's image does
(Sec-Fetch-Site: cross-site, Sec-Fetch-Mode: no-cors, Sec-Fetch-Dest: image, ?sid=big), while the
program's own page reads the document in a loop. Printed per route: the program's RSS before
and its peak during the loops, the answers by status, and the slowest of the own reads. Every
figure is printed as
  NAME: ours <value> <unit>, anchor <value> <unit> (<anchor name>), ratio <ours/anchor>
with the RSS before the loops as the anchor of the peak.
"""

import collections
import json
import socket
import sys
import threading
import time

from slow_peers import Program, figure

SIZES = {"2.9MB": 2_900_000, "7.7MB": 7_700_000}
LOOPS = 6
ROUTES = [
    "/api/state", "/api/state/kept", "/api/settings/status", "/api/preferences", "/api/tiktok/status",
    "/api/tiktok/joins", "/api/tiktok/events", "/api/tiktok/messages", "/api/gifts/catalog",
    "/api/overlay/config", "/api/runtime/clients", "/api/automation/hotkey-events",
    "/api/automation/overlay-events", "/api/song-requests", "/api/song-requests/settings", "/api/youtube/queue",
    "/api/youtube/player/visuals", "/api/game/state", "/api/overlay-packages/catalog",
    "/api/overlay-packages/session", "/api/static-overlay/asset/item-1",
]
FOREIGN_IMAGE = "Sec-Fetch-Site: cross-site\r\nSec-Fetch-Mode: no-cors\r\nSec-Fetch-Dest: image\r\n"
OWN_PAGE = "Origin: vanto://localhost\r\n"


PATCH_BYTES = 900_000


def patches(size):
    """Changes that together make a document of about `size` bytes, each under the request bound:
    many small records, as pages store them."""
    index, part, written = 0, 0, 0
    while written < size - 200:
        records, part_bytes = [], 0
        while part_bytes < PATCH_BYTES and written + part_bytes < size - 200:
            record = {"id": f"item-{index}", "name": f"Overlay {index}", "enabled": index % 2 == 0,
                      "text": "Terima kasih atas hadiahnya!"}
            part_bytes += len(json.dumps(record)) + 1
            records.append(record)
            index += 1
        written += part_bytes
        part += 1
        yield json.dumps({"page": "bench", "seq": part, "patch": {f"overlays{part}": records}}).encode()


def store(program, size):
    for change in patches(size):
        status, _ = exchange(program, "PATCH", "/api/state?sid=big", change, OWN_PAGE)
        assert status in (200, 202), status
    while True:
        status, _ = exchange(program, "GET", "/api/state?sid=big", extra=OWN_PAGE)
        assert status == 200, status
        raw = program.request("GET", "/api/state/kept?sid=big", b"", OWN_PAGE)
        with socket.create_connection(("127.0.0.1", program.port), timeout=60) as s:
            s.sendall(raw)
            data = b""
            while chunk := s.recv(1 << 16):
                data += chunk
        if b'"kept":0' in data:
            return
        time.sleep(0.2)


def exchange(program, method, target, body=b"", extra="", timeout=60):
    """The reply's status code, read to its end, and the seconds it took; 0 on a failure."""
    began = time.monotonic()
    try:
        with socket.create_connection(("127.0.0.1", program.port), timeout=timeout) as s:
            s.sendall(program.request(method, target, body, extra))
            data = b""
            while True:
                chunk = s.recv(1 << 20)
                if not chunk:
                    break
                data += chunk
        status = int(data.split(b" ", 2)[1])
    except (OSError, IndexError, ValueError):
        status = 0
    return status, time.monotonic() - began


def measure(program, route, seconds):
    before = program.rss_mb()
    end = time.monotonic() + seconds
    answers = collections.Counter()
    own = []
    peak = [before]
    lock = threading.Lock()

    def foreign():
        while time.monotonic() < end:
            status, _ = exchange(program, "GET", f"{route}?sid=big", extra=FOREIGN_IMAGE)
            with lock:
                answers[status] += 1

    def own_reads():
        while time.monotonic() < end:
            status, took = exchange(program, "GET", "/api/state?sid=big", extra=OWN_PAGE)
            own.append((status, took))

    def sample():
        while time.monotonic() < end:
            peak[0] = max(peak[0], program.rss_mb())
            time.sleep(0.02)
    threads = [threading.Thread(target=foreign) for _ in range(LOOPS)]
    threads += [threading.Thread(target=own_reads), threading.Thread(target=sample)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    slowest = max((took for _, took in own), default=0.0)
    return before, peak[0], dict(sorted(answers.items())), slowest, len(own)


def main():
    binary = sys.argv[1]
    seconds = float(sys.argv[2]) if len(sys.argv) > 2 else 5.0
    for label, size in SIZES.items():
        program = Program(binary)
        try:
            store(program, size)
            for route in ROUTES:
                before, peak, answers, slowest, own = measure(program, route, seconds)
                name = f"cross_site_{label}_{route.strip('/').replace('/', '_').replace('-', '_')}"
                figure(f"{name}_peak_rss", peak, before, "MB", "RSS before")
                print(f"  answers {answers}; own reads {own}, slowest {slowest:.2f} s", flush=True)
        finally:
            program.stop()


if __name__ == "__main__":
    main()
