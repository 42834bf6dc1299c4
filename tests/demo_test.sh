#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# scripts/demo with this build's tools: it must end with status 0, which it does only when
# every plan it shows foresaw the install that followed it. Needs root; skipped (77) without.
# Usage: demo_test.sh SOURCE_DIR BUILD_DIR
set -uo pipefail
source_dir=$1
build_dir=$2
if [ "$(id -u)" -ne 0 ] || ! unshare -m true 2>/dev/null; then
    echo "the demo needs root and private mount namespaces" >&2
    [ -n "${KESTROVANE_REQUIRE_E2E:-}" ] && exit 1
    exit 77
fi
output=$(KESTROVANE_DEMO_BUILD=$build_dir "$source_dir/scripts/demo" 2>&1)
status=$?
echo "$output"
if [ "$status" -ne 0 ]; then
    echo "FAIL: the demo ended with status $status" >&2
    exit 1
fi
agreed=$(grep -c '^(the plan foresaw the install'"'"'s outcome)$' <<<"$output")
if [ "$agreed" -ne 3 ]; then
    echo "FAIL: $agreed of the demo's three plans were checked against their installs" >&2
    exit 1
fi
