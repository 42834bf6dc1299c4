#!/bin/sh
# SPDX-License-Identifier: GPL-2.0-or-later
# Holds the Depends line that the cross build's package states in step with the binaries:
# it must be what dpkg-shlibdeps says for the host's binaries, and the target's binaries must
# link the same libraries and need no newer symbol version of any of them than the host's.
# Usage: target_depends_test.sh DEPENDS HOST_BIN_DIR [TARGET_BIN_DIR]
set -eu
depends=$1 host=$2 target=${3:-}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
tools="kestrovane-install kestrovane-inspect"

mkdir -p "$work/debian"
printf 'Source: kestrovane-install\n\nPackage: kestrovane-install\nArchitecture: any\n' \
    >"$work/debian/control"
for tool in $tools; do
    [ -x "$host/$tool" ] || fail "no $host/$tool"
    cp "$host/$tool" "$work/"
done
got=$(cd "$work" && dpkg-shlibdeps -O $tools 2>/dev/null | sed -n 's/^shlibs:Depends=//p')
[ "$got" = "$depends" ] ||
    fail "dpkg-shlibdeps says '$got'; cmake/package.cmake states '$depends' for the target"
echo "ok: dpkg-shlibdeps gives the stated Depends: $depends"

if [ -z "$target" ]; then
    [ -z "${KESTROVANE_REQUIRE_TARGET:-}" ] || fail "no target build to compare with"
    echo "skipped: no target build to compare with"
    exit 77
fi

# The packages that hold the libraries a binary names, one a line, sorted: the host's own
# packages for a host binary, and for a target binary the cross packages under the names of the
# target's own (libc6-powerpc-cross is PowerPC's libc6). Which libraries of a package a binary
# names differs between architectures: libc6 holds the dynamic loader (ld-linux-x86-64.so.2,
# ld.so.1), libm and libc, and PowerPC's libstdc++ takes functions of libm that amd64's does not.
host_arch=$(dpkg --print-architecture)
packages_of() {
    readelf -d "$1" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | while read -r lib; do
        held_by=$(dpkg -S "*/$lib" 2>/dev/null | sed 's/: .*//' | tr ',' '\n' | sed 's/^ *//' |
            if [ "$2" = host ]; then
                sed -n "s/:$host_arch\$//p"
            else
                sed -nE 's/-[a-z0-9]+-cross$//p'
            fi)
        echo "${held_by:-(no package holds $lib)}"
    done | sort -u
}
# The newest version the binary needs of each family of symbol versions (GLIBC_, GLIBCXX_,
# CXXABI_, GCC_), one "family version" a line. Each architecture has its own oldest glibc
# version, so only the newest of each family says what a library package must provide.
newest_versions() {
    objdump -T "$1" | grep -oE '\((GLIBC|GLIBCXX|CXXABI|GCC)_[0-9.]+\)' | tr -d '()' |
        sed 's/_/ /' | sort -k1,1 -k2,2V | awk '{ last[$1] = $2 } END { for (f in last) print f, last[f] }' |
        sort
}
for tool in $tools; do
    [ -x "$target/$tool" ] || fail "no $target/$tool"
    packages_of "$host/$tool" host >"$work/host-needed"
    packages_of "$target/$tool" target >"$work/target-needed"
    [ -s "$work/host-needed" ] || fail "$tool names no library of a package"
    cmp -s "$work/host-needed" "$work/target-needed" ||
        fail "$tool links libraries of $(tr '\n' ' ' <"$work/target-needed")on the target," \
            "of $(tr '\n' ' ' <"$work/host-needed")on the host"
    newest_versions "$host/$tool" >"$work/host-versions"
    newest_versions "$target/$tool" >"$work/target-versions"
    cmp -s "$work/host-versions" "$work/target-versions" ||
        fail "$tool needs $(tr '\n' ' ' <"$work/target-versions") on the target," \
            "$(tr '\n' ' ' <"$work/host-versions") on the host"
done
echo "ok: the target's binaries link libraries of $(tr '\n' ' ' <"$work/host-needed")at the same versions"
