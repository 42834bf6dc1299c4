#!/bin/sh
# Packs a build tree as a Debian package, unpacks it into a staging root and checks what a
# user gets: each tool in usr/sbin, built for the package's architecture and running, and its
# man page, which must render without a single warning.
# Usage: package_test.sh CPACK BUILD_DIR DEB_ARCH [EMULATOR ...]
set -eu
cpack=$1 build_dir=$2 arch=$3
shift 3
emulator="$*" # the words that run a binary of the package's architecture here, if any
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

"$cpack" --config "$build_dir/CPackConfig.cmake" -B "$work/out" >/dev/null
deb=$(ls "$work"/out/*.deb)
[ "$(dpkg-deb -f "$deb" Package)" = kestrovane-install ] || fail "package name"
[ "$(dpkg-deb -f "$deb" Architecture)" = "$arch" ] || fail "architecture is not $arch"

dpkg-deb -x "$deb" "$work/root"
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
    page=$work/root/usr/share/man/man8/$tool.8
    [ -x "$bin" ] || fail "no executable usr/sbin/$tool"
    [ -f "$page" ] || fail "no man page usr/share/man/man8/$tool.8"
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
check_tool kestrovane-inspect 0 stdout "Usage: kestrovane-inspect [DEVICE]" DIAGNOSTICS --help
echo "ok: $(basename "$deb")"
