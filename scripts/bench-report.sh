#!/usr/bin/env bash
# Runs every benchmark and writes a short report: builds the release preset, runs each program
# under bench/ five times over with JSON output, measures the idle agent's peak resident size,
# and writes report.md and its plots into OUTPUT_DIR (default build/bench-report).
# VANEKEY_BENCH_BUILD_DIR picks another build folder for the release preset (default
# build/release); VANEKEY_BENCH_ONLY="key_down_bench click_check_bench" runs only those programs
# (the report then shows what their output holds). Installs python3-matplotlib when missing, for the plot. Takes about a quarter
# of an hour: a capture into a binary list of 100 000 records alone takes a minute. Run by hand,
# on a machine as quiet as can be had.
set -euo pipefail

cd "$(dirname "$0")/.."
out="${1:-build/bench-report}"
build="${VANEKEY_BENCH_BUILD_DIR:-build/release}"

command -v cmake >/dev/null || { echo "bench-report: cmake is needed (scripts/bootstrap.sh installs the rest)" >&2; exit 1; }
# The plot is drawn with Debian's matplotlib, which belongs to Debian's own Python.
./scripts/install-packages.sh python3 python3-matplotlib
python=/usr/bin/python3

cmake --preset release -B "$build" >/dev/null
# A cache made by another configuration keeps its own build type: timings of unoptimised code
# would be reported as the release build's.
if ! grep -qx 'CMAKE_BUILD_TYPE:STRING=Release' "$build/CMakeCache.txt"; then
  echo "bench-report: $build is not configured as a release build; remove it and run again" >&2
  exit 1
fi
cmake --build "$build"

mkdir -p "$out"
[ -n "${VANEKEY_BENCH_ONLY:-}" ] || rm -f "$out"/*_bench.json
# Random interleaving runs the repetitions of every case, floors among them, in a shuffled
# order, so that a figure and its floor see the same load on a shared machine.
# What runs and how far along the whole report is, as each program starts.
programs=()
for program in "$build"/bench/*_bench; do
  bench="$(basename "$program")"
  if [ -n "${VANEKEY_BENCH_ONLY:-}" ] && [[ " $VANEKEY_BENCH_ONLY " != *" $bench "* ]]; then continue; fi
  programs+=("$program")
done
started=$SECONDS
for i in "${!programs[@]}"; do
  program="${programs[$i]}"
  bench="$(basename "$program")"
  elapsed=$((SECONDS - started))
  printf '== [%d/%d] %s (%dm%02ds so far)\n' "$((i + 1))" "${#programs[@]}" "$bench" $((elapsed / 60)) $((elapsed % 60)) >&2
  "$program" --benchmark_repetitions=5 --benchmark_enable_random_interleaving=true \
    --benchmark_display_aggregates_only=true --benchmark_out="$out/$bench.json" --benchmark_out_format=json
done

# The real desktop's latencies (bench/desktop_latency.cpp), inside a private desktop, once under
# each input method framework; built where the Linux backend is. Their figures go to
# desktop_latency.json (IBus), desktop_latency_fcitx5.json and the console.
program="$build/bench/desktop_latency"
if [ -x "$program" ] && { [ -z "${VANEKEY_BENCH_ONLY:-}" ] || [[ " $VANEKEY_BENCH_ONLY " == *" desktop_latency "* ]]; }; then
  for im in ibus fcitx5; do
    elapsed=$((SECONDS - started))
    printf '== desktop_latency under %s (%dm%02ds so far)\n' "$im" $((elapsed / 60)) $((elapsed % 60)) >&2
    suffix=""
    [ "$im" = ibus ] || suffix="_$im"
    scripts/desktop-session.sh --im "$im" "$program" --benchmark_repetitions=5 \
      --benchmark_enable_random_interleaving=true --benchmark_display_aggregates_only=true \
      --benchmark_out="$out/desktop_latency$suffix.json" --benchmark_out_format=json
  done
fi

elapsed=$((SECONDS - started))
printf '== idle memory and the report (%dm%02ds so far)\n' $((elapsed / 60)) $((elapsed % 60)) >&2
"$python" scripts/bench-report.py --build "$build" --out "$out" --scenario bench/idle.scenario
echo "bench-report: wrote $out/report.md and its plots (click-check.png, key-down.png, capture.png, memory.png, waits.png)" >&2
