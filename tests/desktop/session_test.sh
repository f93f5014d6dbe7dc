#!/usr/bin/env bash
# scripts/desktop-session.sh itself: what the command finds inside (its own display, buses and
# folders, IBus engines that switch, accessibility on), two sessions side by side, the exit
# status passed on, and nothing left behind after an ordinary end or a SIGTERM.
# Usage: session_test.sh PATH/TO/desktop-session.sh
set -uo pipefail
session="$1"
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

# What a command sees inside; it prints the folder and display so that the outside can check.
inside='
  set -e
  echo "folder=$VANEKEY_DESKTOP_SESSION display=$DISPLAY"
  case "$XDG_CONFIG_HOME$XDG_CACHE_HOME$XDG_RUNTIME_DIR" in *"$VANEKEY_DESKTOP_SESSION"*) ;; *) echo "shared XDG folders"; exit 10;; esac
  case "$DBUS_SESSION_BUS_ADDRESS" in *"$VANEKEY_DESKTOP_SESSION"*) ;; *) echo "shared session bus"; exit 11;; esac
  xprop -root _NET_SUPPORTING_WM_CHECK | grep -q "window id" || { echo "no window manager"; exit 12; }
  ibus engine libpinyin && [ "$(ibus engine)" = libpinyin ] || { echo "libpinyin not selected"; exit 13; }
  ibus engine xkb:us::eng && [ "$(ibus engine)" = xkb:us::eng ] || { echo "xkb:us::eng not selected"; exit 14; }
  gdbus call --session --dest org.a11y.Bus --object-path /org/a11y/bus \
    --method org.freedesktop.DBus.Properties.Get org.a11y.Status IsEnabled | grep -q true || { echo "accessibility off"; exit 15; }
  exit 7'

left_behind() { # left_behind FOLDER: the folder or a process of that session still there
  [ -e "$1" ] && { echo "folder $1"; return 0; }
  grep -lzxF "VANEKEY_DESKTOP_SESSION=$1" /proc/[0-9]*/environ 2>/dev/null | grep -q . && { echo "processes of $1"; return 0; }
  return 1
}

out1="$(mktemp)" out2="$(mktemp)"
"$session" bash -c "$inside" >"$out1" 2>&1 &
first=$!
"$session" bash -c "$inside" >"$out2" 2>&1 &
second=$!
wait "$first"; status1=$?
wait "$second"; status2=$?
[ "$status1" = 7 ] || fail "first session: status $status1, not the command's 7: $(cat "$out1")"
[ "$status2" = 7 ] || fail "second session: status $status2, not the command's 7: $(cat "$out2")"
folder1="$(sed -n 's/^folder=\([^ ]*\) .*/\1/p' "$out1")"
folder2="$(sed -n 's/^folder=\([^ ]*\) .*/\1/p' "$out2")"
display1="$(sed -n 's/.* display=//p' "$out1")"
display2="$(sed -n 's/.* display=//p' "$out2")"
[ -n "$display1" ] && [ "$display1" != "$display2" ] || fail "the two sessions share display '$display1'"
[ -n "$folder1" ] && [ "$folder1" != "$folder2" ] || fail "the two sessions share folder '$folder1'"
sleep 0.5
for folder in "$folder1" "$folder2"; do
  what="$(left_behind "$folder")" && fail "left behind after the end: $what"
done

# A signal ends the command and the session, with 128 + the signal's number.
"$session" bash -c 'echo "folder=$VANEKEY_DESKTOP_SESSION"; exec sleep 60' >"$out1" 2>&1 &
pid=$!
for _ in $(seq 100); do grep -q '^folder=' "$out1" && break; sleep 0.1; done
folder="$(sed -n 's/^folder=//p' "$out1")"
kill -TERM "$pid"
wait "$pid"; status=$?
[ "$status" = 143 ] || fail "after SIGTERM: status $status, not 143"
sleep 0.5
[ -n "$folder" ] || fail "the signalled session never started: $(cat "$out1")"
what="$(left_behind "$folder")" && fail "left behind after SIGTERM: $what"

# A failing command's status comes through too.
"$session" false; status=$?
[ "$status" = 1 ] || fail "false inside: status $status, not 1"

rm -f "$out1" "$out2"
exit $((failures > 0))
