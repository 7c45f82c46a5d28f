#!/usr/bin/env bash
# Prepares the mail servers the tests deliver to, under BUILD/peers, each run from its unpacked
# package: installed as a package, either would replace the mail server the host already has
# (every such package conflicts with every other). The unpacked programs look up their own
# system users at start, which the package scripts would have made. Idempotent; run as root by
# `make test`.
set -euo pipefail
BUILD=${1:-build}
PEERS="$BUILD/peers"

# unpack NAME PACKAGE PROGRAM: PACKAGE's files under PEERS/NAME/root, unless PROGRAM is there.
unpack() {
  local dir="$PEERS/$1" package=$2 program=$3
  [ -x "$dir/root/$program" ] && return 0
  rm -rf "$dir"
  mkdir -p "$dir"
  (
    cd "$dir"
    apt-get download "$package" 2>/dev/null || { apt-get update -qq && apt-get download "$package"; }
    dpkg-deb -x "$package"_*.deb root
  )
}

unpack exim exim4-daemon-light usr/sbin/exim4
if ! getent passwd Debian-exim >/dev/null; then
  adduser --system --group --quiet --allow-bad-names --no-create-home --home /var/spool/exim4 Debian-exim
fi

unpack postfix postfix usr/sbin/postfix
if ! getent group postdrop >/dev/null; then addgroup --system --quiet postdrop; fi
if ! getent passwd postfix >/dev/null; then
  adduser --system --group --quiet --no-create-home --home /var/spool/postfix postfix
fi

# rspamd keeps its compiled hyperscan databases here between runs.
mkdir -p "$PEERS/rspamd-hs"
if getent passwd _rspamd >/dev/null; then chown _rspamd:_rspamd "$PEERS/rspamd-hs"; fi
