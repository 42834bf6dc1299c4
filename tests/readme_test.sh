#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# The README's recipes, run exactly as printed, and its package list held to the scripts'.
# Usage: readme_test.sh packages SOURCE_DIR
#        readme_test.sh recipes SOURCE_DIR BUILD_DIR   (needs root; skipped (77) without)
# "recipes" runs the three blocks of "Another disk, a disk image, and the way back" with this
# build's tools first in PATH, each in a private mount namespace whose /dev holds only the
# disks it names, or (the disk-image recipe, which makes its own) in a scratch directory.
set -uo pipefail
mode=$1
source_dir=$2
readme=$source_dir/README.md

fail() {
    echo "FAIL: $*" >&2
    exit 1
}

# The lines of the fenced ```sh blocks of a README section, each block ended by a line "@@".
section_blocks() {
    awk -v heading="$1" '
        /^## / { inside = ($0 == heading) }
        inside && /^```sh$/ { in_block = 1; next }
        inside && in_block && /^```$/ { in_block = 0; print "@@"; next }
        inside && in_block { print }' "$readme"
}

# Block N (from 1) of a section.
block() {
    section_blocks "$1" | awk -v want="$2" '$0 == "@@" { n++; next } n + 1 == want { print }'
}

if [ "$mode" = packages ]; then
    # shellcheck source=../scripts/lib/common.sh
    . "$source_dir/scripts/lib/common.sh"
    printed=$(block "## Installing" 1 | sed -n 's/^apt-get install //p')
    [ -n "$printed" ] || fail "the README's Installing section prints no apt-get install line"
    [ "$printed" = "${CROSS_BUILD_PACKAGES[*]}" ] ||
        fail "the README installs '$printed' for the cross build, scripts/lib/common.sh" \
            "'${CROSS_BUILD_PACKAGES[*]}'"
    exit 0
fi

build_dir=$3
if [ "$(id -u)" -ne 0 ] || ! unshare -m true 2>/dev/null; then
    echo "the README's recipes need root and private mount namespaces" >&2
    [ -n "${KESTROVANE_REQUIRE_E2E:-}" ] && exit 1
    exit 77
fi
section="## Another disk, a disk image, and the way back"
other_disk=$(block "$section" 1)
disk_image=$(block "$section" 2)
way_back=$(block "$section" 3)
[ -n "$other_disk" ] && [ -n "$disk_image" ] && [ -n "$way_back" ] ||
    fail "the README's section '$section' does not print three recipes"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work" || exit 1

# An RDB disk as GNU parted makes it, with two partitions.
make_disk() {
    truncate -s 16M "$1" && parted -s "$1" mklabel amiga mkpart primary 1MiB 8MiB \
        mkpart primary 8MiB 15MiB 2>/dev/null || fail "parted cannot make $1"
}

# Runs shell text in the scratch directory with the tools in PATH, in a private mount
# namespace whose /dev holds sda and sdb bound to the two files given.
with_disks() {
    unshare -m sh -c '
        mount -t tmpfs -o size=1m,mode=0755 kestrovane-readme /dev &&
        touch /dev/sda /dev/sdb && mount --bind "$0" /dev/sda && mount --bind "$1" /dev/sdb ||
            exit 99
        PATH=$2:$PATH exec sh -e -c "$3"' "$1" "$2" "$build_dir" "$3"
}

verify_on() {
    "$build_dir/kestrovane-inspect" --verify "$1" "$2"
}

{ printf 'new image\n'; head -c 7000 /dev/urandom; } >new.slb

echo "== another RDB disk: /dev/sdb, with an RDB disk as /dev/sda beside it"
make_disk sda.img
make_disk sdb.img
sda_before=$(sha256sum <sda.img)
output=$(with_disks sda.img sdb.img "$other_disk" 2>&1) || fail "the recipe ended with status $?:
$output"
echo "$output"
grep -qx 'Plan           kestrovane-install new.slb, on /dev/sdb' <<<"$output" &&
    grep -qx 'It would       install' <<<"$output" ||
    fail "the plan does not show an install onto /dev/sdb"
[ "$(sha256sum <sda.img)" = "$sda_before" ] || fail "the recipe changed /dev/sda"
verify_on new.slb sdb.img || fail "/dev/sdb does not hold new.slb"

echo "== a disk-image file"
make_disk disk.img
output=$(PATH=$build_dir:$PATH sh -e -c "$disk_image" 2>&1) ||
    fail "the recipe ended with status $?:
$output"
echo "$output"
verify_on new.slb disk.img || fail "disk.img does not hold new.slb"

echo "== the way back, from an image of 12001 bytes whose last byte is 133"
make_disk old.img
{ head -c 12000 /dev/urandom; printf '\205'; } >original.slb
with_disks old.img sda.img "kestrovane-install $work/original.slb" || fail "original.slb does not install"
output=$(with_disks old.img sda.img "$way_back" 2>&1) || fail "the recipe ended with status $?:
$output"
echo "$output"
head -c 12000 original.slb | cmp - old.slb || fail "old.slb is not the original's 3000 longwords"
# The original itself differs from the chain in its byte past the last longword, and only there.
difference=$(verify_on original.slb old.img)
status=$?
echo "$difference"
[ "$status" -eq 1 ] || fail "--verify of the original ended with status $status, not 1"
grep -qE '(: |^  )byte [0-9]+ is 0, expected 133 \(byte 12000 of the image\)$' <<<"$difference" ||
    fail "--verify of the original does not name its last byte"
echo "every recipe ran as printed"
