// SPDX-License-Identifier: GPL-2.0-or-later
// Opening a device for inspection, with everything that is neither a disk image file nor a
// block device refused before it can do harm.
#include "inspect/open.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kestrovane {

namespace {

const char* file_type_name(mode_t mode) {
    if (S_ISDIR(mode)) {
        return "a directory";
    }
    if (S_ISFIFO(mode)) {
        return "a FIFO";
    }
    if (S_ISCHR(mode)) {
        return "a character device";
    }
    if (S_ISSOCK(mode)) {
        return "a socket";
    }
    return "not a regular file";
}

} // namespace

// A FIFO would block in open() until a writer came, and a directory would read as a device of
// 2^54 blocks. The type is checked before opening, so that nothing else is even opened, and
// again on what was opened, in case the path changed in between; the open itself cannot block.
std::optional<device> open_inspected(const char* path, std::string& why) {
    struct stat status {};
    if (::stat(path, &status) != 0) {
        why = std::strerror(errno);
        return std::nullopt;
    }
    const auto refuse = [&](mode_t mode) {
        why = std::string(file_type_name(mode)) + ", not a disk image file or block device";
        return std::nullopt;
    };
    if (!S_ISREG(status.st_mode) && !S_ISBLK(status.st_mode)) {
        return refuse(status.st_mode);
    }
    // Never on descriptor 0, 1 or 2, where text for a closed stream would go.
    unique_fd fd = open_file(path, O_RDONLY | O_NOCTTY | O_NONBLOCK);
    if (fd.get() < 0 || ::fstat(fd.get(), &status) != 0) {
        why = std::strerror(errno);
        return std::nullopt;
    }
    if (!S_ISREG(status.st_mode) && !S_ISBLK(status.st_mode)) {
        return refuse(status.st_mode);
    }
    const int flags = ::fcntl(fd.get(), F_GETFL);
    if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
        why = std::strerror(errno);
        return std::nullopt;
    }
    // Seeking to the end gives the length of block devices as well as of plain files.
    const off_t length = ::lseek(fd.get(), 0, SEEK_END);
    if (length < 0) {
        why = std::strerror(errno);
        return std::nullopt;
    }
    return device{std::move(fd), static_cast<std::uint64_t>(length) / BLOCK_SIZE};
}

} // namespace kestrovane
