// SPDX-License-Identifier: GPL-2.0-or-later
// kestrovane-install: installs a boot image into the RDB area of /dev/sda.
#include "tool/installer.hpp"

#include <cstddef>
#include <iostream>
#include <span>
#include <unistd.h>

int main(int argc, char** argv) {
    const std::span<const char* const> args(argv, static_cast<std::size_t>(argc));
    return kestrovane::run_installer(args, kestrovane::DEVICE_PATH, std::cout, std::cerr, nullptr,
                                     {STDOUT_FILENO, STDERR_FILENO});
}
