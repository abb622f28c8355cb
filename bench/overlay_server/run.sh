#!/usr/bin/env bash
# Load on the overlay server's polling routes with wrk, beside nginx serving the same bytes
# with keep-alive off (the anchor), then its behaviour beyond 48 connections and its
# threads and descriptors after the load; then, on the program itself (slow_peers.py), a
# poll beside peers that make the server wait, and the memory after large bodies; and
# (held_peers.py) a poll beside 1,100 idle connections with the program under a soft limit
# of 1,024 descriptors, and its memory beside 400 bodies held short of their end; and
# (state_beside_events.py) the program's /api/state beside nginx, idle and while 100 test
# events a second are stored; and (page_assets.py) the animation player's wasm from the
# program beside nginx serving the same bytes, and a poll beside 16 of its readers; and
# (reply_cache.py) its memory and answers while reads of a large stored document carry
# distinct queries, also under address-space limits. Every
# figure is printed as
#   NAME: ours <value> <unit>, anchor <value> <unit> (<anchor name>), ratio <ours/anchor>
#   bash bench/overlay_server/run.sh <build folder> [seconds per run]
# ROUTES="api/state ..." limits the measured routes.
set -euo pipefail
build=${1:?build folder}
seconds=${2:-3}
cd "$(dirname "$0")/../.."
server_program=$build/tests/fakes/overlay/vanto_overlay_standalone
[[ -x $server_program ]] || { echo "missing $server_program (build the project first)" >&2; exit 1; }
command -v wrk >/dev/null || { echo "wrk is not installed" >&2; exit 1; }
nginx_program=$(command -v nginx || echo /usr/sbin/nginx)

work=$(mktemp -d /tmp/overlay-bench-XXXXXX)
chmod 755 "$work"
server_pid=
nginx_pid=
cleanup() {
  [[ -n $server_pid ]] && kill "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null || true
  [[ -n $nginx_pid ]] && kill "$nginx_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# A static overlay page of a typical size.
mkdir -p "$work/assets" "$work/www/api/tiktok"
{
  echo '<!doctype html><html lang="id"><head><meta charset="utf-8"><title>Overlay</title>'
  echo '<style>body{margin:0;background:transparent;font-family:sans-serif}</style></head><body>'
  for i in $(seq 1 60); do echo "<div class=\"row\" data-i=\"$i\">Baris overlay nomor $i</div>"; done
  echo '<script>setInterval(()=>fetch("/api/tiktok/messages"),1000)</script></body></html>'
} > "$work/assets/overlay.html"

"$server_program" --data-dir "$work/data" --assets "$work/assets" --messages 500 > "$work/server.out" &
server_pid=$!
for _ in $(seq 1 100); do grep -q '^port ' "$work/server.out" 2>/dev/null && break; sleep 0.05; done
port=$(awk '/^port /{print $2}' "$work/server.out")
ours=http://127.0.0.1:$port

# The anchor serves exactly the bytes our server answers.
curl -s --noproxy '*' "$ours/api/tiktok/messages" > "$work/www/api/tiktok/messages"
curl -s --noproxy '*' "$ours/api/state" > "$work/www/api/state"
cp "$work/assets/overlay.html" "$work/www/overlay.html"
chmod -R a+rX "$work/www"
anchor_port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
cat > "$work/nginx.conf" <<CONF
worker_processes auto;
daemon off;
pid $work/nginx.pid;
error_log $work/nginx-error.log;
events { worker_connections 1024; }
http {
  access_log off;
  keepalive_timeout 0;
  client_body_temp_path $work/nginx-body;
  proxy_temp_path $work/nginx-proxy;
  fastcgi_temp_path $work/nginx-fastcgi;
  uwsgi_temp_path $work/nginx-uwsgi;
  scgi_temp_path $work/nginx-scgi;
  default_type application/json;
  server {
    listen 127.0.0.1:$anchor_port;
    root $work/www;
    location / { add_header Access-Control-Allow-Origin *; add_header Cache-Control no-store; }
  }
}
CONF
"$nginx_program" -c "$work/nginx.conf" -p "$work" 2>/dev/null &
nginx_pid=$!
for _ in $(seq 1 100); do curl -s --noproxy '*' -o /dev/null "http://127.0.0.1:$anchor_port/overlay.html" && break; sleep 0.05; done
anchor=http://127.0.0.1:$anchor_port

proc_threads() { awk '/^Threads:/{print $2}' "/proc/$server_pid/status"; }
proc_fds() { ls "/proc/$server_pid/fd" | wc -l; }
baseline_threads=$(proc_threads)
baseline_fds=$(proc_fds)

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b == 0) print "n/a"; else printf "%.2f", a / b }'; }
# wrk's figures: requests/s, p50 and p99 in milliseconds.
measure() {
  local url=$1 connections=$2 threads
  threads=$(( connections < 4 ? connections : 4 ))
  wrk -t "$threads" -c "$connections" -d "${seconds}s" --latency -H 'Connection: close' "$url" 2>/dev/null | awk '
    function ms(v) { if (v ~ /us$/) return v / 1000; if (v ~ /ms$/) return v + 0; if (v ~ /s$/) return v * 1000; return v }
    /Requests\/sec:/ { rps = $2 }
    /^ +50%/ { p50 = ms($2) }
    /^ +99%/ { p99 = ms($2) }
    END { printf "%s %s %s\n", rps, p50, p99 }'
}

