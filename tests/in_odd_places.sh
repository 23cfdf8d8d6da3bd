#!/bin/sh
# in_odd_places.sh SUITE TMPDIR: runs the acceptance suite SUITE (built
# against a zib whose path is odd too) with TMPDIR set to a fresh directory
# whose path holds a non-ASCII letter, spaces, quotes and a %. Every live case
# must pass, and nothing may be left in that directory.
set -u
suite=$1
tmp=$2
rm -rf "$tmp" && mkdir -p "$tmp" || exit 1
out=$(TMPDIR=$tmp "$suite" 2>&1)
status=$?
printf '%s\n' "$out"
left=$(ls -A "$tmp")
rm -rf "$tmp"
if [ "$status" -ne 0 ]; then
  echo "the suite exited $status from TMPDIR=$tmp"
  exit 1
fi
case $out in
  *"[  PASSED  ] 5 tests."*) ;;
  *) echo "the five live cases did not all pass"; exit 1 ;;
esac
if [ -n "$left" ]; then
  echo "left in TMPDIR: $left"
  exit 1
fi
echo "all live cases passed from odd places"
