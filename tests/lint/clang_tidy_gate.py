#!/usr/bin/env python3
"""clang-tidy over every translation unit under a source folder in a build's compile_commands.json.

Fails on any finding, on any file clang-tidy could not analyse (a parse error, a crash) and
when no file was selected at all, so that the gate cannot pass by analysing nothing. Prints
how many files it analysed.

usage: clang_tidy_gate.py [--early] [--load MODULE] CLANG_TIDY BUILD_DIR SOURCE_DIR HEADER_FILTER RESERVED_JOBS

MODULE is the clang-tidy module built from own_code_only.cpp: its check vanto-own-code-only
keeps the analysis to the code whose findings are shown instead of every library header.

A build whose libraries are unity sources names each unit in compile_commands.json, not the
files it includes: the gate analyses the unit, as the compiler builds it, and the header filter
covers the files it includes. Parsing the C++ library, Asio and json once per unit instead of
once per file took the gate alone from 878 to 275 CPU-seconds; what that gives up is the
proof that each file compiles by itself, which the unity build gave up first. A finding in a
unit names the unit and the files it includes.

RESERVED_JOBS files are analysed at once from the start (what ctest was told the test takes);
beyond those the gate starts another file whenever one of the CPUs this process may use has
been idle, so that it takes the cores the rest of the suite has released, up to all of them.

A unit's clean result is kept in BUILD_DIR/clang-tidy/clean/, named by a hash of its
preprocessed text, its compile command, the .clang-tidy files that apply to its files, the header
filter, the clang-tidy binary and the module, so that a second run analyses only what changed. Findings
and failures are never kept.

--early starts the analysis before the build (`make test` runs it at a low priority as soon as
the build is configured): it fills the clean results and reports nothing, and gives way to the
gate proper. Two runs over one build never analyse the same file at once: each claims a file
(an flock under BUILD_DIR/clang-tidy/claims/) before it looks at it, and a file another run has
claimed waits until the end. The gate proper, left with nothing but files the early run holds,
asks it to give them up; the early run then stops its analyses and ends, and the gate analyses
them itself, so that it never waits on work done at a low priority.
"""

import fcntl
import hashlib
import json
import os
import re
import shlex
import subprocess
import sys
import tempfile
import time

# A file that takes longer than this has hung clang-tidy; the slowest file here takes about a
# minute on a busy core.
FILE_LIMIT_SECONDS = 900
# How often the gate looks for idle CPUs while it waits for a running file.
POLL_SECONDS = 1.0
# A line of a unity source as CMake writes it: one source file included by its absolute path.
UNITY_INCLUDE = re.compile(r'^#include "(/[^"]+)"$')


def command_arguments(entry):
    if "arguments" in entry:
        return list(entry["arguments"])
    return shlex.split(entry["command"])


def without_precompiled_header(arguments):
    """The command without GCC's precompiled header, which clang cannot read."""
    kept = []
    skip_next = False
    for index, argument in enumerate(arguments):
        if skip_next:
            skip_next = False
            continue
        if argument == "-Winvalid-pch":
            continue
        if argument == "-include" and index + 1 < len(arguments) and "cmake_pch" in arguments[index + 1]:
            skip_next = True
            continue
        if argument.startswith("-include") and "cmake_pch" in argument:
            continue
        kept.append(argument)
    if kept and os.path.basename(kept[0]) == "ccache":
        kept = kept[1:]
    return kept


def unity_members(path):
    """The source files a unity source of CMake's includes; nothing for any other file."""
    if not re.search(r"/Unity/unity_[^/]*\.(cxx|c)$", path):
        return []
    members = []
    try:
        with open(path, encoding="utf-8") as unity:
            for line in unity:
                match = UNITY_INCLUDE.match(line.strip())
                if match:
                    members.append(os.path.realpath(match.group(1)))
    except OSError:
        return []
    return members


def selected_entries(build_dir, source_dir):
    """compile_commands.json, and what the gate hands clang-tidy for the files under source_dir:
    each such file with its own command, and each unity source with the ones it includes (its
    "members"), analysed as the compiler builds them, once per unit instead of once per file."""
    with open(os.path.join(build_dir, "compile_commands.json"), encoding="utf-8") as commands:
        entries = json.load(commands)
    root = os.path.realpath(source_dir) + os.sep
    selected = {}
    for entry in entries:
        path = os.path.realpath(os.path.join(entry["directory"], entry["file"]))
        members = unity_members(path) or [path]
        own = [member for member in members if member.startswith(root)]
        if own:
            selected[path] = {
                "directory": entry["directory"],
                "file": path,
                "arguments": without_precompiled_header(command_arguments(entry)),
                "members": own,
            }
    return entries, selected


