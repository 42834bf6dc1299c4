// SPDX-License-Identifier: GPL-2.0-or-later
// Whether two open files reach the same bytes: the same file, the same block device through
// any node, or a loop device and the file behind it.
#pragma once

#include <cstdint>
#include <optional>
#include <sys/types.h>

namespace kestrovane {

// A file as the kernel tells it apart: its file system's device number and its inode.
struct file_key {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    friend bool operator==(const file_key&, const file_key&) = default;
};

// What an open descriptor reaches: a block device by its number, and a file: the file itself,
// or for a loop device the file behind it, as the loop driver reports it.
struct storage_identity {
    std::optional<dev_t> block_device;
    std::optional<file_key> file;
};

// What descriptor fd reaches; nothing at all when it is not open.
storage_identity identify_storage(int fd);

// Whether the two reach the same bytes: the same block device, the same file, a loop device
// and its backing file, or two loop devices over one file.
bool same_storage(const storage_identity& a, const storage_identity& b);

} // namespace kestrovane
