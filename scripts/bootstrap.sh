#!/usr/bin/env bash
# Installs what the build needs from Debian's packages (only what is missing), then configures
# and builds one CMake preset: dev (default), asan or release.
set -euo pipefail

preset="${1:-dev}"
cd "$(dirname "$0")/.."

packages=(
  cmake g++ ninja-build pkg-config
  libplist-dev      # property lists: the shared settings files and bundle information
  libcli11-dev      # command lines and the scenario language
  libglib2.0-dev    # GLib: the scenario language's words, split as a shell does; GDBus: notifications between processes
  libicu-dev        # Unicode text: canonical equivalence in location matching
  libpango1.0-dev libcairo2-dev  # the simulated screen: text measurement and pictures of windows
  fonts-dejavu-core fonts-wqy-microhei  # its fonts: a sans family and one with Chinese glyphs
  libedit-dev       # the console's line editing and history on a terminal (BSD-licensed)
  dbus-daemon dbus-bin  # a private session bus for CI and the tests (dbus-daemon, dbus-run-session)
  libgtest-dev libgmock-dev  # tests
  libbenchmark-dev  # benchmarks
  # The Linux desktop backend and its tests on a private desktop (scripts/desktop-session.sh):
  libx11-dev libxcb1-dev libxi-dev libxtst-dev  # X11 (Xlib and xcb), XInput2 (key and button events, grabs), XTest
  libatspi2.0-dev   # AT-SPI 2: the accessibility tree
  libgtk-3-dev      # GTK 3: the permission window and the desktop tests' application
  xvfb xauth x11-utils  # a private X server, its cookie, xprop
  at-spi2-core      # the accessibility bus and registry
  ibus ibus-libpinyin ibus-gtk3  # the input method framework, the Pinyin engine, GTK's IBus module
  openbox           # a small window manager: the active window and client list (EWMH)
  featherpad        # a Qt editor: focus found in a toolkit without AT-SPI's Collection interface
  imagemagick       # pictures of the desktop (import -window root)
  firefox-esr       # a real browser for the address-bar key's desktop test
  clang-format clang-tidy-14  # the style checks of .ci/run (scripts/check-style.sh)
)
packages+=(ccache)  # rebuilds from a compiler cache; the build uses it when it is there

./scripts/install-packages.sh "${packages[@]}"

# A fresh container has no machine id, which the session bus and IBus name their files by.
if [ ! -s /etc/machine-id ] && [ ! -s /var/lib/dbus/machine-id ]; then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  $sudo dbus-uuidgen --ensure
fi

cmake --preset "$preset" >/dev/null
cmake --build --preset "$preset"
