#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# Builds the Debian package twice from the same sources in two different directories, one
# build tree inside its source tree and one beside it, under different umasks, and requires
# two byte-identical files: every time stamp the commit's, no build path in what is packed.
# Usage: reproducible_test.sh SOURCE_DIR [CMAKE_ARGUMENT ...]
set -euo pipefail
source_dir=$1
shift
work=$(mktemp -d)
# KEEP=1 leaves the two builds in place to look at.
trap '[ -n "${KEEP:-}" ] || rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

# The time of the commit, as whatever builds the packages sets it.
if epoch=$(git -C "$source_dir" log -1 --format=%ct 2>/dev/null); then
    export SOURCE_DATE_EPOCH=$epoch
else
    unset SOURCE_DATE_EPOCH
fi

# The files git knows of, as they are in the work tree.
copy_sources() {
    mkdir -p "$1"
    (cd "$source_dir" && git ls-files -z --cached --others --exclude-standard |
        while IFS= read -r -d '' file; do [ -e "$file" ] && printf '%s\0' "$file"; done |
        tar --null -T - -cf -) | tar -xf - -C "$1"
}

# build NAME SOURCE BUILD UMASK: configures, builds and packs, leaving $work/NAME.deb.
build() {
    local name=$1 src=$2 tree=$3
    (
        umask "$4"
        copy_sources "$src"
        cmake -S "$src" -B "$tree" -DKESTROVANE_TESTS=OFF "$@" >"$work/$name.log" 2>&1
        cmake --build "$tree" -j2 >>"$work/$name.log" 2>&1
        cpack --config "$tree/CPackConfig.cmake" -B "$tree/packages" >>"$work/$name.log" 2>&1
    ) || { cat "$work/$name.log" >&2; fail "build $name failed"; }
    cp "$tree"/packages/*.deb "$work/$name.deb"
}
extra=("$@")
set --
build first "$work/a/kestrovane-install" "$work/a/kestrovane-install/build" 022 "${extra[@]}"
build second "$work/second-checkout/src" "$work/second-checkout/out/packages-build" 077 \
    "${extra[@]}"

if ! cmp "$work/first.deb" "$work/second.deb"; then
    for name in first second; do
        dpkg-deb --fsys-tarfile "$work/$name.deb" | tar -tv --full-time >"$work/$name.list"
    done
    diff "$work/first.list" "$work/second.list" >&2 || true
    fail "the two packages differ"
fi

# Every member's time stamp is the commit's.
if [ -n "${SOURCE_DATE_EPOCH:-}" ]; then
    stamp=$(TZ=UTC date -d "@$SOURCE_DATE_EPOCH" '+%Y-%m-%d %H:%M:%S')
    TZ=UTC dpkg-deb --fsys-tarfile "$work/first.deb" | TZ=UTC tar -tv --full-time |
        awk -v stamp="$stamp" '$4 " " $5 != stamp { print; bad = 1 } END { exit bad }' ||
        fail "members not stamped $stamp"
fi
# No path of either build is in what was packed.
dpkg-deb -x "$work/first.deb" "$work/unpacked"
if grep -rla -e "$work/a" -e "$work/second-checkout" "$work/unpacked" >&2; then
    fail "a build path is in the package"
fi
echo "ok: two builds give the same $(basename "$(ls "$work"/a/kestrovane-install/build/packages/*.deb)"):" \
    "$(sha256sum <"$work/first.deb" | cut -d' ' -f1)"
