#!/usr/bin/env python3
"""clang-tidy over every translation unit under a source folder in a build's compile_commands.json.

Fails on any finding, on any file clang-tidy could not analyse (a parse error, a crash) and
when no file was selected at all, so that the gate cannot pass by analysing nothing. Prints
how many files it analysed.

usage: clang_tidy_gate.py CLANG_TIDY BUILD_DIR SOURCE_DIR HEADER_FILTER JOBS
"""

import concurrent.futures
import json
import os
import subprocess
import sys


def selected_files(build_dir, source_dir):
    with open(os.path.join(build_dir, "compile_commands.json"), encoding="utf-8") as commands:
        entries = json.load(commands)
    root = os.path.realpath(source_dir) + os.sep
    files = set()
    for entry in entries:
        path = os.path.realpath(os.path.join(entry["directory"], entry["file"]))
        if path.startswith(root):
            files.add(path)
    return sorted(files)


def main():
    clang_tidy, build_dir, source_dir, header_filter, jobs = sys.argv[1:6]
    files = selected_files(build_dir, source_dir)
    if not files:
        print(f"no translation unit under {source_dir} in {build_dir}/compile_commands.json", flush=True)
        return 1

    def analyse(path):
        # -quiet drops the per-file summary of suppressed warnings; errors and findings remain.
        run = subprocess.run(
            [clang_tidy, "-quiet", f"-p={build_dir}", f"-header-filter={header_filter}", path],
            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, check=False)
        return path, run.returncode, run.stdout

    failed = []
    with concurrent.futures.ThreadPoolExecutor(max_workers=int(jobs)) as pool:
        for path, code, output in pool.map(analyse, files):
            if code != 0:
                failed.append(path)
                # A file that does not parse says so as clang-diagnostic-error in its output.
                print(f"--- {os.path.relpath(path, source_dir)} (exit {code})\n{output}", flush=True)

    print(f"clang-tidy analysed {len(files)} translation units under {source_dir}; {len(failed)} failed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
