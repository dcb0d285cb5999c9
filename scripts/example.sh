#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the library (Release) and runs the example host.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh build-essential cmake
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DVARNAK_BUILD_TESTS=OFF
cmake --build build -j"$(nproc)"
for e in example_host phonebook transactions range_scan; do ./build/examples/$e; done
