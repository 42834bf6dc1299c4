// SPDX-License-Identifier: GPL-2.0-or-later
// The guest's plumbing for the RDB sweep: a tmpfs, disk files attached as loop devices whose
// partitions the kernel scans, what sysfs lists for them, and /dev/sda bound over one. Kept
// apart from the library's headers: <sys/mount.h> defines a BLOCK_SIZE macro.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kestrovane::guest {

bool mount_tmpfs(const std::string& where, std::string& error);

// A partition as sysfs gives it: /sys/block/loopN/loopNpM/{partition,start,size}.
struct sysfs_partition {
    unsigned number;
    std::uint64_t start;
    std::uint64_t size;
};

// Attaches `file` to a free loop device with partition scanning (LOOP_CONFIGURE), which
// reads the partitions before it returns; gives the device's number. With `held`, a
// descriptor on the device stays open there (to be closed before detach_loop()), so that the
// device's page cache, as the scan left it, outlives the call.
std::optional<unsigned> attach_loop(const std::string& file, std::string& error,
                                    int* held = nullptr);

// Has the kernel read loop device n's partitions again (BLKRRPART).
bool rescan_loop(unsigned n, std::string& error);

// Detaches loop device n (LOOP_CLR_FD); the last close before it has flushed its writes.
bool detach_loop(unsigned n, std::string& error);

// The partitions sysfs lists for loop device n, in partition order.
std::optional<std::vector<sysfs_partition>> loop_partitions(unsigned n, std::string& error);

// Binds /dev/loopN over `node` (a bind mount), and takes it away again.
bool bind_loop_over(unsigned n, const std::string& node, std::string& error);
bool unbind(const std::string& node, std::string& error);

// The data runs of a sparse file (SEEK_DATA / SEEK_HOLE) within [from, to), in bytes.
std::optional<std::vector<std::pair<std::uint64_t, std::uint64_t>>>
data_runs(int fd, std::uint64_t from, std::uint64_t to, std::string& error);

} // namespace kestrovane::guest
