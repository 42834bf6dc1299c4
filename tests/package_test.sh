#!/bin/sh
# SPDX-License-Identifier: GPL-2.0-or-later
# Packs a build tree as a Debian package, unpacks it into a staging root and checks what a
# user gets: each tool in usr/sbin, built for the package's architecture and running, and its
# man page, compressed as Debian wants it, which must render without a single warning; the
# copyright file and the changelog of this version; a Depends line that names the
# libraries the binaries link; the bash completion under both tools' names; and binaries
# hardened as Debian hardens its own, which lintian finds nothing to say about.
# Usage: package_test.sh CPACK BUILD_DIR DEB_ARCH DEPENDS HARDENING [EMULATOR ...]
# DEPENDS is the Depends line the package must have, or "shlibdeps" for the one that
# dpkg-shlibdeps works out for its binaries. HARDENING is "hardened", or "plain" for a
# build left without the hardening (a sanitizer build).
set -eu
cpack=$1 build_dir=$2 arch=$3 depends=$4 hardening=$5
shift 5
emulator="$*" # the words that run a binary of the package's architecture here, if any
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

"$cpack" --config "$build_dir/CPackConfig.cmake" -B "$work/out" >/dev/null
deb=$(ls "$work"/out/*.deb)
[ "$(dpkg-deb -f "$deb" Package)" = kestrovane-install ] || fail "package name"
[ "$(dpkg-deb -f "$deb" Architecture)" = "$arch" ] || fail "architecture is not $arch"

dpkg-deb -x "$deb" "$work/root"
version=$(dpkg-deb -f "$deb" Version)
doc=$work/root/usr/share/doc/kestrovane-install

# A gzip file made with -9n: no file name (flag bit 3) and no time stamp (bytes 4 to 7) in its
# header, and the marker of the slowest, best compression (byte 8 is 2).
check_gzip_9n() {
    header=$(od -An -tu1 -N9 "$1" | tr -s ' ' | sed 's/^ //')
    set -- "$1" $header
    [ "$2 $3 $4" = "31 139 8" ] || fail "$1 is not gzip"
    [ $(($5 & 8)) -eq 0 ] || fail "$1 keeps a file name"
    [ "$6 $7 $8 $9" = "0 0 0 0" ] || fail "$1 keeps a time stamp"
    shift 9
    [ "$1" -eq 2 ] || fail "compressed without -9"
}

[ -f "$doc/copyright" ] || fail "no usr/share/doc/kestrovane-install/copyright"
head -n 1 "$doc/copyright" |
    grep -qx 'Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' ||
    fail "copyright is not in the machine-readable format"
grep -qx 'License: GPL-2+' "$doc/copyright" || fail "copyright does not say GPL-2+"
grep -q '/usr/share/common-licenses/GPL-2' "$doc/copyright" ||
    fail "copyright does not point at the common licence"
[ -f "$doc/changelog.gz" ] || fail "no usr/share/doc/kestrovane-install/changelog.gz"
check_gzip_9n "$doc/changelog.gz"
gzip -dc "$doc/changelog.gz" >"$work/changelog"
[ "$(dpkg-parsechangelog -l "$work/changelog" -S Version)" = "$version" ] ||
    fail "the changelog's latest entry is not version $version"

# The Depends line against the libraries the binaries really link.
dpkg-deb -f "$deb" Depends >"$work/depends"
if [ "$depends" = shlibdeps ]; then
    mkdir -p "$work/shlibdeps/debian"
    printf 'Source: kestrovane-install\n\nPackage: kestrovane-install\nArchitecture: any\n' \
        >"$work/shlibdeps/debian/control"
    (cd "$work/shlibdeps" && dpkg-shlibdeps -O "$work/root/usr/sbin/"* 2>/dev/null) |
        sed -n 's/^shlibs:Depends=//p' >"$work/want-depends"
else
    echo "$depends" >"$work/want-depends"
fi
[ -s "$work/want-depends" ] || fail "no Depends line to compare with"
cmp -s "$work/depends" "$work/want-depends" ||
    fail "Depends is '$(cat "$work/depends")', expected '$(cat "$work/want-depends")'"
case $arch in
    powerpc) want='ELF 32-bit MSB .*PowerPC' ;;
    amd64) want='ELF 64-bit LSB .*x86-64' ;;
    *) want='ELF' ;;
esac

# Checks one tool of the package: binary, its type, a run of it with the given arguments
# (which must end with the given status and print the given first line on the given
# stream), and its man page.
check_tool() {
    tool=$1 status_wanted=$2 stream=$3 first_line=$4 sections=$5
    shift 5
    bin=$work/root/usr/sbin/$tool
    [ -x "$bin" ] || fail "no executable usr/sbin/$tool"
    [ -f "$work/root/usr/share/man/man8/$tool.8.gz" ] ||
        fail "no man page usr/share/man/man8/$tool.8.gz"
    check_gzip_9n "$work/root/usr/share/man/man8/$tool.8.gz"
    page=$work/$tool.8
    gzip -dc "$work/root/usr/share/man/man8/$tool.8.gz" >"$page"
    file -b "$bin" | grep -Eq "$want" || fail "$tool is not $want: $(file -b "$bin")"

    status=0
    $emulator "$bin" "$@" >"$work/stdout" 2>"$work/stderr" || status=$?
    [ "$status" -eq "$status_wanted" ] || fail "$tool $* ended with $status"
    other=stderr
    [ "$stream" = stderr ] && other=stdout
    [ "$(head -n 1 "$work/$stream")" = "$first_line" ] ||
        fail "$tool $* printed on $stream: $(cat "$work/$stream")"
    [ ! -s "$work/$other" ] || fail "$tool $* printed on $other: $(cat "$work/$other")"

    # The page has the sections a reader looks for and renders cleanly.
    for section in NAME SYNOPSIS DESCRIPTION 'EXIT STATUS' FILES EXAMPLES $sections; do
        grep -q "^\.SH $section\$" "$page" || fail "$tool.8 lacks section $section"
    done
    LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l -Tutf8 "$page" >"$work/rendered" 2>"$work/warnings"
    [ ! -s "$work/warnings" ] || fail "man reports on $tool.8: $(cat "$work/warnings")"
    # Rendered text carries bold and italics as overstrikes or escapes; drop them first.
    sed 's/\x1b\[[0-9;]*m//g; s/.\x08//g' "$work/rendered" | grep -q '/dev/sda' ||
        fail "$tool.8 does not name /dev/sda"
    groff -ww -z -man "$page" 2>"$work/warnings"
    [ ! -s "$work/warnings" ] || fail "groff reports on $tool.8: $(cat "$work/warnings")"
}

# The installer with no argument prints its usage and ends with 255; the inspector's --help
# prints its own and ends with 0. Neither touches a device.
check_tool kestrovane-install 255 stderr \
    "kestrovane-install: Usage: $work/root/usr/sbin/kestrovane-install /path/to/Kestrovane!" \
    MESSAGES
check_tool kestrovane-inspect 0 stdout "Usage: kestrovane-inspect [--json] [DEVICE]" DIAGNOSTICS --help
# The inspector names the version of the package it came in.
check_tool kestrovane-inspect 0 stdout "kestrovane-inspect (kestrovane-install) $version" DIAGNOSTICS \
    --version

# The bash completion, where bash-completion looks for each command's file, loads in a bash
# without that package and completes the command it was loaded for. The installer's name is
# a link to the inspector's file, which serves both.
completions=$work/root/usr/share/bash-completion/completions
[ -f "$completions/kestrovane-inspect" ] ||
    fail "no usr/share/bash-completion/completions/kestrovane-inspect"
[ "$(readlink "$completions/kestrovane-install")" = kestrovane-inspect ] ||
    fail "usr/share/bash-completion/completions/kestrovane-install is not a link to kestrovane-inspect"
for tool in kestrovane-inspect kestrovane-install; do
    bash -c '. "$1" && complete -p "$2"' sh "$completions/$tool" "$tool" >/dev/null ||
        fail "the completion file $tool registers no completion for $tool"
done

# Hardening: position-independent executables, relocations read-only and bound at load time,
# fortified libc calls, the stack protector, and no .comment; then lintian's own checks of
# the same, which must name nothing.
if [ "$hardening" = hardened ]; then
    for tool in kestrovane-install kestrovane-inspect; do
        bin=$work/root/usr/sbin/$tool
        readelf -hW "$bin" | grep -Eq '^ *Type: +DYN ' || fail "$tool is not a PIE"
        readelf -dW "$bin" | grep -Eq '\((FLAGS|FLAGS_1)\) .*\b(BIND_NOW|NOW)\b' ||
            fail "$tool is not linked with -z now"
        readelf -lW "$bin" | grep -Eq '^ *GNU_RELRO ' || fail "$tool has no read-only relocations"
        readelf --dyn-syms -W "$bin" >"$work/symbols"
        grep -Eq ' UND __[a-z0-9_]+_chk(@|$)' "$work/symbols" ||
            fail "$tool calls no fortified libc function"
        grep -Eq ' UND __stack_chk_fail(@|$)' "$work/symbols" ||
            fail "$tool is not built with the stack protector"
        if readelf -SW "$bin" | grep -Fq ' .comment '; then fail "$tool keeps .comment"; fi
    done
    lintian --tags hardening-no-bindnow,hardening-no-fortify-functions,hardening-no-pie,hardening-no-relro,binary-has-unneeded-section \
        --display-info --pedantic "$deb" 2>&1 | grep -v '^running with root privileges' >"$work/lintian" || true
    [ ! -s "$work/lintian" ] || fail "lintian: $(cat "$work/lintian")"
fi
echo "ok: $(basename "$deb")"
