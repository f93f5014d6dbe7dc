#!/usr/bin/env bash
# Runs COMMAND inside a private X11 desktop of its own: Xvfb on a free display (with an
# authorization cookie), a private session bus, the accessibility bus and registry
# (accessibility enabled), the input method framework (ibus-daemon with its engines, or fcitx5
# with one group of keyboard-us and pinyin), and openbox for EWMH. Every service
# and the command see private XDG config, cache, data and runtime folders, so several sessions
# run side by side. Everything is torn down when the command ends, fails or the script is
# signalled; a watchdog does it too if the script itself is killed outright.
# The exit status is the command's (128+N when a signal N ended the session).
#
# Usage: scripts/desktop-session.sh [--im ibus|fcitx5] COMMAND [ARG...]
# Environment (optional):
#   VANEKEY_DESKTOP_IM       the input method framework when --im is not given: ibus (default)
#                            or fcitx5
#   DESKTOP_SESSION_SCREEN   Xvfb screen geometry, default 1280x800x24
#   DESKTOP_SESSION_A11Y     "off" starts with accessibility disabled (org.a11y.Status IsEnabled)
#   DESKTOP_SESSION_ENGINE   the IBus engine selected at start, default xkb:us::eng (under fcitx5
#                            each field starts with keyboard-us)
#   DESKTOP_SESSION_KEEP     "1" keeps the session folder (logs of the services) for a look
set -euo pipefail

usage() {
  echo "usage: $0 [--im ibus|fcitx5] COMMAND [ARG...]" >&2
  exit 2
}
im="${VANEKEY_DESKTOP_IM:-ibus}"
case "${1:-}" in
  --im)
    (($# >= 2)) || usage
    im="$2"
    shift 2
    ;;
  --im=*)
    im="${1#--im=}"
    shift
    ;;
esac
case "$im" in
  ibus | fcitx5) ;;
  *)
    echo "desktop-session: the input method framework \"$im\" is not ibus or fcitx5" >&2
    exit 2
    ;;
