#!/usr/bin/env bash
# The API tests program runs only the cases of the files a test names, and refuses a run that
# would select nothing: a file named wrongly must fail its test, not pass with no case run.
#   selection_check.sh PATH/korvani_api_tests
# Only case lists are asked for: no server starts.
set -uo pipefail
program="$1"
failed=0
fail() { echo "FAIL: $*"; failed=1; }

# The cases of a listing as Suite.Case lines.
cases() { awk '/^[^ ]/ { suite = $1 } /^  / { print suite $1 }'; }

out="$("$program" 2>&1)"; rc=$?
[ "$rc" = 2 ] || fail "without --files: exit $rc, expected 2"
grep -q "usage: korvani_api_tests --files=" <<<"$out" || fail "without --files: no usage text"
grep -q "auth_test.cpp" <<<"$out" || fail "without --files: the files are not listed"

out="$("$program" --files=no_such_test.cpp 2>&1)"; rc=$?
[ "$rc" = 1 ] || fail "an unknown file: exit $rc, expected 1"
grep -q "no case of this program is defined in a file named no_such_test.cpp" <<<"$out" ||
  fail "an unknown file: no message naming it"

out="$("$program" --files= 2>&1)"; rc=$?
[ "$rc" = 2 ] || fail "an empty --files: exit $rc, expected 2"

out="$("$program" --files=auth_test.cpp --no-such-flag 2>&1)"; rc=$?
[ "$rc" = 2 ] || fail "an unknown argument: exit $rc, expected 2"

# A name must be a whole file name: "test.cpp" is the end of every file's name, not a file.
out="$("$program" --files=test.cpp 2>&1)"; rc=$?
[ "$rc" = 1 ] || fail "a part of a name: exit $rc, expected 1"

all="$("$program" --gtest_list_tests | cases | sort)"
auth="$("$program" --files=auth_test.cpp --gtest_list_tests | cases | sort)"
sale_edits="$("$program" --files=sale_edits_test.cpp --gtest_list_tests | cases | sort)"
quotations="$("$program" --files=quotations_test.cpp --gtest_list_tests | cases | sort)"
both="$("$program" --files=sale_edits_test.cpp,quotations_test.cpp --gtest_list_tests | cases | sort)"
[ -n "$auth" ] && [ -n "$sale_edits" ] && [ -n "$quotations" ] || fail "a file lists no case"
[ "$(wc -l <<<"$all")" -gt "$(wc -l <<<"$auth")" ] || fail "one file lists as many cases as the whole program"
[ -z "$(comm -23 <(echo "$auth") <(echo "$all"))" ] || fail "auth_test.cpp lists cases the program does not have"
[ -z "$(comm -12 <(echo "$auth") <(echo "$sale_edits"))" ] || fail "two files list the same case"
[ "$both" = "$(sort <<<"$sale_edits"$'\n'"$quotations")" ] || fail "two files together do not list both files' cases"

# The caller's filter narrows the file's cases and never adds another file's.
some="$("$program" --files=auth_test.cpp --gtest_filter='*Refresh*' --gtest_list_tests | cases | sort)"
[ -n "$some" ] || fail "the filter left no case of auth_test.cpp"
[ "$(wc -l <<<"$some")" -lt "$(wc -l <<<"$auth")" ] || fail "the filter did not narrow auth_test.cpp's cases"
[ -z "$(comm -23 <(echo "$some") <(echo "$auth"))" ] || fail "the filter added cases of other files"
none="$("$program" --files=auth_test.cpp --gtest_filter="$(head -1 <<<"$sale_edits")" --gtest_list_tests | cases)"
[ -z "$none" ] || fail "a filter naming another file's case ran it: $none"

exit "$failed"
