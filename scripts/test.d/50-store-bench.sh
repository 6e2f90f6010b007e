#!/usr/bin/env bash
# Store benchmark as a smoke test: fails when state.json differs from Python's
# json.dump for ASCII paths or does not load back as written. Its timings are
# printed, not checked.
set -euo pipefail
cd "$(dirname "$0")/../.."
bench/store
