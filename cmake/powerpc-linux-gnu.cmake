# SPDX-License-Identifier: GPL-2.0-or-later
# Cross build for the target: 32-bit big-endian PowerPC Linux, with Debian's cross compiler.
# Test binaries run under qemu-ppc, which finds the target's libraries under the sysroot.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR powerpc)

set(KESTROVANE_TARGET_TRIPLE powerpc-linux-gnu)
set(KESTROVANE_TARGET_ROOT /usr/${KESTROVANE_TARGET_TRIPLE})

set(CMAKE_C_COMPILER ${KESTROVANE_TARGET_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${KESTROVANE_TARGET_TRIPLE}-g++)
set(CMAKE_FIND_ROOT_PATH ${KESTROVANE_TARGET_ROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_CROSSCOMPILING_EMULATOR qemu-ppc -L ${KESTROVANE_TARGET_ROOT})

# The Debian architecture name the package is built for.
set(KESTROVANE_DEB_ARCHITECTURE powerpc)
