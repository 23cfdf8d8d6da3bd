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
  printf 'the suite exited %s from TMPDIR=%s\n' "$status" "$tmp"
  exit 1
fi
case $out in
  *"[  FAILED  ]"*) echo "not every live case passed"; exit 1 ;;
  *"[  PASSED  ]"*) ;;
  *) echo "no case passed"; exit 1 ;;
esac
if [ -n "$left" ]; then
  printf 'left in TMPDIR: %s\n' "$left"
  exit 1
fi
echo "all live cases passed from odd places"
