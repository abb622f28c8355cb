#!/usr/bin/env bash
# Ten alert overlays with a Lottie picture, each its own page of headless Chromium, with the
# program and Chromium on one CPU: reloaded together, then a test event of each kind, four
# rounds; how many of the 40 first alerts drew their animation within 1 s of their card. Every
# figure is printed as
#   NAME: ours <value> <unit>, anchor <value> <unit> (<anchor name>), ratio <ours/anchor>
#   bash bench/first_alerts/run.sh <build folder> [rounds]
# CPU=N pins to another CPU than 0.
set -euo pipefail
build=${1:?build folder}
rounds=${2:-4}
cd "$(dirname "$0")/../.."
binary=$(realpath -m "$build/src/app/vanto")
[[ -x $binary ]] || { echo "missing $binary (build the project first)" >&2; exit 1; }
[[ -d frontend/node_modules/playwright-core ]] || { echo "playwright-core is missing: run npm ci in frontend/" >&2; exit 1; }
command -v node >/dev/null || { echo "node is not installed" >&2; exit 1; }
command -v taskset >/dev/null || { echo "taskset is missing (Debian package util-linux)" >&2; exit 1; }

# The script stops the program and Chromium itself; should it be killed, the program is ended
# here by the process id it wrote (Chromium ends with its control pipe).
pid_file=$(mktemp /tmp/first-alerts-bench-pid-XXXXXX)
cleanup() {
  local pid
  pid=$(cat "$pid_file" 2>/dev/null || true)
  if [[ -n $pid ]] && kill -0 "$pid" 2>/dev/null; then kill -KILL "$pid" 2>/dev/null || true; fi
  rm -f "$pid_file"
}
trap cleanup EXIT
# --foreground keeps node in this process group, so an interrupt reaches it and it stops the rest.
timeout --foreground --kill-after=10 900 \
  node bench/first_alerts/first_alerts_bench.mjs --binary "$binary" --frontend "$PWD/frontend" \
  --rounds "$rounds" --cpu "${CPU:-0}" --pid-file "$pid_file"
