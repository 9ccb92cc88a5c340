#!/usr/bin/env bash
# A program of many test files (korvani_api_tests, korvani_unit_tests) runs only the cases of the
# files a test names, and refuses a run that would select nothing: a file named wrongly must fail
# its test, not pass with no case run.
#   selection_check.sh PROGRAM FILE_A FILE_B FILTER [PROGRAM FILE_A FILE_B FILTER ...]
# FILE_A and FILE_B are two files of the program that one test may run together; FILTER is a
# --gtest_filter that keeps some but not all of FILE_A's cases. Only case lists are asked for:
# no server starts.
set -uo pipefail
failed=0

# The cases of a listing as Suite.Case lines.
cases() { awk '/^[^ ]/ { suite = $1 } /^  / { print suite $1 }'; }

check() {
  local program="$1" a="$2" b="$3" filter="$4" name out rc
  name="$(basename "$program")"
  fail() { echo "FAIL ($name): $*"; failed=1; }

  out="$("$program" 2>&1)"; rc=$?
  [ "$rc" = 2 ] || fail "without --files: exit $rc, expected 2"
  grep -q "usage: $name --files=" <<<"$out" || fail "without --files: no usage text"
  grep -q "$(basename "$a")" <<<"$out" || fail "without --files: the files are not listed"

  out="$("$program" --files=no_such_test.cpp 2>&1)"; rc=$?
  [ "$rc" = 1 ] || fail "an unknown file: exit $rc, expected 1"
  grep -q "no case of this program is defined in a file named no_such_test.cpp" <<<"$out" ||
    fail "an unknown file: no message naming it"

  out="$("$program" --files= 2>&1)"; rc=$?
  [ "$rc" = 2 ] || fail "an empty --files: exit $rc, expected 2"

  out="$("$program" --files="$a" --no-such-flag 2>&1)"; rc=$?
  [ "$rc" = 2 ] || fail "an unknown argument: exit $rc, expected 2"

  # A name must be a whole file name: "test.cpp" is the end of every file's name, not a file.
  out="$("$program" --files=test.cpp 2>&1)"; rc=$?
  [ "$rc" = 1 ] || fail "a part of a name: exit $rc, expected 1"

  local all one other both
  all="$("$program" --gtest_list_tests | cases | sort)"
  one="$("$program" --files="$a" --gtest_list_tests | cases | sort)"
  other="$("$program" --files="$b" --gtest_list_tests | cases | sort)"
  both="$("$program" --files="$a,$b" --gtest_list_tests | cases | sort)"
  [ -n "$one" ] && [ -n "$other" ] || fail "a file lists no case"
  [ "$(wc -l <<<"$all")" -gt "$(wc -l <<<"$one")" ] || fail "one file lists as many cases as the whole program"
  [ -z "$(comm -23 <(echo "$one") <(echo "$all"))" ] || fail "$a lists cases the program does not have"
  [ -z "$(comm -12 <(echo "$one") <(echo "$other"))" ] || fail "two files list the same case"
  [ "$both" = "$(sort <<<"$one"$'\n'"$other")" ] || fail "two files together do not list both files' cases"

  # The caller's filter narrows the file's cases and never adds another file's.
  local some none
  some="$("$program" --files="$a" --gtest_filter="$filter" --gtest_list_tests | cases | sort)"
  [ -n "$some" ] || fail "the filter left no case of $a"
  [ "$(wc -l <<<"$some")" -lt "$(wc -l <<<"$one")" ] || fail "the filter did not narrow $a's cases"
  [ -z "$(comm -23 <(echo "$some") <(echo "$one"))" ] || fail "the filter added cases of other files"
  none="$("$program" --files="$a" --gtest_filter="$(head -1 <<<"$other")" --gtest_list_tests | cases)"
  [ -z "$none" ] || fail "a filter naming another file's case ran it: $none"
}

[ $# -gt 0 ] && [ $(($# % 4)) = 0 ] || { echo "usage: $0 PROGRAM FILE_A FILE_B FILTER [...]"; exit 2; }
while [ $# -gt 0 ]; do
  check "$1" "$2" "$3" "$4"
  shift 4
done
exit "$failed"