for route in ${ROUTES:-api/tiktok/messages api/state overlay.html}; do
  name=$(echo "$route" | tr '/.' '__')
  for connections in 1 8 32; do
    read -r our_rps our_p50 our_p99 < <(measure "$ours/$route" "$connections")
    read -r nginx_rps nginx_p50 nginx_p99 < <(measure "$anchor/$route" "$connections")
    anchor_name="nginx, keep-alive off"
    echo "overlay_${name}_c${connections}_throughput: ours $our_rps req/s, anchor $nginx_rps req/s ($anchor_name), ratio $(ratio "$our_rps" "$nginx_rps")"
    echo "overlay_${name}_c${connections}_p50: ours $our_p50 ms, anchor $nginx_p50 ms ($anchor_name), ratio $(ratio "$our_p50" "$nginx_p50")"
    echo "overlay_${name}_c${connections}_p99: ours $our_p99 ms, anchor $nginx_p99 ms ($anchor_name), ratio $(ratio "$our_p99" "$nginx_p99")"
  done
done

# Slow clients: 48 clients send their request head (or a whole head and then their body) one
# byte a second and reconnect as soon as the server cuts them, while a page polls
# /api/tiktok/status, retrying after a busy reply as the pages do. The poll's p99 until its
# answer, beside the same poll alone.
trickle_p99() {
  python3 - "$port" "${TRICKLE_SECONDS:-12}" "$1" <<'PY'
import socket, sys, threading, time
port, seconds, mode = int(sys.argv[1]), float(sys.argv[2]), sys.argv[3]
request = f"GET /api/tiktok/status HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n\r\n".encode()
body_head = f"PUT /api/state?sid=bench-trickle HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nContent-Length: 1000\r\n\r\n".encode()

def poll_once():
    began = time.monotonic()
    while True:
        s = socket.create_connection(("127.0.0.1", port))
        s.sendall(request)
        data = b""
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            data += chunk
        s.close()
        if data.startswith(b"HTTP/1.1 200"):
            return (time.monotonic() - began) * 1000
        time.sleep(0.02)

def p99(values):
    values = sorted(values)
    return values[min(len(values) - 1, int(len(values) * 0.99))]

def poll_for(duration):
    latencies = []
    end = time.monotonic() + duration
    while time.monotonic() < end:
        latencies.append(poll_once())
        time.sleep(0.05)
    return latencies

alone = poll_for(2)
stop = threading.Event()
def trickle():
    while not stop.is_set():
        s = None
        try:
            s = socket.create_connection(("127.0.0.1", port))
            pending = request
            if mode == "bodies":
                s.sendall(body_head)
                pending = b"x" * 1000
            for byte in pending:
                if stop.is_set():
                    break
                s.send(bytes([byte]))
                time.sleep(1)
        except OSError:
            pass
        finally:
            try:
                s.close()
            except Exception:
                pass
threads = [threading.Thread(target=trickle, daemon=True) for _ in range(48)]
for t in threads:
    t.start()
time.sleep(0.5)
crowded = poll_for(seconds)
stop.set()
print(f"{p99(crowded):.1f} {p99(alone):.1f}")
PY
}
read -r trickle_p99 alone_p99 < <(trickle_p99 heads)
echo "overlay_poll_beside_48_trickling_p99: ours $trickle_p99 ms, anchor $alone_p99 ms (the same poll with no slow clients), ratio $(ratio "$trickle_p99" "$alone_p99")"
read -r trickle_p99 alone_p99 < <(trickle_p99 bodies)
echo "overlay_poll_beside_48_trickling_bodies_p99: ours $trickle_p99 ms, anchor $alone_p99 ms (the same poll with no slow clients), ratio $(ratio "$trickle_p99" "$alone_p99")"

