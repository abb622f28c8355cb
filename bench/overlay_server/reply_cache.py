#!/usr/bin/env python3
"""Memory and answers of the program while reads of a large stored document carry distinct queries.

    python3 bench/overlay_server/reply_cache.py <vanto binary> [bursts]

Runs `vanto --headless` as slow_peers.py does and stores a 1.95 MB dashboard document
through PUT /api/state?sid=big. Then:
  - GET /api/state?sid=big&n=1 ... &n=255, one after another (a query the route does not read,
    as anything on the machine, or an <img> on any web page, may send): the program's RSS after
    them is set beside its RSS before them (target: at most 100 MB more).
  - The same on a program under an address-space limit of 600,000,000 bytes (prlimit --as),
    then 20 more reads of the document and 8 PUTs of 1.95 MB documents: the answers that are
    200 are set beside the answers.
  - On a program under an address-space limit of 420,000,000 bytes with 20 stored 1.95 MB
    documents, `bursts` times (default 5): 48 GETs with distinct queries across the documents,
    6 PUTs of 1.95 MB documents and a small save, all at once; after every burst each of the
    20 documents is read once. The reads after the bursts that answer 200 are set beside those
    made.
Every figure is printed as
  NAME: ours <value> <unit>, anchor <value> <unit> (<anchor name>), ratio <ours/anchor>
"""

import json
import socket
import sys
import threading
import time

from slow_peers import Program, figure

DOCUMENT_BYTES = 1_950_000
DISTINCT_QUERIES = 255
GROWTH_TARGET_MB = 100


def document(tag):
    """A dashboard document of about DOCUMENT_BYTES: many small records, as pages store them."""
    records, size = [], 0
    index = 0
    while size < DOCUMENT_BYTES - 200:
        record = {"id": f"{tag}-{index}", "name": f"Overlay {index}", "enabled": index % 2 == 0,
                  "text": "Terima kasih atas hadiahnya!"}
        size += len(json.dumps(record)) + 1
        records.append(record)
        index += 1
    return json.dumps({"overlays": records}).encode()


def status_of(program, method, target, body=b"", timeout=30):
    """The reply's status code, read to its end; 0 on a failure or time-out."""
    raw = program.request(method, target, body)
    try:
        with socket.create_connection(("127.0.0.1", program.port), timeout=timeout) as s:
            s.sendall(raw)
            data = b""
            while True:
                chunk = s.recv(1 << 20)
                if not chunk:
                    break
                data += chunk
    except OSError:
        return 0
    try:
        return int(data.split(b" ", 2)[1])
    except (IndexError, ValueError):
        return 0


def all_at_once(calls):
    """Runs every call on a thread of its own, all released together; their results in order."""
    results = [None] * len(calls)
    start = threading.Barrier(len(calls))

    def run(index, call):
        start.wait()
        results[index] = call()
    threads = [threading.Thread(target=run, args=(index, call)) for index, call in enumerate(calls)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    return results


def growth(binary, big):
    program = Program(binary)
    try:
        assert status_of(program, "PUT", "/api/state?sid=big", big) == 200
        status_of(program, "GET", "/api/state?sid=big")
        time.sleep(1)
        before = program.rss_mb()
        for n in range(1, DISTINCT_QUERIES + 1):
            status_of(program, "GET", f"/api/state?sid=big&n={n}")
        time.sleep(2)
        after = program.rss_mb()
        figure("reply_cache_rss_growth_255_queries", after - before, GROWTH_TARGET_MB, "MB", "target")
    finally:
        program.stop()


def under_limit(binary, big):
    program = Program(binary, address_space=600_000_000)
    try:
        assert status_of(program, "PUT", "/api/state?sid=big", big) == 200
        for n in range(1, DISTINCT_QUERIES + 1):
            status_of(program, "GET", f"/api/state?sid=big&n={n}")
        reads = [status_of(program, "GET", f"/api/state?sid=big&later={n}") for n in range(20)]
        saves = [status_of(program, "PUT", f"/api/state?sid=save-{n}", document(f"save-{n}")) for n in range(8)]
        answers = reads + saves
        figure("reply_cache_as600_later_answers_ok", answers.count(200), len(answers), "answers", "answers made")
        if answers.count(200) != len(answers):
            print(f"  reads {reads}, saves {saves}", flush=True)
    finally:
        program.stop()


def bursts(binary, rounds):
    program = Program(binary, address_space=420_000_000)
    documents = [document(f"doc-{index}") for index in range(20)]
    try:
        for index, body in enumerate(documents):
            assert status_of(program, "PUT", f"/api/state?sid=doc-{index}", body) == 200
        reads_ok, reads_made = 0, 0
        for round_index in range(rounds):
            calls = [lambda n=n: status_of(program, "GET", f"/api/state?sid=doc-{n % 20}&burst={round_index}-{n}")
                     for n in range(48)]
            calls += [lambda n=n: status_of(program, "PUT", f"/api/state?sid=doc-{n}", documents[n])
                      for n in range(6)]
            calls.append(lambda: status_of(program, "PUT", "/api/state?sid=small", b'{"a":1}'))
            answers = all_at_once(calls)
            time.sleep(0.5)
            after = [status_of(program, "GET", f"/api/state?sid=doc-{index}") for index in range(20)]
            reads_ok += after.count(200)
            reads_made += len(after)
            print(f"  burst {round_index + 1}: gets {sorted(answers[:48])}, puts {answers[48:54]}, "
                  f"small save {answers[54]}; reads after {after.count(200)}/20 ok", flush=True)
        figure("reply_cache_as420_reads_after_bursts_ok", reads_ok, reads_made, "reads", "reads made")
    finally:
        program.stop()


def main():
    binary = sys.argv[1]
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 5
    big = document("big")
    growth(binary, big)
    under_limit(binary, big)
    bursts(binary, rounds)


if __name__ == "__main__":
    main()
