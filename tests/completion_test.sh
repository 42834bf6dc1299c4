#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# Loads the bash completion of kestrovane-inspect and kestrovane-install into a bash without
# the bash-completion package, and completes command lines as bash would hand them over:
# the words, the index of the one under the cursor, the line. Each case names the words
# bash must be offered; devices are told from images by /dev, where a disk's completion
# offers only block devices and directories.
# Usage: completion_test.sh COMPLETION_FILE
set -uo pipefail
file=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

# shellcheck source=/dev/null
. "$file" || fail "$file does not load"
function_for() {
    complete -p "$1" 2>/dev/null | sed -n 's/.* -F \([^ ]*\) .*/\1/p'
}
for command in kestrovane-inspect kestrovane-install; do
    [ -n "$(function_for "$command")" ] || fail "loading $file registers nothing for $command"
done

# A directory to complete names in, with a name that begins with a dash and one with a space.
cd "$work" || fail "no work directory"
touch boot.slb disk.img 'with space.slb' -- --json.img
mkdir sub
touch sub/inner.slb

# The block devices of /dev, which a disk's completion offers and an image's does not.
devices=()
for name in /dev/*; do
    if [ -b "$name" ]; then devices+=("$name"); fi
done
here=(boot.slb disk.img 'with space.slb' --json.img sub)
long=(--json --plan --verify --save --help --version)

# complete WORD... : the sorted completions, one a line, of the command line whose last word
# is the one under the cursor.
complete_words() {
    COMP_WORDS=("$@")
    COMP_CWORD=$(($# - 1))
    COMP_LINE="$*"
    COMP_POINT=${#COMP_LINE}
    COMPREPLY=()
    "$(function_for "$1")" "$1" "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
    printf '%s\n' "${COMPREPLY[@]}" | sed '/^$/d' | LC_ALL=C sort
}

cases=0
# expect "WORD WORD ..." (the words as bash splits them, one shell word each) ANSWER...
expect() {
    local -a words
    eval "words=($1)"
    shift
    local got want
    got=$(complete_words "${words[@]}")
    want=$(printf '%s\n' "$@" | sed '/^$/d' | LC_ALL=C sort)
    [ "$got" = "$want" ] ||
        fail "completing '$(printf '%s|' "${words[@]}")': got [$(echo $got)], want [$(echo $want)]"
    cases=$((cases + 1))
}

# Options: each by a prefix, all long ones from "--", the short ones too from "-".
expect "kestrovane-inspect --j" --json
expect "kestrovane-inspect --" "${long[@]}"
expect "kestrovane-inspect -" "${long[@]}" -h -V
expect "kestrovane-inspect --ver" --verify --version
expect "kestrovane-inspect --json --pl" --plan
expect "kestrovane-inspect --x"

# The image of --plan and --verify: files, by the option's full name or a prefix only it
# has, as the next word or after "=" (split off or not); /dev/null is a file like any other.
expect "kestrovane-inspect --plan ''" "${here[@]}"
expect "kestrovane-inspect --plan b" boot.slb
expect "kestrovane-inspect --json --verify w" 'with space.slb'
expect "kestrovane-inspect --pl b" boot.slb
expect "kestrovane-inspect --veri /dev/nul" /dev/null
expect "kestrovane-inspect --plan = ''" "${here[@]}"
expect "kestrovane-inspect --verify =" "${here[@]}"
expect "kestrovane-inspect --plan = d" disk.img
expect "kestrovane-inspect --plan=d" --plan=disk.img
expect "kestrovane-inspect --verify=/dev/nul" --verify=/dev/null
expect "kestrovane-inspect --plan sub/" sub/inner.slb
# The new file of --save, the same way.
expect "kestrovane-inspect --sa" --save
expect "kestrovane-inspect --save b" boot.slb
expect "kestrovane-inspect --s w" 'with space.slb'
expect "kestrovane-inspect --save=d" --save=disk.img
expect "kestrovane-inspect --save saved.slb d" disk.img

# The device: files, and the block devices of /dev; within /dev nothing but block devices
# and directories. "--ver" could be --verify or --version, so the word after it is a device.
expect "kestrovane-inspect ''" "${here[@]}" "${devices[@]}"
expect "kestrovane-inspect --json d" disk.img
expect "kestrovane-inspect --plan boot.slb d" disk.img
expect "kestrovane-inspect /dev/nul"
expect "kestrovane-inspect --ver /dev/nul"
directories=()
for name in /dev/*; do
    if [ -d "$name" ]; then directories+=("$name"); fi
done
expect "kestrovane-inspect /dev/" "${devices[@]}" "${directories[@]}"
# After "--" a word that begins with a dash is a device too.
expect "kestrovane-inspect -- --j" --json.img
expect "kestrovane-inspect --json -- /dev/nul"

# The installer: one image, and nothing after it.
expect "kestrovane-install ''" "${here[@]}"
expect "kestrovane-install w" 'with space.slb'
expect "kestrovane-install /dev/nul" /dev/null
expect "kestrovane-install boot.slb ''"

echo "$cases passed, 0 failed"
