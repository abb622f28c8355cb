#!/bin/sh
# Plays yt-dlp in tests. Settings come from "<this file>.conf" when it exists (so copies
# under other names can behave differently), then from the environment:
#   FAKE_LOG     file that gets one line per argument, then a line "--end--"
#   FAKE_STDOUT  file printed to standard output
#   FAKE_STDOUT_DIR  folder whose file named after the last argument's final "/" segment is
#                printed to standard output, when it exists (metadata per link)
#   FAKE_STDERR  text written to standard error
#   FAKE_EXIT    exit status (default 0)
#   FAKE_SLEEP   seconds to sleep first
#   FAKE_FLOOD   bytes written to both pipes
#   FAKE_BYTES   bytes written to the -o target, with "%(ext)s" replaced by "webm"
#   FAKE_MEDIA   file copied to that target instead (a playable sound for page tests)
#   FAKE_FDS     file that gets this shell's open descriptors
PATH=/usr/bin:/bin
if [ -f "$0.conf" ]; then . "$0.conf"; fi
if [ -n "$FAKE_LOG" ]; then
  for argument in "$@"; do printf '%s\n' "$argument" >> "$FAKE_LOG"; done
  printf '%s\n' "--end--" >> "$FAKE_LOG"
fi
if [ -n "$FAKE_FDS" ]; then ls /proc/$$/fd > "$FAKE_FDS"; fi
if [ -n "$FAKE_SLEEP" ]; then sleep "$FAKE_SLEEP"; fi
if [ -n "$FAKE_FLOOD" ]; then
  head -c "$FAKE_FLOOD" /dev/zero >&2
  head -c "$FAKE_FLOOD" /dev/zero
fi
if [ -n "$FAKE_BYTES" ] || [ -n "$FAKE_MEDIA" ]; then
  target=""
  previous=""
  for argument in "$@"; do
    if [ "$previous" = "-o" ]; then target="$argument"; fi
    previous="$argument"
  done
  if [ -n "$target" ]; then
    target=$(printf '%s' "$target" | sed 's/%(ext)s/webm/g; s/%%/%/g')
    if [ -n "$FAKE_MEDIA" ]; then cat "$FAKE_MEDIA" > "$target"; else head -c "$FAKE_BYTES" /dev/zero > "$target"; fi
  fi
fi
if [ -n "$FAKE_STDOUT" ]; then cat "$FAKE_STDOUT"; fi
if [ -n "$FAKE_STDOUT_DIR" ]; then
  for argument in "$@"; do last="$argument"; done
  if [ -f "$FAKE_STDOUT_DIR/${last##*/}" ]; then cat "$FAKE_STDOUT_DIR/${last##*/}"; fi
fi
if [ -n "$FAKE_STDERR" ]; then printf '%s' "$FAKE_STDERR" >&2; fi
exit "${FAKE_EXIT:-0}"
