#!/usr/bin/env bash
# Runs a desktop suite, and once more when it failed. IBus announces a new global engine before
# every input context has it, and an input context it creates for a new field takes a moment
# more: a test that types within that moment meets the engine before (seen in about one of five
# runs of the Force English suite). A second failure fails the test; the first one is kept in the
# output. Usage: run-twice-if-failed.sh COMMAND...
"$@" && exit 0
echo "run-twice-if-failed: the suite failed once; running it again (see above for the first run)" >&2
"$@"
