#!/usr/bin/env bash
# Runs the whole suite of a sanitizer build tree through CTest and fails on any report.
#   tests/sanitizers/run.sh asan|tsan <build tree> [jobs]
#
# Reports go to files under <tree>/sanitizer-reports (log_path), one per reporting process, so
# that a report from a child process (the service binary that a test starts, a helper it
# forks) is seen even when the test only looked at that child's output or exit status. A
# report that stops a test binary fails its test as well. Any report file fails the run, and
# each is printed.
set -euo pipefail
kind=$1
tree=$2
jobs=${3:-$(nproc)}
reports="$(cd "$tree" && pwd)/sanitizer-reports"
rm -rf "$reports"
mkdir -p "$reports"

case "$kind" in
  asan)
    export ASAN_OPTIONS="log_path=$reports/asan:halt_on_error=1${VQ_EXTRA_ASAN_OPTIONS:+:$VQ_EXTRA_ASAN_OPTIONS}"
    export UBSAN_OPTIONS="log_path=$reports/ubsan:halt_on_error=1:print_stacktrace=1"
    export LSAN_OPTIONS="log_path=$reports/lsan"
    ;;
  tsan)
    # allocator_release_to_os_interval_ms=0: freed memory goes back to the system at once, as
    # the C library gives back large blocks, for the tests that watch what the process holds.
    export TSAN_OPTIONS="log_path=$reports/tsan:halt_on_error=1:second_deadlock_stack=1:allocator_release_to_os_interval_ms=0${VQ_EXTRA_TSAN_OPTIONS:+:$VQ_EXTRA_TSAN_OPTIONS}"
    ;;
  *)
    echo "usage: $0 asan|tsan <build tree> [jobs]" >&2
    exit 2
    ;;
esac

# The sanitizers slow a process down several times over, so a test that bounds a wait or a
# size by what a normal build needs may miss it on a busy machine. The tests that do so under
# the whole suite's load (a log under steady readers, with or without commits beside, 200 connections timing out together) run
# alone after the others, and a failed test gets up to two more runs. A sanitizer report still
# fails the run, whatever the later runs do, since its file stays.
alone='^(CheckpointerTest\.ALogUnderSteadyCommitsAndReadersStartsOverInsteadOfGrowing|CheckpointerTest\.ARestartHoldsTheWritersConnectionWhileTheyCommitAndTheLogStartsOver|ConnLimits\.UnfinishedHeadsGiveTheirMemoryBackAfterTheHeadTimeout)$'
status=0
(cd "$tree" && ctest --output-on-failure --repeat until-pass:3 -j "$jobs" -E "$alone") || status=$?
(cd "$tree" && ctest --output-on-failure --repeat until-pass:3 -R "$alone") || status=$?

shopt -s nullglob
found=("$reports"/*)
if ((${#found[@]})); then
  echo "${kind}: ${#found[@]} sanitizer report(s):"
  for f in "${found[@]}"; do
    echo "==== $f"
    cat "$f"
  done
  status=1
fi
exit "$status"
