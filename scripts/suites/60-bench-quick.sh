#!/usr/bin/env bash
# Every benchmark once, a few iterations, so that none rots; nothing is asserted about speed.
set -euo pipefail
cd "$(dirname "$0")/../.."
bash scripts/bench.sh --quick
