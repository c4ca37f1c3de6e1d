#!/usr/bin/env bash
# Sixteen threads on one tree, with callbacks calling back into the library, in a release build,
# outside CI; prints the operations per second. Usage: scripts/load-test.sh [seconds, default 60]
set -euo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/reliability-env.sh"
QXPROP_LOAD_SECONDS=${1:-60} run_tests --gtest_filter='LoadConcurrency.*'
