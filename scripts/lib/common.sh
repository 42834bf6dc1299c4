# SPDX-License-Identifier: GPL-2.0-or-later
# Shared by the scripts: installing missing Debian packages and building the project.

# Installs the named Debian packages that are missing; needs root for that.
ensure_packages() {
    local missing=() pkg
    for pkg in "$@"; do
        if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed'; then
            missing+=("$pkg")
        fi
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    if [ "$(id -u)" -ne 0 ]; then
        echo "Missing Debian packages: ${missing[*]}; run as root, or install them first." >&2
        exit 1
    fi
    echo "Installing ${missing[*]} ..."
    apt-get update -qq
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
}

# nlohmann-json3-dev: the inspector's JSON; dpkg-dev: the build asks its dpkg-buildflags for
# Debian's hardening flags.
BUILD_PACKAGES=(cmake make g++ libgtest-dev googletest nlohmann-json3-dev dpkg-dev)
# dosfstools makes the FAT file systems --save is tested on, natively through fusefat (FUSE).
RUNTIME_TEST_PACKAGES=(parted util-linux bsdutils mount coreutils strace dosfstools fusefat fuse3)
# The PowerPC cross build, its emulator, and what the package checks use (dpkg-shlibdeps,
# readelf, lintian; jq reads the inspector's JSON).
TARGET_PACKAGES=(g++-powerpc-linux-gnu qemu-user)
# All that the cross build and its package need on a bare machine: it builds GoogleTest from
# its sources, and test discovery runs the PowerPC test binary under qemu-ppc as it is linked.
# The README prints this list; tests/readme_test.sh holds the two equal.
CROSS_BUILD_PACKAGES=(cmake make googletest nlohmann-json3-dev dpkg-dev "${TARGET_PACKAGES[@]}")
PACKAGE_CHECK_PACKAGES=(dpkg dpkg-dev binutils gzip file man-db groff-base lintian jq)
# The guest kernel that scripts/guest-kernel builds from Debian's sources, and what
# scripts/guest-run needs to boot it in qemu-system-ppc (OpenBIOS comes with qemu).
GUEST_KERNEL_PACKAGES=(linux-source-6.1 gcc-powerpc-linux-gnu make bc bison flex libssl-dev libelf-dev
    xz-utils)
GUEST_RUN_PACKAGES=(qemu-system-ppc cpio binutils-powerpc-linux-gnu coreutils util-linux)
# The fuzzer (clang's libFuzzer) and the benchmark.
FUZZ_PACKAGES=(clang libclang-rt-14-dev)
BENCH_PACKAGES=(util-linux mount coreutils strace time valgrind)

# Every time stamp in a package is the commit's; outside git, cpack falls back on the date
# of the changelog's latest entry.
set_source_date_epoch() {
    local epoch
    if epoch=$(git log -1 --format=%ct 2>/dev/null) && [ -n "$epoch" ]; then
        export SOURCE_DATE_EPOCH=$epoch
    fi
}

# Configures DIR with warnings treated as errors (and any further cmake arguments), builds it.
build_tree() {
    local dir=$1
    shift
    cmake -S . -B "$dir" -DKESTROVANE_WERROR=ON "$@" >/dev/null
    cmake --build "$dir" -j"$(nproc)" -- --no-print-directory
}

# The native build in ./build, which the demo uses.
build_project() {
    build_tree build
}
