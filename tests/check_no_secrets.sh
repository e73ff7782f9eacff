#!/bin/sh
# Fails when a secret canary shows anywhere in the output ctest captured from
# the tests (BUILD_DIR/Testing/Temporary/LastTest.log). It names the tests
# whose output held one and never prints the offending lines: they hold the
# secret.
set -eu
build_dir="${1:?usage: check_no_secrets.sh BUILD_DIR}"
log="$build_dir/Testing/Temporary/LastTest.log"
here=$(dirname "$0")
# The marker every canary holds, from the one place the tests define it.
marker=$(sed -n 's/^inline constexpr std::string_view kSecretMarker = "\([A-Z]*\)";$/\1/p' "$here/support/support.hpp")
if [ -z "$marker" ]; then
  echo "check_no_secrets: no secret marker found in $here/support/support.hpp" >&2
  exit 2
fi
if [ ! -r "$log" ]; then
  echo "check_no_secrets: cannot read $log (run ctest first)" >&2
  exit 2
fi
leaks=$(awk -v marker="$marker" '
  /^[0-9]+\/[0-9]+ Test: / { sub(/^[0-9]+\/[0-9]+ Test: /, ""); test = $0; next }
  index($0, marker) && !(test in seen) { seen[test] = 1; print "  " (test == "" ? "(before the first test)" : test) }
' "$log")
if [ -n "$leaks" ]; then
  echo "check_no_secrets: a secret canary appears in the captured output of:"
  echo "$leaks"
  exit 1
fi
