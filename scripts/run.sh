#!/usr/bin/env bash
# Installs what is missing, builds, and runs the helper once.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/build.sh build "" BrimlowHelper resource_bundle
build/BrimlowHelper "$@" || status=$?
exit "${status:-0}"
