#!/usr/bin/env bash
# Kills processes at random moments of XML exports, registry exports and shared logging, and
# lets exports hit a full disk (a file-size limit, and as root also a small tmpfs), in a release
# build, outside CI. Usage: scripts/fault-campaign.sh [rounds per kind, default 200]
set -euo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/reliability-env.sh"
full="$runtime/full-disk"
mkdir -p "$full"
# Room for one exported setting of the test (about 450 kB) but not for a second one beside it.
if [ "$(id -u)" = 0 ] && mount -t tmpfs -o size=700k tmpfs "$full" 2>/dev/null; then
  trap 'umount "$full"' EXIT
  export QXPROP_FULL_DISK_DIR="$full"
else
  echo "no tmpfs could be mounted: the full disk is only a file-size limit"
fi
QXPROP_FAULT_ROUNDS=${1:-200} run_tests --gtest_filter='FaultCampaign.*'
