// SPDX-License-Identifier: GPL-2.0-or-later
// kestrovane-inspect: shows a disk's RDB area and boot chain, or checks the chain against an
// image; never writes to the disk.
#include "tool/inspect.hpp"

#include <csignal>
#include <cstddef>
#include <iostream>
#include <span>
#include <unistd.h>

int main(int argc, char** argv) {
    const std::span<const char* const> args(argv, static_cast<std::size_t>(argc));
    kestrovane::inspect_settings settings;
    settings.show_progress = ::isatty(STDERR_FILENO) == 1;
    settings.output_fd = STDOUT_FILENO;
    settings.error_fd = STDERR_FILENO;
    // A reader that goes away makes a write fail (EPIPE), reported with status 2, rather than
    // end the process with SIGPIPE; a file-size limit makes a write of --save fail (EFBIG),
    // which removes its file, rather than end it with SIGXFSZ. Should this fail, the signals
    // end the process as before.
    static_cast<void>(std::signal(SIGPIPE, SIG_IGN));
    static_cast<void>(std::signal(SIGXFSZ, SIG_IGN));
    // The run flushes and closes standard output itself, and its status says whether the
    // output all arrived.
    return kestrovane::run_inspect(args, std::cout, std::cerr, settings);
}