def write_if_changed(path, text):
    try:
        with open(path, encoding="utf-8") as existing:
            if existing.read() == text:
                return
    except OSError:
        pass
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w", encoding="utf-8") as output:
        output.write(text)


def clang_tidy_configs(path, memo):
    """The text of every .clang-tidy from the file's folder up to the root."""
    folder = os.path.dirname(path)
    if folder in memo:
        return memo[folder]
    parent = os.path.dirname(folder)
    inherited = b"" if parent == folder else clang_tidy_configs(folder, memo)
    own = b""
    candidate = os.path.join(folder, ".clang-tidy")
    if os.path.isfile(candidate):
        with open(candidate, "rb") as config:
            own = candidate.encode() + b"\0" + config.read()
    memo[folder] = inherited + own
    return memo[folder]


def preprocessed(entry):
    """The file as the compiler sees it after preprocessing, or None when that fails."""
    arguments = []
    skip_next = False
    for argument in entry["arguments"]:
        if skip_next:
            skip_next = False
            continue
        if argument in ("-o", "-MF", "-MT", "-MQ"):
            skip_next = True
            continue
        if argument in ("-c", "-MD", "-MMD"):
            continue
        arguments.append(argument)
    run = subprocess.run(arguments + ["-E"], cwd=entry["directory"], stdout=subprocess.PIPE,
                         stderr=subprocess.DEVNULL, check=False)
    return run.stdout if run.returncode == 0 else None


def idle_cpus(previous):
    """CPUs (of those this process may use) idle since the last call, and the new sample."""
    allowed = {f"cpu{cpu}" for cpu in os.sched_getaffinity(0)}
    sample = {}
    with open("/proc/stat", encoding="ascii") as stat:
        for line in stat:
            fields = line.split()
            if fields and fields[0] in allowed:
                values = [int(value) for value in fields[1:]]
                sample[fields[0]] = (values[3] + values[4], sum(values))
    idle = 0.0
    for cpu, (idle_time, total) in sample.items():
        if cpu in previous:
            elapsed = total - previous[cpu][1]
            if elapsed > 0:
                idle += (idle_time - previous[cpu][0]) / elapsed
    return idle, sample


