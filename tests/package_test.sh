#!/bin/sh
# Packs a build tree as a Debian package, unpacks it into a staging root and checks what a
# user gets: the binary in usr/sbin, built for the package's architecture and running, and a
# man page that renders without a single warning.
# Usage: package_test.sh CPACK BUILD_DIR DEB_ARCH [EMULATOR ...]
set -eu
cpack=$1 build_dir=$2 arch=$3
shift 3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

"$cpack" --config "$build_dir/CPackConfig.cmake" -B "$work/out" >/dev/null
deb=$(ls "$work"/out/*.deb)
[ "$(dpkg-deb -f "$deb" Package)" = kestrovane-install ] || fail "package name"
[ "$(dpkg-deb -f "$deb" Architecture)" = "$arch" ] || fail "architecture is not $arch"

dpkg-deb -x "$deb" "$work/root"
bin=$work/root/usr/sbin/kestrovane-install
page=$work/root/usr/share/man/man8/kestrovane-install.8
[ -x "$bin" ] || fail "no executable usr/sbin/kestrovane-install"
[ -f "$page" ] || fail "no man page usr/share/man/man8/kestrovane-install.8"
case $arch in
    powerpc) want='ELF 32-bit MSB .*PowerPC' ;;
    amd64) want='ELF 64-bit LSB .*x86-64' ;;
    *) want='ELF' ;;
esac
file -b "$bin" | grep -Eq "$want" || fail "binary is not $want: $(file -b "$bin")"

# The packaged binary runs: with no argument it prints its usage and ends with 255.
status=0
"$@" "$bin" >"$work/stdout" 2>"$work/stderr" || status=$?
[ "$status" -eq 255 ] || fail "binary without argument ended with $status"
[ ! -s "$work/stdout" ] || fail "binary without argument printed on stdout"
printf 'kestrovane-install: Usage: %s /path/to/Kestrovane!\n' "$bin" | cmp -s - "$work/stderr" ||
    fail "usage line: $(cat "$work/stderr")"

# The page has the sections a reader looks for and renders cleanly.
for section in NAME SYNOPSIS DESCRIPTION MESSAGES 'EXIT STATUS' FILES EXAMPLES; do
    grep -q "^\.SH $section\$" "$page" || fail "man page lacks section $section"
done
LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l -Tutf8 "$page" >"$work/rendered" 2>"$work/warnings"
[ ! -s "$work/warnings" ] || fail "man reports: $(cat "$work/warnings")"
grep -q '/dev/sda' "$work/rendered" || fail "rendered page does not name /dev/sda"
groff -ww -z -man "$page" 2>"$work/warnings"
[ ! -s "$work/warnings" ] || fail "groff reports: $(cat "$work/warnings")"
echo "ok: $(basename "$deb")"
