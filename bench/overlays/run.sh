#!/usr/bin/env bash
# Twenty overlay pages in one headless Chromium against `vanto --headless` while test events
# arrive at 500/s: the program's CPU time, the latency of the replies the pages get, the events
# accepted against those offered, and the pages' frame times. Every figure is printed as
#   NAME: ours <value> <unit>, anchor <value> <unit> (<anchor name>), ratio <ours/anchor>
#   bash bench/overlays/run.sh <build folder> [seconds] [events per second]
# VIEWPORT=540x960 renders the pages smaller.
set -euo pipefail
build=${1:?build folder}
seconds=${2:-20}
rate=${3:-500}
cd "$(dirname "$0")/../.."
binary=$(realpath -m "$build/src/app/vanto")
[[ -x $binary ]] || { echo "missing $binary (build the project first)" >&2; exit 1; }
[[ -d frontend/node_modules/playwright-core ]] || { echo "playwright-core is missing: run npm ci in frontend/" >&2; exit 1; }
command -v node >/dev/null || { echo "node is not installed" >&2; exit 1; }

# The script stops the program and Chromium itself; should it be killed, the program is ended
# here by the process id it wrote (Chromium ends with its control pipe).
pid_file=$(mktemp /tmp/overlays-bench-pid-XXXXXX)
cleanup() {
  local pid
  pid=$(cat "$pid_file" 2>/dev/null || true)
  if [[ -n $pid ]] && kill -0 "$pid" 2>/dev/null; then kill -KILL "$pid" 2>/dev/null || true; fi
  rm -f "$pid_file"
}
trap cleanup EXIT
# --foreground keeps node in this process group, so an interrupt reaches it and it stops the rest.
run_bench() {
  timeout --foreground --kill-after=10 $(( seconds + 70 )) \
    node bench/overlays/overlays_bench.mjs --binary "$binary" --frontend "$PWD/frontend" \
    --seconds "$seconds" --rate "$rate" --viewport "${VIEWPORT:-1080x1920}" --pid-file "$pid_file" "$@"
}
# The server's CPU time per delivered event: with the pages polling, beside the same run with
# no page open (the cost of taking the events alone).
cpu_per_event() {
  awk '/^overlays_server_cpu_time:/ { cpu = $3 } /^overlays_event_rate:/ { rate = $3 }
       END { if (rate > 0) printf "%.3f", cpu * 1000 / (rate * '"$seconds"'); else print "n/a" }' "$1"
}
alone=$(mktemp /tmp/overlays-bench-alone-XXXXXX)
crowded=$(mktemp /tmp/overlays-bench-pages-XXXXXX)
trap 'cleanup; rm -f "$alone" "$crowded"' EXIT
run_bench --pages 0 > "$alone"
run_bench | tee "$crowded"
ours=$(cpu_per_event "$crowded")
anchor=$(cpu_per_event "$alone")
ratio=$(awk -v a="$ours" -v b="$anchor" 'BEGIN { if (b == 0 || b == "n/a" || a == "n/a") print "n/a"; else printf "%.2f", a / b }')
echo "overlays_server_cpu_per_event: ours $ours ms, anchor $anchor ms (the same run with no pages open), ratio $ratio"
