#!/usr/bin/env bash
# Polling of one gift battle under load: wrk against GET /api/game/state of a battle with the
# default configuration and 120 recorded gift seqs, at 8 and 32 connections, while a second
# client posts 100 hits/s to it; beside GET /api/tiktok/status of the same program in the same
# run (the anchor). Every figure is printed as
#   NAME: ours <value> <unit>, anchor <value> <unit> (<anchor name>), ratio <ours/anchor>
#   bash bench/game/run.sh <build folder> [seconds per run]
set -euo pipefail
build=${1:?build folder}
seconds=${2:-5}
cd "$(dirname "$0")/../.."
binary=$(realpath -m "$build/src/app/vanto")
[[ -x $binary ]] || { echo "missing $binary (build the project first)" >&2; exit 1; }
command -v wrk >/dev/null || { echo "wrk is not installed" >&2; exit 1; }

work=$(mktemp -d /tmp/game-bench-XXXXXX)
program_pid=
poster_pid=
cleanup() {
  [[ -n $poster_pid ]] && kill "$poster_pid" 2>/dev/null && wait "$poster_pid" 2>/dev/null || true
  [[ -n $program_pid ]] && kill "$program_pid" 2>/dev/null && wait "$program_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
origin=http://127.0.0.1:$port
env -u DISPLAY -u WAYLAND_DISPLAY VANTO_APP_DATA_DIR="$work/data" VANTO_OVERLAY_PORT="$port" \
  "$binary" --headless > "$work/program.out" 2>&1 &
program_pid=$!
for _ in $(seq 1 300); do grep -q "Overlay server listening" "$work/program.out" 2>/dev/null && break; sleep 0.05; done
grep -q "Overlay server listening" "$work/program.out" || { echo "the program did not start:" >&2; cat "$work/program.out" >&2; exit 1; }

sid=ses_0b1e2c3d4f5a6b7c8d9e
# The battle: the default configuration, a running match and 120 recorded gift seqs. Every hit
# is tiny, so no side reaches the target during the run and every hit keeps being applied.
python3 - "$port" "$sid" <<'PY'
import json, sys, urllib.request
port, sid = sys.argv[1], sys.argv[2]
def post(route, body):
    request = urllib.request.Request(f"http://127.0.0.1:{port}{route}", data=json.dumps(body).encode(), method="POST")
    with urllib.request.urlopen(request) as reply:
        return json.load(reply)
post("/api/game/state", {"sid": sid})
post("/api/game/control", {"sid": sid, "action": "skipCountdown"})
for seq in range(1, 121):
    state = post("/api/game/power", {"sid": sid, "amount": 0.001, "messageSeq": seq, "side": "left" if seq % 2 else "right"})
assert len(state["processedMessageSeqs"]) == 120 and state["phase"] == "battle", state
PY

# The second client: 100 hits/s with fresh seqs for as long as the measurements run, from 16
# threads so that one slow reply does not hold back the next hits.
python3 - "$port" "$sid" > "$work/poster.out" <<'PY' &
import json, sys, threading, time, urllib.request
port, sid = sys.argv[1], sys.argv[2]
THREADS, RATE = 16, 100
sent = [0] * THREADS
def post_hits(index):
    start = time.monotonic()
    for n in range(10**9):
        seq = 1000 + index + THREADS * n
        body = json.dumps({"sid": sid, "amount": 0.001, "messageSeq": seq, "side": "left" if seq % 2 else "right"}).encode()
        try:
            urllib.request.urlopen(urllib.request.Request(f"http://127.0.0.1:{port}/api/game/power", data=body, method="POST"), timeout=5).read()
            sent[index] += 1
        except OSError:
            pass
        delay = start + (n + 1) * THREADS / RATE - time.monotonic()
        if delay > 0:
            time.sleep(delay)
for index in range(THREADS):
    threading.Thread(target=post_hits, args=(index,), daemon=True).start()
while True:
    time.sleep(0.1)
    print(sum(sent), flush=True)
PY
poster_pid=$!
hits_at_start() { tail -n 1 "$work/poster.out" 2>/dev/null | awk '{print $1 + 0}'; }

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b == 0) print "n/a"; else printf "%.2f", a / b }'; }
# wrk's figures: requests/s and p99 in milliseconds.
measure() {
  local url=$1 connections=$2 threads
  threads=$(( connections < 4 ? connections : 4 ))
  wrk -t "$threads" -c "$connections" -d "${seconds}s" --latency -H 'Connection: close' "$url" 2>/dev/null | awk '
    function ms(v) { if (v ~ /us$/) return v / 1000; if (v ~ /ms$/) return v + 0; if (v ~ /s$/) return v * 1000; return v }
    /Requests\/sec:/ { rps = $2 }
    /^ +99%/ { p99 = ms($2) }
    END { printf "%s %s\n", rps, p99 }'
}

sleep 0.5
before=$(hits_at_start)
started=$(date +%s.%N)
anchor_name="GET /api/tiktok/status, same program"
for connections in 8 32; do
  read -r game_rps game_p99 < <(measure "$origin/api/game/state?sid=$sid" "$connections")
  read -r status_rps status_p99 < <(measure "$origin/api/tiktok/status" "$connections")
  echo "game_state_c${connections}_throughput: ours $game_rps req/s, anchor $status_rps req/s ($anchor_name), ratio $(ratio "$game_rps" "$status_rps")"
  echo "game_state_c${connections}_p99: ours $game_p99 ms, anchor $status_p99 ms ($anchor_name), ratio $(ratio "$game_p99" "$status_p99")"
done
elapsed=$(awk -v a="$started" -v b="$(date +%s.%N)" 'BEGIN { printf "%.2f", b - a }')
after=$(hits_at_start)
hit_rate=$(awk -v n="$(( after - before ))" -v s="$elapsed" 'BEGIN { printf "%.1f", n / s }')
echo "game_hits_posted_during_load: ours $hit_rate hits/s, anchor 100 hits/s (offered), ratio $(ratio "$hit_rate" 100)"

final=$(curl -s --noproxy '*' "$origin/api/game/state?sid=$sid")
python3 -c 'import json,sys; s=json.loads(sys.argv[1]); assert s["phase"]=="battle" and len(s["processedMessageSeqs"])==120, s["phase"]' "$final" \
  || { echo "the battle did not stay a running match with 120 recorded seqs" >&2; exit 1; }
