// SPDX-License-Identifier: GPL-2.0-or-later
// Whether two open files share storage: followed down the block layer (a partition to its
// disk, a loop device to what backs it, device-mapper and md devices to their slaves) to the
// files and block devices they lie on.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <sys/types.h>

namespace kestrovane {

// A file as the kernel tells it apart: its file system's device number and its inode.
struct file_key {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    friend bool operator==(const file_key&, const file_key&) = default;
};

// What an open descriptor lies on: a plain file is itself; a block device is every block
// device of its stack, itself included, and the files that loop devices in it are backed by.
// Held without the heap, so that telling it needs no memory the run may not have: far more
// room than any stack the kernel lets one build.
class storage_identity {
public:
    static constexpr std::size_t LIMIT = 64;

    void add(dev_t block_device);
    void add(file_key file);
    std::span<const dev_t> block_devices() const { return {devices_.data(), device_count_}; }
    std::span<const file_key> files() const { return {files_.data(), file_count_}; }
    bool empty() const { return device_count_ == 0 && file_count_ == 0; }

private:
    std::array<dev_t, LIMIT> devices_{};
    std::size_t device_count_ = 0;
    std::array<file_key, LIMIT> files_{};
    std::size_t file_count_ = 0;
};

// What descriptor fd lies on; nothing at all when it is not open.
storage_identity identify_storage(int fd);

// Whether the two share any storage: a block device, by number, or a file, by its file
// system's device and its inode together.
bool same_storage(const storage_identity& a, const storage_identity& b);

} // namespace kestrovane
