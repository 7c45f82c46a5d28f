#!/bin/sh
# The save route against the disk's physical bound, in one run on one file system: for 1, 8 and
# 32 keep-alive clients, the service built before a change (BEFORE), the one built here, and the
# fsync probe in its modes "full" and "nodir" at 8 threads, interleaved so that all of them see
# the same load; then the peak RSS of each service while one 500 MiB message streams in. The
# load average is printed before each run.
#
#   bench/save_route.sh BUILD_DIR BEFORE_BINARY [SECONDS] [PROBE_SOURCE]
# PROBE_SOURCE defaults to save-fsync-probe.c of the shared perf folder beside the checkout.
set -eu
build=$1
before=$2
secs=${3:-20}
probe_src=${4:-$(dirname "$0")/../../shared/perf/save-fsync-probe.c}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cc -O2 -o "$work/fsprobe" "$probe_src" -lpthread

load() { echo "load $(cut -d' ' -f1-3 /proc/loadavg)"; }
probe() {
    d=$(mktemp -d)
    load
    "$work/fsprobe" "$d" "$1" 8 "$secs"
    rm -rf "$d"
}
for clients in 1 8 32; do
    load; echo "before clients=$clients"
    "$build/bench/bench_email_post" "$secs" "$clients" --binary "$before" | grep RESULT
    load; echo "after clients=$clients"
    "$build/bench/bench_email_post" "$secs" "$clients" | grep RESULT
    probe full
    probe nodir
done
for which in before after; do
    load; echo "$which: one 500 MiB message"
    if [ "$which" = before ]; then bin=$before; else bin=$build/ve-quarantine; fi
    "$build/bench/bench_email_post" 1 1 --binary "$bin" --large 500 | grep RESULT
done
