#!/usr/bin/env bash
# A login as a desktop session makes it: the installed autostart entries, all started at once
# as a session manager starts them, leave the agent and its companion running, and the agent
# serves that companion (it quits when the companion asks, then the companion ends too).
# Usage: login_test.sh BUILD_FOLDER PATH/TO/desktop-session.sh SCRATCH_FOLDER
set -uo pipefail
build="$1" session="$2" scratch="$3"
rm -rf "$scratch" && mkdir -p "$scratch"
trap 'rm -rf "$scratch"' EXIT
# A prefix of its own puts the entries under it (<prefix>/etc/xdg/autostart), where nothing
# but this test's own session looks.
cmake --install "$build" --prefix "$scratch/usr" >/dev/null || { echo "FAIL: cmake --install"; exit 1; }

inside='
  set -u
  owned() { gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
              --method org.freedesktop.DBus.NameHasOwner "$1" 2>/dev/null | grep -q true; }
  pids=()
  for entry in "$1"/*.desktop; do
    grep -qx "Hidden=true" "$entry" && continue
    exec_line="$(sed -n "s/^Exec=//p" "$entry")"
    eval "$exec_line" >>"$2/$(basename "$entry").log" 2>&1 &
    pids+=($!)
  done
  echo "started ${#pids[@]} entries"
  for _ in $(seq 300); do owned cn.tarnwick.VanekeyAgent && break; sleep 0.1; done
  owned cn.tarnwick.VanekeyPlus || { echo "FAIL: the companion does not run"; exit 1; }
  owned cn.tarnwick.VanekeyAgent || { echo "FAIL: the agent does not run"; exit 1; }
  # The agent checks for its companion every few seconds: past one check it still runs.
  sleep 6
  owned cn.tarnwick.VanekeyAgent || { echo "FAIL: the agent quit although its companion runs"; exit 1; }
  "$3" --real-desktop quit >/dev/null || { echo "FAIL: the companion could not ask the agent to quit"; exit 1; }
  for _ in $(seq 100); do owned cn.tarnwick.VanekeyAgent || break; sleep 0.1; done
  owned cn.tarnwick.VanekeyAgent && { echo "FAIL: the agent did not quit when asked"; exit 1; }
  kill "${pids[@]}" 2>/dev/null
  wait
  exit 0'
"$session" bash -c "$inside" login "$scratch/usr/etc/xdg/autostart" "$scratch" "$scratch/usr/bin/vanekey-companion"
status=$?
if [ "$status" != 0 ]; then
  for log in "$scratch"/*.log; do echo "--- $(basename "$log")"; cat "$log"; done
  exit 1
fi
