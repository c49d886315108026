#!/usr/bin/env bash
# Runs one test program and fails it when the program ended before its tests finished:
# a client code path that ends the process with status 0 must not count as a pass.
marker=$(mktemp -u "${TMPDIR:-/tmp}/kestrin-premature.XXXXXX")
export TEST_PREMATURE_EXIT_FILE=$marker
"$@"
rc=$?
if [ -e "$marker" ]; then
  rm -f "$marker"
  echo "test program ended before its tests finished (exit status $rc)" >&2
  exit 1
fi
exit $rc
