#!/usr/bin/env bash
# Prepares the real test peers that are not plain package installs, under BUILD/peers:
# Exim runs from its unpacked package (it conflicts with Postfix as an installed package), and
# its binary looks up the Debian-exim user at start. Idempotent; run as root by `make deps`.
set -euo pipefail
BUILD=${1:-build}
PEERS="$BUILD/peers"

if ! getent passwd Debian-exim >/dev/null; then
  adduser --system --group --quiet --allow-bad-names --no-create-home --home /var/spool/exim4 Debian-exim
fi

EXIM="$PEERS/exim"
if [ ! -x "$EXIM/root/usr/sbin/exim4" ]; then
  rm -rf "$EXIM"
  mkdir -p "$EXIM"
  (
    cd "$EXIM"
    apt-get download exim4-daemon-light 2>/dev/null || { apt-get update -qq && apt-get download exim4-daemon-light; }
    dpkg-deb -x exim4-daemon-light_*.deb root
  )
fi

# rspamd keeps its compiled hyperscan databases here between runs.
mkdir -p "$PEERS/rspamd-hs"
if getent passwd _rspamd >/dev/null; then chown _rspamd:_rspamd "$PEERS/rspamd-hs"; fi
