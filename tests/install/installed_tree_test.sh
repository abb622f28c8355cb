#!/usr/bin/env bash
# Installs the build into a temporary DESTDIR under /usr, as a package would, and runs the
# installed program from there: the link in bin/ must reach the program, the program must
# find its GTK module beside itself, and headless it must answer its overlay API.
# Usage: installed_tree_test.sh BUILD_DIR VERSION
set -euo pipefail
build_dir=$(realpath "$1")
version=$2
app_id=com.vanto.stream-overlay

work=$(mktemp -d)
program_pid=
cleanup() {
  if [[ -n $program_pid ]] && kill -0 "$program_pid" 2>/dev/null; then
    kill -KILL "$program_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

DESTDIR=$work/root cmake --install "$build_dir" --prefix /usr >"$work/install.log" \
  || { cat "$work/install.log" >&2; exit 1; }
usr=$work/root/usr

# The layout: the program and its module together, the command a relative link to the
# program (so the installed tree may move, as DESTDIR shows), the icons in every size.
[[ -x $usr/lib/vanto/vanto ]] || fail "lib/vanto/vanto is missing or not executable"
[[ -f $usr/lib/vanto/vanto-shell-gtk.so ]] || fail "lib/vanto/vanto-shell-gtk.so is missing"
[[ -L $usr/bin/vanto && $(readlink "$usr/bin/vanto") == ../lib/vanto/vanto ]] \
  || fail "bin/vanto is not the link ../lib/vanto/vanto"
[[ -f $usr/share/applications/$app_id.desktop ]] || fail "the desktop entry is missing"
[[ -f $usr/share/metainfo/$app_id.metainfo.xml ]] || fail "the metainfo is missing"
for size in 16 24 32 48 64 128 256 512; do
  icon=$usr/share/icons/hicolor/${size}x${size}/apps/$app_id.png
  if [[ ! -f $icon ]]; then
    fail "no ${size}x${size} icon"
    continue
  fi
  # A PNG's width and height are the big-endian words at bytes 16 and 20 of its header.
  read -r width height < <(od -An -tu1 -j16 -N8 "$icon" \
    | awk '{ print $1*16777216 + $2*65536 + $3*256 + $4, $5*16777216 + $6*65536 + $7*256 + $8 }')
  [[ $width == "$size" && $height == "$size" ]] || fail "the ${size}x${size} icon is ${width}x${height}"
done

printed=$("$usr/bin/vanto" --version)
[[ $printed == "VANTO Vovodu Zozurez $version" ]] || fail "--version printed '$printed'"

# A port left in TIME_WAIT from its listening side: for that minute no bind to port 0 and no
# outgoing connection of another test takes it, while the program's listener (SO_REUSEADDR)
# binds it at once.
free_port() {
  python3 -c '
import socket
server = socket.socket()
server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
server.bind(("127.0.0.1", 0))
server.listen()
client = socket.create_connection(server.getsockname())
accepted, _ = server.accept()
accepted.close()
client.recv(1)
client.close()
print(server.getsockname()[1])'
}

# Starts the installed command with a fresh data directory and a free port, without the
# caller's desktop or keyring; extra environment assignments come first.
start_program() {
  local port=$1 log=$2
  shift 2
  env -u DISPLAY -u WAYLAND_DISPLAY -u DBUS_SESSION_BUS_ADDRESS \
    VANTO_APP_DATA_DIR="$work/data-$port" VANTO_OVERLAY_PORT="$port" "$@" >"$log" 2>&1 &
  program_pid=$!
}

# Waits up to 60 s for a line of the program's output.
wait_for_line() {
  local text=$1 log=$2
  for _ in $(seq 600); do
    grep -qF -- "$text" "$log" && return 0
    kill -0 "$program_pid" 2>/dev/null || return 1
    sleep 0.1
  done
  return 1
}

stop_program() {
  local status=0
  kill -TERM "$program_pid"
  wait "$program_pid" || status=$?
  program_pid=
  return "$status"
}

# Headless: the first answer of the overlay API, then a clean stop on SIGTERM.
port=$(free_port)
log=$work/headless.log
start_program "$port" "$log" "$usr/bin/vanto" --headless
if wait_for_line "Overlay server listening on http://127.0.0.1:$port/" "$log"; then
  code=$(curl -sS -o "$work/status.json" -w '%{http_code}' "http://127.0.0.1:$port/api/tiktok/status") || code=none
  [[ $code == 200 ]] || fail "GET /api/tiktok/status answered $code"
  grep -q '"disconnected"' "$work/status.json" || fail "the status is not disconnected: $(cat "$work/status.json")"
  stop_program || fail "the headless program ended with status $? on SIGTERM"
else
  fail "the installed program never listened: $(cat "$log")"
fi

# Asked for windows on a display that does not exist, the program reaches GTK only through
# its module: the failure must be GTK's, not a missing or foreign module.
port=$(free_port)
log=$work/desktop.log
start_program "$port" "$log" DISPLAY=:65531 "$usr/bin/vanto"
if wait_for_line "running headless" "$log"; then
  grep -qF "GTK could not open the display" "$log" \
    || fail "the installed module was not loaded: $(cat "$log")"
  stop_program || true
else
  fail "the program asked for windows said nothing: $(cat "$log")"
fi

if ((failures)); then
  echo "$failures check(s) failed" >&2
  exit 1
fi
echo "installed tree: all checks passed"
