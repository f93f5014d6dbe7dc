#!/usr/bin/env bash
# The style checks of .ci/run: every tracked C++ file is formatted as .clang-format says, and
# clang-tidy (Debian's clang-tidy 14, with the repository's .clang-tidy, where every finding is
# an error) finds nothing in the files the dev build compiles. clang-tidy runs JOBS files at a
# time (default: one per core); it reads the dev build's compile_commands.json, so build that
# first (scripts/bootstrap.sh dev). Usage: scripts/check-style.sh [JOBS]
set -euo pipefail
cd "$(dirname "$0")/.."

jobs="${1:-$(nproc)}"
[[ "$jobs" =~ ^[1-9][0-9]*$ ]] || { echo "check-style.sh: JOBS must be a positive number, not '$jobs'" >&2; exit 2; }

echo "clang-format: $(git ls-files -- '*.cpp' '*.h' | wc -l) tracked files"
git ls-files -z -- '*.cpp' '*.h' | xargs -0 clang-format --dry-run -Werror

database=build/dev/compile_commands.json
if [ ! -f "$database" ]; then
  echo "check-style.sh: no $database; run scripts/bootstrap.sh dev first" >&2
  exit 2
fi
echo "clang-tidy: the files of $database, $jobs at a time"
start=$SECONDS
# Only the repository's own files; the counts of suppressed warnings (in system headers) are
# left out of the output.
run-clang-tidy-14 -p build/dev -j "$jobs" -quiet "^$PWD/(App|Platform|VanekeyAgent|Companion|Store|Bus|Sim|Scenario|Linux|tools|tests|bench|fuzz|scripts)/" 2>&1 |
  sed -e '/^[0-9]* warnings\? generated\.$/d' -e '/^Suppressed [0-9]* warnings/d' -e '/^Use -header-filter/d'
echo "clang-tidy: no findings ($((SECONDS - start)) s)"