# Beyond the cap: hold N idle connections open at once. Each one past 48 takes the slot of the
# oldest idle one, which is closed without a reply; the newest 48 are served once they send
# their request, and a busy reply, should one be sent, must be complete.
for held in 64 128; do
  python3 - "$port" "$held" <<'PY' > "$work/busy.out"
import socket, sys, time
port, held = int(sys.argv[1]), int(sys.argv[2])
busy = (b"HTTP/1.1 503 Service Unavailable\r\nContent-Length: 31\r\n"
        b"Content-Type: application/json; charset=utf-8\r\n"
        b"Access-Control-Allow-Origin: *\r\nAccess-Control-Allow-Headers: content-type,range\r\n"
        b"Access-Control-Allow-Methods: GET,POST,PUT,PATCH,DELETE,OPTIONS\r\n"
        b"Cache-Control: no-store\r\nConnection: close\r\n\r\n{\"error\":\"overlay-server-busy\"}")
sockets = []
for _ in range(held):
    s = socket.create_connection(("127.0.0.1", port))
    sockets.append(s)
    time.sleep(0.002)
time.sleep(0.3)
request = f"GET /api/state HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n\r\n".encode()
complete = refused = served = 0
for s in sockets:
    try:
        s.sendall(request)
    except OSError:
        pass
for s in sockets:
    s.settimeout(5)
    data = b""
    try:
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            data += chunk
    except OSError:
        pass
    s.close()
    if data.startswith(b"HTTP/1.1 503"):
        refused += 1
        complete += data == busy
    elif data.startswith(b"HTTP/1.1 200"):
        served += 1
print(held, served, refused, complete)
PY
  read -r _ served refused complete < "$work/busy.out"
  echo "overlay_busy_c${held}_complete_refusals: ours $complete replies, anchor $refused replies (busy replies sent), ratio $(ratio "$complete" "$refused")"
  echo "overlay_busy_c${held}_answered: ours $(( served + refused )) connections, anchor $held connections (connections opened), ratio $(ratio "$(( served + refused ))" "$held")"
  echo "overlay_busy_c${held}_served: ours $served connections, anchor 48 connections (slots), ratio $(ratio "$served" 48)"
done

sleep 1
echo "overlay_threads_after_load: ours $(proc_threads) threads, anchor $baseline_threads threads (before the load), ratio $(ratio "$(proc_threads)" "$baseline_threads")"
echo "overlay_descriptors_after_load: ours $(proc_fds) descriptors, anchor $baseline_fds descriptors (before the load), ratio $(ratio "$(proc_fds)" "$baseline_fds")"

# Peers that make the server wait (silent upstreams, clients that do not read, idle churn) and
# memory after large bodies, measured on the program itself rather than the stand-in server.
binary=$(realpath -m "$build/src/app/vanto")
[[ -x $binary ]] || { echo "missing $binary (build the project first)" >&2; exit 1; }
python3 bench/overlay_server/slow_peers.py "$binary" "${SLOW_PEER_SECONDS:-8}"
python3 bench/overlay_server/held_peers.py "$binary"
python3 bench/overlay_server/state_beside_events.py "$binary" "$seconds"
python3 bench/overlay_server/page_assets.py "$binary" "${PAGE_ASSET_SECONDS:-5}"
python3 bench/overlay_server/reply_cache.py "$binary"
