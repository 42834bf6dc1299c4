// SPDX-License-Identifier: GPL-2.0-or-later
// The device's read-ahead window (its blocks and the reads a caller announced), and one block
// moved alone past the page cache, for a block that shares its page with a bad sector.
#pragma once

#include "disk/disk_block.hpp"

#include <cstdint>
#include <memory>
#include <new>
#include <sys/types.h>
#include <utility>
#include <vector>

namespace kestrovane {

struct device;

// Allocates as std::allocator does, but leaves the blocks a vector grows by unfilled: the
// window's blocks are all read into before they are used, and zeroing up to 1 MiB ahead of each
// read would touch it twice.
template <typename T>
struct unfilled_allocator : std::allocator<T> {
    template <typename U>
    struct rebind {
        using other = unfilled_allocator<U>;
    };
    unfilled_allocator() = default;
    template <typename U>
    explicit unfilled_allocator(const unfilled_allocator<U>&) noexcept {}
    template <typename U>
    void construct(U* at) noexcept {
        ::new (static_cast<void*>(at)) U;
    }
    template <typename U, typename... Args>
    void construct(U* at, Args&&... args) {
        ::new (static_cast<void*>(at)) U(std::forward<Args>(args)...);
    }
};

// Blocks read ahead from the device, so that a walk over consecutive blocks costs a few large
// reads instead of one per block: a cache of what the device holds.
struct read_window {
    std::vector<disk_block, unfilled_allocator<disk_block>> blocks; // from `first` on
    block_number first = 0;
    std::uint64_t run_blocks = 0; // blocks read one after the other up to the window's end
    // Blocks that a caller will read each of (expect_reads()), from `expected_first` on, and
    // whether each is still unread (1) or read (0): a byte each, so that the unread blocks
    // from one on are counted with memchr() instead of bit by bit.
    block_number expected_first = 0;
    std::vector<std::uint8_t> expected_unread;
};

// Where block n starts on the device, in bytes.
off_t block_offset(std::uint64_t n);

// Reads see every write made through the handle: a window that overlaps `count` blocks from
// `first` on, just written, is dropped (its memory is kept for the next read).
void drop_written(read_window& window, block_number first, std::uint64_t count);

// The kernel reads and writes a block device through its page cache in pages (or in its
// larger blocks), and one bad sector fails every read of the sectors that share its page, and
// every write to them, which must read the page first. Past the cache (O_DIRECT), a readable
// neighbour reads and writes alone. The transfer covers the device's logical block, 512 bytes
// on most disks (a write only where it is 512), through a buffer aligned as O_DIRECT needs;
// false where that fails, or where the device or file system takes no O_DIRECT.
bool transfer_directly(const device& dev, block_number n, std::uint8_t* data, bool write);

} // namespace kestrovane