esac
(($# > 0)) || usage

need() {
  command -v "$1" >/dev/null 2>&1 || [ -x "$1" ] || {
    echo "desktop-session: $1 is missing (install $2; scripts/bootstrap.sh does)" >&2
    exit 2
  }
}
need Xvfb xvfb
need xauth xauth
need dbus-daemon dbus-daemon
need gdbus libglib2.0-bin
need gsettings libglib2.0-bin
if [ "$im" = ibus ]; then
  need ibus-daemon ibus
  need ibus ibus
else
  need fcitx5 fcitx5
  need fcitx5-remote fcitx5
  [ -e /usr/share/fcitx5/addon/pinyin.conf ] || need fcitx5-pinyin-addon fcitx5-chinese-addons
  [ -e /usr/share/fcitx5/addon/dbus.conf ] || need fcitx5-dbus-addon fcitx5-module-dbus
fi
need openbox openbox
need xprop x11-utils
launcher=/usr/libexec/at-spi-bus-launcher
need "$launcher" at-spi2-core

session="$(mktemp -d "${TMPDIR:-/tmp}/desktop-session.XXXXXX")"
chmod 700 "$session"
mkdir -p "$session"/{config,cache,data,runtime,logs}
chmod 700 "$session/runtime"
# Every process of this session carries the marker, so teardown finds the ones that services
# started on their own (bus-activated services, IBus engines), and only those.
export VANEKEY_DESKTOP_SESSION="$session"
export XDG_CONFIG_HOME="$session/config" XDG_CACHE_HOME="$session/cache"
export XDG_DATA_HOME="$session/data" XDG_RUNTIME_DIR="$session/runtime"
# GSettings in a key file of the private config folder: shared by the session's processes,
# never the user's dconf database.
export GSETTINGS_BACKEND=keyfile
unset WAYLAND_DISPLAY DBUS_SYSTEM_BUS_ADDRESS_OVERRIDE AT_SPI_BUS_ADDRESS NO_AT_BRIDGE
unset IBUS_ADDRESS SESSION_MANAGER

pids=()
child=""

session_processes() {
  grep -lzxF "VANEKEY_DESKTOP_SESSION=$session" /proc/[0-9]*/environ 2>/dev/null |
    sed -n 's|^/proc/\([0-9]*\)/environ$|\1|p' | grep -vxF "$$" || true
}

teardown() {
  trap - EXIT INT TERM HUP
  [ -n "$child" ] && kill -TERM "$child" 2>/dev/null || true
  local i
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
    kill -TERM "${pids[i]}" 2>/dev/null || true
  done
  for _ in 1 2 3 4 5 6 7 8 9 10; do
    [ -z "$(session_processes)" ] && break
    sleep 0.1
  done
  local left
  left="$(session_processes)"
  [ -n "$left" ] && kill -KILL $left 2>/dev/null || true
  [ -n "${watchdog:-}" ] && kill -TERM "$watchdog" 2>/dev/null || true
  if [ "${DESKTOP_SESSION_KEEP:-}" = 1 ]; then
    echo "desktop-session: kept $session" >&2
  else
    rm -rf "$session"
  fi
}

fail() {
  echo "desktop-session: $*" >&2
  local log
  for log in "$session"/logs/*; do
    [ -s "$log" ] && { echo "--- $(basename "$log")" >&2; tail -n 20 "$log" >&2; }
  done
  exit 2
}

on_signal() {
  local status=$((128 + $1))
  teardown
  exit "$status"
}
trap teardown EXIT
trap 'on_signal 2' INT
trap 'on_signal 15' TERM
trap 'on_signal 1' HUP

# The watchdog outlives a SIGKILL of this script (it is not our child any more) and clears up
# after it. It holds none of our descriptors, so it never keeps a caller's pipe open.
(
  setsid bash -c '
    parent=$1 session=$2
    while kill -0 "$parent" 2>/dev/null; do sleep 1; done
    [ -d "$session" ] || exit 0
    left() {
      grep -lzxF "VANEKEY_DESKTOP_SESSION=$session" /proc/[0-9]*/environ 2>/dev/null |
        sed -n "s|^/proc/\([0-9]*\)/environ\$|\1|p" | grep -vxF "$$"
    }
    left | xargs -r kill -TERM 2>/dev/null
    sleep 1
    left | xargs -r kill -KILL 2>/dev/null
    rm -rf "$session"' watchdog "$$" "$session" </dev/null >/dev/null 2>&1 &
  echo $! >"$session/watchdog"
)
watchdog="$(cat "$session/watchdog")"

wait_for() { # wait_for SECONDS DESCRIPTION COMMAND...
  local deadline=$((SECONDS + $1)) what="$2"
  shift 2
  until "$@" >/dev/null 2>&1; do
    ((SECONDS < deadline)) || fail "$what did not come up"
    sleep 0.05
  done
}

# X server: a display number it picks itself, reached only through its socket and a cookie.
cookie="$(od -An -N16 -tx1 /dev/urandom | tr -d ' \n')"
export XAUTHORITY="$session/xauthority"
: >"$session/server-auth"
xauth -q -f "$session/server-auth" add :0 MIT-MAGIC-COOKIE-1 "$cookie"
Xvfb -displayfd 3 -screen 0 "${DESKTOP_SESSION_SCREEN:-1280x800x24}" -nolisten tcp -noreset \
  -auth "$session/server-auth" 3>"$session/display" </dev/null >"$session/logs/xvfb" 2>&1 &
pids+=($!)
display_ready() { grep -q '^[0-9][0-9]*$' "$session/display" && kill -0 "${pids[0]}"; }
wait_for 15 "Xvfb" display_ready
DISPLAY=":$(cat "$session/display")"
export DISPLAY
: >"$XAUTHORITY"
xauth -q -f "$XAUTHORITY" add "$DISPLAY" MIT-MAGIC-COOKIE-1 "$cookie"

# Session bus, its socket in the private folder.
dbus-daemon --session --nofork --address="unix:dir=$session/runtime" --print-address=3 \
  3>"$session/bus-address" </dev/null >"$session/logs/dbus" 2>&1 &
pids+=($!)
bus_ready() { grep -q '^unix:' "$session/bus-address"; }
wait_for 10 "the session bus" bus_ready
DBUS_SESSION_BUS_ADDRESS="$(head -n 1 "$session/bus-address")"
export DBUS_SESSION_BUS_ADDRESS

# The window manager: the active window and client list (EWMH), and click-to-focus.
openbox --sm-disable </dev/null >"$session/logs/openbox" 2>&1 &
pids+=($!)
wm_ready() { xprop -root _NET_SUPPORTING_WM_CHECK | grep -q 'window id'; }
wait_for 10 "openbox" wm_ready

# The accessibility bus and its registry; toolkits find the bus through org.a11y.Bus and the
# root window's AT_SPI_BUS property.
"$launcher" --launch-immediately </dev/null >"$session/logs/at-spi" 2>&1 &
pids+=($!)
a11y_ready() {
  gdbus call --session --dest org.a11y.Bus --object-path /org/a11y/bus \
    --method org.a11y.Bus.GetAddress | grep -q unix
}
wait_for 10 "the accessibility bus" a11y_ready
enabled=true
[ "${DESKTOP_SESSION_A11Y:-on}" = off ] && enabled=false
gdbus call --session --dest org.a11y.Bus --object-path /org/a11y/bus \
  --method org.freedesktop.DBus.Properties.Set org.a11y.Status IsEnabled "<$enabled>" >/dev/null

start_ibus() {
  # A configuration kept in memory, no panel, an X input method for toolkits without an IBus
  # module. The X keyboard map stays as it is when engines change (the agent and `ibus engine`
  # switch engines, not X layouts; with ibus's default, `ibus engine` of an engine without a
  # layout of its own reports failure).
  gsettings set org.freedesktop.ibus.general use-system-keyboard-layout true
  ibus-daemon --replace --xim --panel=disable --config=/usr/libexec/ibus-memconf \
    </dev/null >"$session/logs/ibus" 2>&1 &
  pids+=($!)
  ibus_ready() { ibus address | grep -q unix && ibus list-engine | grep -q 'xkb:us::eng'; }
  wait_for 20 "ibus-daemon" ibus_ready
  IBUS_ADDRESS="$(ibus address)"
  export IBUS_ADDRESS
  local engine="${DESKTOP_SESSION_ENGINE:-xkb:us::eng}"
  ibus engine "$engine" || fail "ibus engine $engine failed"
  # What GTK (and Qt) applications need to use IBus.
  export GTK_IM_MODULE=ibus XMODIFIERS=@im=ibus QT_IM_MODULE=ibus
}

start_fcitx5() {
  # One group, the US keyboard first and Pinyin, and fcitx5's own defaults otherwise: each
  # field keeps its own input method (ShareInputState=No) and starts with the first. Pinyin is
  # the group's default, which fcitx5 loads at start: a first switch to it would otherwise load
  # its dictionaries then, and fcitx5 answers nothing meanwhile. No trigger key, so that no key
  # of a test toggles the method behind the agent's back.
  mkdir -p "$XDG_CONFIG_HOME/fcitx5"
  cat >"$XDG_CONFIG_HOME/fcitx5/profile" <<'PROFILE'
[Groups/0]
Name=us
Default Layout=us
DefaultIM=pinyin

[Groups/0/Items/0]
Name=keyboard-us
Layout=

[Groups/0/Items/1]
Name=pinyin
Layout=

[GroupOrder]
0=us
PROFILE
  cat >"$XDG_CONFIG_HOME/fcitx5/config" <<'CONFIG'
[Hotkey]
EnumerateWithTriggerKeys=False
[Hotkey/TriggerKeys]
[Hotkey/AltTriggerKeys]
[Hotkey/EnumerateForwardKeys]
[Hotkey/EnumerateBackwardKeys]
[Hotkey/EnumerateGroupForwardKeys]
[Hotkey/EnumerateGroupBackwardKeys]
[Hotkey/ActivateKeys]
[Hotkey/DeactivateKeys]
[Behavior]
ShowInputMethodInformation=False
CONFIG
  # fcitx5's Pinyin starts a quick phrase with ';' by default; here it types '；', as IBus's does.
  mkdir -p "$XDG_CONFIG_HOME/fcitx5/conf"
  printf 'QuickPhraseKey=\n' >"$XDG_CONFIG_HOME/fcitx5/conf/pinyin.conf"
  fcitx5 --disable=wayland,waylandim,kimpanel,notificationitem </dev/null >"$session/logs/fcitx5" 2>&1 &
  pids+=($!)
  # Pinyin's configuration is read from the loaded add-on: ready once it is loaded.
  fcitx5_ready() {
    gdbus call --session --dest org.fcitx.Fcitx5 --object-path /controller \
      --method org.fcitx.Fcitx.Controller1.InputMethodGroupInfo us | grep -q pinyin &&
      gdbus call --session --dest org.fcitx.Fcitx5 --object-path /controller \
        --method org.fcitx.Fcitx.Controller1.GetConfig fcitx://config/addon/pinyin | grep -q QuickPhraseKey
  }
  wait_for 20 "fcitx5" fcitx5_ready
  export GTK_IM_MODULE=fcitx XMODIFIERS=@im=fcitx QT_IM_MODULE=fcitx
}

if [ "$im" = ibus ]; then start_ibus; else start_fcitx5; fi
export VANEKEY_DESKTOP_IM="$im"
# Qt applications speak on the accessibility bus only when asked.
export QT_ACCESSIBILITY=1

# The command keeps the caller's standard input; it runs in the background only so that a
# signal reaches our trap while it runs.
"$@" <&0 &
child=$!
status=0
wait "$child" || status=$?
child=""
exit "$status"
