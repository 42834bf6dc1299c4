// SPDX-License-Identifier: GPL-2.0-or-later
// kestrovane-inspect: shows a disk's RDB area and boot chain, or checks the chain against an
// image; never writes to the disk.
#include "tool/inspect.hpp"

#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <span>
#include <unistd.h>

int main(int argc, char** argv) {
    const std::span<const char* const> args(argv, static_cast<std::size_t>(argc));
    kestrovane::inspect_settings settings;
    settings.show_progress = ::isatty(STDERR_FILENO) == 1;
    settings.output_fd = STDOUT_FILENO;
    // A reader that goes away makes a write fail (EPIPE), reported below with status 2,
    // rather than end the process with SIGPIPE; a file-size limit makes a write of --save fail
    // (EFBIG), which removes its file, rather than end it with SIGXFSZ. Should this fail, the
    // signals end the process as before.
    static_cast<void>(std::signal(SIGPIPE, SIG_IGN));
    static_cast<void>(std::signal(SIGXFSZ, SIG_IGN));
    int status = kestrovane::run_inspect(args, std::cout, std::cerr, settings);
    // Output that did not all arrive is a failure, as in coreutils: a script reading it
    // must not take a cut-off map for the whole one.
    errno = 0;
    std::cout.flush();
    bool written = std::cout.good() && std::fflush(stdout) == 0 && std::ferror(stdout) == 0;
    // Closing is where some file systems report a failed write. Only the descriptor is
    // closed: the stream's own flush at exit then finds nothing left to write.
    if (written && ::close(STDOUT_FILENO) != 0 && errno != EBADF) {
        written = false;
    }
    if (!written) {
        std::cerr << "kestrovane-inspect: write error";
        if (errno != 0) {
            std::cerr << ": " << std::strerror(errno);
        }
        std::cerr << '\n';
        status = kestrovane::INSPECT_CANNOT_RUN;
    }
    return status;
}
