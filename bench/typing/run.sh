#!/usr/bin/env bash
# The page's work for each key: Konektor's user name and an editor's text field beside a plain
# <input>, in headless Chromium and in the desktop program under Xvfb; then, beside 8 busy loops
# on the program's two cores, "Hubungkan" after typing a name and "Simpan" after a sentence. Every
# figure is printed as
#   NAME: ours <value> <unit>, anchor <value> <unit> (<anchor name>), ratio <ours/anchor>
#   bash bench/typing/run.sh <build folder>
# PARTS=chromium,desktop,busy picks the parts (all three unless set); PROFILE=1 also prints
# where the page's time per key goes in Chromium.
set -euo pipefail
build=${1:?build folder}
parts=${PARTS:-chromium,desktop,busy}
cd "$(dirname "$0")/../.."
binary=$(realpath -m "$build/src/app/vanto")
[[ -x $binary ]] || { echo "missing $binary (build the project first)" >&2; exit 1; }
[[ -d frontend/node_modules/playwright-core ]] || { echo "playwright-core is missing: run npm ci in frontend/" >&2; exit 1; }
for tool in node xdotool Xvfb dbus-daemon taskset; do
  command -v "$tool" >/dev/null || { echo "$tool is missing (scripts/install-deps installs it)" >&2; exit 1; }
done

if [[ ,$parts, == *,chromium,* ]]; then
  timeout --foreground --kill-after=10 900 \
    node bench/typing/chromium_bench.mjs --binary "$binary" --frontend "$PWD/frontend" --profile "${PROFILE:-0}"
fi
keys=0; busy=0
[[ ,$parts, == *,desktop,* ]] && keys=1
[[ ,$parts, == *,busy,* ]] && busy=1
if (( keys || busy )); then
  timeout --foreground --kill-after=10 1800 \
    node bench/typing/desktop_bench.mjs --binary "$binary" --frontend "$PWD/frontend" --keys "$keys" --busy "$busy"
fi
