// SPDX-License-Identifier: GPL-2.0-or-later
// The checks an image passes before anything reads it.
#include "prepare/image.hpp"

#include "bootchain/boot_block.hpp"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>

namespace kestrovane {

namespace {

// Whether the path lies on proc or sysfs, whose files report a size that is not their content.
bool on_kernel_file_system(const char* path) {
    struct statfs file_system {};
    return ::statfs(path, &file_system) == 0 &&
           (file_system.f_type == PROC_SUPER_MAGIC || file_system.f_type == SYSFS_MAGIC);
}

bool same_file(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size;
}

} // namespace

std::optional<opened_image> open_image(const char* path, refusal& why) {
    const auto refuse = [&](refusal_kind what) {
        why = refusal{what, path};
        return std::nullopt;
    };
    struct stat image_status {};
    if (::stat(path, &image_status) != 0) {
        return refuse(refusal_kind::cannot_stat_image);
    }
    // Only a regular file has a size that is its content: a device, a FIFO, or a file of the
    // kernel's own file systems (/proc, /sys), which says it is regular, reports another size
    // or none.
    if (!S_ISREG(image_status.st_mode) || on_kernel_file_system(path)) {
        return refuse(refusal_kind::image_not_regular);
    }
    // Non-blocking only so that a FIFO put in the file's place cannot hang the run; a plain
    // file reads the same either way.
    unique_fd fd = open_file(path, O_RDONLY | O_NONBLOCK);
    if (fd.get() < 0) {
        return refuse(refusal_kind::cannot_open_image);
    }
    // The file opened must be the one measured: a file replaced or grown in between would
    // be installed cut short.
    struct stat opened_status {};
    if (::fstat(fd.get(), &opened_status) != 0 || !same_file(image_status, opened_status)) {
        return refuse(refusal_kind::cannot_read_image);
    }
    const auto size = static_cast<std::uint64_t>(image_status.st_size);
    if (!installable_size(size)) {
        return refuse(refusal_kind::image_too_small);
    }
    return opened_image{std::move(fd), size};
}

} // namespace kestrovane
