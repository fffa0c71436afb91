#!/usr/bin/env bash
# Builds the library and runs the example host program on a new index.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$(nproc 2>/dev/null || echo 2)" --target karvo_example
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
./build/examples/karvo_example "$out/example.idx"
