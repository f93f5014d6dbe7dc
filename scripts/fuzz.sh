#!/usr/bin/env bash
# Builds the fuzz targets (libFuzzer, with Address and UndefinedBehavior sanitizers) and runs
# each for SECONDS_PER_TARGET seconds (default 600), all at once, over a scratch copy of its
# corpus in fuzz/corpus/, so the repository's corpus stays small. Exits non-zero on any
# finding; the input that found it is named in the output. Usage:
#   scripts/fuzz.sh [SECONDS_PER_TARGET] [TARGET...]
# VANEKEY_FUZZ_BUILD_DIR chooses the build folder (default build/fuzz).
set -euo pipefail

seconds="${1:-600}"
shift || true
cd "$(dirname "$0")/.."
root="$PWD"

# The largest input of each target: a settings file of 1 MB (room for one nested a hundred
# thousand deep), a bundle's four files with room, one scenario line.
declare -A max_len=([settings_file_fuzz]=1048576 [resources_fuzz]=16384 [scenario_line_fuzz]=512)
targets=("$@")
((${#targets[@]})) || targets=(settings_file_fuzz resources_fuzz scenario_line_fuzz)
for target in "${targets[@]}"; do
  [[ -n "${max_len[$target]:-}" ]] || { echo "fuzz.sh: no target $target" >&2; exit 2; }
done

packages=(
  cmake ninja-build pkg-config
  clang-14 libclang-rt-14-dev  # libFuzzer and the sanitizers' runtimes
  libplist-dev libcli11-dev libglib2.0-dev libicu-dev libpango1.0-dev libcairo2-dev fonts-dejavu-core fonts-wqy-microhei
)
./scripts/install-packages.sh "${packages[@]}"

build="${VANEKEY_FUZZ_BUILD_DIR:-build/fuzz}"
cmake --preset fuzz -B "$build" >/dev/null
cmake --build "$build" --target "${targets[@]}"

# Scratch corpora, logs and findings live beside the build, never in fuzz/corpus/.
run="$root/$build/fuzz-run"
findings="$root/$build/fuzz-findings"
mkdir -p "$run" "$findings"
# The simulated desktops' homes: a memory-backed folder keeps the many small writes cheap.
if [ -z "${TMPDIR:-}" ] && [ -d /dev/shm ] && [ -w /dev/shm ]; then export TMPDIR=/dev/shm; fi

pids=()
# Whatever ends this script ends the fuzzers it started.
trap 'for pid in "${pids[@]}" ${ticker:-}; do kill "$pid" 2>/dev/null || true; done' EXIT
for target in "${targets[@]}"; do
  rm -rf "${run:?}/$target"
  mkdir -p "$run/$target"
  cp -r "fuzz/corpus/$target/." "$run/$target/"
  "$build/fuzz/$target" -max_total_time="$seconds" -max_len="${max_len[$target]}" -timeout=20 \
    -print_final_stats=1 -artifact_prefix="$findings/$target-" "$run/$target" >"$run/$target.log" 2>&1 &
  pids+=($!)
done

# How far along the run is, every half minute while the fuzzers run side by side: the time,
# and each target's executions so far (the last progress line of its log).
(
  started=$SECONDS
  while sleep 30; do
    line="fuzz: $((SECONDS - started)) of ${seconds} s;"
    for target in "${targets[@]}"; do
      runs="$(grep -a -o -E '^#[0-9]+' "$run/$target.log" 2>/dev/null | tail -n 1)"
      line+=" $target ${runs:-#0}"
    done
    echo "$line" >&2
  done
) &
ticker=$!
stop_ticker() { kill "$ticker" 2>/dev/null || true; }

status=0
for i in "${!targets[@]}"; do
  target="${targets[$i]}"
  if wait "${pids[$i]}"; then
    result="no finding"
  else
    result="FINDING"
    status=1
  fi
  echo "== $target: $result"
  # The last progress line and the final figures; for a finding, what broke and where the input is.
  grep -a -E '^#[0-9]+' "$run/$target.log" | tail -n 1 || true
  grep -a -E '^stat::(number_of_executed_units|average_exec_per_sec|peak_rss_mb)' "$run/$target.log" || true
  echo "corpus: $(find "$run/$target" -type f | wc -l) inputs"
  if [ "$result" = FINDING ]; then
    grep -a -E '^(settings file|resources|scenario line):|ERROR:|SUMMARY:|Test unit written to' "$run/$target.log" || true
    echo "log: $run/$target.log"
  fi
done
stop_ticker
exit $status