def main():
    arguments = sys.argv[1:]
    early = arguments[:1] == ["--early"]
    if early:
        arguments = arguments[1:]
    module = None
    if arguments[:1] == ["--load"]:
        module, arguments = arguments[1], arguments[2:]
    clang_tidy, build_dir, source_dir, header_filter, reserved = arguments[:5]
    started_at = time.monotonic()
    started_wall = time.time()
    entries, selected = selected_entries(build_dir, source_dir)
    # The units with the most files first, so that the longest analyses do not start last.
    files = sorted(selected, key=lambda path: (-len(selected[path]["members"]), path))
    sources = sum(len(item["members"]) for item in selected.values())
    if not files:
        print(f"no translation unit under {source_dir} in {build_dir}/compile_commands.json", flush=True)
        return 1

    # clang-tidy reads the commands without the precompiled header from a folder of its own.
    tidy_dir = os.path.join(build_dir, "clang-tidy")
    rewritten = []
    for entry in entries:
        copy = {"directory": entry["directory"], "file": entry["file"],
                "arguments": without_precompiled_header(command_arguments(entry))}
        rewritten.append(copy)
    write_if_changed(os.path.join(tidy_dir, "compile_commands.json"), json.dumps(rewritten, indent=1))
    clean_dir = os.path.join(tidy_dir, "clean")
    os.makedirs(clean_dir, exist_ok=True)
    claims_dir = os.path.join(tidy_dir, "claims")
    os.makedirs(claims_dir, exist_ok=True)
    handover = os.path.join(tidy_dir, "handover")
    tool_identity = hashlib.sha256()
    for tool in (clang_tidy, module) if module else (clang_tidy,):
        with open(tool, "rb") as binary:
            tool_identity.update(hashlib.sha256(binary.read()).digest())
    tool_identity = tool_identity.hexdigest()
    # The module's check is added to what the .clang-tidy files enable.
    module_arguments = [f"-load={module}", "-checks=vanto-own-code-only"] if module else []

    memo = {}

    def shown(path):
        """A file by its path under source_dir; a unit by the files it includes."""
        members = [os.path.relpath(member, source_dir) for member in selected[path]["members"]]
        return members[0] if members == [os.path.relpath(path, source_dir)] else f"{path} ({', '.join(members)})"

    def cache_key(path):
        text = preprocessed(selected[path])
        if text is None:
            return None
        digest = hashlib.sha256()
        for part in (tool_identity.encode(), header_filter.encode(),
                     json.dumps(selected[path]["arguments"]).encode(),
                     *(clang_tidy_configs(member, memo) for member in selected[path]["members"]), text):
            digest.update(len(part).to_bytes(8, "little"))
            digest.update(part)
        return digest.hexdigest()

    allowed = len(os.sched_getaffinity(0))
    reserved = max(1, min(int(reserved), allowed))
    pending = list(files)
    running = {}
    failed = []
    reused = 0
    most_at_once = 0
    slowest = (0.0, "")
    previous_sample = idle_cpus({})[1]

    def claim(path):
        """This run's claim on the file (an open descriptor holding its flock), or None while
        another run holds it. The claim goes with the descriptor, or with this process."""
        name = hashlib.sha256(path.encode()).hexdigest()
        descriptor = os.open(os.path.join(claims_dir, name), os.O_RDWR | os.O_CREAT | os.O_CLOEXEC, 0o644)
        try:
            fcntl.flock(descriptor, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except BlockingIOError:
            os.close(descriptor)
            return None
        return descriptor

    def asked_to_give_way():
        try:
            return os.stat(handover).st_mtime >= started_wall
        except OSError:
            return False

    def start(path):
        """(key, process), process None when a clean result stands; None while another run
        holds the file."""
        held = claim(path)
        if held is None:
            return None
        # The key comes before the analysis: a file edited while it is analysed keeps no result.
        key = cache_key(path)
        if key and os.path.exists(os.path.join(clean_dir, key)):
            os.close(held)
            return key, None
        # -quiet drops the per-file summary of suppressed warnings; errors and findings remain.
        # Output goes to a file: a pipe that fills with findings would stall clang-tidy while
        # the gate waits for it to end.
        output = tempfile.TemporaryFile(mode="w+", encoding="utf-8", errors="replace")
        process = subprocess.Popen(
            [clang_tidy, "-quiet", *module_arguments, f"-p={tidy_dir}", f"-header-filter={header_filter}", path],
            stdout=output, stderr=subprocess.STDOUT)
        process.output_file = output
        process.claim = held
        return key, process

    def finish(path, key, process, began):
        nonlocal slowest
        code = process.poll()
        if code is None:
            process.kill()
            process.wait()
            code = f"killed after {FILE_LIMIT_SECONDS} s"
        process.output_file.seek(0)
        output = process.output_file.read()
        process.output_file.close()
        os.close(process.claim)
        took = time.monotonic() - began
        slowest = max(slowest, (took, path))
        if code == 0 and key:
            open(os.path.join(clean_dir, key), "wb").close()
        if code != 0:
            failed.append(path)
            # A file that does not parse says so as clang-diagnostic-error in its output.
            print(f"--- {shown(path)} (exit {code})\n{output}", flush=True)

    # Files another run holds, tried again once nothing else is left to start. The early run
    # leaves them to the gate, which reports them.
    elsewhere = []
    while pending or running or elsewhere:
        if early and asked_to_give_way():
            for path, (key, process, began) in running.items():
                process.kill()
                process.wait()
                process.output_file.close()
                os.close(process.claim)
            print(f"clang-tidy (early) gave way to the gate with {len(pending) + len(running) + len(elsewhere)} "
                  f"of {len(files)} translation units left", flush=True)
            return 0
        for path, (key, process, began) in list(running.items()):
            if process.poll() is not None or time.monotonic() - began > FILE_LIMIT_SECONDS:
                del running[path]
                finish(path, key, process, began)
        if not pending and elsewhere:
            # What is left runs at the early run's low priority: the gate takes it over.
            with open(handover, "w", encoding="ascii") as note:
                note.write(f"{os.getpid()}\n")
            pending, elsewhere = elsewhere, []
        idle, previous_sample = idle_cpus(previous_sample)
        while pending:
            may_take = len(running) < reserved or (len(running) < allowed and idle >= 0.9)
            if not may_take:
                break
            path = pending.pop(0)
            started = start(path)
            if started is None:
                if not early:
                    elsewhere.append(path)
                continue
            key, process = started
            if process is None:
                reused += 1
                continue
            running[path] = (key, process, time.monotonic())
            # One more at a time beyond the reserved share, so the next look sees its load.
            idle = 0.0
        most_at_once = max(most_at_once, len(running))
        if running or elsewhere:
            time.sleep(POLL_SECONDS)

    if early:
        print(f"clang-tidy (early) analysed {len(files)} translation units under {source_dir}, {sources} source files "
              f"({reused} clean results reused, {time.monotonic() - started_at:.0f} s); {len(failed)} failed; "
              "the gate reports them", flush=True)
        return 0
    print(f"clang-tidy analysed {len(files)} translation units under {source_dir}, {sources} source files "
          f"({reused} clean results reused, up to {most_at_once} at once of {allowed} CPUs, "
          f"{time.monotonic() - started_at:.0f} s, slowest {slowest[0]:.0f} s); {len(failed)} failed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
